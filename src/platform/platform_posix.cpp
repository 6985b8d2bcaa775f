// POSIX implementation of the platform layer (the development host).
#include "platform/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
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
#include <utility>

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
    PosixProcess(pid_t pid, int in_fd, int out_fd, int err_fd)
        : state_(std::make_shared<ChildState>()), stdin_(in_fd, true), stdout_(std::make_shared<FdReader>(out_fd, true)),
          stderr_(err_fd >= 0 ? std::make_shared<FdReader>(err_fd, true) : nullptr) {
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
    std::shared_ptr<ByteReader> stderr_pipe() override { return stderr_; }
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
    // A child that was to die with us and could not be made to is never
    // started (see start_process).
    std::optional<std::string> lifetime_warning() const override { return std::nullopt; }

private:
    std::shared_ptr<ChildState> state_;
    FdWriter stdin_;
    std::shared_ptr<FdReader> stdout_;
    std::shared_ptr<FdReader> stderr_;
};

std::string absolute_text(const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    return (std::filesystem::current_path() / path).string();
}

// Both ends are closed with the object unless taken.
struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) raise_errno("pipe2");
        read = fds[0];
        write = fds[1];
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        close_end(read);
        close_end(write);
    }
    static int take(int& end) { return std::exchange(end, -1); }
    static void close_end(int& end) {
        if (end >= 0) ::close(take(end));
    }
};

// What the child does between fork and exec, all of it prepared beforehand:
// the child may call nothing but async-signal-safe functions (and prctl, a
// plain system call), since another thread of ours may have held any lock,
// the allocator's too, at the fork.
struct ChildPlan {
    const char* exe;
    char* const* argv;
    int in, out;
    int err;               // the write end of the standard-error pipe, or -1: open err_path
    const char* err_path;
    const char* dir;       // nullptr: ours
    pid_t dies_with;       // our pid when the child must die with us, else 0
    int report;            // the write end of the pipe that carries a failure's errno
};

// Makes `fd` the descriptor `target`, kept across exec.
bool place(int fd, int target) {
    // dup2 onto itself would leave the close-on-exec flag set.
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

// Sends errno of the step that failed to start_process and ends the child.
[[noreturn]] void fail_child(int report) {
    const int err = errno;
    [[maybe_unused]] ssize_t n = ::write(report, &err, sizeof err);
    ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
    if (plan.dies_with != 0) {
        // The signal comes when the thread that started the child ends, not
        // the process: children that must die with us are started on the
        // thread that lives as long as we do (the relay's main thread).
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_child(plan.report);
        // We may have died before the signal was asked for; nothing would send it.
        if (::getppid() != plan.dies_with) ::_exit(127);
    }
    const int err = plan.err >= 0 ? plan.err : ::open(plan.err_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (!place(plan.in, 0) || !place(plan.out, 1) || err < 0 || !place(err, 2)) fail_child(plan.report);
    if (plan.dir && ::chdir(plan.dir) != 0) fail_child(plan.report);
    // Default handling and an empty mask, whatever we ignore or block ourselves.
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::execve(plan.exe, plan.argv, environ);
    fail_child(plan.report);
}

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
    Pipe in, out, report;
    std::optional<Pipe> err;
    if (options.pipe_stderr) err.emplace();
    const std::string err_path = options.stderr_path.empty() ? "/dev/null" : options.stderr_path;

    std::vector<std::string> argv_text{exe};
    argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    sigset_t all, ours;
    sigfillset(&all);
    const ChildPlan plan{.exe = exe.c_str(),
                         .argv = argv.data(),
                         .in = in.read,
                         .out = out.write,
                         .err = err ? err->write : -1,
                         .err_path = err_path.c_str(),
                         .dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str(),
                         .dies_with = options.kill_with_parent ? ::getpid() : 0,
                         .report = report.write};
    // posix_spawn runs no code of ours in the child, and the parent-death
    // signal must be asked for there. Every signal stays blocked until the
    // child has put back the default handling, so no handler of ours runs in it.
    pthread_sigmask(SIG_SETMASK, &all, &ours);
    const pid_t pid = ::fork();
    if (pid == 0) run_child(plan);
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &ours, nullptr);
    if (pid < 0) throw OsError("cannot start " + options.executable + ": " + std::strerror(fork_error));

    Pipe::close_end(in.read);
    Pipe::close_end(out.write);
    if (err) Pipe::close_end(err->write);
    Pipe::close_end(report.write);
    // The report pipe closes at the exec; before it, a failure sends its errno.
    int child_error = 0;
    ssize_t got = 0;
    while ((got = ::read(report.read, &child_error, sizeof child_error)) < 0 && errno == EINTR) {
    }
    if (got > 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw OsError("cannot start " + options.executable + ": " + std::strerror(child_error));
    }
    return std::make_unique<PosixProcess>(pid, Pipe::take(in.write), Pipe::take(out.read),
                                          err ? Pipe::take(err->read) : -1);
}

bool process_exists(std::int64_t pid) {
    const auto signal_finds_it = [pid] { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; };
    if (!signal_finds_it()) return false;
    // A zombie has ended and only waits to be reaped, maybe for long when its
    // parent has died and whoever adopted it is slow to reap.
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return signal_finds_it();  // reaped meanwhile, or no /proc to ask
    char stat[512];  // "<pid> (<name of at most 16 bytes>) <state> ..."
    const ssize_t n = ::read(fd, stat, sizeof stat);
    ::close(fd);
    const std::string_view text(stat, n > 0 ? static_cast<std::size_t>(n) : 0);
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string_view::npos || name_end + 2 >= text.size()) return true;
    const char state = text[name_end + 2];
    return state != 'Z' && state != 'X';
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
