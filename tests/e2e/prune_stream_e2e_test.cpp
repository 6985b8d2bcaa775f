// Prune commands as the viewer's stream sees them when the main solver has a
// bad day: a reply that comes too late, a solver that dies in the middle of
// an all-runouts command, a re-solve that stays silent for minutes. Whatever
// happens, every later answer stays paired with its own command.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/relay_harness.h"

namespace qm {
namespace {

using nlohmann::json;
using test::RelaySession;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kPruneWait = std::chrono::seconds(120);
const std::string kTurnNode = "r:0:b99:c:3d";

bool any_starts(const Lines& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

TEST(PruneStream, AMainSolverReplyTooLateEndsThePruneAndItsRestIsConsumed) {
    // The first strategy read of the prune comes 33 s late, past the 30 s wait.
    RelaySession s(json{{"main", {{"rules", {{{"prefix", "show_strategy"}, {"delay_ms", 33000}, {"times", 1}}}}}}});
    s.end_mode();
    s.ask("show_node " + kTurnNode);
    const Lines answer = s.ask("quill_mere_prune_1size 5", kPruneWait);
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[0].rfind("ERROR: PioSolver did not answer 'show_strategy " + kTurnNode + "' in time", 0), 0u)
        << answer[0];
    // The late reply reaches neither this answer nor the next one.
    EXPECT_EQ(s.ask("is_ready", 40s), (Lines{"is_ready ok!", "END"}));
    EXPECT_EQ(s.ask("show_effective_stack"), (Lines{"1000", "END"}));
    s.relay.close_stdin();
    EXPECT_EQ(s.relay.wait_exit(), 0);

    const Lines main = s.solver.received(0);
    EXPECT_FALSE(any_starts(main, "set_strategy"));
    EXPECT_FALSE(any_starts(main, "combo_lock_node"));
    EXPECT_FALSE(any_starts(main, "solve_partial"));
    const Lines log = s.solver.log_messages();
    EXPECT_TRUE(any_starts(log, "  late reply to 'show_strategy " + kTurnNode + "': "));
    EXPECT_TRUE(any_starts(log, "  late reply to 'show_strategy " + kTurnNode + "' ended ("));
}

TEST(PruneStream, AllRunoutsStopAtOnceWhenTheMainSolverIsGone) {
    // The solver dies in the first card's re-solve.
    RelaySession s(json{{"main", {{"rules", {{{"prefix", "solve_partial"}, {"exit", 3}}}}}}});
    s.end_mode();
    s.ask("show_node " + kTurnNode);
    const Lines answer = s.ask("quill_mere_prune_allrunouts 5", kPruneWait);
    EXPECT_EQ(answer, (Lines{"All runouts: 0/49 OK  1 err", "END"}));
    const Lines log = s.solver.log_messages();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.find("] Runout ") != l.npos; }),
              1);
    // The relay's own loop then ends on its next write to the solver.
    s.relay.send("is_ready");
    EXPECT_EQ(s.relay.wait_exit(), 0);
}

// Over five minutes of waiting, so it runs in the plain native suite only.
TEST(PruneStreamLong, AReSolveSilentForOverFiveMinutesKeepsTheStreamInStep) {
    RelaySession s(json{{"main", {{"solve_partial", {{"delay_ms", 310000}}}}}});
    s.end_mode();
    s.ask("show_node " + kTurnNode);
    const Lines answer = s.ask("quill_mere_prune_1size 5", std::chrono::minutes(7));
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[0].rfind("Prune OK: ", 0), 0u) << answer[0];
    EXPECT_EQ(s.ask("is_ready"), (Lines{"is_ready ok!", "END"}));
    const Lines log = s.solver.log_messages();
    EXPECT_TRUE(any_starts(log, "  solve_partial still running (5m 00s so far"));
    EXPECT_TRUE(any_starts(log, "  solve_partial completed ("));
}

}  // namespace
}  // namespace qm
