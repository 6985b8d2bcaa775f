// UTF-8 repair, white space and quoting on any bytes: the repaired text is
// valid, keeps every well-formed character and puts one U+FFFD for each
// maximal ill-formed subpart; splitting and stripping agree with the
// white-space list; a quoted text reads back as the text it quotes.
#include "reference.h"
#include "text/text.h"

namespace {

using qm::fuzz::shown;
namespace text = qm::text;

// A cut-off sequence such as E2 82 turns into one U+FFFD, but C0 80 into two, since neither byte
// can lead a character and each is a unit of its own.
std::string plain_repair(std::string_view s) {
    std::string out;
    for (const qm::fuzz::Unit& u : qm::fuzz::units_of(s)) {
        out += u.code_point ? std::string(s.substr(u.begin, u.length)) : std::string("\xEF\xBF\xBD");
    }
    return out;
}

// Upper-case digits give -1 as well, which is how unquote turns them down.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads back what text::quote wrote; fails on anything it must not write.
std::string unquote(std::string_view q) {
    // The length test keeps a lone quote character from serving as both opening and closing mark.
    FUZZ_CHECK(q.size() >= 2 && (q[0] == '\'' || q[0] == '"') && q.back() == q[0], "quoted in matching quotes", shown(q));
    const char mark = q[0];
    const std::string_view body = q.substr(1, q.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        const auto u = static_cast<unsigned char>(c);
        // Only the enclosing mark is barred; the other quote character may stand as it is.
        FUZZ_CHECK(c != mark, "the quote character appears only escaped", shown(q));
        // Bytes from 0x80 up pass this check and are copied unchanged.
        FUZZ_CHECK(u >= 0x20 && u != 0x7F, "no raw control character", shown(q));
        if (c != '\\') {
            out += c;
            continue;
        }
        FUZZ_CHECK(i + 1 < body.size(), "no lone backslash at the end", shown(q));
        const char e = body[++i];
        int digits = 0;
        // A `continue` here goes on with the next character of the body, while `break` leads to
        // the hex digits below.
        switch (e) {
            case '\\': out += '\\'; continue;
            case 't': out += '\t'; continue;
            case 'n': out += '\n'; continue;
            case 'r': out += '\r'; continue;
            case 'x': digits = 2; break;
            case 'u': digits = 4; break;
            case 'U': digits = 8; break;
            default:
                // Of the two quote characters only the enclosing one may be escaped.
                FUZZ_CHECK(e == mark, "a known escape", shown(q));
                out += e;
                continue;
        }
        char32_t cp = 0;
        // The digit count is fixed, so what follows is plain text again: \x1bc is U+001B and then
        // the letter c.
        for (int k = 0; k < digits; ++k) {
            FUZZ_CHECK(i + 1 < body.size(), "escape digits present", shown(q));
            const int d = hex_digit(body[++i]);
            FUZZ_CHECK(d >= 0, "lower-case hex digits", shown(q));
            cp = cp * 16 + static_cast<char32_t>(d);
        }
        // The number is a code point, not a byte: \x85 gives the two bytes C2 85.
        out += qm::fuzz::utf8_of(cp);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string s(reinterpret_cast<const char*>(data), size);

    // ---- repair ----
    const std::string repaired = text::sanitize_utf8(s);
    FUZZ_CHECK(repaired == plain_repair(s), "repair matches the maximal-subpart rule",
          shown(s) + " gave " + shown(repaired));
    FUZZ_CHECK(qm::fuzz::is_valid_utf8(repaired), "repaired text is valid UTF-8", shown(repaired));
    // A second repair must change nothing, as the first left no ill-formed piece.
    FUZZ_CHECK(text::sanitize_utf8(repaired) == repaired, "repair leaves valid text alone", shown(repaired));

    // ---- white space ----
    const std::vector<std::string_view> tokens = text::split_ws(s);
    const std::vector<std::string_view> expected = qm::fuzz::tokens_of(s);
    FUZZ_CHECK(tokens == expected, "split_ws agrees with the white-space list", shown(s));
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // Equal views may still point to different places, so the addresses are compared too; this
        // catches a token taken from the wrong spot or from a copy.
        FUZZ_CHECK(tokens[i].data() == expected[i].data(), "tokens are views into the text", shown(s));
    }
    FUZZ_CHECK(text::strip(s) == qm::fuzz::stripped(s), "strip agrees with the white-space list", shown(s));
    const std::string_view l = text::lstrip(s);
    const std::string_view r = text::rstrip(s);
    // Together with the next check this fixes which end each strip may move. For an all-white
    // text, `l` has to be empty at the end of `s` and `r` empty at its start.
    FUZZ_CHECK(l.data() + l.size() == s.data() + s.size(), "lstrip keeps the end", shown(s));
    FUZZ_CHECK(r.data() == s.data(), "rstrip keeps the start", shown(s));
    FUZZ_CHECK(text::strip(l) == text::strip(s) && text::strip(r) == text::strip(s), "strip is both strips", shown(s));
    const std::size_t lead = text::leading_space_length(s);
    const std::size_t trail = text::trailing_space_length(s);
    // Tested on the results of the strips, so a strip that stops one blank too early is noticed.
    FUZZ_CHECK(text::leading_space_length(l) == 0 && text::trailing_space_length(r) == 0, "strips leave no blank", shown(s));
    // The blank that starts (ends) the text is its first (last) unit, when white.
    const std::vector<qm::fuzz::Unit> units = qm::fuzz::units_of(s);
    const auto white = [](const qm::fuzz::Unit& u) { return u.code_point && qm::fuzz::is_white(*u.code_point); };
    // The length is that of one character in bytes, not of the whole run: two spaces give 1, a
    // leading U+3000 gives 3.
    FUZZ_CHECK(lead == (!units.empty() && white(units.front()) ? units.front().length : 0), "leading blank length", shown(s));
    FUZZ_CHECK(trail == (!units.empty() && white(units.back()) ? units.back().length : 0), "trailing blank length", shown(s));

    // ---- quoting ----
    const std::string q = text::quote(s);
    const bool single = s.find('\'') != std::string::npos;
    const bool dbl = s.find('"') != std::string::npos;
    // A text holding both kinds goes in single quotes, so its own single quotes must come escaped.
    FUZZ_CHECK(q[0] == ((single && !dbl) ? '"' : '\''), "double quotes only for a text with ' and no \"", shown(q));
    // Compared with the raw input, not the repaired text, so quoting must not lose or replace a
    // byte.
    FUZZ_CHECK(unquote(q) == s, "a quoted text reads back", shown(s) + " quoted as " + shown(q));
    return 0;
}
