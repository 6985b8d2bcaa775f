#include "app_runtime.h"

#include <filesystem>
#include <system_error>

#include "common/fs.h"
#include "platform/platform.h"
#include "text/text.h"

namespace qm {

std::size_t _held = 0;

std::size_t announce_running(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (platform::hold_named_mutex(name)) ++_held;
    }
    return _held;
}

namespace {

// The extended-length prefix that Windows may hand back from resolving links
// names the same file; programs and people expect the ordinary form.
std::string without_extended_prefix(std::string p) {
    if (p.starts_with("\\\\?\\UNC\\")) return "\\\\" + p.substr(8);
    if (p.starts_with("\\\\?\\")) return p.substr(4);
    return p;
}

std::string beside_program(std::string_view name) {
    std::string dir = program_dir();
    if (!dir.empty() && dir.back() != platform::kPathSeparator && dir.back() != '/') dir += platform::kPathSeparator;
    return dir + std::string(name);
}

}  // namespace

std::string program_dir() {
    namespace fs = std::filesystem;
    const fs::path folder = fs_path(platform::program_file_path()).parent_path();
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(folder, ec);
    if (ec) {
        // Resolving links failed (a folder we may not look into): the
        // absolute form still names the right folder.
        resolved = fs::absolute(folder, ec);
        if (ec) resolved = folder;
    }
    return without_extended_prefix(path_text(resolved));
}

std::string app_program() { return beside_program(APP_PROGRAM); }

std::string relay_program() { return beside_program(RELAY_PROGRAM); }

std::vector<std::string> worker_command(std::string_view /*engine_file*/, std::string_view spec_path) {
    return {app_program(), "--worker", std::string(spec_path)};
}

std::string window_title(std::string_view version) { return "Quillmere " + std::string(version); }

std::string window_title(bool version) { return window_title(std::string_view(version ? "True" : "False")); }

std::string window_title(double version) { return window_title(std::string_view(text::float_repr(version))); }

}  // namespace qm
