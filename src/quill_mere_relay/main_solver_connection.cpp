#include "quill_mere_relay/main_solver_connection.h"

#include <algorithm>
#include <thread>

#include "common/bounded_writer.h"
#include "quill_mere_relay/solver_process.h"

namespace qm {

// ---- standard output as the relay sees it ----------------------------------------------

namespace {
std::atomic<platform::ByteWriter*> g_viewer_out{nullptr};
std::atomic<platform::ByteWriter*> g_test_out{nullptr};
}  // namespace

platform::ByteWriter& viewer_output() {
    if (auto* v = g_viewer_out.load()) return *v;
    if (auto* t = g_test_out.load()) return *t;
    return platform::standard_output();
}

// Standard error through a buffer: a host that never reads it must not stall the relay.
StdoutToStderr::StdoutToStderr() : saved_(g_viewer_out.exchange(&standard_error_unblocked())) {}
StdoutToStderr::~StdoutToStderr() { g_viewer_out.store(saved_); }

void set_viewer_output_for_tests(platform::ByteWriter* out) { g_test_out.store(out); }

namespace {

// A line of solver output as the log shows it: long strategy lines cut.
std::string log_excerpt(std::string_view line) {
    const std::string_view head = text::first_chars(line, 200);
    if (head.size() == line.size()) return std::string(line);
    return std::string(head) + "... (" + std::to_string(line.size()) + " bytes)";
}

}  // namespace

// ---- where the main solver's output goes ---------------------------------------------

bool OutputRouter::discard(Resync& r, std::string_view line, std::string& out) {
    switch (r.framer.feed(line)) {
        case EndFramer::Event::Held: return false;
        case EndFramer::Event::Block: append_block(out, r.framer.block()); return false;
        case EndFramer::Event::End:
            if (r.in_marker_reply) {
                r.in_marker_reply = false;
                if (!r.late.empty()) return false;
                log_("  PioSolver is in step again (" + std::to_string(r.discarded) + " late lines discarded)");
                return true;
            }
            break;  // the end of a late reply
        case EndFramer::Event::Line:
            if (!r.late.empty() && line.find("is_ready ok!") != std::string_view::npos) {
                r.last = std::move(r.late.front());
                r.late.pop_front();
                r.in_marker_reply = true;
                return false;
            }
            break;
    }
    ++r.discarded;
    log_("  late reply to '" + (r.late.empty() ? r.last : r.late.front()) + "': " + log_excerpt(line));
    return false;
}

void OutputRouter::end_forward(ReplyEnd how) {
    if (out_.empty()) {
        out_.swap(forwarded_);  // a large reply is not copied once more
    } else {
        out_ += forwarded_;
    }
    if (how != ReplyEnd::Timeout) append_line(out_, "END");
    forwarded_.clear();
    framer_.reset();
    forwarded_end_ = how;
    way_ = Way::Passthrough;
}

void OutputRouter::route_line(std::string_view line) {
    if (resync_) {
        if (discard(*resync_, line, out_)) resync_.reset();
        return;
    }
    switch (way_) {
        case Way::Passthrough: append_line(out_, line); break;
        case Way::Intercept: queued_.emplace_back(line); break;
        case Way::Forward:
            switch (framer_.feed(line)) {
                case EndFramer::Event::Line: append_line(forwarded_, line); break;
                // A block complete before the reply's END goes out before the reply.
                case EndFramer::Event::Block: append_block(out_, framer_.block()); break;
                case EndFramer::Event::Held: break;
                case EndFramer::Event::End: end_forward(ReplyEnd::End); break;
            }
            break;
    }
}

bool OutputRouter::write_out() {
    if (out_.empty()) return true;
    try {
        viewer_output().write(out_);  // what one read brought, in one write
    } catch (const std::exception&) {
        out_.clear();
        return false;
    }
    out_.clear();
    return true;
}

bool OutputRouter::route(std::string_view chunk) {
    bool forwarding = false;
    bool written = false;
    {
        std::lock_guard lock(mutex_);
        forwarding = way_ == Way::Forward;
        if (forwarding) forward_heard_ = std::chrono::steady_clock::now();
        splitter_.feed_views(chunk, [this](std::string_view line) { route_line(line); });
        queue_.push_all(queued_);
        written = write_out();
    }
    if (forwarding) forward_bell_.ring();
    return written;
}

void OutputRouter::close() {
    {
        std::lock_guard lock(mutex_);
        if (auto rest = splitter_.finish()) route_line(*rest);
        queue_.push_all(queued_);
        // The reply in hand ends with the output: what came, then END.
        if (way_ == Way::Forward) end_forward(ReplyEnd::Closed);
        write_out();
        ended_.store(true, std::memory_order_release);
        queue_.push_end();
    }
    forward_bell_.ring();
}

void OutputRouter::hand_back_locked() {
    back_.clear();
    queue_.take_lines(back_);
    for (const std::string& line : back_) {
        if (!resync_) {
            append_line(out_, line);
        } else if (discard(*resync_, line, out_)) {
            resync_.reset();
        }
    }
    if (!write_out()) throw platform::OsError("cannot write to standard output");
}

void OutputRouter::hand_back_queued() {
    std::lock_guard lock(mutex_);
    hand_back_locked();
    if (way_ == Way::Intercept) way_ = Way::Passthrough;
}

void OutputRouter::intercept() {
    std::lock_guard lock(mutex_);
    hand_back_locked();
    way_ = Way::Intercept;
}

void OutputRouter::forward() {
    std::lock_guard lock(mutex_);
    hand_back_locked();
    way_ = Way::Forward;
    forwarded_end_.reset();
    forward_rings_ = forward_bell_.rings();
    forward_heard_ = std::chrono::steady_clock::now();
}

ReplyEnd OutputRouter::await_forwarded(double timeout) {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        Clock::time_point deadline;
        {
            std::lock_guard lock(mutex_);
            if (forwarded_end_) return *forwarded_end_;
            // The wait counts from the last read of the reply, not from now:
            // this thread may come to wait long after the reply went quiet.
            deadline = forward_heard_ + std::chrono::duration_cast<Clock::duration>(Seconds(std::min(timeout, 1e9)));
        }
        const Seconds left = std::max(Seconds(0), Seconds(deadline - Clock::now()));
        const std::uint64_t rings = forward_bell_.wait_past(forward_rings_, left);
        if (rings != forward_rings_) {
            forward_rings_ = rings;
            continue;
        }
        std::lock_guard lock(mutex_);
        if (forwarded_end_) return *forwarded_end_;
        if (Clock::now() < forward_heard_ + std::chrono::duration_cast<Clock::duration>(Seconds(std::min(timeout, 1e9)))) {
            continue;  // a read came just as the wait ran out
        }
        // A silence longer than the wait: what came goes out now, without our
        // END; the rest, with the solver's own END, passes through.
        end_forward(output_ended() ? ReplyEnd::Closed : ReplyEnd::Timeout);
        if (!write_out()) throw platform::OsError("cannot write to standard output");
        return *forwarded_end_;
    }
}

void OutputRouter::end_read(bool end_mode) {
    std::lock_guard lock(mutex_);
    if (!end_mode) {
        // What is still queued waits for the next command, and nothing may overtake it.
        way_ = queue_.has_lines() ? Way::Intercept : Way::Passthrough;
        return;
    }
    way_ = Way::Passthrough;
    hand_back_locked();
}

void OutputRouter::resync(std::string_view late_command, const EndFramer& framer) {
    std::lock_guard lock(mutex_);
    const std::string name = command_head(late_command);
    if (resync_) {
        // Still out of step: this read saw none of the solver's lines.
        resync_->late.push_back(name);
    } else {
        resync_ = Resync{{name}, {}, framer, false, 0};
    }
    log_("  " + std::string(RESYNC_MARKER) + " sent after the read of '" + name +
         "' was cut short: PioSolver's output is discarded up to its reply");
    way_ = Way::Passthrough;
    hand_back_locked();
}

void OutputRouter::release() {
    std::lock_guard lock(mutex_);
    way_ = Way::Passthrough;
    forwarded_.clear();
    framer_.reset();
}


// ---- the connection ----------------------------------------------------------------------

namespace {

// The reader thread owns what it touches, so it may outlive the connection.
void start_main_reader(std::shared_ptr<platform::ByteReader> out, std::shared_ptr<OutputRouter> router) {
    std::thread([out = std::move(out), router = std::move(router)] {
        std::string buffer(64 * 1024, '\0');
        try {
            for (;;) {
                const std::size_t n = out->read(buffer.data(), buffer.size());
                if (n == 0 || !router->route(std::string_view(buffer.data(), n))) break;
            }
        } catch (const std::exception&) {
            // The output can no longer be read: end like a closed stream.
        }
        router->close();
    }).detach();
}

}  // namespace

MainSolverConnection::MainSolverConnection(const std::string& solver_path, OutputRouter::Logger log)
    : router_(std::make_shared<OutputRouter>(std::move(log))) {
    router_->intercept();  // the banner goes to the queue
    process_ = start_solver(solver_path, Lifetime::OwnInput);
    start_main_reader(process_->stdout_pipe(), router_);
}

void MainSolverConnection::forward_startup_banner() {
    collect_banner();
    // A banner line later than the collection goes to the viewer now, not
    // into the first reply.
    router_->end_read(true);
}

void MainSolverConnection::collect_banner() {
    using Clock = std::chrono::steady_clock;
    LineQueue& queue = router_->queue();
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(2.0));
    std::size_t collected = 0;
    auto forward = [&](std::string& line) {
        line += platform::kLineEnd;
        viewer_output().write(line);
        ++collected;
    };
    bool ended = false;
    while (!ended && Clock::now() < deadline) {
        LineQueue::Item item = queue.pop_for(Seconds(0.15));
        switch (item.status) {
            case LineQueue::Status::Timeout:
                if (collected > 0) ended = true;
                break;
            case LineQueue::Status::End:
                ended = true;
                break;
            case LineQueue::Status::Line:
                forward(item.line);
                break;
        }
    }
    if (collected == 0) {
        interrupt::sleep_for(Seconds(0.5));
        for (;;) {
            LineQueue::Item item = queue.try_pop();
            if (item.status != LineQueue::Status::Line) break;
            forward(item.line);
        }
    }
}

void MainSolverConnection::send(std::string_view cmd) {
    finish_forward();
    router_->intercept();
    write(cmd);
}

void MainSolverConnection::finish_forward() {
    if (!forward_pending_) return;
    forward_pending_ = false;
    try {
        router_->await_forwarded(DEFAULT_READ_TIMEOUT);
    } catch (...) {
        router_->release();
        throw;
    }
}

void MainSolverConnection::write(std::string_view cmd) {
    std::string line(text::strip(cmd));
    last_command_ = line;
    line += platform::kLineEnd;
    try {
        process_->stdin_pipe().write(line);
    } catch (...) {
        write_failed_.store(true);
        throw;
    }
}

FramedReply MainSolverConnection::read(double timeout, CutShort rest, bool end_mode) {
    LineQueue& queue = router_->queue();
    FramedReply reply;
    EndFramer framer;
    try {
        if (!end_mode) {
            // One line per read; the rest of a longer reply stays queued for the next.
            LineQueue::Item item = queue.pop_for(Seconds(std::min(10.0, timeout)));
            if (item.status == LineQueue::Status::Line) reply.lines.push_back(std::move(item.line));
            reply.how = item.status == LineQueue::Status::End       ? ReplyEnd::Closed
                        : item.status == LineQueue::Status::Timeout ? ReplyEnd::Timeout
                                                                    : ReplyEnd::End;
            router_->end_read(false);
            return reply;
        }
        reply = read_end_framed(queue, Seconds(timeout), framer, [](const std::vector<std::string>& block) {
            write_lines(viewer_output(), block, true);
        });
    } catch (...) {
        router_->release();
        throw;
    }
    // The end marker was taken by an earlier read: the reply is not late, the solver is gone.
    if (reply.how == ReplyEnd::Timeout && router_->output_ended()) reply.how = ReplyEnd::Closed;
    if (reply.how == ReplyEnd::Timeout && rest == CutShort::Resync) {
        router_->resync(last_command_, framer);
        write_marker();
        return reply;
    }
    router_->end_read(true);
    return reply;
}

void MainSolverConnection::write_marker() noexcept {
    try {
        std::string line(RESYNC_MARKER);
        line += platform::kLineEnd;
        process_->stdin_pipe().write(line);
    } catch (...) {
        // The solver is gone: nothing more will come to bring into step.
        write_failed_.store(true);
    }
}

void MainSolverConnection::forward(std::string_view cmd) {
    // The reader writes the reply the moment its END comes. The main thread
    // waits for that only before it next writes to the solver or the viewer,
    // or ends: meanwhile it reads the viewer's next line.
    finish_forward();
    router_->forward();
    try {
        write(cmd);
    } catch (...) {
        router_->release();
        throw;
    }
    forward_pending_ = true;
}

void MainSolverConnection::end_intercept(bool end_mode) { router_->end_read(end_mode); }

void MainSolverConnection::hand_back_queued() { router_->hand_back_queued(); }

bool MainSolverConnection::solver_gone() const { return router_->output_ended() || write_failed_.load(); }

}  // namespace qm
