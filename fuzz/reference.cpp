/*
 * Answers questions about UTF-8, white space and number texts in a slow, plain way, and holds the
 * failure report that a broken check ends in. units_of cuts a byte string into characters and
 * ill-formed pieces; validity, tokens and stripping all work on its units, so they agree on where
 * a character begins. For numbers the grammar decides first, and strtod only supplies the value of
 * a token the grammar took. Tokens and stripped texts are views into the caller's bytes, which
 * must outlive them.
 */
#include "reference.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace qm::fuzz {

// The views need not end in a zero byte, so each is printed with an explicit length.
void fail(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "\nFUZZ CHECK FAILED: %.*s\n", static_cast<int>(what.size()), what.data());
    if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// Quote and backslash are escaped too, so the closing quote is unambiguous: the bytes a, ", LF
// come out as "a\x22\x0a".
std::string shown(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F && c != '\\' && c != '"') {
            out += c;
        } else {
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        }
    }
    return out + "\"";
}

std::string shown(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + shown(items[i]);
    return out + "]";
}

// ---- UTF-8 -----------------------------------------------------------------

namespace {

struct ByteRange {
    unsigned char lo, hi;
};

// The well-formed byte sequences of the Unicode standard (its table 3-7):
// the lead byte's range, then the range of each following byte.
struct Form {
    ByteRange lead;
    int tail_count;
    // Only the first tail_count entries are read; the rest stay zero.
    ByteRange tail[3];
};
constexpr ByteRange kCont{0x80, 0xBF};
// The lead ranges do not overlap, so at most one form fits a byte; 80..C1 and F5..FF fit none. The
// narrower second-byte ranges shut out overlong forms (after E0 and F0), surrogates (after ED) and
// values above U+10FFFF (after F4).
constexpr Form kForms[] = {
    {{0x00, 0x7F}, 0, {}},
    {{0xC2, 0xDF}, 1, {kCont}},
    {{0xE0, 0xE0}, 2, {{0xA0, 0xBF}, kCont}},
    {{0xE1, 0xEC}, 2, {kCont, kCont}},
    {{0xED, 0xED}, 2, {{0x80, 0x9F}, kCont}},
    {{0xEE, 0xEF}, 2, {kCont, kCont}},
    {{0xF0, 0xF0}, 3, {{0x90, 0xBF}, kCont, kCont}},
    {{0xF1, 0xF3}, 3, {kCont, kCont, kCont}},
    {{0xF4, 0xF4}, 3, {{0x80, 0x8F}, kCont, kCont}},
};

bool within(unsigned char c, ByteRange r) { return c >= r.lo && c <= r.hi; }

}  // namespace

// The units cover the text without gaps or overlaps. E2 82 41 gives a two-byte unit without a code
// point, since 41 does not fit the third place, and then the unit for 'A'.
std::vector<Unit> units_of(std::string_view s) {
    std::vector<Unit> units;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto lead = static_cast<unsigned char>(s[i]);
        const Form* form = nullptr;
        for (const Form& f : kForms) {
            if (within(lead, f.lead)) form = &f;
        }
        // A byte that leads no form keeps this default: one byte long, no code point.
        Unit unit{i, 1, std::nullopt};
        if (form != nullptr) {
            // Bytes that still fit the form belong to the unit, complete or not.
            int matched = 0;
            // The bound is tested before the byte is read, so a sequence cut off by the end of the
            // text just stops matching.
            while (matched < form->tail_count && i + 1 + matched < s.size() &&
                   within(static_cast<unsigned char>(s[i + 1 + matched]), form->tail[matched])) {
                ++matched;
            }
            unit.length = 1 + static_cast<std::size_t>(matched);
            if (matched == form->tail_count) {
                // Bits of the lead: 7, 5, 4 or 3 for sequences of 1 to 4 bytes.
                const int lead_bits = form->tail_count == 0 ? 7 : 6 - form->tail_count;
                char32_t cp = lead & ((1u << lead_bits) - 1);
                // Each following byte adds its low six bits. For E2 82 AC the lead leaves 2, then
                // 0x82, then 0x20AC.
                for (int k = 0; k < matched; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + 1 + k]) & 0x3F);
                unit.code_point = cp;
            }
        }
        units.push_back(unit);
        // The length is at least 1, so the loop always advances.
        i += unit.length;
    }
    return units;
}

// An empty text has no units and counts as valid.
bool is_valid_utf8(std::string_view s) {
    for (const Unit& u : units_of(s)) {
        if (!u.code_point) return false;
    }
    return true;
}

// The caller answers for the range: surrogates and values above U+10FFFF are not refused here.
// U+00E9 takes the second branch and gives C3 A9.
std::string utf8_of(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// ---- white space -----------------------------------------------------------

bool is_white(char32_t c) {
    static constexpr char32_t kWhite[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,
                                          0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002,
                                          0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                                          0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (const char32_t w : kWhite) {
        if (c == w) return true;
    }
    return false;
}

namespace {
// An ill-formed unit has no code point and so is never white; it stays part of a token.
bool white_unit(const Unit& u) { return u.code_point && is_white(*u.code_point); }
}  // namespace

// A run of white space yields no empty tokens, because a token is stored only when a start is set,
// and the start is cleared after it.
std::vector<std::string_view> tokens_of(std::string_view s) {
    std::vector<std::string_view> tokens;
    std::optional<std::size_t> start;
    for (const Unit& u : units_of(s)) {
        if (white_unit(u)) {
            if (start) tokens.push_back(s.substr(*start, u.begin - *start));
            start.reset();
        } else if (!start) {
            start = u.begin;
        }
    }
    if (start) tokens.push_back(s.substr(*start));
    return tokens;
}

std::string_view stripped(std::string_view s) {
    const std::vector<Unit> units = units_of(s);
    std::size_t first = 0;
    std::size_t last = units.size();
    while (first < last && white_unit(units[first])) ++first;
    while (last > first && white_unit(units[last - 1])) --last;
    // A text that is empty or all white gives an empty view at the end of `s`, not at its start.
    if (first == last) return s.substr(s.size());
    const std::size_t begin = units[first].begin;
    return s.substr(begin, units[last - 1].begin + units[last - 1].length - begin);
}

// ---- numbers ---------------------------------------------------------------

namespace {

// `lower` must already be in lower case, as only `s` is folded. The cast keeps bytes from 0x80 up
// out of tolower as negative values, which would be undefined.
bool equals_ignoring_case(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != lower[i]) return false;
    }
    return true;
}

}  // namespace

bool in_number_grammar(std::string_view t) {
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const std::string_view body = t.substr(i);
    // The words must fill everything after the sign. If none does, the state machine goes on from
    // the same position, so the sign is not read twice.
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity") ||
        equals_ignoring_case(body, "nan")) {
        return true;
    }
    // A small state machine over the decimal form.
    enum { Start, Int, Point, Frac, Exp, ExpSign, ExpDigits } state = Start;
    bool any_digit = false;
    for (; i < t.size(); ++i) {
        const char c = t[i];
        const bool digit = c >= '0' && c <= '9';
        switch (state) {
            case Start:
                if (digit) state = Int, any_digit = true;
                else if (c == '.') state = Point;
                else return false;
                break;
            case Int:
                if (digit) break;
                if (c == '.') state = Point;
                else if (c == 'e' || c == 'E') state = Exp;
                else return false;
                break;
            // Point and Frac differ only in name from here on; any_digit is what tells "5.e3",
            // which passes, from ".e3", which fails.
            case Point:
            case Frac:
                if (digit) state = Frac, any_digit = true;
                else if ((c == 'e' || c == 'E') && any_digit) state = Exp;
                else return false;
                break;
            case Exp:
                if (c == '+' || c == '-') state = ExpSign;
                else if (digit) state = ExpDigits;
                else return false;
                break;
            case ExpSign:
            case ExpDigits:
                if (digit) state = ExpDigits;
                else return false;
                break;
        }
    }
    // Ending in Exp or ExpSign means an exponent without digits, so "1e" and "1e+" fail; any_digit
    // refuses a lone point.
    return any_digit && (state == Int || state == Point || state == Frac || state == ExpDigits);
}

std::optional<double> number_of(std::string_view token) {
    // The grammar has to come first because strtod alone would also take leading blanks,
    // hexadecimal floats and a valid start of a longer text.
    if (!in_number_grammar(token)) return std::nullopt;
    const std::string text(token);
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod follows the C locale's decimal point, so a locale with another one would stop it
    // early on "1.5" and fail here.
    FUZZ_CHECK(end == text.c_str() + text.size(), "strtod read the whole grammar token", shown(token));
    return v;
}

bool same_double(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    // Comparing bits tells 0.0 from -0.0, which == would treat as equal.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace qm::fuzz
