/*
 * Imitates a solve on a worker thread, which sleeps between progress blocks until the planned
 * length, a shorter timeout or a halt ends it. The calling thread and the worker share running_
 * and halt_ under mutex_, and wake_ cuts the worker's sleep short once a halt is set. thread_ is
 * reused, so a finished solve's thread is joined before the next one starts.
 */
#include "solve_runner.h"

#include <algorithm>

#include "dialect.h"

namespace qm::stand_in {

std::vector<std::string> progress_block(double seconds, const ResultValues& values, double exploitable,
                                        const std::string& end_marker) {
    return {"SOLVER:",
            "running time: " + fixed_text(seconds, 3),
            "EV OOP: " + fixed_text(values.ev_oop, 3),
            "EV IP: " + fixed_text(values.ev_ip, 3),
            "OOP's MES: " + fixed_text(values.oop_mes, 3),
            "IP's MES: " + fixed_text(values.ip_mes, 3),
            "Exploitable for: " + fixed_text(exploitable, 3),
            end_marker};
}

bool SolveRunner::start(const SolvePlan& plan, std::optional<double> timeout_s, const ResultValues& values,
                        const std::string& end_marker) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (running_) return false;
    lock.unlock();
    // Assigning to a std::thread that is still joinable would terminate the program.
    join();  // a finished solve's thread
    lock.lock();
    // Set before the thread exists, so a second start is refused as soon as this call returns.
    running_ = true;
    halt_ = Halt::None;
    thread_ = std::thread(&SolveRunner::run, this, plan, timeout_s, values, end_marker);
    return true;
}

void SolveRunner::run(SolvePlan plan, std::optional<double> timeout_s, ResultValues values, std::string end_marker) {
    using Clock = std::chrono::steady_clock;
    const auto begin = Clock::now();
    const auto solve_length = std::chrono::milliseconds(std::max(0, plan.duration_ms));
    auto end = begin + solve_length;
    std::string reason = plan.stop_reason;
    // Only a timeout shorter than the plan counts: 0.2 s against 500 ms ends at 200 ms, while 0.5
    // s keeps the plan's own reason.
    if (timeout_s && std::chrono::duration<double>(*timeout_s) < solve_length) {
        end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, *timeout_s)));
        reason = "timeout reached";
    }
    const auto interval = std::chrono::milliseconds(std::max(1, plan.progress_interval_ms));

    out_.write({"SOLVER: started"});
    auto next_block = begin + interval;
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        auto until = std::min(next_block, end);
        wake_.wait_until(lock, until, [this] { return halt_ != Halt::None; });
        if (halt_ == Halt::Quiet) break;
        if (halt_ == Halt::Requested) {
            out_.write({"SOLVER: stopped (requested)"});
            break;
        }
        auto now = Clock::now();
        // Tested before the progress block, so when both fall due together only the stop line is
        // written.
        if (now >= end) {
            out_.write({"SOLVER: stopped (" + reason + ")"});
            break;
        }
        if (now >= next_block) {
            double seconds = std::chrono::duration<double>(now - begin).count();
            // The factor below falls linearly from 21 to 1: a quarter into the planned length,
            // left is 0.75 and the factor 16.
            double left = 1.0 - seconds / std::max(1e-9, std::chrono::duration<double>(solve_length).count());
            double exploitable = values.exploitable * (1.0 + 20.0 * std::max(0.0, left));
            // Unlocked while writing, so stop() and running() need not wait for the block to go
            // out.
            lock.unlock();
            out_.write(progress_block(seconds, values, exploitable, end_marker));
            lock.lock();
            next_block += interval;
        }
    }
    running_ = false;
    wake_.notify_all();
}

bool SolveRunner::running() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

void SolveRunner::join() {
    if (thread_.joinable()) thread_.join();
}

void SolveRunner::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_) halt_ = Halt::Requested;
    }
    wake_.notify_all();
    join();
}

void SolveRunner::wait() {
    join();
}

void SolveRunner::abandon() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_) halt_ = Halt::Quiet;
    }
    wake_.notify_all();
    join();
}

}  // namespace qm::stand_in
