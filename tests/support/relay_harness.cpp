#include "support/relay_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "common/fs.h"
#include "text/text.h"

namespace qm::test {

namespace fs = std::filesystem;

fs::path built_program(const std::string& name) {
    const fs::path dir = fs_path(platform::program_file_path()).parent_path();
#ifdef _WIN32
    return dir / (name + ".exe");
#else
    return dir / name;
#endif
}

// The process id tells apart the test programs that ctest runs side by side,
// the counter the folders of one program. Creating the folder is what makes
// it ours: one left by an earlier program with the same id is passed over.
TempDir::TempDir() {
#ifdef _WIN32
    const int pid = _getpid();
#else
    const int pid = static_cast<int>(getpid());
#endif
    // Shared by every TempDir of the process and atomic, so folders made on different threads get
    // different names.
    static std::atomic<unsigned> counter{0};
    const fs::path base = fs::temp_directory_path();
    const std::string prefix = "qm-test-" + std::to_string(pid) + "-";
    for (int attempt = 0; attempt < 100000; ++attempt) {
        path_ = base / (prefix + std::to_string(counter.fetch_add(1)));
        // False means the name is already taken, and the next number is tried; any other trouble,
        // such as a missing base folder, raises at once.
        if (fs::create_directory(path_)) return;
    }
    throw std::runtime_error("no free temporary folder name " + path_text(base / prefix) + "*");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor; the folder
    // is then left behind.
    fs::remove_all(path_, ec);
}

std::string TempDir::str() const { return path_text(path_); }

bool within(std::chrono::milliseconds wait, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The condition is tested before the clock, so even a zero wait checks it once. The pause
    // between checks can carry the call some 100 ms past the deadline.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path_text(path));
}

std::string read_file(const fs::path& path) {
    // A file that cannot be opened reads as an empty string, with no error raised.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> read_lines(const fs::path& path) {
    text::LineSplitter splitter;
    std::vector<std::string> lines;
    splitter.feed(read_file(path), lines);
    // A last line without a line end comes out only here.
    if (auto rest = splitter.finish()) lines.push_back(std::move(*rest));
    return lines;
}

// ---- solver folder ----------------------------------------------------------------------

SolverFolder::SolverFolder(const nlohmann::json& scenario, const std::string& exe_name) {
    exe = dir / exe_name;
    fs::copy_file(built_program("stand_in_solver"), exe);
    fs::permissions(exe, fs::perms::owner_all, fs::perm_options::add);
    write_file(dir / "scenario.json", scenario.dump(2));
}

std::string SolverFolder::exe_text() const { return path_text(exe); }

std::vector<std::string> SolverFolder::received(int instance) const {
    return read_lines(dir / ("received_" + std::to_string(instance) + ".txt"));
}

std::string SolverFolder::log_text() const {
    const fs::path logs = dir / "Quill_Mere_logs";
    // With the error code, a missing log folder gives an empty range instead of an exception, and
    // the result is an empty text.
    std::error_code ec;
    // The day's log is the folder's one file; saved sub-trees have a folder of their own there.
    for (const auto& entry : fs::directory_iterator(logs, ec)) {
        if (entry.is_regular_file()) return read_file(entry.path());
    }
    return {};
}

std::vector<std::string> SolverFolder::log_messages() const {
    std::vector<std::string> out;
    text::LineSplitter splitter;
    std::vector<std::string> lines;
    splitter.feed(log_text(), lines);
    for (auto& l : lines) {
        // "[HH:MM:SS] message"; continuation lines of a message have no stamp.
        if (l.size() >= 11 && l[0] == '[' && l[9] == ']' && l[10] == ' ') {
            // The stamp and its blank take 11 characters: "[12:34:56] ready" becomes "ready".
            out.push_back(l.substr(11));
        } else {
            out.push_back(l);
        }
    }
    return out;
}

// ---- relay process ----------------------------------------------------------------------------

struct RelayProcess::Raw {
    // Guards bytes, which the reader thread appends to while raw_output copies them.
    std::mutex mutex;
    std::string bytes;
};

RelayProcess::RelayProcess(const std::vector<std::string>& args, const fs::path& local_app_data,
                           RelayStderr stderr_to)
    : lines_(std::make_shared<LineQueue>()), raw_(std::make_shared<Raw>()) {
    // Changes the test program's own environment, so it must come before the start for the child
    // to inherit it. It stays set afterwards.
    platform::set_env("LOCALAPPDATA", path_text(local_app_data));
    platform::ProcessOptions options;
    options.executable = path_text(built_program("QuillmereRelay"));
    options.args = args;
    if (stderr_to == RelayStderr::File) {
        stderr_file_ = local_app_data / "relay_stderr.txt";
        options.stderr_path = path_text(stderr_file_);
    } else {
        options.pipe_stderr = true;  // the Process holds the read end open and nobody reads it
    }
    process_ = platform::start_process(options);
    // The detached thread may outlive this object, so it captures its own shared handles to the
    // queue and the raw bytes and never `this`.
    std::thread([out = process_->stdout_pipe(), q = lines_, raw = raw_] {
        text::LineSplitter splitter;
        std::vector<std::string> lines;
        std::string buffer(64 * 1024, '\0');
        try {
            for (;;) {
                const std::size_t n = out->read(buffer.data(), buffer.size());
                if (n == 0) break;
                {
                    // Bytes are stored before their lines are queued: a test that has received a
                    // line will find it in raw_output too.
                    std::lock_guard lock(raw->mutex);
                    raw->bytes.append(buffer.data(), n);
                }
                splitter.feed(std::string_view(buffer.data(), n), lines);
                for (auto& l : lines) q->push(std::move(l));
                lines.clear();
            }
        } catch (const std::exception&) {
        }
        // Reached at the end of output and after a read error alike, so an unfinished last line is
        // still delivered ahead of the end mark.
        if (auto rest = splitter.finish()) q->push(std::move(*rest));
        q->push_end();
    }).detach();
}

RelayProcess::~RelayProcess() {
    process_->close_stdin();
    // A relay that does not end by itself after its input closed is a failure
    // of the test that left it; do not let it outlive the test.
    for (int i = 0; i < 100 && process_->is_alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    process_->terminate();
}

void RelayProcess::send(const std::string& line) { process_->stdin_pipe().write(line + "\n"); }

void RelayProcess::send(const std::vector<std::string>& lines) {
    std::string bytes;
    for (const std::string& line : lines) bytes += line + "\n";
    process_->stdin_pipe().write(bytes);
}

std::optional<std::string> RelayProcess::line(std::chrono::milliseconds wait) {
    LineQueue::Item item = lines_->pop_for(wait);
    // A wait that ran out and an output that has ended both give nullopt; the caller cannot tell
    // them apart.
    if (item.status != LineQueue::Status::Line) return std::nullopt;
    return std::move(item.line);
}

std::vector<std::string> RelayProcess::until_end(std::chrono::milliseconds wait) {
    std::vector<std::string> out;
    for (;;) {
        // The wait applies to each line afresh: three lines at 10 s each may take nearly 30 s. On
        // a miss the test is marked failed but goes on with the partial list.
        auto l = line(wait);
        if (!l) {
            ADD_FAILURE() << "no END; lines so far: " << text::list_repr(out);
            return out;
        }
        out.push_back(*l);
        if (*l == "END") return out;
    }
}

bool RelayProcess::silent_for(std::chrono::milliseconds wait) {
    // A line that breaks the silence is consumed and won't be returned by a later read. Ended
    // output counts as silence.
    LineQueue::Item item = lines_->pop_for(wait);
    if (item.status == LineQueue::Status::Line) {
        ADD_FAILURE() << "unexpected line: " << item.line;
        return false;
    }
    return true;
}

void RelayProcess::close_stdin() { process_->close_stdin(); }

int RelayProcess::wait_exit() { return process_->wait(); }

std::string RelayProcess::raw_output() const {
    std::lock_guard lock(raw_->mutex);
    return raw_->bytes;
}

std::string RelayProcess::stderr_text() const {
    // The path is set only for RelayStderr::File, so an empty one means the pipe was chosen.
    if (stderr_file_.empty()) {
        ADD_FAILURE() << "the relay's standard error goes to a pipe nobody reads";
        return {};
    }
    return read_file(stderr_file_);
}

// ---- session ----------------------------------------------------------------------------------

namespace {
// How many lines to expect at start-up: "silent_banner" wins over "banner", a "banner" of two
// entries gives 2, and a scenario with neither gives 3.
std::size_t banner_size(const nlohmann::json& scenario) {
    if (scenario.value("silent_banner", false)) return 0;
    if (scenario.contains("banner")) return scenario["banner"].size();
    return 3;
}
}  // namespace

// The relay is declared after both folders because it starts from their paths; destruction runs in
// reverse, ending the relay before the folders are removed.
RelaySession::RelaySession(const nlohmann::json& scenario, RelayStderr stderr_to)
    : solver(scenario), relay({solver.exe_text()}, appdata.path(), stderr_to) {
    for (std::size_t i = banner_size(scenario); i > 0; --i) {
        auto l = relay.line();
        if (!l) {
            ADD_FAILURE() << "banner line missing";
            // Stops at the first miss, so a silent relay costs one wait instead of one per
            // expected line.
            break;
        }
        banner.push_back(*l);
    }
}

void RelaySession::end_mode() {
    relay.send("set_end_string END");
    auto answer = relay.until_end();
    // The answer to the command already carries the new end string, which is why until_end can
    // read it.
    EXPECT_EQ(answer, (std::vector<std::string>{"set_end_string ok!", "END"}));
}

std::vector<std::string> RelaySession::ask(const std::string& command, std::chrono::milliseconds wait) {
    relay.send(command);
    return relay.until_end(wait);
}

}  // namespace qm::test
