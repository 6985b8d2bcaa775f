// The relay between the viewer and the main solver: its state, the solver
// connection and reply framing, the extra solver client, the configuration
// and settings readers, the log, node ids, and the module-wide values that
// the pruning engine reads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sync.h"
#include "platform/platform.h"
#include "text/text.h"

namespace qm {

class TurnPruner;

// ---- module-wide values ---------------------------------------------------

// Overwritten from the relay configuration before every prune command.
inline double FREQ_THRESHOLD_BET = 0.05;
inline double FREQ_THRESHOLD_RAISE = 0.02;
inline constexpr double ACCURACY_DEFAULT = 0.1;
inline constexpr double STARTUP_DELAY = 0.5;           // seconds
inline constexpr double REBUILD_READ_TIMEOUT = 3600;   // seconds per line
inline constexpr double DEFAULT_READ_TIMEOUT = 30;     // seconds per line

// The 52 card tokens, rank-major: 2c 2d 2h 2s 3c ... As.
extern const std::array<std::string, 52> ALL_CARDS;

// ---- shared types ---------------------------------------------------------

// The text lines of one solver reply, without line ends, without the closing
// "END" and without asynchronous "SOLVER:" blocks.
using ReplyLines = std::vector<std::string>;

// relay_config.json: the five keys, values exactly as the file gives them.
struct RelayConfig {
    nlohmann::json freq_threshold_bet = 0.0;
    nlohmann::json freq_threshold_raise = 0.0;
    nlohmann::json subtree_timeout = 60;
    nlohmann::json save_log = true;
    nlohmann::json save_subtrees = false;
};

// Every read of the configuration starts from a fresh copy of these.
inline const RelayConfig _RELAY_CONFIG_DEFAULTS{};

// pioviewer.settings: the six keys the relay uses.
struct ViewerSettings {
    std::int64_t num_threads = 0;
    double flop_recalc_acc = 0.0025;
    double turn_recalc_acc = 0.001;
    double river_recalc_acc = 0.0005;
    std::string default_algorithm = "v4_small";
    std::string backup_algorithm = "original_pio";
};

inline const ViewerSettings _SETTINGS_DEFAULTS{};

// ---- node ids -------------------------------------------------------------

bool _is_card(std::string_view tok) noexcept;

struct StreetInfo {
    std::string street;               // "flop", "turn" or "river"
    std::optional<std::string> root;  // absent on the flop
};
StreetInfo _street_of(std::string_view node_id);

// ---- reply framing --------------------------------------------------------

// How asynchronous "SOLVER:" ... "END" blocks met while reading a reply are
// handled: written to the viewer side (main solver) or dropped (extra solver).
using BlockSink = std::function<void(const std::vector<std::string>& block)>;

// How an END-framed reply ended: its own "END", a wait that ran out, or the
// end of the solver's output.
enum class ReplyEnd { End, Timeout, Closed };
struct FramedReply {
    ReplyLines lines;
    ReplyEnd how = ReplyEnd::End;
};

// The framing of END-framed output, fed one line at a time: reply lines,
// asynchronous blocks from a line "SOLVER:" to the next "END" (a second
// "SOLVER:" starts the block anew), and the "END" that closes the reply.
class EndFramer {
public:
    enum class Event {
        Line,   // a line of the reply
        Block,  // a block is complete: block() holds it, without its "END"
        End,    // the reply's own "END"
        Held,   // the line belongs to a block that is still open
    };
    Event feed(std::string_view line);
    const std::vector<std::string>& block() const { return block_; }
    // Forgets an open block (a reply that ends drops it).
    void reset() { in_block_ = false; }

private:
    bool in_block_ = false;
    std::vector<std::string> block_;
};

// Reads one END-framed reply from `queue`, waiting at most `timeout` for each
// line. A complete block goes to `on_block` (when set) and is no part of the
// reply; a block still open when the reply ends is dropped.
FramedReply read_end_framed(LineQueue& queue, Seconds timeout, const BlockSink& on_block);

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

// ---- configuration, settings, data folder ---------------------------------

// %LOCALAPPDATA%\Quillmere (or AppData\Local\Quillmere under the home
// folder); nothing is created. Raises when no base folder can be found.
std::string data_dir();
// The full path of `name` in the data folder, which is created when missing.
std::string data_path(std::string_view name, std::string_view source_path);
std::string _relay_config_path();
RelayConfig _load_relay_config();
ViewerSettings _load_pioviewer_settings(std::string_view solver_dir);

// Folder part of a path (either separator), as the solver's folder is taken.
std::string path_folder(std::string_view path);
// Joins with the native separator unless `folder` is empty.
std::string path_join_native(std::string_view folder, std::string_view name);

// ---- the day's log ----------------------------------------------------------

// The log file while logging is on. Entries are "[HH:MM:SS] message" with
// CR LF line ends (also inside a message), UTF-8, flushed at once. Both
// solver readers and the main thread write it. A log that cannot be opened
// or written never stops the relay: one "WARN: log not writable: " line goes
// to standard error and logging stays off for the rest of the session.
class RelayLog {
public:
    RelayLog() = default;
    explicit RelayLog(std::string path) : path_(std::move(path)) {}
    ~RelayLog();
    RelayLog(const RelayLog&) = delete;
    RelayLog& operator=(const RelayLog&) = delete;
    void set_path(std::string path);
    // Opens (creating the folder) or closes the file.
    void set(bool enabled) noexcept;
    // Writes one entry when on.
    void write(std::string_view msg) noexcept;
    bool is_on() const;

private:
    // Turns logging off for good, saying why on standard error.
    void give_up_locked(const std::string& reason) noexcept;

    mutable std::mutex mutex_;
    std::string path_;
    std::unique_ptr<std::ofstream> file_;
    bool given_up_ = false;
};

// ---- what the pruning engine uses of the relay ------------------------------

// What becomes of the rest of a reply whose read was cut short by its wait.
enum class CutShort {
    PassThrough,  // it reaches the viewer side when it comes (the viewer's own commands)
    Consume,      // it is taken up to its END and logged, so that no later reply or line gets it
};

// The main solver did not answer one of the engine's commands in time. The
// prune command ends at once, whatever guard the error passes on its way,
// which is why it is no std::exception; the relay answers it as one ERROR line.
class MainSolverLate {
public:
    explicit MainSolverLate(std::string_view command);
    const std::string& what() const noexcept { return message_; }

private:
    std::string message_;
};

class MainSolverLink {
public:
    virtual ~MainSolverLink() = default;
    virtual const std::string& solver_path() const = 0;
    virtual const ViewerSettings& settings() const = 0;
    virtual const std::string& log_path() const = 0;
    virtual void send(std::string_view cmd) = 0;  // _solver_send
    // _solver_read, telling how the reply ended.
    virtual FramedReply read(double timeout = DEFAULT_READ_TIMEOUT, CutShort rest = CutShort::PassThrough) = 0;
    // True once the viewer has set an end string: every reply ends with "END".
    virtual bool end_mode() const = 0;
    // True once the solver's output has ended or a write to it has failed.
    virtual bool solver_gone() const = 0;
    // The queue that a read taken straight from the solver's output uses
    // (the partial re-solve), and the end of such a read: the lines queued
    // behind it go out as passthrough, then passthrough resumes.
    virtual LineQueue& stdout_queue() = 0;  // _stdout_q
    virtual void end_intercept() = 0;       // _intercept cleared
    virtual void log(std::string_view msg) = 0;  // _rlog
};

// ---- extra solver processes ---------------------------------------------------

class ExtraSolver {
public:
    virtual ~ExtraSolver() = default;
    virtual ReplyLines cmd(std::string_view command) = 0;
    virtual void set_accuracy_target(double accuracy_target) = 0;
    virtual void solve_timed(double seconds) = 0;
    virtual void close() = 0;
    virtual bool is_alive() = 0;
};

// Waits of the extra solver client; tests shorten them.
struct SubSolverWaits {
    double startup_delay = STARTUP_DELAY;
    double handshake_line = 10;
    double reply_line = DEFAULT_READ_TIMEOUT;
};

// The queue's wait ran out during the handshake; its text is empty on purpose,
// so the prune answer for it is "ERROR: " alone.
class HandshakeTimeout : public std::runtime_error {
public:
    HandshakeTimeout() : std::runtime_error("") {}
};

// An extra solver did not answer a command whole within its wait. Its later
// replies would be one behind, so the solve it serves fails at once.
class ExtraSolverLate : public std::runtime_error {
public:
    explicit ExtraSolverLate(std::string_view command);
};

class SubSolver : public ExtraSolver {
public:
    explicit SubSolver(std::string solver_path, SubSolverWaits waits = {});
    ~SubSolver() override;
    ReplyLines cmd(std::string_view command) override;
    void set_accuracy_target(double accuracy_target) override;
    void solve_timed(double seconds) override;
    void close() override;
    bool is_alive() override;

    const std::string solver_path;

private:
    void _handshake();
    void _await(std::string_view command, const std::function<bool(const std::string&)>& awaited);
    ReplyLines _read_until_end(double timeout);
    ReplyLines _cmd(std::string_view command, double timeout);

    SubSolverWaits waits_;
    std::shared_ptr<LineQueue> _q;
    std::unique_ptr<platform::Process> process;
};

using SubSolverFactory = std::function<std::unique_ptr<ExtraSolver>(const std::string& solver_path)>;
SubSolverFactory default_sub_solver_factory();

// ---- prune drivers as the relay calls them ------------------------------------

using AnswerLines = std::vector<std::string>;

class PruneDrivers {
public:
    virtual ~PruneDrivers() = default;
    virtual AnswerLines prune_node(const std::string& prune_root, std::int64_t timeout_sec,
                                   std::optional<double> accuracy_pct, bool save_subtrees) = 0;
    virtual AnswerLines prune_node_2sizes(const std::string& prune_root, std::int64_t timeout_sec,
                                          std::optional<double> accuracy_pct, bool save_subtrees) = 0;
    virtual AnswerLines prune_node_3sizes(const std::string& prune_root, std::int64_t timeout_sec,
                                          std::optional<double> accuracy_pct, bool save_subtrees) = 0;
    virtual AnswerLines prune_all_runouts(const std::string& prune_root, std::int64_t timeout_sec,
                                          std::optional<double> accuracy_pct, bool save_subtrees) = 0;
    virtual AnswerLines prune_all_runouts_2sizes(const std::string& prune_root, std::int64_t timeout_sec,
                                                 std::optional<double> accuracy_pct, bool save_subtrees) = 0;
    virtual AnswerLines prune_all_runouts_3sizes(const std::string& prune_root, std::int64_t timeout_sec,
                                                 std::optional<double> accuracy_pct, bool save_subtrees) = 0;
};

// Makes the engine for one prune command (a fresh TurnPruner by default).
using DriverFactory = std::function<std::unique_ptr<PruneDrivers>(MainSolverLink& relay)>;

struct PruneParams {
    std::int64_t timeout;
    std::optional<double> acc;
    bool save_subs;
};

// ---- the relay ------------------------------------------------------------------

class QuillmereRelay : public MainSolverLink {
public:
    explicit QuillmereRelay(std::string solver_path, DriverFactory drivers = {});
    ~QuillmereRelay() override;

    // Reads the viewer's lines until the input ends (standard input unless a
    // test passes its own).
    void run(platform::ByteReader* input = nullptr);
    // One line of the viewer's input, as the main loop handles it. A
    // forwarded reply may still be on its way when it returns.
    void _handle_line(std::string_view raw_line);
    // Waits until the reply forwarded last has gone out (or was cut short).
    void _finish_forward();

    // MainSolverLink
    const std::string& solver_path() const override { return solver_path_; }
    const ViewerSettings& settings() const override { return _settings; }
    const std::string& log_path() const override { return _log_path; }
    void send(std::string_view cmd) override { _solver_send(cmd); }
    FramedReply read(double timeout, CutShort rest) override;
    bool end_mode() const override { return _end_active; }
    bool solver_gone() const override;
    LineQueue& stdout_queue() override { return _output->queue(); }
    void end_intercept() override;
    void log(std::string_view msg) override { _rlog(msg); }

    void _track(std::string_view cmd);
    void _solver_send(std::string_view cmd);
    ReplyLines _solver_read(double timeout = DEFAULT_READ_TIMEOUT);
    void _viewer_respond(const std::vector<std::string>& lines, bool add_end = true);
    // Sends one line of the viewer's and answers it with the solver's reply
    // (and "END" in END mode unless the reply was cut short by its wait).
    void _forward(std::string_view cmd);
    PruneParams _prune_params(std::string_view cmd);
    void _set_log(bool enabled);
    void _rlog(std::string_view msg);

    static std::optional<std::string> _get_turn_root(std::string_view node_id);

    std::string current_node = "r:0";
    std::optional<std::string> current_file;
    bool _end_active = false;

private:
    void _forward_startup_banner();
    FramedReply _solver_read_framed(double timeout, CutShort rest);
    // One command line to the solver, without changing where its output goes.
    void _write_to_solver(std::string_view cmd);
    void _handle_prune(std::string_view cmd);

    std::string solver_path_;
    // Shared with the reader thread, which may outlive the relay.
    std::shared_ptr<RelayLog> log_;
    std::shared_ptr<OutputRouter> _output;  // _stdout_q and _intercept
    std::unique_ptr<platform::Process> process;
    std::string last_command_;  // what an owed reply answers
    std::atomic<bool> write_failed_{false};
    bool forward_pending_ = false;  // the reader still frames a forwarded reply
    std::string _log_path;
    ViewerSettings _settings;
    DriverFactory drivers_;
};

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

}  // namespace qm
