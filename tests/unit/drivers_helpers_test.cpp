// The drivers' pure pieces: durations, size groups and their order, bet
// amounts, and the runout template of a node.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "quill_mere_relay/pruning/drivers.h"
#include "quill_mere_relay/quill_mere_relay.h"

namespace qm {
namespace {

using Names = std::vector<std::string>;
using Groups = std::vector<Names>;

// Fractions are cut off, not rounded: 59.9 stays "59s" and does not become a minute. Minutes are
// never turned into hours, so 3725 = 62 * 60 + 5 gives "62m 05s", and a slightly negative time
// shows as "0s" without a sign.
TEST(DriverDuration, WholeSecondsMinutesFromSixty) {
    struct Case {
        double seconds;
        const char* text;
    };
    const Case cases[] = {{0, "0s"},          {0.99, "0s"},      {45, "45s"},     {59.9, "59s"},
                          {60, "1m 00s"},     {65, "1m 05s"},    {72, "1m 12s"},  {125.7, "2m 05s"},
                          {600, "10m 00s"},   {3725, "62m 05s"}, {-0.2, "0s"}};
    for (const Case& c : cases) EXPECT_EQ(drivers::format_duration(c.seconds), c.text) << c.seconds;
}

TEST(DriverSizeGroups, PairsAndTriplesInTextOrder) {
    struct Case {
        Names names;
        std::size_t keep;
        Groups groups;
    };
    // The last three rows have fewer names than a group needs; they must give an empty list, not a
    // shorter group.
    const Case cases[] = {
        // The solver's order does not matter: b150 sorts before b30 as text.
        {{"b30", "b66", "b150"}, 2, {{"b150", "b30"}, {"b150", "b66"}, {"b30", "b66"}}},
        {{"b33", "b50", "b75", "b100"},
         3,
         {{"b100", "b33", "b50"}, {"b100", "b33", "b75"}, {"b100", "b50", "b75"}, {"b33", "b50", "b75"}}},
        {{"b1", "b2", "b3", "b4"},
         2,
         {{"b1", "b2"}, {"b1", "b3"}, {"b1", "b4"}, {"b2", "b3"}, {"b2", "b4"}, {"b3", "b4"}}},
        {{"b75", "b50", "b33"}, 3, {{"b33", "b50", "b75"}}},
        {{"b50", "b75"}, 3, {}},
        {{"b50"}, 2, {}},
        {{}, 2, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(drivers::size_groups(c.names, c.keep), c.groups) << c.keep;
}

TEST(DriverSizeGroups, CountsGrowAsChoices) {
    const Names seven = {"b1", "b2", "b3", "b4", "b5", "b6", "b7"};
    for (std::size_t n = 2; n <= seven.size(); ++n) {
        // Takes the first n names, so the loop runs from 2 names up to all seven.
        const Names names(seven.begin(), seven.begin() + static_cast<std::ptrdiff_t>(n));
        const Groups pairs = drivers::size_groups(names, 2);
        const Groups triples = drivers::size_groups(names, 3);
        EXPECT_EQ(pairs.size(), n * (n - 1) / 2);
        // For n = 2 the formula gives 0 triples, and for n = 7 it gives 7 * 6 * 5 / 6 = 35.
        EXPECT_EQ(triples.size(), n * (n - 1) * (n - 2) / 6);
        // Each group once, each sorted, the groups strictly increasing.
        EXPECT_TRUE(std::is_sorted(triples.begin(), triples.end()));
        // is_sorted alone lets equal neighbours pass; finding no equal pair makes the order strict
        // and rules out duplicates.
        EXPECT_EQ(std::adjacent_find(triples.begin(), triples.end()), triples.end());
        for (const Names& g : triples) EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
    }
}

// groups_repr writes a list of tuples in Python notation, with quotes around each name, while
// size_label joins one group with plus signs.
TEST(DriverSizeGroups, NotationAndLabels) {
    EXPECT_EQ(drivers::groups_repr({{"b150", "b30"}, {"b150", "b66"}, {"b30", "b66"}}),
              "[('b150', 'b30'), ('b150', 'b66'), ('b30', 'b66')]");
    EXPECT_EQ(drivers::groups_repr({{"b100", "b33", "b50"}}), "[('b100', 'b33', 'b50')]");
    EXPECT_EQ(drivers::groups_repr({}), "[]");
    EXPECT_EQ(drivers::size_label({"b100", "b33", "b50"}), "b100+b33+b50");
    EXPECT_EQ(drivers::size_label({"b66"}), "b66");
}

TEST(DriverBetAmounts, SortedByAmountStable) {
    EXPECT_EQ(drivers::bet_amount("b175"), 175);
    // As text b1000 would come before b250, so this pair shows that the number decides.
    EXPECT_EQ(drivers::sorted_by_amount({"b1000", "b250"}), (Names{"b250", "b1000"}));
    EXPECT_EQ(drivers::sorted_by_amount({"b100", "b33", "b50"}), (Names{"b33", "b50", "b100"}));
    // Equal amounts keep their order, whatever the letter in front.
    EXPECT_EQ(drivers::sorted_by_amount({"x50", "b50", "b10"}), (Names{"b10", "x50", "b50"}));
    // The rest after the first letter must be a whole number: letters, nothing at all and a
    // decimal point are refused.
    for (const char* bad : {"bxyz", "b", "", "b1.5"}) {
        EXPECT_THROW(drivers::bet_amount(bad), std::invalid_argument) << bad;
    }
    EXPECT_THROW(drivers::sorted_by_amount({"b50", "ball"}), std::invalid_argument);
}

// The node is split at its last card. For the river node ending in 2s:b100:b300 that card is 2s,
// so turn_card holds a river card, flop_node holds the path up to the river, and the bets after
// the card become the suffix.
TEST(DriverRunouts, TemplateOfTurnAndRiverNodes) {
    struct Case {
        const char* node;
        drivers::RunoutTemplate expected;
    };
    const Case cases[] = {
        {"r:0:c:c:7h:c", {"turn", "r:0:c:c:7h", "7h", "r:0:c:c", ":c"}},
        {"r:0:c:c:7h", {"turn", "r:0:c:c:7h", "7h", "r:0:c:c", ""}},
        {"r:0:b50:c:3d:c:c:Kh", {"river", "r:0:b50:c:3d:c:c:Kh", "Kh", "r:0:b50:c:3d:c:c", ""}},
        {"r:0:c:c:7h:c:c:2s:b100:b300", {"river", "r:0:c:c:7h:c:c:2s", "2s", "r:0:c:c:7h:c:c", ":b100:b300"}},
    };
    for (const Case& c : cases) {
        const drivers::RunoutTemplate t = drivers::runout_template(c.node);
        EXPECT_EQ(t.street, c.expected.street) << c.node;
        EXPECT_EQ(t.street_root, c.expected.street_root) << c.node;
        EXPECT_EQ(t.turn_card, c.expected.turn_card) << c.node;
        EXPECT_EQ(t.flop_node, c.expected.flop_node) << c.node;
        EXPECT_EQ(t.suffix, c.expected.suffix) << c.node;
        // The node's own card gives the node itself back.
        EXPECT_EQ(t.node_under(t.turn_card), c.node);
    }
    // Only the card is exchanged: flop_node r:0:c:c, then 2d, then the suffix :c.
    EXPECT_EQ(drivers::runout_template("r:0:c:c:7h:c").node_under("2d"), "r:0:c:c:2d:c");
    // No card follows the flop actions here, so there is no street to vary and the call throws.
    EXPECT_THROW(drivers::runout_template("r:0:c:b50"), std::invalid_argument);
}

// The last board card is the one being varied, so it remains a possible runout, while the cards
// before it are fixed. That leaves 52 - 3 = 49 turn cards and 52 - 4 = 48 river cards.
TEST(DriverRunouts, CardsBesideTheBoardBeforeTheStreet) {
    const Names turn_board = {"Ks", "8d", "2c", "7h"};
    const Names turn_cards = drivers::runout_cards(turn_board);
    EXPECT_EQ(turn_cards.size(), 49u);
    EXPECT_EQ(turn_cards.front(), "2d");  // 2c is on the flop
    EXPECT_EQ(turn_cards.back(), "As");
    EXPECT_NE(std::find(turn_cards.begin(), turn_cards.end(), "7h"), turn_cards.end());
    EXPECT_EQ(std::find(turn_cards.begin(), turn_cards.end(), "8d"), turn_cards.end());
    // The result is in deck order, lowest rank first, not in the order of the board.
    EXPECT_EQ(drivers::fixed_cards(turn_board), (Names{"2c", "8d", "Ks"}));

    const Names river_board = {"Ks", "8d", "2c", "7h", "Qd"};
    const Names river_cards = drivers::runout_cards(river_board);
    EXPECT_EQ(river_cards.size(), 48u);
    EXPECT_NE(std::find(river_cards.begin(), river_cards.end(), "Qd"), river_cards.end());
    // On the river the turn card 7h is fixed too, so it leaves the list it was still part of
    // above.
    EXPECT_EQ(std::find(river_cards.begin(), river_cards.end(), "7h"), river_cards.end());
    EXPECT_EQ(drivers::fixed_cards(river_board), (Names{"2c", "7h", "8d", "Ks"}));

    // An unread board fixes nothing.
    const Names all = drivers::runout_cards({});
    EXPECT_EQ(all, Names(ALL_CARDS.begin(), ALL_CARDS.end()));
    EXPECT_TRUE(drivers::fixed_cards({}).empty());
}

}  // namespace
}  // namespace qm
