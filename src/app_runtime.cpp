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

std::string beside_program(std::string_view name) {
    std::string dir = program_dir();
    if (!dir.empty() && dir.back() != platform::kPathSeparator && dir.back() != '/') dir += platform::kPathSeparator;
    return dir + std::string(name);
}

}  // namespace

std::string program_dir() {
    namespace fs = std::filesystem;
    const std::string program = platform::program_file_path();
    // The file the system opened, not the link it was started by: a program
    // reached through a link to it, or to a folder on its way, lies in the
    // link's target.
    if (const auto resolved = platform::resolved_path(program)) return path_text(fs_path(*resolved).parent_path());
    const fs::path folder = fs_path(program).parent_path();
    std::error_code ec;
    fs::path absolute = fs::absolute(folder, ec);
    return path_text(ec ? folder : absolute);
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
