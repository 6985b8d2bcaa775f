/*
 * Turns solver replies, log values and JSON settings from bytes into tokens, numbers and
 * Python-style notation, and back into text. One UTF-8 decoder supports the white-space tests, the
 * repair of invalid text and the quoting, and one token walker supplies both word splitting and
 * number reading. Number parsing first checks the whole token against a grammar and only then
 * converts it, so a number with a tail is refused instead of being read in part. The JSON
 * conversions strip their strings and reuse those same parsers, but report failure by exception
 * where the plain parsers return an empty optional. Functions that return string views point into
 * the caller's text, which must outlive the result.
 */
#include "text/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

namespace qm::text {

namespace {

// ---- UTF-8 ------------------------------------------------------------------

constexpr std::uint32_t kInvalid = 0xFFFFFFFF;

// The length is at least 1 even for an invalid sequence, so a loop that advances by it makes
// progress on any bytes.
struct Decoded {
    std::uint32_t code_point;  // kInvalid for an invalid subpart
    std::size_t length;        // bytes taken: the character or the invalid subpart
};

bool in_range(unsigned char c, unsigned char lo, unsigned char hi) noexcept {
    return c >= lo && c <= hi;
}

// Decodes the character that starts `s` (not empty). An invalid sequence
// yields its maximal subpart: the lead byte and the continuation bytes that
// could still have led to a valid character, so each subpart becomes exactly
// one replacement character, as Unicode recommends.
Decoded decode_one(std::string_view s) noexcept {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1};

    // Only the first continuation byte has a narrowed range; the later ones take the full 0x80 to
    // 0xBF. That one check is enough to shut out overlong forms, surrogates and values past the
    // Unicode limit.
    std::size_t need;              // continuation bytes after the lead
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first one
    std::uint32_t cp;
    // Leads 0xC0 and 0xC1 are left out because they could only encode ASCII in two bytes, which is
    // an overlong form.
    if (in_range(b0, 0xC2, 0xDF)) {
        need = 1, cp = b0 & 0x1F;
    } else if (in_range(b0, 0xE0, 0xEF)) {
        need = 2, cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (in_range(b0, 0xF0, 0xF4)) {
        need = 3, cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
        // A stray continuation byte, 0xC0, 0xC1 or anything from 0xF5 up cannot start a character,
        // so it is an invalid subpart by itself.
        return {kInvalid, 1};
    }

    for (std::size_t i = 1; i <= need; ++i) {
        // The text ends inside the character: E2 82 at the end yields one invalid subpart of
        // length 2.
        if (i >= s.size()) return {kInvalid, i};
        const auto b = static_cast<unsigned char>(s[i]);
        // The offending byte is not counted in the length, so the caller decodes it afresh. In E2
        // 41 the subpart is E2 alone and the letter A survives.
        if (!in_range(b, i == 1 ? lo : 0x80, i == 1 ? hi : 0xBF)) return {kInvalid, i};
        // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 to
        // 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1};
}

// ---- white space --------------------------------------------------------------

bool is_ascii_space(unsigned char c) noexcept {
    // Besides tab to carriage return and the blank, the separators 0x1C to 0x1F count as white
    // space, as they do in Python's str.split but not in the C locale's isspace.
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
}

bool is_space_code_point(std::uint32_t cp) noexcept {
    // The zero-width space U+200B lies just past the 0x2000 range and is not white space here, so
    // it stays part of a token.
    return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
           cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Lead bytes of the non-ASCII white-space characters (U+0085/U+00A0,
// U+1680, U+2000-U+205F, U+3000); every other byte >= 0x80 cannot start one.
bool may_start_wide_space(unsigned char c) noexcept {
    return c == 0xC2 || c == 0xE1 || c == 0xE2 || c == 0xE3;
}

// Calls `on_token` with every white-space separated token of `s`, in order,
// without allocating: the hot path of reading solver replies.
template <typename OnToken>
void for_each_token(std::string_view s, OnToken&& on_token) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    // npos means that no token is open; otherwise this is the byte offset where the open token
    // began.
    std::size_t token_start = std::string_view::npos;
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t space = 0;
        if (c < 0x80) {
            space = is_ascii_space(c) ? 1 : 0;
        } else if (may_start_wide_space(c)) {
            // Only the few possible lead bytes pay for a decode; the result is still 0 when the
            // character turns out not to be a space.
            space = leading_space_length(s.substr(i));
        }
        if (space != 0) {
            if (token_start != std::string_view::npos) {
                on_token(s.substr(token_start, i - token_start));
                token_start = std::string_view::npos;
            }
            i += space;
        } else {
            if (token_start == std::string_view::npos) token_start = i;
            // Moving one byte at a time inside a multi-byte character is harmless, because
            // continuation bytes are neither ASCII nor among the lead bytes tested above.
            ++i;
        }
    }
    // A token that runs to the end of the text has no space after it to close it, so it is handed
    // over here.
    if (token_start != std::string_view::npos) on_token(s.substr(token_start));
}

// Changes ASCII letters only, without the locale, so the bytes of UTF-8 characters pass through
// unaltered.
char ascii_lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The second argument must already be lower case, since only the first one is folded. The equal
// sizes turn the prefix test into a full comparison.
bool equals_nocase(std::string_view s, std::string_view lower) noexcept {
    return s.size() == lower.size() && starts_with_nocase(s, lower);
}

// ---- numbers --------------------------------------------------------------

std::size_t skip_digits(std::string_view s, std::size_t i) noexcept {
    while (i < s.size() && is_digit(s[i])) ++i;
    // Returns the start index unchanged when no digit stands there; the exponent check relies on
    // that to notice missing digits.
    return i;
}

// True when `s` (no sign) is digits with an optional point and exponent,
// holding at least one mantissa digit.
bool is_decimal_literal(std::string_view s) noexcept {
    // Digits may be missing on one side of the point but not on both: "5." and ".5" pass, "."
    // fails. The count covers both sides and leaves out the point itself.
    std::size_t i = skip_digits(s, 0);
    std::size_t digits = i;
    if (i < s.size() && s[i] == '.') {
        const std::size_t after = skip_digits(s, i + 1);
        digits += after - (i + 1);
        i = after;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        const std::size_t after = skip_digits(s, i);
        // An exponent mark needs digits after it, so "1e" and "1e+" are refused as a whole instead
        // of being read as 1.
        if (after == i) return false;
        i = after;
    }
    return i == s.size();
}

// from_chars reports a literal beyond the range of double without a value;
// like strtod, read it as infinity (large) or zero (tiny). The sign of the
// literal's decimal exponent tells which: the limits are far from 1.
double out_of_range_value(std::string_view literal) noexcept {
    // Expects an unsigned literal that passed is_decimal_literal. That guarantees a character
    // after the exponent mark, which the indexing below depends on.
    const std::size_t point_or_exp = literal.find_first_of(".eE");
    const std::string_view whole = literal.substr(0, point_or_exp);
    const std::size_t first_nonzero = whole.find_first_not_of('0');

    long long exponent = 0;
    const std::size_t e = literal.find_first_of("eE");
    if (e != std::string_view::npos) {
        std::size_t i = e + 1;
        const bool negative = literal[i] == '-';
        if (literal[i] == '+' || literal[i] == '-') ++i;
        for (; i < literal.size(); ++i) {
            // The cap keeps a very long exponent from overflowing; the value before the cap is at
            // most about ten times the limit, well within long long.
            exponent = std::min(exponent * 10 + (literal[i] - '0'), 1'000'000'000LL);
        }
        if (negative) exponent = -exponent;
    }

    long long magnitude = exponent;  // decimal exponent of the first significant digit
    if (first_nonzero != std::string_view::npos) {
        // For "1234e400" the whole part puts the first significant digit at 10^3, so the magnitude
        // is 400 + 3 = 403 and the result is infinity.
        magnitude += static_cast<long long>(whole.size() - first_nonzero) - 1;
    } else if (point_or_exp != std::string_view::npos && literal[point_or_exp] == '.') {
        // Without an exponent mark e is npos and the count wraps to a huge number, which substr
        // cuts to the end of the text.
        const std::string_view fraction = literal.substr(point_or_exp + 1, e - point_or_exp - 1);
        // For "0.001e-400" two zeros precede the first significant digit, so the magnitude is -400
        // - 3 = -403 and the result is zero. The min covers a fraction with no nonzero digit,
        // where the search gives npos.
        magnitude -= static_cast<long long>(std::min(fraction.find_first_not_of('0'), fraction.size())) + 1;
    }
    return magnitude >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

// Expects the word without its sign, which parse_number takes off and applies afterwards. Letter
// case does not matter.
std::optional<double> parse_special(std::string_view word) noexcept {
    if (equals_nocase(word, "inf") || equals_nocase(word, "infinity")) {
        return std::numeric_limits<double>::infinity();
    }
    if (equals_nocase(word, "nan")) return std::numeric_limits<double>::quiet_NaN();
    return std::nullopt;
}

// Overflow is kept apart from bad syntax so that json_to_whole can throw a different exception for
// each; parse_int treats both as no value.
enum class IntStatus { ok, invalid, overflow };

// The value is meaningful only with the ok status: for "12x" it may already hold 12 although the
// token is invalid.
IntStatus parse_int_checked(std::string_view token, std::int64_t& value) noexcept {
    // from_chars takes a '-' but no '+'; it must be followed by a digit either way.
    std::size_t digits_at = 0;
    if (!token.empty() && (token[0] == '+' || token[0] == '-')) digits_at = 1;
    // Demanding a digit here refuses "+-5", which would otherwise be read as -5 once the plus is
    // skipped. It also refuses the empty token before its first character is read below.
    if (digits_at >= token.size() || !is_digit(token[digits_at])) return IntStatus::invalid;
    const char* first = token.data() + (token[0] == '+' ? 1 : 0);
    const char* last = token.data() + token.size();
    const auto [end, ec] = std::from_chars(first, last, value);
    // A token with anything after its digits is no whole number, however many digits.
    if (end != last) return IntStatus::invalid;
    // On overflow from_chars still moves its end past all the digits, so the check above has
    // already sorted out tokens with a tail.
    if (ec == std::errc::result_out_of_range) return IntStatus::overflow;
    if (ec != std::errc()) return IntStatus::invalid;
    return IntStatus::ok;
}

// ---- notations --------------------------------------------------------------

// Characters, beyond ASCII, that the log writes as escapes because they are
// not printable: controls, format characters, separators other than the
// plain space, private use. Sorted ranges, inclusive.
constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 27> kNonPrintable{{
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
}};

bool is_printable(std::uint32_t cp) noexcept {
    // Finds the first range that ends at or after the code point; the character is non-printable
    // when that range also starts at or before it. 0xAD lands on its own range, while 0xE9 lands
    // on the one starting at 0x0600 and is printable. The search needs the table sorted and
    // without overlaps.
    const auto it = std::lower_bound(kNonPrintable.begin(), kNonPrintable.end(), cp,
                                     [](const auto& range, std::uint32_t v) { return range.second < v; });
    return it == kNonPrintable.end() || cp < it->first;
}

void append_hex_escape(std::string& out, std::uint32_t cp) {
    char buf[12];
    const int digits = cp < 0x100 ? 2 : cp < 0x10000 ? 4 : 8;
    const char kind = cp < 0x100 ? 'x' : cp < 0x10000 ? 'u' : 'U';
    static constexpr char kHex[] = "0123456789abcdef";
    buf[0] = '\\';
    buf[1] = kind;
    // Writes the highest hex digit first: with four digits the shifts are 12, 8, 4 and 0.
    for (int i = 0; i < digits; ++i) buf[2 + i] = kHex[(cp >> (4 * (digits - 1 - i))) & 0xF];
    out.append(buf, static_cast<std::size_t>(2 + digits));
}

void append_escaped_ascii(std::string& out, char c, char quote_char) {
    switch (c) {
        case '\\': out += "\\\\"; return;
        case '\t': out += "\\t"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        default: break;
    }
    const auto u = static_cast<unsigned char>(c);
    // Only the quote character that encloses the text is escaped; the other kind stays plain.
    if (c == quote_char) {
        out += '\\';
        out += c;
    } else if (u < 0x20 || u == 0x7F) {
        append_hex_escape(out, u);
    } else {
        out += c;
    }
}

// Python's name of a JSON value's type, for the conversion messages.
const char* python_type_name(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "NoneType";
        case nlohmann::json::value_t::array: return "list";
        case nlohmann::json::value_t::object: return "dict";
        case nlohmann::json::value_t::string: return "str";
        case nlohmann::json::value_t::boolean: return "bool";
        case nlohmann::json::value_t::number_float: return "float";
        case nlohmann::json::value_t::binary: return "bytes";
        // Signed and unsigned numbers share this answer, because Python has a single integer type.
        default: return "int";
    }
}

}  // namespace

// ---- white space, case, splitting -----------------------------------------

std::size_t leading_space_length(std::string_view s) noexcept {
    // A result of 0 means that the text does not start with white space, which is also what ends
    // the loops in lstrip and for_each_token.
    if (s.empty()) return 0;
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) return is_ascii_space(c) ? 1 : 0;
    if (!may_start_wide_space(c)) return 0;
    const Decoded d = decode_one(s);
    return d.code_point != kInvalid && is_space_code_point(d.code_point) ? d.length : 0;
}

std::size_t trailing_space_length(std::string_view s) noexcept {
    if (s.empty()) return 0;
    const auto last = static_cast<unsigned char>(s.back());
    if (last < 0x80) return is_ascii_space(last) ? 1 : 0;
    // A wide white-space character is 2 or 3 bytes; its lead byte cannot be a
    // continuation byte, so a match there is the whole last character.
    for (std::size_t len = 2; len <= 3 && len <= s.size(); ++len) {
        // The match must cover the whole tail tried; a shorter space at its start would not reach
        // the end of the text.
        if (leading_space_length(s.substr(s.size() - len)) == len) return len;
    }
    return 0;
}

std::string_view lstrip(std::string_view s) noexcept {
    while (const std::size_t n = leading_space_length(s)) s.remove_prefix(n);
    return s;
}

std::string_view rstrip(std::string_view s) noexcept {
    while (const std::size_t n = trailing_space_length(s)) s.remove_suffix(n);
    return s;
}

std::string_view strip(std::string_view s) noexcept { return rstrip(lstrip(s)); }

// Runs of white space produce no empty tokens, and blank text gives an empty list. The tokens are
// views into the argument.
std::vector<std::string_view> split_ws(std::string_view s) {
    std::vector<std::string_view> tokens;
    for_each_token(s, [&](std::string_view token) { tokens.push_back(token); });
    return tokens;
}

std::vector<std::string_view> split_on(std::string_view s, char sep) {
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    for (std::size_t at; (at = s.find(sep, start)) != std::string_view::npos; start = at + 1) {
        tokens.push_back(s.substr(start, at - start));
    }
    // Unlike split_ws, this keeps empty pieces: "a,,b" split on a comma gives "a", "" and "b".
    // Empty text gives one empty piece, so the result has at least one element.
    tokens.push_back(s.substr(start));
    return tokens;
}

std::string to_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool starts_with_nocase(std::string_view s, std::string_view lower_prefix) noexcept {
    // This has to come before the comparison, which reads as many characters from the text as the
    // prefix has.
    if (s.size() < lower_prefix.size()) return false;
    return std::equal(lower_prefix.begin(), lower_prefix.end(), s.begin(),
                      [](char p, char c) { return p == ascii_lower(c); });
}

bool contains_nocase(std::string_view s, std::string_view lower_needle) noexcept {
    const auto it = std::search(s.begin(), s.end(), lower_needle.begin(), lower_needle.end(),
                                [](char c, char p) { return ascii_lower(c) == p; });
    // An empty needle is found at the start, which equals the end when the text is empty too; the
    // second test makes that case true.
    return it != s.end() || lower_needle.empty();
}

bool contains(std::string_view s, std::string_view needle) noexcept {
    return s.find(needle) != std::string_view::npos;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out += sep;
        out += parts[i];
    }
    return out;
}

// Counts characters, not bytes. The continuation bytes are taken along with their lead, so the cut
// does not split a character: one character of "é1" is two bytes long.
std::string_view first_chars(std::string_view s, std::size_t count) noexcept {
    std::size_t i = 0;
    for (std::size_t chars = 0; i < s.size() && chars < count; ++chars) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return s.substr(0, i);
}

// ---- lines ---------------------------------------------------------------

std::string replace_line_breaks(std::string_view s, std::string_view with) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' || s[i] == '\n') {
            out += with;
            // A carriage return with a line feed behind it is one break, so "a\r\nb" receives the
            // replacement once.
            if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

void LineSplitter::feed(std::string_view chunk, std::vector<std::string>& out) {
    feed_views(chunk, [&](std::string_view line) { out.emplace_back(line); });
}

// Hands out the unfinished last line, if there is one, and clears the splitter's state. Empty
// leftover text gives no value instead of an empty line.
std::optional<std::string> LineSplitter::finish() {
    skip_lf_ = false;
    if (partial_.empty()) return std::nullopt;
    std::string rest = std::move(partial_);
    // A moved-from string has unspecified content, so it is emptied explicitly; otherwise old text
    // could show up in a later line.
    partial_.clear();
    return rest;
}

std::string sanitize_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Valid bytes are copied in whole runs. For 'a', 0xFF, 'b' the run "a" is copied at the bad
    // byte, the replacement character follows, and "b" goes out with the final append.
    std::size_t valid_from = 0;  // start of the run of valid bytes not yet copied
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const Decoded d = decode_one(s.substr(i));
        if (d.code_point == kInvalid) {
            out.append(s.substr(valid_from, i - valid_from));
            out += "\xEF\xBF\xBD";
            valid_from = i + d.length;
        }
        i += d.length;
    }
    out.append(s.substr(valid_from));
    return out;
}

// ---- numbers --------------------------------------------------------------

std::optional<double> parse_number(std::string_view token) noexcept {
    const bool negative = !token.empty() && token[0] == '-';
    // Only one sign is removed, so "+-5" leaves "-5", which is neither a known word nor a number
    // and is refused.
    const std::string_view unsigned_part =
        (!token.empty() && (token[0] == '+' || token[0] == '-')) ? token.substr(1) : token;

    // The first character decides between word and number. An empty rest skips this branch and
    // fails the grammar check below.
    if (!unsigned_part.empty() && !is_digit(unsigned_part[0]) && unsigned_part[0] != '.') {
        const auto special = parse_special(unsigned_part);
        if (!special) return std::nullopt;
        return negative ? -*special : *special;
    }
    // Without this check from_chars would stop quietly at the first foreign character, and
    // out_of_range_value could be given a literal it cannot index.
    if (!is_decimal_literal(unsigned_part)) return std::nullopt;

    double value = 0.0;
    const auto [end, ec] =
        std::from_chars(unsigned_part.data(), unsigned_part.data() + unsigned_part.size(), value);
    if (ec == std::errc::result_out_of_range) {
        value = out_of_range_value(unsigned_part);
    } else if (ec != std::errc() || end != unsigned_part.data() + unsigned_part.size()) {
        return std::nullopt;  // not expected after the grammar check; be safe
    }
    // The sign goes on last, so it also survives on zero: both "-0" and the far too small
    // "-1e-400" give negative zero.
    return negative ? -value : value;
}

void append_numbers(std::string_view line, std::vector<double>& out) {
    for_each_token(line, [&](std::string_view token) {
        // Tokens that are not numbers are passed over without notice: "EV: 1.5 x 2" adds 1.5 and
        // 2. The words inf and nan do count as numbers.
        if (const auto v = parse_number(token)) out.push_back(*v);
    });
}

std::vector<double> numbers_of(const std::vector<std::string>& lines) {
    std::vector<double> out;
    for (const std::string& line : lines) append_numbers(line, out);
    return out;
}

// Malformed text and values outside 64 bits both come back empty, so the caller cannot tell them
// apart.
std::optional<std::int64_t> parse_int(std::string_view token) noexcept {
    std::int64_t value = 0;
    if (parse_int_checked(token, value) != IntStatus::ok) return std::nullopt;
    return value;
}

std::string float_repr(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";

    // Shortest round-trip digits, in scientific form: [-]d[.ddd]e±XX.
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e = sci.find('e');
    int exponent = 0;
    // from_chars accepts a minus but not a plus, so the plus of an exponent like e+03 is stepped
    // over first.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
    // These are the limits of Python's repr: 0.0001 is still written out, while 0.00001 becomes
    // 1e-05 and 10^16 becomes 1e+16.
    if (exponent < -4 || exponent >= 16) return std::string(sci);

    const bool negative = sci[0] == '-';
    std::string digits;
    for (const char c : sci.substr(0, e)) {
        if (is_digit(c)) digits += c;
    }

    std::string out = negative ? "-" : "";
    if (exponent < 0) {
        out += "0.";
        // For 0.00125 the digits are 125 and the exponent is -3, so two zeros go between the point
        // and the digits.
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else {
        const auto whole = static_cast<std::size_t>(exponent) + 1;
        // For 1200 the digits are 12 and four whole places are needed, so two zeros are added. The
        // ".0" keeps the text recognizable as a float.
        if (digits.size() <= whole) {
            out += digits;
            out.append(whole - digits.size(), '0');
            out += ".0";
        } else {
            // More digits than whole places leaves a fraction that is not empty: 125 with exponent
            // 1 becomes 12.5.
            out.append(digits, 0, whole);
            out += '.';
            out.append(digits, whole);
        }
    }
    return out;
}

std::string fixed(double v, int decimals) {
    std::string out;
    append_fixed(out, v, decimals);
    return out;
}

void append_fixed(std::string& out, double v, int decimals) {
    if (std::isnan(v)) {
        out += "nan";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    // A negative count would tell to_chars nothing useful and would shrink the room computed
    // below, so it is treated as zero.
    decimals = std::max(decimals, 0);
    // Sign, up to 309 whole digits, the point and the decimals.
    const std::size_t old_size = out.size();
    const std::size_t room = 312 + static_cast<std::size_t>(decimals);
    // The digits are written straight into the string's own storage. The pointer is taken after
    // this resize, which may move the buffer, and the final resize cuts off the unused room.
    out.resize(old_size + room);
    char* first = out.data() + old_size;
    const auto res = std::to_chars(first, first + room, v, std::chars_format::fixed, decimals);
    out.resize(static_cast<std::size_t>(res.ptr - out.data()));
}

// ---- notations ------------------------------------------------------------

std::string quote(std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    const bool has_double = s.find('"') != std::string_view::npos;
    // Picks quotes as Python's repr does: double ones only when the text has a single quote and no
    // double one. With both present, single quotes enclose the text and the inner single ones are
    // escaped.
    const char q = (has_single && !has_double) ? '"' : '\'';

    std::string out;
    out.reserve(s.size() + 2);
    out += q;
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            append_escaped_ascii(out, s[i], q);
            ++i;
            continue;
        }
        const Decoded d = decode_one(s.substr(i));
        // The non-printable table starts above ASCII; ASCII controls were already dealt with in
        // the branch above.
        if (d.code_point != kInvalid && !is_printable(d.code_point)) {
            append_hex_escape(out, d.code_point);
        } else {
            out.append(s.substr(i, d.length));  // printable, or invalid bytes kept as they are
        }
        i += d.length;
    }
    out += q;
    return out;
}

std::string list_repr(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ", ";
        out += quote(items[i]);
    }
    out += ']';
    return out;
}

std::string Repr::of(std::int64_t v) { return std::to_string(v); }

// The value is stored as given, so a string value must already be quoted by the caller. Entries
// keep the order of the calls, and a repeated key appears twice instead of replacing the earlier
// one.
MapRepr& MapRepr::add(std::string_view key, std::string rendered_value) {
    entries_.emplace_back(std::string(key), std::move(rendered_value));
    return *this;
}

std::string MapRepr::str() const {
    std::string out = "{";
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (i != 0) out += ", ";
        out += quote(entries_[i].first);
        out += ": ";
        out += entries_[i].second;
    }
    out += '}';
    return out;
}

std::string tuple_repr(const std::vector<std::string>& rendered_items) {
    std::string out = "(" + join(rendered_items, ", ");
    // A single item takes a trailing comma, as in Python: (1,) is a tuple, whereas (1) would be
    // just a number.
    if (rendered_items.size() == 1) out += ',';
    out += ')';
    return out;
}

// ---- JSON values of the relay configuration -------------------------------

bool json_truthy(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::boolean: return v.get<bool>();
        case T::number_integer: return v.get<std::int64_t>() != 0;
        case T::number_unsigned: return v.get<std::uint64_t>() != 0;
        case T::number_float: return v.get<double>() != 0.0;  // NaN is true
        // Any text that is not empty counts as true, including "0" and "false".
        case T::string: return !v.get_ref<const std::string&>().empty();
        case T::array:
        case T::object:
        case T::binary: return !v.empty();
        default: return false;  // null, discarded
    }
}

double json_to_float(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::boolean: return v.get<bool>() ? 1.0 : 0.0;
        case T::number_integer:
        case T::number_unsigned:
        case T::number_float: return v.get<double>();
        case T::string: {
            const auto& s = v.get_ref<const std::string&>();
            // The number may come out infinite or NaN, since strings such as "inf", "nan" and
            // "1e999" are accepted; a caller that needs a finite value must test for it.
            if (const auto number = parse_number(strip(s))) return *number;
            throw std::invalid_argument("could not convert string to float: " + quote(s));
        }
        default:
            throw std::invalid_argument(std::string("float() argument must be a string or a real number, not '") +
                                        python_type_name(v) + "'");
    }
}

std::int64_t json_to_whole(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::boolean: return v.get<bool>() ? 1 : 0;
        case T::number_integer: return v.get<std::int64_t>();
        case T::number_unsigned: {
            const auto u = v.get<std::uint64_t>();
            // Unsigned values above the signed maximum would turn negative in the cast below.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                throw std::out_of_range("integer too large: " + std::to_string(u));
            }
            return static_cast<std::int64_t>(u);
        }
        case T::number_float: {
            const double d = v.get<double>();
            if (std::isnan(d)) throw std::invalid_argument("cannot convert float NaN to integer");
            if (std::isinf(d)) throw std::out_of_range("cannot convert float infinity to integer");
            // Cuts toward zero, so 2.7 gives 2 and -2.7 gives -2. The range test has to come
            // before the cast, because converting a double that does not fit is undefined
            // behavior.
            const double whole = std::trunc(d);
            // 2^63 is exact as a double; every double below it fits.
            if (whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) {
                throw std::out_of_range("integer too large: " + float_repr(d));
            }
            return static_cast<std::int64_t>(whole);
        }
        case T::string: {
            const auto& s = v.get_ref<const std::string&>();
            std::int64_t value = 0;
            // A string must be a whole number as written: "2.5" is refused even though the JSON
            // number 2.5 is cut to 2.
            switch (parse_int_checked(strip(s), value)) {
                case IntStatus::ok: return value;
                case IntStatus::overflow: throw std::out_of_range("integer too large: " + quote(s));
                case IntStatus::invalid: break;
            }
            throw std::invalid_argument("invalid literal for int() with base 10: " + quote(s));
        }
        default:
            throw std::invalid_argument(
                std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                python_type_name(v) + "'");
    }
}

}  // namespace qm::text
