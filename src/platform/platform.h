// The one place where the program touches the operating system. Everything
// else is portable C++ and reaches processes, pipes, standard streams, named
// mutexes and clocks only through this interface. There is a POSIX and a
// Win32 implementation; exactly one is compiled in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

// Raised for every failure of an operating-system call; the text names the
// call and carries the system's own message.
class OsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The line end of text written to the viewer and to solvers: CR LF on Windows,
// LF elsewhere (what a text stream writes on the platform).
extern const std::string_view kLineEnd;

// Native path separator ('\\' on Windows, '/' elsewhere).
extern const char kPathSeparator;

// One end of a pipe or a standard stream, read or written as raw bytes.
class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Reads up to `size` bytes; returns 0 at the end of the stream. Raises
    // OsError when reading fails.
    virtual std::size_t read(char* buffer, std::size_t size) = 0;
};

class ByteWriter {
public:
    virtual ~ByteWriter() = default;
    // Writes all bytes or raises OsError (a closed peer included).
    virtual void write(std::string_view bytes) = 0;
};

// A child process whose standard input and output are pipes held by us.
// Its standard error goes to the null device, so a chatty child never stalls
// (a file or a pipe when asked for, see ProcessOptions).
class Process {
public:
    virtual ~Process() = default;
    virtual ByteWriter& stdin_pipe() = 0;
    // Shared so that a reader thread may outlive the Process object.
    virtual std::shared_ptr<ByteReader> stdout_pipe() = 0;
    // nullptr unless ProcessOptions::pipe_stderr. Unread, it stalls the child
    // once the pipe is full.
    virtual std::shared_ptr<ByteReader> stderr_pipe() = 0;
    // Forced termination; never raises (an exited child is fine).
    virtual void terminate() noexcept = 0;
    // True while the child has not exited; does not wait.
    virtual bool is_alive() = 0;
    // Closes our end of the child's standard input.
    virtual void close_stdin() noexcept = 0;
    // Waits until the child exits (tests and tools only); returns its exit code.
    virtual int wait() = 0;
    virtual std::int64_t pid() const = 0;
    // nullopt when the child dies with us as asked (or was not asked to);
    // else what failed, with the system's message: the child runs on and
    // may outlive us.
    virtual std::optional<std::string> lifetime_warning() const = 0;
};

struct ProcessOptions {
    std::string executable;           // UTF-8 path; relative paths are taken against our current folder
    std::vector<std::string> args;    // arguments after the program itself
    std::string working_dir;          // empty: our current folder
    // The child dies with us, however we end: on Windows through a job
    // object, on Linux through a parent-death signal, which follows the
    // thread that starts the child (start such children on a thread that
    // lives as long as the process).
    bool kill_with_parent = true;
    std::string stderr_path;          // empty: the null device; else a file (tests)
    bool pipe_stderr = false;         // standard error to stderr_pipe(), stderr_path unused (tests)
};

// True while a process with this id runs, not once it has ended and waits
// to be reaped (tests: is a child really gone).
bool process_exists(std::int64_t pid);

// Starts a child; raises OsError when it cannot be started.
std::unique_ptr<Process> start_process(const ProcessOptions& options);

// Our own standard streams as byte streams.
ByteReader& standard_input();
ByteWriter& standard_output();
ByteWriter& standard_error();

// Standard input, output and error as UTF-8 text, for a program that talks
// to a person at a console (the installer). On Windows a console is read and
// written as wide text; input from a pipe or a file is taken in the console's
// input code page (the ANSI code page when there is no console) and handed
// over a line at a time; output to anything but a console goes out as it is.
// On POSIX these are the standard streams themselves.
ByteReader& text_input();
ByteWriter& text_output();
ByteWriter& text_error();

// Interrupt (Ctrl+C / console control event). The handler is installed once;
// `on_interrupt` runs on a thread of its own when the user interrupts.
void install_interrupt_handler(std::function<void()> on_interrupt);
// Makes a standard_input().read on the main thread raise OsError: one that
// blocks now returns at once, a later one raises before it waits. Nothing
// else the main thread does is cut short (a write runs to its end). Called
// from the interrupt thread.
void wake_standard_input() noexcept;

// Named mutexes that say "a program of the product is running"; the handles
// are held until the process ends. Returns true when a handle was obtained.
bool hold_named_mutex(const std::string& name) noexcept;

// The program's arguments as UTF-8 (on Windows from the wide command line).
std::vector<std::string> program_arguments(int argc, char** argv);

// Full path of the running program file; on Windows the path it was started
// by, which may lead through links (see resolved_path).
std::string program_file_path();

// The full path of the file or folder at `path` with every symbolic link and
// junction on the way followed, as the system names the opened file. On
// Windows the extended-length prefix "\\?\" is left off unless the path is
// too long to work without it. nullopt when `path` cannot be opened.
std::optional<std::string> resolved_path(const std::string& path);

// Environment variable; nullopt when unset.
std::optional<std::string> get_env(const std::string& name);

// Sets an environment variable of our own process (children inherit it).
void set_env(const std::string& name, const std::string& value);

// The user's home folder (USERPROFILE / HOME); nullopt when unknown.
std::optional<std::string> home_dir();

// Local calendar time of `when`.
struct LocalTime {
    int year, month, day, hour, minute, second;
};
LocalTime local_time(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// Process start-up tasks that must run before anything else (Windows: app
// identity, DLL search order, missing standard streams). Idempotent.
void process_startup() noexcept;

// Ends the process at once with `code` after flushing nothing: daemon reader
// threads may still be running, so static destructors must not run.
[[noreturn]] void exit_now(int code) noexcept;

// Converts a UTF-8 path text to a std::filesystem-ready path text; on POSIX
// Windows separators become '/', on Windows it is unchanged.
std::string native_path(std::string_view path);

}  // namespace qm::platform
