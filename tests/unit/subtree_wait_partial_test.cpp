// Waiting for the main solver's partial re-solve below a locked node.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/engine_tests.h"

namespace qm {
namespace {

const std::string kEndMarker = "<end of output>";

struct WaitCase {
    const char* name;
    Lines queued;     // kEndMarker stands for the end of the solver's output
    bool completed;   // one completion log line
    bool closed;      // raises the closed-solver error
    std::optional<std::string> failure;  // the re-solve's error line
    Lines left_over;  // what the wait has not read
    bool end_mode = true;
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

void queue_lines(LineQueue& q, const Lines& lines) {
    for (const auto& line : lines) {
        if (line == kEndMarker) {
            q.push_end();
        } else {
            q.push(line);
        }
    }
}

const std::regex kCompletion(R"(  solve_partial completed \(\d+\.\ds\))");
const std::regex kStillRunning(R"(  solve_partial still running \(\d+s so far, no output for \d+s\))");

int count_matching(const Lines& lines, const std::regex& re) {
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, re); }));
}

class WaitSolvePartial : public ::testing::TestWithParam<WaitCase> {
protected:
    ScriptedMainSolver main;
    ScriptedSubSolverFactory subs;
    // A short silence, so that a wait that hears nothing costs the test little.
    TurnPruner pruner{main, subs.factory(), EngineWaits{.solve_partial = 0.05}};
};

TEST_P(WaitSolvePartial, ReadsTheWholeReplyAndNoMore) {
    const WaitCase& c = GetParam();
    LineQueue& q = main.stdout_queue();
    queue_lines(q, c.queued);
    main.end_mode_on = c.end_mode;
    main.intercepting = true;
    std::optional<std::string> failure;
    if (c.closed) {
        try {
            pruner._wait_solve_partial();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "PioSolver closed during solve_partial.");
        }
    } else {
        EXPECT_NO_THROW(failure = pruner._wait_solve_partial());
    }
    EXPECT_EQ(failure, c.failure);
    EXPECT_FALSE(main.intercepting);
    EXPECT_EQ(main.intercept_ends, 1);

    EXPECT_EQ(count_matching(main.log_lines, kCompletion), c.completed ? 1 : 0)
        << testing::PrintToString(main.log_lines);
    EXPECT_EQ(main.log_lines.size(), c.completed ? 1u : 0u);

    Lines rest;
    for (LineQueue::Item item = q.try_pop(); item.status != LineQueue::Status::Timeout; item = q.try_pop()) {
        rest.push_back(item.status == LineQueue::Status::End ? kEndMarker : item.line);
    }
    EXPECT_EQ(rest, c.left_over);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitSolvePartial,
    ::testing::Values(
        WaitCase{"BlockThenCompletionThenEnd",
                 {"SOLVER:", "progress 10%", "END", "x solve_partial ok y", "END", "later"},
                 true, false, std::nullopt, {"later"}},
        WaitCase{"CapitalsCount", {"SOLVE_PARTIAL OK", "END"}, true, false, std::nullopt, {}},
        WaitCase{"BareEndBeforeCompletion", {"END", "solve_partial ok"}, false, false, std::nullopt,
                 {"solve_partial ok"}},
        WaitCase{"BlockWithOwnEndIsSkipped", {"SOLVER:", "a", "END", "b", "END", "later"}, false, false,
                 std::nullopt, {"later"}},
        // The completion test also looks inside a block, and the block's END
        // is still the block's.
        WaitCase{"CompletionInsideBlock", {"SOLVER:", "solve_partial ok", "END", "tail", "END", "later"}, true,
                 false, std::nullopt, {"later"}},
        // After completion a block's END does not end the reply either.
        WaitCase{"BlockAfterCompletion", {"solve_partial ok", "SOLVER:", "END", "tail", "END", "later"}, true,
                 false, std::nullopt, {"later"}},
        WaitCase{"OutputEndsBeforeCompletion", {"progress", kEndMarker, "later"}, false, true, std::nullopt,
                 {"later"}},
        WaitCase{"OutputEndsAfterCompletion", {"Solve_Partial Ok!", "tail", kEndMarker, "x"}, true, true,
                 std::nullopt, {"x"}},
        // The first error line is the answer; the reply is still read to its END.
        WaitCase{"ErrorLineFailsTheReSolve",
                 {"progress", "ERROR: solve_partial failed", "ERROR: again", "END", "later"}, false, false,
                 "ERROR: solve_partial failed", {"later"}},
        WaitCase{"ErrorInsideBlockOrInLowerCaseIsNoFailure",
                 {"SOLVER:", "ERROR x", "END", "an error, in lower case", "solve_partial ok", "END"}, true, false,
                 std::nullopt, {}},
        // Before END mode the solver sends no END: the completion or error line is the reply.
        WaitCase{"BeforeEndModeCompletionEndsTheWait", {"solve_partial ok!", "END", "later"}, true, false,
                 std::nullopt, {"END", "later"}, false},
        WaitCase{"BeforeEndModeErrorEndsTheWait", {"SOLVER:", "ERROR x", "END", "ERROR: no tree", "later"}, false,
                 false, "ERROR: no tree", {"later"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WaitSolvePartialDefaults, WaitsOfTheProgram) {
    const EngineWaits waits;
    EXPECT_EQ(waits.solve_partial, 300.0);
}

// A re-solve that outlasts several silences is still waited for to its END,
// and each silence leaves a log line.
TEST(WaitSolvePartialSilence, GoesOnAndLogsEachSilence) {
    ScriptedMainSolver main;
    ScriptedSubSolverFactory subs;
    TurnPruner pruner{main, subs.factory(), EngineWaits{.solve_partial = 0.01}};
    int silences = 0;
    main.on_log = [&](const std::string& line) {
        if (std::regex_match(line, kStillRunning) && ++silences == 3) {
            queue_lines(main.stdout_queue(), {"solve_partial ok!", "END", "next reply"});
        }
    };
    main.intercepting = true;

    EXPECT_EQ(pruner._wait_solve_partial(), std::nullopt);

    EXPECT_EQ(count_matching(main.log_lines, kStillRunning), 3) << testing::PrintToString(main.log_lines);
    EXPECT_EQ(count_matching(main.log_lines, kCompletion), 1);
    EXPECT_EQ(main.stdout_queue().try_pop().line, "next reply");
    EXPECT_FALSE(main.intercepting);
}

TEST(WaitSolvePartialInterrupt, PassesAndRestoresPassthrough) {
    ScriptedMainSolver main;
    ScriptedSubSolverFactory subs;
    TurnPruner pruner{main, subs.factory(), EngineWaits{.solve_partial = 5}};
    main.intercepting = true;
    interrupt::request();
    EXPECT_THROW(pruner._wait_solve_partial(), Interrupted);
    interrupt::reset_for_tests();
    EXPECT_FALSE(main.intercepting);
}

}  // namespace
}  // namespace qm
