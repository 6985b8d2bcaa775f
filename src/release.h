// The product's version text, for showing to people (window titles, the
// installer). The program file's version resource carries 1.0.0.5.
#pragma once

#include <string_view>

namespace qm {

inline constexpr std::string_view VERSION = "1.0 beta 5";

}  // namespace qm
