// The once-per-command tree rebuild: attempts, full loads, both error texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/engine_tests.h"
#include "text/text.h"

namespace qm {
namespace {

// Stands in each expected failure message after " | ", whether the rebuild or the full load
// failed. The two tails below are appended straight after it.
const std::string kCancel = "PRUNING CANCELLED: the solution has NOT been modified";
// Appended only where load_all_nodes itself failed. It starts with ". " because it continues the
// sentence in kCancel without a separator.
const std::string kFullLoadTail =
    ". In PioViewer set Configuration > Solver Settings > 'In what mode should the saves be loaded?' to Full, "
    "then open the file again.";
// Follows kCancel when a v4_small rebuild ran out of memory, even if a later attempt failed for
// another reason. A full load that runs out of memory gets its own wording instead.
const std::string kRam = " (tree too large for available RAM)";
// The rebuild reply that triggers a full load and a second attempt. Its apostrophe matters too:
// the logged list then quotes the line with double quotes, so the cases build that text with
// shown().
const std::string kComplaint = "ERROR: FAST_LOAD_ERROR Can't do that on partially loaded tree - please call load_all_nodes";

const ReplyLines kRootPlain = {"r", "ROOT", "Ks 7d 2c ", "0 0 60 ", "1 children", "flags: PIO_CFR ", ""};
// Differs from kRootPlain only in the flags line, which is indented and carries FAST_LOAD as a
// separate last word. That word is enough to make the load come before the first rebuild.
const ReplyLines kRootFast = {"r", "ROOT", "Ks 7d 2c ", "0 0 60 ", "1 children", "  flags: PIO_CFR FAST_LOAD ", ""};

// Formats one reply line as the log shows it, brackets and quotes included. Using the list
// formatter keeps the expected text right for lines with an apostrophe, such as kComplaint.
std::string shown(const std::string& line) { return text::list_repr({line}); }

// The root, loads and rebuilds script the solver; commands, ok, message and log are what the call
// must produce. The last two fields are settings with defaults, so a case can leave them out of
// its braces.
struct RebuildCase {
    const char* name;
    ReplyLines root;
    // An empty outer list scripts no reply at all, while {{}} scripts one reply without lines. The
    // two mean different things here, as the silent cases show.
    std::vector<ReplyLines> loads;     // replies to load_all_nodes, in turn
    std::vector<ReplyLines> rebuilds;  // replies to rebuild_tree, in turn
    std::vector<std::string> commands;
    bool ok;
    // Empty on success, even when earlier attempts failed before the one that worked.
    std::string message;
    std::vector<std::string> log;
    std::string primary = "v4_small";
    // The algorithm tried after an out-of-memory failure. Only the loop over "v4_small" and ""
    // changes it.
    std::string backup = "original_pio";
};

std::vector<RebuildCase> rebuild_cases() {
    // Memory failure with the ERROR prefix. Another case uses the words alone in mixed case, which
    // must be recognised as well.
    const std::string oom = "ERROR: rebuild_tree not enough memory";
    std::vector<RebuildCase> cases;
    // The shortest path: the root is read first to look for the fast-load flag, then the algorithm
    // is set, then one rebuild is sent.
    cases.push_back({"primary_succeeds",
                     kRootPlain,
                     {},
                     {{"rebuild_tree ok!"}},
                     {"show_node r", "set_algorithm v4_small", "rebuild_tree"},
                     true,
                     "",
                     {"  set_algorithm v4_small", "  rebuild_tree (v4_small) -> ['rebuild_tree ok!']"}});
    // Neither the root nor the rebuild answers with any line. No flags line means no full load,
    // and an empty rebuild reply is a success that the log shows as "ok" instead of an empty list.
    cases.push_back({"silent_rebuild_is_success",
                     {},
                     {},
                     {{}},
                     {"show_node r", "set_algorithm v4_small", "rebuild_tree"},
                     true,
                     "",
                     {"  set_algorithm v4_small", "  rebuild_tree (v4_small) -> ok"}});
    // The search for ERROR is case-sensitive, so a line starting with "error:" does not turn the
    // reply into a failure.
    cases.push_back({"lower_case_error_is_no_failure",
                     kRootPlain,
                     {},
                     {{"error: odd", "rebuild_tree ok!"}},
                     {"show_node r", "set_algorithm v4_small", "rebuild_tree"},
                     true,
                     "",
                     {"  set_algorithm v4_small", "  rebuild_tree (v4_small) -> ['error: odd', 'rebuild_tree ok!']"}});
    // Running out of memory is what brings in the backup. It needs its own set_algorithm before
    // the second rebuild, and its success leaves the message empty although the first attempt
    // failed.
    cases.push_back({"out_of_memory_then_backup_succeeds",
                     kRootPlain,
                     {},
                     {{oom}, {"rebuild_tree ok!"}},
                     {"show_node r", "set_algorithm v4_small", "rebuild_tree", "set_algorithm original_pio",
                      "rebuild_tree"},
                     true,
                     "",
                     {"  set_algorithm v4_small", "  rebuild_tree (v4_small) -> " + shown(oom),
                      "  [MEM] v4_small: not enough memory, retrying with original_pio (BackupPostflopAlgorithm)",
                      "  set_algorithm original_pio", "  rebuild_tree (backup original_pio) -> ['rebuild_tree ok!']"}});
    {
        // Mixed-case memory words without ERROR count as failed; the RAM
        // remark comes from the first attempt although the last one failed otherwise.
        const std::string message = "ERROR: rebuild_tree failed - v4_small: Not Enough Memory; backup original_pio: "
                                    "ERROR: rebuild_tree incorrect tree | " + kCancel + kRam;
        // The message lists the attempts in the order they ran, joined by "; ", each with its
        // label. The log keeps each full reply and ends with the same message behind [FATAL].
        cases.push_back({"out_of_memory_then_backup_fails_otherwise",
                         kRootPlain,
                         {},
                         {{"Not Enough Memory"}, {"ERROR: rebuild_tree incorrect tree"}},
                         {"show_node r", "set_algorithm v4_small", "rebuild_tree", "set_algorithm original_pio",
                          "rebuild_tree"},
                         false,
                         message,
                         {"  set_algorithm v4_small", "  rebuild_tree (v4_small) -> ['Not Enough Memory']",
                          "  [MEM] v4_small: not enough memory, retrying with original_pio (BackupPostflopAlgorithm)",
                          "  set_algorithm original_pio",
                          "  rebuild_tree (backup original_pio) -> ['ERROR: rebuild_tree incorrect tree']",
                          "  [FATAL] " + message}});
    }
    // A backup equal to the primary, or none, would repeat the same failure or name no algorithm.
    // Both therefore stop after one rebuild, without the [MEM] line, yet still with the RAM
    // remark.
    for (const std::string backup : {"v4_small", ""}) {
        const std::string message = "ERROR: rebuild_tree failed - v4_small: " + oom + " | " + kCancel + kRam;
        RebuildCase c{backup.empty() ? "out_of_memory_without_backup" : "out_of_memory_backup_same_as_primary",
                      kRootPlain,
                      {},
                      {{oom}},
                      {"show_node r", "set_algorithm v4_small", "rebuild_tree"},
                      false,
                      message,
                      {"  set_algorithm v4_small", "  rebuild_tree (v4_small) -> " + shown(oom), "  [FATAL] " + message}};
        // Set after the braces because the field comes last and the initializer above leaves it at
        // its default.
        c.backup = backup;
        cases.push_back(c);
    }
    // After the full load the algorithm is set again before the rebuild is repeated. The label
    // "v4_small after load_all_nodes" tells this attempt from the first one in the log.
    cases.push_back({"fast_load_complaint_then_full_load_then_success",
                     kRootPlain,
                     {{"load_all_nodes ok!"}},
                     {{kComplaint}, {"rebuild_tree ok!"}},
                     {"show_node r", "set_algorithm v4_small", "rebuild_tree", "load_all_nodes",
                      "set_algorithm v4_small", "rebuild_tree"},
                     true,
                     "",
                     {"  set_algorithm v4_small", "  rebuild_tree (v4_small) -> " + shown(kComplaint),
                      "  rebuild_tree refused a partially loaded tree: load_all_nodes",
                      "  load_all_nodes -> ['load_all_nodes ok!']", "  set_algorithm v4_small",
                      "  rebuild_tree (v4_small after load_all_nodes) -> ['rebuild_tree ok!']"}});
    // Both recoveries in one call: the complaint leads to a full load, and the out-of-memory reply
    // to the repeated rebuild then leads to the backup. That makes three rebuilds but one load.
    cases.push_back({"fast_load_complaint_then_out_of_memory_then_backup",
                     kRootPlain,
                     {{"load_all_nodes ok!"}},
                     {{kComplaint}, {oom}, {"rebuild_tree ok!"}},
                     {"show_node r", "set_algorithm v4_small", "rebuild_tree", "load_all_nodes",
                      "set_algorithm v4_small", "rebuild_tree", "set_algorithm original_pio", "rebuild_tree"},
                     true,
                     "",
                     {"  set_algorithm v4_small", "  rebuild_tree (v4_small) -> " + shown(kComplaint),
                      "  rebuild_tree refused a partially loaded tree: load_all_nodes",
                      "  load_all_nodes -> ['load_all_nodes ok!']", "  set_algorithm v4_small",
                      "  rebuild_tree (v4_small after load_all_nodes) -> " + shown(oom),
                      "  [MEM] v4_small: not enough memory, retrying with original_pio (BackupPostflopAlgorithm)",
                      "  set_algorithm original_pio", "  rebuild_tree (backup original_pio) -> ['rebuild_tree ok!']"}});
    {
        // Here the memory failure is the middle attempt, neither the first nor the last, and the
        // RAM remark still appears. All three attempts are named, each with its own error.
        const std::string message = "ERROR: rebuild_tree failed - v4_small: " + kComplaint +
                                    "; v4_small after load_all_nodes: " + oom +
                                    "; backup original_pio: ERROR: still broken | " + kCancel + kRam;
        cases.push_back({"three_attempts_all_failing",
                         kRootPlain,
                         {{"load_all_nodes ok!"}},
                         {{kComplaint}, {oom}, {"ERROR: still broken"}},
                         {"show_node r", "set_algorithm v4_small", "rebuild_tree", "load_all_nodes",
                          "set_algorithm v4_small", "rebuild_tree", "set_algorithm original_pio", "rebuild_tree"},
                         false,
                         message,
                         {"  set_algorithm v4_small", "  rebuild_tree (v4_small) -> " + shown(kComplaint),
                          "  rebuild_tree refused a partially loaded tree: load_all_nodes",
                          "  load_all_nodes -> ['load_all_nodes ok!']", "  set_algorithm v4_small",
                          "  rebuild_tree (v4_small after load_all_nodes) -> " + shown(oom),
                          "  [MEM] v4_small: not enough memory, retrying with original_pio (BackupPostflopAlgorithm)",
                          "  set_algorithm original_pio",
                          "  rebuild_tree (backup original_pio) -> ['ERROR: still broken']", "  [FATAL] " + message}});
    }
    {
        // Loaded in advance: a later complaint brings no second load.
        const std::string message = "ERROR: rebuild_tree failed - v4_small: " + kComplaint + " | " + kCancel;
        // The empty load reply counts as success and is logged as "ok". The complaint that follows
        // is not a memory failure, so no backup is tried either and the call ends after one
        // rebuild.
        cases.push_back({"fast_load_flag_loads_first_and_only_once",
                         kRootFast,
                         {{}},
                         {{kComplaint}},
                         {"show_node r", "load_all_nodes", "set_algorithm v4_small", "rebuild_tree"},
                         false,
                         message,
                         {"  tree fast-loaded by PioViewer (FAST_LOAD): load_all_nodes", "  load_all_nodes -> ok",
                          "  set_algorithm v4_small", "  rebuild_tree (v4_small) -> " + shown(kComplaint),
                          "  [FATAL] " + message}});
    }
    {
        // A failed load has its own opening text in place of "rebuild_tree failed", and it ends
        // with the hint about the viewer setting.
        const std::string message = "ERROR: the solution was opened with fast load and load_all_nodes failed - "
                                    "ERROR: load_all_nodes failed | " + kCancel + kFullLoadTail;
        // The call stops at the failed load: no algorithm is set and no rebuild is sent, which is
        // why no rebuild reply is scripted.
        cases.push_back({"fast_load_flag_and_full_load_fails",
                         kRootFast,
                         {{"ERROR: load_all_nodes failed"}},
                         {},
                         {"show_node r", "load_all_nodes"},
                         false,
                         message,
                         {"  tree fast-loaded by PioViewer (FAST_LOAD): load_all_nodes",
                          "  load_all_nodes -> ['ERROR: load_all_nodes failed']", "  [FATAL] " + message}});
    }
    {
        // Memory words in the load reply, in upper case here, add the reason in brackets. The
        // blank first line is missing from this message but stays in the logged list.
        const std::string message = "ERROR: the solution was opened with fast load and load_all_nodes failed "
                                    "(not enough RAM to load the whole tree) - NOT ENOUGH MEMORY to load | " +
                                    kCancel + kFullLoadTail;
        // The backup answers a rebuild that ran out of memory, not a load that did. The commands
        // therefore end with load_all_nodes, and there is no [MEM] line.
        cases.push_back({"complaint_then_full_load_out_of_memory_ends_without_backup",
                         kRootPlain,
                         {{"", "NOT ENOUGH MEMORY to load"}},
                         {{kComplaint}},
                         {"show_node r", "set_algorithm v4_small", "rebuild_tree", "load_all_nodes"},
                         false,
                         message,
                         {"  set_algorithm v4_small", "  rebuild_tree (v4_small) -> " + shown(kComplaint),
                          "  rebuild_tree refused a partially loaded tree: load_all_nodes",
                          "  load_all_nodes -> ['', 'NOT ENOUGH MEMORY to load']", "  [FATAL] " + message}});
    }
    {
        // Blank lines are left out of the summary, which keeps its first 200 characters.
        const std::string a(150, 'a');
        // The first line takes 150 characters and "; " two more, which leaves 200 - 152 = 48 for
        // this one. ERROR stands only in the third line of the reply, so all lines must be
        // searched, and the log still shows them uncut.
        const std::string b = "ERROR " + std::string(144, 'b');
        const std::string message = "ERROR: rebuild_tree failed - v4_small: " + a + "; " + b.substr(0, 48) + " | " + kCancel;
        cases.push_back({"summary_cut_at_200_characters",
                         kRootPlain,
                         {},
                         {{a, "   ", b}},
                         {"show_node r", "set_algorithm v4_small", "rebuild_tree"},
                         false,
                         message,
                         {"  set_algorithm v4_small", "  rebuild_tree (v4_small) -> ['" + a + "', '   ', '" + b + "']",
                          "  [FATAL] " + message}});
    }
    {
        // Characters, not bytes: 200 two-byte letters stay whole.
        std::string wide;
        // Makes 250 letters of two bytes each, well past the limit whether it is counted in
        // characters or in bytes.
        for (int i = 0; i < 250; ++i) wide += "\xc3\xa9";  // é
        const std::string line = "ERROR " + wide;
        // "ERROR " uses 6 of the 200 characters, so 194 letters remain, which is 194 * 2 = 388
        // bytes and 394 in all. Cutting at 200 bytes would keep just 97 letters.
        const std::string message =
            "ERROR: rebuild_tree failed - v4_small: " + line.substr(0, 6 + 194 * 2) + " | " + kCancel;
        cases.push_back({"summary_counts_characters",
                         kRootPlain,
                         {},
                         {{line}},
                         {"show_node r", "set_algorithm v4_small", "rebuild_tree"},
                         false,
                         message,
                         {"  set_algorithm v4_small", "  rebuild_tree (v4_small) -> " + shown(line),
                          "  [FATAL] " + message}});
    }
    return cases;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RebuildCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const RebuildCase& c, std::ostream* os) { *os << c.name; }

class RebuildAttempts : public ::testing::TestWithParam<RebuildCase> {};

// Runs one row: scripts the solver, makes a single rebuild call, then compares the result, the
// stored flag, the commands, the log and the timeouts. Commands and log are compared whole, so an
// extra, missing or reordered line fails the case.
TEST_P(RebuildAttempts, SendsLogsAndAnswersAsExpected) {
    const RebuildCase& c = GetParam();
    ViewerSettings settings;
    settings.default_algorithm = c.primary;
    settings.backup_algorithm = c.backup;
    ScriptedMainSolver solver(settings);
    solver.on("show_node r", c.root);
    // Each call queues one more reply for the same command, so the order in the case is the order
    // in which the attempts receive them.
    for (const ReplyLines& r : c.loads) solver.on("load_all_nodes", r);
    for (const ReplyLines& r : c.rebuilds) solver.on("rebuild_tree", r);
    // Matches by prefix, because the command ends with the name of either the primary or the
    // backup.
    solver.on_prefix("set_algorithm ", {"set_algorithm ok!"});
    ScriptedSubSolverFactory subs;
    TurnPruner pruner(solver, subs.factory());

    const RebuildResult result = pruner._rebuild_tree_with_backup();

    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(result.message, c.message);
    // The flag must follow the outcome. It makes later calls return early, so setting it after a
    // failure would hide a tree that was not rebuilt.
    EXPECT_EQ(pruner._tree_rebuilt, c.ok);
    EXPECT_EQ(solver.commands(), c.commands);
    EXPECT_EQ(solver.log_lines, c.log);
    for (const test::SentCommand& s : solver.sent) {
        // The two commands that work on the whole tree get the long timeout of 3600.0; show_node
        // and set_algorithm keep 30.0.
        const bool long_wait = s.command == "load_all_nodes" || s.command == "rebuild_tree";
        EXPECT_EQ(s.timeout, long_wait ? 3600.0 : 30.0) << s.command;
    }
}

// Uses the case name as the test name, so names must be unique and consist of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RebuildAttempts, ::testing::ValuesIn(rebuild_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Spaces around the line are ignored, but it must begin with lower-case "flags:" and hold
// FAST_LOAD as a word between spaces. A longer word, a trailing comma or a missing space after the
// colon does not count.
TEST(RebuildFastLoadFlag, OnlyTheWholeWordOnAFlagsLineCounts) {
    const struct {
        const char* line;
        bool loads;
    } cases[] = {
        {"flags: FAST_LOAD", true},         {"   flags: PIO_CFR FAST_LOAD   ", true},
        {"flags: FAST_LOADED", false},      {"flags: FAST_LOAD,", false},
        {"Flags: FAST_LOAD", false},        {"node flags: FAST_LOAD", false},
        {"flags:FAST_LOAD", false},         {"FAST_LOAD", false},
    };
    for (const auto& c : cases) {
        // A fresh solver and pruner for each row: the pruner remembers a successful rebuild, so a
        // shared one would send nothing from the second row on.
        ScriptedMainSolver solver;
        solver.on("show_node r", {"r", "ROOT", c.line});
        solver.on("rebuild_tree", {"rebuild_tree ok!"});
        ScriptedSubSolverFactory subs;
        TurnPruner pruner(solver, subs.factory());
        EXPECT_TRUE(pruner._rebuild_tree_with_backup().ok);
        const auto commands = solver.commands();
        // A row with the flag expects exactly one load, the others none. The line is printed on
        // failure because all rows run in one test.
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "load_all_nodes"), c.loads ? 1 : 0) << c.line;
    }
}

TEST(RebuildOnce, ASecondCallAfterSuccessSendsNothing) {
    ScriptedMainSolver solver;
    solver.on("rebuild_tree", {"rebuild_tree ok!"});
    ScriptedSubSolverFactory subs;
    TurnPruner pruner(solver, subs.factory());
    // Must hold for the rest to mean anything: without a first success the second call would
    // rightly send commands again.
    ASSERT_TRUE(pruner._rebuild_tree_with_backup().ok);
    const std::size_t sent = solver.sent.size();
    // Drops the lines of the first call, so the comparison below sees only what the second one
    // logs.
    solver.log_lines.clear();

    const RebuildResult again = pruner._rebuild_tree_with_backup();
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.message, "");
    EXPECT_EQ(solver.sent.size(), sent);
    EXPECT_EQ(solver.log_lines, std::vector<std::string>{"  rebuild_tree already done for this command: not repeated"});
}

// The busy reply is neither a memory failure nor the fast-load complaint, so the first call ends
// after one rebuild. As the flag stays false, the second call starts over with show_node r, not
// merely with the rebuild.
TEST(RebuildOnce, AFailedCallIsRepeatedInFull) {
    ScriptedMainSolver solver;
    solver.on("rebuild_tree", {"ERROR: rebuild_tree busy"});
    solver.on("rebuild_tree", {"rebuild_tree ok!"});
    ScriptedSubSolverFactory subs;
    TurnPruner pruner(solver, subs.factory());
    EXPECT_FALSE(pruner._rebuild_tree_with_backup().ok);
    EXPECT_FALSE(pruner._tree_rebuilt);
    EXPECT_TRUE(pruner._rebuild_tree_with_backup().ok);
    EXPECT_TRUE(pruner._tree_rebuilt);
    EXPECT_EQ(solver.commands(), (std::vector<std::string>{"show_node r", "set_algorithm v4_small", "rebuild_tree",
                                                           "show_node r", "set_algorithm v4_small", "rebuild_tree"}));
}

// An exception from the solver is not turned into a failed RebuildResult; it reaches the caller.
// The log stops at the set_algorithm line, with neither a rebuild line nor [FATAL], and the flag
// stays false.
TEST(RebuildOnce, ASolverErrorPassesOutUnlogged) {
    ScriptedMainSolver solver;
    solver.fail_on("rebuild_tree", "solver input closed");
    ScriptedSubSolverFactory subs;
    TurnPruner pruner(solver, subs.factory());
    EXPECT_THROW(pruner._rebuild_tree_with_backup(), std::runtime_error);
    EXPECT_FALSE(pruner._tree_rebuilt);
    EXPECT_EQ(solver.log_lines, std::vector<std::string>{"  set_algorithm v4_small"});
}

}  // namespace
}  // namespace qm
