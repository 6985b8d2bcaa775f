/*
 * Works out where the relay's per-user files live and reads two optional settings files, falling
 * back to built-in defaults. Both loaders start from a copy of the defaults, overwrite what the
 * file supplies and swallow standard exceptions, so a missing or damaged file still yields usable
 * values. The configuration path is built through data_path, so even loading may create the data
 * folder. The path helpers work on plain strings and accept either slash.
 */
#include "quill_mere_relay/relay_config.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/fs.h"
#include "platform/platform.h"
#include "text/text.h"
#include "vandry_paths.h"

namespace qm {

// "C:\a\b.exe" gives "C:\a", "C:\b.exe" gives "C:\", "/x" gives "/", and a bare "b.exe" gives an
// empty string.
std::string path_folder(std::string_view path) {
    const std::size_t cut = path.find_last_of("/\\");
    if (cut == std::string_view::npos) {
#ifdef _WIN32
        // A drive-relative name such as "C:b.exe" has no separator, yet its drive must be kept.
        if (path.size() >= 2 && path[1] == ':') return std::string(path.substr(0, 2));
#endif
        return {};
    }
    std::string_view head = path.substr(0, cut + 1);
    // Trailing separators go, unless the folder is a root.
    std::size_t end = head.size();
    while (end > 0 && (head[end - 1] == '/' || head[end - 1] == '\\')) --end;
    // A root keeps its separator: "C:" alone would mean the current folder of that drive, and "/"
    // would become empty.
    if (end == 0 || (end == 2 && head[1] == ':')) return std::string(head);
    return std::string(head.substr(0, end));
}

std::string path_join_native(std::string_view folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    std::string out(folder);
    if (out.back() != '/' && out.back() != '\\') out += platform::kPathSeparator;
    out += name;
    return out;
}

namespace {
constexpr std::string_view kDataFolder = "Quillmere";
}

std::string data_dir() {
    std::string base;
    // An empty variable counts as unset; otherwise the join would yield a bare "Quillmere",
    // relative to the current folder.
    if (auto local = platform::get_env("LOCALAPPDATA"); local && !local->empty()) {
        base = *local;
    } else {
        auto home = platform::home_dir();
        if (!home) throw std::runtime_error("cannot find the user's home folder");
        base = path_join_native(path_join_native(*home, "AppData"), "Local");
    }
    return path_join_native(base, kDataFolder);
}

std::string data_path(std::string_view name, std::string_view /*source_path*/) {
    const std::string dir = data_dir();
    // An existing folder is no error here. A real failure throws, which _load_relay_config turns
    // into the defaults because it asks for the path inside its try block.
    std::filesystem::create_directories(fs_path(dir));
    return path_join_native(dir, name);
}

std::string _relay_config_path() {
    return data_path("relay_config.json", installation_path("quill_mere_relay", "relay_config.json"));
}

RelayConfig _load_relay_config() {
    RelayConfig cfg = _RELAY_CONFIG_DEFAULTS;
    try {
        std::ifstream in(fs_path(_relay_config_path()), std::ios::binary);
        if (!in) return cfg;
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The file must be strict UTF-8 JSON; a byte-order mark makes it invalid.
        if (text::sanitize_utf8(content) != content) return cfg;
        // The JSON parser skips a leading byte-order mark by itself, so the rule has to be
        // enforced before parsing.
        if (content.size() >= 3 && content.compare(0, 3, "\xEF\xBB\xBF") == 0) return cfg;
        const nlohmann::json doc = nlohmann::json::parse(content);
        if (!doc.is_object()) return cfg;
        // A missing key or a null keeps the default. The type is not checked: "subtree_timeout":
        // "90" stores the string, not a number.
        auto take = [&](const char* key, nlohmann::json& slot) {
            auto it = doc.find(key);
            if (it != doc.end() && !it->is_null()) slot = *it;
        };
        take("freq_threshold_bet", cfg.freq_threshold_bet);
        take("freq_threshold_raise", cfg.freq_threshold_raise);
        take("subtree_timeout", cfg.subtree_timeout);
        take("save_log", cfg.save_log);
        take("save_subtrees", cfg.save_subtrees);
    } catch (const std::exception&) {
        // Whatever went wrong, the defaults (and what was read) stand.
    }
    return cfg;
}

// Reads "key = value" lines in file order, so a repeated key takes its last value and unknown keys
// are skipped. With "NumberOfThreads = 8" followed by "TurnRecalcAccuracy = abc", the 8 is kept,
// and the later lines are never looked at.
ViewerSettings _load_pioviewer_settings(std::string_view solver_dir) {
    ViewerSettings s = _SETTINGS_DEFAULTS;
    try {
        const auto path = fs_path(path_join_native(solver_dir, "pioviewer.settings"));
        std::error_code ec;
        // The error_code overload reports failure as false instead of throwing.
        if (!std::filesystem::is_regular_file(path, ec)) return s;
        std::ifstream in(path, std::ios::binary);
        if (!in) return s;
        const std::string content =
            text::sanitize_utf8(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
        text::LineSplitter splitter;
        std::vector<std::string> lines;
        splitter.feed(content, lines);
        // A last line without a line end is still held by the splitter and would be lost without
        // this.
        if (auto rest = splitter.finish()) lines.push_back(std::move(*rest));
        for (const std::string& raw : lines) {
            const std::string_view line = text::strip(raw);
            // The split is at the first '=', so a value may itself contain more of them.
            const std::size_t eq = line.find('=');
            if (eq == std::string_view::npos) continue;
            const std::string_view key = text::strip(line.substr(0, eq));
            const std::string_view value = text::strip(line.substr(eq + 1));
            auto real = [&](double& slot) {
                auto v = text::parse_number(value);
                if (!v) throw std::invalid_argument("not a number");
                // Assigned only after a successful parse, so a bad number leaves the slot as it
                // was.
                slot = *v;
            };
            if (key == "NumberOfThreads") {
                auto v = text::parse_int(value);
                if (!v) throw std::invalid_argument("not a whole number");
                s.num_threads = *v;
            } else if (key == "FlopRecalcAccuracy") {
                real(s.flop_recalc_acc);
            } else if (key == "TurnRecalcAccuracy") {
                real(s.turn_recalc_acc);
            } else if (key == "RiverRecalcAccuracy") {
                real(s.river_recalc_acc);
            } else if (key == "DefaultPostflopAlgorithm") {
                if (!value.empty()) s.default_algorithm = std::string(value);
            } else if (key == "BackupPostflopAlgorithm") {
                if (!value.empty()) s.backup_algorithm = std::string(value);
            }
        }
    } catch (const std::exception&) {
        // The first bad line ends the reading; what was read stays.
    }
    return s;
}

}  // namespace qm
