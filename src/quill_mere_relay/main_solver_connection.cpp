#include "quill_mere_relay/main_solver_connection.h"

#include <algorithm>
#include <thread>

#include "quill_mere_relay/solver_process.h"
#include "text/text.h"

namespace qm {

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
        give_up_reply(framer, !reply.lines.empty(), true);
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
    router_->forward(cmd);
    try {
        write(cmd);
    } catch (...) {
        router_->release();
        throw;
    }
    forward_pending_ = true;
}

void MainSolverConnection::end_intercept(bool end_mode) { router_->end_read(end_mode); }

void MainSolverConnection::give_up_reply(const EndFramer& framer, bool begun, bool end_mode) {
    if (!end_mode) {
        router_->end_read(false);  // before END mode the rest waits in the queue for the viewer
        return;
    }
    router_->resync(last_command_, framer, begun);
    write_marker();
}

std::optional<std::string> MainSolverConnection::bring_into_step(double timeout) {
    finish_forward();
    if (!router_->owes_replies()) return std::nullopt;
    if (router_->expect_marker()) write_marker();
    return router_->await_in_step(timeout);
}

void MainSolverConnection::hand_back_queued() { router_->hand_back_queued(); }

bool MainSolverConnection::solver_gone() const { return router_->output_ended() || write_failed_.load(); }

}  // namespace qm
