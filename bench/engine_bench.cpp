// Timed harness for the pruning engine's reading side: how fast a large
// solver reply is parsed into numbers, and how many main-solver round trips
// per second the engine gets through the relay against the stand-in solver.
// Run it on a quiet machine; it is not a test.
//
//   engine_bench [round_trips]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/fs.h"
#include "platform/platform.h"
#include "quill_mere_relay/pruning/turn_pruner.h"
#include "text/text.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Swallows what is written to it, so printing the solver's replies adds no terminal cost to the
// timings.
class Discard : public qm::platform::ByteWriter {
public:
    void write(std::string_view) override {}
};

// Ten lines of 1326 values printed the way the solver prints them (%.9g).
std::vector<std::string> strategy_reply() {
    std::vector<std::string> lines;
    unsigned seed = 12345;
    for (int child = 0; child < 10; ++child) {
        std::string line;
        for (int i = 0; i < 1326; ++i) {
            // Unsigned arithmetic wraps modulo 2^32 by definition, so the fixed seed gives the
            // same reply text on each run and figures stay comparable.
            seed = seed * 1103515245u + 12345u;
            char buf[32];
            // The quotient lies in [0, 1) with at most six decimals, and %.9g drops trailing
            // zeros: 250000 prints as "0.25 ", so the parser meets numbers of varying width.
            std::snprintf(buf, sizeof buf, "%.9g ", (seed % 1000000u) / 1e6);
            line += buf;
        }
        lines.push_back(line);
    }
    return lines;
}

// Takes its own copy, so sorting leaves the caller's order alone. The list must not be empty; 15
// values give index 7 and 5 give index 2, the true middle for these odd counts.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    qm::platform::process_startup();
    const int round_trips = argc > 1 ? std::atoi(argv[1]) : 3000;

    // ---- parsing ---------------------------------------------------------------
    const std::vector<std::string> reply = strategy_reply();
    std::size_t bytes = 0;
    // The extra byte stands for the newline that each line has in a stream but not in this list.
    for (const auto& l : reply) bytes += l.size() + 1;
    std::vector<double> parse_mb_s;
    std::size_t numbers = 0;
    for (int round = 0; round < 15; ++round) {
        const auto t0 = Clock::now();
        // A single parse is short against the clock, so 100 are timed together. The count is kept
        // and printed later, which gives the parsing a visible result.
        for (int i = 0; i < 100; ++i) numbers = qm::text::numbers_of(reply).size();
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        parse_mb_s.push_back(100.0 * static_cast<double>(bytes) / secs / 1e6);
    }
    std::printf("parse show_strategy 10 x 1326 (%zu numbers, %zu bytes): %.0f MB/s\n", numbers, bytes,
                median(parse_mb_s));

    // ---- engine round trips through the relay -------------------------------------
    const fs::path self = qm::fs_path(qm::platform::program_file_path());
    const fs::path dir = fs::temp_directory_path() / ("qm-engine-bench-" + std::to_string(Clock::now().time_since_epoch().count()));
    fs::create_directories(dir / "appdata" / "Quillmere");
    fs::copy_file(self.parent_path() / "stand_in_solver", dir / "PioSOLVER3.exe");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the relay starts.
    std::ofstream(dir / "scenario.json") << R"({"fast": true, "record": false})";
    std::ofstream(dir / "appdata" / "Quillmere" / "relay_config.json") << R"({"save_log": false})";
    qm::platform::set_env("LOCALAPPDATA", qm::path_text(dir / "appdata"));

    // Declared outside the block below so that it outlives the relay that may write to it; it is
    // unhooked again before it goes out of scope.
    Discard discard;
    qm::set_viewer_output_for_tests(&discard);
    {
        qm::QuillmereRelay relay(qm::path_text(dir / "PioSOLVER3.exe"));
        relay._handle_line("set_end_string END");
        // The engine is built on the relay and declared after it, so it is destroyed first; both
        // are gone before the folder is removed.
        qm::TurnPruner engine(relay);
        auto per_second = [&](const char* command, int count) {
            std::vector<double> rates;
            for (int round = 0; round < 5; ++round) {
                const auto t0 = Clock::now();
                // The count is split over five rounds: 3000 gives 600 calls in each, and the
                // median rate is returned.
                for (int i = 0; i < count / 5; ++i) engine.cmd(command);
                rates.push_back((count / 5) / std::chrono::duration<double>(Clock::now() - t0).count());
            }
            return median(rates);
        };
        per_second("show_node r:0:b99:c:3d", 200);  // warm up
        std::printf("engine round trips, show_node:            %.0f per second\n",
                    per_second("show_node r:0:b99:c:3d", round_trips));
        std::printf("engine round trips, show_strategy (+parse): ");
        std::vector<double> rates;
        for (int round = 0; round < 5; ++round) {
            const auto t0 = Clock::now();
            // Strategy replies are far larger, so fewer are asked for: 3000 gives 120 per round.
            // The lower bound keeps a small argument from giving a round with no calls.
            const int n = std::max(1, round_trips / 25);
            for (int i = 0; i < n; ++i) qm::text::numbers_of(engine.cmd("show_strategy r:0:b99:c:3d"));
            rates.push_back(n / std::chrono::duration<double>(Clock::now() - t0).count());
        }
        std::printf("%.0f per second\n", median(rates));
    }
    qm::set_viewer_output_for_tests(nullptr);
    std::error_code ec;
    // The error_code form keeps a failed cleanup from throwing after the results are printed.
    fs::remove_all(dir, ec);
    return 0;
}
