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

}  // namespace
}  // namespace qm
