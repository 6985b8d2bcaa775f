// The add_line payloads of a sub-tree that keeps some bet sizes at the pruned node.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/engine_tests.h"

namespace qm {
namespace {

NodeParams street_params(double contrib_oop, double contrib_ip, double stack, std::size_t board_cards) {
    static const std::vector<std::string> cards = {"Ks", "7d", "2c", "3d", "Kh"};
    NodeParams p;
    p.set_contrib_oop(ChipCount::read(contrib_oop))
        .set_contrib_ip(ChipCount::read(contrib_ip))
        .set_stack(ChipCount::read(stack))
        .set_board({cards.begin(), cards.begin() + static_cast<std::ptrdiff_t>(board_cards)});
    return p;
}

Lines prefixed(const std::string& root, const Lines& suffixes) {
    Lines out;
    for (const auto& s : suffixes) out.push_back(root + ":" + s);
    return out;
}

int times_listed(const ScriptedMainSolver& main, const std::string& node) {
    const Lines sent = main.commands();
    return static_cast<int>(std::count(sent.begin(), sent.end(), "show_children " + node));
}

// A river street with the pruned node at the street root.
const std::string kRiver = "r:0:b50:c:3d:c:c:Kh";
const Lines kRiverTree = prefixed(kRiver, {"c",           "b100",          "b150",          "c:c",
                                           "c:b150",      "c:b500",        "b150:f",        "b150:c",
                                           "b150:b500",   "c:b150:f",      "c:b150:c",      "c:b150:b500",
                                           "c:b500:f",    "c:b500:c",      "b150:b500:f",   "b150:b500:c",
                                           "c:b150:b500:f", "c:b150:b500:c", "b100:c"});

// A turn street with the pruned node one check below the street root.
const std::string kTurn = "r:0:b99:c:3d";
const Lines kTurnTree = prefixed(kTurn, {"c",
                                         "b198",
                                         "b376",
                                         "c:c",
                                         "c:b198",
                                         "c:b376",
                                         "c:b1000",
                                         "b198:f",
                                         "b198:c",
                                         "b198:b376",
                                         "c:c:Kh",
                                         "c:b198:c",
                                         "c:c:Kh:c",
                                         "c:c:Kh:b1000",
                                         "c:b198:c:Kh",
                                         "c:c:Kh:c:c",
                                         "c:c:Kh:b1000:c",
                                         "c:b198:c:Kh:c",
                                         "c:b198:c:Kh:b400",
                                         "c:c:Kh:c:c:2s",
                                         "b198:b376:c",
                                         "c:b376:c",
                                         "c:c:Kh:c:c:2s:c"});

struct AddLinesFixture : ::testing::Test {
    ScriptedMainSolver main;
    ScriptedSubSolverFactory subs;
    TurnPruner pruner{main, subs.factory()};
};

TEST_F(AddLinesFixture, RiverStreetRootKeepsOneSize) {
    test::script_tree(main, kRiverTree);
    const Lines lines = pruner._compute_add_lines(kRiver, kRiver, "b150", {"b100", "b150"},
                                                  street_params(50.0, 50.0, 450.0, 5));
    EXPECT_EQ(lines, (Lines{"0 450", "100 450", "0 0", "0 100 450", "100 100", "0 100 100", "0 450 450",
                            "100 450 450", "0 100 450 450"}));
    // The excluded size is never listed, so nothing below it reaches the sub-tree.
    EXPECT_EQ(times_listed(main, kRiver + ":b100"), 0);
    for (const std::string& node : {kRiver, kRiver + ":c", kRiver + ":c:b150:b500:c"}) {
        EXPECT_EQ(times_listed(main, node), 1) << node;
    }
    for (const auto& s : main.sent) EXPECT_EQ(s.timeout, DEFAULT_READ_TIMEOUT) << s.command;
}

TEST_F(AddLinesFixture, TurnNodeBelowTheStreetRoot) {
    test::script_tree(main, kTurnTree);
    const Lines lines = pruner._compute_add_lines(kTurn, kTurn + ":c", "b198", {"b198", "b376", "b1000"},
                                                  street_params(99.0, 99.0, 901.0, 4));
    EXPECT_EQ(lines, (Lines{"99", "277", "0 0 901", "0 99 901", "99 99 901", "0 99 99 901", "0 0 0 901",
                            "0 0 901 901", "0 99 99 99 901", "0 99 99 301 901"}));
    // Depth filter applies at that depth anywhere, also beside the pruned node.
    EXPECT_EQ(times_listed(main, kTurn + ":b198:b376"), 0);
    EXPECT_EQ(times_listed(main, kTurn + ":c:b376"), 0);
    // A second card below the street root ends the walk there.
    EXPECT_EQ(times_listed(main, kTurn + ":c:c:Kh:c:c"), 1);
    EXPECT_EQ(times_listed(main, kTurn + ":c:c:Kh:c:c:2s"), 0);
    // The pruned node is listed although it adds no line of its own.
    EXPECT_EQ(times_listed(main, kTurn + ":c"), 1);
}

TEST_F(AddLinesFixture, AGroupKeepsAllItsSizes) {
    test::script_tree(main, kRiverTree);
    const Lines lines = pruner._compute_add_lines(kRiver, kRiver, std::set<std::string>{"b100", "b150"},
                                                  {"b100", "b150"}, street_params(50.0, 50.0, 450.0, 5));
    EXPECT_EQ(times_listed(main, kRiver + ":b100"), 1);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "50 450"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "50 50"), lines.end());
}

TEST_F(AddLinesFixture, OneSizeAsTextOrAsAOneElementSet) {
    test::script_tree(main, kRiverTree);
    const NodeParams params = street_params(50.0, 50.0, 450.0, 5);
    const Lines as_text = pruner._compute_add_lines(kRiver, kRiver, "b150", {"b100", "b150"}, params);
    const Lines as_set =
        pruner._compute_add_lines(kRiver, kRiver, std::set<std::string>{"b150"}, {"b100", "b150"}, params);
    EXPECT_EQ(as_text, as_set);
}

// Small trees under the turn street root kTurn, pruned at the root itself.
struct SmallTreeCase {
    const char* name;
    Lines nodes;  // below kTurn
    double contrib_oop, contrib_ip, stack;
    std::size_t board_cards;
    Lines expected;
};
void PrintTo(const SmallTreeCase& c, std::ostream* os) { *os << c.name; }


class AddLinesSmallTree : public AddLinesFixture, public ::testing::WithParamInterface<SmallTreeCase> {};

TEST_P(AddLinesSmallTree, Payloads) {
    const SmallTreeCase& c = GetParam();
    test::script_tree(main, prefixed(kTurn, c.nodes));
    const Lines lines = pruner._compute_add_lines(kTurn, kTurn, "b500", {"b500"},
                                                  street_params(c.contrib_oop, c.contrib_ip, c.stack, c.board_cards));
    EXPECT_EQ(lines, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, AddLinesSmallTree,
    ::testing::Values(
        // A bet beyond the stack is capped at the all-in and added unchanged.
        SmallTreeCase{"BetAboveStackIsAllIn", {"b1200", "b500"}, 99, 99, 901, 4, {"901", "401 901"}},
        SmallTreeCase{"BelowThePrunedDepthGetsAllIn", {"b500", "b500:c"}, 99, 99, 901, 4, {"401 901", "401 401 901"}},
        // An unreadable bet adds nothing but hands the action over.
        SmallTreeCase{"UnreadableBetHandsOver", {"bxyz", "bxyz:b300"}, 0, 99, 901, 4, {"201 901"}},
        SmallTreeCase{"ContributionTruncated", {"b198"}, 99.9, 99.9, 901.7, 4, {"99 901"}},
        SmallTreeCase{"FoldsAddNothing", {"f", "f:c", "c"}, 0, 0, 500, 4, {"0 500"}},
        // A bet below the contribution gives a negative amount.
        SmallTreeCase{"NoLowerBound", {"b50"}, 99, 99, 901, 4, {"-49 901"}},
        // Amounts at the ends of the whole numbers are held there, never wrapped.
        SmallTreeCase{"ExtremeBetsSaturate", {"b-9223372036854775808", "b9223372036854775807"}, 99, 99, 901, 4,
                      {"-9223372036854775808 901", "901"}},
        SmallTreeCase{"NegativeContributionSaturates", {"b9223372036854775807"}, -5, -5, 901, 4, {"901"}},
        // On the river equal last amounts close the action: no all-in after them.
        SmallTreeCase{"RiverCallEndsLine", {"c", "c:c"}, 0, 0, 300, 5, {"0 300", "0 0"}},
        SmallTreeCase{"TurnCallGetsAllIn", {"c", "c:c"}, 0, 0, 300, 4, {"0 300", "0 0 300"}},
        SmallTreeCase{"DuplicatePayloadOnce", {"c", "b300", "c:b300"}, 0, 0, 300, 4, {"0 300", "300"}},
        SmallTreeCase{"EmptyTree", {}, 0, 0, 300, 4, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AddLinesFixture, NodeListedOnceEvenWhenRepeated) {
    // A reply that names a child twice queues it twice; it is expanded once.
    main.on("show_children " + kTurn, {kTurn + ":c", kTurn + ":c"});
    main.on("show_children " + kTurn + ":c", {kTurn + ":c:c"});
    const Lines lines = pruner._compute_add_lines(kTurn, kTurn, "b500", {}, street_params(0, 0, 300, 4));
    EXPECT_EQ(lines, (Lines{"0 300", "0 0 300"}));
    EXPECT_EQ(times_listed(main, kTurn + ":c"), 1);
}

TEST_F(AddLinesFixture, InfiniteStackIsAnError) {
    EXPECT_THROW(pruner._compute_add_lines(kTurn, kTurn, "b500", {}, street_params(0, 0, 1.0 / 0.0, 4)),
                 std::overflow_error);
    EXPECT_TRUE(main.sent.empty());
}

}  // namespace
}  // namespace qm
