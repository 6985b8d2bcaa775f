// Text rules shared by the whole program: white space and splitting, line
// splitting of byte streams, the number-token grammar of solver replies,
// number formatting, and the list/map notations that log lines use.
//
// Lines are bytes (UTF-8 when well formed); nothing here fails on invalid
// UTF-8. White space follows the Unicode rule (what the solver's and the
// viewer's text streams treat as blanks): ASCII blanks, \x1c-\x1f, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qm::text {

// ---- white space, case, splitting -----------------------------------------

// Length in bytes of the white-space character that starts `s`, 0 if none.
std::size_t leading_space_length(std::string_view s) noexcept;
// Length in bytes of the white-space character that ends `s`, 0 if none.
std::size_t trailing_space_length(std::string_view s) noexcept;

std::string_view strip(std::string_view s) noexcept;
std::string_view lstrip(std::string_view s) noexcept;
std::string_view rstrip(std::string_view s) noexcept;

// Splits at runs of white space; no empty tokens (like str.split()).
std::vector<std::string_view> split_ws(std::string_view s);
// Splits at every `sep`; empty tokens kept (like str.split(":")).
std::vector<std::string_view> split_on(std::string_view s, char sep);

// ASCII lower case (the only letters the program's prefixes and keys use).
std::string to_lower(std::string_view s);
bool starts_with_nocase(std::string_view s, std::string_view lower_prefix) noexcept;
bool contains_nocase(std::string_view s, std::string_view lower_needle) noexcept;
bool contains(std::string_view s, std::string_view needle) noexcept;

std::string join(const std::vector<std::string>& parts, std::string_view sep);

// The first `count` characters (code points) of a UTF-8 text, never half a character.
std::string_view first_chars(std::string_view s, std::size_t count) noexcept;

// ---- lines ---------------------------------------------------------------

// Splits a byte stream into lines at LF, CR or CR LF, also when a CR LF pair
// is cut between two chunks. Lines are handed over without their line end.
class LineSplitter {
public:
    // Appends every complete line found in `chunk` to `out`.
    void feed(std::string_view chunk, std::vector<std::string>& out);
    // Hands every complete line found in `chunk` to `take`, as a view that is
    // valid during that call only: a line is copied only when it began in an
    // earlier chunk.
    template <class Take>
    void feed_views(std::string_view chunk, Take&& take);
    // At the end of the stream: the unterminated rest, if any.
    std::optional<std::string> finish();

private:
    std::string partial_;
    bool skip_lf_ = false;  // the previous chunk ended in CR
};

template <class Take>
void LineSplitter::feed_views(std::string_view chunk, Take&& take) {
    if (chunk.empty()) return;  // keeps a pending CR waiting for its LF
    std::size_t pos = 0;
    if (skip_lf_) {
        skip_lf_ = false;
        if (chunk[0] == '\n') pos = 1;
    }
    const std::size_t n = chunk.size();
    // The next LF and the next CR at or after `pos`, n when none; each is
    // searched again only once passed, so a chunk is scanned in linear time.
    auto find_from = [&](char c, std::size_t from) {
        const std::size_t at = from < n ? chunk.find(c, from) : std::string_view::npos;
        return at == std::string_view::npos ? n : at;
    };
    std::size_t next_lf = find_from('\n', pos);
    std::size_t next_cr = find_from('\r', pos);
    while (true) {
        if (next_lf < pos) next_lf = find_from('\n', pos);
        if (next_cr < pos) next_cr = find_from('\r', pos);
        const std::size_t end = std::min(next_lf, next_cr);
        if (end == n) break;
        const std::string_view piece = chunk.substr(pos, end - pos);
        if (partial_.empty()) {
            take(piece);
        } else {
            partial_ += piece;
            take(std::string_view(partial_));
            partial_.clear();
        }
        pos = end + 1;
        if (chunk[end] == '\r') {
            if (pos == n) {
                skip_lf_ = true;
            } else if (chunk[pos] == '\n') {
                ++pos;
            }
        }
    }
    partial_.append(chunk.substr(pos));
}

// Every line break (LF, CR or CR LF) replaced by `with`.
std::string replace_line_breaks(std::string_view s, std::string_view with);

// Replaces every invalid UTF-8 sequence by U+FFFD (for the log, which is UTF-8).
std::string sanitize_utf8(std::string_view s);

// ---- numbers --------------------------------------------------------------

// The number-token grammar: optional sign, digits with an optional point and
// an optional exponent (1, -0.25, .5, 3., 1e-3, 2E+05), or inf, infinity,
// nan in any letter case. The whole token must match.
std::optional<double> parse_number(std::string_view token) noexcept;

// Every number token of a line (stripped, split at white space), in order.
void append_numbers(std::string_view line, std::vector<double>& out);
std::vector<double> numbers_of(const std::vector<std::string>& lines);

// Decimal whole number with an optional sign, ASCII digits only.
std::optional<std::int64_t> parse_int(std::string_view token) noexcept;

// Shortest text that reads back as the same double, written the way the
// log shows numbers: 1.0, 0.0025, 1e-05, 100000.0, 1e+16, inf, nan.
std::string float_repr(double v);
// Fixed notation with `decimals` digits after the point (std::to_chars).
std::string fixed(double v, int decimals);
void append_fixed(std::string& out, double v, int decimals);

// ---- notations ------------------------------------------------------------

// A text quoted as the log shows it: single quotes, or double quotes when it
// holds a single quote and no double quote; backslashes doubled, the chosen
// quote and control characters escaped.
std::string quote(std::string_view s);
// ['a', 'b'] — each item quoted; [] when empty.
std::string list_repr(const std::vector<std::string>& items);

// A value of the log's map and tuple notation.
class Repr {
public:
    static std::string of(std::int64_t v);
    static std::string of(double v) { return float_repr(v); }
    static std::string of(std::string_view s) { return quote(s); }
    static std::string of(bool b) { return b ? "True" : "False"; }
};

// {'key': value, ...} in insertion order; values already rendered.
class MapRepr {
public:
    MapRepr& add(std::string_view key, std::string rendered_value);
    std::string str() const;

private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

// (a, b, c) — items already rendered; a single item gets its trailing comma.
std::string tuple_repr(const std::vector<std::string>& rendered_items);

// ---- JSON values of the relay configuration -------------------------------

// Truth value: false, 0, 0.0, "", [], {} and null are false; all else true.
bool json_truthy(const nlohmann::json& v);
// Floating-point number: a number, a text holding one (blanks around it
// allowed), true/false as 1/0; anything else raises std::invalid_argument.
double json_to_float(const nlohmann::json& v);
// Whole number: a number cut toward zero, a text holding a whole decimal
// number, true/false as 1/0; anything else raises std::invalid_argument
// (std::out_of_range for values beyond 64 bits).
std::int64_t json_to_whole(const nlohmann::json& v);

}  // namespace qm::text
