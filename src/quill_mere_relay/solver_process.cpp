/*
 * Starts solver child processes with the lifetime the caller chooses, and shortens commands for
 * error texts.
 */
#include "quill_mere_relay/solver_process.h"

#include "quill_mere_relay/relay_config.h"
#include "text/text.h"

namespace qm {

std::unique_ptr<platform::Process> start_solver(const std::string& solver_path, Lifetime lifetime) {
    platform::ProcessOptions options;
    options.executable = solver_path;
    options.working_dir = path_folder(solver_path);
    options.kill_with_parent = lifetime == Lifetime::DiesWithRelay;
    return platform::start_process(options);
}

std::string command_head(std::string_view command) {
    const std::string_view s = text::strip(command);
    const std::string_view head = text::first_chars(s, 60);
    // Equal sizes mean nothing was cut: 60 characters come back whole, 61 become the first 60 plus
    // "...".
    return head.size() == s.size() ? std::string(s) : std::string(head) + "...";
}

}  // namespace qm
