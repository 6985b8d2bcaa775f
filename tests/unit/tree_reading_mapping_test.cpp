// Node ids of the main tree mapped into a sub-tree rooted at the street root.
#include <gtest/gtest.h>

#include "quill_mere_relay/pruning/turn_pruner.h"

namespace qm {
namespace {

struct MappingCase {
    const char* prune_root;
    const char* turn_root;
    std::int64_t stack_sub;
    std::int64_t contrib_oop;
    std::int64_t contrib_ip;
    const char* expected;
};

TEST(SubtreeNodeMapping, Table) {
    const MappingCase cases[] = {
        {"r:0:b99:c:3d", "r:0:b99:c:3d", 277, 99, 99, "r:0"},
        {"r:0:b99:c:3d:c", "r:0:b99:c:3d", 277, 99, 99, "r:0:c"},
        {"r:0:b99:c:3d:b198", "r:0:b99:c:3d", 277, 99, 99, "r:0:b99"},
        {"r:0:b99:c:3d:b198:b376", "r:0:b99:c:3d", 277, 99, 99, "r:0:b99:b277"},
        {"r:0:b99:c:3d:c:b277", "r:0:b99:c:3d", 901, 99, 99, "r:0:c:b178"},
        // Contributions left at 0.
        {"r:0:b99:c:3d:b198", "r:0:b99:c:3d", 901, 0, 0, "r:0:b198"},
        // Capped at the sub-tree's stack.
        {"r:0:b99:c:3d:b198:b376", "r:0:b99:c:3d", 200, 99, 99, "r:0:b99:b200"},
        // Shorter than the street root.
        {"r:0:b99", "r:0:b99:c:3d", 277, 99, 99, "r:0"},
        // Folds are dropped.
        {"r:0:b99:c:3d:b198:f", "r:0:b99:c:3d", 277, 99, 99, "r:0:b99"},
        // A bet without a whole number is copied and still passes the turn:
        // the next bet is the other player's.
        {"r:0:c:c:3d:bx:b50", "r:0:c:c:3d", 500, 0, 20, "r:0:bx:b30"},
        {"r:0:c:c:3d:b:b50", "r:0:c:c:3d", 500, 0, 20, "r:0:b:b30"},
        // A card keeps the acting side: the bet after it is the in-position player's.
        {"r:0:c:c:3d:c:b50:c:7h:b80", "r:0:c:c:3d", 60, 0, 20, "r:0:c:b30:c:7h:b60"},
        // No lower limit on an amount.
        {"r:0:c:c:3d:b10", "r:0:c:c:3d", 500, 30, 30, "r:0:b-20"},
        // Amounts at the ends of the whole numbers are held there, never wrapped.
        {"r:0:c:c:3d:b-9223372036854775808", "r:0:c:c:3d", 500, 99, 99, "r:0:b-9223372036854775808"},
        {"r:0:c:c:3d:b9223372036854775807", "r:0:c:c:3d", 500, -1, -1, "r:0:b500"},
        // A signed whole number counts as one.
        {"r:0:c:c:3d:b+50", "r:0:c:c:3d", 500, 10, 10, "r:0:b40"},
        // Only the street root's token count matters, not its text.
        {"x:y:z:w:v:c", "r:0:b99:c:3d", 277, 99, 99, "r:0:c"},
    };
    for (const MappingCase& c : cases) {
        EXPECT_EQ(TurnPruner::_prune_node_to_subtree_node(c.prune_root, c.turn_root, c.stack_sub, c.contrib_oop,
                                                          c.contrib_ip),
                  c.expected)
            << c.prune_root;
    }
    EXPECT_EQ(TurnPruner::_prune_node_to_subtree_node("r:0:b99:c:3d:b198", "r:0:b99:c:3d", 901), "r:0:b198");
}

}  // namespace
}  // namespace qm
