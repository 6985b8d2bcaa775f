// A child process for the platform tests; its first argument is its role:
//   sleep             sleeps for two minutes, its standard input unread
//   parent kill|keep  starts a sleeping child of its own, to die with it or
//                     not, reports the child ("<pid> <lifetime warning>")
//                     and waits to be killed
//   to-stderr         copies its standard input to its standard error
//   where             writes its current folder
//   signals           (POSIX) writes how it found SIGPIPE and its signal mask
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#endif

#include "common/fs.h"
#include "platform/platform.h"

namespace {

namespace platform = qm::platform;

void say(const std::string& line) { platform::standard_output().write(line + "\n"); }

int parent(bool kill_with_parent) {
    platform::ProcessOptions options;
    options.executable = platform::program_file_path();
    options.args = {"sleep"};
    options.kill_with_parent = kill_with_parent;
    auto child = platform::start_process(options);
    say(std::to_string(child->pid()) + " " + child->lifetime_warning().value_or("none"));
    std::this_thread::sleep_for(std::chrono::hours(1));
    return 0;
}

int to_stderr() {
    char buffer[4096];
    while (const std::size_t n = platform::standard_input().read(buffer, sizeof buffer)) {
        platform::standard_error().write(std::string_view(buffer, n));
    }
    return 0;
}

#ifndef _WIN32
int signals() {
    struct sigaction pipe_action {};
    sigaction(SIGPIPE, nullptr, &pipe_action);
    sigset_t mask, empty;
    sigemptyset(&empty);
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    bool blocked = false;
    for (int sig = 1; sig < NSIG; ++sig) blocked = blocked || sigismember(&mask, sig) == 1;
    say(std::string(pipe_action.sa_handler == SIG_DFL ? "default" : "not default") + " " +
        (blocked ? "blocked" : "none blocked"));
    return 0;
}
#endif

int run(const std::vector<std::string>& args) {
    const std::string role = args.size() > 1 ? args[1] : "";
#ifndef _WIN32
    if (role == "signals") return signals();  // before start-up, which ignores SIGPIPE
#endif
    platform::process_startup();
    if (role == "sleep") {
        std::this_thread::sleep_for(std::chrono::minutes(2));
        return 0;
    }
    if (role == "parent") return parent(args.size() > 2 && args[2] == "kill");
    if (role == "to-stderr") return to_stderr();
    if (role == "where") {
        say(qm::path_text(std::filesystem::current_path()));
        return 0;
    }
    return 100;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(platform::program_arguments(argc, argv));
    } catch (const std::exception& e) {
        platform::standard_error().write(std::string("platform_helper: ") + e.what() + "\n");
        return 101;
    }
}
