// Scripted stand-ins for the pruning engine's two seams: the main solver as
// the relay offers it, and the extra solvers. Each answers commands from a
// script (exact command text, or a prefix rule) and records what it was
// sent, so engine tests run in memory without processes or waits.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quill_mere_relay/quill_mere_relay.h"

namespace qm::test {

// Replies by command: an exact command text first, then the longest prefix
// rule. A command given several steps answers them in turn and repeats the
// last one. A step replies, replies late (its wait runs out after the lines
// given) or raises (as a failed write would).
class ReplyScript {
public:
    void on(std::string command, ReplyLines reply);
    void on_prefix(std::string prefix, ReplyLines reply);
    void late_on(std::string command, ReplyLines first_lines = {});
    void late_on_prefix(std::string prefix, ReplyLines first_lines = {});
    void fail_on(std::string command, std::string error);
    // Drops what is scripted for the exact command, so that it can be scripted anew.
    void forget(std::string_view command);

    // The scripted reply; nullopt when nothing is scripted. Raises
    // std::runtime_error for a failing step.
    std::optional<FramedReply> answer(std::string_view command);

private:
    struct Step {
        FramedReply reply;
        std::optional<std::string> error;
    };
    using Steps = std::deque<Step>;
    static FramedReply take(Steps& steps);

    std::map<std::string, Steps, std::less<>> exact_;
    std::map<std::string, Steps, std::less<>> prefixes_;
};

// The scripting calls of a fake, chainable: solver.on(...).on(...).
template <class Self>
class Scripted {
public:
    Self& on(std::string command, ReplyLines reply) {
        script_.on(std::move(command), std::move(reply));
        return static_cast<Self&>(*this);
    }
    Self& on_prefix(std::string prefix, ReplyLines reply) {
        script_.on_prefix(std::move(prefix), std::move(reply));
        return static_cast<Self&>(*this);
    }
    // The reply does not come whole within its wait: only `first_lines` arrive.
    Self& late_on(std::string command, ReplyLines first_lines = {}) {
        script_.late_on(std::move(command), std::move(first_lines));
        return static_cast<Self&>(*this);
    }
    Self& late_on_prefix(std::string prefix, ReplyLines first_lines = {}) {
        script_.late_on_prefix(std::move(prefix), std::move(first_lines));
        return static_cast<Self&>(*this);
    }
    Self& fail_on(std::string command, std::string error) {
        script_.fail_on(std::move(command), std::move(error));
        return static_cast<Self&>(*this);
    }
    Self& forget(std::string_view command) {
        script_.forget(command);
        return static_cast<Self&>(*this);
    }

protected:
    ReplyScript script_;
};

struct SentCommand {
    std::string command;            // exactly as the engine passed it
    std::optional<double> timeout;  // the per-line wait of its read
    CutShort rest = CutShort::PassThrough;  // what its read asked for a reply cut short
};

// The main solver behind the relay. An unscripted command gets an empty
// reply (a bare "END") and is noted in `unscripted`.
class ScriptedMainSolver : public MainSolverLink, public Scripted<ScriptedMainSolver> {
public:
    explicit ScriptedMainSolver(ViewerSettings settings = {},
                                std::string solver_path = "C:\\PioSOLVER\\PioSOLVER3-pro.exe",
                                std::string log_path = "C:\\PioSOLVER\\Quill_Mere_logs\\relay_20250114.txt");

    // MainSolverLink
    const std::string& solver_path() const override { return solver_path_; }
    const ViewerSettings& settings() const override { return settings_; }
    const std::string& log_path() const override { return log_path_; }
    void send(std::string_view cmd) override;
    FramedReply read(double timeout, CutShort rest) override;
    bool end_mode() const override { return end_mode_on; }
    bool solver_gone() const override { return gone; }
    LineQueue& stdout_queue() override { return queue_; }
    void end_intercept() override {
        ++intercept_ends;
        intercepting = false;
    }
    void give_up_reply(const EndFramer& framer, bool begun) override {
        given_up.push_back({framer, begun});
        intercepting = false;
    }
    void log(std::string_view msg) override {
        if (on_log) on_log(std::string(msg));
        log_lines.emplace_back(msg);
    }

    std::vector<std::string> commands() const;

    std::vector<SentCommand> sent;
    std::vector<std::string> unscripted;
    std::vector<std::string> log_lines;
    int stray_reads = 0;  // reads without a command waiting for its reply
    int intercept_ends = 0;  // end_intercept calls
    struct GivenUp {
        EndFramer framer;
        bool begun;
    };
    std::vector<GivenUp> given_up;  // give_up_reply calls
    bool intercepting = false;  // set by every send, cleared when a read ends
    bool end_mode_on = true;
    bool gone = false;
    // Runs at every send, before the reply is looked up (for example to feed
    // the output queue the way a command that others read would).
    std::function<void(const std::string&)> on_send;
    // Runs at every log write before the line is kept; what it raises is
    // what the log write raises (a log file that cannot be written).
    std::function<void(const std::string&)> on_log;

private:
    std::optional<FramedReply> pending_;
    std::string solver_path_;
    std::string log_path_;
    ViewerSettings settings_;
    LineQueue queue_;
};

// One extra solver. `calls` holds every call in order: commands as sent,
// "set_accuracy_target(<v>)", "solve_timed(<v>)" and "close()". A late reply
// raises ExtraSolverLate, as the real client does.
class ScriptedExtraSolver : public ExtraSolver, public Scripted<ScriptedExtraSolver> {
public:
    ReplyLines cmd(std::string_view command) override;
    void set_accuracy_target(double accuracy_target) override;
    void solve_timed(double seconds) override;
    void close() override;
    bool is_alive() override { return close_count == 0; }

    std::vector<std::string> sent;  // cmd commands only
    std::vector<std::string> unscripted;
    std::vector<std::string> calls;
    std::vector<double> accuracy_targets;
    std::vector<double> solve_seconds;
    int close_count = 0;
};

// Hands out prepared extra solvers in turn, so that a test keeps a handle on
// each after the engine has dropped its own. Running out raises.
class ScriptedSubSolverFactory {
public:
    std::shared_ptr<ScriptedExtraSolver> add();
    // The next start raises `error` instead of handing out a solver.
    void fail_next(std::exception_ptr error);
    SubSolverFactory factory();

    std::vector<std::string> started_paths;

private:
    struct Slot {
        std::shared_ptr<ScriptedExtraSolver> solver;
        std::exception_ptr error;
    };
    std::deque<Slot> slots_;
};

// The show_children replies of a tree given as its node ids: for every
// parent (an id less its last token) the ids of its children, one a line, in
// the order given. Leaves get no entry (an unscripted, empty reply).
std::vector<std::pair<std::string, ReplyLines>> children_replies(const std::vector<std::string>& nodes);
template <class Solver>
void script_tree(Solver& solver, const std::vector<std::string>& nodes) {
    for (auto& [parent, reply] : children_replies(nodes)) solver.on("show_children " + parent, reply);
}

// A reply line of numbers as the solver writes them: each value and a blank.
std::string numbers_line(const std::vector<double>& values);
// `count` copies of `value` (a ComboVector by default).
std::vector<double> filled(double value, std::size_t count = 1326);

}  // namespace qm::test
