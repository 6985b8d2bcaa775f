// The engine object and its one road to the main solver.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "support/engine_tests.h"

namespace qm {
namespace {

TEST(TurnPrunerEngine, ConstructionCopiesTheSolverPathAndTouchesNothing) {
    ScriptedMainSolver solver({}, "D:\\Pio\\PioSOLVER3-edge.exe");
    ScriptedSubSolverFactory subs;
    TurnPruner pruner(solver, subs.factory());
    EXPECT_EQ(pruner.solver_path, "D:\\Pio\\PioSOLVER3-edge.exe");
    // The addresses match, so the engine works on the caller's own solver object and not a copy.
    // The solver must therefore outlive the engine.
    EXPECT_EQ(&pruner.relay, &solver);
    EXPECT_FALSE(pruner._tree_rebuilt);
    EXPECT_TRUE(solver.sent.empty());
    EXPECT_TRUE(solver.log_lines.empty());
    EXPECT_TRUE(subs.started_paths.empty());
}

TEST(TurnPrunerEngine, CmdSendsTheCommandUnchangedAndReadsWithTheAskedWait) {
    ScriptedMainSolver solver;
    // The trailing spaces in the scripted lines matter: the comparison below holds only if cmd
    // hands reply lines back untrimmed.
    solver.on("show_node r:0", {"r:0", "OOP_DEC", "Ks 7d 2c ", "0 0 60 "});
    solver.on(" rebuild_tree ", {"rebuild_tree ok!"});
    ScriptedSubSolverFactory subs;
    TurnPruner pruner(solver, subs.factory());

    EXPECT_EQ(pruner.cmd("show_node r:0"), (ReplyLines{"r:0", "OOP_DEC", "Ks 7d 2c ", "0 0 60 "}));
    EXPECT_EQ(pruner.cmd(" rebuild_tree ", 3600), ReplyLines{"rebuild_tree ok!"});
    // No reply within the wait: an empty reply, no error.
    EXPECT_TRUE(pruner.cmd("show_settings").empty());

    // This is an ASSERT because the lines below index sent[0] to sent[2], which would be out of
    // bounds on a shorter record.
    ASSERT_EQ(solver.sent.size(), 3u);
    EXPECT_EQ(solver.sent[0].command, "show_node r:0");
    EXPECT_EQ(solver.sent[0].timeout, 30.0);
    EXPECT_EQ(solver.sent[1].command, " rebuild_tree ");  // stripping is the relay's business
    EXPECT_EQ(solver.sent[1].timeout, 3600.0);
    EXPECT_EQ(solver.sent[2].timeout, 30.0);
    EXPECT_EQ(solver.stray_reads, 0);
    EXPECT_TRUE(solver.log_lines.empty());
}

TEST(TurnPrunerEngine, ShortenedWaitsApplyToTheDefaultOnly) {
    ScriptedMainSolver solver;
    ScriptedSubSolverFactory subs;
    // The first wait, 0.05, takes the place of the 30 second default, while an explicit 7 still
    // wins over it.
    TurnPruner pruner(solver, subs.factory(), EngineWaits{0.05, 0.2});
    pruner.cmd("is_ready");
    pruner.cmd("rebuild_tree", 7);
    EXPECT_EQ(solver.sent[0].timeout, 0.05);
    EXPECT_EQ(solver.sent[1].timeout, 7.0);
}

// A reply cut short by its wait would pair every later reply with the wrong
// command: cmd ends the prune instead, and asks for the rest to be taken.
TEST(TurnPrunerEngine, AReplyCutShortIsNoShorterReply) {
    ScriptedMainSolver solver;
    solver.late_on("show_strategy r:0:c", {"0.5 0.5"});
    solver.on("show_node r:0", {"r:0"});
    ScriptedSubSolverFactory subs;
    TurnPruner pruner(solver, subs.factory());
    // A complete one-line reply comes back normally, so it is the expired wait that raises the
    // error, not a low line count.
    EXPECT_EQ(pruner.cmd("show_node r:0"), ReplyLines{"r:0"});
    try {
        pruner.cmd("show_strategy r:0:c");
        ADD_FAILURE() << "no error";
    } catch (const MainSolverLate& e) {
        EXPECT_NE(e.what().find("'show_strategy r:0:c'"), std::string::npos) << e.what();
    }
    ASSERT_EQ(solver.sent.size(), 2u);
    // The complete command carries Resync too, because cmd must choose it when sending, before it
    // can know whether the reply will be cut short.
    for (const auto& s : solver.sent) EXPECT_EQ(s.rest, CutShort::Resync) << s.command;
}

TEST(TurnPrunerEngine, SendErrorsPassOutOfCmd) {
    ScriptedMainSolver solver;
    solver.fail_on("show_node r", "pipe closed");
    ScriptedSubSolverFactory subs;
    TurnPruner pruner(solver, subs.factory());
    EXPECT_THROW(pruner.cmd("show_node r"), std::runtime_error);
}

TEST(TurnPrunerEngine, EachEngineStartsWithoutARebuild) {
    ScriptedMainSolver solver;
    solver.on("rebuild_tree", {"rebuild_tree ok!"});
    ScriptedSubSolverFactory subs;
    TurnPruner first(solver, subs.factory());
    // Both engines share one solver, so a successful rebuild here shows that the flag belongs to
    // the engine and is not carried over through the solver.
    ASSERT_TRUE(first._rebuild_tree_with_backup().ok);
    EXPECT_TRUE(first._tree_rebuilt);
    TurnPruner next(solver, subs.factory());
    EXPECT_FALSE(next._tree_rebuilt);
}

TEST(TurnPrunerHelpers, LockMaskAndSixDecimals) {
    const std::string& mask = full_lock_mask();
    // 1326 ones with 1325 single spaces between them make 2651 characters, so there is no trailing
    // space.
    EXPECT_EQ(mask.size(), 1326u * 2 - 1);
    EXPECT_EQ(std::count(mask.begin(), mask.end(), '1'), 1326);
    EXPECT_EQ(mask.find_first_not_of("1 "), std::string::npos);
    EXPECT_EQ(mask.substr(0, 4), "1 1 ");

    std::string out = "x ";
    const double values[] = {0.0, 1.0, 0.1234567, -0.5, 1e-7};
    // Values are added after the existing text, with spaces only between them. 0.1234567 rounds up
    // to 0.123457, and 1e-7 becomes 0.000000 rather than exponent form.
    append_six_decimals(out, values);
    EXPECT_EQ(out, "x 0.000000 1.000000 0.123457 -0.500000 0.000000");

    EXPECT_EQ(last_token("r:0:c:b50"), "b50");
    EXPECT_EQ(last_token("r"), "r");
    // A trailing colon yields an empty token, so callers can't assume there is a first character
    // to read.
    EXPECT_EQ(last_token("r:0:"), "");
    // The match is case-sensitive and may sit inside a later line, as in the second one here.
    EXPECT_TRUE(reply_has_error({"ok", "x ERROR: y"}));
    EXPECT_FALSE(reply_has_error({"error", "Error"}));
    EXPECT_FALSE(reply_has_error({}));
}

}  // namespace
}  // namespace qm
