/*
 * Turns a list of betting lines into a tree that can be queried by node id. Each line is first
 * replayed against the chips, streets and stack, then all lines are merged into a trie that tells
 * BettingTree which totals may follow each position. BettingTree keeps the trie position in
 * Spot::cursor and adds calls, checks, folds and cards itself.
 */
#include "subtree.h"

#include <algorithm>
#include <map>

namespace qm::stand_in {

namespace {

// The lines as a trie of amounts; card tokens do not move in it, so the same
// position serves below every dealt card.
class LineTrie : public BetSource {
public:
    // Node 0 is the start, matching Spot's default cursor. Children are held as indices because
    // emplace_back may move the nodes.
    explicit LineTrie(const std::vector<std::vector<long long>>& lines) : nodes_(1) {
        for (const auto& line : lines) {
            int at = 0;
            for (long long amount : line) {
                auto it = nodes_[at].next.find(amount);
                if (it == nodes_[at].next.end()) {
                    nodes_.emplace_back();
                    it = nodes_[at].next.emplace(amount, static_cast<int>(nodes_.size() - 1)).first;
                }
                at = it->second;
            }
        }
    }

    std::vector<long long> bet_totals(const Spot& spot, long long, long long) const override {
        std::vector<long long> totals;
        if (spot.cursor < 0) return totals;
        for (const auto& [amount, child] : nodes_[spot.cursor].next) totals.push_back(amount);
        return totals;  // the tree keeps only those above the highest total
    }

    // A move that no line contains gives -1, which then sticks: such a branch has no further bets,
    // only checks, calls and folds.
    int follow(const Spot& spot, long long new_total) const override {
        if (spot.cursor < 0) return -1;
        const auto& next = nodes_[spot.cursor].next;
        auto it = next.find(new_total);
        return it == next.end() ? -1 : it->second;
    }

private:
    struct Node {
        std::map<long long, int> next;
    };
    std::vector<Node> nodes_;
};

// Betting rounds left: 3 from a flop, 2 from a turn, 1 from a river.
int streets_of(const SubTreeSpec& spec) {
    return spec.board.empty() ? 3 : 6 - static_cast<int>(spec.board.size());
}

// Without a set stack, the highest total in the lines or starting chips stands in, so the largest
// bet is the all-in.
long long stack_of(const SubTreeSpec& spec) {
    if (spec.stack > 0) return spec.stack;
    long long high = std::max(spec.oop, spec.ip);
    for (const auto& line : spec.lines) {
        for (long long a : line) high = std::max(high, a);
    }
    return high;
}

}  // namespace

// Replays the line. From 0 chips each, "0 99 99 301 901" is a check, a bet, a call that ends the
// street and passes the turn to OOP, then a bet and a raise.
bool line_is_valid(const SubTreeSpec& spec, const std::vector<long long>& amounts) {
    if (amounts.empty()) return false;
    long long chips[2] = {spec.oop, spec.ip};
    int actor = 0;
    int street = 0;
    int streets = streets_of(spec);
    bool all_in = false;
    for (long long a : amounts) {
        long long mine = chips[actor];
        long long theirs = chips[1 - actor];
        if (street >= streets || all_in || a < mine) return false;
        if (spec.stack > 0 && a > spec.stack) return false;
        if (a == std::max(mine, theirs)) {
            bool closes = theirs > mine || actor == 1;  // a call, or the second check
            chips[actor] = a;
            if (closes) {
                ++street;
                actor = 0;
                // After a called all-in no further amount is accepted.
                all_in = spec.stack > 0 && a >= spec.stack;
            } else {
                actor = 1;
            }
        } else if (a > theirs) {
            chips[actor] = a;
            actor = 1 - actor;
        } else {
            return false;  // more than a call's worth short of a raise
        }
    }
    return true;
}

std::unique_ptr<TreeSource> build_line_tree(const SubTreeSpec& spec) {
    if (spec.board.size() < 3 || spec.board.size() > 5 || spec.lines.empty()) return nullptr;
    for (const auto& line : spec.lines) {
        if (!line_is_valid(spec, line)) return nullptr;
    }
    BettingSetup setup;
    setup.board = spec.board;
    setup.oop = spec.oop;
    setup.ip = spec.ip;
    setup.dead = spec.dead;
    setup.stack = stack_of(spec);
    return std::make_unique<BettingTree>(std::move(setup), std::make_unique<LineTrie>(spec.lines));
}

}  // namespace qm::stand_in
