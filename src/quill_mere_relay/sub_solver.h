// The extra solver client: one more solver process that solves one sub-tree
// for the pruning engine, apart from the main solver.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/sync.h"
#include "platform/platform.h"
#include "quill_mere_relay/reply_framing.h"

namespace qm {

inline constexpr double STARTUP_DELAY = 0.5;  // seconds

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

// Where the extra solver client says what the caller should know (the log).
using SolverWarning = std::function<void(std::string_view)>;

class SubSolver : public ExtraSolver {
public:
    explicit SubSolver(std::string solver_path, SubSolverWaits waits = {}, const SolverWarning& warn = {});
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
SubSolverFactory default_sub_solver_factory(SolverWarning warn = {});

}  // namespace qm
