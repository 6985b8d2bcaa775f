// Bet sizes to test: frequencies, thresholds and the KEEP / AUTO-REMOVE /
// AUTO-SELECT lines.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/engine_tests.h"

namespace qm {
namespace {

// A node of the main tree as the four commands show it.
struct ScriptedNode {
    // Tokens joined by colons; a child's id is this id, a colon and the child's token. The last
    // token here is a card, not a bet, so the bet threshold applies.
    std::string id = "r:0:c:c:3d";
    std::vector<std::string> actions;          // child tokens in the solver's order
    // Must follow the order of actions, since nothing else ties a block to its child.
    std::vector<std::vector<double>> blocks;   // one strategy block per child
    std::string type_line = "OOP_DEC";
    // When unset, no show_range reply is scripted at all.
    std::optional<std::vector<double>> range;  // of the player who acts
    std::string player = "OOP";
    std::optional<ReplyLines> node_reply;      // in place of the usual show_node reply

    // Scripts the replies under this node's id. It must run before the pruner asks, and several
    // nodes may share a solver if their ids differ.
    void install(ScriptedMainSolver& solver) const {
        ReplyLines children;
        for (std::size_t i = 0; i < actions.size(); ++i) {
            const std::string child = id + ":" + actions[i];
            // Eight lines for each child, with the child's id on the second and an empty line as
            // the end of the entry.
            children.insert(children.end(), {"child " + std::to_string(i) + ":", child, "IP_DEC", "Ks 7d 2c 3d ",
                                             "99 99 10 ", "2 children", "flags: PIO_CFR ", ""});
        }
        solver.on("show_children " + id, children);
        // A given node_reply replaces the whole answer, so type_line then has no effect.
        solver.on("show_node " + id, node_reply.value_or(ReplyLines{id, type_line, "Ks 7d 2c 3d ", "99 99 10 "}));
        ReplyLines strategy;
        for (const auto& block : blocks) strategy.push_back(numbers_line(block));
        solver.on("show_strategy " + id, strategy);
        // The player is part of the command, so the range is found only if the pruner asks for the
        // same player.
        if (range) solver.on("show_range " + player + " " + id, {numbers_line(*range)});
    }
};

class BetSizeSelection : public ::testing::Test {
protected:
    // The thresholds are globals shared with other tests, so the old values are saved here and put
    // back in TearDown. The tests then start from 5% for bets and 2% for raises.
    void SetUp() override {
        saved_bet_ = FREQ_THRESHOLD_BET;
        saved_raise_ = FREQ_THRESHOLD_RAISE;
        FREQ_THRESHOLD_BET = 0.05;
        FREQ_THRESHOLD_RAISE = 0.02;
    }
    void TearDown() override {
        FREQ_THRESHOLD_BET = saved_bet_;
        FREQ_THRESHOLD_RAISE = saved_raise_;
    }
    // Scripts the node and asks a new pruner for its sizes. Commands and log lines stay in the
    // solver member for the test to inspect.
    BetSizes run(const ScriptedNode& node) {
        node.install(solver);
        TurnPruner pruner(solver, subs.factory());
        return pruner._get_betsizes_to_test(node.id);
    }
    // Builds the expected candidates, each a pair of full child id and bare token, in the given
    // order.
    static std::vector<BetCandidate> candidates(const std::string& node, const Lines& actions) {
        std::vector<BetCandidate> out;
        for (const auto& a : actions) out.push_back({node + ":" + a, a});
        return out;
    }

    // Gathers commands and log lines over the whole test, so tests that loop over cases create a
    // solver of their own for each case.
    ScriptedMainSolver solver;
    ScriptedSubSolverFactory subs;

private:
    double saved_bet_ = 0;
    double saved_raise_ = 0;
};

TEST_F(BetSizeSelection, NoBetChildrenMeansOneCommandAndNothingElse) {
    for (const Lines& actions : {Lines{"c", "f"}, Lines{}}) {
        ScriptedMainSolver s;
        ScriptedNode node;
        node.actions = actions;
        node.install(s);
        TurnPruner pruner(s, subs.factory());
        const BetSizes result = pruner._get_betsizes_to_test(node.id);
        EXPECT_TRUE(result.to_test.empty());
        EXPECT_TRUE(result.all_bet_actions.empty());
        // Without a bet among the children there is nothing to weigh, so node, strategy and range
        // are not requested.
        EXPECT_EQ(s.commands(), Lines{"show_children r:0:c:c:3d"});
        EXPECT_TRUE(s.log_lines.empty());
    }
}

TEST_F(BetSizeSelection, WeightedFrequenciesKeepAndRemove) {
    // The range holds only the first half of the combinations, where the big
    // bet is always taken: weighted it is played 100 %, unweighted only 50 %.
    std::vector<double> big(1326, 0.0), small(1326, 0.0), check(1326, 0.0), range(1326, 0.0);
    // The small bet appears only where the range is zero, so its weighted frequency is 0%, not the
    // unweighted 2%. The range weight of 2.0 shows that the sum is divided by the total weight:
    // 663 times 2.0 over 1326 is 100%.
    for (std::size_t k = 0; k < 1326; ++k) {
        if (k < 663) {
            big[k] = 1.0;
            range[k] = 2.0;
        } else {
            check[k] = 0.96;
            small[k] = 0.04;
        }
    }
    ScriptedNode node;
    node.actions = {"b100", "b50", "c"};
    node.blocks = {big, small, check};
    node.range = range;
    const BetSizes result = run(node);

    EXPECT_EQ(solver.commands(), (Lines{"show_children r:0:c:c:3d", "show_node r:0:c:c:3d", "show_strategy r:0:c:c:3d",
                                        "show_range OOP r:0:c:c:3d"}));
    // Every command of the selection carries the same time limit.
    for (const auto& s : solver.sent) EXPECT_EQ(s.timeout, 30.0);
    EXPECT_EQ(solver.log_lines, (Lines{"  KEEP: b100  freq=100.0%", "  AUTO-REMOVE: b50  freq=0.0% < 5% (bet)"}));
    EXPECT_EQ(result.to_test, candidates(node.id, {"b100"}));
    // The removed size is still listed here, while the check is in neither result.
    EXPECT_EQ(result.all_bet_actions, (std::set<std::string>{"b100", "b50"}));
}

TEST_F(BetSizeSelection, OneBetChildBelowTheThresholdIsNotAutoSelected) {
    ScriptedNode node;
    node.actions = {"b50", "c"};
    node.blocks = {filled(0.01), filled(0.99)};
    node.range = filled(1.0);
    const BetSizes result = run(node);
    EXPECT_EQ(solver.log_lines, Lines{"  AUTO-REMOVE: b50  freq=1.0% < 5% (bet)"});
    // The fallback to the most frequent size needs more than one bet child. With a single one the
    // list stays empty, and the size is still reported among all bet actions.
    EXPECT_TRUE(result.to_test.empty());
    EXPECT_EQ(result.all_bet_actions, std::set<std::string>{"b50"});
}

TEST_F(BetSizeSelection, AutoSelectTakesTheFirstOfEqualHighest) {
    ScriptedNode node;
    node.actions = {"b150", "b66", "b33", "c"};
    // b66 and b33 tie at 3%, ahead of b150. The earlier child wins, so a search for the highest
    // must replace its choice only on a strictly greater value.
    node.blocks = {filled(0.01), filled(0.03), filled(0.03), filled(0.93)};
    node.range = filled(0.5);
    const BetSizes result = run(node);
    EXPECT_EQ(solver.log_lines, (Lines{"  AUTO-REMOVE: b150  freq=1.0% < 5% (bet)",
                                       "  AUTO-REMOVE: b66  freq=3.0% < 5% (bet)",
                                       "  AUTO-REMOVE: b33  freq=3.0% < 5% (bet)",
                                       "  No bet sizes above threshold 5% — AUTO-SELECT: b66  freq=3.0% (highest "
                                       "frequency)"}));
    EXPECT_EQ(result.to_test, candidates(node.id, {"b66"}));
    EXPECT_EQ(result.all_bet_actions, (std::set<std::string>{"b150", "b66", "b33"}));
}

TEST_F(BetSizeSelection, AFrequencyEqualToTheThresholdIsKept) {
    FREQ_THRESHOLD_BET = 0.25;
    ScriptedNode node;
    node.actions = {"b100", "b50", "c"};
    // These fractions are exact in binary, and so are their sums, so rounding cannot push 0.25
    // below the threshold.
    node.blocks = {filled(0.25), filled(0.125), filled(0.625)};
    node.range = filled(1.0);  // uniform: each frequency is its block's average
    const BetSizes result = run(node);
    EXPECT_EQ(solver.log_lines, (Lines{"  KEEP: b100  freq=25.0%", "  AUTO-REMOVE: b50  freq=12.5% < 25% (bet)"}));
    EXPECT_EQ(result.to_test, candidates(node.id, {"b100"}));
}

TEST_F(BetSizeSelection, ZeroThresholdsKeepEverySize) {
    FREQ_THRESHOLD_BET = 0.0;
    ScriptedNode node;
    node.actions = {"b100", "b50", "c"};
    // A frequency of 0% is not below a threshold of 0%, so even sizes that are never played are
    // kept.
    node.blocks = {filled(0.0), filled(0.0), filled(1.0)};
    node.range = filled(1.0);
    const BetSizes result = run(node);
    EXPECT_EQ(solver.log_lines, (Lines{"  KEEP: b100  freq=0.0%", "  KEEP: b50  freq=0.0%"}));
    EXPECT_EQ(result.to_test, candidates(node.id, {"b100", "b50"}));
}

TEST_F(BetSizeSelection, RaiseNodesUseTheRaiseThreshold) {
    FREQ_THRESHOLD_BET = 0.5;
    // Printed without decimals, 2.5% appears as "2%", which is why the log can read "2.0% < 2%".
    // The comparison itself uses 0.025.
    FREQ_THRESHOLD_RAISE = 0.025;
    const struct {
        const char* id;
        Lines log;
    } cases[] = {
        {"r:0:c:c:3d:b50", {"  KEEP: b300  freq=10.0%", "  AUTO-REMOVE: b150  freq=2.0% < 2% (raise)"}},
        {"r:0:c:c:3d", {"  AUTO-REMOVE: b300  freq=10.0% < 50% (bet)", "  AUTO-REMOVE: b150  freq=2.0% < 50% (bet)",
                        "  No bet sizes above threshold 50% — AUTO-SELECT: b300  freq=10.0% (highest frequency)"}},
        {"r:0:c:c:3d:c", {"  AUTO-REMOVE: b300  freq=10.0% < 50% (bet)", "  AUTO-REMOVE: b150  freq=2.0% < 50% (bet)",
                          "  No bet sizes above threshold 50% — AUTO-SELECT: b300  freq=10.0% (highest frequency)"}},
    };
    // Only the last token of the id decides: after b50 a further bet is a raise, so b300 at 10%
    // passes 2.5%. After a card or c the 50% bet threshold applies, and b300 survives only as the
    // automatic choice.
    for (const auto& c : cases) {
        ScriptedMainSolver s;
        ScriptedNode node;
        node.id = c.id;
        node.actions = {"b300", "b150", "c", "f"};
        node.blocks = {filled(0.1), filled(0.02), filled(0.8), filled(0.08)};
        node.range = filled(1.0);
        node.install(s);
        TurnPruner pruner(s, subs.factory());
        const BetSizes result = pruner._get_betsizes_to_test(c.id);
        EXPECT_EQ(s.log_lines, c.log) << c.id;
        EXPECT_EQ(result.to_test.size(), 1u);
    }
}

TEST_F(BetSizeSelection, TheTypeLineChoosesTheRange) {
    // The second line of the node reply is read without regard to case or blanks. "IP" anywhere in
    // it wins, even beside "OOP", and a missing line means OOP.
    const struct {
        ReplyLines node_reply;
        const char* player;
    } cases[] = {
        {{"n", "IP_DEC"}, "IP"},  {{"n", "  ip_dec "}, "IP"}, {{"n", "OOP IP"}, "IP"},
        {{"n", "OOP_DEC"}, "OOP"}, {{"n"}, "OOP"},             {{}, "OOP"},
    };
    for (const auto& c : cases) {
        ScriptedMainSolver s;
        ScriptedNode node;
        node.actions = {"b50", "c"};
        node.blocks = {filled(0.5), filled(0.5)};
        node.node_reply = c.node_reply;
        node.install(s);
        TurnPruner pruner(s, subs.factory());
        (void)pruner._get_betsizes_to_test(node.id);
        // Fatal, because the next line reads the fourth command.
        ASSERT_EQ(s.sent.size(), 4u);
        EXPECT_EQ(s.sent[3].command, std::string("show_range ") + c.player + " " + node.id);
    }
}

TEST_F(BetSizeSelection, AShortStrategyGivesZerosAndNoRangeRequest) {
    ScriptedNode node;
    node.actions = {"b100", "b50", "c"};
    // One number is missing: 3977 instead of 3 times 1326. The whole strategy is then discarded,
    // both bets count as 0%, and the tie goes to the first child. A range could not change that,
    // so none is requested.
    node.blocks = {filled(0.5), filled(0.5), filled(0.5, 1325)};
    node.range = filled(1.0);
    const BetSizes result = run(node);
    EXPECT_EQ(solver.commands(),
              (Lines{"show_children r:0:c:c:3d", "show_node r:0:c:c:3d", "show_strategy r:0:c:c:3d"}));
    EXPECT_EQ(solver.log_lines, (Lines{"  AUTO-REMOVE: b100  freq=0.0% < 5% (bet)",
                                       "  AUTO-REMOVE: b50  freq=0.0% < 5% (bet)",
                                       "  No bet sizes above threshold 5% — AUTO-SELECT: b100  freq=0.0% (highest "
                                       "frequency)"}));
    EXPECT_EQ(result.to_test, candidates(node.id, {"b100"}));
}

TEST_F(BetSizeSelection, AnUnusableRangeFallsBackToStrategyShares) {
    // Each bet's share of the summed strategy: 20 % and 30 %.
    std::vector<double> small = filled(0.3);
    // Moves weight between two combinations without changing the total, so the share stays 397.8
    // of 1326, or 30%.
    small[0] = 0.0;
    small[1] = 0.6;
    // A range with no weight at all, one number too short and one number too long. Each is
    // rejected as a whole, so no division by zero and no misaligned weights can arise.
    const std::vector<std::vector<double>> ranges = {filled(0.0), filled(1.0, 1325), filled(1.0, 1327)};
    for (const auto& range : ranges) {
        ScriptedMainSolver s;
        ScriptedNode node;
        node.actions = {"b100", "b50", "c"};
        node.blocks = {filled(0.2), small, filled(0.5)};
        node.range = range;
        node.install(s);
        TurnPruner pruner(s, subs.factory());
        const BetSizes result = pruner._get_betsizes_to_test(node.id);
        EXPECT_EQ(s.log_lines, (Lines{"  KEEP: b100  freq=20.0%", "  KEEP: b50  freq=30.0%"}));
        EXPECT_EQ(result.to_test, candidates(node.id, {"b100", "b50"}));
    }
}

TEST_F(BetSizeSelection, ExtraStrategyNumbersAreIgnored) {
    ScriptedNode node;
    node.actions = {"b50", "c"};
    // Two children need 2652 numbers. The ten that follow are ignored, so extra strategy numbers
    // are tolerated where an overlong range is not.
    node.blocks = {filled(0.5), filled(0.5), filled(7.0, 10)};
    node.range = filled(1.0);
    const BetSizes result = run(node);
    EXPECT_EQ(solver.log_lines, Lines{"  KEEP: b50  freq=50.0%"});
    EXPECT_EQ(result.to_test, candidates(node.id, {"b50"}));
}

TEST_F(BetSizeSelection, SolverErrorsPassOut) {
    solver.on("show_children r:0", {"r:0:b50", "r:0:c"});
    // Unlike a short strategy, a failed command is not turned into zero frequencies; the exception
    // reaches the caller.
    solver.fail_on("show_strategy r:0", "solver gone");
    TurnPruner pruner(solver, subs.factory());
    EXPECT_THROW(pruner._get_betsizes_to_test("r:0"), std::runtime_error);
}

}  // namespace
}  // namespace qm
