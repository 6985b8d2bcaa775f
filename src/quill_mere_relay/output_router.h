// Where the main solver's output goes: standard output as the relay sees it
// at any moment, and the router that gives each line of the solver's output
// to the reply that owns it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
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

// The command sent to bring the stream back into step; the solver answers in
// command order, so the stream is in step once its reply has come.
inline constexpr std::string_view RESYNC_MARKER = "is_ready";

// Each reply of the main solver goes to whoever sent its command, in command
// order. While no reply is owed elsewhere, a line goes straight to standard
// output (passthrough) or into the queue while the main thread reads a reply
// itself (intercept). Replies owed elsewhere are kept in command order: a
// reply of the viewer's goes to the viewer, framed; a reply given up (its
// read was cut short) reaches nobody; and the reply to a marker sent after it
// brings the stream back into step, however many replies never came. That
// reply is the line "is_ready ok!" itself (trailing white space aside) where
// a reply begins; a line that only holds the text is a line of the reply in
// front. Asynchronous blocks, and the solve's lone "SOLVER: " lines while a
// reply is given up, go out as they come, but never ahead of an
// "is_ready ok!" line whose owner is not known yet. The reader thread routes
// each read under one lock, which the main thread takes to change the way,
// so no line ever overtakes one that came before it.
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
    // last line, ends every reply owed to the viewer and queues the end marker.
    void close();
    bool output_ended() const { return ended_.load(std::memory_order_acquire); }

    // ---- main thread
    // The next command's reply goes to the queue. Lines still queued from an
    // earlier reply go out first: none is ever read as part of a later reply.
    void intercept();
    // One of the viewer's commands is about to be sent: its reply goes to the
    // viewer, held until its END and then written whole with "END", once
    // every reply owed before it has ended. Lines still queued go out first.
    void forward(std::string_view command);
    // Waits for the forwarded reply, at most `timeout` seconds for each read
    // of the solver's output. A reply cut short by the wait goes out as far
    // as it came, without "END"; it is still owed, and its rest goes to the
    // viewer as it comes, up to its own END.
    ReplyEnd await_forwarded(double timeout);
    // A read of the queue has ended. In END mode every line still queued goes
    // out, in order, and passthrough resumes. Before END mode a reply has no
    // end to read up to: the rest of a longer one stays queued, later lines
    // queue behind it, and the next command hands them all out first.
    void end_read(bool end_mode);
    // An END-mode read of the queue was cut short by its wait; the marker
    // command is about to be sent. The rest of the reply reaches nobody (each
    // line is logged), and the stream is in step once the marker's reply has
    // come. `framer` is the read's own, so a block it had opened goes out
    // whole; `begun` tells that the read took a line of the reply. Passthrough
    // resumes for what no reply owns.
    void resync(std::string_view late_command, const EndFramer& framer, bool begun);
    // True while a reply is owed elsewhere than to the queue: the viewer's,
    // one given up, or a marker's.
    bool owes_replies() const;
    // Before a prune: notes a marker after every reply still owed, unless the
    // last one owed is a marker's already; true when the marker must be sent.
    bool expect_marker();
    // Waits until every reply owed has ended, at most `timeout` seconds for
    // each read of the solver's output; nullopt once in step (or once the
    // output has ended). When the wait runs out, every reply still owed to
    // the viewer is closed with "END" and given up like a late reply; gives
    // the command whose reply did not come: the one in front, or the marker
    // command when the marker's reply is all that is owed.
    std::optional<std::string> await_in_step(double timeout);
    // Lines still queued go out now, in order (the viewer's next line has come).
    void hand_back_queued();
    // Passthrough again, nothing written (a read that failed).
    void release();

private:
    enum class Way { Passthrough, Intercept };
    // A reply owed elsewhere than to the queue, in command order.
    struct Owed {
        enum class To { Viewer, Nobody, Marker };
        To to;
        std::string name;   // the command as the log names it; a marker's: the command it follows
        bool is_ready;      // the reply is the one that "is_ready" gets
        bool held = false;  // the viewer's reply the main thread waits for: written whole at its END
    };
    // The line "is_ready ok!" at the start of a reply, while a reply owed
    // before that of the first is_ready owed may never come. The next line
    // tells: the reply's END makes it the is_ready's reply; any other line
    // makes it the first line of the reply in front. What the solve writes
    // meanwhile waits behind it, so that nothing overtakes it.
    struct MaybeReady {
        std::size_t index;  // of the is_ready's reply in owed_
        std::string line;
        struct Behind {
            bool block;        // a complete block, as written; else a lone "SOLVER: " line
            std::string text;
        };
        std::vector<Behind> behind;  // in stream order
    };

    void route_line(std::string_view line);
    void reply_line(std::string_view line);
    void reply_end();
    // The reply in front takes a line.
    void give(const Owed& owed, std::string_view line);
    // A lone line of the running solve: the viewer's reply in front takes
    // it, else it goes out as it comes.
    void solve_line(std::string_view line);
    // The undecided "is_ready ok!" line goes to the reply now in front, and
    // what waited behind it follows.
    void place_undecided();
    // The reply in front has ended.
    void finish_front();
    // A held reply goes out as far as it came; `how` tells the waiting thread why.
    void release_held(Owed& owed, ReplyEnd how);
    // The viewer's reply ends here: what was held, then "END".
    void close_viewer_reply(Owed& owed, ReplyEnd how);
    void late_line(const std::string& command, std::string_view line);
    bool out_of_step() const;
    void note_in_step_if_so();
    // Every line still queued goes out, in order.
    void hand_back_locked();
    bool write_out();
    // Waits until `done` (tested under the lock) holds or `timeout` seconds
    // pass without a read of the solver's output; true when it held.
    template <class Done>
    bool wait_for(Done done, double timeout);

    mutable std::mutex mutex_;
    LineQueue queue_;
    Way way_ = Way::Passthrough;
    text::LineSplitter splitter_;       // the reader's
    std::string out_;                   // what one read sends to standard output
    std::vector<std::string> queued_;   // what one read queues
    std::vector<std::string> back_;     // what a read of the queue left there

    std::deque<Owed> owed_;
    EndFramer framer_;                  // of the owed replies' stream
    bool begun_ = false;                // a line of the reply in front has come
    std::optional<MaybeReady> maybe_ready_;
    bool was_out_of_step_ = false;
    std::size_t late_lines_ = 0;        // discarded since the stream went out of step
    std::string held_;                  // the held reply so far
    std::optional<ReplyEnd> held_end_;  // how the held reply ended

    Doorbell bell_;                     // rung by each read while a reply is owed
    std::uint64_t rings_seen_ = 0;
    std::chrono::steady_clock::time_point heard_;  // the last such read
    std::atomic<bool> ended_{false};
    Logger log_;
};

}  // namespace qm
