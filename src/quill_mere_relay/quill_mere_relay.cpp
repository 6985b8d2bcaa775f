/*
 * Relays commands between a viewer on standard input and output and a solver run as a child
 * process, and answers the quill_mere_prune_ commands itself by running a pruning engine. The run
 * loop splits input into lines, notes the tree and node they name, then forwards each line or
 * starts a prune. One detached thread reads the solver's output and gives every chunk to
 * OutputRouter, whose mode, guarded by a mutex, sends lines to the viewer, to a queue, or into a
 * reply being collected. That mode has to be set before the command is written, or the reply's
 * first lines go the wrong way.
 */
#include "quill_mere_relay/quill_mere_relay.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

#include "common/fs.h"
#include "quill_mere_relay/pruning/turn_pruner.h"
#include "text/text.h"
#include "vandry_paths.h"

namespace qm {

// ---- node ids -------------------------------------------------------------------

const std::array<std::string, 52> ALL_CARDS = [] {
    // The rank is the outer loop and the suit the inner one, so a card's index is 4 * rank + suit:
    // "2c" is 0, "Th" is 4 * 8 + 2 = 34 and "As" is 51.
    std::array<std::string, 52> cards;
    const std::string_view ranks = "23456789TJQKA", suits = "cdhs";
    std::size_t i = 0;
    for (char r : ranks) {
        for (char s : suits) cards[i++] = std::string{r, s};
    }
    return cards;
}();

// Case matters and the length must be exactly two: "Th" is a card, while "th", "TH" and "10h" are
// not. This is what tells cards from the action tokens in a node id.
bool _is_card(std::string_view tok) noexcept {
    return tok.size() == 2 && std::string_view("AKQJT98765432").find(tok[0]) != std::string_view::npos &&
           std::string_view("cdhs").find(tok[1]) != std::string_view::npos;
}

// Counts the card tokens after the root: none means flop, one means turn, two or more mean river.
// The returned root is the id cut just behind its last card, so "r:0:c:c:Ah:b20" gives "turn" with
// "r:0:c:c:Ah". On the flop there is no card to cut at, hence no root.
StreetInfo _street_of(std::string_view node_id) {
    const auto tokens = text::split_on(node_id, ':');
    std::size_t cards = 0, last = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (_is_card(tokens[i])) {
            ++cards;
            last = i;
        }
    }
    if (cards == 0) return {"flop", std::nullopt};
    // The tokens are views into node_id, so subtracting the data pointers gives the card's offset
    // in the id; the 2 adds the card itself.
    std::string root(node_id.substr(0, static_cast<std::size_t>(tokens[last].data() - node_id.data()) + 2));
    return {cards == 1 ? "turn" : "river", std::move(root)};
}

// Cuts behind the first card, where _street_of cuts behind the last. For "r:0:c:Ah:c:2d" this
// gives "r:0:c:Ah", while _street_of gives the whole id. Without a card the result is empty.
std::optional<std::string> QuillmereRelay::_get_turn_root(std::string_view node_id) {
    for (std::string_view tok : text::split_on(node_id, ':')) {
        if (_is_card(tok)) return std::string(node_id.substr(0, static_cast<std::size_t>(tok.data() - node_id.data()) + 2));
    }
    return std::nullopt;
}

// ---- standard output as the relay sees it ----------------------------------------------

namespace {

// Null means that no redirection is set. Both pointers are atomic because the thread reading the
// solver's output looks them up while the command thread may be swapping them.
std::atomic<platform::ByteWriter*> g_viewer_out{nullptr};
std::atomic<platform::ByteWriter*> g_test_out{nullptr};

// Type name and text of an error, the "trace" that the log keeps with it.
std::string error_trace(const std::exception& e) {
    // The argument is a reference to a polymorphic class, so typeid names the type that was
    // thrown, not std::exception.
    const char* name = typeid(e).name();
#if defined(__GNUG__)
    int status = 0;
    // The demangled name is allocated with malloc and belongs to the caller, hence the free below
    // once it has been copied. If demangling fails, the raw name is used.
    char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string type = status == 0 && demangled ? demangled : name;
    std::free(demangled);
#else
    std::string type = name;
#endif
    return "Traceback: " + type + ": " + e.what();
}

// An answer line is one line: a line break inside an error text becomes a blank.
std::string one_line(std::string_view s) { return text::replace_line_breaks(s, " "); }

void append_line(std::string& out, std::string_view line) {
    out += line;
    out += platform::kLineEnd;
}

// Lines, then "END" when `add_end`, as one write.
void write_lines(platform::ByteWriter& out, const std::vector<std::string>& lines, bool add_end) {
    std::string buffer;
    for (const auto& l : lines) append_line(buffer, l);
    if (add_end) append_line(buffer, "END");
    out.write(buffer);
}

void append_block(std::string& out, const std::vector<std::string>& block) {
    for (const auto& l : block) append_line(out, l);
    append_line(out, "END");
}

}  // namespace

// The target is looked up at each call, with the stderr redirection ahead of the test writer and
// that ahead of standard output. Call it for each write rather than keeping the reference, or a
// StdoutToStderr that starts later has no effect on it.
platform::ByteWriter& viewer_output() {
    if (auto* v = g_viewer_out.load()) return *v;
    if (auto* t = g_test_out.load()) return *t;
    return platform::standard_output();
}

// While such an object lives, whatever is written through viewer_output() goes to standard error,
// from the reader thread as well, since the pointer is shared by the whole process. The earlier
// pointer is kept and put back, so nested objects work as long as they end in reverse order.
StdoutToStderr::StdoutToStderr() : saved_(g_viewer_out.exchange(&platform::standard_error())) {}
StdoutToStderr::~StdoutToStderr() { g_viewer_out.store(saved_); }

void set_viewer_output_for_tests(platform::ByteWriter* out) { g_test_out.store(out); }

// ---- errors of the main-solver link ----------------------------------------------------

namespace {
// A command as an error text names it: a set_strategy line carries thousands
// of numbers, so only its head is shown.
std::string command_head(std::string_view command) {
    const std::string_view s = text::strip(command);
    const std::string_view head = text::first_chars(s, 60);
    // Equal sizes mean that nothing was cut, so the dots appear only on a shortened command.
    return head.size() == s.size() ? std::string(s) : std::string(head) + "...";
}
}  // namespace

ExtraSolverLate::ExtraSolverLate(std::string_view command)
    : std::runtime_error("the extra solver did not answer '" + command_head(command) + "' in time") {}

// The text sits in a member of this class, and _handle_prune has a separate catch clause for the
// type. A handler added elsewhere should name it too instead of counting on the std::exception
// clause.
MainSolverLate::MainSolverLate(std::string_view command)
    : message_("PioSolver did not answer '" + command_head(command) +
               "' in time: pruning stopped, nothing more was changed") {}

// ---- reply framing ----------------------------------------------------------------------

EndFramer::Event EndFramer::feed(std::string_view line) {
    // Sorts reply lines and keeps "SOLVER:" blocks apart from them. An END inside a block closes
    // just the block, and the next END outside one closes the reply. The lines a, SOLVER:, x, END,
    // b, END give Line, Held, Held, Block, Line, End. This test comes before the in_block_ one so
    // that a second "SOLVER:" restarts the block.
    if (line == "SOLVER:") {
        block_.clear();  // an open block is discarded
        block_.emplace_back(line);
        in_block_ = true;
        return Event::Held;
    }
    if (in_block_) {
        if (line == "END") {
            in_block_ = false;
            return Event::Block;
        }
        block_.emplace_back(line);
        return Event::Held;
    }
    return line == "END" ? Event::End : Event::Line;
}

// The timeout applies to each line, not to the whole reply: a solver that keeps printing is never
// late. On a timeout or a closed output the lines received so far are still returned, and `how`
// tells the caller that the reply is incomplete. Blocks go to on_block as they complete, or are
// dropped when it is empty.
FramedReply read_end_framed(LineQueue& queue, Seconds timeout, const BlockSink& on_block) {
    EndFramer framer;
    FramedReply reply;
    for (;;) {
        LineQueue::Item item = queue.pop_for(timeout);
        if (item.status == LineQueue::Status::Timeout) {
            reply.how = ReplyEnd::Timeout;
            return reply;
        }
        if (item.status == LineQueue::Status::End) {
            reply.how = ReplyEnd::Closed;
            return reply;
        }
        switch (framer.feed(item.line)) {
            // The line may be moved out here because feed() has already looked at it and keeps
            // copies of the lines it holds.
            case EndFramer::Event::Line: reply.lines.push_back(std::move(item.line)); break;
            case EndFramer::Event::Block:
                if (on_block) on_block(framer.block());
                break;
            case EndFramer::Event::End: return reply;
            case EndFramer::Event::Held: break;
        }
    }
}

namespace {

// A line of solver output as the log shows it: long strategy lines cut.
std::string log_excerpt(std::string_view line) {
    const std::string_view head = text::first_chars(line, 200);
    if (head.size() == line.size()) return std::string(line);
    return std::string(head) + "... (" + std::to_string(line.size()) + " bytes)";
}

}  // namespace

// ---- where the main solver's output goes ---------------------------------------------

bool OutputRouter::consume(OwedReply& owed, std::string_view line, std::string& out) {
    // Handles one line of a reply nobody waits for any more and returns true once its END has
    // come. Plain lines are dropped and leave only a log entry, but "SOLVER:" blocks still go to
    // the viewer, as they are no part of the reply.
    switch (owed.framer.feed(line)) {
        case EndFramer::Event::Line:
            ++owed.lines;
            log_("  late reply to '" + owed.command + "': " + log_excerpt(line));
            return false;
        case EndFramer::Event::Block: append_block(out, owed.framer.block()); return false;
        case EndFramer::Event::Held: return false;
        case EndFramer::Event::End:
            log_("  late reply to '" + owed.command + "' ended (" + std::to_string(owed.lines) + " lines discarded)");
            return true;
    }
    return false;
}

// Moves the collected reply behind whatever out_ already holds, so blocks that completed earlier
// stay ahead of it. The caller holds mutex_ and still has to call write_out(). Afterwards the
// router is in passthrough and forwarded_end_ holds the result that await_forwarded looks for.
void OutputRouter::end_forward(ReplyEnd how) {
    if (out_.empty()) {
        out_.swap(forwarded_);  // a large reply is not copied once more
    } else {
        out_ += forwarded_;
    }
    // After a timeout the solver's own END is still to come and will pass through. In the other
    // cases nothing further brings one: the solver's END was consumed by the framer, or the output
    // has closed.
    if (how != ReplyEnd::Timeout) append_line(out_, "END");
    forwarded_.clear();
    framer_.reset();
    forwarded_end_ = how;
    way_ = Way::Passthrough;
}

void OutputRouter::route_line(std::string_view line) {
    // An owed reply comes before any mode, because the rest of an old reply arrives ahead of the
    // answer to a newer command. Without this the late lines would be read as that answer. The END
    // that settles the debt is swallowed as well.
    if (owed_) {
        if (consume(*owed_, line, out_)) owed_.reset();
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

// Called with mutex_ held, which keeps the reader thread's writes and those of the command thread
// in order. The buffer is emptied on failure too, so the same text is not sent again. False makes
// the reader thread stop.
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

// Takes one chunk as read from the solver. Lines may span chunks; the splitter keeps the
// unfinished part until the next call.
bool OutputRouter::route(std::string_view chunk) {
    bool forwarding = false;
    bool written = false;
    {
        std::lock_guard lock(mutex_);
        // Noted before the lines are routed, since an END in this chunk switches way_ to
        // passthrough. Tested afterwards, the mode would hide the very read that completes the
        // reply, and the waiting thread would not be woken.
        forwarding = way_ == Way::Forward;
        if (forwarding) forward_heard_ = std::chrono::steady_clock::now();
        splitter_.feed_views(chunk, [this](std::string_view line) { route_line(line); });
        queue_.push_all(queued_);
        written = write_out();
    }
    // Rung after the lock is released, so the woken thread does not run straight into a mutex that
    // is still held.
    if (forwarding) forward_bell_.ring();
    return written;
}

void OutputRouter::close() {
    {
        std::lock_guard lock(mutex_);
        // A last line without a line end is still a line and is routed like the others before the
        // end is announced.
        if (auto rest = splitter_.finish()) route_line(*rest);
        queue_.push_all(queued_);
        // The reply in hand ends with the output: what came, then END.
        if (way_ == Way::Forward) end_forward(ReplyEnd::Closed);
        write_out();
        // Set before the end marker is pushed, so a thread that takes the marker from the queue
        // already finds output_ended() true.
        ended_.store(true, std::memory_order_release);
        queue_.push_end();
    }
    forward_bell_.ring();
}

// Has to run before the command is written. A reply that overtakes the mode change would go to the
// viewer instead of the queue.
void OutputRouter::intercept() {
    std::lock_guard lock(mutex_);
    way_ = Way::Intercept;
}

// Prepares for one reply and, like intercept(), has to come before the command is written. The
// ring count is noted under the lock, so any later read counts as news to await_forwarded. The
// silence is measured from here until the first read arrives.
void OutputRouter::forward() {
    std::lock_guard lock(mutex_);
    way_ = Way::Forward;
    forwarded_end_.reset();
    forward_rings_ = forward_bell_.rings();
    forward_heard_ = std::chrono::steady_clock::now();
}

// Waits until the reply started by forward() has ended, or until the solver has been silent for
// `timeout` seconds. With a timeout of 60 and the last read 50 seconds ago, about 10 seconds of
// waiting remain. Each read moves the deadline, so a long reply that keeps flowing is not cut.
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
        // A deadline already past becomes a wait of zero, which still notices a ring that has
        // happened in the meantime.
        const Seconds left = std::max(Seconds(0), Seconds(deadline - Clock::now()));
        const std::uint64_t rings = forward_bell_.wait_past(forward_rings_, left);
        if (rings != forward_rings_) {
            forward_rings_ = rings;
            continue;
        }
        // The lock was free during the wait, so the reader thread may have finished the reply just
        // now. Both conditions are therefore checked again before the reply is declared late.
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

// Ends an intercepted read and returns to passthrough. With hand_back, lines still queued go to
// the viewer; without it they stay for the next read. A non-empty owe_rest_of names the command
// whose remaining reply is to be discarded. The lock is held throughout, so the reader thread
// cannot send newer lines ahead of the queued ones.
void OutputRouter::end_read(bool hand_back, std::string_view owe_rest_of) {
    std::lock_guard lock(mutex_);
    // Resets the mode on each way out, the exception below included. Left in intercept mode, the
    // router would go on queueing lines that nobody reads.
    struct Passthrough {
        OutputRouter& r;
        ~Passthrough() { r.way_ = Way::Passthrough; }
    } passthrough{*this};
    // Set before the queued lines are replayed, since they may already belong to the late reply
    // and are then discarded by consume() below.
    if (!owe_rest_of.empty()) owed_ = OwedReply{std::string(owe_rest_of), {}, 0};
    if (!hand_back) return;
    back_.clear();
    queue_.take_lines(back_);
    for (const std::string& line : back_) {
        if (!owed_) {
            append_line(out_, line);
        } else if (consume(*owed_, line, out_)) {
            owed_.reset();
        }
    }
    if (!write_out()) throw platform::OsError("cannot write to standard output");
}

// The way out after a failed write or read: whatever was collected of a forwarded reply is dropped
// without being sent. Queued lines and an owed reply are left as they are.
void OutputRouter::release() {
    std::lock_guard lock(mutex_);
    way_ = Way::Passthrough;
    forwarded_.clear();
    framer_.reset();
}

// ---- solver reader threads ----------------------------------------------------------------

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
                // At the end of the stream an unterminated last line is delivered too, in one
                // final round of the loop.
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

// Each reader thread owns what it touches, so it may outlive the object that
// started it.
void start_main_reader(std::shared_ptr<platform::ByteReader> out, std::shared_ptr<OutputRouter> router) {
    // The shared pointers are moved into the thread, which keeps the pipe and the router alive
    // after the relay has gone. That is what makes detach() possible here.
    std::thread([out = std::move(out), router = std::move(router)] {
        std::string buffer(64 * 1024, '\0');
        try {
            for (;;) {
                const std::size_t n = out->read(buffer.data(), buffer.size());
                // Stops at the end of the solver's output, and also when route() reports that the
                // viewer can no longer be written to.
                if (n == 0 || !router->route(std::string_view(buffer.data(), n))) break;
            }
        } catch (const std::exception&) {
            // The output can no longer be read: end like a closed stream.
        }
        // Reached after a normal end and after a read error alike. Threads waiting on the queue or
        // on a forwarded reply learn from it that nothing more will come.
        router->close();
    }).detach();
}

void start_queue_reader(std::shared_ptr<platform::ByteReader> out, std::shared_ptr<LineQueue> queue) {
    std::thread([out = std::move(out), queue = std::move(queue)] {
        read_lines(*out, [&](std::vector<std::string>& lines) {
            queue->push_all(lines);
            return true;
        });
        // read_lines returns on a read error as well, so the queue gets its end marker in that
        // case too.
        queue->push_end();
    }).detach();
}

}  // namespace

// ---- data folder, configuration, settings ---------------------------------------------

std::string path_folder(std::string_view path) {
    // Both separators count on every platform. "C:\solver\pio.exe" gives "C:\solver", "C:\pio.exe"
    // gives the root with its separator, "/pio" gives "/", and a bare file name gives an empty
    // string.
    const std::size_t cut = path.find_last_of("/\\");
    if (cut == std::string_view::npos) {
#ifdef _WIN32
        if (path.size() >= 2 && path[1] == ':') return std::string(path.substr(0, 2));
#endif
        return {};
    }
    std::string_view head = path.substr(0, cut + 1);
    // Trailing separators go, unless the folder is a root.
    std::size_t end = head.size();
    while (end > 0 && (head[end - 1] == '/' || head[end - 1] == '\\')) --end;
    // A root keeps its separator, because "C:" alone means the current folder of that drive, and
    // an empty string would no longer say "/".
    if (end == 0 || (end == 2 && head[1] == ':')) return std::string(head);
    return std::string(head.substr(0, end));
}

// Adds a separator only where the folder does not end in one, so joining to a root does not double
// it. An empty folder leaves the name as it is, relative to the current folder.
std::string path_join_native(std::string_view folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    std::string out(folder);
    if (out.back() != '/' && out.back() != '\\') out += platform::kPathSeparator;
    out += name;
    return out;
}

namespace {
constexpr std::string_view kDataFolder = "Quillmere";
}

std::string data_dir() {
    std::string base;
    // An empty LOCALAPPDATA counts as unset. The fallback builds the same kind of path below the
    // home folder, and without a home folder the call throws.
    if (auto local = platform::get_env("LOCALAPPDATA"); local && !local->empty()) {
        base = *local;
    } else {
        auto home = platform::home_dir();
        if (!home) throw std::runtime_error("cannot find the user's home folder");
        base = path_join_native(path_join_native(*home, "AppData"), "Local");
    }
    return path_join_native(base, kDataFolder);
}

// Creates the data folder on the way, so callers can open the path for writing directly. A folder
// that cannot be created is reported as an exception.
std::string data_path(std::string_view name, std::string_view /*source_path*/) {
    const std::string dir = data_dir();
    std::filesystem::create_directories(fs_path(dir));
    return path_join_native(dir, name);
}

std::string _relay_config_path() {
    return data_path("relay_config.json", installation_path("quill_mere_relay", "relay_config.json"));
}

// Starts from the defaults and replaces just the keys that are present and not null. Values are
// kept as raw JSON, so a wrong type is not noticed here but where _prune_params converts it. A
// missing or unreadable file is no error, and neither is a failure to find its path.
RelayConfig _load_relay_config() {
    RelayConfig cfg = _RELAY_CONFIG_DEFAULTS;
    try {
        std::ifstream in(fs_path(_relay_config_path()), std::ios::binary);
        if (!in) return cfg;
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The file must be strict UTF-8 JSON; a byte-order mark makes it invalid.
        if (text::sanitize_utf8(content) != content) return cfg;
        if (content.size() >= 3 && content.compare(0, 3, "\xEF\xBB\xBF") == 0) return cfg;
        const nlohmann::json doc = nlohmann::json::parse(content);
        if (!doc.is_object()) return cfg;
        auto take = [&](const char* key, nlohmann::json& slot) {
            auto it = doc.find(key);
            if (it != doc.end() && !it->is_null()) slot = *it;
        };
        take("freq_threshold_bet", cfg.freq_threshold_bet);
        take("freq_threshold_raise", cfg.freq_threshold_raise);
        take("subtree_timeout", cfg.subtree_timeout);
        take("save_log", cfg.save_log);
        take("save_subtrees", cfg.save_subtrees);
    } catch (const std::exception&) {
        // Whatever went wrong, the defaults (and what was read) stand.
    }
    return cfg;
}

// Reads "key = value" lines from the settings file in the solver's folder. Keys are
// case-sensitive, unknown ones are skipped, and a repeated key takes its last value. Without the
// file the defaults apply.
ViewerSettings _load_pioviewer_settings(std::string_view solver_dir) {
    ViewerSettings s = _SETTINGS_DEFAULTS;
    try {
        const auto path = fs_path(path_join_native(solver_dir, "pioviewer.settings"));
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) return s;
        std::ifstream in(path, std::ios::binary);
        if (!in) return s;
        const std::string content =
            text::sanitize_utf8(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
        text::LineSplitter splitter;
        std::vector<std::string> lines;
        splitter.feed(content, lines);
        if (auto rest = splitter.finish()) lines.push_back(std::move(*rest));
        for (const std::string& raw : lines) {
            const std::string_view line = text::strip(raw);
            // Split at the first '=', so a value may contain further ones. Lines without any are
            // passed over and do not end the reading.
            const std::size_t eq = line.find('=');
            if (eq == std::string_view::npos) continue;
            const std::string_view key = text::strip(line.substr(0, eq));
            const std::string_view value = text::strip(line.substr(eq + 1));
            auto real = [&](double& slot) {
                auto v = text::parse_number(value);
                if (!v) throw std::invalid_argument("not a number");
                slot = *v;
            };
            if (key == "NumberOfThreads") {
                auto v = text::parse_int(value);
                if (!v) throw std::invalid_argument("not a whole number");
                s.num_threads = *v;
            } else if (key == "FlopRecalcAccuracy") {
                real(s.flop_recalc_acc);
            } else if (key == "TurnRecalcAccuracy") {
                real(s.turn_recalc_acc);
            } else if (key == "RiverRecalcAccuracy") {
                real(s.river_recalc_acc);
            } else if (key == "DefaultPostflopAlgorithm") {
                // An empty value leaves the default algorithm in place, whereas an empty number
                // counts as a bad line.
                if (!value.empty()) s.default_algorithm = std::string(value);
            } else if (key == "BackupPostflopAlgorithm") {
                if (!value.empty()) s.backup_algorithm = std::string(value);
            }
        }
    } catch (const std::exception&) {
        // The first bad line ends the reading; what was read stays.
    }
    return s;
}

// ---- the log ------------------------------------------------------------------------------

RelayLog::~RelayLog() = default;

// Has to come before the first set(true), which opens the file. A log that is already open keeps
// writing to its old file until it is switched off and on again.
void RelayLog::set_path(std::string path) {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
}

bool RelayLog::is_on() const {
    std::lock_guard lock(mutex_);
    return file_ != nullptr;
}

// The caller holds mutex_. Giving up is final for this object: set() returns at once from now on
// and write() finds no file, so a failing disk costs one warning and not one per message. The
// warning goes to standard error because standard output carries the viewer's replies.
void RelayLog::give_up_locked(const std::string& reason) noexcept {
    file_.reset();
    given_up_ = true;
    try {
        platform::standard_error().write("WARN: log not writable: " + reason + std::string(platform::kLineEnd));
    } catch (...) {
        // Nowhere left to say it.
    }
}

// Safe to repeat, as a file is opened only if none is open and closed only if one is. The folder
// is created when needed, and the file is opened for appending, so earlier entries stay.
void RelayLog::set(bool enabled) noexcept {
    std::lock_guard lock(mutex_);
    if (given_up_) return;
    try {
        if (enabled && !file_) {
            const auto path = fs_path(path_);
            if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
            // Cleared first, because a stream need not set errno when it fails. A zero afterwards
            // means that no reason is known, and the message then leaves it out instead of showing
            // a stale one.
            errno = 0;
            auto file = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::app);
            if (!*file) {
                const int err = errno;
                give_up_locked("cannot open " + path_ + (err ? ": " + std::string(std::strerror(err)) : ""));
                return;
            }
            file_ = std::move(file);
        } else if (!enabled && file_) {
            file_->close();
            file_.reset();
        }
    } catch (const std::exception& e) {
        give_up_locked(e.what());
    }
}

// Called from the command thread and, through the router's log callback, from the solver's reader
// thread; the lock keeps entries whole. It never throws, so logging needs no error handling at the
// call sites.
void RelayLog::write(std::string_view msg) noexcept {
    std::lock_guard lock(mutex_);
    if (!file_) return;
    try {
        const platform::LocalTime t = platform::local_time();
        char stamp[16];
        std::snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d] ", t.hour, t.minute, t.second);
        // The log is UTF-8 with CR LF line ends, also inside a message.
        const std::string entry = stamp + text::replace_line_breaks(text::sanitize_utf8(msg), "\r\n") + "\r\n";
        errno = 0;
        file_->write(entry.data(), static_cast<std::streamsize>(entry.size()));
        // Flushed after each entry, so the last messages have left the stream's buffer even if the
        // process ends abruptly.
        file_->flush();
        if (!*file_) {
            const int err = errno;
            give_up_locked("cannot write " + path_ + (err ? ": " + std::string(std::strerror(err)) : ""));
        }
    } catch (const std::exception& e) {
        give_up_locked(e.what());
    }
}

// ---- extra solver processes -------------------------------------------------------------------

namespace {
// A solver runs in its own folder, where it finds its files. The main
// solver outlives the relay: it ends when its input closes, after the command
// in hand (a save the viewer asked for is finished). Extra solvers die with it.
enum class Lifetime { OwnInput, DiesWithRelay };
std::unique_ptr<platform::Process> start_solver(const std::string& solver_path, Lifetime lifetime) {
    platform::ProcessOptions options;
    options.executable = solver_path;
    options.working_dir = path_folder(solver_path);
    options.kill_with_parent = lifetime == Lifetime::DiesWithRelay;
    return platform::start_process(options);
}
}  // namespace

// Starts the process, then its reader thread, then the handshake. The order matters, since the
// handshake takes its answers from the queue that the reader fills. An exception from the delay or
// the handshake ends the child before it is passed on.
SubSolver::SubSolver(std::string path, SubSolverWaits waits)
    : solver_path(std::move(path)), waits_(waits), _q(std::make_shared<LineQueue>()) {
    process = start_solver(solver_path, Lifetime::DiesWithRelay);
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

// Sends a command and discards lines until one satisfies `awaited`, which also removes any
// start-up text from the queue. The wait applies to each line, so every line received starts it
// afresh.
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

// The order is fixed. The first is_ready has to be recognised by its text, as no end marker is set
// yet. The second one waits for END, which shows that replies are now framed as _cmd expects, and
// leaves that reply consumed.
void SubSolver::_handshake() {
    _await("is_ready", [](const std::string& l) { return l.find("is_ready ok!") != std::string::npos; });
    _await("set_end_string END", [](const std::string& l) { return l == "END"; });
    _await("is_ready", [](const std::string& l) { return l == "END"; });
}

// Gives back the lines alone: a reply cut short by the timeout looks the same as a complete one.
// Use _cmd where the difference matters.
ReplyLines SubSolver::_read_until_end(double timeout) {
    return read_end_framed(*_q, Seconds(timeout), nullptr).lines;
}

// Sends one command and takes its whole reply, so calls must not overlap: replies are matched to
// commands by order alone. A timeout throws and drops the partial reply, while a closed output
// returns the lines that came.
ReplyLines SubSolver::_cmd(std::string_view command, double timeout) {
    std::string line(text::strip(command));
    line += platform::kLineEnd;
    process->stdin_pipe().write(line);
    FramedReply reply = read_end_framed(*_q, Seconds(timeout), nullptr);
    if (reply.how == ReplyEnd::Timeout) throw ExtraSolverLate(command);
    return std::move(reply.lines);
}

ReplyLines SubSolver::cmd(std::string_view command) { return _cmd(command, waits_.reply_line); }

// Zero, negative and NaN targets all take the second branch and are sent as a plain 0. A target of
// 0.5 is sent with six decimals, as "set_accuracy 0.500000 chips".
void SubSolver::set_accuracy_target(double accuracy_target) {
    if (accuracy_target > 0) {
        cmd("set_accuracy " + text::fixed(accuracy_target, 6) + " chips");
    } else {
        cmd("set_accuracy 0 chips");
    }
}

void SubSolver::solve_timed(double seconds) {
    // NaN would pass through trunc and the comparison below unnoticed and end up as text in the
    // command, so it is refused first.
    if (std::isnan(seconds)) throw std::invalid_argument("solve time must be a number of seconds");
    // The largest whole number of seconds the command carries, not one that wrapped.
    constexpr double kLongest = 9223372036854775807.0;  // rounds up to 2^63
    // Fractions are cut, so 12.9 becomes "go 12 seconds". Adding 0.0 turns the negative zero that
    // trunc gives for -0.5 into a plain zero, which prints without a minus sign.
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

SubSolverFactory default_sub_solver_factory() {
    return [](const std::string& solver_path) -> std::unique_ptr<ExtraSolver> {
        return std::make_unique<SubSolver>(solver_path);
    };
}

// ---- the relay ----------------------------------------------------------------------------------

namespace {

std::string log_date_name(const platform::LocalTime& t) {
    char name[32];
    std::snprintf(name, sizeof name, "relay_%04d%02d%02d.txt", t.year, t.month, t.day);
    return name;
}

// The five dispatch prefixes, tested in this order on the lower-case line.
enum class Driver { None, Node3, Runouts3, Runouts2, Node2, Runouts1, Node1 };

// Longer prefixes have to be tested before the shorter ones they contain:
// "quill_mere_prune_2sizes_allrunouts" also starts with "quill_mere_prune_2sizes" and would
// otherwise run as Node2. Only the start of the line is compared, so arguments may follow.
Driver choose_driver(std::string_view cmd) {
    const std::string lower = text::to_lower(cmd);
    auto starts = [&](std::string_view p) { return lower.compare(0, p.size(), p) == 0; };
    if (starts("quill_mere_prune_3sizes")) {
        return starts("quill_mere_prune_3sizes_allrunouts") ? Driver::Runouts3 : Driver::Node3;
    }
    if (starts("quill_mere_prune_2sizes_allrunouts")) return Driver::Runouts2;
    if (starts("quill_mere_prune_2sizes")) return Driver::Node2;
    if (starts("quill_mere_prune_allrunouts")) return Driver::Runouts1;
    if (starts("quill_mere_prune_1size")) return Driver::Node1;
    return Driver::None;
}

// After a command word: at least one white-space character; returns the rest.
std::optional<std::string_view> after_word_and_space(std::string_view cmd, std::string_view lower_word) {
    // The required space keeps a longer word from matching: "show_nodes r:0" leaves "s r:0", which
    // does not start with a space, and gives nothing. "show_node  r:0" gives "r:0". The result is
    // a view into cmd and lives no longer than it does.
    if (!text::starts_with_nocase(cmd, lower_word)) return std::nullopt;
    std::string_view rest = cmd.substr(lower_word.size());
    const std::size_t first = text::leading_space_length(rest);
    if (first == 0) return std::nullopt;
    return text::lstrip(rest);
}

}  // namespace

// Starts the solver, opens the log, reads the settings and passes the start-up text on, so the
// relay is ready for run() afterwards. The router's callback copies log_ while the members are
// being built, so log_ has to stay declared ahead of _output. An empty factory selects TurnPruner.
QuillmereRelay::QuillmereRelay(std::string solver_path, DriverFactory drivers)
    : solver_path_(std::move(solver_path)),
      log_(std::make_shared<RelayLog>()),
      _output(std::make_shared<OutputRouter>([log = log_](std::string_view msg) { log->write(msg); })),
      drivers_(drivers ? std::move(drivers) : DriverFactory([](MainSolverLink& relay) -> std::unique_ptr<PruneDrivers> {
          return std::make_unique<TurnPruner>(relay);
      })) {
    _output->intercept();  // the banner goes to the queue
    const std::string folder = path_folder(solver_path_);
    process = start_solver(solver_path_, Lifetime::OwnInput);
    start_main_reader(process->stdout_pipe(), _output);

    // The name is fixed once, at the start: relays started on the same day share a file, and one
    // that runs past midnight stays with its first. The path has to be set before the log is
    // switched on below.
    _log_path = path_join_native(path_join_native(folder, "Quill_Mere_logs"), log_date_name(platform::local_time()));
    log_->set_path(_log_path);
    _set_log(text::json_truthy(_load_relay_config().save_log));
    _settings = _load_pioviewer_settings(folder);

    _forward_startup_banner();
    // A banner line later than the collection goes to the viewer now, not
    // into the first reply.
    _output->end_read(true);

    _rlog("Relay started \xE2\x80\x94 " + solver_path_);
    _rlog("Settings: threads=" + std::to_string(_settings.num_threads) +
          "  flop=" + text::float_repr(_settings.flop_recalc_acc) +
          "  turn=" + text::float_repr(_settings.turn_recalc_acc) +
          "  river=" + text::float_repr(_settings.river_recalc_acc));
    _rlog("Algorithm: " + _settings.default_algorithm + "  backup: " + _settings.backup_algorithm +
          "  (from pioviewer.settings)");
}

QuillmereRelay::~QuillmereRelay() = default;

// Passes the solver's start-up text to the viewer without knowing where it ends. Once a line has
// come, a gap of 0.15 seconds counts as the end; before that the wait goes on for up to about 2
// seconds. A solver that prints steadily is cut off at the same limit.
void QuillmereRelay::_forward_startup_banner() {
    using Clock = std::chrono::steady_clock;
    LineQueue& queue = _output->queue();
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
        // Nothing came within the limit, so a slow start gets another half second, after which
        // whatever is queued is passed on without further waiting.
        interrupt::sleep_for(Seconds(0.5));
        for (;;) {
            LineQueue::Item item = queue.try_pop();
            if (item.status != LineQueue::Status::Line) break;
            forward(item.line);
        }
    }
}

// A forwarded reply still on its way has to finish before the mode changes, otherwise its
// remaining lines would land in the queue and be taken for the answer to this command.
void QuillmereRelay::_solver_send(std::string_view cmd) {
    _finish_forward();
    _output->intercept();
    _write_to_solver(cmd);
}

void QuillmereRelay::_finish_forward() {
    if (!forward_pending_) return;
    // Cleared before the wait, so that a wait which throws is not repeated by the next caller for
    // a reply that was already given up.
    forward_pending_ = false;
    try {
        _output->await_forwarded(DEFAULT_READ_TIMEOUT);
    } catch (...) {
        _output->release();
        throw;
    }
}

void QuillmereRelay::_write_to_solver(std::string_view cmd) {
    std::string line(text::strip(cmd));
    // Recorded before the write, as _solver_read_framed names this command when its reply is late
    // and the rest has to be discarded.
    last_command_ = line;
    line += platform::kLineEnd;
    try {
        process->stdin_pipe().write(line);
    } catch (...) {
        // Remembered for solver_gone(), since a broken input pipe can show before the output is
        // seen to end.
        write_failed_.store(true);
        throw;
    }
}

// Reads the reply to the command sent last and leaves intercept mode on every path. Until an end
// string has been set a reply cannot be delimited, so a single line is taken, with a wait of at
// most 10 seconds.
FramedReply QuillmereRelay::_solver_read_framed(double timeout, CutShort rest) {
    LineQueue& queue = _output->queue();
    FramedReply reply;
    try {
        if (!_end_active) {
            // One line per read; the rest of a longer reply stays queued for the next.
            LineQueue::Item item = queue.pop_for(Seconds(std::min(10.0, timeout)));
            if (item.status == LineQueue::Status::Line) reply.lines.push_back(std::move(item.line));
            reply.how = item.status == LineQueue::Status::End       ? ReplyEnd::Closed
                        : item.status == LineQueue::Status::Timeout ? ReplyEnd::Timeout
                                                                    : ReplyEnd::End;
            _output->release();
            return reply;
        }
        // Blocks that turn up inside the reply are passed on at once. During a prune,
        // viewer_output() is standard error, so they do not mix with the answer.
        reply = read_end_framed(queue, Seconds(timeout), [](const std::vector<std::string>& block) {
            write_lines(viewer_output(), block, true);
        });
    } catch (...) {
        _output->release();
        throw;
    }
    // The end marker was taken by an earlier read: the reply is not late, the solver is gone.
    if (reply.how == ReplyEnd::Timeout && _output->output_ended()) reply.how = ReplyEnd::Closed;
    // Only a timed-out reply can have a rest. With Consume, the router drops it as it arrives;
    // with PassThrough, it reaches the viewer along with the solver's own END.
    const bool owed = reply.how == ReplyEnd::Timeout && rest == CutShort::Consume;
    _output->end_read(true, owed ? std::string_view(last_command_) : std::string_view());
    return reply;
}

ReplyLines QuillmereRelay::_solver_read(double timeout) {
    return _solver_read_framed(timeout, CutShort::PassThrough).lines;
}

FramedReply QuillmereRelay::read(double timeout, CutShort rest) { return _solver_read_framed(timeout, rest); }

bool QuillmereRelay::solver_gone() const { return _output->output_ended() || write_failed_.load(); }

// Queued lines are handed to the viewer only in END mode. Before that they stay queued, because
// each read takes one line and the next one may still want them.
void QuillmereRelay::end_intercept() { _output->end_read(_end_active); }

void QuillmereRelay::_viewer_respond(const std::vector<std::string>& lines, bool add_end) {
    // The reply to an earlier forwarded command goes out first, which keeps the answers in the
    // order of the commands.
    _finish_forward();
    write_lines(viewer_output(), lines, add_end);
}

void QuillmereRelay::_forward(std::string_view cmd) {
    if (!_end_active) {
        // Before END mode a reply is one line, and the rest stays queued.
        _solver_send(cmd);
        _viewer_respond(_solver_read_framed(DEFAULT_READ_TIMEOUT, CutShort::PassThrough).lines, false);
        return;
    }
    // The reader writes the reply the moment its END comes. This thread
    // waits for that only before it next writes to the solver or the viewer,
    // or ends: meanwhile it reads the viewer's next line.
    _finish_forward();
    // The mode is set before the write, and the earlier reply is finished before the mode is set:
    // the router can collect just one forwarded reply at a time.
    _output->forward();
    try {
        _write_to_solver(cmd);
    } catch (...) {
        _output->release();
        throw;
    }
    // Set only once the command has gone out. After a failed write there is no reply, and
    // _finish_forward would wait out its whole timeout for one.
    forward_pending_ = true;
}

void QuillmereRelay::_set_log(bool enabled) { log_->set(enabled); }

void QuillmereRelay::_rlog(std::string_view msg) { log_->write(msg); }

// Follows the viewer's commands to learn the reply framing, the open tree and the current node,
// which a prune command does not name itself. It acts on the command text before the solver has
// answered.
void QuillmereRelay::_track(std::string_view cmd) {
    if (text::contains_nocase(cmd, "set_end_string")) {
        _end_active = true;
        return;
    }
    if (auto rest = after_word_and_space(cmd, "load_tree")) {
        // Takes the path up to the closing quote, so `load_tree "C:\my trees\a.cfr" x` gives C:\my
        // trees\a.cfr. A new tree also sets the node back to the root, as the old id belongs to
        // the previous tree.
        std::string_view s = *rest;
        if (!s.empty() && s.front() == '"') s.remove_prefix(1);
        const std::size_t run = s.find_first_of("\"\n");
        s = s.substr(0, run);
        if (!s.empty()) {
            current_file = std::string(text::strip(s));
            current_node = "r:0";
            _rlog("File: " + *current_file);
        }
        return;
    }
    static constexpr std::string_view kNodeCommands[] = {"show_node",        "show_strategy",      "show_children",
                                                         "show_hand_combos", "show_locked_combos", "calc_line_freq"};
    for (std::string_view word : kNodeCommands) {
        auto rest = after_word_and_space(cmd, word);
        if (!rest) continue;
        std::string_view arg = text::rstrip(*rest);
        // Only a command with exactly one argument moves the current node. `show_node "r:0:c"`
        // sets r:0:c after the quotes are removed; with no argument, or with several, the node
        // stays as it was.
        if (arg.empty() || text::split_ws(arg).size() != 1) return;
        if (arg.front() == '"') arg.remove_prefix(1);
        if (!arg.empty() && arg.back() == '"') arg.remove_suffix(1);
        if (!arg.empty()) current_node = std::string(arg);
        return;
    }
}

// The configuration is read again for each prune, so edits take effect without a restart, the log
// switch included. "quill_mere_prune_1size 30 0.5 save" gives a time limit of 30 seconds, accuracy
// 0.5 and saving on. A malformed number throws, and _handle_prune turns that into an error answer.
PruneParams QuillmereRelay::_prune_params(std::string_view cmd) {
    const RelayConfig cfg = _load_relay_config();
    _set_log(text::json_truthy(cfg.save_log));
    FREQ_THRESHOLD_BET = text::json_to_float(cfg.freq_threshold_bet);
    FREQ_THRESHOLD_RAISE = text::json_to_float(cfg.freq_threshold_raise);

    const auto words = text::split_ws(cmd);
    PruneParams p{};
    // Arguments go by position: the time limit has to be given before an accuracy can be. Without
    // it the limit comes from the configuration.
    if (words.size() > 1) {
        auto t = text::parse_int(words[1]);
        if (!t) throw std::invalid_argument("time limit is not a whole number of seconds: " + text::quote(words[1]));
        p.timeout = *t;
    } else {
        p.timeout = text::json_to_whole(cfg.subtree_timeout);
    }
    if (words.size() > 2) {
        auto a = text::parse_number(words[2]);
        if (!a) throw std::invalid_argument("accuracy is not a number: " + text::quote(words[2]));
        p.acc = *a;
    }
    // "save" is looked for anywhere in the line and in any case. It can only switch saving on;
    // leaving it out does not override a configuration that asks for it.
    p.save_subs = text::contains_nocase(cmd, "save") || text::json_truthy(cfg.save_subtrees);
    _rlog("config prune: bet_thr=" + text::fixed(FREQ_THRESHOLD_BET, 4) +
          "  raise_thr=" + text::fixed(FREQ_THRESHOLD_RAISE, 4) + "  timeout=" + std::to_string(p.timeout) +
          "s  save=" + (p.save_subs ? "True" : "False"));
    return p;
}

// Checks the arguments, then the street, and only then creates an engine. Bad arguments, a flop
// node and errors during the prune each end in an answer to the viewer, which would otherwise go
// on waiting for one.
void QuillmereRelay::_handle_prune(std::string_view cmd) {
    const Driver driver = choose_driver(cmd);
    PruneParams p;
    try {
        p = _prune_params(cmd);
    } catch (const std::logic_error& e) {
        // A typo in the command or the configuration costs one answer, not the session.
        _rlog(std::string("ERROR: ") + e.what() + "\n" + error_trace(e));
        _viewer_respond({one_line(std::string("ERROR: ") + e.what())});
        return;
    }
    if (_street_of(current_node).street == "flop") {
        _viewer_respond({"SKIP: flop node \xE2\x80\x94 pruning supported for turn and river only"});
        return;
    }
    AnswerLines answer;
    {
        // This scope has to close before the answer is sent. Inside it viewer_output() is standard
        // error, so a response written there would not reach the viewer.
        StdoutToStderr isolate;
        try {
            // A new engine for each command, destroyed at the end of the try block, so no engine
            // object is carried over from one prune to the next.
            std::unique_ptr<PruneDrivers> engine = drivers_(*this);
            const std::string node = current_node;
            switch (driver) {
                case Driver::Node1: answer = engine->prune_node(node, p.timeout, p.acc, p.save_subs); break;
                case Driver::Node2: answer = engine->prune_node_2sizes(node, p.timeout, p.acc, p.save_subs); break;
                case Driver::Node3: answer = engine->prune_node_3sizes(node, p.timeout, p.acc, p.save_subs); break;
                case Driver::Runouts1: answer = engine->prune_all_runouts(node, p.timeout, p.acc, p.save_subs); break;
                case Driver::Runouts2:
                    answer = engine->prune_all_runouts_2sizes(node, p.timeout, p.acc, p.save_subs);
                    break;
                case Driver::Runouts3:
                    answer = engine->prune_all_runouts_3sizes(node, p.timeout, p.acc, p.save_subs);
                    break;
                case Driver::None: break;
            }
        } catch (const std::exception& e) {
            answer = {std::string("ERROR: ") + e.what()};
            _rlog(std::string("ERROR: ") + e.what() + "\n" + error_trace(e));
        } catch (const MainSolverLate& e) {
            answer = {"ERROR: " + e.what()};
            _rlog("ERROR: " + e.what());
        }
    }
    for (auto& line : answer) line = one_line(line);
    _viewer_respond(answer);
}

// Blank lines are ignored and not forwarded. For the others, a pending reply is finished first,
// then the line is tracked, then it is either handled as a prune or sent on to the solver.
void QuillmereRelay::_handle_line(std::string_view raw_line) {
    const std::string_view cmd = text::strip(raw_line);
    if (cmd.empty()) return;
    _finish_forward();
    if (text::starts_with_nocase(cmd, "quill_mere_")) _rlog("CMD: " + std::string(text::first_chars(cmd, 100)));
    _track(cmd);
    if (choose_driver(cmd) != Driver::None) {
        _handle_prune(cmd);
        return;
    }
    // A reply cut short by a silent wait gets no END of ours: the solver's own
    // END follows in passthrough, and an extra one would shift every answer.
    _forward(cmd);
}

// Handles the viewer's input until it ends, is interrupted or an error escapes; all three are
// logged and the method returns normally. A null input means standard input. Lines are handled one
// by one in order, so a long prune holds up the commands behind it.
void QuillmereRelay::run(platform::ByteReader* input) {
    _rlog("Listening...");
    try {
        platform::ByteReader& in = input ? *input : platform::standard_input();
        text::LineSplitter splitter;
        std::vector<std::string> lines;
        std::string buffer(64 * 1024, '\0');
        for (bool open = true; open;) {
            std::size_t n = 0;
            try {
                n = in.read(buffer.data(), buffer.size());
            } catch (const std::exception&) {
                interrupt::check();  // a read woken by Ctrl+C is the interrupt, not an error
                throw;
            }
            // Checked after a successful read as well, so an interrupt that arrived meanwhile
            // stops the loop before the new lines are handled.
            interrupt::check();
            if (n == 0) {
                // A last command without a line end is still carried out before the loop stops.
                if (auto rest = splitter.finish()) lines.push_back(std::move(*rest));
                open = false;
            } else {
                splitter.feed(std::string_view(buffer.data(), n), lines);
            }
            for (const std::string& line : lines) _handle_line(line);
            lines.clear();
        }
        _finish_forward();  // the viewer may still read the last answer
    } catch (const Interrupted&) {
        _rlog("Stopped.");
    } catch (const std::exception& e) {
        _rlog(std::string("FATAL ERROR: ") + e.what() + "\n" + error_trace(e));
    }
    _rlog("Finished.");
    // Closes the log file last, since the messages above would otherwise be dropped.
    _set_log(false);
}

}  // namespace qm
