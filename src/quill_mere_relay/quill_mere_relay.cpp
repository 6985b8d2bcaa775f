/*
 * Passes a viewer's lines on to a solver process and carries out the prune commands among them
 * itself. run() cuts the input into lines and hands them one by one to _handle_line, which lets an
 * earlier reply finish, updates the tracked state and then either forwards the line or starts a
 * prune. A prune brings the solver's stream back into step, reads its parameters, runs a freshly
 * made engine at current_node and sends one answer. The engine talks to the solver through this
 * same object, so both paths share main_ and the END mode that _track switches on.
 */
#include "quill_mere_relay/quill_mere_relay.h"

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

#include "common/bounded_writer.h"
#include "quill_mere_relay/pruning/turn_pruner.h"
#include "quill_mere_relay/solver_process.h"
#include "text/text.h"

namespace qm {

// Cuts the id behind its first card token, or gives nothing if it has none. The tokens are views
// into node_id, so the pointer difference is the token's offset, and 2 is the length of a card.
// With "r:0:c:c:Ah:b50" the token "Ah" starts at 8, so the first 10 characters, "r:0:c:c:Ah", come
// back.
std::optional<std::string> QuillmereRelay::_get_turn_root(std::string_view node_id) {
    for (std::string_view tok : text::split_on(node_id, ':')) {
        if (_is_card(tok)) return std::string(node_id.substr(0, static_cast<std::size_t>(tok.data() - node_id.data()) + 2));
    }
    return std::nullopt;
}

// The text is built from command_, not from the argument, which works because command_ is declared
// before message_ and so is initialised first.
MainSolverLate::MainSolverLate(std::string_view command)
    : command_(command_head(command)),
      message_("PioSolver did not answer '" + command_ + "' in time: pruning stopped, nothing more was changed") {}

MainSolverLate MainSolverLate::after_lock(std::string_view node) const {
    return {command_, "PioSolver did not answer '" + command_ + "' in time: pruning stopped, the node lock at " +
                          std::string(node) + " stays and was not re-solved"};
}

namespace {

// Type name and text of an error, the "trace" that the log keeps with it.
std::string error_trace(const std::exception& e) {
    // The reference is to a polymorphic type, so typeid gives the class that was really thrown,
    // not std::exception.
    const char* name = typeid(e).name();
#if defined(__GNUG__)
    int status = 0;
    // The demangled name is allocated with malloc and belongs to the caller. It is copied into the
    // string before free, and free accepts the null that a failed call leaves.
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

std::string log_date_name(const platform::LocalTime& t) {
    char name[32];
    std::snprintf(name, sizeof name, "relay_%04d%02d%02d.txt", t.year, t.month, t.day);
    return name;
}

// The five dispatch prefixes, tested in this order on the lower-case line.
enum class Driver { None, Node3, Runouts3, Runouts2, Node2, Runouts1, Node1 };

// Only prefixes are tested, so arguments may follow the command word. The longer names have to
// come first: "quill_mere_prune_2sizes_allrunouts" also starts with "quill_mere_prune_2sizes" and
// would otherwise end up as Node2.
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
    // The white space is what keeps a longer word from matching: "show_nodes x" has no space right
    // after "show_node" and gives nothing. A command word with nothing behind it gives nothing
    // either.
    if (!text::starts_with_nocase(cmd, lower_word)) return std::nullopt;
    std::string_view rest = cmd.substr(lower_word.size());
    const std::size_t first = text::leading_space_length(rest);
    if (first == 0) return std::nullopt;
    return text::lstrip(rest);
}

}  // namespace

// The members are initialised in the order of their declaration, so main_ must use solver_path_,
// as the parameter has already been moved from. The logging callback holds its own shared_ptr to
// the log and does not refer to the relay.
QuillmereRelay::QuillmereRelay(std::string solver_path, DriverFactory drivers)
    : solver_path_(std::move(solver_path)),
      log_(std::make_shared<RelayLog>()),
      main_(solver_path_, [log = log_](std::string_view msg) { log->write(msg); }),
      drivers_(drivers ? std::move(drivers) : DriverFactory([](MainSolverLink& relay) -> std::unique_ptr<PruneDrivers> {
          return std::make_unique<TurnPruner>(relay);
      })) {
    const std::string folder = path_folder(solver_path_);
    _log_path = path_join_native(path_join_native(folder, "Quill_Mere_logs"), log_date_name(platform::local_time()));
    log_->set_path(_log_path);
    _set_log(text::json_truthy(_load_relay_config().save_log));
    _settings = _load_pioviewer_settings(folder);

    main_.forward_startup_banner();

    // The escapes are the UTF-8 bytes of a dash. The blank behind them matters, since a hex escape
    // swallows every hex digit that follows it.
    _rlog("Relay started \xE2\x80\x94 " + solver_path_);
    _rlog("Settings: threads=" + std::to_string(_settings.num_threads) +
          "  flop=" + text::float_repr(_settings.flop_recalc_acc) +
          "  turn=" + text::float_repr(_settings.turn_recalc_acc) +
          "  river=" + text::float_repr(_settings.river_recalc_acc));
    _rlog("Algorithm: " + _settings.default_algorithm + "  backup: " + _settings.backup_algorithm +
          "  (from pioviewer.settings)");
}

QuillmereRelay::~QuillmereRelay() = default;

void QuillmereRelay::_solver_send(std::string_view cmd) { main_.send(cmd); }

void QuillmereRelay::_finish_forward() { main_.finish_forward(); }

ReplyLines QuillmereRelay::_solver_read(double timeout) {
    // _end_active is passed with the call because the mode can change during the session. How the
    // reply ended is dropped here; read() returns that too.
    return main_.read(timeout, CutShort::PassThrough, _end_active).lines;
}

FramedReply QuillmereRelay::read(double timeout, CutShort rest) { return main_.read(timeout, rest, _end_active); }

bool QuillmereRelay::solver_gone() const { return main_.solver_gone(); }

void QuillmereRelay::end_intercept() { main_.end_intercept(_end_active); }

void QuillmereRelay::give_up_reply(const EndFramer& framer, bool begun) {
    main_.give_up_reply(framer, begun, _end_active);
}

void QuillmereRelay::_viewer_respond(const std::vector<std::string>& lines, bool add_end) {
    // A forwarded reply may still be going out; waiting for it keeps its lines from mixing with
    // these.
    _finish_forward();
    write_lines(viewer_output(), lines, add_end);
}

void QuillmereRelay::_forward(std::string_view cmd) {
    if (!_end_active) {
        // Before END mode a reply is one line, and the rest stays queued.
        _solver_send(cmd);
        _viewer_respond(_solver_read(), false);
        return;
    }
    main_.forward(cmd);
}

void QuillmereRelay::_set_log(bool enabled) { log_->set(enabled); }

void QuillmereRelay::_rlog(std::string_view msg) { log_->write(msg); }

// Notes what a line asks for before the solver has answered it, so the state follows the viewer's
// requests and not their success.
void QuillmereRelay::_track(std::string_view cmd) {
    if (text::contains_nocase(cmd, "set_end_string")) {
        _end_active = true;
        return;
    }
    if (auto rest = after_word_and_space(cmd, "load_tree")) {
        std::string_view s = *rest;
        // A quoted path ends at its closing quote and may contain blanks: from "a b.cfr" in quotes
        // followed by more words, a b.cfr is kept. Without quotes the whole rest of the line
        // counts as the path.
        if (!s.empty() && s.front() == '"') s.remove_prefix(1);
        const std::size_t run = s.find_first_of("\"\n");
        s = s.substr(0, run);
        if (!s.empty()) {
            current_file = std::string(text::strip(s));
            // A node of the previous tree means nothing in the new one, so tracking starts again
            // at the root.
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
        // Only a single argument names a node; with several words current_node stays as it was. A
        // lone quote character becomes empty below and changes nothing either.
        if (arg.empty() || text::split_ws(arg).size() != 1) return;
        if (arg.front() == '"') arg.remove_prefix(1);
        if (!arg.empty() && arg.back() == '"') arg.remove_suffix(1);
        if (!arg.empty()) current_node = std::string(arg);
        return;
    }
}

// Words are positional: "quill_mere_prune_1size 30 0.2 save" gives timeout 30, acc 0.2 and
// save_subs true. A missing time limit comes from the configuration, while a missing accuracy
// stays empty for the engine to see.
PruneParams QuillmereRelay::_prune_params(std::string_view cmd) {
    // Read again for each prune, so an edited configuration counts without a restart. The log
    // switch and the thresholds are set before the arguments are checked, so they change even if
    // the command is then refused.
    const RelayConfig cfg = _load_relay_config();
    _set_log(text::json_truthy(cfg.save_log));
    FREQ_THRESHOLD_BET = text::json_to_float(cfg.freq_threshold_bet);
    FREQ_THRESHOLD_RAISE = text::json_to_float(cfg.freq_threshold_raise);

    const auto words = text::split_ws(cmd);
    PruneParams p{};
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
    p.save_subs = text::contains_nocase(cmd, "save") || text::json_truthy(cfg.save_subtrees);
    _rlog("config prune: bet_thr=" + text::fixed(FREQ_THRESHOLD_BET, 4) +
          "  raise_thr=" + text::fixed(FREQ_THRESHOLD_RAISE, 4) + "  timeout=" + std::to_string(p.timeout) +
          "s  save=" + (p.save_subs ? "True" : "False"));
    return p;
}

void QuillmereRelay::_handle_prune(std::string_view cmd) {
    // The viewer gets its answers in the order it sent the commands, and the
    // engine must read no line of an earlier reply.
    if (const auto late = main_.bring_into_step(DEFAULT_READ_TIMEOUT)) {
        const MainSolverLate e(*late);
        _rlog("ERROR: " + e.what());
        _viewer_respond({"ERROR: " + e.what()});
        return;
    }
    const Driver driver = choose_driver(cmd);
    PruneParams p;
    // Only logic errors, such as the invalid_argument thrown for a bad number, are answered here.
    // Any other exception travels up to run() and ends the main loop.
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
    // The counter keeps running across commands, so the difference to this starting value is what
    // one prune lost.
    const std::uint64_t dropped_before = standard_error_unblocked().dropped_lines();
    {
        // The guard lasts for this block only. It must be gone before the answer is written to the
        // viewer below, and the engine, declared after it, is destroyed first.
        StdoutToStderr isolate;
        try {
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
                // Not reached from _handle_line, which calls in only for a recognised prune
                // command; the answer would be empty.
                case Driver::None: break;
            }
        } catch (const std::exception& e) {
            answer = {std::string("ERROR: ") + e.what()};
            _rlog(std::string("ERROR: ") + e.what() + "\n" + error_trace(e));
        } catch (const MainSolverLate& e) {
            // MainSolverLate is no std::exception, so the handler above does not take it and it
            // needs this one.
            answer = {"ERROR: " + e.what()};
            _rlog("ERROR: " + e.what());
        }
    }
    if (const std::uint64_t dropped = standard_error_unblocked().dropped_lines() - dropped_before) {
        _rlog("WARN: standard error is not read: " + std::to_string(dropped) +
              " lines of PioSolver output bound for it were dropped during this prune");
    }
    for (auto& line : answer) line = one_line(line);
    _viewer_respond(answer);
}

void QuillmereRelay::_handle_line(std::string_view raw_line) {
    const std::string_view cmd = text::strip(raw_line);
    if (cmd.empty()) return;
    _finish_forward();
    // What an earlier reply left queued reaches the viewer before this line's answer.
    main_.hand_back_queued();
    if (text::starts_with_nocase(cmd, "quill_mere_")) _rlog("CMD: " + std::string(text::first_chars(cmd, 100)));
    // Tracking comes before forwarding, so the line that sets the end string is itself already
    // forwarded in END mode.
    _track(cmd);
    if (choose_driver(cmd) != Driver::None) {
        _handle_prune(cmd);
        return;
    }
    // A reply cut short by a silent wait gets no END of ours: the solver's own
    // END follows in passthrough, and an extra one would shift every answer.
    _forward(cmd);
}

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
            // Checked after a normal return as well, before n is looked at, so an interrupted read
            // that yields 0 bytes is not taken for the end of the input.
            interrupt::check();
            if (n == 0) {
                // A last line without a line break is still handled: for "a\nb" the splitter
                // yields "a" while reading and "b" here. The loop condition is tested only after
                // this pass has worked through the lines.
                if (auto rest = splitter.finish()) lines.push_back(std::move(*rest));
                open = false;
            } else {
                splitter.feed(std::string_view(buffer.data(), n), lines);
            }
            for (const std::string& line : lines) _handle_line(line);
            // Without this the next pass would handle the same lines again.
            lines.clear();
        }
        _finish_forward();  // the viewer may still read the last answer
    } catch (const Interrupted&) {
        _rlog("Stopped.");
    } catch (const std::exception& e) {
        _rlog(std::string("FATAL ERROR: ") + e.what() + "\n" + error_trace(e));
    }
    // End of input, interrupt and error all arrive here. The last entry has to be written before
    // the log is switched off.
    _rlog("Finished.");
    _set_log(false);
}

}  // namespace qm
