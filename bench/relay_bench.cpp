// Timed harness: what the relay costs on top of the pipe hop it adds.
//
// One fast responder answers "is_ready" and a large "show_strategy" reply
// (10 lines of 1326 numbers). The harness drives it three ways: directly, through
// a minimal byte-copying forwarder (a poll loop without framing: the floor any
// relay pays for the extra process), and through QuillmereRelay. It prints the
// times and the ratios. Run it on a quiet machine; it is not a test.
//
//   relay_bench [round_trips] [large_replies]
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fs.h"
#include "platform/platform.h"
#include "text/text.h"

// POSIX leaves this declaration to the program. The forwarder passes it to posix_spawn so that its
// child inherits the role variable too.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using qm::platform::ByteReader;

// Its presence alone selects the responder role in main, whatever the value. The driver sets it on
// itself, and the processes it starts inherit it.
constexpr const char* kRoleVariable = "QM_BENCH_RESPONDER";

std::string strategy_line() {
    std::string line;
    for (int i = 0; i < 1326; ++i) {
        // Values cycle through 0 to 0.996, and the cut at nine characters removes long
        // floating-point tails, so number widths stay bounded.
        line += qm::text::float_repr(0.001 * (i % 997)).substr(0, 9);
        line += ' ';
    }
    return line;
}

// ---- the responder: answers from stdin to stdout as fast as it can ----------

int respond() {
    const std::string big = strategy_line();
    bool end_mode = false;
    std::string pending, out;
    char buf[65536];
    std::vector<std::string> lines;
    qm::text::LineSplitter splitter;
    for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        // End of input is the normal way out: the driver closes the pipe and the responder returns
        // 0.
        if (n <= 0) return 0;
        // The splitter holds back an unfinished line, so a command that arrives in two reads is
        // answered once, when its newline comes.
        splitter.feed(std::string_view(buf, static_cast<std::size_t>(n)), lines);
        out.clear();
        for (const auto& l : lines) {
            if (l == "set_end_string END") {
                // Set before the END check below, so the reply to this very command already ends
                // in END and the driver can wait for it like any other.
                end_mode = true;
                out += "set_end_string ok!\n";
            } else if (l.rfind("show_strategy", 0) == 0) {
                for (int i = 0; i < 10; ++i) out += big + "\n";
            } else {
                out += l + " ok!\n";
            }
            if (end_mode) out += "END\n";
        }
        lines.clear();
        // A pipe may accept fewer bytes than offered, above all for the large reply, so the
        // written part is dropped and the rest is tried again.
        for (std::string_view rest = out; !rest.empty();) {
            ssize_t w = ::write(1, rest.data(), rest.size());
            if (w <= 0) return 1;
            rest.remove_prefix(static_cast<std::size_t>(w));
        }
    }
}

// ---- the forwarder: copies bytes both ways, nothing else ----------------------

int forward(const std::string& exe) {
    // In each pair, index 0 is the read end and index 1 the write end: to_child feeds the child's
    // stdin and from_child carries its stdout back.
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    // The child must not keep the write end of its own input pipe, or it would never see end of
    // input after the forwarder closes its copy.
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    char* args[] = {const_cast<char*>(exe.c_str()), nullptr};
    pid_t pid;
    if (::posix_spawn(&pid, exe.c_str(), &actions, nullptr, args, environ) != 0) return 1;
    ::close(to_child[0]);
    ::close(from_child[1]);
    // Moves one chunk and writes all of it before returning. False means end of input or a failed
    // read or write, and the caller then stops forwarding.
    auto copy = [](int from, int to) {
        char buf[65536];
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0) return false;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
            if (w <= 0) return false;
            done += w;
        }
        return true;
    };
    for (;;) {
        pollfd fds[2] = {{0, POLLIN, 0}, {from_child[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) return 1;
        // Any event counts, not just POLLIN: a hang-up also leads into copy, where read returns 0
        // and ends the loop instead of letting poll report it again and again.
        if (fds[0].revents && !copy(0, to_child[1])) break;
        if (fds[1].revents && !copy(from_child[0], 1)) break;
    }
    ::close(to_child[1]);
    return 0;
}

// ---- the driver -------------------------------------------------------------------

class Peer {
public:
    // The reader is taken from process_, not from p, which has already been moved from. This
    // relies on process_ being declared before out_, because members are initialised in
    // declaration order.
    explicit Peer(std::unique_ptr<qm::platform::Process> p) : process_(std::move(p)), out_(process_->stdout_pipe()) {}
    void send(std::string_view line) { process_->stdin_pipe().write(std::string(line) + "\n"); }
    // Reads lines until "END"; returns the bytes of the reply.
    std::size_t until_end() {
        std::size_t bytes = 0;
        for (;;) {
            // Lines left over from an earlier call are used up before the pipe is read again;
            // otherwise the call could block on a reply that has already arrived.
            while (lines_.empty()) {
                const std::size_t n = out_->read(buf_, sizeof buf_);
                if (n == 0) throw std::runtime_error("peer closed");
                splitter_.feed(std::string_view(buf_, n), lines_);
            }
            for (std::size_t i = 0; i < lines_.size(); ++i) {
                bytes += lines_[i].size() + 1;
                if (lines_[i] == "END") {
                    // Only the lines up to and including END are removed. With "a", "END", "b"
                    // buffered, the call returns 2 + 4 = 6 bytes and leaves "b" for the next one.
                    lines_.erase(lines_.begin(), lines_.begin() + static_cast<long>(i) + 1);
                    return bytes;
                }
            }
            // These lines are counted but hold no END, so they are dropped while the byte total
            // carries on into the next read.
            lines_.clear();
        }
    }
    // Call this before any timed request, because until_end needs END lines. Whatever the peer
    // prints at start comes before the first END and is swallowed with the reply.
    void skip_banner_and_enter_end_mode() {
        send("set_end_string END");
        until_end();
    }
    ~Peer() {
        // Closing stdin must come first: the peer ends on end of input, so waiting for it with the
        // pipe still open would hang.
        process_->close_stdin();
        process_->wait();
    }

private:
    std::unique_ptr<qm::platform::Process> process_;
    std::shared_ptr<ByteReader> out_;
    qm::text::LineSplitter splitter_;
    std::vector<std::string> lines_;
    char buf_[65536];
};

// Median of per-round figures: rounds interleave the three paths, so a burst
// of load elsewhere on the machine hits all of them alike.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The next request goes out only after the previous END has come back, so the figure is latency
// per exchange in microseconds, not pipelined throughput.
double round_trip_us(Peer& peer, int count) {
    auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        peer.send("is_ready");
        peer.until_end();
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / count;
}

// Counts the bytes that reach the driver, newlines and END lines included, and reports them in
// units of 10^6 bytes per second.
double large_reply_mb_s(Peer& peer, int count) {
    std::size_t bytes = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        peer.send("show_strategy r:0:c:c:3d");
        bytes += peer.until_end();
    }
    return static_cast<double>(bytes) / std::chrono::duration<double>(Clock::now() - t0).count() / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    qm::platform::process_startup();
    // Tested before the role variable, because the forwarder inherits that variable from the
    // driver and would otherwise act as a responder.
    if (argc >= 3 && std::string(argv[1]) == "--forward") return forward(argv[2]);
    if (std::getenv(kRoleVariable)) return respond();

    const int round_trips = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int large = argc > 2 ? std::atoi(argv[2]) : 500;

    // The responder is this program in its responder role, copied into a
    // folder of its own (the relay writes its log beside the solver).
    const fs::path self = qm::fs_path(qm::platform::program_file_path());
    const fs::path dir = fs::temp_directory_path() / ("qm-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "appdata" / "Quillmere");
    const fs::path responder = dir / "PioSOLVER3.exe";
    // The folder name comes from the process id, which the system can reuse, so a copy left by an
    // earlier run is replaced instead of raising an error.
    fs::copy_file(self, responder, fs::copy_options::overwrite_existing);
    {
        std::FILE* f = std::fopen((dir / "appdata" / "Quillmere" / "relay_config.json").c_str(), "w");
        std::fputs("{\"save_log\": false}", f);
        std::fclose(f);
    }
    qm::platform::set_env("LOCALAPPDATA", (dir / "appdata").string());
    // Must follow this process's own role check and precede the first start, since the children
    // take their environment from here.
    qm::platform::set_env(kRoleVariable, "1");
    const std::string relay = (self.parent_path() / "QuillmereRelay").string();

    auto start = [](const std::string& exe, std::vector<std::string> args) {
        qm::platform::ProcessOptions options;
        options.executable = exe;
        options.args = std::move(args);
        return qm::platform::start_process(options);
    };
    Peer direct(start(responder.string(), {}));
    // The forwarder is this same program; it starts its own responder from the path given as the
    // second argument.
    Peer forwarded(start(self.string(), {"--forward", responder.string()}));
    Peer relayed(start(relay, {responder.string()}));
    // The order is shared with names and with the result arrays: 0 is direct, 1 the forwarder, 2
    // the relay. The ratios at the end depend on it.
    Peer* peers[] = {&direct, &forwarded, &relayed};
    const char* names[] = {"direct", "forwarder", "relay"};
    for (Peer* p : peers) {
        p->skip_banner_and_enter_end_mode();
        round_trip_us(*p, 200);  // warm up
    }
    constexpr int kRounds = 15;
    std::vector<double> rt[3], mb[3];
    for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k < 3; ++k) {
            // Rotates the starting path: round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0. Over 15
            // rounds each path goes first five times, so none gains from its position.
            const int i = (round + k) % 3;
            // The totals are spread over the rounds: 5000 round trips give 333 per round and 500
            // large replies give 33. At least one always runs, so no time is divided by a zero
            // count.
            rt[i].push_back(round_trip_us(*peers[i], std::max(1, round_trips / kRounds)));
            mb[i].push_back(large_reply_mb_s(*peers[i], std::max(1, large / kRounds)));
        }
    }
    double rt_med[3], mb_med[3];
    std::printf("%-10s %14s %18s   (medians of %d interleaved rounds)\n", "path", "round trip us",
                "large reply MB/s", kRounds);
    for (int i = 0; i < 3; ++i) {
        rt_med[i] = median(rt[i]);
        mb_med[i] = median(mb[i]);
        std::printf("%-10s %14.1f %18.1f\n", names[i], rt_med[i], mb_med[i]);
    }
    std::printf("forwarder / direct round trip: %.2fx\n", rt_med[1] / rt_med[0]);
    // Measured against the forwarder, so the cost of the extra process cancels out: 30 us against
    // 20 us prints 1.50x. For times lower is better, for the throughput below higher is.
    std::printf("relay / forwarder round trip:  %.2fx (goal <= 1.5x)\n", rt_med[2] / rt_med[1]);
    std::printf("relay / forwarder throughput:  %.0f%% (goal >= 80%%)\n", 100.0 * mb_med[2] / mb_med[1]);
    fs::remove_all(dir);
    return 0;
}

// ---- the driver -------------------------------------------------------------------
