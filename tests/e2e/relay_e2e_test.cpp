// The relay program as PioViewer meets it: started with a solver path, it
// forwards the banner, relays commands with the right framing, answers prune
// commands itself, keeps a day log and ends cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#endif

#include "common/fs.h"
#include "support/relay_harness.h"
#include "text/text.h"

namespace qm {
namespace {

using nlohmann::json;
using test::RelayProcess;
using test::RelaySession;
using test::TempDir;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Prune answers come after sub-tree solves in extra solver processes.
constexpr std::chrono::milliseconds kPruneWait = std::chrono::seconds(120);

bool contains(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(RelayProgram, NoArgumentPrintsUsageAndExitsWithTwo) {
    TempDir appdata;
    RelayProcess relay({}, appdata.path());
    EXPECT_EQ(relay.line(), "Usage: QuillmereRelay.exe <PioSolver path>");
    EXPECT_EQ(relay.wait_exit(), 2);
    EXPECT_EQ(relay.raw_output(), "Usage: QuillmereRelay.exe <PioSolver path>" + std::string(platform::kLineEnd));
}

TEST(RelayProgram, SolverThatCannotBeStartedEndsWithOne) {
    TempDir appdata;
    RelayProcess relay({path_text(appdata / "missing" / "PioSOLVER3.exe")}, appdata.path());
    EXPECT_EQ(relay.wait_exit(), 1);
    EXPECT_FALSE(relay.stderr_text().empty());
}

TEST(RelayProgram, BannerFramingAndStripping) {
    RelaySession s;
    EXPECT_EQ(s.banner.size(), 3u);
    EXPECT_NE(s.banner[0].find("PioSOLVER"), std::string::npos);
    // Before END mode one line comes back and nothing is added.
    s.relay.send("is_ready");
    EXPECT_EQ(s.relay.line(), "is_ready ok!");
    s.relay.send(" \t ");  // blank: not forwarded, not answered
    s.end_mode();
    const Lines node = s.ask("   show_node r:0   ");
    ASSERT_EQ(node.size(), 8u);
    EXPECT_EQ(node[0], "r:0");
    EXPECT_EQ(s.ask("is_ready"), (Lines{"is_ready ok!", "END"}));
    EXPECT_EQ(s.ask("quill_mere_status"), (Lines{"ERROR: Command quill_mere_status not recognized", "END"}));
    EXPECT_EQ(s.ask("quill_mere_prune_4sizes"), (Lines{"ERROR: Command quill_mere_prune_4sizes not recognized", "END"}));

    const Lines received = s.solver.received();
    EXPECT_TRUE(contains(received, "show_node r:0"));
    EXPECT_FALSE(std::any_of(received.begin(), received.end(), [](const auto& l) { return text::strip(l).empty(); }));
    // Every line written to the viewer ends the platform's way.
    const std::string raw = s.relay.raw_output();
    const std::string sep = std::string(platform::kLineEnd);
    EXPECT_EQ(raw.find("is_ready ok!" + sep + "is_ready ok!"), std::string::npos);  // no END before END mode
    EXPECT_NE(raw.find("set_end_string ok!" + sep + "END" + sep + "r:0" + sep), std::string::npos);
}

TEST(RelayProgram, PruneCommandsAreAnsweredByTheRelay) {
    RelaySession s;
    // Outside END mode the prune answer still ends with END.
    EXPECT_EQ(s.ask("quill_mere_prune_1size"),
              (Lines{"SKIP: flop node \xE2\x80\x94 pruning supported for turn and river only", "END"}));
    s.end_mode();
    s.ask("show_node r:0:c:c:3d");
    // A real prune: sub-tree solves in extra solvers (slow under Wine).
    const Lines turn = s.ask("QUILL_MERE_PRUNE_1SIZE 90 0.5 save", kPruneWait);
    ASSERT_EQ(turn.size(), 2u);
    EXPECT_EQ(turn[1], "END");
    // A typo costs one answer, not the session.
    const Lines typo = s.ask("quill_mere_prune_1size save");
    ASSERT_EQ(typo.size(), 2u);
    EXPECT_EQ(typo[0].rfind("ERROR: ", 0), 0u);
    EXPECT_EQ(s.ask("is_ready"), (Lines{"is_ready ok!", "END"}));
    s.relay.close_stdin();
    EXPECT_EQ(s.relay.wait_exit(), 0);

    const Lines log = s.solver.log_messages();
    EXPECT_TRUE(contains(log, "config prune: bet_thr=0.0000  raise_thr=0.0000  timeout=60s  save=False"));
    EXPECT_TRUE(contains(log, "config prune: bet_thr=0.0000  raise_thr=0.0000  timeout=90s  save=True"));
    EXPECT_TRUE(contains(log, "CMD: QUILL_MERE_PRUNE_1SIZE 90 0.5 save"));
    EXPECT_FALSE(contains(s.solver.received(), "QUILL_MERE_PRUNE_1SIZE 90 0.5 save"));
}

// A whole prune: one sub-tree solve per bet size in extra solvers, the best
// size for the acting player locked into the main tree, the re-solve below it.
TEST(RelayProgram, PruneLocksTheWinnerAndReSolvesBelowIt) {
    json scenario = {{"subs", {{{"results", {{"ev_oop", 10.0}, {"ev_ip", 90.0}}}},
                               {{"results", {{"ev_oop", 20.25}, {"ev_ip", 80.0}}}}}}};
    RelaySession s(scenario);
    s.end_mode();
    s.ask("show_node r:0:b99:c:3d");
    const Lines answer = s.ask("quill_mere_prune_1size 30 0.5 save", kPruneWait);
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[0].rfind("Prune OK: b198 EV=20.2 (", 0), 0u) << answer[0];

    const Lines main = s.solver.received(0);
    auto sent = [&](const std::string& prefix) {
        return std::any_of(main.begin(), main.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(sent("set_strategy r:0:b99:c:3d "));
    EXPECT_TRUE(sent("combo_lock_node r:0:b99:c:3d "));
    EXPECT_TRUE(contains(main, "set_recalc_accuracy 0.0025 0.001 0.0005"));
    EXPECT_TRUE(contains(main, "solve_partial r:0:b99:c:3d"));
    // Two extra solvers, one per size, each built and solved its own sub-tree.
    for (int k : {1, 2}) {
        SCOPED_TRACE(k);
        const Lines sub = s.solver.received(k);
        EXPECT_TRUE(contains(sub, "build_tree"));
        EXPECT_TRUE(contains(sub, "calc_results"));
    }
    // Saved sub-trees land in the log folder.
    std::size_t saved = 0;
    for (const auto& e : std::filesystem::directory_iterator(s.solver.dir / "Quill_Mere_logs" / "subtree_debug")) {
        const std::string name = path_text(e.path().filename());
        EXPECT_EQ(name.rfind("subtree_r_0_b99_c_3d_b", 0), 0u) << name;
        ++saved;
    }
    EXPECT_EQ(saved, 2u);
}

TEST(RelayProgram, DayLogFromStartToFinish) {
    RelaySession s;
    s.relay.send("quill_mere_" + std::string(140, 'x'));
    s.relay.line();
    s.relay.send("load_tree \"C:\\trees\\my tree.cfr\"");
    s.relay.line();
    s.relay.close_stdin();
    EXPECT_EQ(s.relay.wait_exit(), 0);

    const Lines log = s.solver.log_messages();
    ASSERT_GE(log.size(), 6u) << s.solver.log_text();
    EXPECT_EQ(log[0], "Relay started \xE2\x80\x94 " + s.solver.exe_text());
    EXPECT_EQ(log[1], "Settings: threads=0  flop=0.0025  turn=0.001  river=0.0005");
    EXPECT_EQ(log[2], "Algorithm: v4_small  backup: original_pio  (from pioviewer.settings)");
    EXPECT_EQ(log[3], "Listening...");
    EXPECT_EQ(log[4], "CMD: quill_mere_" + std::string(89, 'x'));
    EXPECT_EQ(log[5], "File: C:\\trees\\my tree.cfr");
    EXPECT_EQ(log.back(), "Finished.");
    const std::string raw = s.solver.log_text();
    EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), std::count(raw.begin(), raw.end(), '\r'));
    const platform::LocalTime today = platform::local_time();
    char name[32];
    std::snprintf(name, sizeof name, "relay_%04d%02d%02d.txt", today.year, today.month, today.day);
    EXPECT_TRUE(std::filesystem::exists(s.solver.dir / "Quill_Mere_logs" / name)) << name;
}

TEST(RelayProgram, SettingsAndLogSwitchFromTheFiles) {
    test::SolverFolder solver;
    test::write_file(solver.dir / "pioviewer.settings",
                     "NumberOfThreads=8\nRiverRecalcAccuracy=0.00001\nDefaultPostflopAlgorithm=pio_cfr\n");
    TempDir appdata;
    {
        RelayProcess relay({solver.exe_text()}, appdata.path());
        relay.close_stdin();
        EXPECT_EQ(relay.wait_exit(), 0);
    }
    const Lines log = solver.log_messages();
    EXPECT_TRUE(contains(log, "Settings: threads=8  flop=0.0025  turn=0.001  river=1e-05"));
    EXPECT_TRUE(contains(log, "Algorithm: pio_cfr  backup: original_pio  (from pioviewer.settings)"));

    // With save_log off nothing is written, and the log folder is not even made.
    test::SolverFolder quiet;
    std::filesystem::create_directories(appdata / "Quillmere");
    test::write_file(appdata / "Quillmere" / "relay_config.json", R"({"save_log": false})");
    RelayProcess relay({quiet.exe_text()}, appdata.path());
    relay.close_stdin();
    EXPECT_EQ(relay.wait_exit(), 0);
    EXPECT_FALSE(std::filesystem::exists(quiet.dir / "Quill_Mere_logs"));
}

TEST(RelayProgram, ALogThatCannotBeWrittenIsReportedOnceAndTheRelayGoesOn) {
    const std::string warn = "WARN: log not writable: ";
    auto warnings = [&](const std::string& err) {
        std::size_t n = 0;
        for (std::size_t at = err.find(warn); at != std::string::npos; at = err.find(warn, at + 1)) ++n;
        return n;
    };
    {
        // At start-up: a file stands where the log folder should be.
        test::SolverFolder solver;
        test::write_file(solver.dir / "Quill_Mere_logs", "in the way");
        TempDir appdata;
        RelayProcess relay({solver.exe_text()}, appdata.path());
        for (int i = 0; i < 3; ++i) relay.line();  // the banner
        relay.send("set_end_string END");
        EXPECT_EQ(relay.until_end(), (Lines{"set_end_string ok!", "END"}));
        relay.send("quill_mere_prune_1size");
        EXPECT_EQ(relay.until_end(), (Lines{"SKIP: flop node \xE2\x80\x94 pruning supported for turn and river only", "END"}));
        relay.close_stdin();
        EXPECT_EQ(relay.wait_exit(), 0);
        EXPECT_EQ(warnings(relay.stderr_text()), 1u) << relay.stderr_text();
    }
    {
        // Mid-session: the configuration switches the log on where it cannot be written.
        test::SolverFolder solver;
        TempDir appdata;
        std::filesystem::create_directories(appdata / "Quillmere");
        test::write_file(appdata / "Quillmere" / "relay_config.json", R"({"save_log": false})");
        RelayProcess relay({solver.exe_text()}, appdata.path());
        for (int i = 0; i < 3; ++i) relay.line();
        relay.send("set_end_string END");
        relay.until_end();
        test::write_file(solver.dir / "Quill_Mere_logs", "in the way");
        test::write_file(appdata / "Quillmere" / "relay_config.json", R"({"save_log": true})");
        for (int i = 0; i < 2; ++i) {
            relay.send("quill_mere_prune_allrunouts");
            EXPECT_EQ(relay.until_end().back(), "END");
        }
        relay.send("is_ready");
        EXPECT_EQ(relay.until_end(), (Lines{"is_ready ok!", "END"}));
        relay.close_stdin();
        EXPECT_EQ(relay.wait_exit(), 0);
        EXPECT_EQ(warnings(relay.stderr_text()), 1u) << relay.stderr_text();
    }
}

TEST(RelayProgram, StarsInThePathStandForBlanks) {
    test::SolverFolder solver(json::object(), "Pio Solver 3.exe");
    TempDir appdata;
    std::string path = solver.exe_text();
    std::replace(path.begin(), path.end(), ' ', '*');
    RelayProcess relay({path, "ignored", "args"}, appdata.path());
    EXPECT_TRUE(relay.line().has_value());  // the banner came, so the solver was started
    relay.close_stdin();
    EXPECT_EQ(relay.wait_exit(), 0);
    EXPECT_TRUE(contains(solver.log_messages(), "Relay started \xE2\x80\x94 " + solver.exe_text()));
}

TEST(RelayProgram, AsynchronousOutputPassesThroughLive) {
    json scenario = {{"main",
                      {{"rules",
                        {{{"prefix", "go"},
                          {"lines", {"go ok!"}},
                          {"after_delay_ms", 100},
                          {"after",
                           {"SOLVER: started", "SOLVER:", "running time: 0.3", "EV OOP: 1", "EV IP: 2", "OOP's MES: 3",
                            "IP's MES: 4", "Exploitable for: 5", "END"}}}}}}}};
    RelaySession s(scenario);
    s.end_mode();
    EXPECT_EQ(s.ask("go 10 seconds"), (Lines{"go ok!", "END"}));
    // Without any command of ours the solver's progress reaches the viewer.
    EXPECT_EQ(s.relay.line(), "SOLVER: started");
    EXPECT_EQ(s.relay.until_end().size(), 8u);
}

TEST(RelayProgram, SolverLinesBehindAReplyReachTheViewerAtOnceAndInOrder) {
    const Lines block = {"SOLVER:", "running time: 0.3", "EV OOP: 1", "EV IP: 2", "OOP's MES: 3", "IP's MES: 4",
                         "Exploitable for: 5", "END"};
    const std::vector<Lines> behind = {{"SOLVER: started"}, block, {"SOLVER: started", "SOLVER: stopped (requested)"}};
    for (const Lines& after : behind) {
        SCOPED_TRACE(text::list_repr(after));
        // The solver writes its reply and what follows it in one write, as a
        // real solver's started line follows "go ok!" at once.
        Lines burst = {"go ok!", "END"};
        burst.insert(burst.end(), after.begin(), after.end());
        RelaySession s(json{{"main", {{"rules", {{{"prefix", "go"}, {"raw", true}, {"lines", burst}}}}}}});
        s.end_mode();
        EXPECT_EQ(s.ask("go 10 seconds"), (Lines{"go ok!", "END"}));
        // Before the viewer sends anything more, the lines are there.
        for (const std::string& line : after) EXPECT_EQ(s.relay.line(5s), line);
        EXPECT_EQ(s.ask("is_ready"), (Lines{"is_ready ok!", "END"}));
    }
}

TEST(RelayProgram, ReplyCutShortGetsNoInventedEnd) {
    json scenario = {{"main",
                      {{"rules",
                        {{{"match", "calc_results"},
                          {"raw", true},
                          {"lines", {"EV OOP: 23.552", "END"}},
                          {"line_delay_ms", 31000}}}}}}};
    RelaySession s(scenario);
    s.end_mode();
    s.relay.send("calc_results");
    // The wait of 30 s per line runs out: the relay answers what came, with no
    // END of its own; the rest comes in passthrough with the solver's END.
    EXPECT_EQ(s.relay.line(40s), "EV OOP: 23.552");
    EXPECT_EQ(s.relay.line(40s), "END");
    EXPECT_EQ(s.ask("is_ready"), (Lines{"is_ready ok!", "END"}));
}

TEST(RelayProgram, SolverThatExitsEndsTheLoopCleanly) {
    json scenario = {{"main", {{"rules", {{{"match", "exit_now"}, {"exit", 3}}}}}}};
    RelaySession s(scenario);
    s.end_mode();
    EXPECT_EQ(s.ask("exit_now"), (Lines{"END"}));  // the output ended: END alone
    s.relay.send("is_ready");                      // the write fails: fatal, exit 0
    EXPECT_EQ(s.relay.wait_exit(), 0);
    const Lines log = s.solver.log_messages();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const auto& l) { return l.rfind("FATAL ERROR: ", 0) == 0; }));
    EXPECT_EQ(log.back(), "Finished.");
}

TEST(RelayProgram, InvalidUtf8AndStderrFloodDoNotStopTheRelay) {
    json scenario = {{"stderr_flood_kb", 2048},
                     {"main", {{"rules", {{{"match", "show_tree_info"}, {"invalid_utf8", true}}}}}}};
    RelaySession s(scenario);
    s.end_mode();
    const Lines info = s.ask("show_tree_info");
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info[0], "\xff\xfe bad");
    EXPECT_EQ(s.ask("is_ready"), (Lines{"is_ready ok!", "END"}));
    s.relay.send("quill_mere_\xff\xfe");  // an invalid stdin line is forwarded, not fatal
    EXPECT_EQ(s.relay.until_end().back(), "END");
    EXPECT_EQ(s.ask("is_ready"), (Lines{"is_ready ok!", "END"}));
}

TEST(RelayProgram, SilentSolverCostsTheBannerWaitOnly) {
    RelaySession s(json{{"silent_banner", true}});
    s.relay.send("is_ready");
    EXPECT_EQ(s.relay.line(), "is_ready ok!");
    EXPECT_TRUE(s.banner.empty());
}

TEST(RelayProgram, SecondInstanceRunsNormally) {
    RelaySession first, second;
    first.end_mode();
    second.end_mode();
    EXPECT_EQ(first.ask("is_ready"), (Lines{"is_ready ok!", "END"}));
    EXPECT_EQ(second.ask("is_ready"), (Lines{"is_ready ok!", "END"}));
}

#ifndef _WIN32
TEST(RelayProgram, InterruptStopsTheLoop) {
    RelaySession s;
    s.end_mode();
    ASSERT_EQ(::kill(static_cast<pid_t>(s.relay.pid()), SIGINT), 0);
    EXPECT_EQ(s.relay.wait_exit(), 0);
    const Lines log = s.solver.log_messages();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "Stopped.");
    EXPECT_EQ(log.back(), "Finished.");
}
#endif

}  // namespace
}  // namespace qm
