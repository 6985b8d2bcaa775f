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

// END mode, the turn node shown, then a one-size prune: its answer line.
std::string prune_turn_node(RelaySession& s) {
    s.end_mode();
    s.ask("show_node " + kTurnNode);
    const Lines answer = s.ask("quill_mere_prune_1size 5", kPruneWait);
    EXPECT_EQ(answer.size(), 2u) << testing::PrintToString(answer);
    return answer.empty() ? std::string() : answer.front();
}

// The answer of a prune whose read of `command` the main solver did not answer in time.
void expect_late(const std::string& answer, const std::string& command) {
    EXPECT_EQ(answer.rfind("ERROR: PioSolver did not answer '" + command + "' in time", 0), 0u) << answer;
}

json main_rules(const json& rules) { return json{{"main", {{"rules", rules}}}}; }

TEST(PruneStream, AMainSolverReplyTooLateEndsThePruneAndItsRestIsConsumed) {
    // The first strategy read of the prune comes 33 s late, past the 30 s wait.
    RelaySession s(main_rules({{{"prefix", "show_strategy"}, {"delay_ms", 33000}, {"times", 1}}}));
    expect_late(prune_turn_node(s), "show_strategy " + kTurnNode);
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
    EXPECT_TRUE(any_starts(log, "  PioSolver is in step again ("));
}

// Before END mode a reply is read one line at a time; the rest of a longer
// reply must reach the viewer, never a later command's reply.
TEST(PruneStream, LinesLeftOverBeforeEndModeGoToTheViewerAndThePruneAnswersAsInACleanSession) {
    RelaySession clean;
    clean.end_mode();
    const Lines block = clean.ask("show_node " + kTurnNode);  // as the node is before it is pruned
    ASSERT_GT(block.size(), 2u);
    const std::string clean_answer = prune_turn_node(clean);
    ASSERT_EQ(clean_answer.rfind("Prune OK: ", 0), 0u) << clean_answer;

    RelaySession s;
    s.relay.send("show_node " + kTurnNode);
    EXPECT_EQ(s.relay.line(), block.front());
    s.relay.send("set_end_string END");
    Lines expected(block.begin() + 1, block.end() - 1);  // the rest of the block, without its END
    expected.insert(expected.end(), {"set_end_string ok!", "END"});
    EXPECT_EQ(s.relay.until_end(), expected);
    const Lines answer = s.ask("quill_mere_prune_1size 5", kPruneWait);
    ASSERT_EQ(answer.size(), 2u);
    // The same winner and value; only the duration may differ.
    const auto without_duration = [](const std::string& l) { return l.substr(0, l.rfind(" (")); };
    EXPECT_EQ(without_duration(answer[0]), without_duration(clean_answer));
    EXPECT_EQ(s.ask("is_ready"), (Lines{"is_ready ok!", "END"}));
}

// The first prune's reply comes 70 s late and the user retries at once: the
// retry is cut short too, and every reply still pairs with its own command.
TEST(PruneStream, AReplySeventySecondsLateWithThePruneRetriedAtOnceLeavesTheStreamInStep) {
    RelaySession s(main_rules({{{"prefix", "show_strategy"}, {"delay_ms", 70000}, {"times", 1}}}));
    expect_late(prune_turn_node(s), "show_strategy " + kTurnNode);
    const Lines retry = s.ask("quill_mere_prune_1size 5", kPruneWait);
    ASSERT_EQ(retry.size(), 2u);
    expect_late(retry[0], "show_node " + kTurnNode);
    EXPECT_EQ(s.ask("is_ready", 40s), (Lines{"is_ready ok!", "END"}));
    EXPECT_EQ(s.ask("show_effective_stack"), (Lines{"1000", "END"}));
    EXPECT_EQ(s.ask("show_node " + kTurnNode), s.ask("show_node " + kTurnNode));
    const Lines log = s.solver.log_messages();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.rfind("  PioSolver is in step again (", 0) == 0; }),
              1);
}

// A command that the solver never answers at all, not even with END.
TEST(PruneStream, ACommandNeverAnsweredLeavesTheStreamInStep) {
    RelaySession s(main_rules({{{"match", "show_effective_stack"}, {"silent", true}, {"times", 1}}}));
    expect_late(prune_turn_node(s), "show_effective_stack");
    EXPECT_EQ(s.ask("is_ready"), (Lines{"is_ready ok!", "END"}));
    EXPECT_EQ(s.ask("show_effective_stack"), (Lines{"1000", "END"}));
}

// The read is cut short inside a progress block of a running solve: the
// block still reaches the viewer whole, and its END ends nothing.
TEST(PruneStream, AReadCutShortInsideAProgressBlockLeavesTheStreamInStep) {
    const json rule = {{"prefix", "show_strategy"},
                       {"times", 1},
                       {"raw", true},
                       {"lines", {"SOLVER:", "running time: 1.0"}},
                       {"after_pause_ms", 35000},
                       {"after", {"EV OOP: 1.0", "END", "0.5 0.5", "END"}}};
    RelaySession s(main_rules(json::array({rule})));
    expect_late(prune_turn_node(s), "show_strategy " + kTurnNode);
    s.relay.send("is_ready");
    EXPECT_EQ(s.relay.until_end(40s), (Lines{"SOLVER:", "running time: 1.0", "EV OOP: 1.0", "END"}));
    EXPECT_EQ(s.relay.until_end(), (Lines{"is_ready ok!", "END"}));
    EXPECT_EQ(s.ask("show_effective_stack"), (Lines{"1000", "END"}));
}

// A host that pipes the relay's standard error and never reads it: the
// solver's progress during a prune goes there, and must stall nothing.
TEST(PruneStream, StandardErrorThatNobodyReadsNeverStallsAPrune) {
    json flood = json::array();
    for (int i = 0; i < 16000; ++i) {  // about 2 MiB of progress blocks
        for (const char* line : {"SOLVER:", "running time: 52.977", "EV OOP: 181.767", "EV IP: 293.233",
                                 "OOP's MES: 242.008", "IP's MES: 343.408", "Exploitable for: 55.209", "END"}) {
            flood.push_back(line);
        }
    }
    RelaySession s(main_rules({{{"match", "show_effective_stack"}, {"after", flood}}}), test::RelayStderr::UnreadPipe);
    const std::string answer = prune_turn_node(s);
    EXPECT_EQ(answer.rfind("Prune OK: ", 0), 0u) << answer;
    EXPECT_EQ(s.ask("is_ready"), (Lines{"is_ready ok!", "END"}));

    const Lines log = s.solver.log_messages();
    const std::string warn = "WARN: standard error is not read: ";
    const auto line = std::find_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(warn, 0) == 0; });
    ASSERT_NE(line, log.end()) << "no count of the dropped lines in the log";
    EXPECT_GT(std::stoul(line->substr(warn.size())), 0u) << *line;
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
