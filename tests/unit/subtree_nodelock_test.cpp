// Node locks of the main tree: the winning sub-tree strategy written into the
// pruned node, with one kept size and with a group of kept sizes.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/engine_tests.h"
#include "text/text.h"

namespace qm {
namespace {

// Every test in these files' lock cases works on this one node. Scripted replies are keyed by its
// full text, so the id in the script, in the expected command and in the log line must all come
// from here.
const std::string kNode = "r:0:b99:c:3d:c";

// Each action gets one value for all its combinations, so a sum in the log is that value times the
// 1326 two-card combinations: 0.25 gives 331.50 and 0.75 gives 994.50. Actions are set in the
// order listed.
StrategyDict strategy_of(const std::vector<std::pair<std::string, double>>& entries) {
    StrategyDict s;
    for (const auto& [action, value] : entries) s.set(action, filled(value));
    return s;
}

// The payload that a child with every combination at `value` (zero block when none) gives.
std::string block(std::optional<double> value) {
    std::string out;
    // The space goes between values and never after the last one, because the result is compared
    // as exact text with the command that was sent.
    for (std::size_t i = 0; i < NUM_COMBOS; ++i) {
        if (i > 0) out += ' ';
        out += text::fixed(value.value_or(0.0), 6);
    }
    return out;
}

// Blocks stand in the order of the main tree's children, not in the order of the sub-tree
// strategy. Each block brings its own leading space, so an empty list leaves the bare command and
// node id with nothing trailing.
std::string expected_set_strategy(const std::vector<std::optional<double>>& blocks) {
    std::string out = "set_strategy " + kNode;
    for (const auto& b : blocks) out += " " + block(b);
    return out;
}

// Turns bare action names into full node ids, the form in which the scripted solver lists
// children: "c" becomes kNode followed by ":c".
Lines children_of(const Lines& actions) {
    Lines out;
    for (const auto& a : actions) out.push_back(kNode + ":" + a);
    return out;
}

// Compares whole lines, so the leading spaces, the arrow and the two decimals of a sum all count.
bool logged(const ScriptedMainSolver& main, const std::string& line) {
    return std::find(main.log_lines.begin(), main.log_lines.end(), line) != main.log_lines.end();
}

// The pruner is built from main and subs, and members are initialised in the order of declaration,
// so it has to stay below both of them.
struct NodeLockFixture : ::testing::Test {
    ScriptedMainSolver main;
    ScriptedSubSolverFactory subs;
    TurnPruner pruner{main, subs.factory()};

    // Must run before the lock call, since the order of this reply decides the order of the blocks
    // in the payload.
    void main_children(const Lines& actions) { main.on("show_children " + kNode, children_of(actions)); }
    // The command text sent for `prefix`, or empty when it was not sent.
    std::string sent_with(std::string_view prefix) const {
        // Returns the first match in sending order. A prefix that ends in a space does not match a
        // command that stops right after the node id only if the prefix reaches that far, so
        // "set_strategy " still finds the bare form.
        for (const auto& s : main.sent)
            if (s.command.starts_with(prefix)) return s.command;
        return {};
    }
};

// ---- one kept size ----------------------------------------------------------------------

struct OneSizeCase {
    const char* name;
    // What the sub-tree solved, under the sub-tree's own bet names, which may differ from the main
    // tree's names for the same bet.
    std::vector<std::pair<std::string, double>> strategy;
    // Children of the node in the main tree; they need not include the winner named in best.
    Lines main_actions;
    std::string best;
    // One entry for each of main_actions, in the same order; nullopt stands for a block of zeros.
    std::vector<std::optional<double>> blocks;
    // Sums by role, taken from the sub-tree strategy; a role that is absent there reads None
    // rather than 0.00.
    std::string map_line;
};
// GoogleTest finds this overload by the argument's type and prints the short case name when a case
// fails, instead of dumping the struct.
void PrintTo(const OneSizeCase& c, std::ostream* os) { *os << c.name; }


class OneSizeLock : public NodeLockFixture, public ::testing::WithParamInterface<OneSizeCase> {};

// Checks the payload as well as the log, because the two can differ: with WinnerNotAChild the bet
// sum of 994.50 is logged, yet no block carries it, and the success line still names b999.
TEST_P(OneSizeLock, BlocksByRole) {
    const OneSizeCase& c = GetParam();
    main_children(c.main_actions);
    pruner._apply_nodelock(kNode, c.best, strategy_of(c.strategy));
    EXPECT_EQ(sent_with("set_strategy "), expected_set_strategy(c.blocks));
    EXPECT_TRUE(logged(main, c.map_line)) << testing::PrintToString(main.log_lines);
    EXPECT_TRUE(logged(main, "  set_strategy ok → " + c.best));
    EXPECT_TRUE(logged(main, "  combo_lock_node ok — " + kNode));
}

// In FacingABet the fold and check go to their namesakes, the sub-tree's b600 goes to the winner
// b900, and b500 gets zeros. The sums follow as 0.125, 0.25 and 0.625 times 1326. The names also
// become test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, OneSizeLock,
    ::testing::Values(
        // Sub-tree bet b280 is the main tree's b355 (chips from before the street).
        OneSizeCase{"BetRenamedByRole",
                    {{"c", 0.25}, {"b280", 0.75}},
                    {"c", "b175", "b355"},
                    "b355",
                    {0.25, std::nullopt, 0.75},
                    "  strategy map: bet=994.50  check=331.50  fold=None"},
        // The first sub-tree bet wins, even when a later one has the matching amount.
        OneSizeCase{"FirstSubBetTaken",
                    {{"c", 0.25}, {"b175", 0.5}, {"b280", 0.25}},
                    {"c", "b175", "b355"},
                    "b355",
                    {0.25, std::nullopt, 0.5},
                    "  strategy map: bet=663.00  check=331.50  fold=None"},
        OneSizeCase{"WinnerNotAChild",
                    {{"c", 0.25}, {"b280", 0.75}},
                    {"c", "b175"},
                    "b999",
                    {0.25, std::nullopt},
                    "  strategy map: bet=994.50  check=331.50  fold=None"},
        OneSizeCase{"NoBetInSubTree",
                    {{"f", 0.75}, {"c", 0.25}},
                    {"f", "c", "b355"},
                    "b355",
                    {0.75, 0.25, std::nullopt},
                    "  strategy map: bet=None  check=331.50  fold=994.50"},
        OneSizeCase{"FacingABet",
                    {{"f", 0.125}, {"c", 0.25}, {"b600", 0.625}},
                    {"f", "c", "b500", "b900"},
                    "b900",
                    {0.125, 0.25, std::nullopt, 0.625},
                    "  strategy map: bet=828.75  check=331.50  fold=165.75"}),
    [](const auto& info) { return std::string(info.param.name); });

// The exact count matters as much as the order: the children are read first because they shape the
// payload, then the strategy is written, and only then is the node locked.
TEST_F(NodeLockFixture, OneSizeSendsThreeCommandsWithDefaultWait) {
    main_children({"c", "b355"});
    pruner._apply_nodelock(kNode, "b355", strategy_of({{"c", 0.5}, {"b280", 0.5}}));
    ASSERT_EQ(main.sent.size(), 3u);
    EXPECT_EQ(main.sent[0].command, "show_children " + kNode);
    EXPECT_TRUE(main.sent[1].command.starts_with("set_strategy " + kNode + " "));
    EXPECT_EQ(main.sent[2].command, "combo_lock_node " + kNode + " " + full_lock_mask());
    for (const auto& s : main.sent) EXPECT_EQ(s.timeout, DEFAULT_READ_TIMEOUT);
}

// No children are scripted here, so there is no action to write a block for, even though the
// strategy holds a check.
TEST_F(NodeLockFixture, NodeWithoutChildrenSendsBareId) {
    pruner._apply_nodelock(kNode, "b355", strategy_of({{"c", 1.0}}));
    EXPECT_EQ(sent_with("set_strategy"), "set_strategy " + kNode);
}

// ---- refusals, for both locks -----------------------------------------------------------

struct RefusalCase {
    const char* name;
    // Chooses the lock under test: true runs the group version with the single size b175, false
    // the one-size version.
    bool multi;
    ReplyLines strategy_reply;
    ReplyLines lock_reply;
    std::string error;  // empty: success
    // True once the strategy was accepted, even if the lock itself is then refused.
    bool lock_sent;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }


class NodeLockRefusal : public NodeLockFixture, public ::testing::WithParamInterface<RefusalCase> {};

// Both locks can share these expectations because a group of one size reports the plain name b175
// in its success line, just as the one-size lock does.
TEST_P(NodeLockRefusal, ErrorsAndWhatIsSent) {
    const RefusalCase& c = GetParam();
    main_children({"c", "b175"});
    // Matched by prefix because the full command carries a long payload that plays no part in
    // these cases.
    main.on_prefix("set_strategy ", c.strategy_reply);
    main.on_prefix("combo_lock_node ", c.lock_reply);
    const StrategyDict strategy = strategy_of({{"c", 0.5}, {"b100", 0.5}});
    auto run = [&] {
        if (c.multi) {
            pruner._apply_nodelock_2sizes(kNode, {"b175"}, strategy);
        } else {
            pruner._apply_nodelock(kNode, "b175", strategy);
        }
    };
    if (c.error.empty()) {
        EXPECT_NO_THROW(run());
        EXPECT_TRUE(logged(main, "  combo_lock_node ok — " + kNode));
    } else {
        try {
            run();
            // Records a failure without throwing, so the handler below does not catch it. An
            // exception of another type would leave the test and be reported by GoogleTest.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        EXPECT_FALSE(logged(main, "  combo_lock_node ok — " + kNode));
    }
    // A refused strategy must stop the sequence: the lock command is not sent and the success line
    // for the strategy is not logged. The same flag therefore drives both checks.
    EXPECT_EQ(!sent_with("combo_lock_node ").empty(), c.lock_sent);
    EXPECT_EQ(logged(main, "  set_strategy ok → b175"), c.lock_sent);
}

// A reply counts as a refusal when upper-case ERROR appears anywhere in one of its lines, not just
// at the start or in the first line; an empty reply counts as success. The message quotes the
// whole reply as a list, with double quotes around a line that itself contains a single quote.
INSTANTIATE_TEST_SUITE_P(
    Cases, NodeLockRefusal,
    ::testing::Values(
        RefusalCase{"StrategyRefused", false, {"ERROR: bad node"}, {}, "set_strategy failed: ['ERROR: bad node']",
                    false},
        RefusalCase{"LockRefused", false, {"set_strategy ok"}, {"x", "ERROR 7"}, "combo_lock_node failed: ['x', 'ERROR 7']",
                    true},
        RefusalCase{"EmptyRepliesSucceed", false, {}, {}, "", true},
        RefusalCase{"LowerCaseErrorIsNoRefusal", false, {"error?"}, {"error"}, "", true},
        RefusalCase{"MultiStrategyRefused", true, {"it's an ERROR"}, {}, "set_strategy failed: [\"it's an ERROR\"]",
                    false},
        RefusalCase{"MultiLockRefused", true, {}, {"ERROR"}, "combo_lock_node failed: ['ERROR']", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a group of kept sizes ----------------------------------------------------------------

struct MultiSizeCase {
    const char* name;
    std::vector<std::pair<std::string, double>> strategy;
    Lines main_actions;
    // Kept sizes under their main-tree names, in an order that must not affect the result.
    Lines best;
    std::vector<std::optional<double>> blocks;
    Lines map_lines;  // "  strategy map: ..." lines, in order
    // Kept names joined by plus signs in rising order of amount, whatever the order in best.
    std::string ok_names;
};
void PrintTo(const MultiSizeCase& c, std::ostream* os) { *os << c.name; }


class MultiSizeLock : public NodeLockFixture, public ::testing::WithParamInterface<MultiSizeCase> {};

// The map lines are collected and compared as a whole list, so an extra, missing or misplaced pair
// fails; a search for single lines would not notice that.
TEST_P(MultiSizeLock, BetsPairedByAmount) {
    const MultiSizeCase& c = GetParam();
    main_children(c.main_actions);
    pruner._apply_nodelock_2sizes(kNode, c.best, strategy_of(c.strategy));
    EXPECT_EQ(sent_with("set_strategy "), expected_set_strategy(c.blocks));
    Lines map_lines;
    for (const auto& l : main.log_lines)
        if (l.starts_with("  strategy map: ")) map_lines.push_back(l);
    EXPECT_EQ(map_lines, c.map_lines);
    EXPECT_TRUE(logged(main, "  set_strategy ok → " + c.ok_names));
    EXPECT_TRUE(logged(main, "  combo_lock_node ok — " + kNode));
}

// Pairing sorts both sides by amount and matches them by position. In ExtraSubBetDropped the
// sub-tree's 100, 200 and 300 meet the kept 175 and 275: b100 goes to b175, b200 to b275, and the
// 0.5 of b300 is written nowhere. In AmountOrderNotTextOrder 300 meets 500 and 800 meets 1000.
INSTANTIATE_TEST_SUITE_P(
    Cases, MultiSizeLock,
    ::testing::Values(
        MultiSizeCase{"TwoSizesSmallerFirst",
                      {{"c", 0.25}, {"b100", 0.25}, {"b200", 0.5}},
                      {"c", "b175", "b275", "b400"},
                      {"b175", "b275"},
                      {0.25, 0.25, 0.5, std::nullopt},
                      {"  strategy map: b100(sub) → b175(orig)  sum=331.50",
                       "  strategy map: b200(sub) → b275(orig)  sum=663.00"},
                      "b175+b275"},
        // Text order puts b1000 first; amounts decide the pairing and the success line.
        MultiSizeCase{"AmountOrderNotTextOrder",
                      {{"b800", 0.625}, {"b300", 0.375}},
                      {"b500", "b1000"},
                      {"b1000", "b500"},
                      {0.375, 0.625},
                      {"  strategy map: b300(sub) → b500(orig)  sum=497.25",
                       "  strategy map: b800(sub) → b1000(orig)  sum=828.75"},
                      "b500+b1000"},
        // The sub-tree's b100 is the partner of b200, not of the main tree's b100.
        MultiSizeCase{"PositionNotEqualNames",
                      {{"b50", 0.25}, {"b100", 0.75}},
                      {"b100", "b200"},
                      {"b100", "b200"},
                      {0.25, 0.75},
                      {"  strategy map: b50(sub) → b100(orig)  sum=331.50",
                       "  strategy map: b100(sub) → b200(orig)  sum=994.50"},
                      "b100+b200"},
        MultiSizeCase{"RekeyedByMainNames",
                      {{"c", 0.5}, {"b100", 0.125}, {"b200", 0.125}, {"b300", 0.25}},
                      {"c", "b100", "b200", "b300"},
                      {"b300", "b100", "b200"},
                      {0.5, 0.125, 0.125, 0.25},
                      {"  strategy map: b100(sub) → b100(orig)  sum=165.75",
                       "  strategy map: b200(sub) → b200(orig)  sum=165.75",
                       "  strategy map: b300(sub) → b300(orig)  sum=331.50"},
                      "b100+b200+b300"},
        // The largest sub-tree bet has no partner and goes nowhere.
        MultiSizeCase{"ExtraSubBetDropped",
                      {{"b300", 0.5}, {"b100", 0.25}, {"b200", 0.25}},
                      {"b175", "b275"},
                      {"b175", "b275"},
                      {0.25, 0.25},
                      {"  strategy map: b100(sub) → b175(orig)  sum=331.50",
                       "  strategy map: b200(sub) → b275(orig)  sum=331.50"},
                      "b175+b275"},
        // Main bets that are not kept, and a missing check, get the zero block.
        MultiSizeCase{"NoCheckInSubTree",
                      {{"f", 0.5}, {"b100", 0.5}},
                      {"f", "c", "b175", "b999"},
                      {"b175"},
                      {0.5, std::nullopt, 0.5, std::nullopt},
                      {"  strategy map: b100(sub) → b175(orig)  sum=663.00"},
                      "b175"}),
    [](const auto& info) { return std::string(info.param.name); });

// The fold's 0.5 over 1326 combinations gives 663.00. The check is a child in the main tree but
// absent from the sub-tree strategy, so it gets no sum line at all, not one with zero.
TEST_F(NodeLockFixture, MultiSizeCheckAndFoldSums) {
    main_children({"f", "c", "b175"});
    pruner._apply_nodelock_2sizes(kNode, {"b175"}, strategy_of({{"f", 0.5}, {"b100", 0.5}}));
    EXPECT_TRUE(logged(main, "  strategy[f] sum=663.00"));
    for (const auto& l : main.log_lines) EXPECT_FALSE(l.starts_with("  strategy[c]")) << l;
}

// With two kept sizes and one sub-tree bet, b100 pairs with the smaller b175 and b275 is left
// over. The pair is logged before the error is raised, and the error text is the quoted name of
// the leftover size.
TEST_F(NodeLockFixture, MultiSizeKeptNameWithoutPartnerFailsBeforeWriting) {
    main_children({"c", "b175", "b275"});
    try {
        pruner._apply_nodelock_2sizes(kNode, {"b275", "b175"}, strategy_of({{"c", 0.5}, {"b100", 0.5}}));
        ADD_FAILURE() << "no error";
    } catch (const std::out_of_range& e) {
        EXPECT_EQ(std::string(e.what()), "'b275'");
    }
    EXPECT_TRUE(logged(main, "  strategy map: b100(sub) → b175(orig)  sum=663.00"));
    // Only the query was sent, so the failure leaves the main tree's strategy and lock untouched.
    EXPECT_EQ(main.commands(), Lines{"show_children " + kNode});
}

// Covers both sides of the pairing: a kept name with no number in it, then a sub-tree bet whose
// amount is not a whole number.
TEST_F(NodeLockFixture, MultiSizeUnreadableAmountFailsBeforeWriting) {
    main_children({"c", "b175"});
    for (const auto& [best, strategy] :
         std::vector<std::pair<Lines, StrategyDict>>{{{"bxyz"}, strategy_of({{"b100", 1.0}})},
                                                     {{"b175"}, strategy_of({{"b1.5", 1.0}})}}) {
        // The solver is shared by both passes; without this the second comparison would also see
        // the query from the first.
        main.sent.clear();
        EXPECT_THROW(pruner._apply_nodelock_2sizes(kNode, best, strategy), std::invalid_argument);
        EXPECT_EQ(main.commands(), Lines{"show_children " + kNode});
    }
}

}  // namespace
}  // namespace qm
