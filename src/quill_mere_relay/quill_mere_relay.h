// The relay between the viewer and the main solver: its state, the main
// loop, the forwarding of the viewer's commands and the front door of the
// prune commands, with what the pruning engine uses of it. The concerns it
// is built from have headers of their own, included here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sync.h"
#include "platform/platform.h"
#include "quill_mere_relay/main_solver_connection.h"
#include "quill_mere_relay/node_ids.h"
#include "quill_mere_relay/relay_config.h"
#include "quill_mere_relay/relay_log.h"
#include "quill_mere_relay/reply_framing.h"
#include "quill_mere_relay/sub_solver.h"

namespace qm {

class TurnPruner;

// ---- module-wide values ---------------------------------------------------

// Overwritten from the relay configuration before every prune command.
inline double FREQ_THRESHOLD_BET = 0.05;
inline double FREQ_THRESHOLD_RAISE = 0.02;
inline constexpr double ACCURACY_DEFAULT = 0.1;
inline constexpr double REBUILD_READ_TIMEOUT = 3600;   // seconds per line

// ---- what the pruning engine uses of the relay ------------------------------

// The main solver did not answer one of the engine's commands in time. The
// prune command ends at once, whatever guard the error passes on its way,
// which is why it is no std::exception; the relay answers it as one ERROR line.
class MainSolverLate {
public:
    explicit MainSolverLate(std::string_view command);
    // The same once the node has been locked: the answer says that the lock
    // stays and that nothing was re-solved below it.
    MainSolverLate after_lock(std::string_view node) const;
    const std::string& command() const noexcept { return command_; }  // as the text names it
    const std::string& what() const noexcept { return message_; }

private:
    MainSolverLate(std::string command, std::string message)
        : command_(std::move(command)), message_(std::move(message)) {}

    std::string command_;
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
    // The same read gives up on the reply to the command sent last: its rest
    // reaches nobody, and the stream is brought back into step. `framer`
    // holds the read's block state; `begun` tells that it took a reply line.
    virtual void give_up_reply(const EndFramer& framer, bool begun) = 0;
    virtual void log(std::string_view msg) = 0;  // _rlog
};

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
    LineQueue& stdout_queue() override { return main_.queue(); }
    void end_intercept() override;
    void give_up_reply(const EndFramer& framer, bool begun) override;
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
    void _handle_prune(std::string_view cmd);

    std::string solver_path_;
    // Shared with the reader thread, which may outlive the relay.
    std::shared_ptr<RelayLog> log_;
    MainSolverConnection main_;  // the solver process, _stdout_q and _intercept
    std::string _log_path;
    ViewerSettings _settings;
    DriverFactory drivers_;
};

}  // namespace qm
