// Child processes as the platform layer starts them, on either system: where
// their standard error goes, the folder and program path they start from,
// how a start fails, and how long they live. The child is platform_helper,
// built beside the tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "common/fs.h"
#include "platform/platform.h"
#include "support/child_io.h"
#include "support/relay_harness.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

platform::ProcessOptions helper(std::vector<std::string> args) {
    platform::ProcessOptions options;
    options.executable = path_text(test::built_program("platform_helper"));
    options.args = std::move(args);
    return options;
}

std::string read_all(platform::ByteReader& reader) {
    std::string out;
    char buffer[4096];
    while (const std::size_t n = reader.read(buffer, sizeof buffer)) out.append(buffer, n);
    return out;
}

// Ends a process that is no child of ours.
void kill_pid(std::int64_t pid) {
#ifdef _WIN32
    if (HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
        ::TerminateProcess(h, 1);
        ::CloseHandle(h);
    }
#else
    ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

// The child copies its input to its standard error: binary bytes, more than
// a pipe holds, arrive where they were sent and nowhere else.
TEST(PlatformProcess, StandardErrorGoesWhereItIsAsked) {
    std::string bytes(300 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    const struct {
        const char* label;
        bool pipe;
        bool file;
    } cases[] = {
        {"the null device", false, false},
        {"a file", false, true},
        {"a pipe", true, false},
        {"a pipe, though a file is named", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir dir;
        const fs::path file = dir / "stderr.txt";
        auto options = helper({"to-stderr"});
        options.pipe_stderr = c.pipe;
        if (c.file) options.stderr_path = path_text(file);
        auto child = platform::start_process(options);
        const auto err = child->stderr_pipe();
        ASSERT_EQ(err != nullptr, c.pipe);
        std::string piped;
        std::thread reader;
        if (err) reader = std::thread([&] { piped = read_all(*err); });
        child->stdin_pipe().write(bytes);
        child->close_stdin();
        EXPECT_EQ(child->wait(), 0);
        if (reader.joinable()) reader.join();
        EXPECT_EQ(read_all(*child->stdout_pipe()), "");
        const bool in_file = c.file && !c.pipe;
        EXPECT_TRUE(piped == (c.pipe ? bytes : "")) << piped.size() << " bytes on the pipe";
        EXPECT_EQ(fs::exists(file), in_file);
        if (in_file) {
            EXPECT_TRUE(test::read_file(file) == bytes) << fs::file_size(file) << " bytes in the file";
        }
    }
}

// A relative program path is taken against our folder, not the one the
// child is to start in.
TEST(PlatformProcess, StartsInItsFolderFromAProgramPathTakenAgainstOurs) {
    test::TempDir dir;
    const fs::path program = fs::relative(test::built_program("platform_helper"), fs::current_path());
    ASSERT_FALSE(program.empty());
    ASSERT_TRUE(program.is_relative()) << path_text(program);
    auto options = helper({"where"});
    options.executable = path_text(program);
    options.working_dir = dir.str();
    auto child = platform::start_process(options);
    const auto where = test::read_line(*child->stdout_pipe());
    EXPECT_EQ(child->wait(), 0);
    ASSERT_TRUE(where.has_value());
    EXPECT_EQ(platform::resolved_path(*where), platform::resolved_path(dir.str()));
}

TEST(PlatformProcess, FailureToStartNamesTheProgramAndTheReason) {
    test::TempDir dir;
    const std::string helper_path = helper({}).executable;
    const struct {
        const char* label;
        std::string executable;
        std::string working_dir;
    } cases[] = {
        {"no such program", path_text(dir / "missing_program"), ""},
        {"no such folder to start in", helper_path, path_text(dir / "missing_folder")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        platform::ProcessOptions options;
        options.executable = c.executable;
        options.working_dir = c.working_dir;
        try {
            platform::start_process(options);
            ADD_FAILURE() << "started";
        } catch (const platform::OsError& e) {
            const std::string text = e.what();
            const std::string head = "cannot start " + c.executable + ": ";
            EXPECT_EQ(text.substr(0, head.size()), head);
            EXPECT_GT(text.size(), head.size()) << "no reason given";
        }
    }
}

// A child asked to die with its parent does, however the parent ends, also
// when the parent must itself die with its own parent (on Windows: a job
// within a job); one not asked to lives on, which shows that the check can
// tell the two apart.
TEST(PlatformProcess, KillWithParentTakesTheChildDownWithItsParent) {
    const struct {
        const char* label;
        const char* mode;
        bool parent_dies_with_us;
        bool dies;
    } cases[] = {
        {"asked", "kill", false, true},
        {"asked, the parent asked too", "kill", true, true},
        {"not asked", "keep", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto options = helper({"parent", c.mode});
        options.kill_with_parent = c.parent_dies_with_us;
        auto parent = platform::start_process(options);
        struct EndedAtExit {
            platform::Process& process;
            ~EndedAtExit() { process.terminate(); }
        } ended{*parent};
        EXPECT_EQ(parent->lifetime_warning(), std::nullopt);
        const auto report = test::read_line(*parent->stdout_pipe());
        ASSERT_TRUE(report.has_value());
        const std::size_t blank = report->find(' ');
        ASSERT_NE(blank, std::string::npos) << *report;
        const std::int64_t child = std::stoll(report->substr(0, blank));
        EXPECT_EQ(report->substr(blank + 1), "none") << "the lifetime warning";
        ASSERT_TRUE(platform::process_exists(child));

        parent->terminate();
        parent->wait();
        if (c.dies) {
            EXPECT_TRUE(test::within(10s, [&] { return !platform::process_exists(child); }))
                << "the child outlived its parent";
        } else {
            std::this_thread::sleep_for(1s);
            EXPECT_TRUE(platform::process_exists(child)) << "the child died with its parent";
        }
        kill_pid(child);
    }
}

#ifndef _WIN32
// Whatever we block or ignore ourselves, the child starts with no signal
// blocked and SIGPIPE handled as by default.
TEST(PosixProcess, ChildStartsWithDefaultSignalHandlingAndNothingBlocked) {
    ::signal(SIGPIPE, SIG_IGN);  // as start_process has it from its first call on
    sigset_t blocked, ours;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &ours), 0);
    auto child = platform::start_process(helper({"signals"}));
    pthread_sigmask(SIG_SETMASK, &ours, nullptr);
    EXPECT_EQ(test::read_line(*child->stdout_pipe()), "default none blocked");
    EXPECT_EQ(child->wait(), 0);
}

// A process that has ended but is not reaped yet is gone; while it runs it
// is there. The child waits for its input pipe to close.
TEST(PosixProcess, ProcessExistsWhileItRunsNotAsAZombie) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        char c;
        ::close(fds[1]);
        [[maybe_unused]] ssize_t n = ::read(fds[0], &c, 1);
        ::_exit(0);
    }
    ::close(fds[0]);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(platform::process_exists(pid));
    ::close(fds[1]);
    const bool gone = test::within(10s, [&] { return !platform::process_exists(pid); });
    EXPECT_EQ(::kill(pid, 0), 0) << "reaped by someone else: no zombie was seen";
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(gone) << "a zombie counts as running";
    EXPECT_FALSE(platform::process_exists(pid));
}
#endif

}  // namespace
}  // namespace qm
