// Number formatting of any double: float_repr reads back as the same double,
// has the log's shape (fixed from 1e-4 to below 1e16, scientific outside)
// and is shortest (no text with a digit fewer reads back as it); fixed() is
// what snprintf("%.*f") writes.
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "reference.h"
#include "text/text.h"

namespace {

using qm::fuzz::shown;
namespace text = qm::text;

// The whole text must be consumed, and the sign of zero counts: "0.0" does not read back as -0.0.
bool reads_back(const std::string& s, double v) {
    char* end = nullptr;
    const double back = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size() && qm::fuzz::same_double(back, v);
}

// The format must take an int precision and then a double. The longest text asked for here is a
// fixed one with 39 decimals: sign, 309 digits, point and 39 more make 350 characters, well within
// the buffer.
std::string printed(const char* format, int precision, double v) {
    char buf[512];
    const int n = std::snprintf(buf, sizeof buf, format, precision, v);
    FUZZ_CHECK(n > 0 && n < static_cast<int>(sizeof buf), "snprintf fits");
    return std::string(buf, static_cast<std::size_t>(n));
}

bool digits_only(std::string_view s) {
    // The empty text is refused explicitly, since find_first_not_of finds nothing wrong in it.
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Significant digits of a repr text and its decimal exponent.
struct Shape {
    // Free of leading and trailing zeros; zero itself is "0".
    std::string digits;
    // The power of ten of the first digit: 0.0012 has digits "12" and exponent -3.
    int exponent = 0;
};

// Takes the text of a finite number only; check_repr deals with nan and the infinities before
// calling it. The form is checked while it is taken apart, so a Shape that is returned comes from
// a well-formed text.
Shape shape_of(const std::string& r) {
    std::string_view s = r;
    if (s.front() == '-') s.remove_prefix(1);
    Shape shape;
    const std::size_t e = s.find('e');
    if (e != std::string_view::npos) {
        const std::string_view mantissa = s.substr(0, e);
        const std::string_view exp = s.substr(e + 1);
        FUZZ_CHECK(exp.size() >= 3 && (exp[0] == '+' || exp[0] == '-') && digits_only(exp.substr(1)),
              "exponent as e+XX or e-XX", r);
        // Two exponent digits may start with a zero, as in e-05; three or more may not.
        FUZZ_CHECK(exp.size() == 3 || exp[1] != '0', "no extra exponent zeros", r);
        FUZZ_CHECK(digits_only(mantissa.substr(0, 1)) && mantissa[0] != '0', "one leading digit before the point", r);
        // A single digit needs no point, as in "5e-324"; with a point there must be digits after
        // it.
        if (mantissa.size() > 1) {
            FUZZ_CHECK(mantissa[1] == '.' && digits_only(mantissa.substr(2)) && mantissa.back() != '0',
                  "fraction without trailing zeros", r);
        }
        shape.digits = std::string(mantissa.substr(0, 1)) + std::string(mantissa.size() > 2 ? mantissa.substr(2) : "");
        shape.exponent = std::atoi(std::string(exp).c_str());
        FUZZ_CHECK(shape.exponent < -4 || shape.exponent >= 16, "scientific only outside 1e-4 .. 1e16", r);
        return shape;
    }
    const std::size_t point = s.find('.');
    // Whole numbers need the point too: 5 is written "5.0".
    FUZZ_CHECK(point != std::string_view::npos, "fixed form has a point", r);
    const std::string_view whole = s.substr(0, point);
    const std::string_view fraction = s.substr(point + 1);
    FUZZ_CHECK(digits_only(whole) && digits_only(fraction), "digits around the point", r);
    FUZZ_CHECK(whole.size() == 1 || whole[0] != '0', "no leading zeros", r);
    FUZZ_CHECK(fraction == "0" || fraction.back() != '0', "no trailing zeros after the point", r);
    std::string all = std::string(whole) + std::string(fraction);
    const std::size_t first = all.find_first_not_of('0');
    // Zero has no first significant digit, so it returns before the exponent is worked out.
    if (first == std::string::npos) return {"0", 0};
    // For "0.0012", `all` is "00012" and `first` is 3, so the exponent is 1 - 1 - 3 = -3. For
    // "1200.0" it is 4 - 1 - 0 = 3, and trimming leaves "12".
    shape.exponent = static_cast<int>(whole.size()) - 1 - static_cast<int>(first);
    all = all.substr(first);
    all.erase(all.find_last_not_of('0') + 1);
    shape.digits = all;
    FUZZ_CHECK(shape.exponent >= -4 && shape.exponent < 16, "fixed only from 1e-4 to below 1e16", r);
    return shape;
}

// v rounded to `digits` significant digits toward zero and away from it.
std::pair<std::string, std::string> neighbours(double v, int digits) {
    // The rounding mode outlives this function, so it is saved and put back; otherwise later
    // conversions would round upward.
    const int mode = std::fegetround();
    // Downward means toward minus infinity, so for a negative v this is the text further from
    // zero. The two still enclose v. Precision is digits - 1 because %e prints one digit before
    // the point: 0.15 with one digit gives 1e-01 and 2e-01.
    std::fesetround(FE_DOWNWARD);
    std::string down = printed("%.*e", digits - 1, v);
    std::fesetround(FE_UPWARD);
    std::string up = printed("%.*e", digits - 1, v);
    std::fesetround(mode);
    return {down, up};
}

void check_repr(double v) {
    const std::string r = text::float_repr(v);
    if (std::isnan(v)) {
        FUZZ_CHECK(r == "nan", "NaN is nan", r);
        return;
    }
    if (std::isinf(v)) {
        FUZZ_CHECK(r == (v < 0 ? "-inf" : "inf"), "infinity is inf or -inf", r);
        return;
    }
    FUZZ_CHECK(reads_back(r, v), "float_repr reads back as the same double", r + " for " + printed("%.*e", 17, v));
    // signbit also covers negative zero, which v < 0 would miss.
    FUZZ_CHECK((r[0] == '-') == std::signbit(v), "the sign is kept", r);
    const Shape shape = shape_of(r);
    FUZZ_CHECK(shape.digits.size() <= 17, "at most 17 significant digits", r);
    // Zero and one-digit texts cannot get shorter, and neighbours needs at least one digit.
    if (v != 0 && shape.digits.size() > 1) {
        // Every text with a digit fewer lies at or beyond these two.
        const auto [down, up] = neighbours(v, static_cast<int>(shape.digits.size()) - 1);
        // Reading is monotonic: if a shorter text read back as v, the neighbour on its side, being
        // at least as close, would do so too. Testing two texts therefore covers them all.
        FUZZ_CHECK(!reads_back(down, v) && !reads_back(up, v), "shortest: no text with a digit fewer reads back",
              r + " vs " + down + " / " + up);
    }
}

void check_fixed(double v, int decimals) {
    std::string expected;
    if (std::isnan(v)) {
        expected = "nan";
    } else if (std::isinf(v)) {
        expected = v < 0 ? "-inf" : "inf";
    } else {
        // A negative number of decimals is expected to act as 0.
        expected = printed("%.*f", std::max(decimals, 0), v);
    }
    const std::string got = text::fixed(v, decimals);
    FUZZ_CHECK(got == expected, "fixed() writes what snprintf writes",
          got + " vs " + expected + " (" + std::to_string(decimals) + " decimals)");
    // Starts from a non-empty text, so that overwriting instead of appending would show.
    std::string appended = "x ";
    text::append_fixed(appended, v, decimals);
    FUZZ_CHECK(appended == "x " + expected, "append_fixed keeps what was there", shown(appended));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Each 9 bytes: a double's bits and a number of decimals.
    for (std::size_t at = 0; at + 9 <= size; at += 9) {
        double v;
        // Copied because the input bytes need not be aligned for a double. Any bit pattern may
        // result, NaN and the infinities included.
        std::memcpy(&v, data + at, sizeof v);
        // The remainder keeps the sign, so decimals run from -39 to 39: byte 0xFF gives -1.
        const int decimals = static_cast<int>(static_cast<std::int8_t>(data[at + 8])) % 40;
        check_repr(v);
        check_fixed(v, decimals);
        // The same value with few digits, where ties and short texts are common.
        const double rounded = std::nearbyint(v * 1000) / 1000;
        // 1.23456 becomes 1.235 here. For a huge v the product overflows to infinity, which both
        // checks handle.
        check_repr(rounded);
        check_fixed(rounded, decimals);
    }
    return 0;
}
