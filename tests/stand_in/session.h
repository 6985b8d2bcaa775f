// One solver process's state and its built-in answers to UPI commands: the
// loaded or built tree, settings, the sub-tree being set up, and the solve.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node_store.h"
#include "output.h"
#include "scenario.h"
#include "solve_runner.h"
#include "subtree.h"
#include "tree_model.h"

namespace qm::stand_in {

struct Reply {
    std::vector<std::string> lines;
    std::function<void()> then;  // runs once the reply is written (starts a solve)
};

class Session {
public:
    Session(const Profile& profile, Output& out);

    // The built-in reply to one command line (without END framing).
    Reply execute(std::string_view command);
    // The END-mode marker once set_end_string has been received.
    const std::optional<std::string>& end_marker() const { return end_marker_; }
    // End of input: a running solve ends without a word.
    void finish() { solver_.abandon(); }

private:
    using Handler = Reply (Session::*)(std::string_view name, std::string_view rest);
    // Commands whose first argument is a node id get the node itself.
    using NodeHandler = Reply (Session::*)(std::string_view name, const NodeInfo& at, std::string_view rest);
    struct Command {
        Handler plain = nullptr;
        NodeHandler on_node = nullptr;
    };
    static const std::map<std::string_view, Command>& commands();
    Reply run(const Command& command, std::string_view name, std::string_view rest);

    std::optional<NodeInfo> node(std::string_view id) const;
    std::vector<std::string> flags_of(const NodeInfo& node) const;
    ResultValues result_values() const;
    // Board and chips at r:0, or as set up for build_tree while there is no tree.
    NodeInfo first_node() const;
    long long stack() const;
    void load_scenario_tree();

    Reply is_ready(std::string_view name, std::string_view rest);
    Reply set_end_string(std::string_view name, std::string_view rest);
    Reply show_node(std::string_view name, const NodeInfo& at, std::string_view rest);
    Reply show_children(std::string_view name, const NodeInfo& at, std::string_view rest);
    Reply show_strategy(std::string_view name, const NodeInfo& at, std::string_view rest);
    Reply show_range(std::string_view name, std::string_view rest);
    Reply show_locked_combos(std::string_view name, const NodeInfo& at, std::string_view rest);
    Reply set_strategy(std::string_view name, const NodeInfo& at, std::string_view rest);
    Reply combo_lock_node(std::string_view name, const NodeInfo& at, std::string_view rest);
    Reply unlock_node(std::string_view name, const NodeInfo& at, std::string_view rest);
    Reply show_effective_stack(std::string_view name, std::string_view rest);
    Reply show_tree_info(std::string_view name, std::string_view rest);
    Reply show_settings(std::string_view name, std::string_view rest);
    Reply load_tree(std::string_view name, std::string_view rest);
    Reply load_all_nodes(std::string_view name, std::string_view rest);
    Reply set_algorithm(std::string_view name, std::string_view rest);
    Reply rebuild_tree(std::string_view name, std::string_view rest);
    Reply set_recalc_accuracy(std::string_view name, std::string_view rest);
    Reply solve_partial(std::string_view name, const NodeInfo& at, std::string_view rest);
    Reply calc_results(std::string_view name, std::string_view rest);
    Reply go(std::string_view name, std::string_view rest);
    Reply stop(std::string_view name, std::string_view rest);
    Reply wait_for_solver(std::string_view name, std::string_view rest);
    Reply set_range(std::string_view name, std::string_view rest);
    Reply set_board(std::string_view name, std::string_view rest);
    Reply set_eff_stack(std::string_view name, std::string_view rest);
    Reply set_pot(std::string_view name, std::string_view rest);
    Reply set_isomorphism(std::string_view name, std::string_view rest);
    Reply set_threads(std::string_view name, std::string_view rest);
    Reply set_accuracy(std::string_view name, std::string_view rest);
    Reply clear_lines(std::string_view name, std::string_view rest);
    Reply add_line(std::string_view name, std::string_view rest);
    Reply build_tree(std::string_view name, std::string_view rest);
    Reply set_rake(std::string_view name, std::string_view rest);
    Reply dump_tree(std::string_view name, std::string_view rest);
    Reply exit_solver(std::string_view name, std::string_view rest);

    // Sleeps, then answers with the scripted outcome ("ok", "no_memory", ...).
    Reply scripted(std::string_view name, int delay_ms, const nlohmann::json& outcome, bool& succeeded) const;

    const Profile& profile_;
    Output& out_;
    std::unique_ptr<TreeSource> tree_;
    NodeStore store_;
    SolveRunner solver_;
    SubTreeSpec spec_;
    SolverSettings settings_;
    std::optional<nlohmann::json> rake_;
    bool partially_loaded_ = false;
    std::optional<std::string> end_marker_;
    std::map<std::string, std::vector<std::string>, std::less<>> cache_;  // read-only replies
};

}  // namespace qm::stand_in
