// Reply parsers: child ids, ranges, strategy sums, the algorithm flag.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "support/engine_tests.h"

namespace qm {
namespace {

using Ids = std::vector<std::string>;

// Feeds prepared solver text to the engine's reply parsers and checks what they accept, skip or
// replace. The child id parser is static and works on given lines; the range, strategy and flag
// readers send their own command through the engine first. Strategy sums build on the other
// parsing steps: the children fix how many blocks of 1326 numbers to expect, and the strategy
// reply is cut up in that order. Unusable replies give a uniform range or an empty result rather
// than an exception.
TEST(ParseChildrenIds, TakesTheFirstWordWhenItHoldsAColon) {
    // The word "child" has no colon, so "child 0:" and "child r:0:c" are both passed over. With a
    // parent given, only ids exactly one token deeper count: below r:0:b99:c:3d the id ending in
    // c:b277 is two deeper and is left out.
    const ReplyLines reply = {"child 0:",
                              "r:0:b99:c:3d:b198 more words",
                              "  r:0:b99:c:3d:c  ",
                              "child r:0:c",
                              "",
                              "   ",
                              "OOP_DEC",
                              "r:0:b99:c:3d:c:b277",
                              "r:0:b99:c"};
    const struct {
        const char* parent;
        Ids expected;
    } cases[] = {
        {"r:0:b99:c:3d", {"r:0:b99:c:3d:b198", "r:0:b99:c:3d:c"}},
        // No parent (or an empty one): every id whatever its depth.
        {"", {"r:0:b99:c:3d:b198", "r:0:b99:c:3d:c", "r:0:b99:c:3d:c:b277", "r:0:b99:c"}},
        {"r:0:b99", {"r:0:b99:c"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TurnPruner::_parse_children_ids(reply, c.parent), c.expected) << c.parent;
    }
    EXPECT_EQ(TurnPruner::_parse_children_ids(reply), cases[1].expected);
    // The parent "r" has one token, so r:0 fits, r:0:c is too deep, and a bare "r" has no colon to
    // make it an id.
    EXPECT_EQ(TurnPruner::_parse_children_ids({"r:0", "r:0:c", "r"}, "r"), Ids{"r:0"});
    EXPECT_TRUE(TurnPruner::_parse_children_ids({}, "r:0").empty());
    // Repeats stay, order is the reply's.
    EXPECT_EQ(TurnPruner::_parse_children_ids({"r:0:f", "r:0:c", "r:0:f"}, "r:0"), (Ids{"r:0:f", "r:0:c", "r:0:f"}));
}

// The engine holds a reference to the solver, so it is declared last: members are built in this
// order and destroyed in reverse. GoogleTest makes a new fixture for each test, so scripts and
// records do not carry over.
struct ReplyParsers : ::testing::Test {
    ScriptedMainSolver solver;
    ScriptedSubSolverFactory subs;
    TurnPruner pruner{solver, subs.factory()};
};

TEST_F(ReplyParsers, ExactlyTheCombosComeBackUnchanged) {
    std::vector<double> values = filled(0.25);
    values[0] = -1.5;
    values[7] = std::numeric_limits<double>::quiet_NaN();
    values[1325] = 3;
    // The header holds no number, so the count stays at exactly 1326. The values are not checked
    // for sense: negatives and NaN come back as sent.
    solver.on("show_range IP r:0:c:c:3d", {"range of IP", numbers_line(values)});
    const ComboVector range = pruner._get_range_floats("IP", "r:0:c:c:3d");
    ASSERT_EQ(range.size(), 1326u);
    EXPECT_EQ(range[0], -1.5);
    // NaN is unequal to itself, so a plain comparison would fail here.
    EXPECT_TRUE(std::isnan(range[7]));
    EXPECT_EQ(range[1], 0.25);
    EXPECT_EQ(range[1325], 3.0);
    EXPECT_EQ(solver.sent.at(0).command, "show_range IP r:0:c:c:3d");
    EXPECT_EQ(solver.sent.at(0).timeout, 30.0);
}

// A wrong count means the numbers can't be matched to combos, so the whole reply is dropped
// instead of being cut or padded. A header such as "1326 values" is enough to spoil it: 1 + 1326 =
// 1327.
TEST_F(ReplyParsers, AnyOtherCountGivesTheUniformRange) {
    const ReplyLines replies[] = {
        {"1326 values", numbers_line(filled(0.5))},  // one number too many (the header)
        {numbers_line(filled(0.5, 1325))},
        {numbers_line(filled(0.5, 1327))},
        {"ERROR: show_range incorrect node"},
        {},
    };
    for (const ReplyLines& reply : replies) {
        ScriptedMainSolver s;
        s.on("show_range OOP r:0", reply);
        TurnPruner p(s, subs.factory());
        const ComboVector range = p._get_range_floats("OOP", "r:0");
        ASSERT_EQ(range.size(), 1326u);
        // The uniform weight is 1/1326, the same for every combo.
        for (double v : range) ASSERT_EQ(v, 0.0007541478129713424);
    }
}

TEST_F(ReplyParsers, NumbersAreWholeTokensOnly) {
    // Ids, words and glued text are skipped; signs, exponents and words for
    // infinity count.
    std::vector<double> values = filled(0.0, 1320);
    // Six of the leading tokens count, from -0.25 to Infinity, and 6 + 1320 = 1326. Were "0.5," or
    // "0x10" taken as a number too, the count would be off and the uniform range would come back.
    solver.on("show_range OOP r:0",
              {"r:0:c 0.5, 12abc 0x10 -0.25 .5 3. 1e-3 2E+05 Infinity " + numbers_line(values)});
    const ComboVector range = pruner._get_range_floats("OOP", "r:0");
    ASSERT_EQ(range.size(), 1326u);
    EXPECT_EQ(range[0], -0.25);
    EXPECT_EQ(range[1], 0.5);
    EXPECT_EQ(range[2], 3.0);
    EXPECT_EQ(range[3], 0.001);
    EXPECT_EQ(range[4], 200000.0);
    EXPECT_TRUE(std::isinf(range[5]));
}

TEST_F(ReplyParsers, StrategySumsPerChildInOrder) {
    std::vector<double> values = filled(0.5);
    std::vector<double> second = filled(0.25);
    values.insert(values.end(), second.begin(), second.end());
    values.push_back(99);  // beyond the blocks: ignored
    solver.on("show_children r:0", {"child 0:", "r:0:b50", "child 1:", "r:0:c"});
    solver.on("show_strategy r:0", {numbers_line(values)});
    // The first block belongs to the first child listed: 1326 x 0.5 = 663, then 1326 x 0.25 =
    // 331.5.
    const StrategySums sums = pruner._parse_strategy_sums("r:0");
    ASSERT_EQ(sums.size(), 2u);
    EXPECT_EQ(sums[0].first, "r:0:b50");
    EXPECT_DOUBLE_EQ(sums[0].second, 663.0);
    EXPECT_EQ(sums[1].first, "r:0:c");
    EXPECT_DOUBLE_EQ(sums[1].second, 331.5);
}

TEST_F(ReplyParsers, StrategySumsEmptyWhenUnreadable) {
    solver.on("show_children r:0", {"r:0:b50", "r:0:c"});
    // Two children need 2652 numbers and this reply has 2651. The first child's block is complete,
    // yet no partial result is given.
    solver.on("show_strategy r:0", {numbers_line(filled(0.5, 2 * 1326 - 1))});
    EXPECT_TRUE(pruner._parse_strategy_sums("r:0").empty());

    ScriptedMainSolver childless;
    TurnPruner p(childless, subs.factory());
    EXPECT_TRUE(p._parse_strategy_sums("r:0").empty());
    EXPECT_EQ(childless.commands(), Ids{"show_children r:0"});  // no strategy asked for
}

// The line must begin with "flags:" in small letters once blanks are trimmed, so PIO_ALG on a line
// of its own decides nothing. PIO_ALG beats PIO_CFR on the same line, and a flags line with
// neither lets the search go on to the next.
TEST(ReadAlgorithmFromFlags, DecidesOnTheFlagsLine) {
    const struct {
        ReplyLines reply;
        std::optional<std::string> expected;
    } cases[] = {
        {{"r", "ROOT", "  flags: PIO_CFR FAST_LOAD"}, "pio_cfr"},
        {{"flags: PIO_CFR PIO_ALG"}, "original_pio"},
        {{"flags: xPIO_ALGx"}, "original_pio"},
        {{"Flags: PIO_ALG"}, std::nullopt},
        {{"r", "PIO_ALG", "flags: LOAD_FROM_FILE", "flags: PIO_CFR"}, "pio_cfr"},
        {{"flags: pio_cfr"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        ScriptedMainSolver solver;
        solver.on("show_node r", c.reply);
        ScriptedSubSolverFactory subs;
        TurnPruner pruner(solver, subs.factory());
        EXPECT_EQ(pruner._read_algorithm_from_flags(), c.expected);
    }
}

// A failed send is treated like a reply without flags: the algorithm is simply unknown and the
// caller can go on.
TEST(ReadAlgorithmFromFlags, ASolverErrorGivesNothing) {
    ScriptedMainSolver solver;
    solver.fail_on("show_node r", "pipe closed");
    ScriptedSubSolverFactory subs;
    TurnPruner pruner(solver, subs.factory());
    EXPECT_EQ(pruner._read_algorithm_from_flags(), std::nullopt);
}

// Unlike a failed send, a late reply must reach the caller, since returning nothing would hide
// that the exchange was cut short.
TEST(ReadAlgorithmFromFlags, ALateReplyIsNotSwallowed) {
    ScriptedMainSolver solver;
    solver.late_on("show_node r", {"r"});
    ScriptedSubSolverFactory subs;
    TurnPruner pruner(solver, subs.factory());
    EXPECT_THROW(pruner._read_algorithm_from_flags(), MainSolverLate);
}

TEST(ReadAlgorithmFromFlags, AnInterruptIsNotSwallowed) {
    ScriptedMainSolver solver;
    // The hook throws while the command is being sent, so the interrupt starts inside the same
    // call whose ordinary errors are turned into an empty result.
    solver.on_send = [](const std::string&) { throw Interrupted{}; };
    ScriptedSubSolverFactory subs;
    TurnPruner pruner(solver, subs.factory());
    EXPECT_THROW(pruner._read_algorithm_from_flags(), Interrupted);
}

}  // namespace
}  // namespace qm
