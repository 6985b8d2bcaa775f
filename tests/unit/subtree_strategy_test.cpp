// Reading a solved sub-tree's strategy at the pruned node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/engine_tests.h"

namespace qm {
namespace {

// Checks how the pruner splits one long list of strategy numbers into a block per child of the
// given node. A case lists the child ids, builds a matching reply from child_block, shortens,
// lengthens or clutters it, and then calls the reader directly on a scripted extra solver. The
// keys, the values, the log and the commands sent are compared afterwards.
const std::string kRoot = "r:0:c";

// Child i plays (i + 1) / 8 everywhere, but combination 0 of every child
// holds its child number, so a shifted block would show.
std::vector<double> child_block(std::size_t i) {
    // Eighths such as 0.125 and 0.375 are exact in binary and short in decimal, so they survive
    // the trip through text and can be compared for equality.
    std::vector<double> v = filled(static_cast<double>(i + 1) / 8.0);
    v[0] = static_cast<double>(i);
    return v;
}

struct StrategyCase {
    const char* name;
    Lines children;      // ids under kRoot as the solver lists them
    int extra_numbers;   // beyond 1326 per direct child (negative: fewer)
    bool with_noise;     // words and node ids between the number lines
    std::optional<Lines> keys;  // none: no strategy
    std::string warn;    // the one log line expected, or none
};
void PrintTo(const StrategyCase& c, std::ostream* os) { *os << c.name; }


class ReadSubtreeStrategy : public ::testing::TestWithParam<StrategyCase> {
protected:
    ScriptedMainSolver main;
    ScriptedSubSolverFactory subs;
    // Declared after main and subs because its initialiser uses them.
    TurnPruner pruner{main, subs.factory()};
    ScriptedExtraSolver sub;
};

TEST_P(ReadSubtreeStrategy, Cases) {
    const StrategyCase& c = GetParam();
    ReplyLines children;
    // Adds words behind the id, so the reader has to take the id alone from each line.
    for (const auto& id : c.children) children.push_back(id + " some_node_text");
    sub.on("show_children " + kRoot, children);
    const std::size_t direct = static_cast<std::size_t>(
        std::count_if(c.children.begin(), c.children.end(), [](const std::string& id) {
            // A direct child of r:0:c has three colons, as in r:0:c:b100. The id r:0:c:c:b50 has
            // four and r:0 has one, so neither adds a block.
            return std::count(id.begin(), id.end(), ':') == 3;
        }));
    std::vector<double> numbers;
    ReplyLines strategy_reply;
    for (std::size_t i = 0; i < direct; ++i) {
        const std::vector<double> b = child_block(i);
        numbers.insert(numbers.end(), b.begin(), b.end());
    }
    if (c.extra_numbers < 0) numbers.resize(numbers.size() - static_cast<std::size_t>(-c.extra_numbers));
    // The value 9.0 occurs in no child block, so a surplus number that got into the result would
    // be noticed.
    for (int k = 0; k < c.extra_numbers; ++k) numbers.push_back(9.0);
    // Puts up to 1326 numbers on a line, so one surplus number ends up on a line of its own.
    for (std::size_t start = 0; start < numbers.size(); start += NUM_COMBOS) {
        // The token 1e5x begins like a number but is none. Reading it as one would shift the
        // blocks that follow.
        if (c.with_noise) strategy_reply.push_back(kRoot + ":x strategy 1e5x");
        const auto end = std::min(numbers.size(), start + NUM_COMBOS);
        strategy_reply.push_back((c.with_noise ? "row " : "") +
                                 numbers_line({numbers.begin() + static_cast<std::ptrdiff_t>(start),
                                               numbers.begin() + static_cast<std::ptrdiff_t>(end)}));
    }
    sub.on("show_strategy " + kRoot, strategy_reply);

    const std::optional<StrategyDict> got = pruner._read_subtree_strategy(sub, kRoot);
    if (!c.keys) {
        EXPECT_FALSE(got.has_value());
    } else {
        ASSERT_TRUE(got.has_value());
        Lines keys;
        for (const auto& [k, v] : *got) keys.push_back(k);
        EXPECT_EQ(keys, *c.keys);
        for (std::size_t i = 0; i < got->size(); ++i) EXPECT_EQ(got->entries()[i].second, child_block(i)) << i;
    }
    EXPECT_EQ(main.log_lines, c.warn.empty() ? Lines{} : Lines{c.warn});
    const bool strategy_asked = std::find(sub.sent.begin(), sub.sent.end(), "show_strategy " + kRoot) != sub.sent.end();
    // Without a direct child there is nothing to split, so the strategy must not be requested at
    // all.
    EXPECT_EQ(strategy_asked, direct > 0);
}

// Three children need 3 * 1326 = 3978 numbers. One fewer gives no strategy and the warning
// 3977/3978, while one too many is ignored without a warning.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadSubtreeStrategy,
    ::testing::Values(
        StrategyCase{"ThreeChildren", {"r:0:c:c", "r:0:c:b100", "r:0:c:b250"}, 0, false,
                     Lines{"c", "b100", "b250"}, ""},
        StrategyCase{"OneNumberShort", {"r:0:c:c", "r:0:c:b100", "r:0:c:b250"}, -1, false, std::nullopt,
                     "  WARN: strategy unreadable (3977/3978)"},
        StrategyCase{"OneNumberTooMany", {"r:0:c:c", "r:0:c:b100", "r:0:c:b250"}, 1, false,
                     Lines{"c", "b100", "b250"}, ""},
        StrategyCase{"WordsAndIdsSkipped", {"r:0:c:c", "r:0:c:b100"}, 0, true, Lines{"c", "b100"}, ""},
        // Only direct children count; a deeper id is no child.
        StrategyCase{"DeeperIdsIgnored", {"r:0:c:c", "r:0:c:c:b50", "r:0:c:b100"}, 0, false, Lines{"c", "b100"}, ""},
        StrategyCase{"NoChildSilent", {"r:0:c:c:b50", "r:0"}, 0, false, std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StrategyDictTest, RepeatedKeyKeepsFirstPlace) {
    StrategyDict s;
    s.set("c", filled(0.1));
    s.set("b100", filled(0.2));
    // Setting a key again replaces its values but keeps its place, so c stays ahead of b100.
    s.set("c", filled(0.3));
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s.entries()[0].first, "c");
    EXPECT_EQ(s.entries()[0].second, filled(0.3));
    EXPECT_EQ(s.find("b200"), nullptr);
}

}  // namespace
}  // namespace qm
