// How long the main solver lives: the relay never ends it. When the relay
// exits, the solver sees its input close and ends by itself, after the
// command in hand, so a save PioViewer asked for just before it closed is
// not lost.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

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

}  // namespace
}  // namespace qm
