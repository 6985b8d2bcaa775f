// Extra solver processes started from the relay's solver path.
#include <gtest/gtest.h>

#include <thread>

#include "common/fs.h"
#include "quill_mere_relay/quill_mere_relay.h"
#include "support/capture.h"
#include "support/relay_harness.h"

namespace qm {
namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;

class SubSolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::set_env("LOCALAPPDATA", appdata.str());
        set_viewer_output_for_tests(&out);
    }
    void TearDown() override { set_viewer_output_for_tests(nullptr); }
    // The main solver runs first, so the extra solver is instance 1 of the folder.
    void start_main(const json& scenario = json::object()) {
        solver = std::make_unique<test::SolverFolder>(scenario);
        relay = std::make_unique<QuillmereRelay>(solver->exe_text());
    }
    test::TempDir appdata;
    test::CaptureWriter out;
    std::unique_ptr<test::SolverFolder> solver;
    std::unique_ptr<QuillmereRelay> relay;
};

TEST_F(SubSolverTest, HandshakeDropsTheBannerAndCommandsFollow) {
    start_main();
    SubSolver sub(relay->solver_path());
    EXPECT_TRUE(sub.is_alive());
    EXPECT_EQ(sub.cmd("  is_ready  "), Lines{"is_ready ok!"});  // nothing of the start-up is left over
    sub.set_accuracy_target(0.55);
    sub.set_accuracy_target(0);
    sub.set_accuracy_target(-1);
    sub.set_accuracy_target(0.0000001);
    sub.solve_timed(59.9);
    const Lines results = sub.cmd("calc_results");
    ASSERT_FALSE(results.empty());
    for (const auto& l : results) EXPECT_NE(l.rfind("SOLVER", 0), 0u) << l;  // asynchronous blocks never in a reply

    const Lines received = solver->received(1);
    const Lines expected_start = {"is_ready", "set_end_string END", "is_ready", "is_ready",
                                  "set_accuracy 0.550000 chips", "set_accuracy 0 chips", "set_accuracy 0 chips",
                                  "set_accuracy 0.000000 chips", "go 59 seconds", "wait_for_solver", "calc_results"};
    EXPECT_EQ(received, expected_start);
    // The extra solver's output never reaches the viewer.
    const std::string viewer = out.text();
    EXPECT_EQ(viewer.find("is_ready ok!"), std::string::npos);

    sub.close();
    for (int i = 0; i < 100 && sub.is_alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(sub.is_alive());
    sub.close();  // a second close is harmless
    EXPECT_ANY_THROW({
        for (int i = 0; i < 10; ++i) sub.cmd("is_ready");  // the pipe is gone: the write fails
    });
}

// The solver hangs in its first answer, so only a termination ends it early.
TEST_F(SubSolverTest, SilentSolverFailsTheHandshakeAndIsTerminated) {
    start_main(json{{"sub", {{"rules", {{{"match", "is_ready"}, {"delay_ms", 60000}}}}}}});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW({ SubSolver sub(relay->solver_path()); }, HandshakeTimeout);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(waited, 10.0);
    EXPECT_EQ(solver->received(1), Lines{"is_ready"});
    // Terminated: no extra solver is left holding its memory.
    const auto pid = std::stoll(test::read_file(solver->dir / "instance_1.lock"));
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = !platform::process_exists(pid);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
}

TEST_F(SubSolverTest, SolverExitingBeforeReadyGivesTheHandshakeError) {
    start_main(json{{"sub", {{"exit_before_ready", true}}}});
    EXPECT_THROW({ SubSolver sub(relay->solver_path()); }, std::exception);
}

// A reply that does not come whole within its wait is a failure, never a
// shorter reply: its rest would become the start of the next one.
TEST_F(SubSolverTest, LateReplyRaisesAndAQuietSolveIsWaitedForUpToItsLimit) {
    const SubSolverWaits waits{.startup_delay = 0, .handshake_line = 10, .reply_line = 1};
    start_main(json{{"sub",
                     {{"solve", {{"duration_ms", 2500}, {"progress_interval_ms", 60000}}},
                      {"rules", {{{"match", "calc_results"}, {"delay_ms", 1500}}}}}}});
    SubSolver sub(relay->solver_path(), waits);
    for (const char* command : {"set_board Ks7d2c3d", "set_pot 0 0 200", "set_eff_stack 900", "add_line 0 0"}) {
        sub.cmd(command);
    }
    EXPECT_EQ(sub.cmd("build_tree"), Lines{"build_tree ok!"});
    // Silent for 2.5 s, longer than the 1 s wait for a line, within its 3 s limit.
    const auto started = std::chrono::steady_clock::now();
    sub.solve_timed(3);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2400));
    EXPECT_EQ(sub.cmd("is_ready"), Lines{"is_ready ok!"});
    EXPECT_THROW(sub.cmd("calc_results"), ExtraSolverLate);
    sub.close();
}

TEST_F(SubSolverTest, MissingProgramIsAnError) {
    EXPECT_THROW({ SubSolver sub(path_text(appdata / "missing.exe")); }, platform::OsError);
}

}  // namespace
}  // namespace qm
