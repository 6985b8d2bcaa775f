// Pure pieces of the pruning drivers: the duration of an answer line, the
// groups of bet sizes a multi-size prune tests, and how a node id repeats
// under every card of its street.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::drivers {

// Whole seconds, the fraction dropped: "2m 05s" from one minute up, else "45s".
std::string format_duration(double seconds);

// Every choice of `keep` names out of `names` sorted as text (b100 before
// b33), each group in that order, the groups in lexicographic order of their
// positions: (s1, s2, s3), (s1, s2, s4), ..., (sn-2, sn-1, sn).
std::vector<std::vector<std::string>> size_groups(std::vector<std::string> names, std::size_t keep);
// [('b150', 'b30'), ('b150', 'b66')] — [] when empty.
std::string groups_repr(const std::vector<std::vector<std::string>>& groups);
// The names joined by "+" in their order: b150+b30.
std::string size_label(const std::vector<std::string>& names);

// The amount of a bet name, the whole number after its first character
// (b175 gives 175); raises std::invalid_argument when there is none.
std::int64_t bet_amount(std::string_view name);
// Stable sort by amount, smallest first.
std::vector<std::string> sorted_by_amount(std::vector<std::string> names);

// A node id taken apart around the card of its street, so that the node at
// the same place under another card is `flop_node` + ":" + card + `suffix`.
struct RunoutTemplate {
    std::string street;       // "turn" or "river"
    std::string street_root;  // the id up to and including the street card
    std::string turn_card;    // the street card
    std::string flop_node;    // the street root without its card
    std::string suffix;       // what follows the street root ("" or ":...")
    std::string node_under(std::string_view card) const { return flop_node + ":" + std::string(card) + suffix; }
};
// Raises std::invalid_argument for a node with no card (a flop node).
RunoutTemplate runout_template(std::string_view prune_root);
// The cards of ALL_CARDS that can be the street card: all but the board's
// cards before the street (the board's last card is the street card).
std::vector<std::string> runout_cards(const std::vector<std::string>& board);
// The board's cards before the street, sorted as text (digit ranks first).
std::vector<std::string> fixed_cards(const std::vector<std::string>& board);

}  // namespace qm::drivers
