// Trees built the way an extra solver builds them: board, stack and pot set
// by commands, betting lines given by add_line, then build_tree.
//
// A line is the acting player's total chips after each action, counted over
// every street of the tree ("0 99 99 301 901": check, bet 99, call, then on
// the next street bet 301 and raise all-in). The built tree holds every
// prefix of every line; a call or check is always open and a fold is implied
// after every bet, so each branch reaches an end node.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tree_model.h"

namespace qm::stand_in {

struct SubTreeSpec {
    std::vector<int> board;  // empty until set_board
    long long oop = 0;
    long long ip = 0;
    long long dead = 0;
    long long stack = 0;  // 0 until set_eff_stack
    std::vector<std::vector<long long>> lines;
};

// Whether `amounts` is a legal line for the sub-tree's board and stack (a board
// or stack not set yet does not limit it).
bool line_is_valid(const SubTreeSpec& spec, const std::vector<long long>& amounts);

// The tree these set-up commands describe, or nothing when it has no board or no lines, or a
// line no longer fits the board and stack.
std::unique_ptr<TreeSource> build_line_tree(const SubTreeSpec& spec);

}  // namespace qm::stand_in
