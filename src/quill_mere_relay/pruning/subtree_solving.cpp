// Sub-tree solving and node locking.
#include <stdexcept>

#include "quill_mere_relay/pruning/turn_pruner.h"

namespace qm {

namespace {
[[noreturn]] void not_built() { throw std::logic_error("not built yet"); }
}  // namespace

void StrategyDict::set(std::string action, ComboVector values) {
    for (auto& e : entries_) {
        if (e.first == action) {
            e.second = std::move(values);
            return;
        }
    }
    entries_.emplace_back(std::move(action), std::move(values));
}

const ComboVector* StrategyDict::find(std::string_view action) const {
    for (const auto& e : entries_)
        if (e.first == action) return &e.second;
    return nullptr;
}

void EvDict::set(std::string_view, double) { not_built(); }
std::string EvDict::repr() const { not_built(); }

std::vector<std::string> TurnPruner::_compute_add_lines(std::string_view, std::string_view,
                                                        const std::set<std::string>&, const std::set<std::string>&,
                                                        const NodeParams&) {
    not_built();
}
std::vector<std::string> TurnPruner::_compute_add_lines(std::string_view, std::string_view, std::string_view,
                                                        const std::set<std::string>&, const NodeParams&) {
    not_built();
}
std::optional<StrategyDict> TurnPruner::_read_subtree_strategy(ExtraSolver&, std::string_view) { not_built(); }
SubtreeSolveResult TurnPruner::_solve_subtree(std::string_view, std::string_view, std::string_view,
                                              const std::set<std::string>&, const NodeParams&, std::int64_t, bool) {
    not_built();
}
SubtreeSolveResult TurnPruner::_solve_subtree_pair(std::string_view, std::string_view,
                                                   const std::vector<std::string>&, const std::set<std::string>&,
                                                   const NodeParams&, std::int64_t, bool) {
    not_built();
}
SubtreeSolveResult TurnPruner::_solve_subtree_kept(std::string_view, std::string_view, const std::set<std::string>&,
                                                   const std::string&, const std::string&,
                                                   const std::set<std::string>&, const NodeParams&, std::int64_t,
                                                   bool) {
    not_built();
}
void TurnPruner::_apply_nodelock(std::string_view, std::string_view, const StrategyDict&) { not_built(); }
void TurnPruner::_apply_nodelock_2sizes(std::string_view, const std::vector<std::string>&, const StrategyDict&) {
    not_built();
}
void TurnPruner::_write_node_lock(std::string_view, const std::string&, std::string_view) { not_built(); }
void TurnPruner::_wait_solve_partial() { not_built(); }

}  // namespace qm
