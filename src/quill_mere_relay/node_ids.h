// Node ids of the solver's game tree: card tokens and streets.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The 52 card tokens, rank-major: 2c 2d 2h 2s 3c ... As.
extern const std::array<std::string, 52> ALL_CARDS;

bool _is_card(std::string_view tok) noexcept;

struct StreetInfo {
    std::string street;               // "flop", "turn" or "river"
    std::optional<std::string> root;  // absent on the flop
};
StreetInfo _street_of(std::string_view node_id);

}  // namespace qm
