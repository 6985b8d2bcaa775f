// How long the solvers live. The relay never ends the main solver: when the
// relay exits, the solver sees its input close and ends by itself, after the
// command in hand, so a save PioViewer asked for just before it closed is
// not lost. Extra solvers die with the relay, however it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "common/fs.h"
#include "platform/platform.h"
#include "support/relay_harness.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SolverLifetime, MainSolverFinishesItsCommandAfterTheRelayHasExited) {
    // Longer than the relay waits for a reply before END mode (10 s), so the
    // relay gives up on the answer and exits while the solver still works.
    constexpr auto kDumpTakes = 13s;
    const nlohmann::json scenario = {
        {"main", {{"rules", {{{"prefix", "dump_tree"}, {"delay_ms", std::chrono::milliseconds(kDumpTakes).count()}}}}}}};
    test::RelaySession s(scenario);
    ASSERT_FALSE(s.banner.empty()) << "the solver did not start";
    const fs::path dump = s.solver.dir / "saved_tree.txt";
    s.relay.send("dump_tree \"" + path_text(dump) + "\"");
    s.relay.close_stdin();  // the viewer has gone
    EXPECT_EQ(s.relay.wait_exit(), 0);
    ASSERT_FALSE(fs::exists(dump)) << "the solver was done before the relay exited: nothing is shown";
    const std::int64_t solver = std::stoll(test::read_file(s.solver.dir / "instance_0.lock"));

    ASSERT_TRUE(test::within(kDumpTakes + 10s, [&] { return fs::exists(dump); }))
        << "the solver never finished its dump";
    EXPECT_TRUE(test::within(10s, [&] { return !platform::process_exists(solver); }))
        << "the solver did not end when its input had closed";
    EXPECT_EQ(test::read_lines(dump).at(0), "stand-in solver tree dump");
}

// Killed in the middle of a prune command, the relay takes its extra solver
// with it, also one too busy in a command to notice that its input has ended
// (left over, it would hold its memory for as long as the command takes).
// The idle main solver ends by itself when it sees its input close.
TEST(SolverLifetime, KilledRelayLeavesNoSolverBehind) {
    const nlohmann::json scenario = {{"sub", {{"rules", {{{"prefix", "build_tree"}, {"delay_ms", 60000}}}}}}};
    test::RelaySession s(scenario);
    ASSERT_FALSE(s.banner.empty()) << "the solver did not start";
    s.end_mode();
    s.ask("show_node r:0:b99:c:3d");
    s.relay.send("quill_mere_prune_1size");
    const auto building = [&] {
        const auto lines = s.solver.received(1);
        return std::find(lines.begin(), lines.end(), "build_tree") != lines.end();
    };
    ASSERT_TRUE(test::within(60s, building)) << "no extra solver got to its sub-tree";
    const auto pid_of = [&](int instance) {
        return std::stoll(test::read_file(s.solver.dir / ("instance_" + std::to_string(instance) + ".lock")));
    };
    const struct {
        const char* name;
        std::int64_t pid;
    } solvers[] = {{"the extra solver", pid_of(1)}, {"the main solver", pid_of(0)}};
    for (const auto& solver : solvers) ASSERT_TRUE(platform::process_exists(solver.pid)) << solver.name;

    s.relay.kill();
    s.relay.wait_exit();
    // One left behind ends by itself once its command is done (its input has closed).
    for (const auto& solver : solvers) {
        EXPECT_TRUE(test::within(10s, [&] { return !platform::process_exists(solver.pid); }))
            << solver.name << " outlived the relay";
    }
}

}  // namespace
}  // namespace qm
