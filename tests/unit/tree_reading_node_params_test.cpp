// Node parameters: what is read from which reply, the defaults, and the log.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "support/engine_tests.h"

namespace qm {
namespace {

// Checks how _get_node_params turns four kinds of solver reply into one NodeParams. The engine
// asks for the street root, the prune root when it differs, the effective stack, the tree info and
// the settings, in that order. Values it can read are stored as they arrive and the gaps are then
// filled with defaults, so the key order in the printed map reveals which path was taken. The
// table cases compare that printed map with the last log line, and the closing tests exercise
// ChipCount and NodeParams without a solver.
const std::string kRoot = "r:0:b60:c:3d";

// The two nodes name different players, so the result shows that the acting side comes from the
// prune root, one check below the street root. The stack is the effective stack less the larger
// contribution: 500 - 60 = 440.
TEST(NodeParamsRead, FullReadBelowTheStreetRoot) {
    ScriptedMainSolver solver;
    solver.on("show_node r:0:b60:c:3d", {"r:0:b60:c:3d", "OOP_DEC", "Ks 7d 2c 3d ", "60 60 0 ", "3 children",
                                         "flags: PIO_CFR ", ""});
    solver.on("show_node r:0:b60:c:3d:c", {"r:0:b60:c:3d:c", "IP_DEC", "Ks 7d 2c 3d ", "60 60 0 "});
    solver.on("show_effective_stack", {"500"});
    solver.on("show_tree_info", {"#Type#NoLimit", "#Rake.Enabled#True", "#Rake.Fraction#0.05", "#Rake.Cap#3"});
    solver.on("show_settings", {"accuracy: 0.3", "isomorphism: 1 0", "thread_no: 0"});
    ScriptedSubSolverFactory subs;
    TurnPruner pruner(solver, subs.factory());

    const NodeParams params = pruner._get_node_params("r:0:b60:c:3d:c", kRoot);

    // The order is part of the check, since the log lines and the key order of the parameters
    // follow it.
    EXPECT_EQ(solver.commands(), (std::vector<std::string>{"show_node r:0:b60:c:3d", "show_node r:0:b60:c:3d:c",
                                                           "show_effective_stack", "show_tree_info", "show_settings"}));
    for (const auto& s : solver.sent) EXPECT_EQ(s.timeout, 30.0);
    // Node and stack replies are logged raw, one line each, but the tree info and settings replies
    // show up only through the values taken from them.
    EXPECT_EQ(solver.log_lines,
              (std::vector<std::string>{
                  "  show_node street_root raw: ['r:0:b60:c:3d', 'OOP_DEC', 'Ks 7d 2c 3d ', '60 60 0 ', '3 children', "
                  "'flags: PIO_CFR ', '']",
                  "  show_node prune_root raw: ['r:0:b60:c:3d:c', 'IP_DEC', 'Ks 7d 2c 3d ', '60 60 0 ']",
                  "  show_effective_stack raw: ['500']",
                  "  final parameters: {'rake_frac': 0.05, 'rake_cap': 3.0, 'acting': 'IP', 'board': ['Ks', '7d', "
                  "'2c', '3d'], 'pot': (60.0, 60.0, 0.0), 'contrib_oop': 60.0, 'contrib_ip': 60.0, 'stack': 440.0, "
                  "'isomorphism': '1 0'}"}));

    EXPECT_EQ(params.acting(), "IP");
    EXPECT_EQ(params.board(), (std::vector<std::string>{"Ks", "7d", "2c", "3d"}));
    // The total adds both contributions and the middle pot: 60 + 60 + 0.
    EXPECT_EQ(params.pot_total(), 120.0);
    EXPECT_EQ(params.stack().whole(), 440);
    EXPECT_EQ(params.contrib_oop().whole(), 60);
    EXPECT_EQ(params.rake_frac(), 0.05);
    EXPECT_EQ(params.rake_cap(), 3.0);
    EXPECT_EQ(params.isomorphism(), "1 0");
}

// Commands without a script get an empty reply, so nothing can be read and the defaults stand
// alone. An empty reply is no error here: the read still runs to its final log line.
TEST(NodeParamsRead, AllRepliesEmptyGiveTheDefaults) {
    ScriptedMainSolver solver;
    ScriptedSubSolverFactory subs;
    TurnPruner pruner(solver, subs.factory());

    const NodeParams params = pruner._get_node_params(kRoot, kRoot);

    // With the prune root equal to the street root the node is asked for once, and no prune_root
    // line is logged.
    EXPECT_EQ(solver.commands(), (std::vector<std::string>{"show_node r:0:b60:c:3d", "show_effective_stack",
                                                           "show_tree_info", "show_settings"}));
    // Defaults print as whole numbers, such as 500, while chips read from the solver print as
    // 500.0. The log therefore tells a fallback stack from a real one of the same size.
    EXPECT_EQ(solver.log_lines,
              (std::vector<std::string>{"  show_node street_root raw: []", "  show_effective_stack raw: []",
                                        "  final parameters: {'rake_frac': 0.0, 'rake_cap': 0.0, 'acting': 'OOP', "
                                        "'pot': (0, 0, 100), 'contrib_oop': 0, 'contrib_ip': 0, 'stack': 500, "
                                        "'board': []}"}));
    EXPECT_EQ(params.pot_total(), 100.0);
    EXPECT_EQ(params.stack().whole(), 500);
    EXPECT_FALSE(params.stack().from_solver);
    EXPECT_TRUE(params.board().empty());
    // Isomorphism is the one setting without a default, so its key stays absent and callers have
    // to test for it with has.
    EXPECT_FALSE(params.has(NodeParams::Key::isomorphism));
    EXPECT_TRUE(params.has(NodeParams::Key::stack));
}

// Each case reads at the street root itself; the final-parameters line tells all.
struct ParamsCase {
    const char* name;
    ReplyLines street_root;
    ReplyLines stack;
    ReplyLines tree_info;
    ReplyLines settings;
    // Compared as exact text, so the order of the keys and the decimal points count as well as the
    // values.
    std::string final_params;  // the map after "  final parameters: "
};

// The rake keys are set before the others, even when rake is off, which is why this prefix fits
// the cases that end up with no rake.
const std::string kRake0 = "{'rake_frac': 0.0, 'rake_cap': 0.0, ";

std::vector<ParamsCase> params_cases() {
    const ReplyLines node = {kRoot, "OOP_DEC", "Ks 7d 2c 3d ", "99 99 10 "};
    // What follows the acting key when the plain node below is read with a stack of 1000: both
    // contributions are 99, so 1000 - 99 = 901 remains.
    const std::string read_tail = "'board': ['Ks', '7d', '2c', '3d'], 'pot': (99.0, 99.0, 10.0), 'contrib_oop': 99.0, "
                                  "'contrib_ip': 99.0, 'stack': 901.0}";
    // Copies the plain node and swaps one line, leaving the shared reply untouched for the next
    // case. The index must be 0 to 3: id, acting side, board, pot.
    auto with_line = [&](std::size_t index, std::string line) {
        ReplyLines r = node;
        r[index] = std::move(line);
        return r;
    };
    // Chip counts are runs of digits: "99.5 99 10" yields 99, 5 and 99, and the 10 is left over.
    // Fewer than three runs discard the whole pot, so the stack of 910 is not reduced and is
    // printed ahead of the defaults. "x975y 12" gives 975, less 99 is 876. A fallback stack of 500
    // is never reduced. Cards need a capital rank and a small suit, so "10h" and "ks" give none.
    // Rake counts only when the last enabled line says true, in any case; the first isomorphism
    // line wins, even when its value is empty.
    return {
        {"three_line_reply_reads_only_the_board",
         {kRoot, "IP_DEC", "Ks 7d 2c 3d "}, {"910"}, {}, {},
         kRake0 + "'acting': 'IP', 'board': ['Ks', '7d', '2c', '3d'], 'stack': 910.0, 'pot': (0, 0, 100), "
                  "'contrib_oop': 0, 'contrib_ip': 0}"},
        {"two_digit_runs_leave_the_pot_unread",
         with_line(3, "60 60 "), {"910"}, {}, {},
         kRake0 + "'acting': 'OOP', 'board': ['Ks', '7d', '2c', '3d'], 'stack': 910.0, 'pot': (0, 0, 100), "
                  "'contrib_oop': 0, 'contrib_ip': 0}"},
        {"five_runs_only_three_count",
         with_line(3, "10 20 30 40 50"), {"1000"}, {}, {},
         kRake0 + "'acting': 'OOP', 'board': ['Ks', '7d', '2c', '3d'], 'pot': (10.0, 20.0, 30.0), "
                  "'contrib_oop': 10.0, 'contrib_ip': 20.0, 'stack': 980.0}"},
        {"a_decimal_point_splits_a_count",
         with_line(3, "99.5 99 10"), {"1000"}, {}, {},
         kRake0 + "'acting': 'OOP', 'board': ['Ks', '7d', '2c', '3d'], 'pot': (99.0, 5.0, 99.0), "
                  "'contrib_oop': 99.0, 'contrib_ip': 5.0, 'stack': 901.0}"},
        {"stack_less_the_contributions", node, {"1000"}, {}, {}, kRake0 + "'acting': 'OOP', " + read_tail},
        {"the_larger_contribution_counts",
         with_line(3, "150 99 10"), {"1000"}, {}, {},
         kRake0 + "'acting': 'OOP', 'board': ['Ks', '7d', '2c', '3d'], 'pot': (150.0, 99.0, 10.0), "
                  "'contrib_oop': 150.0, 'contrib_ip': 99.0, 'stack': 850.0}"},
        {"default_stack_is_not_reduced",
         node, {"no stack here"}, {}, {},
         kRake0 + "'acting': 'OOP', 'board': ['Ks', '7d', '2c', '3d'], 'pot': (99.0, 99.0, 10.0), "
                  "'contrib_oop': 99.0, 'contrib_ip': 99.0, 'stack': 500}"},
        {"stack_from_the_first_line_with_digits",
         node, {"effective stack:", "x975y 12", "3"}, {}, {},
         kRake0 + "'acting': 'OOP', 'board': ['Ks', '7d', '2c', '3d'], 'pot': (99.0, 99.0, 10.0), "
                  "'contrib_oop': 99.0, 'contrib_ip': 99.0, 'stack': 876.0}"},
        {"oop_wins_over_ip", with_line(1, "OOP IP"), {"1000"}, {}, {}, kRake0 + "'acting': 'OOP', " + read_tail},
        {"ip_in_any_case", with_line(1, "  ip_dec "), {"1000"}, {}, {}, kRake0 + "'acting': 'IP', " + read_tail},
        {"neither_player_named", with_line(1, "SPLIT_NODE"), {"1000"}, {}, {}, kRake0 + "'acting': 'OOP', " + read_tail},
        {"one_line_reply", {kRoot}, {"1000"}, {}, {},
         kRake0 + "'acting': 'OOP', 'stack': 1000.0, 'pot': (0, 0, 100), 'contrib_oop': 0, 'contrib_ip': 0, "
                  "'board': []}"},
        {"cards_found_inside_words",
         with_line(2, "KsQh7dxAc AKs 10h ks"), {"1000"}, {}, {},
         kRake0 + "'acting': 'OOP', 'board': ['Ks', 'Qh', '7d', 'Ac', 'Ks'], 'pot': (99.0, 99.0, 10.0), "
                  "'contrib_oop': 99.0, 'contrib_ip': 99.0, 'stack': 901.0}"},
        {"rake_enabled_in_capitals_with_blanks",
         node, {"1000"}, {"#Rake.Enabled#  TRUE  ", "  #Rake.Fraction# 0.05 ", "#Rake.Cap#10"}, {},
         "{'rake_frac': 0.05, 'rake_cap': 10.0, 'acting': 'OOP', " + read_tail},
        {"rake_enabled_one_is_not_true",
         node, {"1000"}, {"#Rake.Enabled#1", "#Rake.Fraction#0.05", "#Rake.Cap#10"}, {},
         kRake0 + "'acting': 'OOP', " + read_tail},
        {"rake_enabled_yes_is_not_true",
         node, {"1000"}, {"#Rake.Enabled#yes", "#Rake.Fraction#0.05", "#Rake.Cap#10"}, {},
         kRake0 + "'acting': 'OOP', " + read_tail},
        {"rake_without_cap", node, {"1000"}, {"#Rake.Enabled#true", "#Rake.Fraction#0.025"}, {},
         "{'rake_frac': 0.025, 'rake_cap': 0.0, 'acting': 'OOP', " + read_tail},
        {"rake_fraction_no_number_cap_still_read",
         node, {"1000"}, {"#Rake.Enabled#true", "#Rake.Fraction#five", "#Rake.Cap#2.5"}, {},
         "{'rake_frac': 0.0, 'rake_cap': 2.5, 'acting': 'OOP', " + read_tail},
        {"later_tree_info_line_wins",
         node, {"1000"}, {"#Rake.Enabled#true", "#Rake.Fraction#0.05", "#Rake.Enabled#false"}, {},
         kRake0 + "'acting': 'OOP', " + read_tail},
        {"key_with_blanks_single_hash_and_third_hash",
         node, {"1000"}, {"# Rake.Enabled #true", "#Rake.Enabled", "#Rake.Enabled#true#x", "#Rake.Cap#5#x"}, {},
         kRake0 + "'acting': 'OOP', " + read_tail},
        {"isomorphism_empty_value_is_present",
         node, {"1000"}, {}, {"isomorphism:", "isomorphism: 1 0"},
         kRake0 + "'acting': 'OOP', 'board': ['Ks', '7d', '2c', '3d'], 'pot': (99.0, 99.0, 10.0), "
                  "'contrib_oop': 99.0, 'contrib_ip': 99.0, 'stack': 901.0, 'isomorphism': ''}"},
        {"isomorphism_keeps_further_colons",
         node, {"1000"}, {}, {"Isomorphism: 0", "  isomorphism:  a:b c  "},
         kRake0 + "'acting': 'OOP', 'board': ['Ks', '7d', '2c', '3d'], 'pot': (99.0, 99.0, 10.0), "
                  "'contrib_oop': 99.0, 'contrib_ip': 99.0, 'stack': 901.0, 'isomorphism': 'a:b c'}"},
        {"reply_text_is_quoted_in_the_log",
         node, {"1000"}, {}, {"isomorphism: it's"},
         kRake0 + "'acting': 'OOP', 'board': ['Ks', '7d', '2c', '3d'], 'pot': (99.0, 99.0, 10.0), "
                  "'contrib_oop': 99.0, 'contrib_ip': 99.0, 'stack': 901.0, 'isomorphism': \"it's\"}"},
    };
}

// GoogleTest finds this by argument lookup, so it must stay in the namespace of ParamsCase.
// Failures then show the case name instead of raw bytes.
void PrintTo(const ParamsCase& c, std::ostream* os) { *os << c.name; }

class NodeParamsCases : public ::testing::TestWithParam<ParamsCase> {};

// Both nodes are the street root, so one show_node reply feeds the acting side, the board and the
// pot.
TEST_P(NodeParamsCases, FinalParametersLine) {
    const ParamsCase& c = GetParam();
    ScriptedMainSolver solver;
    solver.on("show_node " + kRoot, c.street_root);
    solver.on("show_effective_stack", c.stack);
    solver.on("show_tree_info", c.tree_info);
    solver.on("show_settings", c.settings);
    ScriptedSubSolverFactory subs;
    TurnPruner pruner(solver, subs.factory());
    const NodeParams params = pruner._get_node_params(kRoot, kRoot);
    // Street root, stack and final parameters, with no line for a separate prune root. Being
    // fatal, the check also keeps back() from running on an empty log.
    ASSERT_EQ(solver.log_lines.size(), 3u);
    EXPECT_EQ(solver.log_lines.back(), "  final parameters: " + c.final_params);
    // The returned object must print the same map as the log, so nothing may be changed after the
    // final line is written.
    EXPECT_EQ(params.repr(), c.final_params);
}

// The case names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, NodeParamsCases, ::testing::ValuesIn(params_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NodeParamsRead, SolverErrorsPassOut) {
    ScriptedMainSolver solver;
    solver.fail_on("show_tree_info", "solver gone");
    ScriptedSubSolverFactory subs;
    TurnPruner pruner(solver, subs.factory());
    EXPECT_THROW(pruner._get_node_params(kRoot, kRoot), std::runtime_error);
    // The street root and stack replies were logged before the tree info failed. The error leaves
    // at once, so no half-read parameters are reported as final.
    EXPECT_EQ(solver.log_lines.size(), 2u);  // no final line
}

// Converting NaN or an out-of-range double straight to an integer is undefined in C++, so whole
// gives 0 for NaN and holds huge values at the integer limits. Fractions are dropped, not rounded:
// 440.9 gives 440 and -2.5 gives -2.
TEST(NodeParamsValues, WholeChipsAreCutTowardZero) {
    const struct {
        double value;
        std::int64_t whole;
    } cases[] = {
        {440.9, 440}, {-2.5, -2}, {0.0, 0}, {std::numeric_limits<double>::quiet_NaN(), 0},
        {1e30, std::numeric_limits<std::int64_t>::max()}, {-1e30, std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& c : cases) EXPECT_EQ(ChipCount::read(c.value).whole(), c.whole) << c.value;
    // The origin of a count decides its text: a value from the solver shows a decimal part even
    // when whole, a fallback does not.
    EXPECT_EQ(ChipCount::read(60).repr(), "60.0");
    EXPECT_EQ(ChipCount::fallback(500).repr(), "500");
}

TEST(NodeParamsValues, KeysShowInTheOrderFirstSet) {
    NodeParams p;
    EXPECT_EQ(p.repr(), "{}");
    EXPECT_FALSE(p.has(NodeParams::Key::stack));
    EXPECT_EQ(p.stack().whole(), 500);  // readers get the default while absent
    // Setting a key again changes its value but not its place, so the stack stays ahead of the
    // acting side although its second value came last.
    p.set_stack(ChipCount::read(800)).set_acting("IP").set_stack(ChipCount::read(700.5));
    EXPECT_EQ(p.repr(), "{'stack': 700.5, 'acting': 'IP'}");
    EXPECT_TRUE(p.has(NodeParams::Key::stack));
    // Each part of the pot keeps its own origin, so read and fallback counts can stand side by
    // side in one map. The total ignores the difference: 10 + 20 + 5 = 35.
    p.set_pot(ChipCount::read(10), ChipCount::read(20), ChipCount::fallback(5));
    EXPECT_EQ(p.pot_total(), 35.0);
    EXPECT_EQ(p.repr(), "{'stack': 700.5, 'acting': 'IP', 'pot': (10.0, 20.0, 5)}");
}

}  // namespace
}  // namespace qm
