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
        EXPECT_NO_THROW(failure = pruner._wait_solve_partial().failure);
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
    EXPECT_EQ(waits.solve_partial_drain, 5.0);
    ScriptedMainSolver main;
    ScriptedSubSolverFactory subs;
    EXPECT_EQ(TurnPruner(main, subs.factory())._resolve_unfinished_text(),
              "the re-solve had not finished after 300 s without output");
}

// A silence ends the wait: before the completion line the re-solve is given
// up unfinished; after it, only the rest of its reply is. Either way the
// reply is handed to the relay as far as the wait read it, so that its rest
// reaches nobody.
TEST(WaitSolvePartialSilence, GivesTheReplyUpAsFarAsItWasRead) {
    const struct {
        const char* name;
        Lines queued;
        bool finished;
        bool begun;     // a line of the reply was read
        bool in_block;  // the wait ended inside an asynchronous block
    } cases[] = {
        {"nothing at all", {}, false, false, false},
        {"a progress block only", {"SOLVER:", "running time: 1", "END"}, false, false, false},
        {"inside a block", {"SOLVER:", "running time: 1"}, false, false, true},
        {"a line before completion", {"still going"}, false, true, false},
        {"completion without END", {"solve_partial ok!"}, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedMainSolver main;
        ScriptedSubSolverFactory subs;
        TurnPruner pruner{main, subs.factory(), EngineWaits{.solve_partial = 0.05, .solve_partial_drain = 0.05}};
        queue_lines(main.stdout_queue(), c.queued);
        main.intercepting = true;

        const PartialResolve r = pruner._wait_solve_partial();
        EXPECT_EQ(r.finished, c.finished);
        EXPECT_EQ(r.failure, std::nullopt);
        EXPECT_EQ(pruner._resolve_given_up, !c.finished);
        EXPECT_FALSE(main.intercepting);
        EXPECT_EQ(main.intercept_ends, 0);
        ASSERT_EQ(main.given_up.size(), 1u);
        EXPECT_EQ(main.given_up[0].begun, c.begun);
        EndFramer framer = main.given_up[0].framer;
        EXPECT_EQ(framer.feed("END"), c.in_block ? EndFramer::Event::Block : EndFramer::Event::End);
        const std::string note = "  solve_partial had not finished after 0 s without output: its reply is discarded when it comes";
        EXPECT_EQ(std::count(main.log_lines.begin(), main.log_lines.end(), note), c.finished ? 0 : 1)
            << testing::PrintToString(main.log_lines);
    }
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
