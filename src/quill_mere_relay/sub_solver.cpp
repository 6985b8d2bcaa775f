#include "quill_mere_relay/sub_solver.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "quill_mere_relay/solver_process.h"
#include "text/text.h"

namespace qm {

ExtraSolverLate::ExtraSolverLate(std::string_view command)
    : std::runtime_error("the extra solver did not answer '" + command_head(command) + "' in time") {}

namespace {

// Reads a solver's output until it ends or can no longer be read, handing
// over the lines of each read; `deliver` returns false to stop.
void read_lines(platform::ByteReader& out, const std::function<bool(std::vector<std::string>&)>& deliver) {
    text::LineSplitter splitter;
    std::vector<std::string> lines;
    std::string buffer(64 * 1024, '\0');
    try {
        for (bool open = true; open;) {
            const std::size_t n = out.read(buffer.data(), buffer.size());
            if (n == 0) {
                if (auto rest = splitter.finish()) lines.push_back(std::move(*rest));
                open = false;
            } else {
                splitter.feed(std::string_view(buffer.data(), n), lines);
            }
            if (!lines.empty() && !deliver(lines)) open = false;
            lines.clear();
        }
    } catch (const std::exception&) {
        // The output can no longer be read: end like a closed stream.
    }
}

void start_queue_reader(std::shared_ptr<platform::ByteReader> out, std::shared_ptr<LineQueue> queue) {
    std::thread([out = std::move(out), queue = std::move(queue)] {
        read_lines(*out, [&](std::vector<std::string>& lines) {
            queue->push_all(lines);
            return true;
        });
        queue->push_end();
    }).detach();
}

}  // namespace

SubSolver::SubSolver(std::string path, SubSolverWaits waits, const SolverWarning& warn)
    : solver_path(std::move(path)), waits_(waits), _q(std::make_shared<LineQueue>()) {
    process = start_solver(solver_path, Lifetime::DiesWithRelay);
    // Such a solver runs on, busy, after a relay that is killed.
    if (const auto why = process->lifetime_warning(); why && warn) {
        warn("  WARN extra solver: it would outlive a killed relay (" + *why + ")");
    }
    start_queue_reader(process->stdout_pipe(), _q);
    try {
        interrupt::sleep_for(Seconds(waits_.startup_delay));
        _handshake();
    } catch (...) {
        // A child that failed its handshake would hold its memory for nothing.
        process->terminate();
        throw;
    }
}

SubSolver::~SubSolver() = default;

void SubSolver::_await(std::string_view command, const std::function<bool(const std::string&)>& awaited) {
    std::string line(command);
    line += platform::kLineEnd;
    process->stdin_pipe().write(line);
    for (;;) {
        LineQueue::Item item = _q->pop_for(Seconds(waits_.handshake_line));
        if (item.status == LineQueue::Status::Timeout) throw HandshakeTimeout();
        if (item.status == LineQueue::Status::Line && awaited(item.line)) return;
    }
}

void SubSolver::_handshake() {
    _await("is_ready", [](const std::string& l) { return l.find("is_ready ok!") != std::string::npos; });
    _await("set_end_string END", [](const std::string& l) { return l == "END"; });
    _await("is_ready", [](const std::string& l) { return l == "END"; });
}

ReplyLines SubSolver::_read_until_end(double timeout) {
    return read_end_framed(*_q, Seconds(timeout), nullptr).lines;
}

ReplyLines SubSolver::_cmd(std::string_view command, double timeout) {
    std::string line(text::strip(command));
    line += platform::kLineEnd;
    process->stdin_pipe().write(line);
    FramedReply reply = read_end_framed(*_q, Seconds(timeout), nullptr);
    if (reply.how == ReplyEnd::Timeout) throw ExtraSolverLate(command);
    return std::move(reply.lines);
}

ReplyLines SubSolver::cmd(std::string_view command) { return _cmd(command, waits_.reply_line); }

void SubSolver::set_accuracy_target(double accuracy_target) {
    if (accuracy_target > 0) {
        cmd("set_accuracy " + text::fixed(accuracy_target, 6) + " chips");
    } else {
        cmd("set_accuracy 0 chips");
    }
}

void SubSolver::solve_timed(double seconds) {
    if (std::isnan(seconds)) throw std::invalid_argument("solve time must be a number of seconds");
    // The largest whole number of seconds the command carries, not one that wrapped.
    constexpr double kLongest = 9223372036854775807.0;  // rounds up to 2^63
    const double whole = std::trunc(seconds) + 0.0;
    cmd("go " + (whole >= kLongest ? std::string("9223372036854775807") : text::fixed(whole, 0)) + " seconds");
    // The solver answers only once the solve has stopped: a quiet solve may
    // take its whole time limit before that.
    _cmd("wait_for_solver", std::max(whole, 0.0) + waits_.reply_line);
}

void SubSolver::close() {
    if (process) process->terminate();
}

bool SubSolver::is_alive() { return process && process->is_alive(); }

SubSolverFactory default_sub_solver_factory(SolverWarning warn) {
    return [warn = std::move(warn)](const std::string& solver_path) -> std::unique_ptr<ExtraSolver> {
        return std::make_unique<SubSolver>(solver_path, SubSolverWaits{}, warn);
    };
}

}  // namespace qm
