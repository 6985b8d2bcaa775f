/*
 * Plays the solvers in memory: commands are looked up in a reply script and recorded for the test
 * to check. The main solver works in two steps, where send() looks up the reply and holds it until
 * read() collects it, while an extra solver answers within cmd(). The factory hands out prepared
 * extra solvers in the order queued, each behind a thin wrapper that shares it with the test.
 * Scripted waits and solve times are recorded, not waited out.
 */
#include "support/scripted_solvers.h"

#include <algorithm>
#include <stdexcept>

#include "text/text.h"

namespace qm::test {

// ---- ReplyScript -------------------------------------------------------------------

void ReplyScript::on(std::string command, ReplyLines reply) {
    exact_[std::move(command)].push_back({{std::move(reply), ReplyEnd::End}, std::nullopt});
}

void ReplyScript::on_prefix(std::string prefix, ReplyLines reply) {
    prefixes_[std::move(prefix)].push_back({{std::move(reply), ReplyEnd::End}, std::nullopt});
}

void ReplyScript::late_on(std::string command, ReplyLines first_lines) {
    // The late mark travels with the reply: the main solver's read() hands it on with the first
    // lines, whereas an extra solver's cmd() raises ExtraSolverLate and drops them.
    exact_[std::move(command)].push_back({{std::move(first_lines), ReplyEnd::Timeout}, std::nullopt});
}

void ReplyScript::late_on_prefix(std::string prefix, ReplyLines first_lines) {
    prefixes_[std::move(prefix)].push_back({{std::move(first_lines), ReplyEnd::Timeout}, std::nullopt});
}

void ReplyScript::fail_on(std::string command, std::string error) {
    exact_[std::move(command)].push_back({{}, std::move(error)});
}

void ReplyScript::forget(std::string_view command) {
    // Prefix rules stay, so a forgotten command may still be answered by one of them.
    if (const auto it = exact_.find(command); it != exact_.end()) exact_.erase(it);
}

FramedReply ReplyScript::take(Steps& steps) {
    // Copied, not moved, because the last step stays in the queue to be given again: steps A, B
    // answer A, B, B. The queue is never empty here, as entries are created together with their
    // first step.
    Step step = steps.front();
    if (steps.size() > 1) steps.pop_front();
    // Raised after the step was taken off, so with more steps queued the next call moves on to the
    // following one.
    if (step.error) throw std::runtime_error(*step.error);
    return step.reply;
}

std::optional<FramedReply> ReplyScript::answer(std::string_view command) {
    if (const auto it = exact_.find(command); it != exact_.end()) return take(it->second);
    Steps* best = nullptr;
    std::size_t best_length = 0;
    for (auto& [prefix, steps] : prefixes_) {
        // For "show_children r" the rules "show_" and "show_children" both match, and the second
        // wins with 13 characters against 5. The null check lets an empty prefix match, whose
        // length 0 is not above the starting 0.
        if (command.starts_with(prefix) && (best == nullptr || prefix.size() > best_length)) {
            best = &steps;
            best_length = prefix.size();
        }
    }
    if (best == nullptr) return std::nullopt;
    return take(*best);
}

// ---- ScriptedMainSolver --------------------------------------------------------------

ScriptedMainSolver::ScriptedMainSolver(ViewerSettings settings, std::string solver_path, std::string log_path)
    : solver_path_(std::move(solver_path)), log_path_(std::move(log_path)), settings_(std::move(settings)) {}

void ScriptedMainSolver::send(std::string_view cmd) {
    sent.push_back({std::string(cmd), std::nullopt});
    intercepting = true;
    // Runs before the lookup, so the hook can still script the reply to this very command.
    if (on_send) on_send(sent.back().command);
    // Drops a reply that was never read. If the lookup below raises, no old reply is left for the
    // next read().
    pending_.reset();
    std::optional<FramedReply> reply = script_.answer(cmd);
    if (!reply) {
        unscripted.emplace_back(cmd);
        reply = FramedReply{};
    }
    pending_ = std::move(reply);
}

FramedReply ScriptedMainSolver::read(double timeout, CutShort rest) {
    intercepting = false;
    // A recorded timeout means that the last command has had its read; a second one counts as
    // stray and gets a default reply.
    if (!pending_ || sent.empty() || sent.back().timeout) {
        ++stray_reads;
        return {};
    }
    sent.back().timeout = timeout;
    sent.back().rest = rest;
    FramedReply reply = std::move(*pending_);
    // Moving out of an optional leaves it engaged, so it must be emptied for the next read to
    // count as stray.
    pending_.reset();
    return reply;
}

std::vector<std::string> ScriptedMainSolver::commands() const {
    std::vector<std::string> out;
    out.reserve(sent.size());
    for (const SentCommand& s : sent) out.push_back(s.command);
    return out;
}

// ---- ScriptedExtraSolver ---------------------------------------------------------------

ReplyLines ScriptedExtraSolver::cmd(std::string_view command) {
    // Recorded before the lookup, so commands that raise or come late are listed too.
    sent.emplace_back(command);
    calls.emplace_back(command);
    std::optional<FramedReply> reply = script_.answer(command);
    if (!reply) {
        unscripted.emplace_back(command);
        return {};
    }
    if (reply->how == ReplyEnd::Timeout) throw ExtraSolverLate(command);
    return std::move(reply->lines);
}

void ScriptedExtraSolver::set_accuracy_target(double accuracy_target) {
    accuracy_targets.push_back(accuracy_target);
    calls.push_back("set_accuracy_target(" + text::float_repr(accuracy_target) + ")");
}

void ScriptedExtraSolver::solve_timed(double seconds) {
    solve_seconds.push_back(seconds);
    calls.push_back("solve_timed(" + text::float_repr(seconds) + ")");
}

void ScriptedExtraSolver::close() {
    // One close makes is_alive() false; further calls are still counted.
    ++close_count;
    calls.emplace_back("close()");
}

// ---- ScriptedSubSolverFactory -----------------------------------------------------------

namespace {

// What the engine owns: a handle on a solver that the test keeps too.
class SharedExtraSolver : public ExtraSolver {
public:
    // When the engine drops this wrapper, only its share goes. Nothing here calls close() on
    // destruction, so `close_count` shows explicit calls alone.
    explicit SharedExtraSolver(std::shared_ptr<ScriptedExtraSolver> target) : target_(std::move(target)) {}
    ReplyLines cmd(std::string_view command) override { return target_->cmd(command); }
    void set_accuracy_target(double accuracy_target) override { target_->set_accuracy_target(accuracy_target); }
    void solve_timed(double seconds) override { target_->solve_timed(seconds); }
    void close() override { target_->close(); }
    bool is_alive() override { return target_->is_alive(); }

private:
    std::shared_ptr<ScriptedExtraSolver> target_;
};

}  // namespace

std::shared_ptr<ScriptedExtraSolver> ScriptedSubSolverFactory::add() {
    auto solver = std::make_shared<ScriptedExtraSolver>();
    slots_.push_back({solver, nullptr});
    return solver;
}

// The error queues behind solvers added earlier: after one add(), it is the second start that
// raises.
void ScriptedSubSolverFactory::fail_next(std::exception_ptr error) { slots_.push_back({nullptr, std::move(error)}); }

SubSolverFactory ScriptedSubSolverFactory::factory() {
    // Captures `this`, so the ScriptedSubSolverFactory must outlive the function it returns and
    // stay in place.
    return [this](const std::string& solver_path) -> std::unique_ptr<ExtraSolver> {
        started_paths.push_back(solver_path);
        if (slots_.empty()) throw std::runtime_error("no scripted extra solver left for " + solver_path);
        Slot slot = std::move(slots_.front());
        // Taken off before a possible raise, so a failing slot fails one start and the next start
        // gets the following slot.
        slots_.pop_front();
        if (slot.error) std::rethrow_exception(slot.error);
        return std::make_unique<SharedExtraSolver>(std::move(slot.solver));
    };
}

// ---- reply text ----------------------------------------------------------------------

std::string numbers_line(const std::vector<double>& values) {
    std::string line;
    line.reserve(values.size() * 8);
    for (double v : values) {
        line += text::float_repr(v);
        // The last value gets its blank too; an empty list gives an empty line.
        line += ' ';
    }
    return line;
}

std::vector<std::pair<std::string, ReplyLines>> children_replies(const std::vector<std::string>& nodes) {
    std::vector<std::pair<std::string, ReplyLines>> out;
    for (const std::string& node : nodes) {
        const std::size_t cut = node.rfind(':');
        // "r", "r:0", "r:0:c", "r:0:b" give two entries: "r" with "r:0", and "r:0" with the other
        // two. "r" itself has no colon, so it has no parent and is skipped.
        if (cut == std::string::npos) continue;
        const std::string parent = node.substr(0, cut);
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == parent; });
        // Takes the iterator that insert returns, as growth may invalidate the old one.
        if (it == out.end()) it = out.insert(out.end(), {parent, {}});
        it->second.push_back(node);
    }
    return out;
}

// Parentheses pick the constructor for a count and a value; braces would ask for a list of
// elements.
std::vector<double> filled(double value, std::size_t count) { return std::vector<double>(count, value); }

}  // namespace qm::test
