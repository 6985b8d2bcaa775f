// Waiting for the main solver's partial re-solve below a locked node.
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "quill_mere_relay/pruning/turn_pruner.h"
#include "support/scripted_solvers.h"

namespace qm {
namespace {

using test::ScriptedMainSolver;
using test::ScriptedSubSolverFactory;
using Lines = std::vector<std::string>;

const std::string kEndMarker = "<end of output>";

struct WaitCase {
    const char* name;
    Lines queued;     // kEndMarker stands for the end of the solver's output
    bool completed;   // one completion log line
    bool closed;      // raises the closed-solver error
    Lines left_over;  // what the wait has not read
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }


class WaitSolvePartial : public ::testing::TestWithParam<WaitCase> {
protected:
    ScriptedMainSolver main;
    ScriptedSubSolverFactory subs;
    // Short silences, so that a wait that runs out costs the test little.
    TurnPruner pruner{main, subs.factory(), EngineWaits{.solve_partial = 0.05, .solve_partial_drain = 0.05}};
};

TEST_P(WaitSolvePartial, ReadsUpToTheRightLine) {
    const WaitCase& c = GetParam();
    LineQueue& q = main.stdout_queue();
    for (const auto& line : c.queued) {
        if (line == kEndMarker) {
            q.push_end();
        } else {
            q.push(line);
        }
    }
    main.intercept().set();
    if (c.closed) {
        try {
            pruner._wait_solve_partial();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "PioSolver closed during solve_partial.");
        }
    } else {
        EXPECT_NO_THROW(pruner._wait_solve_partial());
    }
    EXPECT_FALSE(main.intercept().is_set());

    const std::regex completion(R"(  solve_partial completed \(\d+\.\ds\))");
    int completions = 0;
    for (const auto& l : main.log_lines) completions += std::regex_match(l, completion) ? 1 : 0;
    EXPECT_EQ(completions, c.completed ? 1 : 0) << testing::PrintToString(main.log_lines);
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
                 true, false, {"later"}},
        WaitCase{"CapitalsCount", {"SOLVE_PARTIAL OK"}, true, false, {}},
        WaitCase{"MixedCaseThenOutputEndsWhileDraining", {"Solve_Partial Ok!", "tail", kEndMarker, "x"}, true, false,
                 {"x"}},
        WaitCase{"BareEndBeforeCompletion", {"END", "solve_partial ok"}, false, false, {"solve_partial ok"}},
        WaitCase{"BlockWithOwnEndIsSkipped", {"SOLVER:", "a", "END", "b", "END", "later"}, false, false, {"later"}},
        // The completion test also looks inside a block.
        WaitCase{"CompletionInsideBlock", {"SOLVER:", "solve_partial ok", "END", "later"}, true, false, {"later"}},
        // The drain knows no blocks: the first END ends it.
        WaitCase{"DrainStopsAtFirstEnd", {"solve_partial ok", "SOLVER:", "END", "tail"}, true, false, {"tail"}},
        WaitCase{"OutputEndsBeforeCompletion", {"progress", kEndMarker, "later"}, false, true, {"later"}},
        WaitCase{"SilenceEndsTheWait", {}, false, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WaitSolvePartialDefaults, WaitsOfTheProgram) {
    const EngineWaits waits;
    EXPECT_EQ(waits.solve_partial, 300.0);
    EXPECT_EQ(waits.solve_partial_drain, 5.0);
}

TEST(WaitSolvePartialInterrupt, PassesAndRestoresPassthrough) {
    ScriptedMainSolver main;
    ScriptedSubSolverFactory subs;
    TurnPruner pruner{main, subs.factory(), EngineWaits{.solve_partial = 5, .solve_partial_drain = 5}};
    main.intercept().set();
    interrupt::request();
    EXPECT_THROW(pruner._wait_solve_partial(), Interrupted);
    interrupt::reset_for_tests();
    EXPECT_FALSE(main.intercept().is_set());
}

}  // namespace
}  // namespace qm
