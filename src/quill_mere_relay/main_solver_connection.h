// The connection to the main solver: its process, the reader thread that
// routes every line of its output, the start-up banner, and the sending and
// reading of commands. Also where "standard output" points at any moment.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sync.h"
#include "platform/platform.h"
#include "quill_mere_relay/reply_framing.h"
#include "text/text.h"

namespace qm {

// ---- standard output as the relay sees it -------------------------------------

// The stream that "standard output" means at this moment: the real standard
// output, or standard error while a prune command runs. Looked up at every
// write, by every thread.
platform::ByteWriter& viewer_output();
// Points standard output at standard error until the guard ends; writes
// there never wait for the stream (see standard_error_unblocked).
class StdoutToStderr {
public:
    StdoutToStderr();
    ~StdoutToStderr();
    StdoutToStderr(const StdoutToStderr&) = delete;
    StdoutToStderr& operator=(const StdoutToStderr&) = delete;

private:
    platform::ByteWriter* saved_;
};
// For tests: where standard output goes (nullptr: the real one).
void set_viewer_output_for_tests(platform::ByteWriter* out);

// ---- where the main solver's output goes ------------------------------------

// Each line of the main solver's output goes one of three ways: straight to
// standard output (passthrough); into the reply to the viewer's command in
// hand, which goes out as soon as its END has come (forward); or into the
// queue while the main thread reads a reply itself (intercept). While the
// stream is out of step after a read cut short, every line is discarded
// first, up to the reply to the marker command sent after that read. The
// reader thread routes each read under one lock, which the main thread takes
// to change the way, so no line ever overtakes one that came before it.
class OutputRouter {
public:
    using Logger = std::function<void(std::string_view)>;
    explicit OutputRouter(Logger log) : log_(std::move(log)) {}
    OutputRouter(const OutputRouter&) = delete;
    OutputRouter& operator=(const OutputRouter&) = delete;

    LineQueue& queue() { return queue_; }

    // ---- reader thread
    // Routes the lines of one read of the solver's output. False once
    // standard output cannot be written.
    bool route(std::string_view chunk);
    // The output has ended (or can no longer be read): routes an unfinished
    // last line, ends a forwarded reply and queues the end marker.
    void close();
    bool output_ended() const { return ended_.load(std::memory_order_acquire); }

    // ---- main thread
    // The next command's reply goes to the queue. Lines still queued from an
    // earlier reply go out first: none is ever read as part of a later reply.
    void intercept();
    // The reply to the viewer's command about to be sent is forwarded: the
    // reader frames it and writes it, then "END", once its END has come.
    // Lines still queued go out first, as for intercept.
    void forward();
    // Waits for the forwarded reply, at most `timeout` seconds for each read
    // of the solver's output. A reply cut short by the wait goes out as far
    // as it came, without "END", and its rest passes through.
    ReplyEnd await_forwarded(double timeout);
    // A read of the queue has ended. In END mode every line still queued goes
    // out, in order, and passthrough resumes. Before END mode a reply has no
    // end to read up to: the rest of a longer one stays queued, later lines
    // queue behind it, and the next command hands them all out first.
    void end_read(bool end_mode);
    // An END-mode read of the queue was cut short by its wait; the marker
    // command is about to be sent. Until the reply to the last marker sent
    // has ended, every line is discarded and logged, but for complete
    // asynchronous blocks, which go out; `framer` is the read's own, so a
    // block it had opened goes out whole when it ends. Passthrough resumes.
    void resync(std::string_view late_command, const EndFramer& framer);
    // Lines still queued go out now, in order (the viewer's next line has come).
    void hand_back_queued();
    // Passthrough again, nothing written (a read that failed).
    void release();

private:
    enum class Way { Passthrough, Forward, Intercept };
    // The stream while it is out of step: one marker is owed per read cut
    // short, each named by the command whose reply was late.
    struct Resync {
        std::deque<std::string> late;  // oldest first; empty once the last marker is answered
        std::string last;              // the command named once its marker's reply has come
        EndFramer framer;
        bool in_marker_reply = false;  // a marker's "is_ready ok!" came: its END follows
        std::size_t discarded = 0;
    };
    void route_line(std::string_view line);
    // Takes one line while out of step (complete blocks go to `out`); true
    // once the stream is in step again.
    bool discard(Resync& r, std::string_view line, std::string& out);
    // Every line still queued goes out, or to the discard while out of step.
    void hand_back_locked();
    void end_forward(ReplyEnd how);
    bool write_out();

    mutable std::mutex mutex_;
    LineQueue queue_;
    Way way_ = Way::Passthrough;
    std::optional<Resync> resync_;
    text::LineSplitter splitter_;       // the reader's
    std::string out_;                   // what one read sends to standard output
    std::vector<std::string> queued_;   // what one read queues
    std::vector<std::string> back_;     // what a read of the queue left there
    EndFramer framer_;                  // of the forwarded reply
    std::string forwarded_;             // the forwarded reply so far
    std::optional<ReplyEnd> forwarded_end_;
    Doorbell forward_bell_;             // rung by each read while a reply is forwarded
    std::uint64_t forward_rings_ = 0;
    std::chrono::steady_clock::time_point forward_heard_;  // the forwarded reply's last read
    std::atomic<bool> ended_{false};
    Logger log_;
};

// ---- the connection ----------------------------------------------------------

// What becomes of the rest of a reply whose read was cut short by its wait.
enum class CutShort {
    PassThrough,  // it reaches the viewer side when it comes (the viewer's own commands)
    Resync,       // the stream is brought back into step: no later reply or line gets any of it
};

// The command sent after a read cut short; the stream is in step again once
// its reply has come, since the solver answers in order.
inline constexpr std::string_view RESYNC_MARKER = "is_ready";

// The main solver's process and the routing of its output. Used from the
// main thread only; the reader thread it starts works on the router alone.
class MainSolverConnection {
public:
    // Starts the solver and its reader; the solver's first lines go to the
    // queue, for the banner.
    MainSolverConnection(const std::string& solver_path, OutputRouter::Logger log);
    MainSolverConnection(const MainSolverConnection&) = delete;
    MainSolverConnection& operator=(const MainSolverConnection&) = delete;

    // Collects the start-up banner and writes it to standard output; then
    // passthrough, a banner line later than the collection going out too.
    void forward_startup_banner();
    // One command; its reply goes to the queue.
    void send(std::string_view cmd);
    // Reads the reply to the command sent last; before END mode one line.
    // In END mode, a read that `rest` asks to resync and that its wait cuts
    // short sends the marker command, and the stream is discarded up to its reply.
    FramedReply read(double timeout, CutShort rest, bool end_mode);
    // Sends one of the viewer's commands in END mode: the reader writes its
    // reply the moment its END comes.
    void forward(std::string_view cmd);
    // Waits until the reply forwarded last has gone out (or was cut short).
    void finish_forward();
    // A read taken straight from the queue has ended (the partial re-solve).
    void end_intercept(bool end_mode);
    // Lines still queued from an earlier reply go out now, in order.
    void hand_back_queued();
    // True once the solver's output has ended or a write to it has failed.
    bool solver_gone() const;
    LineQueue& queue() { return router_->queue(); }

private:
    void collect_banner();
    // One command line to the solver, without changing where its output goes.
    void write(std::string_view cmd);
    // The marker command after a read cut short; a failed write means the solver is gone.
    void write_marker() noexcept;

    // Shared with the reader thread, which may outlive the connection.
    std::shared_ptr<OutputRouter> router_;
    std::unique_ptr<platform::Process> process_;
    std::string last_command_;  // what a late reply answers
    std::atomic<bool> write_failed_{false};
    bool forward_pending_ = false;  // the reader still frames a forwarded reply
};

}  // namespace qm
