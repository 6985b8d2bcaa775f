// POSIX implementation of the platform layer (the development host).
#include "platform/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

extern char** environ;

namespace qm::platform {

const std::string_view kLineEnd = "\n";
const char kPathSeparator = '/';

namespace {

[[noreturn]] void raise_errno(const std::string& what, int err = errno) {
    throw OsError(what + ": " + std::strerror(err));
}

class FdReader : public ByteReader {
public:
    explicit FdReader(int fd, bool owned) : fd_(fd), owned_(owned) {}
    ~FdReader() override {
        if (owned_) ::close(fd_);
    }
    std::size_t read(char* buffer, std::size_t size) override {
        for (;;) {
            ssize_t n = ::read(fd_, buffer, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            raise_errno("read");
        }
    }

private:
    int fd_;
    bool owned_;
};

class FdWriter : public ByteWriter {
public:
    explicit FdWriter(int fd, bool owned) : fd_(fd), owned_(owned) {}
    ~FdWriter() override { close(); }
    void write(std::string_view bytes) override {
        std::lock_guard lock(mutex_);  // one whole write per caller: lines never interleave
        if (fd_ < 0) throw OsError("write: stream closed");
        while (!bytes.empty()) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                raise_errno("write");
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void close() noexcept {
        std::lock_guard lock(mutex_);
        if (owned_ && fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    std::mutex mutex_;
    int fd_;
    bool owned_;
};

// Children are reaped by a waiter thread so that none stays a zombie; the pid
// is only killed while it is known not to be reaped, so a reused pid is never hit.
struct ChildState {
    std::mutex mutex;
    pid_t pid = -1;
    bool reaped = false;
    int exit_code = 0;
    std::condition_variable exited;
};

class PosixProcess : public Process {
public:
    PosixProcess(pid_t pid, int in_fd, int out_fd)
        : state_(std::make_shared<ChildState>()), stdin_(in_fd, true), stdout_(std::make_shared<FdReader>(out_fd, true)) {
        state_->pid = pid;
        std::thread([state = state_] {
            siginfo_t info{};
            // Wait without reaping, then reap under the lock (see ChildState).
            while (::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
            }
            std::lock_guard lock(state->mutex);
            int status = 0;
            if (::waitpid(state->pid, &status, 0) == state->pid) {
                state->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            state->reaped = true;
            state->exited.notify_all();
        }).detach();
    }
    ~PosixProcess() override = default;

    ByteWriter& stdin_pipe() override { return stdin_; }
    std::shared_ptr<ByteReader> stdout_pipe() override { return stdout_; }
    void terminate() noexcept override {
        std::lock_guard lock(state_->mutex);
        if (!state_->reaped) ::kill(state_->pid, SIGKILL);
    }
    bool is_alive() override {
        std::lock_guard lock(state_->mutex);
        if (state_->reaped) return false;
        siginfo_t info{};
        info.si_pid = 0;
        if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) return false;
        return info.si_pid == 0;
    }
    void close_stdin() noexcept override { stdin_.close(); }
    int wait() override {
        std::unique_lock lock(state_->mutex);
        state_->exited.wait(lock, [&] { return state_->reaped; });
        return state_->exit_code;
    }
    std::int64_t pid() const override { return state_->pid; }

private:
    std::shared_ptr<ChildState> state_;
    FdWriter stdin_;
    std::shared_ptr<FdReader> stdout_;
};

std::string absolute_text(const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    return (std::filesystem::current_path() / path).string();
}

struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) raise_errno("pipe2");
        read = fds[0];
        write = fds[1];
    }
};

// SIGINT is taken by a thread of its own (sigwait), so no wait of the main
// thread is ever cut by a signal handler; a self-pipe wakes its stdin read.
int g_wake_pipe[2] = {-1, -1};
std::once_flag g_interrupt_once;

}  // namespace

std::unique_ptr<Process> start_process(const ProcessOptions& options) {
    // A write to a child that has exited must fail as an error, not end us.
    static std::once_flag ignore_sigpipe;
    std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
    // Relative executables are taken against our folder, not the child's.
    const std::string exe = absolute_text(options.executable);
    Pipe in, out;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    const std::string err = options.stderr_path.empty() ? "/dev/null" : options.stderr_path;
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!options.working_dir.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
    }

    // The child starts with default signal handling and an empty mask, whatever
    // we ignore or block ourselves.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv_text{exe};
    argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in.read);
    ::close(out.write);
    if (rc != 0) {
        ::close(in.write);
        ::close(out.read);
        throw OsError("cannot start " + options.executable + ": " + std::strerror(rc));
    }
    return std::make_unique<PosixProcess>(pid, in.write, out.read);
}

bool process_exists(std::int64_t pid) {
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

ByteReader& standard_input() {
    // Reads wait for stdin or the wake pipe, so an interrupt ends a blocked read.
    class StdinReader : public ByteReader {
    public:
        std::size_t read(char* buffer, std::size_t size) override {
            for (;;) {
                pollfd fds[2] = {{0, POLLIN, 0}, {g_wake_pipe[0], POLLIN, 0}};
                int n = ::poll(fds, g_wake_pipe[0] >= 0 ? 2 : 1, -1);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    raise_errno("poll");
                }
                if (g_wake_pipe[0] >= 0 && (fds[1].revents & POLLIN)) throw OsError("read: interrupted");
                if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
                    ssize_t got = ::read(0, buffer, size);
                    if (got >= 0) return static_cast<std::size_t>(got);
                    if (errno == EINTR || errno == EAGAIN) continue;
                    raise_errno("read");
                }
            }
        }
    };
    static auto* reader = new StdinReader;
    return *reader;
}

ByteWriter& standard_output() {
    static auto* writer = new FdWriter(1, false);
    return *writer;
}

ByteWriter& standard_error() {
    static auto* writer = new FdWriter(2, false);
    return *writer;
}

// Terminals and pipes carry UTF-8 here: the bytes pass as they are.
ByteReader& text_input() { return standard_input(); }
ByteWriter& text_output() { return standard_output(); }
ByteWriter& text_error() { return standard_error(); }

void install_interrupt_handler(std::function<void()> on_interrupt) {
    std::call_once(g_interrupt_once, [&] {
        if (::pipe2(g_wake_pipe, O_CLOEXEC) != 0) raise_errno("pipe2");
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        // Blocked here, before any other thread starts, so every thread inherits it.
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::thread([set, callback = std::move(on_interrupt)] {
            for (;;) {
                int sig = 0;
                if (sigwait(&set, &sig) == 0 && sig == SIGINT) callback();
            }
        }).detach();
    });
}

void wake_standard_input() noexcept {
    if (g_wake_pipe[1] >= 0) {
        char c = 1;
        [[maybe_unused]] ssize_t n = ::write(g_wake_pipe[1], &c, 1);
    }
}

bool hold_named_mutex(const std::string& name) noexcept {
    // A shared lock on a file named after the mutex: it exists and is locked
    // while any program of the product holds it; a second holder is fine.
    try {
        std::string file = name;
        for (char& c : file) {
            if (c == '\\' || c == '/') c = '_';
        }
        const char* dir = std::getenv("XDG_RUNTIME_DIR");
        std::string path = std::string(dir && *dir ? dir : "/tmp") + "/" + file + ".lock";
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return false;
        if (::flock(fd, LOCK_SH) != 0) {
            ::close(fd);
            return false;
        }
        return true;  // fd deliberately kept open until the process ends
    } catch (...) {
        return false;
    }
}

std::vector<std::string> program_arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::string program_file_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) raise_errno("readlink /proc/self/exe", ec.value());
    return p.string();
}

std::optional<std::string> resolved_path(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

std::optional<std::string> get_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

void set_env(const std::string& name, const std::string& value) {
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) raise_errno("setenv " + name);
}

std::optional<std::string> home_dir() {
    const char* v = std::getenv("HOME");
    if (v && *v) return std::string(v);
    return std::nullopt;
}

LocalTime local_time(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

void process_startup() noexcept {
    // A write to a solver that has exited must fail as an error, not kill us.
    ::signal(SIGPIPE, SIG_IGN);
}

void exit_now(int code) noexcept { ::_exit(code); }

std::string native_path(std::string_view path) {
    std::string out(path);
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

}  // namespace qm::platform
