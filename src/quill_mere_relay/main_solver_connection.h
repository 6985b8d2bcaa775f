// The connection to the main solver: its process, the reader thread that
// routes every line of its output, the start-up banner, and the sending and
// reading of commands. Also where "standard output" points at any moment.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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
// Points standard output at standard error until the guard ends.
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

// Each line of the main solver's output goes one of four ways: straight to
// standard output (passthrough); into the reply to the viewer's command in
// hand, which goes out as soon as its END has come (forward); into the queue
// while the main thread reads a reply itself (intercept); or, while the rest
// of a reply that the engine gave up on is owed, to the log up to that
// reply's END. The reader thread routes each read under one lock, which the
// main thread takes to change the way, so no line ever overtakes one that
// came before it.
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
    // The solver's lines go to the queue from now on.
    void intercept();
    // The reply to the viewer's command about to be sent is forwarded: the
    // reader frames it and writes it, then "END", once its END has come.
    void forward();
    // Waits for the forwarded reply, at most `timeout` seconds for each read
    // of the solver's output. A reply cut short by the wait goes out as far
    // as it came, without "END", and its rest passes through.
    ReplyEnd await_forwarded(double timeout);
    // A read of the queue has ended. When `hand_back`, every line still
    // queued goes out, in order, or to the owed reply while one is owed; then
    // passthrough resumes. With `owe_rest_of`, the rest of the reply to that
    // command is owed.
    void end_read(bool hand_back, std::string_view owe_rest_of = {});
    // Passthrough again, nothing written (a read that failed).
    void release();

private:
    enum class Way { Passthrough, Forward, Intercept };
    // The rest of one reply cut short: logged line by line, its complete
    // asynchronous blocks passed on, until its END.
    struct OwedReply {
        std::string command;
        EndFramer framer;
        std::size_t lines = 0;
    };
    void route_line(std::string_view line);
    // Feeds one line to the owed reply (its blocks go to `out`); true at its END.
    bool consume(OwedReply& owed, std::string_view line, std::string& out);
    void end_forward(ReplyEnd how);
    bool write_out();

    mutable std::mutex mutex_;
    LineQueue queue_;
    Way way_ = Way::Passthrough;
    std::optional<OwedReply> owed_;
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
    Consume,      // it is taken up to its END and logged, so that no later reply or line gets it
};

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
    FramedReply read(double timeout, CutShort rest, bool end_mode);
    // Sends one of the viewer's commands in END mode: the reader writes its
    // reply the moment its END comes.
    void forward(std::string_view cmd);
    // Waits until the reply forwarded last has gone out (or was cut short).
    void finish_forward();
    // A read taken straight from the queue has ended (the partial re-solve).
    void end_intercept(bool end_mode);
    // True once the solver's output has ended or a write to it has failed.
    bool solver_gone() const;
    LineQueue& queue() { return router_->queue(); }
    OutputRouter& router() { return *router_; }

private:
    void collect_banner();
    // One command line to the solver, without changing where its output goes.
    void write(std::string_view cmd);

    // Shared with the reader thread, which may outlive the connection.
    std::shared_ptr<OutputRouter> router_;
    std::unique_ptr<platform::Process> process_;
    std::string last_command_;  // what an owed reply answers
    std::atomic<bool> write_failed_{false};
    bool forward_pending_ = false;  // the reader still frames a forwarded reply
};

}  // namespace qm
