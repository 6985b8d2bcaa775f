// Plain reference versions of the text rules for the fuzz targets to check
// the program's fast ones against: written from the rules' definitions
// (Unicode's table of well-formed UTF-8, the white-space list, the number
// grammar with the C library's strtod), never from the program's code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// FUZZ_CHECK(ok, what[, detail]): the detail text is made only when the
// check fails, so that checks cost nothing on the fuzzer's hot path.
#define FUZZ_CHECK(ok, ...)                                   \
    do {                                                      \
        if (!(ok)) ::qm::fuzz::fail(__VA_ARGS__);             \
    } while (0)

namespace qm::fuzz {

// Prints what went wrong and aborts, which libFuzzer reports as a crash and
// keeps the input that caused it.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {});
// A text made readable for a failure message: bytes outside printable ASCII as \xHH.
std::string shown(std::string_view s);
std::string shown(const std::vector<std::string>& items);

// ---- UTF-8 -----------------------------------------------------------------

// One piece of a byte string: a well-formed character, or a maximal subpart
// of an ill-formed sequence (code_point empty), which is one U+FFFD.
struct Unit {
    std::size_t begin = 0;
    std::size_t length = 0;
    std::optional<char32_t> code_point;
};
std::vector<Unit> units_of(std::string_view s);
bool is_valid_utf8(std::string_view s);
std::string utf8_of(char32_t code_point);

// ---- white space -----------------------------------------------------------

bool is_white(char32_t code_point);
// The white-space separated tokens, as views into `s`.
std::vector<std::string_view> tokens_of(std::string_view s);
std::string_view stripped(std::string_view s);

// ---- numbers ---------------------------------------------------------------

// True when `token` is in the number grammar: [+-]? then digits with an
// optional point (at least one digit on either side) and an optional
// exponent, or inf, infinity, nan in any case.
bool in_number_grammar(std::string_view token);
// The grammar's value, read by strtod.
std::optional<double> number_of(std::string_view token);
// Same bits, or both NaN.
bool same_double(double a, double b);

}  // namespace qm::fuzz
