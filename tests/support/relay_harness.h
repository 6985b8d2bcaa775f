// End-to-end harness: plays PioViewer against the real relay program, which
// runs the stand-in solver from a fresh folder of its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sync.h"
#include "platform/platform.h"

namespace qm::test {

// A program built beside the test executable ("QuillmereRelay", "stand_in_solver").
std::filesystem::path built_program(const std::string& name);

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::string str() const;
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Polls `done` until it holds (true) or `wait` has passed (false).
bool within(std::chrono::milliseconds wait, const std::function<bool()>& done);

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);
// Lines of a file split at LF, CR or CR LF; empty when the file is missing.
std::vector<std::string> read_lines(const std::filesystem::path& path);

// A solver folder: the stand-in copied in as PioSOLVER3.exe with its scenario.
struct SolverFolder {
    explicit SolverFolder(const nlohmann::json& scenario = nlohmann::json::object(),
                          const std::string& exe_name = "PioSOLVER3.exe");
    TempDir dir;
    std::filesystem::path exe;
    std::string exe_text() const;
    // What solver instance k (0 = main, 1.. = extra solvers) received.
    std::vector<std::string> received(int instance = 0) const;
    // The relay's day log in Quill_Mere_logs (the only log file there).
    std::string log_text() const;
    std::vector<std::string> log_messages() const;  // log lines without their time stamps
};

// Where the relay's standard error goes.
enum class RelayStderr {
    File,        // a file, read back by stderr_text()
    UnreadPipe,  // a pipe nobody reads, as under a host that never reads it
};

// A running relay process whose standard streams the test holds.
class RelayProcess {
public:
    // Starts the relay with `args` (normally the solver path) and its own
    // LOCALAPPDATA folder.
    explicit RelayProcess(const std::vector<std::string>& args, const std::filesystem::path& local_app_data,
                          RelayStderr stderr_to = RelayStderr::File);
    ~RelayProcess();

    void send(const std::string& line);
    // The lines in one write, as a host that sends on without waiting for replies.
    void send(const std::vector<std::string>& lines);
    // The next output line, or nullopt when none comes within `wait`.
    std::optional<std::string> line(std::chrono::milliseconds wait = std::chrono::seconds(10));
    // Lines up to and including "END" (asserts that it comes).
    std::vector<std::string> until_end(std::chrono::milliseconds wait = std::chrono::seconds(10));
    // True when no line arrives within `wait`.
    bool silent_for(std::chrono::milliseconds wait);
    void close_stdin();
    int wait_exit();
    bool alive() { return process_->is_alive(); }
    void kill() { process_->terminate(); }
    std::string raw_output() const;  // every byte so far, line ends included
    std::string stderr_text() const;  // RelayStderr::File only
    std::int64_t pid() const { return process_->pid(); }

private:
    std::filesystem::path stderr_file_;
    std::unique_ptr<platform::Process> process_;
    std::shared_ptr<LineQueue> lines_;
    struct Raw;
    std::shared_ptr<Raw> raw_;
};

// The relay started on a SolverFolder, banner read.
struct RelaySession {
    explicit RelaySession(const nlohmann::json& scenario = nlohmann::json::object(),
                          RelayStderr stderr_to = RelayStderr::File);
    SolverFolder solver;
    TempDir appdata;
    RelayProcess relay;
    std::vector<std::string> banner;  // the lines forwarded at start-up
    // Sends "set_end_string END" and reads its answer.
    void end_mode();
    // Sends, then reads the lines up to END, waiting at most `wait` for each.
    std::vector<std::string> ask(const std::string& command,
                                 std::chrono::milliseconds wait = std::chrono::seconds(10));
};

}  // namespace qm::test
