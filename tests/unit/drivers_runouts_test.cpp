// The all-runouts drivers: which node under which card, the two screening
// commands, the three error guards, the counters and the summary answer.
// The one-node prunes are replaced by scripted answers, so what is tested
// here is the driver alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/sync.h"
#include "support/engine_tests.h"

namespace qm {
namespace {

// One call of a one-node prune, with all that it was given.
struct NodeCall {
    std::string method;
    std::string node;
    std::int64_t timeout;
    std::optional<double> accuracy;
    bool save;
};

// A TurnPruner whose one-node prunes answer from a script: by node, the
// default being a success line.
class ScriptedNodePrunes : public TurnPruner {
public:
    using TurnPruner::TurnPruner;

    AnswerLines prune_node(const std::string& node, std::int64_t t, std::optional<double> acc, bool save) override {
        return answer("prune_node", node, t, acc, save);
    }
    AnswerLines prune_node_2sizes(const std::string& node, std::int64_t t, std::optional<double> acc,
                                  bool save) override {
        return answer("prune_node_2sizes", node, t, acc, save);
    }
    AnswerLines prune_node_3sizes(const std::string& node, std::int64_t t, std::optional<double> acc,
                                  bool save) override {
        return answer("prune_node_3sizes", node, t, acc, save);
    }

    std::map<std::string, std::function<AnswerLines()>> answers;
    std::vector<NodeCall> calls;

private:
    AnswerLines answer(const char* method, const std::string& node, std::int64_t t, std::optional<double> acc,
                       bool save) {
        calls.push_back({method, node, t, acc, save});
        relay.log("    (one-node prune of " + node + ")");
        if (const auto it = answers.find(node); it != answers.end()) return it->second();
        return {"Prune OK: b66 EV=1.0 (0s)"};
    }
};

const std::string kFlop = "r:0:c:c";
const std::string kTurnNode = "r:0:c:c:7h:c";

// The street root's and the pruned node's show_node replies on the board Ks 8d 2c 7h.
void script_turn_params(ScriptedMainSolver& solver) {
    solver.on("show_node r:0:c:c:7h", {"r:0:c:c:7h", "OOP_DEC", "Ks 8d 2c 7h ", "60 60 0 "});
    solver.on("show_effective_stack", {"500"});
}

// A runout node with `bets` bet children beside a check.
void script_runout(ScriptedMainSolver& solver, const std::string& node, int bets) {
    solver.on("show_node " + node, {node, "IP_DEC", "Ks 8d 2c 7h ", "60 60 0 "});
    Lines children = {node + ":c"};
    for (int i = 0; i < bets; ++i) children.push_back(node + ":b" + std::to_string(50 + 25 * i));
    // Deeper ids and other nodes are not children of this node.
    children.push_back(node + ":c:b50");
    solver.on("show_children " + node, children);
}

// The turn node kTurnNode of a tree in which every runout has `bets` bet children.
struct Street {
    explicit Street(int bets) {
        script_turn_params(solver);
        for (const std::string& card : ALL_CARDS) script_runout(solver, kFlop + ":" + card + ":c", bets);
    }
    ScriptedMainSolver solver;
    ScriptedSubSolverFactory subs;
    ScriptedNodePrunes pruner{solver, subs.factory()};
};

bool has_prefix(const Lines& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

Lines runout_lines(const Lines& log) {
    Lines out;
    for (const std::string& line : log) {
        if (line.rfind("  show_node street_root", 0) == 0 || line.rfind("  show_node prune_root", 0) == 0 ||
            line.rfind("  show_effective_stack", 0) == 0 || line.rfind("  final parameters", 0) == 0) {
            continue;
        }
        out.push_back(line);
    }
    return out;
}

TEST(AllRunouts, EveryOutcomeCountsOnceAndTheLoopGoesOn) {
    ScriptedMainSolver solver;
    script_turn_params(solver);
    // A command answers its scripted steps in turn: these come first.
    solver.fail_on("show_node r:0:c:c:2d:c", "pipe closed");
    solver.on("show_node r:0:c:c:2h:c", {});
    solver.on("show_node r:0:c:c:2s:c", {"ERROR: no such node r:0:c:c:2s:c"});
    solver.fail_on("show_children r:0:c:c:3c:c", "pipe closed");
    script_runout(solver, "r:0:c:c:3d:c", 1);
    script_runout(solver, "r:0:c:c:3h:c", 0);
    for (const std::string& card : ALL_CARDS) script_runout(solver, kFlop + ":" + card + ":c", 2);
    ScriptedSubSolverFactory subs;
    ScriptedNodePrunes pruner(solver, subs.factory());
    pruner.answers["r:0:c:c:3s:c"] = [] { return AnswerLines{"SKIP: 1 bet sizes — nothing to prune"}; };
    pruner.answers["r:0:c:c:4c:c"] = [] { return AnswerLines{"ERROR: rebuild_tree failed - no memory"}; };
    pruner.answers["r:0:c:c:4d:c"] = []() -> AnswerLines { throw std::runtime_error("boom"); };
    pruner.answers["r:0:c:c:4h:c"] = [] { return AnswerLines{}; };

    EXPECT_EQ(pruner.prune_all_runouts(kTurnNode, 45, std::nullopt, true),
              Lines{"All runouts: 40/49 OK  8 skip  1 err"});

    // The one-node prune ran for every card that passed the screen, in card
    // order, the node's own card at its place, all with the same arguments.
    Lines pruned;
    for (const NodeCall& c : pruner.calls) {
        pruned.push_back(c.node);
        EXPECT_EQ(c.method, "prune_node");
        EXPECT_EQ(c.timeout, 45);
        EXPECT_EQ(c.accuracy, 0.1);
        EXPECT_TRUE(c.save);
    }
    ASSERT_EQ(pruned.size(), 49u - 6u);
    EXPECT_EQ(pruned.front(), "r:0:c:c:3s:c");
    EXPECT_NE(std::find(pruned.begin(), pruned.end(), kTurnNode), pruned.end());
    EXPECT_TRUE(std::is_sorted(pruned.begin(), pruned.end(), [](const std::string& a, const std::string& b) {
        auto index = [](const std::string& id) {
            const std::string card = id.substr(8, 2);
            return std::find(ALL_CARDS.begin(), ALL_CARDS.end(), card) - ALL_CARDS.begin();
        };
        return index(a) < index(b);
    }));

    const Lines log = runout_lines(solver.log_lines);
    const Lines head = {
        "All runouts [turn]: current card=7h  available=49  fixed=['2c', '8d', 'Ks']",
        "Template: r:0:c:c:7h:c  prefix=r:0:c:c  suffix=':c'",
        "[1/49] Runout 2d: r:0:c:c:2d:c",
        "  show_node error: pipe closed → skip",
        "[2/49] Runout 2h: r:0:c:c:2h:c",
        "  Node not found → skip",
        "[3/49] Runout 2s: r:0:c:c:2s:c",
        "  Node not found → skip",
        "[4/49] Runout 3c: r:0:c:c:3c:c",
        "  show_children error: pipe closed → skip",
        "[5/49] Runout 3d: r:0:c:c:3d:c",
        "  Only 1 bet sizes → skip (nothing to prune)",
        "[6/49] Runout 3h: r:0:c:c:3h:c",
        "  Only 0 bet sizes → skip (nothing to prune)",
        "[7/49] Runout 3s: r:0:c:c:3s:c",
        "    (one-node prune of r:0:c:c:3s:c)",
        "  → SKIP: 1 bet sizes — nothing to prune",
        "[8/49] Runout 4c: r:0:c:c:4c:c",
        "    (one-node prune of r:0:c:c:4c:c)",
        "  → ERROR: rebuild_tree failed - no memory",
        "[9/49] Runout 4d: r:0:c:c:4d:c",
        "    (one-node prune of r:0:c:c:4d:c)",
        "  prune_node error: boom",
        "[10/49] Runout 4h: r:0:c:c:4h:c",
        "    (one-node prune of r:0:c:c:4h:c)",
        "  → OK",
        "[11/49] Runout 4s: r:0:c:c:4s:c",
        "    (one-node prune of r:0:c:c:4s:c)",
        "  → Prune OK: b66 EV=1.0 (0s)",
    };
    ASSERT_GE(log.size(), head.size());
    EXPECT_EQ(Lines(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
    EXPECT_EQ(log.back(), "All runouts completed: 40 OK  8 skip  1 err");

    // Every command goes through cmd with its default wait (a failed send is never read).
    for (const auto& s : solver.sent) {
        if (s.command != "show_node r:0:c:c:2d:c" && s.command != "show_children r:0:c:c:3c:c") {
            EXPECT_EQ(s.timeout, 30.0) << s.command;
        }
    }
}

// The three all-runouts drivers differ in the threshold, the texts and the
// one-node prune they call.
struct RunoutsCase {
    const char* name;
    AnswerLines (TurnPruner::*driver)(const std::string&, std::int64_t, std::optional<double>, bool);
    int keep;
    const char* method;
    const char* title;
    const char* screen_line;  // for a runout with exactly `keep` bets
};

void PrintTo(const RunoutsCase& c, std::ostream* os) { *os << c.name; }

class AllRunoutsKinds : public ::testing::TestWithParam<RunoutsCase> {};

TEST_P(AllRunoutsKinds, ThresholdTextsAndDriver) {
    const RunoutsCase& k = GetParam();
    // A river node below a bet: only three runouts exist in this tree.
    const std::string node = "r:0:c:c:7h:c:c:Qd:b50";
    ScriptedMainSolver solver;
    solver.on("show_node r:0:c:c:7h:c:c:Qd", {"r:0:c:c:7h:c:c:Qd", "OOP_DEC", "Ks 8d 2c 7h Qd", "60 60 0"});
    script_runout(solver, node, k.keep + 1);                      // passes
    script_runout(solver, "r:0:c:c:7h:c:c:2d:b50", k.keep);       // screened out
    script_runout(solver, "r:0:c:c:7h:c:c:3c:b50", k.keep + 1);   // its prune raises
    ScriptedSubSolverFactory subs;
    ScriptedNodePrunes pruner(solver, subs.factory());
    pruner.answers["r:0:c:c:7h:c:c:3c:b50"] = []() -> AnswerLines { throw std::runtime_error(""); };

    const AnswerLines answer = (pruner.*k.driver)(node, 0, 1.0, false);

    EXPECT_EQ(answer, Lines{std::string(k.title) + ": 1/48 OK  46 skip  1 err"});
    ASSERT_EQ(pruner.calls.size(), 2u);
    EXPECT_EQ(pruner.calls[0].node, "r:0:c:c:7h:c:c:3c:b50");
    EXPECT_EQ(pruner.calls[1].node, node);
    for (const NodeCall& c : pruner.calls) {
        EXPECT_EQ(c.method, k.method);
        EXPECT_EQ(c.timeout, 0);
        EXPECT_EQ(c.accuracy, 1.0);
        EXPECT_FALSE(c.save);
    }
    const Lines log = runout_lines(solver.log_lines);
    ASSERT_GE(log.size(), 6u);
    EXPECT_EQ(log[0], std::string(k.title) + " [river]: current card=Qd  available=48  fixed=['2c', '7h', '8d', 'Ks']");
    EXPECT_EQ(log[1], "Template: " + node + "  prefix=r:0:c:c:7h:c:c  suffix=':b50'");
    EXPECT_EQ(log[2], "[1/48] Runout 2d: r:0:c:c:7h:c:c:2d:b50");
    EXPECT_EQ(log[3], k.screen_line);
    EXPECT_EQ(log[4], "[2/48] Runout 2h: r:0:c:c:7h:c:c:2h:b50");
    EXPECT_EQ(log[5], "  Node not found → skip");
    const auto has = [&](const std::string& line) { return std::find(log.begin(), log.end(), line) != log.end(); };
    // An error without text still names the prune that raised it.
    EXPECT_TRUE(has("  " + std::string(k.method) + " error: "));
    EXPECT_EQ(log.back(), std::string(k.title) + " completed: 1 OK  46 skip  1 err");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, AllRunoutsKinds,
    ::testing::Values(
        RunoutsCase{"one", &TurnPruner::prune_all_runouts, 1, "prune_node", "All runouts",
                    "  Only 1 bet sizes → skip (nothing to prune)"},
        RunoutsCase{"two", &TurnPruner::prune_all_runouts_2sizes, 2, "prune_node_2sizes", "All runouts 2-size",
                    "  2 bet sizes ≤ 2 → skip (nothing to prune)"},
        RunoutsCase{"three", &TurnPruner::prune_all_runouts_3sizes, 3, "prune_node_3sizes", "All runouts 3-size",
                    "  3 bet sizes ≤ 3 → skip (nothing to prune)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Once the main solver's output has ended or a write to it has failed, no
// later card is tried: each would only fail on a solver that is not there.
TEST(AllRunouts, StopsWhenTheMainSolverIsGone) {
    const struct {
        const char* name;
        std::function<void(Street&)> break_at_3h;
        const char* answer;
        const char* outcome_line;
        const char* closing_line;
    } cases[] = {
        {"the prune raises",
         [](Street& street) {
             street.pruner.answers["r:0:c:c:3h:c"] = [&street]() -> AnswerLines {
                 street.solver.gone = true;
                 throw std::runtime_error("PioSolver closed during solve_partial.");
             };
         },
         "All runouts: 5/49 OK  1 err", "  prune_node error: PioSolver closed during solve_partial.",
         "All runouts stopped: 5 OK  0 skip  1 err"},
        {"the screen cannot write",
         [](Street& street) {
             ScriptedMainSolver& solver = street.solver;
             solver.forget("show_node r:0:c:c:3h:c").fail_on("show_node r:0:c:c:3h:c", "Broken pipe");
             solver.on_send = [&solver](const std::string& command) {
                 if (command == "show_node r:0:c:c:3h:c") solver.gone = true;
             };
         },
         "All runouts: 5/49 OK  1 skip", "  show_node error: Broken pipe → skip",
         "All runouts stopped: 5 OK  1 skip  0 err"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Street street(2);
        const ScriptedMainSolver& solver = street.solver;
        c.break_at_3h(street);

        EXPECT_EQ(street.pruner.prune_all_runouts(kTurnNode, 60, std::nullopt, false), Lines{c.answer});

        // 2d 2h 2s 3c 3d were pruned, 3h broke, nothing after it was sent.
        EXPECT_EQ(solver.commands().back().rfind("show_", 0), 0u);
        EXPECT_NE(solver.commands().back().find("r:0:c:c:3h:c"), std::string::npos) << solver.commands().back();
        const Lines& log = solver.log_lines;
        ASSERT_GE(log.size(), 3u);
        EXPECT_EQ(Lines(log.end() - 3, log.end()),
                  (Lines{c.outcome_line, "  PioSolver is gone: the remaining 43 runouts are not tried",
                         c.closing_line}));
        EXPECT_FALSE(has_prefix(log, "[7/49]"));
    }
}

// A main-solver reply cut short stops the loop wherever it happens, as a
// solver that is gone does: the answer keeps the counts of the cards done
// and names the card and the command.
TEST(AllRunouts, ALateMainSolverReplyStopsTheLoopAndTheAnswerNamesTheCardAndTheCommand) {
    const struct {
        const char* name;
        std::function<void(Street&)> arrange;
        const char* last_command;
        std::size_t prunes;  // one-node prunes called
        const char* late;    // the command the answer names
    } cases[] = {
        {"show_node", [](Street& s) {
             s.solver.forget("show_node r:0:c:c:2s:c").late_on("show_node r:0:c:c:2s:c");
         }, "show_node r:0:c:c:2s:c", 2, "show_node r:0:c:c:2s:c"},
        {"show_children", [](Street& s) {
             s.solver.forget("show_children r:0:c:c:2s:c").late_on("show_children r:0:c:c:2s:c");
         }, "show_children r:0:c:c:2s:c", 2, "show_children r:0:c:c:2s:c"},
        {"the prune", [](Street& s) {
             s.pruner.answers["r:0:c:c:2s:c"] = []() -> AnswerLines { throw MainSolverLate("rebuild_tree"); };
         }, "show_children r:0:c:c:2s:c", 3, "rebuild_tree"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Street street(3);
        c.arrange(street);

        EXPECT_EQ(street.pruner.prune_all_runouts_2sizes(kTurnNode, 60, std::nullopt, false),
                  Lines{std::string("All runouts 2-size: 2/49 OK  1 err - stopped at 2s: PioSolver did not answer '") +
                        c.late + "' in time: pruning stopped, nothing more was changed"});

        EXPECT_EQ(street.solver.commands().back(), c.last_command);
        EXPECT_EQ(street.pruner.calls.size(), c.prunes);
        const Lines& log = street.solver.log_lines;
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(Lines(log.end() - 2, log.end()),
                  (Lines{"  PioSolver did not answer in time: the remaining 46 runouts are not tried",
                         "All runouts 2-size stopped: 2 OK  0 skip  1 err"}));
        EXPECT_FALSE(has_prefix(log, "[4/49]"));
    }
}

// A re-solve given up unfinished stops the loop too, since the main solver
// may still be busy with it; its card counts as pruned.
TEST(AllRunouts, AReSolveGivenUpUnfinishedStopsTheLoop) {
    Street street(3);
    ScriptedNodePrunes& pruner = street.pruner;
    pruner.answers["r:0:c:c:2s:c"] = [&pruner] {
        pruner._resolve_given_up = true;
        return AnswerLines{"Prune 2-size OK: b50+b75 EV=1.0 (5m 00s) - " + pruner._resolve_unfinished_text()};
    };

    EXPECT_EQ(pruner.prune_all_runouts_2sizes(kTurnNode, 60, std::nullopt, false),
              Lines{"All runouts 2-size: 3/49 OK - stopped at 2s: the re-solve had not finished after 300 s without "
                    "output"});
    EXPECT_EQ(pruner.calls.size(), 3u);
    const Lines& log = street.solver.log_lines;
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(Lines(log.end() - 2, log.end()),
              (Lines{"  PioSolver did not answer in time: the remaining 46 runouts are not tried",
                     "All runouts 2-size stopped: 3 OK  0 skip  0 err"}));
}

TEST(AllRunouts, AnswerNamesOnlyTheCountersThatAreNotZero) {
    struct Case {
        int failing;  // cards whose prune raises
        int skipping; // cards whose prune answers SKIP
        const char* answer;
    };
    const Case cases[] = {
        {0, 0, "All runouts: 49/49 OK"},
        {2, 0, "All runouts: 47/49 OK  2 err"},
        {0, 49, "All runouts: 0/49 OK  49 skip"},
    };
    for (const Case& c : cases) {
        Street street(2);
        ScriptedNodePrunes& pruner = street.pruner;
        int n = 0;
        for (const std::string& card : ALL_CARDS) {
            if (card == "2c" || card == "8d" || card == "Ks") continue;  // on the flop
            const std::string id = kFlop + ":" + card + ":c";
            if (n < c.failing) {
                pruner.answers[id] = []() -> AnswerLines { throw std::runtime_error("x"); };
            } else if (n < c.failing + c.skipping) {
                pruner.answers[id] = [] { return AnswerLines{"SKIP: x"}; };
            }
            ++n;
        }
        EXPECT_EQ(pruner.prune_all_runouts(kTurnNode, 60, std::nullopt, false), Lines{c.answer});
    }
}

TEST(AllRunouts, ErrorsBeforeTheLoopAndInterruptsLeaveTheDriver) {
    {
        // The node parameters cannot be read: nothing is caught.
        ScriptedMainSolver solver;
        solver.fail_on("show_node r:0:c:c:7h", "pipe closed");
        ScriptedSubSolverFactory subs;
        ScriptedNodePrunes pruner(solver, subs.factory());
        EXPECT_THROW(pruner.prune_all_runouts(kTurnNode, 60, std::nullopt, false), std::runtime_error);
        EXPECT_TRUE(pruner.calls.empty());
    }
    {
        // An interrupt during one card ends the whole command.
        ScriptedMainSolver solver;
        script_turn_params(solver);
        for (const std::string& card : ALL_CARDS) script_runout(solver, kFlop + ":" + card + ":c", 4);
        ScriptedSubSolverFactory subs;
        ScriptedNodePrunes pruner(solver, subs.factory());
        pruner.answers["r:0:c:c:3c:c"] = []() -> AnswerLines { throw Interrupted{}; };
        EXPECT_THROW(pruner.prune_all_runouts_3sizes(kTurnNode, 60, std::nullopt, false), Interrupted);
        ASSERT_FALSE(pruner.calls.empty());
        EXPECT_EQ(pruner.calls.back().node, "r:0:c:c:3c:c");
        EXPECT_EQ(solver.log_lines.back(), "    (one-node prune of r:0:c:c:3c:c)");
    }
}

}  // namespace
}  // namespace qm
