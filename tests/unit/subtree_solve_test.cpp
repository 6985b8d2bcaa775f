// Sub-tree solves in an extra solver: set-up commands, expected values,
// saved sub-trees, the error guard and the multi-size labels.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "support/engine_tests.h"
#include "support/relay_harness.h"
#include "text/text.h"

namespace qm {
namespace {

// Drives the pruner's sub-tree solve against a scripted main solver and a scripted extra solver,
// then checks the exact commands, the tagged log lines and the returned result. A test builds a
// SolveBench, changes its scripts or parameters, and starts the solve last, because replies must
// be in place before the pruner asks for them. The main solver supplies the tree and the ranges,
// the extra solver answers with expected values and a strategy, and both record what they were
// sent. Failures inside the running solve mostly become an empty result with one ERROR line, while
// some errors must reach the caller.
const std::string kTurn = "r:0:b99:c:3d";
// The pruned node is the check right below the turn root. Inside the sub-tree the turn root
// becomes r:0, so this node is expected there as r:0:c.
const std::string kPrune = kTurn + ":c";

// The chip figures fit together: each player has put in 99 and has 901 behind. Bets in node ids
// count from the start of the hand, so b198 is a bet of 198 - 99 = 99 in the sub-tree.
NodeParams base_params() {
    NodeParams p;
    p.set_rake_frac(0.0).set_rake_cap(0.0).set_acting("IP");
    p.set_board({"Ks", "7d", "2c", "3d"});
    // The three amounts add up to 200, which is why the solver is expected to get "set_pot 0 0
    // 200": both players start the sub-tree with nothing put in.
    p.set_pot(ChipCount::read(99), ChipCount::read(99), ChipCount::read(2));
    p.set_contrib_oop(ChipCount::read(99)).set_contrib_ip(ChipCount::read(99)).set_stack(ChipCount::read(901));
    return p;
}

// Formats one full block of equal numbers with the same helper the engine offers, so a range
// command can be compared as a whole string.
std::string six_decimals_of(double v) {
    std::string out;
    append_six_decimals(out, filled(v));
    return out;
}

// Matches by prefix, so a command can be counted or shown to be absent whatever its arguments are.
// A trailing blank in the prefix matters where one command name could begin another.
int count_of(const Lines& lines, std::string_view prefix) {
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// Needs the whole line to be equal, unlike count_of, so arguments and spacing are checked too.
bool has(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The main tree, its ranges and one scripted extra solver.
class SolveBench {
public:
    // The default tree gives three lines: the bet b198, check and check, and check followed by
    // b198. Settings and log path are handed over here because the main solver is built with them.
    explicit SolveBench(ViewerSettings settings = {}, std::string log_path = "relay_20250114.txt",
                        const Lines& tree = {kTurn + ":c", kTurn + ":b198", kTurn + ":c:c", kTurn + ":c:b198"})
        : main(std::move(settings), "C:\\PioSOLVER\\PioSOLVER3-pro.exe", std::move(log_path)) {
        test::script_tree(main, tree);
        // OOP gets 0.5 for each combination. No range is set here for IP, and the expected calls
        // show it going out as a flat 1/1326.
        main.on("show_range OOP " + kTurn, {numbers_line(filled(0.5))});
        // The bench keeps its own pointer to the extra solver, so its recorded calls can still be
        // read after the solve has closed it.
        sub = subs.add();
        sub->on("calc_results", {"EV OOP: 41.5", "EV IP: 58.5"});
        // The order of the children decides who owns which numbers: the first block of the
        // strategy reply belongs to c, the second to b99.
        sub->on("show_children r:0:c", {"r:0:c:c", "r:0:c:b99"});
        // Two blocks joined end to end, 0.25 for the check and 0.75 for the bet, so swapped blocks
        // would show in the result.
        std::vector<double> strategy = filled(0.25);
        const std::vector<double> bet = filled(0.75);
        strategy.insert(strategy.end(), bet.begin(), bet.end());
        sub->on("show_strategy r:0:c", {numbers_line(strategy)});
    }

    // Uses b198 both as the size to keep and as the full list of sizes, so nothing is dropped from
    // the tree unless a test calls the pruner directly with other lists.
    SubtreeSolveResult solve(const NodeParams& params = base_params(), std::int64_t timeout = 60, bool save = false,
                             const std::string& prune = kPrune) {
        return pruner._solve_subtree(kTurn, prune, "b198", {"b198"}, params, timeout, save);
    }

    // The log lines of the solve, without the upstream-lock lines.
    Lines tagged(std::string_view tag = "  [b198] ") const {
        // The default tag is the label of the one-size solve. A group of sizes writes another
        // label, so its lines would not be found with this default.
        Lines out;
        for (const auto& l : main.log_lines)
            if (l.starts_with(tag)) out.push_back(l);
        return out;
    }

    ScriptedMainSolver main;
    ScriptedSubSolverFactory subs;
    std::shared_ptr<ScriptedExtraSolver> sub;
    // Must stay below main and subs, since members are initialised in the order of declaration and
    // this one uses both. The extra solver added later in the constructor body still reaches the
    // pruner through the factory.
    TurnPruner pruner{main, subs.factory()};
};

// Compares complete lists, so a command or log line that is added, lost or moved fails here even
// if each single value is right.
TEST(SubtreeSolve, WholeSequenceOfAOneSizeSolve) {
    SolveBench b;
    const SubtreeSolveResult r = b.solve();

    EXPECT_EQ(b.subs.started_paths, Lines{"C:\\PioSOLVER\\PioSOLVER3-pro.exe"});
    // With a pot of 200 the accuracy target is 200 * 0.001 = 0.2. The bet b198 becomes "add_line
    // 99", check and check becomes "add_line 0 0 901", and check followed by b198 becomes
    // "add_line 0 99 901". The tree must be described before build_tree, and closing comes last.
    const Lines expected_calls = {"set_algorithm v4_small",
                                  "set_threads 0",
                                  "set_accuracy_target(0.2)",
                                  "set_range OOP " + six_decimals_of(0.5),
                                  "set_range IP " + six_decimals_of(1.0 / 1326),
                                  "set_board Ks7d2c3d",
                                  "set_eff_stack 901",
                                  "set_pot 0 0 200",
                                  "clear_lines",
                                  "add_line 99",
                                  "add_line 0 0 901",
                                  "add_line 0 99 901",
                                  "build_tree",
                                  "solve_timed(60.0)",
                                  "calc_results",
                                  "show_children r:0:c",
                                  "show_strategy r:0:c",
                                  "close()"};
    EXPECT_EQ(b.sub->calls, expected_calls);
    // The count of add_lines comes first because it is written before the extra solver is started.
    // The last line shows how the pruned node was mapped from the main tree into the sub-tree.
    const Lines expected_log = {"  [b198] 3 add_line",
                                "  [b198] Setup: pot=0 0 200  stack=901  board=Ks7d2c3d  rake=0.0/0.0",
                                "  [b198] accuracy target: 0.2000 (0.100% of 200)  threads=0  street=turn",
                                "  [b198] set_board resp: []",
                                "  [b198] add_line[0]: 99",
                                "  [b198] add_line[1]: 0 0 901",
                                "  [b198] add_line[2]: 0 99 901",
                                "  [b198] build_tree resp: []",
                                "  [b198] Solving (timeout=60s)...",
                                "  [b198] EV: {'ev_oop': 41.5, 'ev_ip': 58.5}",
                                "  [b198] strat_root: r:0:c  (prune_root=" + kPrune + "  turn_root=" + kTurn + ")"};
    EXPECT_EQ(b.tagged(), expected_log);
    // The upstream locks of the main tree were looked for on the way down.
    EXPECT_TRUE(has(b.main.commands(), "show_locked_combos " + kTurn));

    EXPECT_EQ(r.ev_dict.ev_oop, 41.5);
    EXPECT_EQ(r.ev_dict.ev_ip, 58.5);
    ASSERT_TRUE(r.strategy_dict.has_value());
    // An assertion rather than an expectation, because the next lines index into the entries.
    ASSERT_EQ(r.strategy_dict->size(), 2u);
    EXPECT_EQ(r.strategy_dict->entries()[1].first, "b99");
    EXPECT_EQ(r.strategy_dict->entries()[1].second, filled(0.75));
}

// ---- set-up variations ----------------------------------------------------------------

struct SetupCase {
    const char* name;
    // Edits the parameters and the settings before the bench is built. An empty function leaves
    // both at their defaults.
    std::function<void(NodeParams&, ViewerSettings&)> change;
    std::int64_t timeout;
    Lines calls_present;
    // Prefixes rather than whole commands, so the case fails if the command is sent with any
    // argument at all.
    Lines call_prefixes_absent;
    Lines log_present;  // after the "  [b198] " tag
    Lines log_prefixes_absent;
    // The target in chips as handed to the solver, not the rounded figure that appears in the log.
    double accuracy_target;
    // Has a default so that a case names a node only when the mapping into the sub-tree is what it
    // tests.
    std::string prune = kPrune;
};
// Lets the test framework print the case name in its messages in place of the raw bytes of the
// struct.
void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.name; }


class SubtreeSetup : public ::testing::TestWithParam<SetupCase> {};

TEST_P(SubtreeSetup, CommandsAndLogLines) {
    const SetupCase& c = GetParam();
    NodeParams params = base_params();
    ViewerSettings settings;
    if (c.change) c.change(params, settings);
    // The change has to run before this line, because the bench passes the settings on to the main
    // solver in its constructor.
    SolveBench b(settings);
    b.solve(params, c.timeout, false, c.prune);
    for (const auto& call : c.calls_present) EXPECT_TRUE(has(b.sub->calls, call)) << call;
    for (const auto& prefix : c.call_prefixes_absent) EXPECT_EQ(count_of(b.sub->calls, prefix), 0) << prefix;
    const Lines log = b.tagged();
    for (const auto& line : c.log_present) EXPECT_TRUE(has(log, "  [b198] " + line)) << line;
    for (const auto& prefix : c.log_prefixes_absent) EXPECT_EQ(count_of(log, "  [b198] " + prefix), 0) << prefix;
    // Exactly one target may be set per solve. The assertion also protects the index on the next
    // line.
    ASSERT_EQ(b.sub->accuracy_targets.size(), 1u);
    EXPECT_DOUBLE_EQ(b.sub->accuracy_targets[0], c.accuracy_target);
    EXPECT_EQ(b.sub->close_count, 1);
}

// In the mapping case b500 less the 99 already put in would be 401, but the stack of 377.9 is cut
// to 377, so the node becomes r:0:b377. A time limit of 0 or -5 is replaced by 86400 seconds in
// the call, while the log keeps the number that was passed in. Isomorphism is sent when it holds
// text, and rake when it is not zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubtreeSetup,
    ::testing::Values(
        SetupCase{"FractionalPotAndStackCutDown",
                  [](NodeParams& p, ViewerSettings&) {
                      // The sum is 50.35 + 50.35 + 50 = 150.7. The solver gets the whole number
                      // 150, but the accuracy target is taken from the uncut pot: 150.7 * 0.001 =
                      // 0.1507.
                      p.set_pot(ChipCount::read(50.35), ChipCount::read(50.35), ChipCount::read(50.0));
                      // Cut down, not rounded: 377.9 becomes 377, where rounding would give 378.
                      p.set_stack(ChipCount::read(377.9));
                  },
                  60,
                  {"set_pot 0 0 150", "set_eff_stack 377"},
                  {},
                  {"Setup: pot=0 0 150  stack=377  board=Ks7d2c3d  rake=0.0/0.0",
                   "accuracy target: 0.1507 (0.100% of 150)  threads=0  street=turn"},
                  {},
                  150.7 * 0.001},
        // The bet below the pruned node maps into the sub-tree capped at its stack.
        SetupCase{"NodeMappingUsesWholeStack",
                  [](NodeParams& p, ViewerSettings&) { p.set_stack(ChipCount::read(377.9)); },
                  60,
                  {"show_children r:0:b377"},
                  {},
                  {"strat_root: r:0:b377  (prune_root=" + kTurn + ":b500  turn_root=" + kTurn + ")"},
                  {},
                  0.2,
                  kTurn + ":b500"},
        SetupCase{"StreetRootIsSubTreeRoot", {}, 60, {"show_children r:0"}, {}, {}, {}, 0.2, kTurn},
        SetupCase{"EmptyBoardCountsAsTurn",
                  [](NodeParams& p, ViewerSettings&) { p.set_board({}); },
                  60,
                  {},
                  {"set_board"},
                  {"accuracy target: 0.2000 (0.100% of 200)  threads=0  street=turn"},
                  {"set_board resp"},
                  0.2},
        SetupCase{"RiverBoardTakesRiverAccuracy",
                  [](NodeParams& p, ViewerSettings& s) {
                      // The fifth card makes this a river board, where the target is 0.05 percent
                      // of the pot: 200 * 0.0005 = 0.1, half of the turn value.
                      p.set_board({"Ks", "7d", "2c", "3d", "Kh"});
                      // Threads and algorithm come from the viewer settings, not from the node
                      // parameters, so the case changes both objects.
                      s.num_threads = 8;
                      s.default_algorithm = "pio_cfr";
                  },
                  60,
                  {"set_board Ks7d2c3dKh", "set_threads 8", "set_algorithm pio_cfr"},
                  {},
                  {"accuracy target: 0.1000 (0.050% of 200)  threads=8  street=river"},
                  {},
                  0.1},
        SetupCase{"RakeSentAfterBuild",
                  [](NodeParams& p, ViewerSettings&) { p.set_rake_frac(0.05).set_rake_cap(3.0); },
                  60,
                  {"set_rake 0.05 3.0"},
                  {},
                  {"Setup: pot=0 0 200  stack=901  board=Ks7d2c3d  rake=0.05/3.0", "set_rake resp: []"},
                  {},
                  0.2},
        SetupCase{"NoRakeNoCommand", {}, 60, {}, {"set_rake", "set_isomorphism"}, {}, {"set_rake resp"}, 0.2},
        SetupCase{"IsomorphismSent",
                  [](NodeParams& p, ViewerSettings&) { p.set_isomorphism("1"); },
                  60,
                  {"set_isomorphism 1"},
                  {},
                  {},
                  {},
                  0.2},
        SetupCase{"EmptyIsomorphismNotSent",
                  [](NodeParams& p, ViewerSettings&) { p.set_isomorphism(""); },
                  60,
                  {},
                  {"set_isomorphism"},
                  {},
                  {},
                  0.2},
        SetupCase{"NoTimeLimitMeansADay", {}, 0, {"solve_timed(86400.0)"}, {}, {"Solving (timeout=0s)..."}, {}, 0.2},
        SetupCase{"NegativeTimeLimitMeansADay",
                  {},
                  -5,
                  {"solve_timed(86400.0)"},
                  {},
                  {"Solving (timeout=-5s)..."},
                  {},
                  0.2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SubtreeSolve, IsomorphismGoesBetweenStackAndPot) {
    SolveBench b;
    NodeParams params = base_params();
    params.set_isomorphism("1");
    b.solve(params);
    // Gives the position of the first equal call. A call that was not sent gets the size of the
    // list, so a missing isomorphism command fails the second comparison below.
    const auto at = [&](const std::string& call) {
        return std::find(b.sub->calls.begin(), b.sub->calls.end(), call) - b.sub->calls.begin();
    };
    EXPECT_LT(at("set_eff_stack 901"), at("set_isomorphism 1"));
    EXPECT_LT(at("set_isomorphism 1"), at("set_pot 0 0 200"));
}

// ---- how many add_lines reach the log --------------------------------------------------------

class AddLineLog : public ::testing::TestWithParam<int> {};

// Checks that the log is shortened after six lines while the solver still receives all of them.
TEST_P(AddLineLog, FirstSixLoggedRestCounted) {
    const int n = GetParam();
    Lines root_children;
    // Makes the bets b110, b120 and so on, up to b190 for nine children. None of them equals b198,
    // the one size in the list below, so no child is pruned and n children give n lines.
    for (int i = 0; i < n; ++i) root_children.push_back(kTurn + ":b" + std::to_string(110 + 10 * i));
    SolveBench b({}, "relay_20250114.txt", root_children);
    // Prunes at the turn root itself, where the generated children hang, and so goes past the
    // bench's own solve method with its fixed sizes.
    b.pruner._solve_subtree(kTurn, kTurn, "b198", {"b198"}, base_params(), 60);
    const Lines log = b.tagged();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "  [b198] " + std::to_string(n) + " add_line");
    EXPECT_EQ(count_of(log, "  [b198] add_line["), std::min(n, 6));
    EXPECT_EQ(count_of(b.sub->calls, "add_line "), n);
    // For n = 7 the line reads "... +1 add_lines", and for n = 6 there must be none. The text
    // built for n = 0 holds a negative number and is expected to be absent.
    EXPECT_EQ(has(log, "  [b198]   ... +" + std::to_string(n - 6) + " add_lines"), n > 6);
    // Counts by prefix as well, so a summary line with a wrong number cannot slip through.
    EXPECT_EQ(count_of(log, "  [b198]   ... +"), n > 6 ? 1 : 0);
}

// Covers no line at all, the last count that is logged in full, the first that is shortened, and
// one well above it.
INSTANTIATE_TEST_SUITE_P(Counts, AddLineLog, ::testing::Values(0, 6, 7, 9));

// ---- expected values from calc_results ------------------------------------------------------

struct EvCase {
    const char* name;
    ReplyLines reply;
    // No value means that the reply gave nothing readable for that player, which is different from
    // an expected value of zero.
    std::optional<double> oop, ip;
    std::string log;  // the EV line after the tag; empty: the call failed
};
void PrintTo(const EvCase& c, std::ostream* os) { *os << c.name; }


class EvReading : public ::testing::TestWithParam<EvCase> {};

// A case takes one of two paths: a readable reply, even one without any value, lets the solve
// finish, while a number that cannot be converted fails the whole solve.
TEST_P(EvReading, FromCalcResults) {
    const EvCase& c = GetParam();
    SolveBench b;
    // Drops the bench's own reply first, so that the case's reply is the one the solve reads.
    b.sub->forget("calc_results").on("calc_results", c.reply);
    const SubtreeSolveResult r = b.solve();
    EXPECT_EQ(r.ev_dict.ev_oop, c.oop);
    EXPECT_EQ(r.ev_dict.ev_ip, c.ip);
    const Lines log = b.tagged();
    if (c.log.empty()) {
        EXPECT_EQ(count_of(log, "  [b198] ERROR: "), 1);
        // The bench has a valid strategy scripted, so its absence shows that the failure discards
        // the whole result, not just the expected values.
        EXPECT_FALSE(r.strategy_dict.has_value());
        EXPECT_TRUE(r.ev_dict.empty());
    } else {
        // The printed order is part of the check: values appear in the order in which they were
        // first set, so a reply that names IP first logs ev_ip first.
        EXPECT_TRUE(has(log, "  [b198] EV: " + c.log)) << testing::PrintToString(log);
        EXPECT_TRUE(r.strategy_dict.has_value());
    }
    EXPECT_EQ(b.sub->close_count, 1);
}

// The cases separate three outcomes. Trailing text is cut, so "12abc" gives 12 and "7e" gives 7,
// as no digits follow the e. A sign with no number right behind it, as in "+ 4", counts as no
// value. A lone point, "-." and "1.2.3" look enough like numbers to be picked up but cannot be
// converted, and they fail the solve.
INSTANTIATE_TEST_SUITE_P(
    Cases, EvReading,
    ::testing::Values(
        EvCase{"BothPlayers", {"EV OOP: 41.5", "EV IP: 58.5"}, 41.5, 58.5, "{'ev_oop': 41.5, 'ev_ip': 58.5}"},
        EvCase{"SignsAreRead", {"ev oop -3.25", "ev ip +2"}, -3.25, 2.0, "{'ev_oop': -3.25, 'ev_ip': 2.0}"},
        EvCase{"ExponentsAreRead", {"EV OOP: 2.5e-05", "EV IP: -1.2E+02"}, 2.5e-05, -120.0,
               "{'ev_oop': 2.5e-05, 'ev_ip': -120.0}"},
        EvCase{"AnExponentWithoutDigitsIsTrailingText", {"ev oop: 7e", "ev ip: 3e+x"}, 7.0, 3.0,
               "{'ev_oop': 7.0, 'ev_ip': 3.0}"},
        EvCase{"ASignAloneIsNoValue", {"ev oop: -", "ev ip: + 4"}, std::nullopt, std::nullopt, "{}"},
        EvCase{"ASignAndAPointFail", {"ev oop: -."}, std::nullopt, std::nullopt, ""},
        EvCase{"LaterLineWins", {"ev oop: 1", "ev oop: 2"}, 2.0, std::nullopt, "{'ev_oop': 2.0}"},
        EvCase{"BlankRequiredAfterEv", {"evoop: 3", "ev ip4"}, std::nullopt, std::nullopt, "{}"},
        EvCase{"OneLineBoth", {"  EV  OOP :: 7 and ev ip\t9.5 x"}, 7.0, 9.5, "{'ev_oop': 7.0, 'ev_ip': 9.5}"},
        EvCase{"OrderFirstSet", {"ev ip: 5", "ev oop: 6"}, 6.0, 5.0, "{'ev_ip': 5.0, 'ev_oop': 6.0}"},
        EvCase{"UnicodeWhiteSpace", {"ev\u00a0oop:\u2003" "4.5"}, 4.5, std::nullopt, "{'ev_oop': 4.5}"},
        EvCase{"TrailingTextCut", {"ev oop: 12abc"}, 12.0, std::nullopt, "{'ev_oop': 12.0}"},
        EvCase{"TwoPointsFail", {"ev oop: 1.2.3"}, std::nullopt, std::nullopt, ""},
        EvCase{"LonePointFails", {"ev ip: ."}, std::nullopt, std::nullopt, ""},
        EvCase{"ErrorWordNotChecked", {"ERROR ev oop: 1"}, 1.0, std::nullopt, "{'ev_oop': 1.0}"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- refusals and errors --------------------------------------------------------------------

TEST(SubtreeSolve, RefusedCommandWarnsAndGoesOn) {
    SolveBench b;
    b.sub->on("build_tree", {"ERROR: no lines"});
    // Lower-case "error" is not taken as a refusal, so this reply must not add a second warning.
    b.sub->on("clear_lines", {"error in lower case"});
    // The word ERROR in the reply to calc_results gives no warning either, and the value on the
    // next line is still read.
    b.sub->forget("calc_results").on("calc_results", {"ERROR calc", "ev oop: 3"});
    const SubtreeSolveResult r = b.solve();
    const Lines log = b.tagged();
    EXPECT_TRUE(has(log, "  [b198] WARN build_tree: ['ERROR: no lines']"));
    // Exactly one warning, the one for build_tree, although three replies contain the word in some
    // form.
    EXPECT_EQ(count_of(log, "  [b198] WARN "), 1);
    // The solve is still started after the refused build_tree: a refusal is logged but does not
    // stop the sequence.
    EXPECT_TRUE(has(b.sub->calls, "solve_timed(60.0)"));
    EXPECT_EQ(r.ev_dict.ev_oop, 3.0);
}

TEST(SubtreeSolve, UnansweringSolverGivesEmptyResultWithoutError) {
    SolveBench b;
    // Without a script these two commands bring back nothing to read. That gives an empty result
    // but no ERROR line, unlike a reply that is marked as late, which fails the solve.
    b.sub->forget("calc_results").forget("show_children r:0:c");
    const SubtreeSolveResult r = b.solve();
    EXPECT_TRUE(r.ev_dict.empty());
    EXPECT_FALSE(r.strategy_dict.has_value());
    EXPECT_EQ(count_of(b.tagged(), "  [b198] ERROR"), 0);
}

struct FailureCase {
    const char* name;
    // Runs on the finished bench just before the solve and plants the one failure that the case is
    // about.
    std::function<void(SolveBench&)> arrange;
    // The message must be followed by a line break in the log, so the entry goes on after it with
    // further text.
    std::string error_text;
    std::string last_call;  // the extra solver's last call before the close
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }


class SubtreeFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SubtreeFailure, BecomesFailureResultAndCloses) {
    const FailureCase& c = GetParam();
    SolveBench b;
    c.arrange(b);
    const SubtreeSolveResult r = b.solve();
    EXPECT_TRUE(r.ev_dict.empty());
    // The list that keeps the order of the values has to be cleared too, not just the two values.
    EXPECT_TRUE(r.ev_dict.order.empty());
    EXPECT_FALSE(r.strategy_dict.has_value());
    const Lines log = b.tagged();
    ASSERT_EQ(count_of(log, "  [b198] ERROR: "), 1) << testing::PrintToString(log);
    // The assertion above guarantees one match, so the iterator is not the end of the list when it
    // is dereferenced.
    const std::string error = *std::find_if(log.begin(), log.end(), [](const auto& l) {
        return l.starts_with("  [b198] ERROR: ");
    });
    EXPECT_TRUE(error.starts_with("  [b198] ERROR: " + c.error_text + "\n")) << error;
    // Two calls are needed for the index below: with fewer, the unsigned size() - 2 would wrap
    // around to a huge number.
    ASSERT_GE(b.sub->calls.size(), 2u);
    EXPECT_EQ(b.sub->calls.back(), "close()");
    EXPECT_EQ(b.sub->calls[b.sub->calls.size() - 2], c.last_call);
    EXPECT_EQ(b.sub->close_count, 1);
}

// When reading the IP range from the main solver fails, the extra solver's last call is still the
// accuracy target. The OOP range has not been sent by then, so both ranges are read before either
// is passed on.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubtreeFailure,
    ::testing::Values(
        FailureCase{"ExtraSolverWriteFails", [](SolveBench& b) { b.sub->fail_on("build_tree", "pipe closed"); },
                    "pipe closed", "build_tree"},
        FailureCase{"MainSolverWriteFails",
                    [](SolveBench& b) { b.main.fail_on("show_range IP " + kTurn, "main solver gone"); },
                    "main solver gone", "set_accuracy_target(0.2)"},
        FailureCase{"StrategyReadFails", [](SolveBench& b) { b.sub->forget("show_strategy r:0:c").fail_on("show_strategy r:0:c", "gone"); },
                    "gone", "show_strategy r:0:c"},
        // A reply that does not come whole fails the solve at once: nothing
        // more is sent to that extra solver.
        FailureCase{"BuildTreeNeverAnswered", [](SolveBench& b) { b.sub->late_on("build_tree"); },
                    "the extra solver did not answer 'build_tree' in time", "build_tree"},
        FailureCase{"SilentAfterItsHandshake", [](SolveBench& b) { b.sub->late_on("set_algorithm v4_small"); },
                    "the extra solver did not answer 'set_algorithm v4_small' in time", "set_algorithm v4_small"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SubtreeSolve, ExtraSolverThatCannotStartRaisesToCaller) {
    SolveBench b;
    // Replaces the factory that already holds the bench's scripted solver, so that the failing
    // start is the next thing handed out.
    b.subs = ScriptedSubSolverFactory();
    b.subs.fail_next(std::make_exception_ptr(HandshakeTimeout()));
    // A new pruner is needed to use the new factory, since the bench's pruner was built with the
    // earlier one.
    TurnPruner pruner(b.main, b.subs.factory());
    EXPECT_THROW(pruner._solve_subtree(kTurn, kPrune, "b198", {"b198"}, base_params(), 60), HandshakeTimeout);
    // The count is logged before the start is tried. No ERROR line follows, because a failed start
    // is passed to the caller and not turned into a result.
    EXPECT_EQ(b.tagged(), Lines{"  [b198] 3 add_line"});
}

TEST(SubtreeSolve, AddLineErrorRaisesBeforeAnyStart) {
    SolveBench b;
    // The add_lines come from walking the main tree, and that happens before anything is started.
    // A failure there leaves no extra solver to close and no tagged line in the log.
    b.main.forget("show_children " + kTurn).fail_on("show_children " + kTurn, "main solver gone");
    EXPECT_THROW(b.solve(), std::runtime_error);
    EXPECT_TRUE(b.subs.started_paths.empty());
    EXPECT_TRUE(b.tagged().empty());
}

TEST(SubtreeSolve, InterruptPassesAfterClosing) {
    SolveBench b;
    // The ranges are read from the main solver after the extra one is running, so throwing at this
    // point tests the clean-up of a live solver.
    b.main.on_send = [](const std::string& cmd) {
        if (cmd.starts_with("show_range")) throw Interrupted{};
    };
    EXPECT_THROW(b.solve(), Interrupted);
    EXPECT_EQ(b.sub->close_count, 1);
    // An interrupt is not a solve failure: it must reach the caller unchanged and leave no ERROR
    // line behind.
    EXPECT_EQ(count_of(b.tagged(), "  [b198] ERROR"), 0);
}

TEST(SubtreeSolve, ALateMainSolverReplyPassesAfterClosing) {
    SolveBench b;
    // Lateness is treated differently on the two sides. A late extra solver gives a failure
    // result, while a late main solver is passed on to the caller once the extra solver is closed.
    b.main.late_on("show_range IP " + kTurn);
    EXPECT_THROW(b.solve(), MainSolverLate);
    EXPECT_EQ(b.sub->calls.back(), "close()");
    EXPECT_EQ(b.sub->close_count, 1);
    EXPECT_EQ(count_of(b.tagged(), "  [b198] ERROR"), 0);
    // Nothing more may be sent to the main solver after the command whose reply did not arrive.
    EXPECT_EQ(b.main.commands().back(), "show_range IP " + kTurn);
}

// A log that cannot be written neither keeps the extra solver running nor
// turns the failure result into an error.
TEST(SubtreeSolve, ALogThatCannotBeWrittenStillClosesTheSolver) {
    // The second case spares the "3 add_line" entry, which is written before the extra solver
    // starts, and fails each later line. The first case fails only while the error itself is being
    // reported.
    const struct {
        const char* name;
        std::function<bool(const std::string&)> fails;
    } cases[] = {
        {"the error line", [](const std::string& l) { return l.starts_with("  [b198] ERROR: "); }},
        {"every line after the first", [](const std::string& l) { return !l.ends_with(" add_line"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SolveBench b;
        b.sub->fail_on("build_tree", "pipe closed");
        // Throws from inside the logging call, so the pruner meets the error at the moment it
        // writes the line.
        b.main.on_log = [&](const std::string& line) {
            if (c.fails(line)) throw std::runtime_error("log file not writable");
        };
        SubtreeSolveResult r;
        EXPECT_NO_THROW(r = b.solve());
        EXPECT_TRUE(r.ev_dict.empty());
        EXPECT_FALSE(r.strategy_dict.has_value());
        EXPECT_EQ(b.sub->close_count, 1);
        EXPECT_EQ(b.sub->calls.back(), "close()");
    }
}

// ---- saved sub-trees --------------------------------------------------------------------------

struct SaveCase {
    const char* name;
    // The full id of the pruned node in the main tree, from which the file name is made.
    std::string prune;
    std::string flags;  // what follows the closing quote
    // The file name up to the stamp: "subtree_", the node id with unsuitable characters replaced,
    // then the label of the size.
    std::string name_part;
};
void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }


class SubtreeSave : public ::testing::TestWithParam<SaveCase> {};

TEST_P(SubtreeSave, DumpCommandAndLogLine) {
    const SaveCase& c = GetParam();
    test::TempDir tmp;
    const std::string log_folder = tmp.str() + "/Quill_Mere_logs";
    SolveBench b({}, log_folder + "/relay_20250114.txt");
    // Scripted by prefix, because the file name holds a stamp that the test cannot know
    // beforehand.
    b.sub->on_prefix("dump_tree ", {"tree saved"});
    const SubtreeSolveResult r = b.solve(base_params(), 60, true, c.prune);
    EXPECT_TRUE(r.ev_dict.ev_oop.has_value());

    const auto dump = std::find_if(b.sub->calls.begin(), b.sub->calls.end(),
                                   [](const auto& call) { return call.starts_with("dump_tree "); });
    ASSERT_NE(dump, b.sub->calls.end());
    // The dump follows calc_results directly, so the tree is saved before the strategy is read.
    // The step back is valid because other calls come first.
    EXPECT_EQ(*(dump - 1), "calc_results");
    // Matched by its shape alone: eight digits, an underscore, six digits and the ending.
    const std::string stamp = R"(_\d{8}_\d{6}\.cfr)";
    // The folder is a literal part of the patterns (it holds backslashes on Windows).
    auto literal = [](std::string text) {
        std::string out;
        for (char ch : text) {
            // Without the added backslash the plus sign in b+5-2_x would act as a repeat operator,
            // and the pattern would no longer match the real name.
            if (std::string_view("\\^$.|?*+()[]{}").find(ch) != std::string_view::npos) out += '\\';
            out += ch;
        }
        return out;
    };
    // The command to the solver must hold forward slashes throughout, while the log line checked
    // further down keeps the folder as given and joins the rest with backslashes.
    std::string forward = log_folder;
    std::replace(forward.begin(), forward.end(), '\\', '/');
    EXPECT_TRUE(std::regex_match(*dump, std::regex("dump_tree \"" + literal(forward) + "/subtree_debug/" +
                                                   literal(c.name_part) + stamp + "\"" + c.flags)))
        << *dump;
    const Lines log = b.tagged();
    const auto saved = std::find_if(log.begin(), log.end(), [](const auto& l) {
        return l.starts_with("  [b198] Subtree saved: ");
    });
    ASSERT_NE(saved, log.end());
    EXPECT_TRUE(std::regex_match(*saved, std::regex(R"(  \[b198\] Subtree saved: )" + literal(log_folder) +
                                                    R"(\\subtree_debug\\)" + literal(c.name_part) + stamp +
                                                    R"(  resp=\['tree saved'\])")))
        << *saved;
    // The dump is only scripted and writes no file, so this folder can come only from the solve
    // itself.
    EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "Quill_Mere_logs" / "subtree_debug"));
}

// In the long node id the seven characters between c and x give seven underscores. After x there
// are eight more, with the two-byte character counted once, and the one that joins the label makes
// nine. A node on the river leaves out the no_rivers flag.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubtreeSave,
    ::testing::Values(SaveCase{"TurnNodeNoRivers", kPrune, " no_rivers", "subtree_r_0_b99_c_3d_c_b198"},
                      SaveCase{"RiverNodeNoFlag", kTurn + ":c:c:Kh", "", "subtree_r_0_b99_c_3d_c_c_Kh_b198"},
                      // Separators, dots, the characters Windows forbids, a quote, a
                      // control character and a two-byte character: one "_" each.
                      SaveCase{"NodeIdCannotLeaveTheFolder", kTurn + ":c/../..\\x<>|?*\"\x01\xc3\xa9", " no_rivers",
                               "subtree_r_0_b99_c_3d_c_______x_________b198"},
                      SaveCase{"SignsAndUnderscoresStay", kTurn + ":c:b+5-2_x", " no_rivers",
                               "subtree_r_0_b99_c_3d_c_b+5-2_x_b198"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SubtreeSolve, ARefusedDumpIsAWarningNotASave) {
    test::TempDir tmp;
    SolveBench b({}, tmp.str() + "/relay_20250114.txt");
    // A refused dump costs the saved file but not the result: one warning replaces the "Subtree
    // saved" line and the strategy is still returned.
    b.sub->on_prefix("dump_tree ", {"ERROR: cannot open file"});
    const SubtreeSolveResult r = b.solve(base_params(), 60, true);
    EXPECT_TRUE(r.strategy_dict.has_value());  // the solve itself stands
    const Lines log = b.tagged();
    EXPECT_EQ(count_of(log, "  [b198] Subtree saved: "), 0);
    ASSERT_EQ(count_of(log, "  [b198] WARN dump_tree: not saved to "), 1) << testing::PrintToString(log);
    const auto warn = std::find_if(log.begin(), log.end(), [](const auto& l) { return l.starts_with("  [b198] WARN "); });
    EXPECT_TRUE(warn->ends_with(".cfr  resp=['ERROR: cannot open file']")) << *warn;
}

TEST(SubtreeSolve, SaveFolderThatCannotBeMadeFailsTheSolve) {
    test::TempDir tmp;
    // A plain file now holds the name that the log folder needs, so subtree_debug cannot be
    // created below it.
    std::ofstream(tmp.path() / "Quill_Mere_logs") << "a file, not a folder";
    SolveBench b({}, tmp.str() + "/Quill_Mere_logs/relay_20250114.txt");
    const SubtreeSolveResult r = b.solve(base_params(), 60, true);
    EXPECT_TRUE(r.ev_dict.empty());
    EXPECT_FALSE(r.strategy_dict.has_value());
    EXPECT_EQ(count_of(b.tagged(), "  [b198] ERROR: "), 1);
    // The folder is made before the command is sent, so the extra solver is not asked to write to
    // a place that does not exist.
    EXPECT_EQ(count_of(b.sub->calls, "dump_tree"), 0);
    EXPECT_EQ(b.sub->calls.back(), "close()");
}

// ---- groups of sizes ----------------------------------------------------------------------------

struct GroupCase {
    const char* name;
    // The sizes in the order the caller passes them, which differs from the order in the label.
    Lines group;
    std::string label;
    // The same sizes in the same order as the label, but joined with underscores in place of plus
    // signs.
    std::string file_label;
};
void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }


class SubtreeGroup : public ::testing::TestWithParam<GroupCase> {};

TEST_P(SubtreeGroup, LabelTagsEveryLineAndNamesTheFile) {
    const GroupCase& c = GetParam();
    test::TempDir tmp;
    SolveBench b({}, tmp.str() + "/relay_20250114.txt");
    b.sub->forget("show_strategy r:0:c").fail_on("show_strategy r:0:c", "gone");  // so that the ERROR line carries the tag too
    // The second list names all sizes in play, and the group says which of them stay.
    b.pruner._solve_subtree_pair(kTurn, kPrune, c.group, {"b33", "b50", "b100", "b175", "b200", "b350"},
                                 base_params(), 60, true);
    const std::string tag = "  [" + c.label + "] ";
    int tagged = 0;
    for (const auto& l : b.main.log_lines) {
        if (l.starts_with("  [")) {
            EXPECT_TRUE(l.starts_with(tag)) << l;
            ++tagged;
        }
    }
    // Guards the loop above, which would also pass if hardly any tagged line had been written.
    EXPECT_GE(tagged, 10);
    EXPECT_EQ(count_of(b.main.log_lines, tag + "ERROR: gone\n"), 1);
    const auto dump = std::find_if(b.sub->calls.begin(), b.sub->calls.end(),
                                   [](const auto& call) { return call.starts_with("dump_tree "); });
    ASSERT_NE(dump, b.sub->calls.end());
    EXPECT_NE(dump->find("/subtree_r_0_b99_c_3d_c_" + c.file_label + "_"), std::string::npos) << *dump;
}

// The sizes are sorted as text, not by amount: b100 comes before b33 because "1" sorts before "3",
// and b50 ends up after b200.
INSTANTIATE_TEST_SUITE_P(Cases, SubtreeGroup,
                         ::testing::Values(GroupCase{"Pair", {"b350", "b175"}, "b175+b350", "b175_b350"},
                                           GroupCase{"TextOrder", {"b33", "b100"}, "b100+b33", "b100_b33"},
                                           GroupCase{"Three", {"b50", "b200", "b100"}, "b100+b200+b50",
                                                     "b100_b200_b50"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SubtreeSolve, RepeatedSizeInAGroupIsTheOneSizeSolve) {
    SolveBench one;
    one.pruner._solve_subtree(kTurn, kPrune, "b198", {"b198", "b376"}, base_params(), 60);
    SolveBench pair;
    // The repeated size must collapse to one, which gives the label b198 and not b198+b198.
    // Comparing calls, commands and log lines then shows that both entry points do the same work.
    pair.pruner._solve_subtree_pair(kTurn, kPrune, {"b198", "b198"}, {"b198", "b376"}, base_params(), 60);
    EXPECT_EQ(one.sub->calls, pair.sub->calls);
    EXPECT_EQ(one.main.commands(), pair.main.commands());
    EXPECT_EQ(one.main.log_lines, pair.main.log_lines);
}

TEST(SubtreeSolve, GroupKeepsEverySizeAtThePrunedNode) {
    // Here the bets hang below the pruned node, because that is where sizes outside the group are
    // taken out.
    SolveBench b({}, "relay_20250114.txt", {kPrune, kPrune + ":b198", kPrune + ":b376", kPrune + ":b500"});
    b.pruner._solve_subtree_pair(kTurn, kPrune, {"b198", "b376"}, {"b198", "b376", "b500"}, base_params(), 60);
    const Lines cmds = b.main.commands();
    EXPECT_TRUE(has(cmds, "show_children " + kPrune + ":b376"));
    // A dropped size is not even walked: the main solver is not asked for its children.
    EXPECT_FALSE(has(cmds, "show_children " + kPrune + ":b500"));
    // The amount already put in is taken off each kept size: 376 - 99 = 277, and 198 - 99 = 99 on
    // the next line.
    EXPECT_TRUE(has(b.sub->calls, "add_line 0 277 901"));
    EXPECT_TRUE(has(b.sub->calls, "add_line 0 99 901"));
}

}  // namespace
}  // namespace qm
