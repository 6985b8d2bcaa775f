// The scenario file (scenario.json in the working folder) and the profile
// that one instance takes from it: the top-level keys, overlaid by the role
// object ("main" for instance 0; "sub", then "subs"[k-1] for extra solver k).
// README.md in this folder describes the format for test writers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "node_store.h"

namespace qm::stand_in {

// One scripted answer: the first rule whose match or prefix fits a command wins.
struct Rule {
    std::string match;   // the whole command, exactly
    std::string prefix;  // or its beginning
    std::optional<int> times;
    int used = 0;

    std::optional<std::vector<std::string>> lines;  // replaces the built-in reply
    std::string repeat_line;
    int repeat_count = 0;
    bool raw = false;      // write exactly the lines, no END
    bool silent = false;   // no reply at all
    bool execute = false;  // run the built-in command too (its reply dropped)
    bool invalid_utf8 = false;
    std::optional<int> exit_code;
    int delay_ms = 0;
    int line_delay_ms = 0;
    std::vector<std::string> after;
    int after_delay_ms = 0;
    int after_pause_ms = 0;  // the command loop waits this long before the after lines

    bool fits(std::string_view command) const;
    // The rule writes its own reply instead of the built-in one.
    bool replaces_reply() const { return lines.has_value() || repeat_count > 0 || silent; }
};

struct Results {
    std::optional<double> ev_oop, ev_ip, oop_mes, ip_mes, exploitable;
};

struct SolvePlan {
    int duration_ms = 100;
    int progress_interval_ms = 40;
    std::string stop_reason = "required accuracy reached";
};

struct PartialPlan {
    int delay_ms = 20;
    int blocks = 0;
    int block_interval_ms = 20;
};

// How a long command ends: "ok", "no_memory", "error", "silent", or lines.
struct OutcomePlan {
    int delay_ms = 0;
    nlohmann::json outcome = "ok";
    std::map<std::string, nlohmann::json> by_algorithm;  // rebuild_tree only
};

struct SolverSettings {
    std::optional<std::string> isomorphism = std::string("1 0");
    double accuracy = 0.5;
    int thread_no = 0;
    std::string recalc_accuracy = "0.0025 0.001 0.0005";
    std::string algorithm = "v4_small";
    std::vector<std::string> extra_lines;
};

struct Profile {
    int instance = 0;
    bool is_main() const { return instance == 0; }

    std::vector<std::string> banner = {"PioSOLVER-edge 3.10.0 (Jan 14 2026, 11:28:26)",
                                       "(c) Stand-in Solver Authors", "registered to tests"};
    int banner_delay_ms = 0;
    int banner_line_delay_ms = 0;
    bool silent_banner = false;
    bool exit_after_banner = false;
    std::optional<int> exit_before_ready;  // exit code
    int stderr_flood_kb = 0;
    std::string line_end;  // bytes; the platform's by default
    bool fast = false;  // received lines are not flushed one by one
    bool record = true;

    std::vector<Rule> rules;

    std::optional<nlohmann::json> tree;  // loaded at start (the main solver's)
    std::vector<std::string> flags = {"PIO_CFR"};
    bool fast_load = false;
    bool fast_load_flag = true;
    std::string fast_load_refusal =
        "ERROR: rebuild_tree Can't do that on partially loaded tree - please call load_all_nodes";
    std::optional<nlohmann::json> rake;  // {"enabled", "fraction", "cap"}
    std::vector<std::string> tree_info_extra;
    SolverSettings settings;
    Results results;
    SolvePlan solve;
    PartialPlan solve_partial;
    OutcomePlan rebuild_tree;
    OutcomePlan load_all_nodes;
    StoreConfig store;
};

// Reads the scenario (a missing file gives the defaults) and resolves the
// profile of `instance`. Raises std::runtime_error on a scenario it cannot use.
Profile load_profile(const std::string& path, int instance);

}  // namespace qm::stand_in
