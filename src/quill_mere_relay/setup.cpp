#include "quill_mere_relay/setup.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/fs.h"
#include "platform/platform.h"
#include "text/text.h"
#include "vandry_paths.h"

namespace qm {

namespace {

namespace fs = std::filesystem;

// The six prune entries of the plugin menu, in menu order.
constexpr std::string_view kPruneMenuLines[] = {
    "Quill_Mere|Tree Pruning|1 Size Optimal;quill_mere_prune_1size",
    "Quill_Mere|Tree Pruning|2 Size Optimal;quill_mere_prune_2sizes",
    "Quill_Mere|Tree Pruning|3 Size Optimal;quill_mere_prune_3sizes",
    "Quill_Mere|Tree Pruning - all runouts|1 Size Optimal;quill_mere_prune_allrunouts",
    "Quill_Mere|Tree Pruning - all runouts|2 Size Optimal;quill_mere_prune_2sizes_allrunouts",
    "Quill_Mere|Tree Pruning - all runouts|3 Size Optimal;quill_mere_prune_3sizes_allrunouts",
};

constexpr std::string_view kClosingLines[] = {
    "",
    "Setup completed.",
    "  1. PioViewer: Quill_Mere -> Connect to Quill_Mere",
    "  2. Load or create a tree",
    "  3. Browse to the turn node",
    "  4a. PioViewer: Quill_Mere -> Tree Pruning -> 1 Size Optimal",
    "  4b. PioViewer: Quill_Mere -> Tree Pruning -> 2 Size Optimal",
    "",
};

// Paths are kept in their Windows form (what the files and messages show);
// only the disk is reached through the platform's spelling.
fs::path on_disk(std::string_view windows_path) { return fs_path(platform::native_path(windows_path)); }

std::string ask(std::istream& in, std::ostream& out, std::string_view prompt) {
    out << prompt << std::flush;
    std::string line;
    if (!std::getline(in, line)) throw EndOfInput();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Blanks around the answer, then the double quotes of a pasted "path".
std::string trim_folder_answer(std::string_view answer) {
    std::string_view s = text::strip(answer);
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return std::string(s);
}

// The first entry (file or folder) in plain byte order whose name, in small
// letters, begins with "piosolver" and ends with ".exe".
std::optional<std::string> find_solver_executable(std::string_view folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(on_disk(folder))) {
        names.push_back(path_text(entry.path().filename()));
    }
    std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned
    for (const std::string& name : names) {
        const std::string lower = text::to_lower(name);
        if (lower.starts_with("piosolver") && lower.ends_with(".exe")) return name;
    }
    return std::nullopt;
}

// Writes `text` with every "\n" as CR LF, UTF-8 as given, no byte-order mark,
// replacing any file of that name. Returns only once the file is closed.
void write_crlf_file(std::string_view windows_path, std::string_view text) {
    const fs::path path = on_disk(windows_path);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) throw fs::filesystem_error("cannot open file for writing", path, std::error_code(errno, std::generic_category()));
    for (char c : text) {
        if (c == '\n') {
            file << "\r\n";
        } else {
            file << c;
        }
    }
    file.close();
    if (!file) throw fs::filesystem_error("cannot write file", path, std::error_code(errno, std::generic_category()));
}

std::string plugin_menu_text(std::string_view batch_file, std::string_view solver_exe) {
    std::string text;
    for (std::string_view line : kPruneMenuLines) {
        text += line;
        text += '\n';
    }
    text += "Quill_Mere|Connect to Quill_Mere;$connect " + std::string(batch_file) + "\n";
    text += "Quill_Mere|Disconnect from Quill_Mere;$connect " + std::string(solver_exe) + "\n";
    return text;
}

// The batch file quotes both paths; a double quote inside one would end the
// quoting early (and a Windows path cannot hold one anyway).
bool refuse_double_quote(std::ostream& out, std::string_view what, std::string_view value) {
    if (value.find('"') == std::string_view::npos) return false;
    out << "ERROR: " << what << " must not contain a double quote: " << value << '\n';
    return true;
}

}  // namespace

bool setup(const std::optional<std::string>& solver_dir, std::istream& in, std::ostream& out) {
    const std::string answer =
        solver_dir ? *solver_dir : trim_folder_answer(ask(in, out, "PioSolver3 folder path (e.g. E:\\PioSolver3): "));
    const std::string folder = winpath::normalize(answer);
    if (refuse_double_quote(out, "folder path", folder)) return false;
    std::error_code not_a_folder;  // a path that cannot even be looked at is no folder either
    if (!fs::is_directory(on_disk(folder), not_a_folder)) {
        out << "ERROR: folder not found: " << folder << '\n';
        return false;
    }

    std::optional<std::string> exe_name = find_solver_executable(folder);
    if (!exe_name) exe_name = std::string(text::strip(ask(in, out, "PioSolver executable name: ")));
    if (refuse_double_quote(out, "executable name", *exe_name)) return false;

    const std::string solver_exe = winpath::join(folder, *exe_name);
    const std::string batch_file = winpath::join(folder, "Quill_Mere.bat");
    const std::string plugins_dir = winpath::join(folder, "Plugins");
    const std::string menu_file = winpath::join(plugins_dir, "Quill_Mere.txt");

    fs::create_directories(on_disk(plugins_dir));
    write_crlf_file(menu_file, plugin_menu_text(batch_file, solver_exe));
    out << "Created: " << menu_file << '\n';
    write_crlf_file(batch_file, relay_batch(solver_exe));
    out << "Created: " << batch_file << '\n';

    for (std::string_view line : kClosingLines) out << line << '\n';
    out << "  Log: " << winpath::join(folder, "Quill_Mere_logs", "") << '\n';
    out.flush();
    return true;
}

}  // namespace qm
