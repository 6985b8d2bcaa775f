/*
 * Tells the street of a node id by counting the card tokens between its colons, and cuts the id
 * after the last one to get the street's root.
 */
#include "quill_mere_relay/node_ids.h"

#include "text/text.h"

namespace qm {

const std::array<std::string, 52> ALL_CARDS = [] {
    std::array<std::string, 52> cards;
    const std::string_view ranks = "23456789TJQKA", suits = "cdhs";
    std::size_t i = 0;
    for (char r : ranks) {
        for (char s : suits) cards[i++] = std::string{r, s};
    }
    return cards;
}();

bool _is_card(std::string_view tok) noexcept {
    return tok.size() == 2 && std::string_view("AKQJT98765432").find(tok[0]) != std::string_view::npos &&
           std::string_view("cdhs").find(tok[1]) != std::string_view::npos;
}

StreetInfo _street_of(std::string_view node_id) {
    const auto tokens = text::split_on(node_id, ':');
    std::size_t cards = 0, last = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (_is_card(tokens[i])) {
            ++cards;
            last = i;
        }
    }
    if (cards == 0) return {"flop", std::nullopt};
    // The tokens must be views into node_id for this subtraction to give an offset: in
    // "r:0:c:2h:b10" the card starts at 6, so the root is the first 8 characters, "r:0:c:2h".
    std::string root(node_id.substr(0, static_cast<std::size_t>(tokens[last].data() - node_id.data()) + 2));
    return {cards == 1 ? "turn" : "river", std::move(root)};
}

}  // namespace qm
