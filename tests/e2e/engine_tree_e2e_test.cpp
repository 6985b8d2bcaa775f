// The pruning engine reading a main tree end to end: an in-process relay runs
// the stand-in solver as its main solver (real process, real pipes) and a
// TurnPruner reads node parameters, bet sizes and node locks from the
// stand-in's tree, rebuilds it and copies locks into a real extra solver.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include "quill_mere_relay/pruning/turn_pruner.h"
#include "support/capture.h"
#include "support/relay_harness.h"
#include "text/text.h"

namespace qm {
namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;

// The flop is bet 99 into 132 and called, the turn is the 3d: the street root
// holds 99 + 99 + 132 with 901 behind. Turn bets are 30% (b198) and 75%
// (b347) of 330; facing b198 the raise goes to b515. One river card keeps
// the tree small.
constexpr const char* kTurnRoot = "r:0:b99:c:3d";

// A single number for the pot is all dead money, so 132 with the flop bet of 99 called shows as 99
// 99 132 on the turn. An array gives the out-of-position share, the in-position share and the dead
// money, in that order. The number in a bet action is the player's total so far: starting from 50
// each, b90 means 40 more and the node shows 50 90 32.
json tree(json pot = 132, const char* line = kTurnRoot) {
    return {{"board", "Ks 7d 2c"}, {"pot", std::move(pot)}, {"stack", 1000}, {"line", line}, {"river_cards", "5h"}};
}

// Lines that were added to `now` since it held `before` of them.
Lines since(const Lines& now, std::size_t before) {
    // The minimum keeps the start iterator in range when the list is now shorter than the mark:
    // with before = 5 and three lines the result is empty, not an iterator past the end.
    return Lines(now.begin() + static_cast<std::ptrdiff_t>(std::min(before, now.size())), now.end());
}

class EngineTreeE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // The relay looks for its configuration below this folder, so an empty temporary one keeps
        // the settings of the machine running the tests out of the results.
        platform::set_env("LOCALAPPDATA", appdata.str());
        set_viewer_output_for_tests(&out);
    }
    void TearDown() override {
        // This has to run first, because the check is skipped once the relay is gone.
        expect_viewer_untouched();
        // The engine was built on a reference to the relay, so it goes before the relay does. The
        // relay in turn goes before the capture writer is unhooked.
        pruner.reset();
        relay.reset();
        set_viewer_output_for_tests(nullptr);
        // Both thresholds are globals that the bet size test overwrites. Putting them back here
        // keeps a case's values from leaking into whichever test runs next in the same process.
        FREQ_THRESHOLD_BET = 0.05;
        FREQ_THRESHOLD_RAISE = 0.02;
    }

    // The relay on a fresh solver folder, in END mode (the viewer always sets
    // it first), with an engine on it. Waits are short so a lost reply fails
    // fast.
    TurnPruner& start(const json& scenario) {
        // Checks the previous scenario's relay before it is dropped. On the first call there is no
        // relay yet and this does nothing.
        expect_viewer_untouched();
        pruner.reset();
        relay.reset();
        // Replacing the folder destroys the old one, so the relay whose solver was started from it
        // must already be gone at this point.
        solver = std::make_unique<test::SolverFolder>(scenario);
        relay = std::make_unique<QuillmereRelay>(solver->exe_text());
        relay->_handle_line("set_end_string END");
        // Waits until the reply to set_end_string has gone out to the viewer. The mark on the next
        // line then lies behind it; without the wait the reply could arrive later and look like an
        // engine reply that leaked.
        relay->_finish_forward();
        viewer_mark = out.text().size();
        pruner = std::make_unique<TurnPruner>(*relay, default_sub_solver_factory(), EngineWaits{5, 5});
        // Taken last, so that commands and log lines from starting up do not show in the first
        // comparison of a test.
        mark();
        return *pruner;
    }
    // From here on new_log() and sent() show what comes next.
    void mark() {
        // Marks are counts of lines, not copies. They count from the start of the present solver
        // folder, so they mean nothing after another start() until mark() runs again, which
        // start() does itself.
        log_mark = solver->log_messages().size();
        sent_mark = solver->received(0).size();
    }
    // Index 0 is the main solver's process. The extra solver that the lock tests start afterwards
    // is index 1.
    Lines new_log() const { return since(solver->log_messages(), log_mark); }
    Lines sent() const { return since(solver->received(0), sent_mark); }
    // The engine's replies are its own: none reaches the viewer.
    void expect_viewer_untouched() const {
        if (relay) {
            // Compares the text itself and not just its length, so a failure prints what leaked.
            EXPECT_EQ(out.text().substr(viewer_mark), "");
        }
    }

    test::TempDir appdata;
    test::CaptureWriter out;
    // The declaration order matters if a test ends without TearDown clearing these: members are
    // destroyed from the last up, so the engine goes before the relay, and the relay before its
    // solver folder.
    std::unique_ptr<test::SolverFolder> solver;
    std::unique_ptr<QuillmereRelay> relay;
    std::unique_ptr<TurnPruner> pruner;
    std::size_t log_mark = 0;
    std::size_t sent_mark = 0;
    std::size_t viewer_mark = 0;
};

// ---- node parameters ------------------------------------------------------------

TEST_F(EngineTreeE2E, NodeParametersComeFromTheStreetRootAndThePrunedNode) {
    const Lines turn_board = {"Ks", "7d", "2c", "3d"};
    // The cases below fill this by position, so a field added or moved here has to be matched in
    // each of them. The pot is the out-of-position share, the in-position share and the dead
    // money.
    struct Case {
        const char* name;
        json scenario;
        const char* prune_root;
        const char* turn_root;
        Lines sent;
        std::string acting;
        std::array<double, 3> pot;
        double stack;
        double rake_frac, rake_cap;
        // Empty when the solver's settings hold no isomorphism line. The final parameters line in
        // the log then leaves the key out altogether instead of showing an empty value.
        std::optional<std::string> isomorphism;
        Lines log;
    };
    // Shared by the first two cases, whose street root is the same. The blanks at the end of the
    // board and pot lines are part of the raw reply and are logged as they came.
    const std::string root_raw =
        "  show_node street_root raw: ['r:0:b99:c:3d', 'OOP_DEC', 'Ks 7d 2c 3d ', '99 99 132 ', '3 children', "
        "'flags: PIO_CFR ', '']";
    // Pot and stack are those of the street root even when the pruned node lies deeper; the pruned
    // node decides who acts. In the third case the pruned node shows 50 90 32, yet the expected
    // pot stays 50 50 32 and the stack 1000 - 50 = 950. In the last one the stack is 1000 -
    // max(150, 99) = 850. When both nodes are the same, show_node is asked once.
    const Case cases[] = {
        {"street root: OOP acts, no rake, isomorphism from the settings",
         {{"tree", tree()}},
         kTurnRoot,
         kTurnRoot,
         {"show_node r:0:b99:c:3d", "show_effective_stack", "show_tree_info", "show_settings"},
         "OOP",
         {99, 99, 132},
         901,
         0,
         0,
         "1 0",
         {root_raw, "  show_effective_stack raw: ['1000']",
          "  final parameters: {'rake_frac': 0.0, 'rake_cap': 0.0, 'acting': 'OOP', 'board': ['Ks', '7d', '2c', "
          "'3d'], 'pot': (99.0, 99.0, 132.0), 'contrib_oop': 99.0, 'contrib_ip': 99.0, 'stack': 901.0, "
          "'isomorphism': '1 0'}"}},
        {"after a check: IP acts, rake enabled",
         {{"tree", tree()},
          {"rake", {{"enabled", true}, {"fraction", 0.05}, {"cap", 3.5}}},
          {"settings", {{"isomorphism", "0 1"}}}},
         "r:0:b99:c:3d:c",
         kTurnRoot,
         {"show_node r:0:b99:c:3d", "show_node r:0:b99:c:3d:c", "show_effective_stack", "show_tree_info",
          "show_settings"},
         "IP",
         {99, 99, 132},
         901,
         0.05,
         3.5,
         "0 1",
         {root_raw,
          "  show_node prune_root raw: ['r:0:b99:c:3d:c', 'IP_DEC', 'Ks 7d 2c 3d ', '99 99 132 ', '3 children', "
          "'flags: PIO_CFR ', '']",
          "  show_effective_stack raw: ['1000']",
          "  final parameters: {'rake_frac': 0.05, 'rake_cap': 3.5, 'acting': 'IP', 'board': ['Ks', '7d', '2c', "
          "'3d'], 'pot': (99.0, 99.0, 132.0), 'contrib_oop': 99.0, 'contrib_ip': 99.0, 'stack': 901.0, "
          "'isomorphism': '0 1'}"}},
        {"pot given per player, OOP facing a bet, rake disabled, no isomorphism line",
         {{"tree", tree(json::array({50, 50, 32}), "r:0:c:c:3d")},
          {"rake", {{"enabled", false}, {"fraction", 0.05}, {"cap", 3}}},
          {"settings", {{"isomorphism", nullptr}}}},
         "r:0:c:c:3d:c:b90",
         "r:0:c:c:3d",
         {"show_node r:0:c:c:3d", "show_node r:0:c:c:3d:c:b90", "show_effective_stack", "show_tree_info",
          "show_settings"},
         "OOP",
         {50, 50, 32},
         950,
         0,
         0,
         std::nullopt,
         {"  show_node street_root raw: ['r:0:c:c:3d', 'OOP_DEC', 'Ks 7d 2c 3d ', '50 50 32 ', '3 children', "
          "'flags: PIO_CFR ', '']",
          "  show_node prune_root raw: ['r:0:c:c:3d:c:b90', 'OOP_DEC', 'Ks 7d 2c 3d ', '50 90 32 ', '3 children', "
          "'flags: PIO_CFR ', '']",
          "  show_effective_stack raw: ['1000']",
          "  final parameters: {'rake_frac': 0.0, 'rake_cap': 0.0, 'acting': 'OOP', 'board': ['Ks', '7d', '2c', "
          "'3d'], 'pot': (50.0, 50.0, 32.0), 'contrib_oop': 50.0, 'contrib_ip': 50.0, 'stack': 950.0}"}},
        {"unequal contributions: the larger one leaves the stack; rake without a cap",
         {{"tree",
           {{"board", "Ks 7d 2c 3d"},
            {"pot", json::array({150, 99, 10})},
            {"stack", 1000},
            {"nodes", json::array({{{"id", "r:0"}, {"type", "OOP_DEC"}}, {{"id", "r:0:c"}, {"type", "IP_DEC"}}})}}},
          {"rake", {{"enabled", true}, {"fraction", 0.1}}}},
         "r:0",
         "r:0",
         {"show_node r:0", "show_effective_stack", "show_tree_info", "show_settings"},
         "OOP",
         {150, 99, 10},
         850,
         0.1,
         0,
         "1 0",
         {"  show_node street_root raw: ['r:0', 'OOP_DEC', 'Ks 7d 2c 3d ', '150 99 10 ', '1 children', "
          "'flags: PIO_CFR ', '']",
          "  show_effective_stack raw: ['1000']",
          "  final parameters: {'rake_frac': 0.1, 'rake_cap': 0.0, 'acting': 'OOP', 'board': ['Ks', '7d', '2c', "
          "'3d'], 'pot': (150.0, 99.0, 10.0), 'contrib_oop': 150.0, 'contrib_ip': 99.0, 'stack': 850.0, "
          "'isomorphism': '1 0'}"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh solver for each case, since tree, rake and settings belong to the scenario the
        // solver was started with.
        TurnPruner& engine = start(c.scenario);
        const NodeParams p = engine._get_node_params(c.prune_root, c.turn_root);
        EXPECT_EQ(p.board(), turn_board);
        for (int i = 0; i < 3; ++i) {
            EXPECT_DOUBLE_EQ(p.pot()[i].value, c.pot[i]) << i;
            // The flag is checked beside the number, so a value that happens to be equal but is
            // not marked as read from the solver still fails.
            EXPECT_TRUE(p.pot()[i].from_solver) << i;
        }
        EXPECT_DOUBLE_EQ(p.contrib_oop().value, c.pot[0]);
        EXPECT_DOUBLE_EQ(p.contrib_ip().value, c.pot[1]);
        EXPECT_DOUBLE_EQ(p.stack().value, c.stack);
        EXPECT_TRUE(p.stack().from_solver);
        EXPECT_EQ(p.acting(), c.acting);
        EXPECT_DOUBLE_EQ(p.rake_frac(), c.rake_frac);
        EXPECT_DOUBLE_EQ(p.rake_cap(), c.rake_cap);
        EXPECT_EQ(p.isomorphism(), c.isomorphism);
        // The whole list is compared, so an extra query or a changed order fails as well as a
        // missing one.
        EXPECT_EQ(sent(), c.sent);
        EXPECT_EQ(new_log(), c.log);
    }
}

// ---- bet sizes to test ----------------------------------------------------------

TEST_F(EngineTreeE2E, BetSizesAreKeptRemovedOrAutoSelectedByTheirFrequencies) {
    // Candidates are a vector because their order counts: they follow the solver's children, with
    // the big bet first. The full list of bet actions is a set, so its order does not matter.
    struct Case {
        const char* node;
        double bet_threshold, raise_threshold;
        std::vector<BetCandidate> to_test;
        std::set<std::string> all_bets;
        Lines sent;
        Lines log;
    };
    // These strings must outlive the cases, which keep plain pointers into two of them through
    // c_str().
    const std::string root = kTurnRoot;
    const std::string checked = root + ":c";
    const std::string raised = root + ":b198";
    // The four queries made for a node that has bets, in order. The range belongs to the player
    // acting there, because a size's frequency is its strategy averaged with that range as
    // weights.
    auto reads = [](const std::string& node, const char* player) {
        return Lines{"show_children " + node, "show_node " + node, "show_strategy " + node,
                     "show_range " + std::string(player) + " " + node};
    };
    // A size is kept when its frequency reaches the threshold for its kind of node. At the street
    // root b198 has 2%, so a bet threshold of 5% removes it and one of 0% keeps it. After the
    // check 3% and 4% both miss 10%, and since two sizes were on offer the more frequent b198 is
    // picked anyway.
    const Case cases[] = {
        // The street root is a bet node whatever the raise threshold says.
        {kTurnRoot, 0.05, 0.9, {{root + ":b347", "b347"}}, {"b198", "b347"}, reads(root, "OOP"),
         {"  KEEP: b347  freq=50.0%", "  AUTO-REMOVE: b198  freq=2.0% < 5% (bet)"}},
        {kTurnRoot, 0.0, 0.9, {{root + ":b347", "b347"}, {root + ":b198", "b198"}}, {"b198", "b347"},
         reads(root, "OOP"), {"  KEEP: b347  freq=50.0%", "  KEEP: b198  freq=2.0%"}},
        // After a check the in-position range weights, and the bet threshold holds.
        {checked.c_str(), 0.1, 0.01, {{checked + ":b198", "b198"}}, {"b198", "b347"}, reads(checked, "IP"),
         {"  AUTO-REMOVE: b347  freq=3.0% < 10% (bet)", "  AUTO-REMOVE: b198  freq=4.0% < 10% (bet)",
          "  No bet sizes above threshold 10% \xE2\x80\x94 AUTO-SELECT: b198  freq=4.0% (highest frequency)"}},
        // Facing a bet the raise threshold holds; one size below it is not auto-selected.
        {raised.c_str(), 0.01, 0.05, {}, {"b515"}, reads(raised, "IP"),
         {"  AUTO-REMOVE: b515  freq=3.0% < 5% (raise)"}},
        {raised.c_str(), 0.5, 0.02, {{raised + ":b515", "b515"}}, {"b515"}, reads(raised, "IP"),
         {"  KEEP: b515  freq=3.0%"}},
        // Calling the flop bet is the only way on: nothing to test, nothing more asked.
        {"r:0:b99", 0.05, 0.02, {}, {}, {"show_children r:0:b99"}, {}},
    };
    // One engine serves all the cases. That works because sizes are worked out from the solver
    // again on each call, with the thresholds in force at that moment.
    TurnPruner& engine = start({{"tree", tree()},
                                {"strategies",
                                 {{root, {{"b347", 0.5}, {"b198", 0.02}}},
                                  {checked, {{"b347", 0.03}, {"b198", 0.04}}},
                                  {raised, {{"b515", 0.03}}}}}});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.node) + " bet " + std::to_string(c.bet_threshold) + " raise " +
                     std::to_string(c.raise_threshold));
        FREQ_THRESHOLD_BET = c.bet_threshold;
        FREQ_THRESHOLD_RAISE = c.raise_threshold;
        // Sets the marks anew for each case, as the solver and its log carry on from the case
        // before.
        mark();
        const BetSizes sizes = engine._get_betsizes_to_test(c.node);
        EXPECT_EQ(sizes.to_test, c.to_test);
        EXPECT_EQ(sizes.all_bet_actions, c.all_bets);
        EXPECT_EQ(sent(), c.sent);
        EXPECT_EQ(new_log(), c.log);
    }
}

// ---- upstream locks ---------------------------------------------------------------

class EngineLocksE2E : public EngineTreeE2E {
protected:
    // The pruned node lies two actions below the street root: OOP checked
    // the turn, IP bet b198.
    const std::string prune_root = std::string(kTurnRoot) + ":c:b198";

    // The sub-tree of the street root as the sub-tree solving builds it: the
    // whole pot dead, the stack left, one line per turn action to keep.
    static void build_sub_tree(ExtraSolver& sub, const NodeParams& p, const Lines& lines) {
        // With the parameters of the main tree this sends set_pot 0 0 330, from 99 + 99 + 132, and
        // a stack of 901. Contributions therefore start again from zero, and amounts in the lines
        // are counted from the street root. clear_lines comes before the new lines because one
        // extra solver is built twice in the first lock test, and the second menu must not add to
        // the first.
        Lines commands = {"set_board " + text::join(p.board(), " "),
                          "set_pot 0 0 " + std::to_string(static_cast<long long>(p.pot_total())),
                          "set_eff_stack " + std::to_string(p.stack().whole()), "clear_lines"};
        for (const auto& l : lines) commands.push_back("add_line " + l);
        commands.push_back("build_tree");
        for (const auto& command : commands) {
            const Lines reply = sub.cmd(command);
            ASSERT_FALSE(reply_has_error(reply)) << command << ": " << text::list_repr(reply);
        }
    }
    // The extra solver is the second process started from the folder, after the relay's main
    // solver.
    Lines sub_received_since(std::size_t before) const { return since(solver->received(1), before); }
};

TEST_F(EngineLocksE2E, ALockedStreetRootIsCopiedIntoAMatchingSubTree) {
    // Locked for the first 100 combinations only; the sub-tree locks all.
    json mask = json::array();
    // NUM_COMBOS is 1326, one entry per two-card holding. A single locked entry is not enough to
    // see the difference between copying the mask and locking the full node, so 100 of the 1326
    // are set.
    for (std::size_t i = 0; i < NUM_COMBOS; ++i) mask.push_back(i < 100 ? 1 : 0);
    TurnPruner& engine = start({{"tree", tree()}, {"seed", 7}, {"locks", {{kTurnRoot, mask}}}});
    // Must follow start(), as the parameters are read from the solver that has just been started.
    const NodeParams params = engine._get_node_params(prune_root, kTurnRoot);
    SubSolver sub(relay->solver_path());

    // Builds the log expected from both runs, which differ in three places: the child count of the
    // sub-tree, the outcome line and the number applied. The nodes checked run from the street
    // root down to the one above the pruned node. Three children times 1326 combinations give the
    // 3978 floats.
    const auto lock_lines = [&](const std::string& sub_children, const std::string& outcome, int applied) {
        Lines log = {"  Upstream lock: checking 2 node(s): ['r:0:b99:c:3d', 'r:0:b99:c:3d:c']",
                     "    show_locked_combos r:0:b99:c:3d: 1326 values  non-zero=100",
                     "    \xE2\x86\x92 LOCKED: r:0:b99:c:3d",
                     "    Strategy from r:0:b99:c:3d: 3 children  3978 floats (expected 3978)",
                     "    Mapping: r:0:b99:c:3d \xE2\x86\x92 r:0",
                     "    SubSolver children r:0: " + sub_children + " (orig=3)",
                     outcome,
                     "    show_locked_combos r:0:b99:c:3d:c: 1326 values  non-zero=0",
                     "    \xE2\x86\x92 node not locked \xE2\x86\x92 skip"};
        log.push_back("  Upstream locks: found=1  applied=" + std::to_string(applied));
        return log;
    };
    // The same in both runs, because the main tree is read before the sub-tree is compared with
    // it. The node after the check is asked for its lock alone; being unlocked, its children and
    // strategy are not needed.
    const Lines main_reads = {"show_locked_combos r:0:b99:c:3d", "show_children r:0:b99:c:3d",
                              "show_strategy r:0:b99:c:3d", "show_locked_combos r:0:b99:c:3d:c"};

    // A sub-tree without the big turn bet has a child too few: nothing is written.
    build_sub_tree(sub, params, {"99 99", "0 0"});
    mark();
    // Taken after the build, so that the build commands do not count as traffic of the lock copy.
    std::size_t sub_mark = solver->received(1).size();
    engine._apply_upstream_locks(sub, kTurnRoot, prune_root, params);
    EXPECT_EQ(sent(), main_reads);
    // Two reads and no set_strategy or combo_lock_node: a strategy for three children cannot be
    // laid over a node that has two.
    EXPECT_EQ(sub_received_since(sub_mark), (Lines{"show_node r:0", "show_children r:0"}));
    EXPECT_EQ(new_log(), lock_lines("2", "    WARN: different child count \xE2\x86\x92 skip", 0));

    // The full turn menu (347 and 198 less the 99 each put in on the flop).
    build_sub_tree(sub, params, {"248 248", "99 99", "0 0"});
    mark();
    sub_mark = solver->received(1).size();
    engine._apply_upstream_locks(sub, kTurnRoot, prune_root, params);
    EXPECT_EQ(sent(), main_reads);
    EXPECT_EQ(new_log(),
              lock_lines("3", "    Upstream lock applied: r:0:b99:c:3d \xE2\x86\x92 r:0 \xE2\x9C\x93", 1));

    const Lines to_sub = sub_received_since(sub_mark);
    // An assertion that stops the test, since the lines below index into the list up to 3. The
    // strategy is sent before the lock.
    ASSERT_EQ(to_sub.size(), 4u);
    EXPECT_EQ(to_sub[0], "show_node r:0");
    EXPECT_EQ(to_sub[1], "show_children r:0");
    // The strategy goes over as the main solver shows it, six decimals each.
    const std::vector<double> main_strategy = text::numbers_of(engine.cmd("show_strategy r:0:b99:c:3d"));
    ASSERT_EQ(main_strategy.size(), 3 * NUM_COMBOS);
    const auto strategy_words = text::split_on(to_sub[2], ' ');
    // Two words for the command and the node, then 3 * 1326 = 3978 numbers, so 3980 words.
    ASSERT_EQ(strategy_words.size(), 2 + 3 * NUM_COMBOS);
    EXPECT_EQ(strategy_words[0], "set_strategy");
    EXPECT_EQ(strategy_words[1], "r:0");
    // Counting mismatches gives one failure with a number in place of up to 3978 separate ones.
    std::size_t differing = 0;
    for (std::size_t i = 0; i < main_strategy.size(); ++i) {
        // The offset of 2 skips the command and the node name. Text is compared, so the count of
        // decimals is checked too.
        if (strategy_words[i + 2] != text::fixed(main_strategy[i], 6)) ++differing;
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_EQ(to_sub[3], "combo_lock_node r:0 " + full_lock_mask());

    // The extra solver now holds the lock and the strategy.
    const std::vector<double> sub_lock = text::numbers_of(sub.cmd("show_locked_combos r:0"));
    // All 1326 entries read back as locked although the main tree had locked 100.
    EXPECT_EQ(sub_lock, std::vector<double>(NUM_COMBOS, 1.0));
    const std::vector<double> sub_strategy = text::numbers_of(sub.cmd("show_strategy r:0"));
    ASSERT_EQ(sub_strategy.size(), main_strategy.size());
    for (std::size_t i = 0; i < sub_strategy.size(); ++i) {
        // Rounding to six decimals moves a value by at most half of the last digit, which is 5e-7.
        ASSERT_NEAR(sub_strategy[i], main_strategy[i], 5e-7) << i;
    }
    sub.close();
}

TEST_F(EngineLocksE2E, WithoutLocksTheSubTreeIsLeftAlone) {
    TurnPruner& engine = start({{"tree", tree()}});
    const NodeParams params = engine._get_node_params(prune_root, kTurnRoot);
    SubSolver sub(relay->solver_path());
    // The full turn menu, so the sub-tree would match if there were a lock to copy. A skipped copy
    // here comes from the missing lock and not from a different child count.
    build_sub_tree(sub, params, {"248 248", "99 99", "0 0"});
    // Never moved afterwards, so the check at the end of the test covers both calls below.
    const std::size_t sub_mark = solver->received(1).size();

    mark();
    engine._apply_upstream_locks(sub, kTurnRoot, prune_root, params);
    // One lock query for each node above the pruned one. With nothing locked, no strategy is
    // fetched.
    EXPECT_EQ(sent(), (Lines{"show_locked_combos r:0:b99:c:3d", "show_locked_combos r:0:b99:c:3d:c"}));
    EXPECT_EQ(new_log(), (Lines{"  Upstream lock: checking 2 node(s): ['r:0:b99:c:3d', 'r:0:b99:c:3d:c']",
                                "    show_locked_combos r:0:b99:c:3d: 1326 values  non-zero=0",
                                "    \xE2\x86\x92 node not locked \xE2\x86\x92 skip",
                                "    show_locked_combos r:0:b99:c:3d:c: 1326 values  non-zero=0",
                                "    \xE2\x86\x92 node not locked \xE2\x86\x92 skip",
                                "  No upstream locks in original tree"}));

    // Pruning the street root itself has no node above it on the street.
    mark();
    // Both arguments are the same node, so the list of nodes to check is empty and the call
    // returns before asking or logging anything.
    engine._apply_upstream_locks(sub, kTurnRoot, kTurnRoot, params);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(new_log().empty());
    EXPECT_TRUE(sub_received_since(sub_mark).empty());
    sub.close();
}

// ---- tree rebuild -------------------------------------------------------------------

TEST_F(EngineTreeE2E, TreeRebuildLoadsFullyAndFallsBackToTheBackupAlgorithm) {
    // Part of both failure messages, each of which adds its own ending.
    const std::string cancel = "PRUNING CANCELLED: the solution has NOT been modified";
    struct Case {
        const char* name;
        json scenario;
        std::string error;  // empty: the rebuild succeeds
        Lines sent;
        Lines log;
    };
    // The default algorithm out of memory, the backup set.
    const Lines to_backup = {
        "  set_algorithm v4_small", "  rebuild_tree (v4_small) -> ['ERROR: rebuild_tree not enough memory']",
        "  [MEM] v4_small: not enough memory, retrying with original_pio (BackupPostflopAlgorithm)",
        "  set_algorithm original_pio"};
    // Takes the lines by value, so the shared list stays as it is for the next case.
    const auto then = [](Lines lines, const std::string& last) {
        lines.push_back(last);
        return lines;
    };
    // A load flag seen on the root node brings the full load forward, before the first rebuild.
    // Without the flag the engine learns it from the refusal, loads, then sets the algorithm and
    // rebuilds once more. Lack of memory moves on to the backup algorithm when rebuilding, but
    // ends the attempt when loading, so no set_algorithm is sent there.
    const Case cases[] = {
        {"fast-loaded tree: full load, then rebuild",
         {{"fast_load", true}},
         "",
         {"show_node r", "load_all_nodes", "set_algorithm v4_small", "rebuild_tree"},
         {"  tree fast-loaded by PioViewer (FAST_LOAD): load_all_nodes", "  load_all_nodes -> ['load_all_nodes ok!']",
          "  set_algorithm v4_small", "  rebuild_tree (v4_small) -> ['rebuild_tree ok!']"}},
        {"partially loaded without the flag: the refusal asks for the full load",
         {{"fast_load", true}, {"fast_load_flag", false}},
         "",
         {"show_node r", "set_algorithm v4_small", "rebuild_tree", "load_all_nodes", "set_algorithm v4_small",
          "rebuild_tree"},
         {"  set_algorithm v4_small",
          "  rebuild_tree (v4_small) -> [\"ERROR: rebuild_tree Can't do that on partially loaded tree - please call "
          "load_all_nodes\"]",
          "  rebuild_tree refused a partially loaded tree: load_all_nodes",
          "  load_all_nodes -> ['load_all_nodes ok!']",
          "  set_algorithm v4_small", "  rebuild_tree (v4_small after load_all_nodes) -> ['rebuild_tree ok!']"}},
        {"default algorithm out of memory: the backup rebuilds",
         {{"rebuild_tree", {{"by_algorithm", {{"v4_small", "no_memory"}}}}}},
         "",
         {"show_node r", "set_algorithm v4_small", "rebuild_tree", "set_algorithm original_pio", "rebuild_tree"},
         then(to_backup, "  rebuild_tree (backup original_pio) -> ['rebuild_tree ok!']")},
        {"both algorithms out of memory",
         {{"rebuild_tree", "no_memory"}},
         "ERROR: rebuild_tree failed - v4_small: ERROR: rebuild_tree not enough memory; backup original_pio: ERROR: "
         "rebuild_tree not enough memory | " +
             cancel + " (tree too large for available RAM)",
         {"show_node r", "set_algorithm v4_small", "rebuild_tree", "set_algorithm original_pio", "rebuild_tree"},
         then(to_backup, "  rebuild_tree (backup original_pio) -> ['ERROR: rebuild_tree not enough memory']")},
        {"fast-loaded tree whose full load runs out of memory",
         {{"fast_load", true}, {"load_all_nodes", "no_memory"}},
         "ERROR: the solution was opened with fast load and load_all_nodes failed (not enough RAM to load the whole "
         "tree) - ERROR: load_all_nodes not enough memory | " +
             cancel +
             ". In PioViewer set Configuration > Solver Settings > 'In what mode should the saves be loaded?' to Full, "
             "then open the file again.",
         {"show_node r", "load_all_nodes"},
         {"  tree fast-loaded by PioViewer (FAST_LOAD): load_all_nodes",
          "  load_all_nodes -> ['ERROR: load_all_nodes not enough memory']"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own engine, because a successful rebuild is remembered in the
        // engine.
        TurnPruner& engine = start(c.scenario);
        const RebuildResult result = engine._rebuild_tree_with_backup();
        EXPECT_EQ(result.ok, c.error.empty());
        EXPECT_EQ(result.message, c.error);
        EXPECT_EQ(engine._tree_rebuilt, c.error.empty());
        EXPECT_EQ(sent(), c.sent);
        Lines log = c.log;
        // A failure is logged with the same text that is returned to the caller, so it is added
        // here and not repeated in the cases.
        if (!c.error.empty()) log.push_back("  [FATAL] " + c.error);
        EXPECT_EQ(new_log(), log);

        // Once rebuilt, the engine does not rebuild again; after a failure it tries afresh.
        mark();
        // After a success this answers from the remembered state without any command. After a
        // failure nothing was remembered, so the same commands and log lines, the fatal one
        // included, are expected a second time.
        const RebuildResult again = engine._rebuild_tree_with_backup();
        EXPECT_EQ(again.ok, result.ok);
        EXPECT_EQ(again.message, result.message);
        if (result.ok) {
            EXPECT_TRUE(sent().empty());
            EXPECT_EQ(new_log(), Lines{"  rebuild_tree already done for this command: not repeated"});
        } else {
            EXPECT_EQ(sent(), c.sent);
            EXPECT_EQ(new_log(), log);
        }
    }
}

}  // namespace
}  // namespace qm
