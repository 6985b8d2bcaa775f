// Strategies, ranges and locks of the loaded tree. Strategies are made up
// per node (deterministic from the node id and a seed, each combo's actions
// summing to 1) unless the scenario gives action frequencies or a
// set_strategy command wrote them. Ranges follow the strategies down the tree.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tree_model.h"

namespace qm::stand_in {

struct StoreConfig {
    std::uint64_t seed = 0;
    // node id -> action token -> frequency for every combo.
    std::map<std::string, std::map<std::string, double>> frequencies;
    std::map<std::string, std::vector<double>> locks;  // node id -> 1326 values
    std::vector<double> ranges[2];                     // base ranges, 1326 each

    // "seed", "strategies", "locks", "ranges" of a scenario role.
    static StoreConfig from_json(const nlohmann::json& role);
};

class NodeStore {
public:
    explicit NodeStore(StoreConfig config);

    // A new tree: forget written strategies, back to the scenario's locks.
    void reset_nodes();
    // Back to the scenario's ranges (a reloaded tree brings its own).
    void reset_ranges();

    // children x 1326 values, child-major.
    std::vector<double> strategy(const NodeInfo& node) const;
    void set_strategy(const std::string& id, std::vector<double> values);

    void lock(const std::string& id, std::vector<double> mask);
    // The node's lock values, or nothing when no combo is locked there.
    const std::vector<double>* lock_of(const std::string& id) const;

    // The player's range at the node: the base range without combos that the
    // board blocks, times the player's own action frequencies on the way.
    std::vector<double> range(int player, const NodeInfo& node, const TreeSource& tree) const;
    void set_range(int player, std::vector<double> values);

private:
    StoreConfig config_;
    std::map<std::string, std::vector<double>> set_strategies_;
    std::map<std::string, std::vector<double>> locks_;
    std::vector<double> ranges_[2];
};

}  // namespace qm::stand_in
