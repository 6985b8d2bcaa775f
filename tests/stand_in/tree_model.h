// The game trees the stand-in answers about. Nodes are resolved from their
// ids on demand, so a tree with every turn and river card costs nothing until
// a node is asked for.
//
// Ids follow the solver's convention: "r" is the root, "r:0" the first
// decision, then "c" (check/call), "f" (fold), "b<N>" (bet or raise to N chips
// put in by that player over the whole hand) and dealt cards ("3d").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::stand_in {

enum class NodeType { Root, OopDecision, IpDecision, Split, End };
std::string_view type_name(NodeType type);
std::optional<NodeType> parse_type(std::string_view name);

struct NodeInfo {
    std::string id;
    NodeType type = NodeType::End;
    std::vector<int> board;
    long long oop = 0;   // chips put in over the hand
    long long ip = 0;
    long long dead = 0;  // the starting pot
    std::vector<std::string> children;  // action or card tokens, solver order
    std::vector<std::string> flags;     // flags of this node only

    bool is_decision() const { return type == NodeType::OopDecision || type == NodeType::IpDecision; }
    // 0 = OOP, 1 = IP; only for decision nodes.
    int actor() const { return type == NodeType::IpDecision ? 1 : 0; }
    std::string child_id(std::size_t i) const { return id + ":" + children[i]; }
};

class TreeSource {
public:
    virtual ~TreeSource() = default;
    // The node with this id, or nothing when the tree has no such node.
    virtual std::optional<NodeInfo> find(std::string_view id) const = 0;
    // The effective stack: the all-in total. Board and pot are r:0's.
    virtual long long stack() const = 0;
};

// The show_node block: id, type, board, chips, child count, flags, blank.
void append_node_block(std::vector<std::string>& lines, const NodeInfo& node,
                       const std::vector<std::string>& flags);

// ---- betting trees ---------------------------------------------------------

// Where a node stands in the hand; the betting tree derives everything else.
struct Spot {
    NodeType type = NodeType::OopDecision;
    std::vector<int> board;
    long long chips[2] = {0, 0};
    int street_bets = 0;  // bets and raises made on this street
    int cursor = 0;       // the bet source's own position (a line-trie node)
};

// Where the bet sizes of a betting tree come from: bet menus or add_line lines.
class BetSource {
public:
    virtual ~BetSource() = default;
    // Totals the player to act may bet or raise to (any order, duplicates
    // allowed; the tree drops totals that are no bet and caps at the stack).
    virtual std::vector<long long> bet_totals(const Spot& spot, long long dead, long long stack) const = 0;
    // The source's position after the player to act moves to `new_total`.
    virtual int follow(const Spot& spot, long long new_total) const { return spot.cursor; }
    // Cards that may come at a split node; empty means every unused card.
    virtual std::vector<int> deal_cards(const Spot& spot) const { return {}; }
};

struct BettingSetup {
    std::vector<int> board;
    long long oop = 0;
    long long ip = 0;
    long long dead = 0;
    long long stack = 0;
    // Tokens of an id ("r", "0", ...): nodes on it keep only the child on it.
    std::vector<std::string> line;
};

class BettingTree : public TreeSource {
public:
    BettingTree(BettingSetup setup, std::unique_ptr<BetSource> bets);
    std::optional<NodeInfo> find(std::string_view id) const override;
    long long stack() const override { return setup_.stack; }

private:
    std::vector<std::string> child_tokens(const Spot& spot, const std::vector<std::string_view>& path) const;
    std::optional<Spot> step(const Spot& spot, std::string_view token) const;
    Spot street_over(Spot spot) const;

    BettingSetup setup_;
    std::unique_ptr<BetSource> bets_;
};

// ---- trees from the scenario -------------------------------------------------

// "tree" of a scenario role: a generated tree (board, pot, stack, bet menus per
// street, turn/river cards, optional line) or explicit "nodes". Raises
// std::runtime_error on a description it cannot use.
std::unique_ptr<TreeSource> tree_from_json(const nlohmann::json& tree);

}  // namespace qm::stand_in
