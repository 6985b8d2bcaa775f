/*
 * Answers node lookups for two kinds of tree. BettingTree stores no nodes: find() walks the id
 * token by token, checking each token against child_tokens() and moving a Spot on with step(),
 * while a BetSource supplies the bet totals and cards. ExplicitTree reads its listed nodes into a
 * map once and looks them up. tree_from_json() picks between them, and bad descriptions raise
 * std::runtime_error while the tree is being built, whereas an unknown id just gives an empty
 * result.
 */
#include "tree_model.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include "dialect.h"
#include "json_util.h"

namespace qm::stand_in {

namespace {

// These defaults apply when the scenario's tree leaves out "stack", "pot" or "board".
constexpr long long kDefaultStack = 1000;
constexpr long long kDefaultDeadPot = 132;
constexpr const char* kDefaultBoard = "Ks 7d 2c";

// Whether the player to act has fewer chips in than the opponent, and so must call, raise or fold.
// Any type but IpDecision is taken as OOP to act.
bool is_facing(const Spot& spot) {
    int a = spot.type == NodeType::IpDecision ? 1 : 0;
    return spot.chips[1 - a] > spot.chips[a];
}

std::vector<int> all_cards_high_first() {
    std::vector<int> cards;
    for (int c = kCardCount - 1; c >= 0; --c) cards.push_back(c);
    return cards;
}

// ---- bet menus ---------------------------------------------------------------

struct SizeSpec {
    // The unit of value: percent of the pot, or chips added on top of the bet being faced. AllIn
    // ignores value.
    enum class Kind { PercentOfPot, Chips, AllIn } kind = Kind::PercentOfPot;
    double value = 0;
};

struct Menu {
    std::vector<SizeSpec> bet;
    std::vector<SizeSpec> raise;
    int cap = 3;  // bets and raises per street
};

// A bare number, "75" and "75%" all mean percent of the pot, "99c" means 99 chips, and "allin" or
// "all-in" means the whole stack.
SizeSpec parse_size(const nlohmann::json& v) {
    if (v.is_number()) return {SizeSpec::Kind::PercentOfPot, v.get<double>()};
    if (!v.is_string()) throw std::runtime_error("a bet size must be a number or a text: " + v.dump());
    std::string s = v.get<std::string>();
    if (s == "allin" || s == "all-in") return {SizeSpec::Kind::AllIn, 0};
    auto kind = SizeSpec::Kind::PercentOfPot;
    // A view into s, so cutting the suffix copies nothing; s is still whole for the error text.
    std::string_view number = s;
    if (!number.empty() && (number.back() == 'c' || number.back() == '%')) {
        if (number.back() == 'c') kind = SizeSpec::Kind::Chips;
        number.remove_suffix(1);
    }
    auto value = parse_double(number);
    if (!value) throw std::runtime_error("bad bet size \"" + s + "\" (use 75, \"75%\", \"99c\" or \"allin\")");
    return {kind, *value};
}

std::vector<SizeSpec> parse_sizes(const nlohmann::json& list) {
    if (!list.is_array()) throw std::runtime_error("bet sizes must be a list: " + list.dump());
    std::vector<SizeSpec> sizes;
    for (const auto& v : list) sizes.push_back(parse_size(v));
    return sizes;
}

// One player's menu on one street: the street's own keys, then "oop"/"ip".
Menu parse_menu(const nlohmann::json& obj, Menu menu) {
    json_util::check_keys(obj, {"bet", "raise", "cap", "allin", "oop", "ip"}, "street menu");
    // A given list replaces the inherited one entirely. A player's own "bet" therefore also drops
    // an all-in that the street's menu had added, unless "allin" is repeated for that player.
    if (obj.contains("bet")) menu.bet = parse_sizes(obj["bet"]);
    if (obj.contains("raise")) menu.raise = parse_sizes(obj["raise"]);
    if (obj.contains("cap")) menu.cap = obj["cap"].get<int>();
    // Adds to both lists, inherited or not. If street and player both ask for it, the all-in is
    // listed twice and child_tokens() later drops the duplicate.
    if (obj.value("allin", false)) {
        menu.bet.push_back({SizeSpec::Kind::AllIn, 0});
        menu.raise.push_back({SizeSpec::Kind::AllIn, 0});
    }
    return menu;
}

// Bet sizes from menus, held per street and player. The Spot alone determines the answer, so the
// cursor is not used and follow() keeps its default.
class MenuBets : public BetSource {
public:
    Menu menus[3][2];
    std::vector<int> turn_cards;   // empty: every card
    std::vector<int> river_cards;

    std::vector<long long> bet_totals(const Spot& spot, long long dead, long long stack) const override {
        // 3 board cards give street 0, 4 give 1 and 5 give 2; the clamp keeps the index inside
        // menus.
        int street = std::clamp(static_cast<int>(spot.board.size()) - 3, 0, 2);
        int a = spot.type == NodeType::IpDecision ? 1 : 0;
        const Menu& menu = menus[street][a];
        // At the cap no bet or raise is offered; child_tokens() still adds the call or check. A
        // cap of 0 makes a street without betting.
        if (spot.street_bets >= menu.cap) return {};
        long long mine = spot.chips[a];
        long long theirs = spot.chips[1 - a];
        bool facing = theirs > mine;
        // Results are totals over the whole hand, so a size is added to what the player has in
        // after matching the opponent. With dead 132 and 99 to call from 0, the pot is 132 + 0 +
        // 99 + 99 = 330; a 60% raise is 198, giving a total of 297.
        long long base = facing ? theirs : mine;
        // A raise is sized on the pot after calling, as the solver's menus are.
        double pot = static_cast<double>(dead + mine + theirs + (facing ? theirs - mine : 0));
        std::vector<long long> totals;
        for (const auto& size : facing ? menu.raise : menu.bet) {
            switch (size.kind) {
            case SizeSpec::Kind::PercentOfPot: totals.push_back(base + std::llround(size.value / 100.0 * pot)); break;
            case SizeSpec::Kind::Chips: totals.push_back(base + std::llround(size.value)); break;
            case SizeSpec::Kind::AllIn: totals.push_back(stack); break;
            }
        }
        return totals;
    }

    // At a split after the flop the board still has 3 cards, so the next card is the turn; with 4
    // it is the river.
    std::vector<int> deal_cards(const Spot& spot) const override {
        return spot.board.size() <= 3 ? turn_cards : river_cards;
    }
};

// Returns an empty list for "all", which child_tokens() reads as every card not on the board.
std::vector<int> parse_card_list(const nlohmann::json& v, const char* what) {
    if (v.is_string() && v.get<std::string>() == "all") return {};
    std::string text;
    if (v.is_string()) {
        text = v.get<std::string>();
    } else if (v.is_array()) {
        // Joined into one text so that lists and texts go through the same parser.
        for (const auto& c : v) text += c.get<std::string>() + " ";
    } else {
        throw std::runtime_error(std::string(what) + " must be \"all\", a list of cards or a text of cards");
    }
    auto cards = parse_cards(text);
    // An empty list is refused here because the caller would take it to mean "all".
    if (!cards || cards->empty()) throw std::runtime_error(std::string("bad ") + what + ": " + v.dump());
    return *cards;
}

// A single number is all dead money, with no chips from either player; the array form sets the
// three amounts in the order OOP, IP, dead.
void read_pot(const nlohmann::json& v, long long& oop, long long& ip, long long& dead) {
    if (v.is_number()) {
        oop = ip = 0;
        dead = v.get<long long>();
        return;
    }
    if (!v.is_array() || v.size() != 3) throw std::runtime_error("\"pot\" must be a number or [oop, ip, dead]");
    oop = v[0].get<long long>();
    ip = v[1].get<long long>();
    dead = v[2].get<long long>();
}

std::vector<int> read_board(const nlohmann::json& v) {
    auto cards = parse_cards(v.get<std::string>());
    if (!cards || cards->size() < 3 || cards->size() > 5) throw std::runtime_error("bad board: " + v.dump());
    return *cards;
}

// Builds a BettingTree from bet menus. Each menu is layered: built-in defaults, then the street's
// keys, then the player's keys, with later layers overriding earlier ones.
std::unique_ptr<TreeSource> generated_tree(const nlohmann::json& tree) {
    json_util::check_keys(tree,
                          {"board", "pot", "stack", "flop", "turn", "river", "turn_cards", "river_cards", "line"},
                          "tree");
    BettingSetup setup;
    setup.board = read_board(tree.value("board", nlohmann::json(kDefaultBoard)));
    setup.dead = kDefaultDeadPot;
    if (tree.contains("pot")) read_pot(tree["pot"], setup.oop, setup.ip, setup.dead);
    setup.stack = tree.value("stack", kDefaultStack);
    // Named: split_on's views point into it (a temporary would be gone before the loop body).
    const std::string line = tree.value("line", std::string());
    if (!line.empty()) {
        for (auto tok : split_on(line, ':')) setup.line.emplace_back(tok);
    }

    auto bets = std::make_unique<MenuBets>();
    const char* streets[3] = {"flop", "turn", "river"};
    // One row per street: bet sizes, raise sizes, cap. With the default dead pot of 132 and no
    // chips in, the flop bets come to 44 (33% is 43.56, rounded) and 99.
    const Menu defaults[3] = {
        {{{SizeSpec::Kind::PercentOfPot, 33}, {SizeSpec::Kind::PercentOfPot, 75}}, {{SizeSpec::Kind::PercentOfPot, 60}}, 3},
        {{{SizeSpec::Kind::PercentOfPot, 30}, {SizeSpec::Kind::PercentOfPot, 75}}, {{SizeSpec::Kind::PercentOfPot, 60}}, 3},
        {{{SizeSpec::Kind::PercentOfPot, 50}, {SizeSpec::Kind::PercentOfPot, 100}}, {{SizeSpec::Kind::PercentOfPot, 60}}, 3},
    };
    for (int s = 0; s < 3; ++s) {
        Menu shared = defaults[s];
        nlohmann::json obj = tree.value(streets[s], nlohmann::json::object());
        if (!obj.is_object()) throw std::runtime_error(std::string("\"") + streets[s] + "\" must be an object");
        shared = parse_menu(obj, shared);
        const char* players[2] = {"oop", "ip"};
        for (int p = 0; p < 2; ++p) {
            // The player's object is parsed on top of the street's finished menu, so keys it
            // leaves out keep the street's values.
            bets->menus[s][p] = obj.contains(players[p]) ? parse_menu(obj[players[p]], shared) : shared;
        }
    }
    if (tree.contains("turn_cards")) bets->turn_cards = parse_card_list(tree["turn_cards"], "turn_cards");
    if (tree.contains("river_cards")) bets->river_cards = parse_card_list(tree["river_cards"], "river_cards");
    auto made = std::make_unique<BettingTree>(std::move(setup), std::move(bets));
    // Walking the line checks every token on it. The local text is used because setup has been
    // moved into the tree.
    if (!line.empty() && !made->find(line)) throw std::runtime_error("\"line\" " + line + " is not a node of the tree");
    return made;
}

// ---- explicit trees -----------------------------------------------------------

std::size_t depth_of(const std::string& id) {
    return static_cast<std::size_t>(std::count(id.begin(), id.end(), ':')) + 1;
}

// "r:0:c" gives "r:0"; an id without a colon gives an empty text, which matches no usual node.
std::string parent_of(const std::string& id) {
    auto pos = id.rfind(':');
    return pos == std::string::npos ? std::string() : id.substr(0, pos);
}

// A tree whose nodes are all listed in the scenario. The constructor reads them in two passes,
// since children can only be collected and checked once every node is in the map.
class ExplicitTree : public TreeSource {
public:
    explicit ExplicitTree(const nlohmann::json& tree) {
        json_util::check_keys(tree, {"nodes", "board", "pot", "stack"}, "tree");
        stack_ = tree.value("stack", kDefaultStack);
        NodeInfo top;  // what r:0 inherits
        top.board = read_board(tree.value("board", nlohmann::json(kDefaultBoard)));
        top.dead = kDefaultDeadPot;
        if (tree.contains("pot")) read_pot(tree["pot"], top.oop, top.ip, top.dead);

        // Pointers into the scenario's own JSON, so sorting moves no nodes; they are used only
        // while the constructor runs.
        std::vector<const nlohmann::json*> listed;
        for (const auto& n : tree["nodes"]) {
            json_util::check_keys(n, {"id", "type", "board", "pot", "children", "flags"}, "tree node");
            listed.push_back(&n);
        }
        // Parents first, so a node can inherit board and chips from its parent.
        std::stable_sort(listed.begin(), listed.end(), [](const auto* a, const auto* b) {
            return depth_of(a->at("id").template get<std::string>()) < depth_of(b->at("id").template get<std::string>());
        });
        // order[i] is the id of listed[i]; the second pass relies on the two staying in step.
        std::vector<std::string> order;
        for (const auto* n : listed) {
            NodeInfo node = read_node(*n, top);
            order.push_back(node.id);
            // The message takes the id from order because node may already have been moved from.
            if (!nodes_.emplace(node.id, std::move(node)).second) throw std::runtime_error("node listed twice: " + order.back());
        }
        if (!nodes_.count("r:0")) throw std::runtime_error("explicit tree without node r:0");
        // Without "children", a node's children are the listed nodes one token
        // deeper, in the order listed; a node with children decides by default.
        for (std::size_t i = 0; i < listed.size(); ++i) {
            NodeInfo& node = nodes_[order[i]];
            if (!listed[i]->contains("children")) {
                for (const auto& n : tree["nodes"]) {
                    auto other = n["id"].get<std::string>();
                    // Under "r:0", the listed id "r:0:c" yields the child token "c"; the extra 1
                    // skips the colon.
                    if (parent_of(other) == node.id) node.children.push_back(other.substr(node.id.size() + 1));
                }
            }
            if (!listed[i]->contains("type") && !node.children.empty()) node.type = NodeType::OopDecision;
            // Applies to given and collected children alike, so find() succeeds for every
            // child_id() of a listed node.
            for (std::size_t c = 0; c < node.children.size(); ++c) {
                if (!nodes_.count(node.child_id(c)))
                    throw std::runtime_error("node " + node.id + " has child " + node.children[c] + " that is not listed");
            }
        }
        // "r" may be left out. It is then made from r:0, so it shows the same board and chips, but
        // without r:0's flags and with "0" as its only child.
        if (!nodes_.count("r")) {
            NodeInfo root = nodes_["r:0"];
            root.id = "r";
            root.type = NodeType::Root;
            root.children = {"0"};
            root.flags.clear();
            nodes_["r"] = root;
        }
    }

    std::optional<NodeInfo> find(std::string_view id) const override {
        auto it = nodes_.find(std::string(id));
        if (it == nodes_.end()) return std::nullopt;
        return it->second;
    }

    long long stack() const override { return stack_; }

private:
    // One listed node; board and chips not given are its parent's (or the tree's).
    NodeInfo read_node(const nlohmann::json& n, const NodeInfo& top) const {
        NodeInfo node;
        node.id = n.at("id").get<std::string>();
        // Finds the parent only because shorter ids were stored first. If the parent is not
        // listed, the tree's own board and pot are used.
        auto parent = nodes_.find(parent_of(node.id));
        const NodeInfo& from = parent != nodes_.end() ? parent->second : top;
        node.board = from.board;
        node.oop = from.oop;
        node.ip = from.ip;
        node.dead = from.dead;
        if (n.contains("board")) node.board = read_board(n["board"]);
        if (n.contains("pot")) read_pot(n["pot"], node.oop, node.ip, node.dead);
        if (n.contains("children")) node.children = n["children"].get<std::vector<std::string>>();
        if (n.contains("flags")) node.flags = n["flags"].get<std::vector<std::string>>();
        // A node without "type" stays an end node unless the constructor's second pass finds that
        // it has children.
        node.type = NodeType::End;
        if (n.contains("type")) {
            auto type = parse_type(n["type"].get<std::string>());
            if (!type) throw std::runtime_error("unknown node type in " + n.dump());
            node.type = *type;
        }
        return node;
    }

    std::map<std::string, NodeInfo> nodes_;
    long long stack_ = 0;
};

}  // namespace

// These texts are both printed in node blocks and accepted as "type" in a scenario, so a change
// here affects both.
std::string_view type_name(NodeType type) {
    switch (type) {
    case NodeType::Root: return "ROOT";
    case NodeType::OopDecision: return "OOP_DEC";
    case NodeType::IpDecision: return "IP_DEC";
    case NodeType::Split: return "SPLIT_NODE";
    case NodeType::End: return "END_NODE";
    }
    return "END_NODE";
}

// Compares against type_name(), so both directions share one set of names. The match is exact,
// including case.
std::optional<NodeType> parse_type(std::string_view name) {
    for (auto type : {NodeType::Root, NodeType::OopDecision, NodeType::IpDecision, NodeType::Split, NodeType::End}) {
        if (type_name(type) == name) return type;
    }
    return std::nullopt;
}

// Appends seven lines per node. The flags come from the caller and node.flags is not read, so the
// caller decides which flags are shown.
void append_node_block(std::vector<std::string>& lines, const NodeInfo& node, const std::vector<std::string>& flags) {
    lines.push_back(node.id);
    lines.emplace_back(type_name(node.type));
    lines.push_back(board_text(node.board));
    // The chips line and the flags line end in a space; without flags the line is still written as
    // "flags: ".
    lines.push_back(std::to_string(node.oop) + " " + std::to_string(node.ip) + " " + std::to_string(node.dead) + " ");
    lines.push_back(std::to_string(node.children.size()) + " children");
    std::string flag_line = "flags: ";
    for (const auto& f : flags) flag_line += f + " ";
    lines.push_back(flag_line);
    lines.emplace_back();
}

// ---- BettingTree ------------------------------------------------------------------

BettingTree::BettingTree(BettingSetup setup, std::unique_ptr<BetSource> bets)
    : setup_(std::move(setup)), bets_(std::move(bets)) {}

// Lists the moves open at a spot in output order: bets from high to low, then "c", then "f", or at
// a split the cards from high to low. End nodes get none. find() uses the same list to validate
// ids, so what is shown and what is accepted agree.
std::vector<std::string> BettingTree::child_tokens(const Spot& spot,
                                                   const std::vector<std::string_view>& path) const {
    std::vector<std::string> tokens;
    if (spot.type == NodeType::OopDecision || spot.type == NodeType::IpDecision) {
        long long high = std::max(spot.chips[0], spot.chips[1]);
        auto totals = bets_->bet_totals(spot, setup_.dead, setup_.stack);
        // Totals beyond the stack become all-ins. With a stack of 1000, totals 1200, 1000 and 297
        // turn into 1000 and 297, since the sort puts equal values side by side for unique().
        for (auto& t : totals) t = std::min(t, setup_.stack);
        std::sort(totals.begin(), totals.end(), std::greater<>());
        totals.erase(std::unique(totals.begin(), totals.end()), totals.end());
        for (auto t : totals) {
            // Drops totals that only match or fall short of the highest one, such as a size that
            // rounds to 0 or the calls and checks a line trie returns.
            if (t > high) tokens.push_back("b" + std::to_string(t));
        }
        tokens.emplace_back("c");
        if (is_facing(spot)) tokens.emplace_back("f");
    } else if (spot.type == NodeType::Split) {
        auto cards = bets_->deal_cards(spot);
        if (cards.empty()) cards = all_cards_high_first();
        std::sort(cards.begin(), cards.end(), std::greater<>());
        auto used = card_mask(spot.board);
        // Board cards cannot be dealt again, even when the scenario lists them.
        for (int c : cards) {
            if (!((used >> c) & 1)) tokens.push_back(card_name(c));
        }
    }
    const auto& line = setup_.line;
    // While path is a proper prefix of the line, only the line's next token survives. With line
    // r:0:c, node r:0 keeps just "c", and r:0:c itself has its full set of children. The size test
    // comes first so that std::equal cannot read past the line's end.
    if (path.size() < line.size() && std::equal(path.begin(), path.end(), line.begin())) {
        const std::string& next = line[path.size()];
        bool on_line = std::find(tokens.begin(), tokens.end(), next) != tokens.end();
        tokens.clear();
        // If the next token is not a legal move the node is left without children, so find() fails
        // for the line's own id.
        if (on_line) tokens.push_back(next);
    }
    return tokens;
}

// Betting on a street is finished: a full board of five ends the hand, otherwise a card comes
// next.
Spot BettingTree::street_over(Spot spot) const {
    spot.type = spot.board.size() >= 5 ? NodeType::End : NodeType::Split;
    return spot;
}

// Applies one move to a copy of the spot. It does not check that the move is legal; find() does
// that first. The token must not be empty, as its first character is read.
std::optional<Spot> BettingTree::step(const Spot& spot, std::string_view token) const {
    Spot next = spot;
    if (spot.type == NodeType::Split) {
        auto card = parse_card(token);
        if (!card) return std::nullopt;
        next.board.push_back(*card);
        next.street_bets = 0;
        // Once a called all-in is in, there is nothing left to bet: split follows split until the
        // board has five cards. Otherwise OOP opens the new street.
        bool all_in = std::max(next.chips[0], next.chips[1]) >= setup_.stack;
        if (all_in) {
            next.type = next.board.size() >= 5 ? NodeType::End : NodeType::Split;
        } else {
            next.type = NodeType::OopDecision;
        }
        return next;
    }
    int a = spot.type == NodeType::IpDecision ? 1 : 0;
    if (token == "f") {
        next.type = NodeType::End;
        return next;
    }
    if (token == "c") {
        bool facing = is_facing(spot);
        long long total = facing ? spot.chips[1 - a] : spot.chips[a];
        // Checks and calls move the cursor too, since a line holds an amount for every action;
        // dealt cards leave it where it is.
        next.cursor = bets_->follow(spot, total);
        next.chips[a] = total;
        // A call, or the second check, closes the street.
        if (facing || a == 1) return street_over(next);
        next.type = NodeType::IpDecision;
        return next;
    }
    auto total = parse_whole(token.substr(1));
    if (token.front() != 'b' || !total) return std::nullopt;
    next.cursor = bets_->follow(spot, *total);
    // The token carries the total over the hand, so it replaces the old amount: after 99 chips,
    // "b301" means 301 in all, not 400.
    next.chips[a] = *total;
    next.street_bets += 1;
    next.type = a == 0 ? NodeType::IpDecision : NodeType::OopDecision;
    return next;
}

// Rebuilds the node from its id alone. For "r:0:b99:c" it starts at r:0, checks that "b99" is
// offered and applies it, then does the same for "c". Nothing is cached, so the cost grows with
// the length of the id.
std::optional<NodeInfo> BettingTree::find(std::string_view id) const {
    auto tokens = split_on(id, ':');
    if (tokens.empty() || tokens[0] != "r") return std::nullopt;
    NodeInfo info;
    info.id = std::string(id);
    info.board = setup_.board;
    info.oop = setup_.oop;
    info.ip = setup_.ip;
    info.dead = setup_.dead;
    if (tokens.size() == 1) {
        info.type = NodeType::Root;
        info.children = {"0"};
        return info;
    }
    if (tokens[1] != "0") return std::nullopt;
    Spot spot;
    spot.board = setup_.board;
    spot.chips[0] = setup_.oop;
    spot.chips[1] = setup_.ip;
    // Starts with "r" and "0" so that it lines up with setup_.line, which holds those tokens as
    // well.
    std::vector<std::string_view> path(tokens.begin(), tokens.begin() + 2);
    for (std::size_t i = 2; i < tokens.size(); ++i) {
        auto children = child_tokens(spot, path);
        // Compared as text, so only the exact spelling is found: "b099" does not reach the node
        // "b99".
        if (std::find(children.begin(), children.end(), tokens[i]) == children.end()) return std::nullopt;
        auto next = step(spot, tokens[i]);
        if (!next) return std::nullopt;
        spot = std::move(*next);
        path.push_back(tokens[i]);
    }
    info.type = spot.type;
    info.board = spot.board;
    info.oop = spot.chips[0];
    info.ip = spot.chips[1];
    info.children = child_tokens(spot, path);
    return info;
}

// The presence of "nodes" alone selects an explicit tree; without it the menus, or their defaults,
// generate one, so an empty object is enough.
std::unique_ptr<TreeSource> tree_from_json(const nlohmann::json& tree) {
    if (!tree.is_object()) throw std::runtime_error("\"tree\" must be an object");
    if (tree.contains("nodes")) return std::make_unique<ExplicitTree>(tree);
    return generated_tree(tree);
}

}  // namespace qm::stand_in
