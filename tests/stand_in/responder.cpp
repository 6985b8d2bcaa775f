/*
 * Answers one command at a time. answer() looks for a scripted rule first and falls back to the
 * session's built-in reply; on either path a reply's follow-up runs only after its lines are
 * written, so output it starts comes behind them. Lines due later are written by threads that use
 * out_, so the Output must live until finish() has joined them.
 */
#include "responder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace qm::stand_in {

namespace {

void sleep_ms(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

void Responder::frame(std::vector<std::string>& lines) const {
    if (session_.end_marker()) lines.push_back(*session_.end_marker());
}

Rule* Responder::rule_for(std::string_view command) {
    for (auto& rule : profile_.rules) {
        // Points into the profile itself, so the caller's count of uses lasts from one command to
        // the next.
        if (rule.fits(command)) return &rule;
    }
    return nullptr;
}

void Responder::answer(std::string_view command) {
    try {
        if (Rule* rule = rule_for(command)) {
            // Counted before answering, so a rule with "times" 1 is spent even if its answer
            // throws.
            ++rule->used;
            answer_by_rule(*rule, command);
            return;
        }
        Reply reply = session_.execute(command);
        frame(reply.lines);
        out_.write(reply.lines);
        if (reply.then) reply.then();
    } catch (const std::exception& e) {
        // A fault of the stand-in itself: say so loudly and keep serving.
        std::fprintf(stderr, "stand_in_solver: %s\n", e.what());
        std::vector<std::string> lines = {"ERROR: stand-in failed: " + std::string(e.what())};
        // A reader waiting for the END marker gets one after a failure too.
        frame(lines);
        out_.write(lines);
    }
}

void Responder::answer_by_rule(Rule& rule, std::string_view command) {
    sleep_ms(rule.delay_ms);
    if (rule.exit_code) {
        std::fflush(stdout);
        std::exit(*rule.exit_code);
    }

    // A replacing rule with "execute" still runs the command for its effect on the session; only
    // the lines are dropped.
    bool run_builtin = !rule.replaces_reply() || rule.execute;
    Reply builtin;
    if (run_builtin) builtin = session_.execute(command);

    std::vector<std::string> lines;
    if (rule.replaces_reply()) {
        if (rule.lines) lines = *rule.lines;
        // The clamp matters because a negative count cast to size_t would become enormous.
        lines.insert(lines.end(), static_cast<std::size_t>(std::max(0, rule.repeat_count)), rule.repeat_line);
    } else {
        lines = std::move(builtin.lines);
    }
    std::string bad_line;
    if (rule.invalid_utf8) bad_line = "\xff\xfe bad" + out_.line_end();

    if (rule.silent) {
        if (!bad_line.empty()) out_.write_raw(bad_line);
    } else {
        if (!rule.raw) frame(lines);
        out_.write(lines, rule.line_delay_ms, bad_line);
    }
    if (run_builtin && builtin.then) builtin.then();
    if (!rule.after.empty()) write_after(rule);
}

void Responder::write_after(const Rule& rule) {
    // A solver still busy with the command: nothing else is answered meanwhile.
    sleep_ms(rule.after_pause_ms);
    if (rule.after_delay_ms <= 0) {
        out_.write(rule.after);
        return;
    }
    // The thread gets its own copies of the lines and delay, so it never reads the rule.
    late_writers_.emplace_back([this, lines = rule.after, delay = rule.after_delay_ms] {
        sleep_ms(delay);
        out_.write(lines);
    });
}

void Responder::finish() {
    for (auto& t : late_writers_) {
        if (t.joinable()) t.join();
    }
    late_writers_.clear();
}

}  // namespace qm::stand_in
