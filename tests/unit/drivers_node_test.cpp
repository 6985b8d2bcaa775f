// The one-node prunes: skip rules before anything is rebuilt, the rebuild's
// error as the answer, the candidates and their test order, the winner, the
// lock, the recalculation accuracies, the partial re-solve and the answer.
// The main solver and the extra solvers are scripted; each extra solver
// stands for the sub-tree of one candidate.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/engine_tests.h"

namespace qm {
namespace {

using NodeDriver = AnswerLines (TurnPruner::*)(const std::string&, std::int64_t, std::optional<double>, bool);

// The node where OOP acts first on the turn. A sub-tree starts at this street, so in an extra
// solver this path becomes "r:0" and the IP node below becomes "r:0:c"; the scripts for the
// sub-trees use those short paths.
const std::string kTurnRoot = "r:0:c:c:7h";
const std::string kIpNode = "r:0:c:c:7h:c";  // IP to act after the check

bool has_line(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A prefix match at position 0 only, for lines whose tail (values, timings, error detail) a test
// leaves open. An empty list gives false.
bool has_prefix(const Lines& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// True when `expected` appears in `lines` in this order (other lines between).
bool in_order(const Lines& lines, const Lines& expected) {
    // The search position only moves forward, and it steps past each match. A line listed twice in
    // `expected` therefore needs two separate occurrences, which is how a test can tell a second
    // rebuild or a second success from the first one. An empty `expected` gives true.
    auto it = lines.begin();
    for (const std::string& want : expected) {
        it = std::find(it, lines.end(), want);
        if (it == lines.end()) return false;
        ++it;
    }
    return true;
}

// A ComboVector block of one value, written as the solver writes it.
std::string block(double value) { return numbers_line(filled(value)); }

// The set_strategy text for blocks of these values.
std::string strategy_values(const std::vector<double>& values) {
    // The blocks are joined with a single space and there is none at either end, because the tests
    // append this text directly to "set_strategy <node> " and compare the whole command. One value
    // stands for a whole block, one block per child of the node.
    std::string out;
    for (double v : values) {
        std::vector<double> one = filled(v);
        if (!out.empty()) out += ' ';
        append_six_decimals(out, one);
    }
    return out;
}

// The two frequency thresholds for one test (every size passes at 0), put back afterwards.
class FrequencyThresholds {
public:
    // The member initialiser of saved_ runs before this body, so the old thresholds are already
    // copied when both globals are set to 0. Assigning in the initialiser list of a later member,
    // or moving the save into the body after this line, would save the zeros.
    FrequencyThresholds() { FREQ_THRESHOLD_BET = FREQ_THRESHOLD_RAISE = 0.0; }
    // The order in the tie must match the order in saved_: bet first, raise second. It runs when
    // the fixture is destroyed, so a threshold that a test body changes is put back as well.
    ~FrequencyThresholds() { std::tie(FREQ_THRESHOLD_BET, FREQ_THRESHOLD_RAISE) = saved_; }
    // A copy would hold its own saved pair and write it back at its own destruction, possibly in
    // the middle of a test that relies on the thresholds being 0.
    FrequencyThresholds(const FrequencyThresholds&) = delete;
    FrequencyThresholds& operator=(const FrequencyThresholds&) = delete;

private:
    std::pair<double, double> saved_{FREQ_THRESHOLD_BET, FREQ_THRESHOLD_RAISE};
};

// Shared set-up for the one-node prunes. A test scripts the node, then queues one sub-tree for
// each candidate in the order the driver tests them, then calls the driver and checks three
// things: the answer, the log and the commands the main solver received.
class OneNodePrune : public ::testing::Test {
protected:
    void SetUp() override {
        // The re-solve reports completion as soon as it is asked for.
        solver.on_send = [this](const std::string& command) {
            // Other commands are left to their scripted replies. The re-solve is different because
            // its output is read from the stdout queue, so it has to be pushed there; a test that
            // wants another ending replaces this hook.
            if (command.rfind("solve_partial ", 0) != 0) return;
            solver.stdout_queue().push("solve_partial ok!");
            solver.stdout_queue().push("END");
        };
    }

    // The node on the board Ks 8d 2c 7h, pot (60, 60, 0), stack 440, with
    // these child actions in the solver's order.
    void script_node(const std::string& node, const Lines& actions, const std::string& type_line = "IP_DEC") {
        // The turn root is scripted even when the prune is for a node below it, since the drivers
        // work from the root of the street as well.
        solver.on("show_node " + kTurnRoot, {kTurnRoot, "OOP_DEC", "Ks 8d 2c 7h ", "60 60 0 "});
        // Skipped for the turn root itself: it already has its reply, and scripting one command
        // again adds a further reply instead of replacing the first.
        if (node != kTurnRoot) solver.on("show_node " + node, {node, type_line, "Ks 8d 2c 7h ", "60 60 0 "});
        // The solver reports the stack from the start of the hand. With 60 chips from each player
        // already in the pot, 500 - 60 gives the stack of 440 that the drivers log.
        solver.on("show_effective_stack", {"500"});
        Lines children;
        for (const std::string& a : actions) children.push_back(node + ":" + a);
        solver.on("show_children " + node, children);
    }

    // The frequencies of the node's children as strategy blocks.
    void script_frequencies(const std::string& node, const std::vector<double>& values) {
        // The values go by position: the first belongs to the first child scripted for the node,
        // normally the check, and so on. Their number and order must match the actions given to
        // script_node.
        Lines strategy;
        for (double v : values) strategy.push_back(block(v));
        solver.on("show_strategy " + node, strategy);
    }

    // The sub-tree of the next candidate: its EV lines and its strategy at
    // `root`, child i playing the value values[i] in every combination.
    std::shared_ptr<ScriptedExtraSolver> add_subtree(const std::string& root, Lines ev_lines, const Lines& actions,
                                                     const std::vector<double>& values) {
        // The factory hands out its extra solvers in the order they were added, so the order of
        // these calls decides which candidate gets which result. Adding them in another order
        // would give a value to the wrong size without any error.
        auto sub = subs.add();
        sub->on("calc_results", std::move(ev_lines));
        Lines children;
        Lines strategy;
        // `values` needs at least as many entries as `actions`. With both empty, the node has no
        // children and no strategy, which the drivers report as "strategy unreadable".
        for (std::size_t i = 0; i < actions.size(); ++i) {
            children.push_back(root + ":" + actions[i]);
            strategy.push_back(block(values[i]));
        }
        sub->on("show_children " + root, children);
        sub->on("show_strategy " + root, strategy);
        return sub;
    }

    // A sub-tree whose solve gave nothing: no EV, no strategy.
    std::shared_ptr<ScriptedExtraSolver> add_failed_subtree() { return subs.add(); }

    Lines commands_from(const std::string& first) const {
        // Kept as a local so that both iterators below belong to the same list. If no command
        // starts with `first`, the result is empty, and the size checks in the tests catch that.
        const Lines all = solver.commands();
        auto it = std::find_if(all.begin(), all.end(), [&](const std::string& c) { return c.rfind(first, 0) == 0; });
        return Lines(it, all.end());
    }

    bool sent_prefix(const std::string& prefix) const { return has_prefix(solver.commands(), prefix); }

    // Comes before the solvers and the pruner so that the thresholds are already 0 when they are
    // built, and are put back only after they are gone.
    FrequencyThresholds thresholds;
    ScriptedMainSolver solver;
    ScriptedSubSolverFactory subs;
    // Declared last because it is built from the solver and the factory above and must be
    // destroyed before them. The waits are in seconds: 30 for an ordinary reply, 3600 for the
    // commands that prepare the tree, and 0.05 for a re-solve that gives no output.
    TurnPruner pruner{solver, subs.factory(), EngineWaits{30, 3600, 0.05}};
};

// ---- before the rebuild ------------------------------------------------------------------

TEST_F(OneNodePrune, AFlopNodeIsSkippedByEveryDriverWithoutACommand) {
    // All six drivers have the same signature, so one table of member pointers covers them. A new
    // driver has to be added here to be held to the same rule.
    const NodeDriver all[] = {&TurnPruner::prune_node,        &TurnPruner::prune_node_2sizes,
                              &TurnPruner::prune_node_3sizes, &TurnPruner::prune_all_runouts,
                              &TurnPruner::prune_all_runouts_2sizes, &TurnPruner::prune_all_runouts_3sizes};
    for (NodeDriver driver : all) {
        // The flop root and a node after a flop bet: neither path contains a turn card.
        for (const std::string node : {"r:0", "r:0:c:b50"}) {
            EXPECT_EQ((pruner.*driver)(node, 60, std::nullopt, false),
                      Lines{"SKIP: flop node — pruning supported for turn and river only"});
        }
    }
    // With nothing sent, the street can only have been read from the node path. The skip leaves no
    // log line either.
    EXPECT_TRUE(solver.sent.empty());
    EXPECT_TRUE(solver.log_lines.empty());
}

// One early exit of a driver. The log line and the answer are separate fields because their
// wording differs: the log names the sizes, for instance "(b66)", while the answer gives only
// their number.
struct SkipCase {
    const char* name;
    NodeDriver driver;
    Lines actions;
    std::vector<double> frequencies;  // empty: every size passes the screen
    const char* log_line;
    const char* answer;
};

// googletest finds this by name and prints the case name when a test fails, instead of a dump of
// the object's bytes.
void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }

class OneNodeSkips : public OneNodePrune, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(OneNodeSkips, AnswerBeforeAnyRebuildOrSolve) {
    const SkipCase& c = GetParam();
    // Raises the bet threshold from the fixture's 0 to 5%, so that the cases with frequencies lose
    // some of their sizes. For b90, b66 and b180 played at 0.01, 0.3 and 0.02, only b66 remains,
    // and one size cannot form a pair.
    FREQ_THRESHOLD_BET = 0.05;
    script_node(kIpNode, c.actions);
    if (!c.frequencies.empty()) script_frequencies(kIpNode, c.frequencies);

    EXPECT_EQ((pruner.*c.driver)(kIpNode, 60, std::nullopt, false), Lines{c.answer});

    // The reason for the skip has to be the last line logged: nothing may follow it, such as the
    // start of a rebuild.
    EXPECT_EQ(solver.log_lines.back(), c.log_line);
    EXPECT_FALSE(sent_prefix("rebuild_tree"));
    EXPECT_FALSE(sent_prefix("set_algorithm"));
    EXPECT_FALSE(sent_prefix("set_strategy"));
    EXPECT_FALSE(sent_prefix("solve_partial"));
    // No extra solver was started either, so a skip costs only a few reads from the main solver.
    EXPECT_TRUE(subs.started_paths.empty());
}

// Against the 5% bet threshold only the sizes with the large blocks pass.
INSTANTIATE_TEST_SUITE_P(
    Rules, OneNodeSkips,
    ::testing::Values(
        SkipCase{"one_size_no_bet", &TurnPruner::prune_node, {"c"}, {},
                 "SKIP: node with 0 betsize (none), nothing to prune", "SKIP: 0 bet sizes — nothing to prune"},
        SkipCase{"one_size_one_bet", &TurnPruner::prune_node, {"c", "b66"}, {},
                 "SKIP: node with 1 betsize (b66), nothing to prune", "SKIP: 1 bet sizes — nothing to prune"},
        SkipCase{"two_sizes_two_bets", &TurnPruner::prune_node_2sizes, {"c", "b90", "b120"}, {},
                 "SKIP: node with 2 bet sizes ≤ 2 — more than 2 needed for 2-size pruning",
                 "SKIP: 2 bet sizes ≤ 2 — nothing to prune"},
        SkipCase{"two_sizes_no_bet", &TurnPruner::prune_node_2sizes, {"c"}, {},
                 "SKIP: node with 0 bet sizes ≤ 2 — more than 2 needed for 2-size pruning",
                 "SKIP: 0 bet sizes ≤ 2 — nothing to prune"},
        SkipCase{"two_sizes_one_candidate", &TurnPruner::prune_node_2sizes, {"c", "b90", "b66", "b180"},
                 {0.5, 0.01, 0.3, 0.02},
                 "SKIP: only 1 bet sizes above threshold (b66) — unable to form pairs",
                 "SKIP: 1 bet sizes above threshold — unable to form pairs"},
        SkipCase{"three_sizes_three_bets", &TurnPruner::prune_node_3sizes, {"c", "b90", "b120", "b180"}, {},
                 "SKIP: node with 3 bet sizes ≤ 3 — more than 3 needed for 3-size pruning",
                 "SKIP: 3 bet sizes ≤ 3 — nothing to prune"},
        SkipCase{"three_sizes_no_bet", &TurnPruner::prune_node_3sizes, {}, {},
                 "SKIP: node with 0 bet sizes ≤ 3 — more than 3 needed for 3-size pruning",
                 "SKIP: 0 bet sizes ≤ 3 — nothing to prune"},
        SkipCase{"three_sizes_two_candidates", &TurnPruner::prune_node_3sizes,
                 {"c", "b50", "b75", "b100", "b150", "b200"}, {0.3, 0.2, 0.25, 0.01, 0.01, 0.01},
                 "SKIP: only 2 bet sizes above threshold (b50+b75) — unable to form groups of 3",
                 "SKIP: 2 bet sizes above threshold — unable to form groups of 3"}),
    [](const auto& info) { return std::string(info.param.name); });

// One driver with the accuracy it is given and the first log line that must come from it. An empty
// accuracy means the driver's own default, which the log shows as 0.1%.
struct HeadCase {
    const char* name;
    NodeDriver driver;
    std::optional<double> accuracy;
    const char* first_line;
};

void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class OneNodeHead : public OneNodePrune, public ::testing::WithParamInterface<HeadCase> {};

TEST_P(OneNodeHead, FirstLinesAndAFailedRebuild) {
    const HeadCase& c = GetParam();
    script_node(kIpNode, {"c", "b90", "b120", "b180", "b240"});
    // The rebuild is the first step that touches the tree. Failing it here shows what has been
    // logged by then and that everything after it is left out.
    solver.on("rebuild_tree", {"ERROR: rebuild failed, tree is broken"});

    const AnswerLines answer = (pruner.*c.driver)(kIpNode, 45, c.accuracy, false);

    // A failed rebuild comes back as one ERROR line and not as an exception, so a driver that
    // works through many nodes can go on to the next one.
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].rfind("ERROR: rebuild_tree failed - ", 0), 0u) << answer[0];
    EXPECT_NE(answer[0].find("PRUNING CANCELLED: the solution has NOT been modified"), std::string::npos);
    ASSERT_FALSE(solver.log_lines.empty());
    EXPECT_EQ(solver.log_lines[0], c.first_line);
    EXPECT_TRUE(has_line(solver.log_lines,
                         "Board: ['Ks', '8d', '2c', '7h']  Acting: IP  Pot: (60.0, 60.0, 0.0)  Stack: 440.0"));
    EXPECT_TRUE(has_line(solver.log_lines, "rebuild_tree (pre-BFS)..."));
    EXPECT_TRUE(subs.started_paths.empty());
    EXPECT_FALSE(sent_prefix("set_strategy"));
    EXPECT_FALSE(sent_prefix("set_recalc_accuracy"));
    // The flag must stay down after a failure, otherwise the next prune would skip the rebuild and
    // work on a broken tree.
    EXPECT_FALSE(pruner._tree_rebuilt);
}

// The accuracies also pin the number format: 1.0 keeps its decimal and 0.00005 is written as
// 5e-05.
INSTANTIATE_TEST_SUITE_P(
    Kinds, OneNodeHead,
    ::testing::Values(
        HeadCase{"one_size_default_accuracy", &TurnPruner::prune_node, std::nullopt,
                 "Prune [turn]: r:0:c:c:7h:c  (turn root: r:0:c:c:7h)  timeout=45s  acc=0.1%"},
        HeadCase{"two_sizes_accuracy_one", &TurnPruner::prune_node_2sizes, 1.0,
                 "Prune 2-size [turn]: r:0:c:c:7h:c  (turn root: r:0:c:c:7h)  timeout=45s  acc=1.0%"},
        HeadCase{"three_sizes_small_accuracy", &TurnPruner::prune_node_3sizes, 0.00005,
                 "Prune 3-size [turn]: r:0:c:c:7h:c  (turn root: r:0:c:c:7h)  timeout=45s  acc=5e-05%"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OneNodePrune, CandidateGroupsAreLoggedBeforeTheRebuild) {
    script_node(kIpNode, {"c", "b33", "b50", "b75", "b100"});
    // The refusal ends both prunes right after the candidates are logged, so no sub-trees have to
    // be scripted. Because the first rebuild failed, the second driver tries it again and its
    // rebuild line appears a second time.
    solver.on("rebuild_tree", {"ERROR: no"});
    pruner.prune_node_2sizes(kIpNode, 60, std::nullopt, false);
    pruner.prune_node_3sizes(kIpNode, 60, std::nullopt, false);
    // The sizes are ordered as text and not by amount, so b100 comes before b33 ('1' sorts before
    // '3'). Four sizes give 6 pairs and 4 groups of three, each group keeping that same order
    // inside.
    EXPECT_TRUE(in_order(
        solver.log_lines,
        {"  6 pairs to test: [('b100', 'b33'), ('b100', 'b50'), ('b100', 'b75'), ('b33', 'b50'), ('b33', 'b75'), "
         "('b50', 'b75')]",
         "rebuild_tree (pre-BFS)...",
         "  4 groups of 3 to test: [('b100', 'b33', 'b50'), ('b100', 'b33', 'b75'), ('b100', 'b50', 'b75'), "
         "('b33', 'b50', 'b75')]",
         "rebuild_tree (pre-BFS)..."}));
}

// ---- solving, winner, lock and re-solve -----------------------------------------------------

TEST_F(OneNodePrune, OneSizeComparesTheActingPlayersValueFirstMaximumWins) {
    // IP acts: the values of OOP must not decide. b120 and b180 tie on IP.
    script_node(kIpNode, {"c", "b90", "b120", "b180"});
    // The highest OOP value belongs to the candidate with the lowest IP value. If the wrong player
    // were compared, b90 would win with 99 instead of b120 with 7.54.
    add_subtree("r:0:c", {"EV OOP: 99.0", "EV IP: 5.0"}, {"c", "b30"}, {0.6, 0.4});
    add_subtree("r:0:c", {"EV OOP: 1.0", "EV IP: 7.54"}, {"c", "b60"}, {0.25, 0.75});
    // The same value as the candidate before it. Only a strictly larger value replaces the best
    // one so far, so b120 stays the winner; the different strategy would show up in the lock if
    // b180 were taken.
    add_subtree("r:0:c", {"EV OOP: 1.0", "EV IP: 7.54"}, {"c", "b120"}, {0.5, 0.5});

    const AnswerLines answer = pruner.prune_node(kIpNode, 60, std::nullopt, false);

    // The answer rounds the value to one decimal, 7.54 to 7.5, while the log keeps four.
    EXPECT_EQ(answer, Lines{"Prune OK: b120 EV=7.5 (0s)"});
    EXPECT_EQ(subs.started_paths.size(), 3u);
    EXPECT_TRUE(in_order(solver.log_lines, {"rebuild_tree (pre-BFS)...", "  [b90] EV IP=5.0000",
                                            "  [b120] EV IP=7.5400", "  [b180] EV IP=7.5400",
                                            "Winning bet size: b120  EV=7.5400",
                                            "set_recalc_accuracy 0.0025 0.001 0.0005  (from pioviewer.settings)"}));
    // The lock carries the winner's sub-tree strategy: check, then b120.
    const Lines tail = commands_from("set_strategy ");
    ASSERT_EQ(tail.size(), 4u) << testing::PrintToString(solver.commands());
    // There is one block for each child of the main tree, in the main tree's order c, b90, b120,
    // b180. The check and b120 take 0.25 and 0.75 from the sub-tree, and the two sizes that lost
    // get 0 instead of being left out, since a missing block would shift the ones behind it.
    EXPECT_EQ(tail[0], "set_strategy " + kIpNode + " " + strategy_values({0.25, 0.0, 0.75, 0.0}));
    EXPECT_EQ(tail[1].rfind("combo_lock_node " + kIpNode + " 1 1 ", 0), 0u);
    EXPECT_EQ(tail[2], "set_recalc_accuracy 0.0025 0.001 0.0005");
    EXPECT_EQ(tail[3], "solve_partial " + kIpNode);
    // The accuracies are read as a reply; the re-solve's output is not.
    EXPECT_EQ(solver.sent[solver.sent.size() - 2].timeout, 30.0);
    // No timeout is set on the command itself, because a re-solve may run for long. Its end is
    // waited for on the stdout queue.
    EXPECT_FALSE(solver.sent.back().timeout.has_value());
    // The driver must release the main solver's output before it returns. The error tests check
    // the same flag after an exception and after a re-solve that was given up.
    EXPECT_FALSE(solver.intercepting);
    EXPECT_TRUE(pruner._tree_rebuilt);
}

TEST_F(OneNodePrune, OopActingIsComparedOnItsOwnValue) {
    script_node(kTurnRoot, {"c", "b90", "b180"}, "OOP_DEC");
    // The node is the street's own root, so its path in the sub-tree is "r:0" with no action
    // behind it. The IP value of 50 on this losing candidate must not count, because OOP acts
    // here.
    add_subtree("r:0", {"EV OOP: 3.25", "EV IP: 50"}, {"c", "b90"}, {0.5, 0.5});
    add_subtree("r:0", {"EV OOP: 3.5", "EV IP: 1"}, {"c", "b180"}, {0.5, 0.5});

    EXPECT_EQ(pruner.prune_node(kTurnRoot, 60, std::nullopt, false), Lines{"Prune OK: b180 EV=3.5 (0s)"});
    EXPECT_TRUE(in_order(solver.log_lines, {"  [b90] EV OOP=3.2500", "  [b180] EV OOP=3.5000"}));
}

TEST_F(OneNodePrune, WhenEverySolveFailsNothingIsLocked) {
    // Four candidates: four sizes, six pairs, four groups of three.
    script_node(kIpNode, {"c", "b90", "b120", "b180", "b240"});
    // For a single size the candidates keep the order of the node's children, so b90 is first.
    // Pairs and groups are put in text order, where b120 precedes b90, and their first labels
    // therefore start with b120.
    const struct {
        NodeDriver driver;
        int solves;
        const char* first_label;
    } kinds[] = {{&TurnPruner::prune_node, 4, "b90"},
                 {&TurnPruner::prune_node_2sizes, 6, "b120+b180"},
                 {&TurnPruner::prune_node_3sizes, 4, "b120+b180+b240"}};
    for (const auto& k : kinds) {
        for (int i = 0; i < k.solves; ++i) add_failed_subtree();
        // Cleared for each driver, so that a line left by the one before cannot satisfy or break
        // the checks below.
        solver.log_lines.clear();
        EXPECT_EQ((pruner.*k.driver)(kIpNode, 60, std::nullopt, false),
                  Lines{"ERROR: every sub-tree solve failed, nothing was locked (see the relay log)"});
        EXPECT_TRUE(has_line(solver.log_lines,
                             "  [" + std::string(k.first_label) + "] left out: no EV for IP, strategy unreadable"));
        EXPECT_FALSE(has_prefix(solver.log_lines, "Winning"));
    }
    // 4 single sizes, 6 pairs and 4 groups of three: a failed solve does not stop the remaining
    // candidates from being tried.
    EXPECT_EQ(subs.started_paths.size(), 14u);
    // These four checks look at the commands of all three drivers together, as the list of sent
    // commands is not cleared between them.
    EXPECT_FALSE(sent_prefix("set_strategy"));
    EXPECT_FALSE(sent_prefix("combo_lock_node"));
    EXPECT_FALSE(sent_prefix("set_recalc_accuracy"));
    EXPECT_FALSE(sent_prefix("solve_partial"));
}

// What a candidate's sub-tree gave: its calc_results lines and whether its
// strategy at the node could be read.
struct Outcome {
    Lines ev_lines;
    // When false, the sub-tree is scripted with no children and no strategy blocks, but the EV
    // lines are kept. This separates "has a value" from "can be locked".
    bool strategy = true;
    bool late_build = false;  // the extra solver never answers build_tree
};

// What a success answer adds when one of two candidates was left out.
const std::string kOneFailed = " - 1 of 2 sub-tree solves failed, see the log";

// In each case b120 has to be the winner, because the test body compares the lock with fixed
// numbers for it. A case won by b90 would need its own expected strategy.
struct WinnerCase {
    const char* name;
    Outcome b90, b120;
    std::string answer;
    Lines log;  // in this order
};

void PrintTo(const WinnerCase& c, std::ostream* os) { *os << c.name; }

class OneSizeWinner : public OneNodePrune, public ::testing::WithParamInterface<WinnerCase> {
protected:
    // b90 and b120 are b30 and b60 in the sub-tree (60 chips in before the street).
    void add(const Outcome& o, const std::string& sub_bet) {
        auto sub = o.strategy ? add_subtree("r:0:c", o.ev_lines, {"c", sub_bet}, {0.25, 0.75})
                              : add_subtree("r:0:c", o.ev_lines, {}, {});
        if (o.late_build) sub->late_on("build_tree");
        // Kept so that the test can look at the extra solvers after the driver has finished with
        // them.
        extra.push_back(sub);
    }
    std::vector<std::shared_ptr<ScriptedExtraSolver>> extra;
};

TEST_P(OneSizeWinner, OnlyCandidatesWithAValueAndAStrategyCompete) {
    const WinnerCase& c = GetParam();
    script_node(kIpNode, {"c", "b90", "b120"});
    // b90 is tested first, so its result must be queued first.
    add(c.b90, "b30");
    add(c.b120, "b60");

    EXPECT_EQ(pruner.prune_node(kIpNode, 60, std::nullopt, false), Lines{c.answer});

    EXPECT_TRUE(in_order(solver.log_lines, c.log)) << testing::PrintToString(solver.log_lines);
    // The winner b120 is what the node is locked to: check 0.25, b120 0.75.
    const Lines tail = commands_from("set_strategy ");
    ASSERT_EQ(tail.size(), 4u) << testing::PrintToString(solver.commands());
    EXPECT_EQ(tail[0], "set_strategy " + kIpNode + " " + strategy_values({0.25, 0.0, 0.75}));
    EXPECT_EQ(tail[3], "solve_partial " + kIpNode);
    // The extra solvers are closed exactly once, whether the candidate won, lost or failed. Zero
    // would leave one running.
    for (const auto& sub : extra) EXPECT_EQ(sub->close_count, 1);
}

// A failed solve must count as absent and not as 0, or it would beat the -1.5 of the other
// candidate. In the exponent case, reading only the digits before the "e" would compare 2.5 with
// 1.2 and choose b90; the real values are 0.000025 and 120. A high value without a strategy is
// left out too, because there would be nothing to lock.
INSTANTIATE_TEST_SUITE_P(
    Cases, OneSizeWinner,
    ::testing::Values(
        WinnerCase{"FailedSolveLosesToZero", {{}, false}, {{"EV IP: 0.0"}}, "Prune OK: b120 EV=0.0 (0s)" + kOneFailed,
                   {"  [b90] left out: no EV for IP, strategy unreadable", "  [b120] EV IP=0.0000",
                    "Winning bet size: b120  EV=0.0000"}},
        WinnerCase{"FailedSolveLosesToANegativeValue", {{}, false}, {{"EV IP: -1.5"}},
                   "Prune OK: b120 EV=-1.5 (0s)" + kOneFailed,
                   {"  [b120] EV IP=-1.5000", "Winning bet size: b120  EV=-1.5000"}},
        WinnerCase{"NegativeValuesKeepTheirSign", {{"EV IP: -5.0"}}, {{"EV IP: -0.1"}}, "Prune OK: b120 EV=-0.1 (0s)",
                   {"  [b90] EV IP=-5.0000", "  [b120] EV IP=-0.1000", "Winning bet size: b120  EV=-0.1000"}},
        WinnerCase{"ExponentsKeepTheirScale", {{"EV IP: 2.5e-05"}}, {{"EV IP: 1.2e+02"}},
                   "Prune OK: b120 EV=120.0 (0s)", {"  [b90] EV IP=0.0000", "  [b120] EV IP=120.0000"}},
        WinnerCase{"OnlyTheOtherPlayersValue", {{"EV OOP: 50", "EV IP: nothing"}}, {{"EV IP: -3"}},
                   "Prune OK: b120 EV=-3.0 (0s)" + kOneFailed,
                   {"  [b90] left out: no EV for IP", "  [b120] EV IP=-3.0000"}},
        WinnerCase{"ValueWithoutStrategy", {{"EV IP: 9"}, false}, {{"EV IP: 1"}}, "Prune OK: b120 EV=1.0 (0s)" + kOneFailed,
                   {"  [b90] left out: strategy unreadable", "Winning bet size: b120  EV=1.0000"}},
        WinnerCase{"ExtraSolverNeverAnswersBuildTree", {{"EV IP: 9"}, true, true}, {{"EV IP: -1"}},
                   "Prune OK: b120 EV=-1.0 (0s)" + kOneFailed,
                   {"  [b90] left out: no EV for IP, strategy unreadable", "Winning bet size: b120  EV=-1.0000"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OneNodePrune, AnExtraSolverThatStopsAnsweringIsLeftAtOnce) {
    script_node(kIpNode, {"c", "b90", "b120"});
    // Its value of 9 would beat the 1 of the other candidate, but the driver must not get as far
    // as reading it.
    auto silent = add_subtree("r:0:c", {"EV IP: 9"}, {"c", "b30"}, {0.5, 0.5});
    silent->late_on("set_algorithm v4_small");  // the first command after its handshake
    add_subtree("r:0:c", {"EV IP: 1"}, {"c", "b60"}, {0.5, 0.5});

    EXPECT_EQ(pruner.prune_node(kIpNode, 60, std::nullopt, false),
              Lines{"Prune OK: b120 EV=1.0 (0s) - 1 of 2 sub-tree solves failed, see the log"});
    // The full list of what this extra solver received: the command it left unanswered and then
    // the close. Any further command would mean another wait on a solver that has stopped
    // answering.
    EXPECT_EQ(silent->calls, (Lines{"set_algorithm v4_small", "close()"}));
}

TEST_F(OneNodePrune, TheWinnerMustHoldTheBetsTheLockKeeps) {
    // The extra solver refused the kept bet's add_line: its node shows the
    // check alone, which must not become "always check" in the main tree.
    script_node(kIpNode, {"c", "b90", "b120", "b180"});
    // The highest value, with a readable strategy, so this candidate is not left out as a failure
    // and does win. The number of bets is checked only on the winner: with 0 bets where 1 is
    // expected the prune ends in an error, and it does not fall back to b120 with its value of 2.
    add_subtree("r:0:c", {"EV IP: 7"}, {"c"}, {1.0});
    add_subtree("r:0:c", {"EV IP: 2"}, {"c", "b60"}, {0.5, 0.5});
    add_subtree("r:0:c", {"EV IP: 1"}, {"c", "b120"}, {0.5, 0.5});
    EXPECT_EQ(pruner.prune_node(kIpNode, 60, std::nullopt, false),
              Lines{"ERROR: 0 bet sizes in the subtree of b90, 1 expected"});
    // Pairs b120+b180, b120+b90, b180+b90: the second wins with one bet lost.
    add_subtree("r:0:c", {"EV IP: 1"}, {"c", "b60", "b120"}, {0.2, 0.4, 0.4});
    // Wins with 5 but holds one bet where a pair needs two. The two other pairs are complete,
    // which shows that the error comes from the winner alone.
    add_subtree("r:0:c", {"EV IP: 5"}, {"c", "b60"}, {0.5, 0.5});
    add_subtree("r:0:c", {"EV IP: 2"}, {"c", "b30", "b120"}, {0.2, 0.4, 0.4});
    EXPECT_EQ(pruner.prune_node_2sizes(kIpNode, 60, std::nullopt, false),
              Lines{"ERROR: 1 bet sizes in the subtree of b120+b90, 2 expected"});
    EXPECT_FALSE(sent_prefix("set_strategy"));
    EXPECT_FALSE(sent_prefix("solve_partial"));
}

TEST_F(OneNodePrune, AWinnerWithoutStrategyGivesWayToTheRunnerUp) {
    script_node(kIpNode, {"c", "b90", "b120", "b180"});
    add_subtree("r:0:c", {"EV IP: 4"}, {"c", "b30", "b60"}, {0.5, 0.5, 0.0});
    add_subtree("r:0:c", {"EV IP: 4"}, {"c", "b30", "b60"}, {0.5, 0.5, 0.0});
    // Added third because the pairs come in text order: b120+b180, b120+b90, b180+b90. Without its
    // strategy this pair drops out before the comparison, and the tie at 4 goes to the first pair.
    add_subtree("r:0:c", {"EV IP: 9"}, {}, {});  // b180+b90: EV read, strategy not

    EXPECT_EQ(pruner.prune_node_2sizes(kIpNode, 60, std::nullopt, false),
              Lines{"Prune 2-size OK: b120+b180 EV=4.0 (0s) - 1 of 3 sub-tree solves failed, see the log"});
    EXPECT_TRUE(in_order(solver.log_lines, {"  [b180+b90] left out: strategy unreadable",
                                            "Winning pair: b120+b180  EV=4.0000"}));
}

TEST_F(OneNodePrune, TwoSizesTestPairsInTextOrderAndLockTheWinner) {
    // Bets b90, b120, b180 are b30, b60, b120 in the sub-tree (60 chips in before the street).
    script_node(kIpNode, {"c", "b90", "b120", "b180"});
    add_subtree("r:0:c", {"EV IP: 8.0"}, {"c", "b60", "b120"}, {0.1, 0.2, 0.7});  // b120+b180
    add_subtree("r:0:c", {"EV IP: 8.66"}, {"c", "b30", "b60"}, {0.2, 0.3, 0.5});  // b120+b90
    add_subtree("r:0:c", {"EV IP: 8.66"}, {"c", "b30", "b120"}, {0.3, 0.3, 0.4}); // b180+b90

    // 8.66 is reached by the second and the third pair. The earlier one wins, and the answer shows
    // the value as 8.7.
    EXPECT_EQ(pruner.prune_node_2sizes(kIpNode, 30, 0.5, false), Lines{"Prune 2-size OK: b120+b90 EV=8.7 (0s)"});
    EXPECT_TRUE(in_order(solver.log_lines,
                         {"  3 pairs to test: [('b120', 'b180'), ('b120', 'b90'), ('b180', 'b90')]",
                          "rebuild_tree (pre-BFS)...", "  [b120+b180] EV IP=8.0000", "  [b120+b90] EV IP=8.6600",
                          "  [b180+b90] EV IP=8.6600", "Winning pair: b120+b90  EV=8.6600",
                          "set_recalc_accuracy 0.0025 0.001 0.0005  (from pioviewer.settings)"}));
    const Lines tail = commands_from("set_strategy ");
    ASSERT_EQ(tail.size(), 4u);
    // The label says b120+b90, but the blocks follow the children of the main tree: check 0.2, b90
    // 0.3 (from b30), b120 0.5 (from b60) and b180 0. Writing them in label order would swap the
    // two frequencies.
    EXPECT_EQ(tail[0], "set_strategy " + kIpNode + " " + strategy_values({0.2, 0.3, 0.5, 0.0}));
    EXPECT_EQ(tail[2], "set_recalc_accuracy 0.0025 0.001 0.0005");
    EXPECT_EQ(tail[3], "solve_partial " + kIpNode);
}

TEST_F(OneNodePrune, ThreeSizesRenameTheSubtreeBetsByAmountBeforeTheLock) {
    // Candidates b90, b120, b180, b240: four groups in text order; the second wins.
    script_node(kIpNode, {"c", "b90", "b120", "b180", "b240"});
    const Lines sub_actions = {"c", "b120", "b30", "b60"};  // bets deliberately not in amount order
    add_subtree("r:0:c", {"EV IP: 1"}, sub_actions, {0.1, 0.2, 0.3, 0.4});  // b120+b180+b240
    // Paired with sub_actions, this means b120 plays 0.4, b30 plays 0.2 and b60 plays 0.3. Sorted
    // by amount they become 0.2, 0.3, 0.4 for b90, b120 and b180, the order expected in the lock
    // below.
    add_subtree("r:0:c", {"EV IP: 12.34"}, sub_actions, {0.1, 0.4, 0.2, 0.3});  // b120+b180+b90
    // Ties with the group before it but has other frequencies, so a wrong choice would change both
    // the label in the answer and the strategy in the lock.
    add_subtree("r:0:c", {"EV IP: 12.34"}, sub_actions, {0.1, 0.2, 0.3, 0.4});  // b120+b240+b90
    add_subtree("r:0:c", {"EV IP: 2"}, sub_actions, {0.1, 0.2, 0.3, 0.4});  // b180+b240+b90

    EXPECT_EQ(pruner.prune_node_3sizes(kIpNode, 60, std::nullopt, false),
              Lines{"Prune 3-size OK: b120+b180+b90 EV=12.3 (0s)"});
    EXPECT_TRUE(in_order(solver.log_lines,
                         {"  4 groups of 3 to test: [('b120', 'b180', 'b240'), ('b120', 'b180', 'b90'), "
                          "('b120', 'b240', 'b90'), ('b180', 'b240', 'b90')]",
                          "  [b120+b180+b240] EV IP=1.0000", "  [b120+b180+b90] EV IP=12.3400",
                          "Winning group: b120+b180+b90  EV=12.3400",
                          "  subtree names: b30 → b90  b60 → b120  b120 → b180"}));
    // Main children c, b90, b120, b180, b240 get c, b30, b60, b120 and zeros.
    const Lines tail = commands_from("set_strategy ");
    ASSERT_EQ(tail.size(), 4u);
    EXPECT_EQ(tail[0], "set_strategy " + kIpNode + " " + strategy_values({0.1, 0.2, 0.3, 0.4, 0.0}));
    EXPECT_EQ(tail[3], "solve_partial " + kIpNode);
}

TEST_F(OneNodePrune, ThreeSizesRefuseASubtreeWithAnotherNumberOfBets) {
    script_node(kIpNode, {"c", "b90", "b120", "b180", "b240"});
    // The last group gets the value 5 and the others 1, so b180+b240+b90 wins and the error must
    // name it. Its sub-tree has two bets where three are expected, and renaming by amount would
    // leave one size without a partner.
    for (int i = 0; i < 4; ++i) add_subtree("r:0:c", {"EV IP: " + std::to_string(i == 3 ? 5 : 1)}, {"c", "b30", "b60"},
                                            {0.5, 0.25, 0.25});

    EXPECT_EQ(pruner.prune_node_3sizes(kIpNode, 60, std::nullopt, false),
              Lines{"ERROR: 2 bet sizes in the subtree of b180+b240+b90, 3 expected"});
    EXPECT_FALSE(sent_prefix("set_strategy"));
    EXPECT_FALSE(sent_prefix("solve_partial"));
}

TEST_F(OneNodePrune, ARefusedLockOrAClosedSolverLeavesTheDriverAsAnError) {
    {
        script_node(kIpNode, {"c", "b90", "b120"});
        // A refusal at the first step of the lock. None of the later commands may follow, or the
        // tree would be locked and solved with the strategy it had before.
        solver.on_prefix("set_strategy ", {"ERROR: cannot set strategy"});
        add_subtree("r:0:c", {"EV IP: 2"}, {"c", "b30"}, {0.5, 0.5});
        add_subtree("r:0:c", {"EV IP: 1"}, {"c", "b60"}, {0.5, 0.5});
        // A refused lock is thrown, unlike a failed rebuild, which is returned as the answer. The
        // message carries the solver's reply as a quoted list.
        try {
            pruner.prune_node(kIpNode, 60, std::nullopt, false);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "set_strategy failed: ['ERROR: cannot set strategy']");
        }
        EXPECT_FALSE(sent_prefix("combo_lock_node"));
        EXPECT_FALSE(sent_prefix("set_recalc_accuracy"));
        EXPECT_FALSE(sent_prefix("solve_partial"));
    }
    {
        // A fresh solver, factory and pruner, because the ones of the fixture still have the
        // refused set_strategy scripted.
        ScriptedMainSolver main;
        ScriptedSubSolverFactory extra;
        TurnPruner engine(main, extra.factory(), EngineWaits{30, 3600, 0.05});
        main.on("show_node " + kTurnRoot, {kTurnRoot, "OOP_DEC", "Ks 8d 2c 7h ", "60 60 0 "});
        main.on("show_children " + kTurnRoot, {kTurnRoot + ":c", kTurnRoot + ":b90", kTurnRoot + ":b120"});
        main.on_send = [&main](const std::string& command) {
            // push_end closes the output stream, as when the solver process is gone. It is not the
            // text line "END", which only marks the end of a reply.
            if (command.rfind("solve_partial ", 0) == 0) main.stdout_queue().push_end();
        };
        for (int i = 0; i < 2; ++i) {
            auto sub = extra.add();
            sub->on("calc_results", {"EV OOP: 1"});
            sub->on("show_children r:0", {"r:0:c", "r:0:b90"});
            sub->on("show_strategy r:0", {block(0.5), block(0.5)});
        }
        try {
            engine.prune_node(kTurnRoot, 60, std::nullopt, false);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "PioSolver closed during solve_partial.");
        }
        // The lock stays; the answer is the relay's error line.
        EXPECT_TRUE(has_prefix(main.commands(), "combo_lock_node " + kTurnRoot));
        // The output must be released on the way out through an exception too.
        EXPECT_FALSE(main.intercepting);
    }
}

TEST_F(OneNodePrune, AFailedReSolveIsAnErrorAndTheLockStays) {
    script_node(kIpNode, {"c", "b90", "b120"});
    add_subtree("r:0:c", {"EV IP: 2"}, {"c", "b30"}, {0.5, 0.5});
    add_subtree("r:0:c", {"EV IP: 1"}, {"c", "b60"}, {0.5, 0.5});
    solver.on_send = [this](const std::string& command) {
        if (command.rfind("solve_partial ", 0) != 0) return;
        // The reply comes in two parts. The first, opened by "SOLVER:", is progress output:
        // neither the ERROR line in it nor its END may be taken for the result. The second ERROR
        // and END are the actual answer to solve_partial. The last line belongs to a later command
        // and has to stay in the queue.
        for (const char* line : {"SOLVER:", "ERROR: progress line", "END", "ERROR: solve_partial needs a solved tree",
                                 "END", "next reply"}) {
            solver.stdout_queue().push(line);
        }
    };

    // An error the solver reports for the re-solve is returned as an answer line, whereas a closed
    // solver in the test above is thrown.
    EXPECT_EQ(pruner.prune_node(kIpNode, 60, std::nullopt, false),
              Lines{"ERROR: re-solve failed: ERROR: solve_partial needs a solved tree"});
    EXPECT_TRUE(sent_prefix("combo_lock_node " + kIpNode));
    EXPECT_EQ(solver.log_lines.back(),
              "  solve_partial failed: ERROR: solve_partial needs a solved tree  (the node lock at " + kIpNode +
                  " stays)");
    // The whole reply was read, and nothing behind it.
    EXPECT_EQ(solver.stdout_queue().try_pop().line, "next reply");
}

// A re-solve silent for longer than its wait is given up: the lock stays, and
// the answer keeps its form with a note after the duration.
TEST_F(OneNodePrune, AReSolveSilentTooLongIsGivenUpAndTheAnswerSaysSo) {
    script_node(kIpNode, {"c", "b90", "b120"});
    add_subtree("r:0:c", {"EV IP: 2"}, {"c", "b30"}, {0.5, 0.5});
    // A failed candidate is added so that the answer carries both notes, which fixes their order:
    // the unfinished re-solve first, then the failed sub-tree solves.
    add_failed_subtree();
    solver.on_send = nullptr;  // the re-solve never answers
    // Uses a silence limit of 1 second instead of the fixture's 0.05, since the limit itself
    // appears in the answer as "after 1 s".
    TurnPruner engine{solver, subs.factory(), EngineWaits{30, 3600, 1.0}};

    const Lines answer = engine.prune_node(kIpNode, 60, std::nullopt, false);
    ASSERT_EQ(answer.size(), 1u);
    // The duration is matched as any whole number of seconds, because this test really waits and
    // the measured time can vary.
    EXPECT_TRUE(std::regex_match(answer[0], std::regex(R"(Prune OK: b90 EV=2\.0 \(\d+s\) - the re-solve had not )"
                                                       R"(finished after 1 s without output - 1 of 2 sub-tree )"
                                                       R"(solves failed, see the log)")))
        << answer[0];
    EXPECT_TRUE(sent_prefix("combo_lock_node " + kIpNode));
    // Nothing is sent after the re-solve is given up; another command could get the late output of
    // the re-solve as its reply.
    EXPECT_EQ(solver.commands().back(), "solve_partial " + kIpNode);
    EXPECT_EQ(solver.given_up.size(), 1u);
    EXPECT_FALSE(solver.intercepting);
    EXPECT_TRUE(engine._resolve_given_up);
}

// Every read of the engine's own commands takes the rest of a late reply for
// itself, and only the tree rebuild may stay silent for longer than 30 s.
TEST_F(OneNodePrune, EveryReadConsumesALateRestAndOnlyTheRebuildWaitsLonger) {
    script_node(kIpNode, {"c", "b90", "b120"});
    // These flags make the driver load the whole tree before the rebuild, which brings in the
    // second command that has the long wait.
    solver.on("show_node r", {"r", "ROOT", "flags: FAST_LOAD"});
    add_subtree("r:0:c", {"EV IP: 2"}, {"c", "b30"}, {0.5, 0.5});
    add_subtree("r:0:c", {"EV IP: 1"}, {"c", "b60"}, {0.5, 0.5});
    ASSERT_EQ(pruner.prune_node(kIpNode, 60, std::nullopt, false), Lines{"Prune OK: b90 EV=2.0 (0s)"});
    for (const auto& s : solver.sent) {
        if (s.command == "solve_partial " + kIpNode) continue;  // read from the queue by the wait
        const bool long_wait = s.command == "load_all_nodes" || s.command == "rebuild_tree";
        // Any command added later with another limit fails here and is named by the message.
        EXPECT_EQ(s.timeout, long_wait ? 3600.0 : 30.0) << s.command;
        EXPECT_EQ(s.rest, CutShort::Resync) << s.command;
    }
    // Without this check the loop above would also pass if load_all_nodes had not been sent, and
    // its long wait would go untested.
    EXPECT_TRUE(has_line(solver.commands(), "load_all_nodes"));
}

// A main-solver reply that does not come whole within its wait ends the
// prune at that command, whatever guard lies on the way.
struct LateCase {
    // One command of the prune and the state reached when its reply fails to arrive. `started` and
    // `locked` describe that moment, so they have to be adjusted if the order of the steps
    // changes.
    const char* name;
    NodeDriver driver;
    const char* late;  // the command, or the prefix of one, that is answered late
    bool prefix;
    std::size_t started;  // extra solvers started by then
    bool locked;          // the node's strategy had been sent by then
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class LateMainReply : public OneNodePrune, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateMainReply, EndsThePruneAndChangesNothingAfter) {
    const LateCase& c = GetParam();
    script_node(kIpNode, {"c", "b90", "b120", "b180", "b240"});
    // With the screen threshold at 0 all four bets pass. That gives prune_node four candidates,
    // which is where the count of 4 in the late lock cases comes from.
    script_frequencies(kIpNode, {0.2, 0.2, 0.2, 0.2, 0.2});
    // The street root is locked, so its strategy is copied into every sub-tree.
    solver.on("show_locked_combos " + kTurnRoot, {numbers_line(filled(1.0))});
    solver.on("show_children " + kTurnRoot, {kTurnRoot + ":c", kTurnRoot + ":b60"});
    solver.on("show_strategy " + kTurnRoot, {block(0.5), block(0.5)});
    std::vector<std::shared_ptr<ScriptedExtraSolver>> extra;
    // One for each single size. A case that stops earlier uses fewer, and the rest are simply not
    // started.
    for (int i = 0; i < 4; ++i) extra.push_back(add_subtree("r:0:c", {"EV IP: 2"}, {"c", "b30"}, {0.5, 0.5}));
    const auto is_late = [&](const std::string& command) {
        return c.prefix ? command.rfind(c.late, 0) == 0 : command == c.late;
    };
    if (c.prefix) {
        solver.late_on_prefix(c.late, {"half a reply"});
    } else {
        // The complete reply scripted above is removed first, otherwise it would be delivered and
        // the command would not be late. "half a reply" is a cut-off answer: some text came, but
        // not its end.
        solver.forget(c.late).late_on(c.late, {"half a reply"});
    }

    // Only MainSolverLate is caught. An ordinary runtime error, or an answer line made from the
    // late reply, fails the test, so a catch inside a driver that swallows the timeout is noticed.
    try {
        (pruner.*c.driver)(kIpNode, 60, std::nullopt, false);
        ADD_FAILURE() << "no error";
    } catch (const MainSolverLate& e) {
        // Once the strategy was sent, the answer must not hide the lock.
        const std::string tail = c.locked ? "' in time: pruning stopped, the node lock at " + kIpNode +
                                                " stays and was not re-solved"
                                          : "' in time: pruning stopped, nothing more was changed";
        // The wording changes as soon as set_strategy has been sent, even if it was not answered:
        // the solver may have carried it out, so the message cannot claim that nothing was
        // changed.
        EXPECT_EQ(e.what(), "PioSolver did not answer '" + e.command() + tail);
    }

    // The late command is the last one the main solver got, and its read
    // takes the rest of the reply for itself.
    ASSERT_FALSE(solver.sent.empty());
    EXPECT_TRUE(is_late(solver.sent.back().command)) << solver.sent.back().command;
    EXPECT_EQ(solver.sent.back().rest, CutShort::Resync);
    // Sent exactly once, so a late command is not tried again.
    EXPECT_EQ(std::count_if(solver.sent.begin(), solver.sent.end(), [&](const auto& s) { return is_late(s.command); }),
              1);
    EXPECT_FALSE(sent_prefix("solve_partial"));
    ASSERT_EQ(subs.started_paths.size(), c.started);
    // The extra solvers already running are closed even though the exception leaves the driver
    // early. The index in the message tells which one was left open.
    for (std::size_t i = 0; i < c.started; ++i) EXPECT_EQ(extra[i]->close_count, 1) << i;
}

// The counts follow the order of the steps. Up to the walk along the line no extra solver runs.
// Ranges and upstream locks are read while the first sub-tree is being built, so there is 1. The
// lock follows after all 4 candidates are solved, and from set_strategy on the node counts as
// locked.
INSTANTIATE_TEST_SUITE_P(
    Commands, LateMainReply,
    ::testing::Values(
        LateCase{"NodeParameters", &TurnPruner::prune_node, "show_node r:0:c:c:7h:c", false, 0, false},
        LateCase{"BetSizeScreen", &TurnPruner::prune_node_2sizes, "show_range IP r:0:c:c:7h:c", false, 0, false},
        LateCase{"Rebuild", &TurnPruner::prune_node_3sizes, "rebuild_tree", false, 0, false},
        LateCase{"LineWalk", &TurnPruner::prune_node, "show_children r:0:c:c:7h:b60", false, 0, false},
        LateCase{"SubtreeRange", &TurnPruner::prune_node_2sizes, "show_range OOP r:0:c:c:7h", false, 1, false},
        LateCase{"UpstreamLockFirstRead", &TurnPruner::prune_node, "show_locked_combos r:0:c:c:7h", false, 1, false},
        LateCase{"UpstreamLockStrategy", &TurnPruner::prune_node_3sizes, "show_strategy r:0:c:c:7h", false, 1,
                 false},
        LateCase{"SetStrategy", &TurnPruner::prune_node, "set_strategy ", true, 4, true},
        LateCase{"ComboLock", &TurnPruner::prune_node, "combo_lock_node ", true, 4, true},
        LateCase{"RecalcAccuracy", &TurnPruner::prune_node, "set_recalc_accuracy ", true, 4, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OneNodePrune, RecalculationAccuraciesComeFromTheViewerSettings) {
    // Three values that differ from the defaults seen in the other tests (0.0025, 0.001, 0.0005).
    // They go into the solver's constructor, which is why this test builds its own solver and
    // pruner.
    ViewerSettings settings;
    settings.flop_recalc_acc = 0.01;
    settings.turn_recalc_acc = 1.0;
    settings.river_recalc_acc = 0.00002;
    ScriptedMainSolver main(settings);
    ScriptedSubSolverFactory extra;
    TurnPruner engine(main, extra.factory(), EngineWaits{30, 3600, 0.05});
    main.on("show_node " + kTurnRoot, {kTurnRoot, "OOP_DEC", "Ks 8d 2c 7h ", "60 60 0 "});
    main.on("show_children " + kTurnRoot, {kTurnRoot + ":c", kTurnRoot + ":b90", kTurnRoot + ":b120"});
    main.on_send = [&main](const std::string& command) {
        // A bare END is enough for success; the "ok!" line that the fixture pushes before it is
        // not required.
        if (command.rfind("solve_partial ", 0) == 0) main.stdout_queue().push("END");
    };
    for (int i = 0; i < 2; ++i) {
        auto sub = extra.add();
        sub->on("calc_results", {"EV OOP: 1"});
        sub->on("show_children r:0", {"r:0:c", "r:0:b90"});
        sub->on("show_strategy r:0", {block(0.5), block(0.5)});
    }
    EXPECT_EQ(engine.prune_node(kTurnRoot, 60, std::nullopt, false), Lines{"Prune OK: b90 EV=1.0 (0s)"});
    // The order is flop, turn, river. A whole number keeps its decimal (1.0) and 0.00002 is
    // written as 2e-05.
    EXPECT_TRUE(has_line(main.commands(), "set_recalc_accuracy 0.01 1.0 2e-05"));
    EXPECT_TRUE(has_line(main.log_lines, "set_recalc_accuracy 0.01 1.0 2e-05  (from pioviewer.settings)"));
}

TEST_F(OneNodePrune, ARebuildDoneOnceServesTheNextNode) {
    script_node(kIpNode, {"c", "b90", "b120"});
    // Two candidates in each of two prunes. The second prune solves its own sub-trees again; only
    // the rebuild is shared.
    for (int i = 0; i < 4; ++i) add_subtree("r:0:c", {"EV IP: 1"}, {"c", "b30"}, {0.5, 0.5});
    pruner.prune_node(kIpNode, 60, std::nullopt, false);
    pruner.prune_node(kIpNode, 60, std::nullopt, false);
    const Lines cmds = solver.commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "rebuild_tree"), 1);
    EXPECT_TRUE(has_line(solver.log_lines, "  rebuild_tree already done for this command: not repeated"));
}

TEST_F(OneNodePrune, AllRunoutsTryAFailedRebuildAgainAndThenKeepIt) {
    // Three runouts exist: the first card's rebuild fails, the next card's
    // succeeds, the last card finds it done.
    solver.on("show_node " + kTurnRoot, {kTurnRoot, "OOP_DEC", "Ks 8d 2c 7h ", "60 60 0 "});
    // Only these three turn cards have nodes in the tree. For any other card the main solver has
    // no scripted node, and the driver skips it.
    for (const char* card : {"2d", "7h", "As"}) {
        const std::string root = "r:0:c:c:" + std::string(card);
        const std::string node = root + ":c";
        solver.on("show_node " + root, {root, "OOP_DEC", "Ks 8d 2c " + std::string(card), "60 60 0 "});
        solver.on("show_node " + node, {node, "IP_DEC", "Ks 8d 2c " + std::string(card), "60 60 0 "});
        solver.on("show_children " + node, {node + ":c", node + ":b90", node + ":b120"});
    }
    // Replies to one command are used in the order they were scripted: the first rebuild is
    // refused, and the second attempt, for the next card, succeeds.
    solver.on("rebuild_tree", {"ERROR: rebuild refused"});
    solver.on("rebuild_tree", {"rebuild_tree ok!"});
    // Two candidates for each of the two cards that get past the rebuild. The card whose rebuild
    // fails starts no extra solver, so 4 are enough.
    for (int i = 0; i < 4; ++i) add_subtree("r:0:c", {"EV IP: 2.5"}, {"c", "b30"}, {0.5, 0.5});

    // 49 is the 52 cards less the three on the flop. Of the 47 skipped, 46 have no node and one is
    // the card with the refused rebuild, which is counted as a skip and not as an error.
    EXPECT_EQ(pruner.prune_all_runouts(kIpNode, 60, std::nullopt, false), Lines{"All runouts: 2/49 OK  47 skip"});

    const Lines cmds = solver.commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "rebuild_tree"), 2);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "solve_partial r:0:c:c:7h:c"), 1);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "solve_partial r:0:c:c:As:c"), 1);
    EXPECT_EQ(subs.started_paths.size(), 4u);
    EXPECT_TRUE(has_prefix(solver.log_lines, "  → ERROR: rebuild_tree failed - "));
    // The "already done" line has to stand between the two successes: the 7h prune did the rebuild
    // and the As prune relied on it.
    EXPECT_TRUE(in_order(solver.log_lines,
                         {"  → Prune OK: b90 EV=2.5 (0s)", "  rebuild_tree already done for this command: not repeated",
                          "  → Prune OK: b90 EV=2.5 (0s)", "All runouts completed: 2 OK  47 skip  0 err"}));
}

}  // namespace
}  // namespace qm
