// Stand-in for PioSOLVER in the relay's tests: speaks the solver's text
// protocol on stdin/stdout, scripted by scenario.json in the working folder.
//
// Several copies may run from one folder (the main solver, then extra
// solvers one at a time); each claims the next free instance number by
// creating instance_<k>.lock and records every line it receives in
// received_<k>.txt before answering it.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include "dialect.h"
#include "output.h"
#include "responder.h"
#include "scenario.h"
#include "session.h"

namespace qm::stand_in {
namespace {

constexpr int kMaxInstances = 10000;

void use_binary_stdio() {
#ifdef _WIN32
    // Line ends are ours to choose; the C runtime must not add or eat CRs.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
}

// Creates the file only if it does not exist yet, with our process id in it
// (tests check that a process is gone): true when this call made it.
bool create_exclusive(const std::string& path, int& error) {
#ifdef _WIN32
    int fd = _open(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        error = errno;
        return false;
    }
    const std::string pid = std::to_string(_getpid());
    _write(fd, pid.data(), static_cast<unsigned>(pid.size()));
    _close(fd);
#else
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd < 0) {
        error = errno;
        return false;
    }
    const std::string pid = std::to_string(::getpid());
    [[maybe_unused]] auto written = ::write(fd, pid.data(), pid.size());
    ::close(fd);
#endif
    return true;
}

int claim_instance() {
    for (int k = 0; k < kMaxInstances; ++k) {
        int error = 0;
        if (create_exclusive("instance_" + std::to_string(k) + ".lock", error)) return k;
        if (error != EEXIST) {
            std::fprintf(stderr, "stand_in_solver: cannot create instance_%d.lock (errno %d)\n", k, error);
            std::exit(2);
        }
    }
    std::fprintf(stderr, "stand_in_solver: no free instance number\n");
    std::exit(2);
}

// Every received line, appended as it arrives.
class Recorder {
public:
    Recorder(int instance, bool enabled, bool flush_each) : flush_each_(flush_each) {
        if (enabled) file_ = std::fopen(("received_" + std::to_string(instance) + ".txt").c_str(), "ab");
    }
    ~Recorder() {
        if (file_) std::fclose(file_);
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void record(const std::string& line) {
        if (!file_) return;
        std::fwrite(line.data(), 1, line.size(), file_);
        std::fputc('\n', file_);
        if (flush_each_) std::fflush(file_);
    }

private:
    std::FILE* file_ = nullptr;
    bool flush_each_;
};

// Lines of stdin, ended by LF or CR LF (the CR is dropped). fgets returns at
// each line end, so a command is answered as soon as its line is complete.
class LineReader {
public:
    std::optional<std::string> next() {
        std::string line;
        char chunk[65536];
        bool any = false;
        while (std::fgets(chunk, sizeof chunk, stdin)) {
            any = true;
            line += chunk;
            if (!line.empty() && line.back() == '\n') {
                line.pop_back();
                break;
            }
        }
        if (!any) return std::nullopt;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
};

void sleep_ms(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void flood_stderr(int kilobytes) {
    std::string line(63, 'x');
    line += '\n';
    for (int i = 0; i < kilobytes * 16; ++i) std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

int run() {
    use_binary_stdio();
    const int instance = claim_instance();
    Profile profile;
    try {
        profile = load_profile("scenario.json", instance);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stand_in_solver: %s\n", e.what());
        return 2;
    }
    Recorder recorder(instance, profile.record, !profile.fast);
    Output out(profile.line_end);
    std::optional<Session> session;
    try {
        session.emplace(profile, out);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stand_in_solver: scenario.json: %s\n", e.what());
        return 2;
    }

    if (profile.stderr_flood_kb > 0) flood_stderr(profile.stderr_flood_kb);
    if (!profile.silent_banner) {
        sleep_ms(profile.banner_delay_ms);
        out.write(profile.banner, profile.banner_line_delay_ms);
    }
    if (profile.exit_after_banner) return 0;

    Responder responder(profile, *session, out);
    LineReader input;
    bool first_command = true;
    while (auto line = input.next()) {
        recorder.record(*line);
        std::string_view command = strip(*line);
        if (command.empty()) continue;
        // std::exit flushes the record file on the way out.
        if (first_command && profile.exit_before_ready) std::exit(*profile.exit_before_ready);
        first_command = false;
        responder.answer(command);
    }
    session->finish();
    responder.finish();
    return 0;
}

}  // namespace
}  // namespace qm::stand_in

int main() {
    return qm::stand_in::run();
}
