// The background solve started by "go": "SOLVER: started", progress blocks
// every few milliseconds, then "SOLVER: stopped (...)", written from a thread
// of its own while the command loop goes on reading commands.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "output.h"
#include "scenario.h"

namespace qm::stand_in {

// Values the progress blocks and calc_results report.
struct ResultValues {
    double ev_oop = 0;
    double ev_ip = 0;
    double oop_mes = 0;
    double ip_mes = 0;
    double exploitable = 0;
};

// "SOLVER:", six progress lines, then the end marker.
std::vector<std::string> progress_block(double seconds, const ResultValues& values, double exploitable,
                                        const std::string& end_marker);

class SolveRunner {
public:
    explicit SolveRunner(Output& out) : out_(out) {}
    ~SolveRunner() { abandon(); }
    SolveRunner(const SolveRunner&) = delete;
    SolveRunner& operator=(const SolveRunner&) = delete;

    // False when a solve is already running.
    bool start(const SolvePlan& plan, std::optional<double> timeout_s, const ResultValues& values,
               const std::string& end_marker);
    // Writes "SOLVER: stopped (requested)" when a solve runs; returns when it has ended.
    void stop();
    // Returns once the running solve (if any) has stopped by itself.
    void wait();
    // Ends a running solve without a word (end of input).
    void abandon();
    bool running();

private:
    enum class Halt { None, Requested, Quiet };
    void run(SolvePlan plan, std::optional<double> timeout_s, ResultValues values, std::string end_marker);
    void join();

    Output& out_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    Halt halt_ = Halt::None;
    bool running_ = false;
};

}  // namespace qm::stand_in
