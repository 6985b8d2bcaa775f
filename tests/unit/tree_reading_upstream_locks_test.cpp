// Upstream node locks copied from the main tree into a sub-tree.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/engine_tests.h"
#include "text/text.h"

namespace qm {
namespace {

// The node of the main tree that corresponds to r:0 in the sub-tree. Ids below it keep their tail,
// so r:0:c:c:7d:c becomes r:0:c, with bet sizes converted on the way.
const std::string kStreetRoot = "r:0:c:c:7d";

// Lock values for 1326 combos with a single one set. One non-zero value is enough for the whole
// node to count as locked.
std::vector<double> one_locked() {
    std::vector<double> v = filled(0.0);
    v[17] = 1.0;
    return v;
}

// Child-major strategy of a two-child node: combo k of the first child plays
// (k % 4) / 4, the second child the rest.
std::vector<double> two_child_strategy() {
    // Holds 2 * 1326 = 2652 values, all of the first child and then all of the second. For k = 6
    // the first child gets 0.5 and the second 0.5; for k = 7 they get 0.75 and 0.25.
    std::vector<double> v;
    for (int child = 0; child < 2; ++child) {
        for (std::size_t k = 0; k < 1326; ++k) {
            const double first = static_cast<double>(k % 4) * 0.25;
            v.push_back(child == 0 ? first : 1.0 - first);
        }
    }
    // Seven decimals, so the command text must round to 0.123457. The second child keeps 0.75 for
    // this combo, so the pair no longer adds up to 1 and any rescaling of the values would show.
    v[5] = 0.1234567;
    return v;
}

// The same values as the set_strategy command must carry them.
std::string two_child_strategy_text() {
    // One row per child, indexed directly: no conditional picks the row.
    static const char* const values[2][4] = {{"0.000000", "0.250000", "0.500000", "0.750000"},
                                             {"1.000000", "0.750000", "0.500000", "0.250000"}};
    std::string out;
    for (std::size_t child = 0; child < 2; ++child) {
        for (std::size_t k = 0; k < 1326; ++k) {
            // Puts a space between values but none at either end, as the command is compared as
            // one exact string.
            if (!out.empty()) out += ' ';
            // The one value changed in two_child_strategy: first child, combo 5, rounded to six
            // decimals.
            out += child == 0 && k == 5 ? "0.123457" : values[child][k % 4];
        }
    }
    return out;
}

// A locked node with two children on both sides, everything answering well.
void install_good_node(ScriptedMainSolver& main, ScriptedExtraSolver& sub, const std::string& id,
                       const std::string& sub_id, const std::vector<std::string>& actions,
                       const std::vector<std::string>& sub_actions) {
    // The blank second line must not disturb the count of 1326 values.
    main.on("show_locked_combos " + id, {numbers_line(one_locked()), ""});
    ReplyLines children;
    // Mixes each child id with other lines, so the reader has to pick out the ids instead of
    // counting lines.
    for (const auto& a : actions) children.insert(children.end(), {"child:", id + ":" + a, "IP_DEC"});
    main.on("show_children " + id, children);
    std::vector<double> strategy = two_child_strategy();
    // One line per child, then three surplus numbers. The log therefore reports 2655 floats where
    // 2652 are expected, and the surplus must not reach set_strategy.
    ReplyLines strategy_reply = {numbers_line({strategy.begin(), strategy.begin() + 1326}),
                                 numbers_line({strategy.begin() + 1326, strategy.end()}), "9 9 9"};
    main.on("show_strategy " + id, strategy_reply);
    sub.on("show_node " + sub_id, {sub_id, "OOP_DEC", "Ks 7d 2c 3d ", "0 0 240 "});
    ReplyLines sub_children;
    // The sub-tree lists its children as bare ids. Their bet sizes may differ from those of the
    // main tree, for instance b20 against b40, since the check concerns the number of children.
    for (const auto& a : sub_actions) sub_children.push_back(sub_id + ":" + a);
    sub.on("show_children " + sub_id, sub_children);
    // Matched by prefix because the node id and the long list of values follow the command word.
    sub.on_prefix("set_strategy ", {"set_strategy ok!"});
    sub.on_prefix("combo_lock_node ", {"combo_lock_node ok!"});
}

// Gives both players the same contribution and sets no rake. The contribution and the stack are
// what a test varies for the mapping of bet sizes.
NodeParams params_of(double contrib, double stack) {
    NodeParams p;
    p.set_rake_frac(0.0).set_rake_cap(0.0).set_acting("OOP");
    p.set_pot(ChipCount::read(contrib), ChipCount::read(contrib), ChipCount::read(0));
    p.set_contrib_oop(ChipCount::read(contrib)).set_contrib_ip(ChipCount::read(contrib));
    p.set_stack(ChipCount::read(stack));
    return p;
}

// GoogleTest builds a new fixture for each test, so scripted replies, sent commands and log lines
// do not carry over.
struct LockFixture : ::testing::Test {
    ScriptedMainSolver main;
    ScriptedExtraSolver sub;
    ScriptedSubSolverFactory subs;
};

TEST_F(LockFixture, TwoLockedAncestorsAreCopiedStreetRootFirst) {
    install_good_node(main, sub, kStreetRoot, "r:0", {"b40", "c"}, {"b20", "c"});
    install_good_node(main, sub, kStreetRoot + ":c", "r:0:c", {"b50", "c"}, {"b30", "c"});
    TurnPruner pruner(main, subs.factory());

    // The target lies two steps below the street root, so the street root and its child c are
    // checked. The target itself is not read.
    pruner._apply_upstream_locks(sub, kStreetRoot, kStreetRoot + ":c:b50", params_of(20.7, 480.9));

    // Each node is read completely, in the order locks, children, strategy, before the next one is
    // started.
    EXPECT_EQ(main.commands(), (Lines{"show_locked_combos r:0:c:c:7d", "show_children r:0:c:c:7d",
                                      "show_strategy r:0:c:c:7d", "show_locked_combos r:0:c:c:7d:c",
                                      "show_children r:0:c:c:7d:c", "show_strategy r:0:c:c:7d:c"}));
    for (const auto& s : main.sent) EXPECT_EQ(s.timeout, 30.0);

    const std::string values = two_child_strategy_text();
    // All 1326 entries are 1 although only one combo was reported as locked: the copy locks the
    // entire sub-tree node.
    const std::string mask = text::join(Lines(1326, "1"), " ");
    // For each node the strategy is set before the lock, so what gets locked is the copied
    // strategy. The parent r:0 is finished before r:0:c is touched.
    EXPECT_EQ(sub.sent, (Lines{"show_node r:0", "show_children r:0", "set_strategy r:0 " + values,
                               "combo_lock_node r:0 " + mask, "show_node r:0:c", "show_children r:0:c",
                               "set_strategy r:0:c " + values, "combo_lock_node r:0:c " + mask}));

    EXPECT_EQ(main.log_lines,
              (Lines{"  Upstream lock: checking 2 node(s): ['r:0:c:c:7d', 'r:0:c:c:7d:c']",
                     "    show_locked_combos r:0:c:c:7d: 1326 values  non-zero=1",
                     "    → LOCKED: r:0:c:c:7d",
                     "    Strategy from r:0:c:c:7d: 2 children  2655 floats (expected 2652)",
                     "    Mapping: r:0:c:c:7d → r:0",
                     "    SubSolver children r:0: 2 (orig=2)",
                     "    Upstream lock applied: r:0:c:c:7d → r:0 ✓",
                     "    show_locked_combos r:0:c:c:7d:c: 1326 values  non-zero=1",
                     "    → LOCKED: r:0:c:c:7d:c",
                     "    Strategy from r:0:c:c:7d:c: 2 children  2655 floats (expected 2652)",
                     "    Mapping: r:0:c:c:7d:c → r:0:c",
                     "    SubSolver children r:0:c: 2 (orig=2)",
                     "    Upstream lock applied: r:0:c:c:7d:c → r:0:c ✓",
                     "  Upstream locks: found=2  applied=2"}));
}

// There is no ancestor to check when the target is the street root itself, nor when it does not
// lie below it, as with r:0:c. Both calls return without sending or logging anything.
TEST_F(LockFixture, TheStreetRootItselfChecksNothing) {
    TurnPruner pruner(main, subs.factory());
    pruner._apply_upstream_locks(sub, kStreetRoot, kStreetRoot, params_of(20, 480));
    pruner._apply_upstream_locks(sub, kStreetRoot, "r:0:c", params_of(20, 480));
    EXPECT_TRUE(main.sent.empty());
    EXPECT_TRUE(sub.sent.empty());
    EXPECT_TRUE(main.log_lines.empty());
}

// With empty parameters nothing is subtracted from the bet of 900, and the stack of 824 caps it,
// so b900 maps to b824.
TEST_F(LockFixture, MissingParametersMapWithNoContributionsAndStack824) {
    // All zeros, so the street root is read and skipped. Only the second node is found and
    // applied.
    main.on("show_locked_combos " + kStreetRoot, {numbers_line(filled(0.0))});
    install_good_node(main, sub, kStreetRoot + ":b900", "r:0:b824", {"b1000", "c"}, {"b824", "c"});
    TurnPruner pruner(main, subs.factory());
    pruner._apply_upstream_locks(sub, kStreetRoot, kStreetRoot + ":b900:c", NodeParams{});
    // Index 3 follows the checking line and the two lines of the skipped street root. The mapping
    // is at index 6, after the lines for the lock and the strategy.
    EXPECT_EQ(main.log_lines.at(3), "    show_locked_combos r:0:c:c:7d:b900: 1326 values  non-zero=1");
    EXPECT_EQ(main.log_lines.at(6), "    Mapping: r:0:c:c:7d:b900 → r:0:b824");
    EXPECT_EQ(main.log_lines.back(), "  Upstream locks: found=1  applied=1");
}

// One node, the street root, with one step going wrong.
struct SkipCase {
    const char* name;
    // Has to run before install_good_node, so that the faulty reply is the one served for its
    // command.
    std::function<void(ScriptedMainSolver&, ScriptedExtraSolver&)> arrange;  // before the good replies
    Lines node_log;                                                           // after the checking line
    // The last log line. It tells apart a run that found no lock from one that found a lock but
    // could not apply it.
    std::string closing;
    // Commands of more than two words are cut to their first word here, because the values of
    // set_strategy would fill pages.
    Lines sub_commands;
};

// A node counts as found once its lock is recognised, even if a later step of the copy fails.
const std::string kFound1Applied0 = "  Upstream locks: found=1  applied=0";
const std::string kNoLocks = "  No upstream locks in original tree";

std::vector<SkipCase> skip_cases() {
    const std::string head = "    show_locked_combos r:0:c:c:7d: ";
    // The log of a node up to the point where its lock is recognised; cases that fail while
    // reading children or strategy go on from here.
    const Lines locked = {head + "1326 values  non-zero=1", "    → LOCKED: r:0:c:c:7d"};
    // The log of a node whose main-tree side was read completely; cases that fail in the sub-tree
    // go on from here.
    const Lines read = {head + "1326 values  non-zero=1", "    → LOCKED: r:0:c:c:7d",
                        "    Strategy from r:0:c:c:7d: 2 children  2655 floats (expected 2652)",
                        "    Mapping: r:0:c:c:7d → r:0"};
    // Takes the first list by value, so the shared beginnings above stay unchanged for the next
    // case.
    auto plus = [](Lines a, const Lines& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The returned function holds its own copy of the reply, because it is called long after
    // skip_cases has returned.
    auto lock_reply = [](ReplyLines reply) {
        return [reply](ScriptedMainSolver& m, ScriptedExtraSolver&) { m.on("show_locked_combos r:0:c:c:7d", reply); };
    };
    std::vector<double> nan_one = filled(0.0);
    // NaN compares unequal to zero, so this single value makes the node count as locked, while
    // negative zero in another case does not.
    nan_one[3] = std::numeric_limits<double>::quiet_NaN();
    // The cases follow the order of the steps: lock values, children, strategy, sub-tree node,
    // child count, set_strategy, combo_lock_node. The later the step that fails, the more commands
    // the sub-solver has received. An ERROR line in the lock reply wins even when 1326 valid
    // values follow it.
    return {
        {"first_command_raises",
         [](ScriptedMainSolver& m, ScriptedExtraSolver&) { m.fail_on("show_locked_combos r:0:c:c:7d", "pipe closed"); },
         {"    show_locked_combos r:0:c:c:7d: exception (pipe closed) → skip"}, kNoLocks, {}},
        {"error_reply", lock_reply({"ERROR: show_locked_combos incorrect node", numbers_line(one_locked())}),
         {head + "error → skip"}, kNoLocks, {}},
        {"too_few_values", lock_reply({numbers_line(filled(1.0, 1325))}),
         {head + "1325 values  non-zero=1325", "    → unexpected response (expected 1326) → skip"}, kNoLocks, {}},
        {"too_many_values", lock_reply({numbers_line(filled(0.0, 1327))}),
         {head + "1327 values  non-zero=0", "    → unexpected response (expected 1326) → skip"}, kNoLocks, {}},
        {"all_zero", lock_reply({numbers_line(filled(0.0)), ""}),
         {head + "1326 values  non-zero=0", "    → node not locked → skip"}, kNoLocks, {}},
        {"negative_zeros_are_zeros", lock_reply({numbers_line(filled(-0.0))}),
         {head + "1326 values  non-zero=0", "    → node not locked → skip"}, kNoLocks, {}},
        {"nan_counts_as_locked_words_are_skipped",
         lock_reply({"locked combos of r:0:c:c:7d", numbers_line(nan_one), "end"}),
         plus(read, {"    SubSolver children r:0: 2 (orig=2)", "    Upstream lock applied: r:0:c:c:7d → r:0 ✓"}),
         "  Upstream locks: found=1  applied=1",
         {"show_node r:0", "show_children r:0", "set_strategy", "combo_lock_node"}},
        {"no_children",
         [](ScriptedMainSolver& m, ScriptedExtraSolver&) { m.on("show_children r:0:c:c:7d", {"ERROR: bad"}); },
         plus(locked, {"    WARN: no children for r:0:c:c:7d → skip"}), kFound1Applied0, {}},
        {"incomplete_strategy",
         [](ScriptedMainSolver& m, ScriptedExtraSolver&) {
             // One value short of 2652. Surplus values are dropped, but a missing one cannot be
             // filled in, so the node is skipped before the sub-solver is asked anything.
             m.on("show_strategy r:0:c:c:7d", {numbers_line(filled(0.5, 2651))});
         },
         plus(locked, {"    Strategy from r:0:c:c:7d: 2 children  2651 floats (expected 2652)",
                       "    WARN: incomplete strategy → skip"}),
         kFound1Applied0, {}},
        {"sub_node_missing", [](ScriptedMainSolver&, ScriptedExtraSolver& s) { s.on("show_node r:0", {}); },
         plus(read, {"    WARN: r:0 not found in SubSolver → skip"}), kFound1Applied0, {"show_node r:0"}},
        {"sub_node_error",
         [](ScriptedMainSolver&, ScriptedExtraSolver& s) { s.on("show_node r:0", {"ERROR: show_node incorrect node"}); },
         plus(read, {"    WARN: r:0 not found in SubSolver → skip"}), kFound1Applied0, {"show_node r:0"}},
        {"different_child_count",
         [](ScriptedMainSolver&, ScriptedExtraSolver& s) {
             // Four lines but three children: r:0:c:b20 is a grandchild of r:0 and must not be
             // counted. Three against two in the main tree ends the copy before any strategy is
             // set.
             s.on("show_children r:0", {"r:0:b20", "r:0:b40", "r:0:c", "r:0:c:b20"});
         },
         plus(read, {"    SubSolver children r:0: 3 (orig=2)", "    WARN: different child count → skip"}),
         kFound1Applied0, {"show_node r:0", "show_children r:0"}},
        {"set_strategy_refused",
         [](ScriptedMainSolver&, ScriptedExtraSolver& s) { s.on_prefix("set_strategy r:0 ", {"ERROR: set_strategy it's wrong"}); },
         plus(read, {"    SubSolver children r:0: 2 (orig=2)",
                     "    WARN set_strategy r:0: [\"ERROR: set_strategy it's wrong\"] → skip"}),
         kFound1Applied0, {"show_node r:0", "show_children r:0", "set_strategy"}},
        {"combo_lock_refused",
         [](ScriptedMainSolver&, ScriptedExtraSolver& s) {
             // One ERROR line makes the whole reply a refusal, although an ok line follows it. By
             // then set_strategy has already been accepted, yet the node is not counted as
             // applied.
             s.on_prefix("combo_lock_node r:0 ", {"ERROR: combo_lock_node bad", "combo_lock_node ok!"});
         },
         plus(read, {"    SubSolver children r:0: 2 (orig=2)",
                     "    WARN combo_lock_node r:0: ['ERROR: combo_lock_node bad', 'combo_lock_node ok!']"}),
         kFound1Applied0, {"show_node r:0", "show_children r:0", "set_strategy", "combo_lock_node"}},
    };
}

void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }

class UpstreamLockSkips : public ::testing::TestWithParam<SkipCase> {};

// Checks one ancestor with one faulty step. No exception may leave the call, and the log must hold
// the opening line, the lines of the node and the closing line.
TEST_P(UpstreamLockSkips, LogsTheSkipAndGoesOn) {
    const SkipCase& c = GetParam();
    ScriptedMainSolver main;
    ScriptedExtraSolver sub;
    c.arrange(main, sub);
    // Answers the remaining steps well, so the faulty reply is the sole reason for a skip.
    install_good_node(main, sub, kStreetRoot, "r:0", {"b40", "c"}, {"b20", "c"});
    ScriptedSubSolverFactory subs;
    TurnPruner pruner(main, subs.factory());

    // The target is a direct child of the street root, which leaves the street root as the only
    // node to check.
    pruner._apply_upstream_locks(sub, kStreetRoot, kStreetRoot + ":b40", params_of(20, 480));

    Lines expected = {"  Upstream lock: checking 1 node(s): ['r:0:c:c:7d']"};
    expected.insert(expected.end(), c.node_log.begin(), c.node_log.end());
    expected.push_back(c.closing);
    EXPECT_EQ(main.log_lines, expected);
    Lines sub_words;
    for (const std::string& s : sub.sent) {
        const auto words = text::split_ws(s);
        // Keeps "show_node r:0" whole, as it has two words, but shortens "set_strategy r:0 ..." to
        // its first word.
        sub_words.push_back(words.size() > 2 ? std::string(words[0]) : s);
    }
    EXPECT_EQ(sub_words, c.sub_commands);
}

INSTANTIATE_TEST_SUITE_P(Cases, UpstreamLockSkips, ::testing::ValuesIn(skip_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The street root answers with an error and is passed over. The closing line says found=1 because
// a node whose lock values could not be read is not counted as found.
TEST_F(LockFixture, ASkippedNodeDoesNotStopTheNext) {
    main.on("show_locked_combos " + kStreetRoot, {"ERROR: show_locked_combos incorrect node"});
    install_good_node(main, sub, kStreetRoot + ":c", "r:0:c", {"b50", "c"}, {"b30", "c"});
    TurnPruner pruner(main, subs.factory());
    pruner._apply_upstream_locks(sub, kStreetRoot, kStreetRoot + ":c:b50", params_of(20, 480));
    EXPECT_EQ(main.log_lines.at(1), "    show_locked_combos r:0:c:c:7d: error → skip");
    EXPECT_EQ(main.log_lines.back(), "  Upstream locks: found=1  applied=1");
    // Stops the test here if commands are missing, since the next line reads the fourth one.
    ASSERT_EQ(sub.sent.size(), 4u);
    // The 20 characters include the colon after r:0, which shows that the lock went to a node
    // below r:0 and not to r:0 itself.
    EXPECT_EQ(sub.sent[3].substr(0, 20), "combo_lock_node r:0:");
}

// The guard of the first read takes errors, not a reply the main solver
// did not finish in time: that ends the whole prune.
TEST_F(LockFixture, ALateLockReadPassesTheGuard) {
    // Scripts a reply that misses its deadline. An ordinary exception at this same command is
    // logged and skipped, but MainSolverLate must leave the call, with no second node read and
    // nothing sent to the sub-solver.
    main.late_on("show_locked_combos " + kStreetRoot, {"0 0 0"});
    install_good_node(main, sub, kStreetRoot + ":c", "r:0:c", {"b50", "c"}, {"b30", "c"});
    TurnPruner pruner(main, subs.factory());
    EXPECT_THROW(pruner._apply_upstream_locks(sub, kStreetRoot, kStreetRoot + ":c:b50", params_of(20, 480)),
                 MainSolverLate);
    EXPECT_EQ(main.commands(), Lines{"show_locked_combos " + kStreetRoot});
    EXPECT_TRUE(sub.sent.empty());
}

// Only an ERROR or empty reply to show_node leads to a skip. An exception from the sub-solver at
// this step ends the whole copy, even though the second node could have been answered.
TEST_F(LockFixture, AnUnguardedErrorLeavesAtOnce) {
    sub.fail_on("show_node r:0", "extra solver gone");
    install_good_node(main, sub, kStreetRoot, "r:0", {"b40", "c"}, {"b20", "c"});
    install_good_node(main, sub, kStreetRoot + ":c", "r:0:c", {"b50", "c"}, {"b30", "c"});
    TurnPruner pruner(main, subs.factory());
    EXPECT_THROW(pruner._apply_upstream_locks(sub, kStreetRoot, kStreetRoot + ":c:b50", params_of(20, 480)),
                 std::runtime_error);
    EXPECT_EQ(main.log_lines.back(), "    Mapping: r:0:c:c:7d → r:0");  // no closing line
    EXPECT_EQ(main.commands().size(), 3u);                              // the second node is never read
}

}  // namespace
}  // namespace qm
