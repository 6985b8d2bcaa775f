#include "quill_mere_relay/output_router.h"

#include <algorithm>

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

// ---- where the main solver's output goes ---------------------------------------------

namespace {

// A line of solver output as the log shows it: long strategy lines cut.
std::string log_excerpt(std::string_view line) {
    const std::string_view head = text::first_chars(line, 200);
    if (head.size() == line.size()) return std::string(line);
    return std::string(head) + "... (" + std::to_string(line.size()) + " bytes)";
}

constexpr std::string_view kReadyReply = "is_ready ok!";
// The late lines that one discard writes to the log; the rest are counted.
constexpr std::size_t kLateLinesLogged = 40;

bool is_ready_command(std::string_view command) {
    const auto words = text::split_ws(command);
    return !words.empty() && words.front() == RESYNC_MARKER;
}

// A lone line of a running solve ("SOLVER: started"), written apart from the replies.
bool is_solver_line(std::string_view line) { return line.starts_with("SOLVER: "); }

// The reply that "is_ready" gets: that line alone, whatever blanks trail it.
bool is_ready_reply(std::string_view line) { return text::rstrip(line) == kReadyReply; }

}  // namespace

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

void OutputRouter::route_line(std::string_view line) {
    if (owed_.empty()) {
        if (way_ == Way::Intercept) {
            queued_.emplace_back(line);
        } else {
            append_line(out_, line);
        }
        return;
    }
    switch (framer_.feed(line)) {
        case EndFramer::Event::Held: break;
        // A block belongs to no reply: it goes out when it is complete.
        case EndFramer::Event::Block:
            if (maybe_ready_) {
                std::string text;
                append_block(text, framer_.block());
                maybe_ready_->behind.push_back({true, std::move(text)});
            } else {
                append_block(out_, framer_.block());
            }
            break;
        case EndFramer::Event::End: reply_end(); break;
        case EndFramer::Event::Line: reply_line(line); break;
    }
}

void OutputRouter::reply_line(std::string_view line) {
    const bool solver_line = is_solver_line(line);
    if (maybe_ready_) {
        if (solver_line) {
            maybe_ready_->behind.push_back({false, std::string(line)});
            return;
        }
        // More than "is_ready ok!": it was the first line of the reply in front.
        place_undecided();
    }
    if (solver_line) {
        solve_line(line);
        return;
    }
    const Owed& front = owed_.front();
    if (!begun_) {
        if (is_ready_reply(line)) {
            const auto ready = std::find_if(owed_.begin(), owed_.end(), [](const Owed& o) { return o.is_ready; });
            if (ready != owed_.end() && ready != owed_.begin()) {
                maybe_ready_ = MaybeReady{static_cast<std::size_t>(ready - owed_.begin()), std::string(line), {}};
                return;
            }
        } else if (front.to == Owed::To::Marker) {
            // A marker's reply begins with its "is_ready ok!": this is late output.
            late_line(front.name, line);
            return;
        }
    }
    give(front, line);
    begun_ = true;
}

void OutputRouter::reply_end() {
    if (maybe_ready_) {
        // The is_ready's reply, whole: the replies owed before it never came.
        for (std::size_t i = 0; i < maybe_ready_->index; ++i) {
            Owed& missing = owed_.front();
            log_("  PioSolver never answered '" + missing.name + "'");
            if (missing.to == Owed::To::Viewer) close_viewer_reply(missing, ReplyEnd::End);
            owed_.pop_front();
        }
        begun_ = false;
        place_undecided();
    } else if (!begun_ && owed_.front().to == Owed::To::Marker) {
        late_line(owed_.front().name, "END");
        return;
    }
    finish_front();
}

void OutputRouter::give(const Owed& owed, std::string_view line) {
    switch (owed.to) {
        case Owed::To::Viewer: append_line(owed.held ? held_ : out_, line); break;
        case Owed::To::Nobody: late_line(owed.name, line); break;
        case Owed::To::Marker:
            if (begun_) late_line(owed.name, line);  // after its "is_ready ok!"
            break;
    }
}

void OutputRouter::solve_line(std::string_view line) {
    // The solve's own lines begin no reply, and a reply given up keeps none of them.
    const Owed& front = owed_.front();
    if (front.to == Owed::To::Viewer) {
        give(front, line);
    } else {
        append_line(out_, line);
    }
}

void OutputRouter::place_undecided() {
    MaybeReady undecided = std::move(*maybe_ready_);
    maybe_ready_.reset();
    give(owed_.front(), undecided.line);
    begun_ = true;
    for (const MaybeReady::Behind& b : undecided.behind) {
        if (b.block) {
            out_ += b.text;
        } else {
            solve_line(b.text);
        }
    }
}

void OutputRouter::finish_front() {
    Owed& front = owed_.front();
    switch (front.to) {
        case Owed::To::Viewer: close_viewer_reply(front, ReplyEnd::End); break;
        case Owed::To::Nobody: late_line(front.name, "END"); break;
        case Owed::To::Marker: break;
    }
    owed_.pop_front();
    begun_ = false;
    note_in_step_if_so();
}

void OutputRouter::release_held(Owed& owed, ReplyEnd how) {
    if (!owed.held) return;
    if (out_.empty()) {
        out_.swap(held_);  // a large reply is not copied once more
    } else {
        out_ += held_;
        held_.clear();
    }
    owed.held = false;
    held_end_ = how;
}

void OutputRouter::close_viewer_reply(Owed& owed, ReplyEnd how) {
    release_held(owed, how);
    append_line(out_, "END");
}

void OutputRouter::late_line(const std::string& command, std::string_view line) {
    if (++late_lines_ <= kLateLinesLogged) log_("  late reply to '" + command + "': " + log_excerpt(line));
}

bool OutputRouter::out_of_step() const {
    return std::any_of(owed_.begin(), owed_.end(), [](const Owed& o) { return o.to != Owed::To::Viewer; });
}

void OutputRouter::note_in_step_if_so() {
    if (!was_out_of_step_ || out_of_step()) return;
    std::string msg = "  PioSolver is in step again (" + std::to_string(late_lines_) + " late lines discarded";
    if (late_lines_ > kLateLinesLogged) {
        msg += ", " + std::to_string(late_lines_ - kLateLinesLogged) + " of them not logged";
    }
    log_(msg + ")");
    was_out_of_step_ = false;
    late_lines_ = 0;
}

bool OutputRouter::route(std::string_view chunk) {
    bool written = false;
    bool watched = false;  // the main thread waits only while a reply is owed
    {
        std::lock_guard lock(mutex_);
        watched = !owed_.empty();
        if (watched) heard_ = std::chrono::steady_clock::now();
        splitter_.feed_views(chunk, [this](std::string_view line) { route_line(line); });
        queue_.push_all(queued_);
        written = write_out();
    }
    if (watched) bell_.ring();
    return written;
}

void OutputRouter::close() {
    {
        std::lock_guard lock(mutex_);
        if (auto rest = splitter_.finish()) route_line(*rest);
        queue_.push_all(queued_);
        if (maybe_ready_) place_undecided();
        // Every reply owed to the viewer ends with the output: what came, then END.
        for (Owed& owed : owed_) {
            if (owed.to == Owed::To::Viewer) close_viewer_reply(owed, ReplyEnd::Closed);
        }
        owed_.clear();
        write_out();
        ended_.store(true, std::memory_order_release);
        queue_.push_end();
    }
    bell_.ring();
}

void OutputRouter::hand_back_locked() {
    back_.clear();
    queue_.take_lines(back_);
    for (const std::string& line : back_) append_line(out_, line);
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

void OutputRouter::forward(std::string_view command) {
    std::lock_guard lock(mutex_);
    hand_back_locked();
    if (owed_.empty()) {
        framer_.reset();  // a new stream of replies
        begun_ = false;
    }
    owed_.push_back(Owed{Owed::To::Viewer, command_head(command), is_ready_command(command), true});
    held_.clear();
    held_end_.reset();
    way_ = Way::Passthrough;
    heard_ = std::chrono::steady_clock::now();
    rings_seen_ = bell_.rings();
}

template <class Done>
bool OutputRouter::wait_for(Done done, double timeout) {
    using Clock = std::chrono::steady_clock;
    const auto wait = std::chrono::duration_cast<Clock::duration>(Seconds(std::min(timeout, 1e9)));
    for (;;) {
        Clock::time_point deadline;
        {
            std::lock_guard lock(mutex_);
            if (done()) return true;
            // The wait counts from the last read, not from now: this thread
            // may come to wait long after the output went quiet.
            deadline = heard_ + wait;
        }
        const Seconds left = std::max(Seconds(0), Seconds(deadline - Clock::now()));
        const std::uint64_t rings = bell_.wait_past(rings_seen_, left);
        if (rings != rings_seen_) {
            rings_seen_ = rings;
            continue;
        }
        std::lock_guard lock(mutex_);
        if (done()) return true;
        if (Clock::now() < heard_ + wait) continue;  // a read came just as the wait ran out
        return false;
    }
}

ReplyEnd OutputRouter::await_forwarded(double timeout) {
    const bool ended = wait_for([this] { return held_end_.has_value(); }, timeout);
    std::lock_guard lock(mutex_);
    if (ended) return *held_end_;
    // A silence longer than the wait: what came goes out now, without our
    // END; the rest is still the viewer's, up to the solver's own END.
    for (Owed& owed : owed_) release_held(owed, ReplyEnd::Timeout);
    if (!held_end_) held_end_ = ReplyEnd::Timeout;
    if (!write_out()) throw platform::OsError("cannot write to standard output");
    return *held_end_;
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

void OutputRouter::resync(std::string_view late_command, const EndFramer& framer, bool begun) {
    std::lock_guard lock(mutex_);
    const std::string name = command_head(late_command);
    if (owed_.empty()) {
        // The stream goes on from where the read left it.
        framer_ = framer;
        begun_ = begun;
    }
    owed_.push_back(Owed{Owed::To::Nobody, name, is_ready_command(late_command)});
    owed_.push_back(Owed{Owed::To::Marker, name, true});
    was_out_of_step_ = true;
    log_("  " + std::string(RESYNC_MARKER) + " sent after the read of '" + name +
         "' was cut short: PioSolver's output is discarded up to its reply");
    way_ = Way::Passthrough;
    // What the read left queued is the rest of its reply, or came after it.
    back_.clear();
    queue_.take_lines(back_);
    for (const std::string& line : back_) route_line(line);
    if (!write_out()) throw platform::OsError("cannot write to standard output");
}

bool OutputRouter::owes_replies() const {
    std::lock_guard lock(mutex_);
    return !owed_.empty();
}

bool OutputRouter::expect_marker() {
    std::lock_guard lock(mutex_);
    if (owed_.empty()) return false;
    if (owed_.back().to == Owed::To::Marker) {
        log_("  the prune waits for the reply to the " + std::string(RESYNC_MARKER) + " sent after '" +
             owed_.back().name + "'");
        return false;
    }
    log_("  " + std::string(RESYNC_MARKER) + " sent before the prune: PioSolver still owes the reply to '" +
         owed_.front().name + "'");
    owed_.push_back(Owed{Owed::To::Marker, owed_.back().name, true});
    was_out_of_step_ = true;
    return true;
}

std::optional<std::string> OutputRouter::await_in_step(double timeout) {
    {
        std::lock_guard lock(mutex_);
        heard_ = std::chrono::steady_clock::now();
        rings_seen_ = bell_.rings();
    }
    if (wait_for([this] { return owed_.empty(); }, timeout)) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (owed_.empty()) return std::nullopt;
    // All that is owed is the reply to the relay's own is_ready.
    std::string first = owed_.front().to == Owed::To::Marker ? std::string(RESYNC_MARKER) : owed_.front().name;
    // The viewer's replies end here; what comes later of them reaches nobody.
    for (Owed& owed : owed_) {
        if (owed.to != Owed::To::Viewer) continue;
        close_viewer_reply(owed, ReplyEnd::End);
        owed.to = Owed::To::Nobody;
    }
    log_("  PioSolver did not answer '" + first + "' in time: the replies still owed are discarded when they come");
    if (!write_out()) throw platform::OsError("cannot write to standard output");
    return first;
}

void OutputRouter::release() {
    std::lock_guard lock(mutex_);
    way_ = Way::Passthrough;
    // A held reply whose command never reached the solver, or that cannot be written.
    if (!owed_.empty() && owed_.back().held) owed_.pop_back();
    held_.clear();
}

}  // namespace qm
