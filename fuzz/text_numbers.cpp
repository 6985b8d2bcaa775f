// The number-token grammar: parse_number takes exactly the grammar's tokens
// and reads the value strtod reads (beyond the range of double: infinity or
// zero, as strtod); parse_int takes a signed decimal whole number that fits
// in 64 bits, as strtoll does; the configuration's conversions of a text
// follow the same rules.
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "reference.h"
#include "text/text.h"

namespace {

using qm::fuzz::shown;
namespace text = qm::text;

std::optional<std::int64_t> plain_int(std::string_view token) {
    std::size_t i = (!token.empty() && (token[0] == '+' || token[0] == '-')) ? 1 : 0;
    if (i == token.size()) return std::nullopt;
    for (std::size_t k = i; k < token.size(); ++k) {
        if (token[k] < '0' || token[k] > '9') return std::nullopt;
    }
    const std::string s(token);
    errno = 0;
    const long long v = std::strtoll(s.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string token(reinterpret_cast<const char*>(data), size);

    const std::optional<double> got = text::parse_number(token);
    const std::optional<double> want = qm::fuzz::number_of(token);
    FUZZ_CHECK(got.has_value() == want.has_value(), "parse_number takes exactly the grammar's tokens", shown(token));
    if (got) {
        FUZZ_CHECK(qm::fuzz::same_double(*got, *want), "parse_number reads what strtod reads",
              shown(token) + ": " + text::float_repr(*got) + " vs " + text::float_repr(*want));
    }

    const std::optional<std::int64_t> whole = text::parse_int(token);
    const std::optional<std::int64_t> plain = plain_int(token);
    FUZZ_CHECK(whole == plain, "parse_int reads what strtoll reads", shown(token));

    // The configuration's conversions of a text: blanks around it allowed.
    const nlohmann::json as_text = token;
    const std::string_view inner = qm::fuzz::stripped(token);
    try {
        const double v = text::json_to_float(as_text);
        const auto expected = qm::fuzz::number_of(inner);
        FUZZ_CHECK(expected && qm::fuzz::same_double(v, *expected), "json_to_float of a text reads its number", shown(token));
    } catch (const std::invalid_argument&) {
        FUZZ_CHECK(!qm::fuzz::number_of(inner), "json_to_float refuses only a text without a number", shown(token));
    }
    try {
        const std::int64_t v = text::json_to_whole(as_text);
        FUZZ_CHECK(plain_int(inner) == v, "json_to_whole of a text reads its whole number", shown(token));
    } catch (const std::invalid_argument&) {
        FUZZ_CHECK(!plain_int(inner), "json_to_whole refuses only a text that is no whole number", shown(token));
    } catch (const std::out_of_range&) {
        FUZZ_CHECK(!plain_int(inner) && text::parse_number(std::string(inner)).has_value(),
              "json_to_whole: out of range only for a whole number beyond 64 bits", shown(token));
    }
    return 0;
}
