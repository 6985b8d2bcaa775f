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
// retry waits for the late reply in vain and answers the same error, and
// every reply still pairs with its own command.
TEST(PruneStream, AReplySeventySecondsLateWithThePruneRetriedAtOnceLeavesTheStreamInStep) {
    RelaySession s(main_rules({{{"prefix", "show_strategy"}, {"delay_ms", 70000}, {"times", 1}}}));
    expect_late(prune_turn_node(s), "show_strategy " + kTurnNode);
    const Lines retry = s.ask("quill_mere_prune_1size 5", kPruneWait);
    ASSERT_EQ(retry.size(), 2u);
    expect_late(retry[0], "show_strategy " + kTurnNode);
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

// ---- the viewer's replies and the prune's, in the order the viewer sent them -------

// The answer of a one-size prune on the turn node in a session where every
// reply comes in time, without its duration.
std::string without_duration(const std::string& answer) { return answer.substr(0, answer.rfind(" (")); }
const std::string& clean_prune_answer() {
    static const std::string answer = [] {
        RelaySession clean;
        return without_duration(prune_turn_node(clean));
    }();
    return answer;
}

// The prune's answer line, checked against a clean session's.
void expect_clean_prune(const Lines& answer) {
    ASSERT_EQ(answer.size(), 2u) << testing::PrintToString(answer);
    EXPECT_EQ(without_duration(answer[0]), clean_prune_answer());
    EXPECT_EQ(answer[1], "END");
}

// Every later command of the viewer's gets its own reply.
void expect_in_step(RelaySession& s) {
    EXPECT_EQ(s.ask("show_effective_stack", 40s), (Lines{"1000", "END"}));
    EXPECT_EQ(s.ask("is_ready"), (Lines{"is_ready ok!", "END"}));
    EXPECT_EQ(s.ask("show_effective_stack"), (Lines{"1000", "END"}));
}

// The viewer does not wait for a slow reply's END before it sends a prune:
// the rest of the reply is the viewer's, and the prune reads none of it.
TEST(PruneStream, AViewersReplyCutShortReachesTheViewerBeforeThePrunesAnswer) {
    ASSERT_EQ(clean_prune_answer().rfind("Prune OK: ", 0), 0u) << clean_prune_answer();
    RelaySession s(main_rules({{{"match", "slowcmd"}, {"delay_ms", 40000}, {"lines", {"slowcmd ok!"}}}}));
    s.end_mode();
    s.ask("show_node " + kTurnNode);
    s.relay.send("slowcmd");
    s.relay.send("quill_mere_prune_1size 5");
    EXPECT_EQ(s.relay.until_end(60s), (Lines{"slowcmd ok!", "END"}));
    expect_clean_prune(s.relay.until_end(kPruneWait));
    expect_in_step(s);
    for (const std::string& l : s.solver.log_messages()) EXPECT_EQ(l.find("slowcmd ok!"), l.npos) << l;
}

// The same while the stream is out of step after a prune cut short: the
// viewer's command in between (its own is_ready too) and a second prune
// behind it.
struct DuringADiscard {
    const char* name;
    std::string command;
    Lines reply;
};
void PrintTo(const DuringADiscard& c, std::ostream* os) { *os << c.name; }

class ViewersCommandDuringADiscard : public ::testing::TestWithParam<DuringADiscard> {};

TEST_P(ViewersCommandDuringADiscard, GetsItsOwnReplyBeforeTheNextPrunesAnswer) {
    ASSERT_EQ(clean_prune_answer().rfind("Prune OK: ", 0), 0u) << clean_prune_answer();
    RelaySession s(main_rules({{{"prefix", "show_strategy"}, {"delay_ms", 70000}, {"times", 1}}}));
    expect_late(prune_turn_node(s), "show_strategy " + kTurnNode);
    s.relay.send(GetParam().command);
    s.relay.send("quill_mere_prune_1size 5");
    EXPECT_EQ(s.relay.until_end(60s), GetParam().reply);
    expect_clean_prune(s.relay.until_end(kPruneWait));
    expect_in_step(s);
}

INSTANTIATE_TEST_SUITE_P(PruneStream, ViewersCommandDuringADiscard,
                         ::testing::Values(DuringADiscard{"any", "show_effective_stack", {"1000", "END"}},
                                           DuringADiscard{"is_ready", "is_ready", {"is_ready ok!", "END"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The viewer's own is_ready, answered after the prune behind it gave up
// waiting: its reply is closed, and its late "is_ready ok!" is not taken for
// the reply to the relay's is_ready.
TEST(PruneStream, AViewersIsReadyAnsweredLateIsNotTakenForTheRelaysOwn) {
    RelaySession s(main_rules({{{"match", "is_ready"}, {"delay_ms", 65000}, {"times", 1}}}));
    s.end_mode();
    s.ask("show_node " + kTurnNode);
    s.relay.send("is_ready");
    s.relay.send("quill_mere_prune_1size 5");
    EXPECT_EQ(s.relay.until_end(70s), Lines{"END"});
    const Lines answer = s.relay.until_end(kPruneWait);
    ASSERT_EQ(answer.size(), 2u) << testing::PrintToString(answer);
    expect_late(answer[0], "is_ready");
    expect_in_step(s);
    EXPECT_FALSE(any_starts(s.solver.log_messages(), "  PioSolver is in step again (0 late lines"));
}

// A late reply that holds the marker's text is still the late reply.
TEST(PruneStream, ALateReplyHoldingTheMarkersTextIsNotTheMarkersReply) {
    const json rule = {{"prefix", "show_strategy"},
                       {"delay_ms", 33000},
                       {"times", 1},
                       {"lines", {"comment: is_ready ok! (echo)", "0.25 0.75"}}};
    RelaySession s(main_rules(json::array({rule})));
    expect_late(prune_turn_node(s), "show_strategy " + kTurnNode);
    expect_in_step(s);
    const Lines log = s.solver.log_messages();
    EXPECT_TRUE(any_starts(log, "  late reply to 'show_strategy " + kTurnNode + "': comment: is_ready ok! (echo)"));
    EXPECT_TRUE(any_starts(log, "  late reply to 'show_strategy " + kTurnNode + "': 0.25 0.75"));
}

// A solve running in the main solver: its lone lines during a discard reach
// the viewer like its progress blocks, so the viewer learns that it stopped.
TEST(PruneStream, TheSolvesOwnLinesDuringADiscardReachTheViewer) {
    const Lines solve = {"SOLVER: started", "SOLVER:", "running time: 1.0", "EV OOP: 1.0", "EV IP: 2.0", "END",
                         "SOLVER: stopped (required accuracy reached)"};
    json after = json::array();
    for (const std::string& l : solve) after.push_back(l);
    after.push_back("0.5 0.5");
    after.push_back("END");
    const json rule = {{"prefix", "show_strategy"}, {"times", 1},           {"raw", true},
                       {"lines", json::array()},     {"after_pause_ms", 35000}, {"after", after}};
    RelaySession s(main_rules(json::array({rule})));
    expect_late(prune_turn_node(s), "show_strategy " + kTurnNode);
    for (const std::string& l : solve) EXPECT_EQ(s.relay.line(40s), l);
    expect_in_step(s);
    const Lines log = s.solver.log_messages();
    EXPECT_FALSE(any_starts(log, "  late reply to 'show_strategy " + kTurnNode + "': SOLVER:"));
    EXPECT_TRUE(any_starts(log, "  late reply to 'show_strategy " + kTurnNode + "': 0.5 0.5"));
}

// ---- the marker's reply is the line "is_ready ok!" itself ------------------------------

// The viewer sends a command and a prune in one write, and the solver answers
// the command after the forward wait has run out.
void send_with_a_prune_behind(RelaySession& s, const std::string& command) {
    s.end_mode();
    s.ask("show_node " + kTurnNode);
    s.relay.send(Lines{command, "quill_mere_prune_1size 5"});
}

struct LateReplyCase {
    const char* name;
    Lines late;  // the late reply of the viewer's command, without its END
};
void PrintTo(const LateReplyCase& c, std::ostream* os) { *os << c.name; }

class ViewersLateReply : public ::testing::TestWithParam<LateReplyCase> {};

// What the late reply holds never makes it the relay's is_ready's, and the
// solve's lines in it keep their place.
TEST_P(ViewersLateReply, ReachesTheViewerWholeAndInOrderBeforeThePrunesAnswer) {
    ASSERT_EQ(clean_prune_answer().rfind("Prune OK: ", 0), 0u) << clean_prune_answer();
    json lines = json::array();
    for (const std::string& l : GetParam().late) lines.push_back(l);
    RelaySession s(main_rules({{{"match", "f1"}, {"delay_ms", 35000}, {"lines", lines}}}));
    send_with_a_prune_behind(s, "f1");
    // Line by line: a block's END ends no reply.
    Lines expected = GetParam().late;
    expected.push_back("END");
    Lines got;
    for (std::size_t i = 0; i < expected.size(); ++i) got.push_back(s.relay.line(60s).value_or("(nothing)"));
    EXPECT_EQ(got, expected);
    expect_clean_prune(s.relay.until_end(kPruneWait));
    expect_in_step(s);
    EXPECT_FALSE(any_starts(s.solver.log_messages(), "  PioSolver never answered 'f1'"));
}

INSTANTIATE_TEST_SUITE_P(
    PruneStream, ViewersLateReply,
    ::testing::Values(LateReplyCase{"a_line_holding_the_marker_text", {"note: is_ready ok! here"}},
                      LateReplyCase{"a_solve_line_behind_the_marker_text", {"is_ready ok!", "SOLVER: started", "x"}},
                      LateReplyCase{"a_block_behind_the_marker_text", {"is_ready ok!", "SOLVER:", "p 1", "END", "x"}}),
    [](const auto& info) { return std::string(info.param.name); });

// With the marker's reply all that is owed, a line that holds its text among
// other text is late output: the prune's next read gets its own reply.
TEST(PruneStream, ALineHoldingTheMarkersTextWithTheMarkerInFrontIsLateOutput) {
    const json rule = {{"prefix", "show_strategy"},
                       {"times", 1},
                       {"raw", true},
                       {"lines", json::array()},
                       {"after_pause_ms", 35000},
                       {"after", {"0.5 0.5", "END", "note: is_ready ok! here", "END"}}};
    RelaySession s(main_rules(json::array({rule})));
    expect_late(prune_turn_node(s), "show_strategy " + kTurnNode);
    expect_clean_prune(s.ask("quill_mere_prune_1size 5", kPruneWait));
    expect_in_step(s);
    EXPECT_TRUE(any_starts(s.solver.log_messages(),
                           "  late reply to 'show_strategy " + kTurnNode + "': note: is_ready ok! here"));
}

// The viewer's reply comes late but whole, the reply to the relay's own
// is_ready only after the wait has run out: the answer names what did not come.
TEST(PruneStream, APruneWhoseWaitRunsOutOnTheMarkersReplyNamesTheRelaysIsReady) {
    RelaySession s(main_rules({{{"match", "f1"}, {"delay_ms", 35000}, {"lines", {"f1 ok!"}}},
                               {{"match", "is_ready"}, {"delay_ms", 33000}, {"times", 1}}}));
    send_with_a_prune_behind(s, "f1");
    EXPECT_EQ(s.relay.until_end(60s), (Lines{"f1 ok!", "END"}));
    const Lines answer = s.relay.until_end(kPruneWait);
    ASSERT_EQ(answer.size(), 2u) << testing::PrintToString(answer);
    expect_late(answer[0], "is_ready");
    expect_in_step(s);
    EXPECT_TRUE(any_starts(s.solver.log_messages(), "  PioSolver did not answer 'is_ready' in time: "));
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

// Over five minutes of waiting each, so they run in the plain native suite only.

// The answer of a prune whose re-solve was given up after five minutes of silence.
void expect_resolve_unfinished(const Lines& answer) {
    ASSERT_EQ(answer.size(), 2u) << testing::PrintToString(answer);
    const std::string note = ") - the re-solve had not finished after 300 s without output";
    EXPECT_EQ(answer[0].rfind(clean_prune_answer() + " (5m 0", 0), 0u) << answer[0];
    EXPECT_TRUE(answer[0].ends_with(note)) << answer[0];
}

// A main solver that never answers the re-solve: the wait ends after five
// minutes of silence, the stream stays in step and the relay ends with its input.
TEST(PruneStreamLong, AReSolveSilentForGoodEndsTheWaitAfterFiveMinutes) {
    ASSERT_EQ(clean_prune_answer().rfind("Prune OK: ", 0), 0u) << clean_prune_answer();
    RelaySession s(main_rules({{{"prefix", "solve_partial"}, {"silent", true}}}));
    s.end_mode();
    s.ask("show_node " + kTurnNode);
    expect_resolve_unfinished(s.ask("quill_mere_prune_1size 5", std::chrono::minutes(7)));
    expect_in_step(s);
    EXPECT_TRUE(any_starts(s.solver.log_messages(), "  solve_partial had not finished after 300 s without output"));
    s.relay.close_stdin();
    EXPECT_TRUE(test::within(10s, [&] { return !s.relay.alive(); })) << "the relay still runs after its input closed";
}

// A re-solve that ends after the wait gave up on it: its late reply reaches nobody.
TEST(PruneStreamLong, AReSolveEndingAfterTheWaitGaveUpIsDiscarded) {
    ASSERT_EQ(clean_prune_answer().rfind("Prune OK: ", 0), 0u) << clean_prune_answer();
    RelaySession s(json{{"main", {{"solve_partial", {{"delay_ms", 310000}}}}}});
    s.end_mode();
    s.ask("show_node " + kTurnNode);
    expect_resolve_unfinished(s.ask("quill_mere_prune_1size 5", std::chrono::minutes(7)));
    expect_in_step(s);
    EXPECT_TRUE(any_starts(s.solver.log_messages(),
                           "  late reply to 'solve_partial " + kTurnNode + "': solve_partial ok!"));
}

}  // namespace
}  // namespace qm
