// The relay's configuration (relay_config.json in the per-user data folder),
// the viewer's settings (pioviewer.settings beside the solver) and the
// folders they are found in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qm {

// relay_config.json: the five keys, values exactly as the file gives them.
struct RelayConfig {
    nlohmann::json freq_threshold_bet = 0.0;
    nlohmann::json freq_threshold_raise = 0.0;
    nlohmann::json subtree_timeout = 60;
    nlohmann::json save_log = true;
    nlohmann::json save_subtrees = false;
};

// Every read of the configuration starts from a fresh copy of these.
inline const RelayConfig _RELAY_CONFIG_DEFAULTS{};

// pioviewer.settings: the six keys the relay uses.
struct ViewerSettings {
    std::int64_t num_threads = 0;
    double flop_recalc_acc = 0.0025;
    double turn_recalc_acc = 0.001;
    double river_recalc_acc = 0.0005;
    std::string default_algorithm = "v4_small";
    std::string backup_algorithm = "original_pio";
};

inline const ViewerSettings _SETTINGS_DEFAULTS{};

// %LOCALAPPDATA%\Quillmere (or AppData\Local\Quillmere under the home
// folder); nothing is created. Raises when no base folder can be found.
std::string data_dir();
// The full path of `name` in the data folder, which is created when missing.
std::string data_path(std::string_view name, std::string_view source_path);
std::string _relay_config_path();
RelayConfig _load_relay_config();
ViewerSettings _load_pioviewer_settings(std::string_view solver_dir);

// Folder part of a path (either separator), as the solver's folder is taken.
std::string path_folder(std::string_view path);
// Joins with the native separator unless `folder` is empty.
std::string path_join_native(std::string_view folder, std::string_view name);

}  // namespace qm
