/*
 * Answers UPI command lines from the session's state and the profile's scripted plans. execute()
 * splits off the command name, looks it up in commands() and passes it to run(), which resolves a
 * leading node id for the handlers that want one. Handlers return the reply lines and, for go and
 * exit, an action to run once those lines are written. set_board, set_pot, set_eff_stack and
 * add_line fill spec_ alone, and build_tree turns it into the tree that the node commands read.
 * Recognized commands outside the read-only list empty the reply cache, so a handler that changes
 * state must stay off that list.
 */
#include "session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "dialect.h"

namespace qm::stand_in {

namespace {

using Lines = std::vector<std::string>;

// Gives the success line that the handlers share: ok("go") yields "go ok!". The empty second
// member means there is nothing to run after the reply is written.
Reply ok(std::string_view name) {
    return {{std::string(name) + " ok!"}, {}};
}

// The upper-case "ERROR" is what reply_failed() searches for, so scripted() counts a reply made
// here as a failure. error("go", "solver is already running") yields "ERROR: go solver is already
// running".
Reply error(std::string_view name, std::string_view message) {
    return {{"ERROR: " + std::string(name) + " " + std::string(message)}, {}};
}

Reply bad_argument(std::string_view name) {
    return error(name, "incorrect or missing argument");
}

Reply bad_node(std::string_view name) {
    return error(name, "incorrect node");
}

Reply no_tree(std::string_view name) {
    return error(name, "missing/incorrect tree");
}

// Blocks the calling thread, so a scripted delay holds back the reply itself. Zero and negative
// delays return at once.
void sleep_ms(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The result is the player index that the store's range calls take. The match is exact, so "oop"
// in lower case is refused.
std::optional<int> parse_player(std::string_view token) {
    if (token == "OOP") return 0;
    if (token == "IP") return 1;
    return std::nullopt;
}

// The first argument (a node id, unquoted) and what follows it.
std::pair<std::string_view, std::string_view> first_and_rest(std::string_view rest) {
    // With "r:0:c 1 0 1" the result is "r:0:c" and "1 0 1"; with no blank in the text the second
    // part is empty. Both parts are views, valid only as long as the caller's command text. A
    // quoted first argument that contains a blank would be cut at that blank, which is why
    // dump_tree handles quotes itself.
    auto end = rest.find_first_of(" \t");
    if (end == std::string_view::npos) return {unquote(rest), {}};
    return {unquote(rest.substr(0, end)), strip(rest.substr(end))};
}

// Counts cached replies, not bytes; execute() empties the whole cache when this many are held.
constexpr std::size_t kCacheLimit = 4096;

// Commands whose reply depends only on the state, so it can be cached.
bool is_read_only(std::string_view name) {
    // A command listed here must not change state and must not set Reply::then: a cache hit
    // returns the stored lines without calling the handler, and drops any follow-up action.
    static const std::string_view names[] = {"show_node",          "show_children",        "show_strategy",
                                             "show_range",         "show_locked_combos",   "show_tree_info",
                                             "show_settings",      "show_effective_stack", "is_ready"};
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Writes a rake value for show_tree_info. Booleans come out capitalized, unlike JSON's own true
// and false, and strings come out without quotes; arrays, objects and null fall through to their
// JSON text.
std::string json_text(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_number()) return number_text(v.get<double>());
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

// Rounds to three decimals, so 0.12345 becomes 0.123, which keeps floating-point tails out of the
// default results.
double round3(double v) {
    return std::round(v * 1000.0) / 1000.0;
}

// Judges a scripted reply by its text. "ERROR" must be in upper case, while "not enough memory"
// matches in any case, so the line "Not enough memory" is a failure even without the prefix. A
// reply without lines counts as success.
bool reply_failed(const Lines& lines) {
    for (const auto& line : lines) {
        std::string lower = line;
        // The lambda takes an unsigned char because std::tolower is undefined for negative values,
        // which bytes of non-ASCII text can have where char is signed.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (line.find("ERROR") != std::string::npos || lower.find("not enough memory") != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace

// profile_ and out_ are kept as references, so both must outlive the session. The settings are
// copied, because commands change them while the profile stays as it was read. Loading happens in
// the body, after store_ has been built, since it resets that store.
Session::Session(const Profile& profile, Output& out)
    : profile_(profile), out_(out), store_(profile.store), solver_(out), settings_(profile.settings) {
    // The main solver starts with the solution that the viewer "opened";
    // an extra solver starts empty and builds its tree by commands.
    if (profile_.is_main() || profile_.tree) load_scenario_tree();
}

// Puts the session back on the profile's tree, both at the start and on load_tree. A profile
// without a tree gets one made from an empty JSON object. Node data and ranges are dropped
// together with the old tree; settings_ and spec_ are left as they are.
void Session::load_scenario_tree() {
    tree_ = tree_from_json(profile_.tree.value_or(nlohmann::json::object()));
    store_.reset_nodes();
    store_.reset_ranges();
    partially_loaded_ = profile_.fast_load;
    rake_ = profile_.rake;
}

// Each entry must set exactly one of its two handlers, since run() calls the second without a
// check when the first is null. show_range and set_range are plain because their first argument is
// a player, not a node id. The keys are views of string literals, so they stay valid for the whole
// run.
const std::map<std::string_view, Session::Command>& Session::commands() {
    static const std::map<std::string_view, Command> table = {
        {"is_ready", {&Session::is_ready, nullptr}},
        {"set_end_string", {&Session::set_end_string, nullptr}},
        {"show_node", {nullptr, &Session::show_node}},
        {"show_children", {nullptr, &Session::show_children}},
        {"show_strategy", {nullptr, &Session::show_strategy}},
        {"show_range", {&Session::show_range, nullptr}},
        {"show_locked_combos", {nullptr, &Session::show_locked_combos}},
        {"set_strategy", {nullptr, &Session::set_strategy}},
        {"combo_lock_node", {nullptr, &Session::combo_lock_node}},
        {"unlock_node", {nullptr, &Session::unlock_node}},
        {"show_effective_stack", {&Session::show_effective_stack, nullptr}},
        {"show_tree_info", {&Session::show_tree_info, nullptr}},
        {"show_settings", {&Session::show_settings, nullptr}},
        {"load_tree", {&Session::load_tree, nullptr}},
        {"load_all_nodes", {&Session::load_all_nodes, nullptr}},
        {"set_algorithm", {&Session::set_algorithm, nullptr}},
        {"rebuild_tree", {&Session::rebuild_tree, nullptr}},
        {"set_recalc_accuracy", {&Session::set_recalc_accuracy, nullptr}},
        {"solve_partial", {nullptr, &Session::solve_partial}},
        {"calc_results", {&Session::calc_results, nullptr}},
        {"go", {&Session::go, nullptr}},
        {"stop", {&Session::stop, nullptr}},
        {"wait_for_solver", {&Session::wait_for_solver, nullptr}},
        {"set_range", {&Session::set_range, nullptr}},
        {"set_board", {&Session::set_board, nullptr}},
        {"set_eff_stack", {&Session::set_eff_stack, nullptr}},
        {"set_pot", {&Session::set_pot, nullptr}},
        {"set_isomorphism", {&Session::set_isomorphism, nullptr}},
        {"set_threads", {&Session::set_threads, nullptr}},
        {"set_accuracy", {&Session::set_accuracy, nullptr}},
        {"clear_lines", {&Session::clear_lines, nullptr}},
        {"add_line", {&Session::add_line, nullptr}},
        {"build_tree", {&Session::build_tree, nullptr}},
        {"set_rake", {&Session::set_rake, nullptr}},
        {"dump_tree", {&Session::dump_tree, nullptr}},
        {"exit", {&Session::exit_solver, nullptr}},
    };
    return table;
}

// Node handlers are reached only with a node that was found, which also means that a tree exists.
// A missing id gives the argument error; an unknown id, or any id while there is no tree, gives
// "incorrect node".
Reply Session::run(const Command& command, std::string_view name, std::string_view rest) {
    if (command.plain) return (this->*command.plain)(name, rest);
    auto [id, more] = first_and_rest(rest);
    if (id.empty()) return bad_argument(name);
    auto n = node(id);
    if (!n) return bad_node(name);
    return (this->*command.on_node)(name, *n, more);
}

// For a command without arguments, find_first_of returns npos and substr(0, npos) is the whole
// text, so the name needs no special case while the rest does. An unknown name returns before the
// cache is touched.
Reply Session::execute(std::string_view command) {
    command = strip(command);
    auto space = command.find_first_of(" \t");
    std::string_view name = command.substr(0, space);
    std::string_view rest = space == std::string_view::npos ? std::string_view() : strip(command.substr(space));
    auto found = commands().find(name);
    if (found == commands().end()) return {{"ERROR: Command " + std::string(name) + " not recognized"}, {}};
    // A read-only reply is made once until something changes: a benchmark
    // asks the same large replies again and again.
    if (!is_read_only(name)) {
        // Clearing comes before the handler runs and does not depend on its result, so even a
        // refused command costs the cached replies.
        cache_.clear();
        return run(found->second, name, rest);
    }
    // The key is the whole stripped command, so the same command for another node, or with
    // different inner spacing, is a separate entry. Error replies are cached too; they stay right
    // because the command that could cure them, such as build_tree, clears the cache.
    if (auto hit = cache_.find(command); hit != cache_.end()) return {hit->second, {}};
    Reply reply = run(found->second, name, rest);
    if (cache_.size() >= kCacheLimit) cache_.clear();
    // The key is copied into a string because command only views the caller's line.
    cache_.emplace(std::string(command), reply.lines);
    return reply;
}

// Gives nothing when there is no tree, so a caller that gets a node may dereference tree_, as
// show_range does.
std::optional<NodeInfo> Session::node(std::string_view id) const {
    if (!tree_ || id.empty()) return std::nullopt;
    return tree_->find(unquote(id));
}

// Builds the list anew from the profile's flags, then the node's own, then the flags that follow
// from the session's state. FAST_LOAD therefore vanishes from every node once load_all_nodes
// succeeds, with no node being edited.
std::vector<std::string> Session::flags_of(const NodeInfo& node) const {
    std::vector<std::string> flags = profile_.flags;
    flags.insert(flags.end(), node.flags.begin(), node.flags.end());
    if (partially_loaded_ && profile_.fast_load_flag) flags.emplace_back("FAST_LOAD");
    if (store_.lock_of(node.id)) flags.emplace_back("COMBO_LOCKED");
    return flags;
}

NodeInfo Session::first_node() const {
    if (tree_) {
        if (auto first = tree_->find("r:0")) return *first;
    }
    // Without a tree, or when it has no "r:0", the values set up so far stand in. Only board and
    // chips are filled in; the other fields keep their defaults.
    NodeInfo setup;
    setup.board = spec_.board;
    setup.oop = spec_.oop;
    setup.ip = spec_.ip;
    setup.dead = spec_.dead;
    return setup;
}

long long Session::stack() const {
    return tree_ ? tree_->stack() : spec_.stack;
}

// Values fixed in the scenario win; the others are derived from the pot. With a pot of 200 the
// defaults are 90 and 110 for the EVs, 91.8 and 112.2 for the MES values and 0.8 for the
// exploitability. An empty pot counts as 100, so the defaults do not all become zero.
ResultValues Session::result_values() const {
    NodeInfo first = first_node();
    double pot = static_cast<double>(first.oop + first.ip + first.dead);
    if (pot <= 0) pot = 100;
    const Results& r = profile_.results;
    ResultValues v;
    v.ev_oop = r.ev_oop.value_or(round3(0.45 * pot));
    v.ev_ip = r.ev_ip.value_or(round3(0.55 * pot));
    // The MES defaults build on the final EVs, so a scenario that sets only ev_oop to 50 gets an
    // oop_mes of 51.
    v.oop_mes = r.oop_mes.value_or(round3(v.ev_oop * 1.02));
    v.ip_mes = r.ip_mes.value_or(round3(v.ev_ip * 1.02));
    v.exploitable = r.exploitable.value_or(round3(0.004 * pot));
    return v;
}

// An array outcome is taken as the literal reply lines; a string is a keyword or, failing that, a
// single reply line. Any other JSON type, or an array element that is not a string, makes
// get<std::string>() throw.
Reply Session::scripted(std::string_view name, int delay_ms, const nlohmann::json& outcome, bool& succeeded) const {
    sleep_ms(delay_ms);
    Reply reply;
    if (outcome.is_array()) {
        for (const auto& line : outcome) reply.lines.push_back(line.get<std::string>());
    } else {
        std::string what = outcome.get<std::string>();
        if (what == "ok") {
            reply = ok(name);
        } else if (what == "no_memory") {
            reply = error(name, "not enough memory");
        } else if (what == "error") {
            reply = error(name, "failed");
        } else if (what != "silent") {
            reply.lines.push_back(what);  // any other text is the reply line itself
        }
    }
    // Success is read from the finished text rather than from the keyword, so custom lines that
    // contain an error also count as failed, and "silent" counts as succeeded.
    succeeded = !reply_failed(reply.lines);
    return reply;
}

// ---- handshake and node reading ------------------------------------------------

Reply Session::is_ready(std::string_view name, std::string_view) {
    return ok(name);
}

// The whole rest of the line becomes the marker, inner blanks included. Until this command is
// received, go and solve_partial use "END" for their progress blocks.
Reply Session::set_end_string(std::string_view name, std::string_view rest) {
    if (rest.empty()) return bad_argument(name);
    end_marker_ = std::string(rest);
    return ok(name);
}

Reply Session::show_node(std::string_view name, const NodeInfo& at, std::string_view rest) {
    Reply reply;
    append_node_block(reply.lines, at, flags_of(at));
    return reply;
}

Reply Session::show_children(std::string_view name, const NodeInfo& at, std::string_view rest) {
    Reply reply;
    for (std::size_t i = 0; i < at.children.size(); ++i) {
        auto child = node(at.child_id(i));
        // A child the tree cannot find is left out, but the others keep their own index, so the
        // labels may run 0, 2.
        if (!child) continue;
        reply.lines.push_back("child " + std::to_string(i) + ":");
        append_node_block(reply.lines, *child, flags_of(*child));
    }
    return reply;
}

Reply Session::show_strategy(std::string_view name, const NodeInfo& at, std::string_view rest) {
    auto values = store_.strategy(at);
    Reply reply;
    for (std::size_t i = 0; i < at.children.size(); ++i) {
        // The store gives one flat array with kComboCount values per child, child after child, so
        // row i starts at i * kComboCount. Each child becomes one reply line.
        reply.lines.push_back(number_line(values.data() + i * kComboCount, kComboCount));
    }
    return reply;
}

Reply Session::show_range(std::string_view name, std::string_view rest) {
    auto args = split_blanks(rest);
    if (args.size() < 2) return bad_argument(name);
    auto player = parse_player(args[0]);
    if (!player) return bad_argument(name);
    auto n = node(args[1]);
    if (!n) return bad_node(name);
    auto range = store_.range(*player, *n, *tree_);
    return {{number_line(range.data(), range.size())}, {}};
}

Reply Session::show_locked_combos(std::string_view name, const NodeInfo& at, std::string_view rest) {
    const auto* mask = store_.lock_of(at.id);
    if (!mask) {
        std::vector<double> zeros(kComboCount, 0.0);
        return {{number_line(zeros.data(), zeros.size())}, {}};
    }
    // The reply for a locked node has an empty line after the numbers; the all-zero reply for an
    // unlocked node above does not.
    return {{number_line(mask->data(), mask->size()), ""}, {}};
}

// ---- writing strategies and locks -------------------------------------------------

Reply Session::set_strategy(std::string_view name, const NodeInfo& at, std::string_view values_text) {
    std::vector<double> values;
    if (!parse_numbers(values_text, values)) return bad_argument(name);
    if (!at.is_decision()) return error(name, "not a decision node");
    // A node with two children needs exactly 2 * kComboCount values. All checks come before the
    // store is touched, so a refused command leaves the old strategy in place.
    std::size_t expected = at.children.size() * kComboCount;
    if (values.size() != expected) {
        return error(name, "wrong number of values: expected " + std::to_string(expected) + ", got " +
                               std::to_string(values.size()));
    }
    store_.set_strategy(at.id, std::move(values));
    return ok(name);
}

Reply Session::combo_lock_node(std::string_view name, const NodeInfo& at, std::string_view values_text) {
    std::vector<double> mask;
    // The mask has one value per combo whatever the number of children, and a wrong count is
    // reported as a bad argument, without the counts that set_strategy gives.
    if (!parse_numbers(values_text, mask) || mask.size() != kComboCount) return bad_argument(name);
    if (!at.is_decision()) return error(name, "not a decision node");
    store_.lock(at.id, std::move(mask));
    return ok(name);
}

Reply Session::unlock_node(std::string_view name, const NodeInfo& at, std::string_view rest) {
    // Unlocking goes through the same store call as locking, with a mask of zeros.
    store_.lock(at.id, std::vector<double>(kComboCount, 0.0));
    return ok(name);
}

// ---- tree facts and settings ------------------------------------------------------

Reply Session::show_effective_stack(std::string_view, std::string_view) {
    return {{std::to_string(stack())}, {}};
}

Reply Session::show_tree_info(std::string_view, std::string_view) {
    NodeInfo first = first_node();
    std::string board = board_text(first.board);
    // Drops the last character of board_text(), which dump_tree keeps. The check is needed because
    // pop_back() on an empty string is undefined.
    if (!board.empty()) board.pop_back();
    Reply reply;
    reply.lines = {"#Type#NoLimit", "#Board#" + board, "#Pot#" + std::to_string(first.oop + first.ip + first.dead),
                   "#EffectiveStacks#" + std::to_string(stack())};
    // Each rake line appears only if its key is present, so a scenario can leave out single
    // fields. After build_tree there is no rake until set_rake is received.
    if (rake_) {
        if (rake_->contains("enabled")) reply.lines.push_back("#Rake.Enabled#" + json_text((*rake_)["enabled"]));
        if (rake_->contains("fraction")) reply.lines.push_back("#Rake.Fraction#" + json_text((*rake_)["fraction"]));
        if (rake_->contains("cap")) reply.lines.push_back("#Rake.Cap#" + json_text((*rake_)["cap"]));
    }
    reply.lines.insert(reply.lines.end(), profile_.tree_info_extra.begin(), profile_.tree_info_extra.end());
    return reply;
}

Reply Session::show_settings(std::string_view, std::string_view) {
    Reply reply;
    reply.lines = {"accuracy: " + number_text(settings_.accuracy), "thread_no: " + std::to_string(settings_.thread_no),
                   "recalc_accuracy: " + settings_.recalc_accuracy};
    if (settings_.isomorphism) reply.lines.push_back("isomorphism: " + *settings_.isomorphism);
    reply.lines.insert(reply.lines.end(), settings_.extra_lines.begin(), settings_.extra_lines.end());
    return reply;
}

// ---- the main solver's tree commands ------------------------------------------------

Reply Session::load_tree(std::string_view name, std::string_view rest) {
    if (unquote(rest).empty()) return bad_argument(name);
    load_scenario_tree();
    return ok(name);
}

Reply Session::load_all_nodes(std::string_view name, std::string_view) {
    bool succeeded = false;
    Reply reply = scripted(name, profile_.load_all_nodes.delay_ms, profile_.load_all_nodes.outcome, succeeded);
    // After a failed load the tree stays partially loaded, so rebuild_tree goes on refusing and
    // the node flags do not change.
    if (succeeded) partially_loaded_ = false;
    return reply;
}

Reply Session::set_algorithm(std::string_view name, std::string_view rest) {
    static const std::string_view known[] = {"v4_small", "v4_large", "pio_cfr", "original_pio", "auto"};
    if (std::find(std::begin(known), std::end(known), rest) == std::end(known)) return bad_argument(name);
    settings_.algorithm = std::string(rest);
    return ok(name);
}

Reply Session::rebuild_tree(std::string_view name, std::string_view) {
    const OutcomePlan& plan = profile_.rebuild_tree;
    if (!tree_) return no_tree(name);
    // The refusal takes the same delay as a real rebuild and comes before any scripted outcome is
    // looked at, so load_all_nodes must succeed first.
    if (partially_loaded_) {
        sleep_ms(plan.delay_ms);
        return {{profile_.fast_load_refusal}, {}};
    }
    // An outcome listed for the algorithm last chosen by set_algorithm beats the general one. The
    // success result is not used, because a rebuild changes nothing in the session.
    auto by_algorithm = plan.by_algorithm.find(settings_.algorithm);
    bool succeeded = false;
    return scripted(name, plan.delay_ms, by_algorithm != plan.by_algorithm.end() ? by_algorithm->second : plan.outcome,
                    succeeded);
}

Reply Session::set_recalc_accuracy(std::string_view name, std::string_view rest) {
    auto args = split_blanks(rest);
    if (args.size() != 3) return bad_argument(name);
    // The numbers are checked but kept as typed, so show_settings repeats the same digits, with
    // single blanks between them.
    std::vector<std::string> values;
    for (auto a : args) {
        if (!parse_double(a)) return bad_argument(name);
        values.emplace_back(a);
    }
    settings_.recalc_accuracy = join(values, " ");
    return ok(name);
}

// Writes its progress blocks straight to the output while the handler is still running, so they
// come before the "ok!" line. The time shown is nominal: the third block at an interval of 20 ms
// says 0.06 seconds, however long the sleeps really took.
Reply Session::solve_partial(std::string_view name, const NodeInfo&, std::string_view) {
    const PartialPlan& plan = profile_.solve_partial;
    ResultValues values = result_values();
    for (int i = 1; i <= plan.blocks; ++i) {
        sleep_ms(plan.block_interval_ms);
        out_.write(progress_block(i * plan.block_interval_ms / 1000.0, values, values.exploitable,
                                  end_marker_.value_or("END")));
    }
    sleep_ms(plan.delay_ms);
    return ok(name);
}

Reply Session::calc_results(std::string_view name, std::string_view) {
    if (!tree_) return no_tree(name);
    ResultValues v = result_values();
    return {{"EV OOP: " + number_text(v.ev_oop), "EV IP: " + number_text(v.ev_ip),
             "OOP's MES: " + number_text(v.oop_mes), "IP's MES: " + number_text(v.ip_mes),
             "Exploitable for: " + number_text(v.exploitable)},
            {}};
}

// ---- solving ---------------------------------------------------------------------

Reply Session::go(std::string_view name, std::string_view rest) {
    // Accepts "go", "go 5" and "go 5 seconds"; without a number there is no timeout. The argument
    // is checked before the tree and the running solver, which decides the error when several
    // apply.
    auto args = split_blanks(rest);
    std::optional<double> timeout;
    if (!args.empty()) {
        timeout = parse_double(args[0]);
        if (!timeout || *timeout < 0 || (args.size() > 1 && args[1] != "seconds")) return bad_argument(name);
    }
    if (!tree_) return no_tree(name);
    if (solver_.running()) return error(name, "solver is already running");
    Reply reply = ok(name);
    // Starting the solve here would let its output get ahead of "go ok!", so the start is left to
    // the follow-up action. It captures this, so the session must still exist when the action
    // runs; the result values and end marker are read at that moment.
    reply.then = [this, timeout] {
        solver_.start(profile_.solve, timeout, result_values(), end_marker_.value_or("END"));
    };
    return reply;
}

Reply Session::stop(std::string_view name, std::string_view) {
    solver_.stop();
    return ok(name);
}

Reply Session::wait_for_solver(std::string_view name, std::string_view) {
    // Blocks this handler until wait() returns, so the reply itself tells the client that the wait
    // is over.
    solver_.wait();
    return ok(name);
}

// ---- building a tree from lines ---------------------------------------------------------

Reply Session::set_range(std::string_view name, std::string_view rest) {
    auto [player_text, values_text] = first_and_rest(rest);
    auto player = parse_player(player_text);
    std::vector<double> values;
    if (!player || !parse_numbers(values_text, values) || values.size() != kComboCount) return bad_argument(name);
    store_.set_range(*player, std::move(values));
    return ok(name);
}

// Takes three to five cards and changes only the setup; a tree that already exists keeps its board
// until build_tree succeeds.
Reply Session::set_board(std::string_view name, std::string_view rest) {
    auto cards = parse_cards(rest);
    if (!cards || cards->size() < 3 || cards->size() > 5) return bad_argument(name);
    spec_.board = *cards;
    return ok(name);
}

Reply Session::set_eff_stack(std::string_view name, std::string_view rest) {
    auto stack = parse_whole(rest);
    if (!stack || *stack < 0 || *stack > 65535) return bad_argument(name);
    spec_.stack = *stack;
    return ok(name);
}

Reply Session::set_pot(std::string_view name, std::string_view rest) {
    auto args = split_blanks(rest);
    if (args.size() != 3) return bad_argument(name);
    // The numbers are collected first and stored only when all three are valid, so a bad third
    // value cannot leave a half-changed pot. "set_pot 10 10 80" gives a total of 100 in
    // first_node()'s terms.
    long long v[3];
    for (int i = 0; i < 3; ++i) {
        auto n = parse_whole(args[i]);
        if (!n || *n < 0) return bad_argument(name);
        v[i] = *n;
    }
    spec_.oop = v[0];
    spec_.ip = v[1];
    spec_.dead = v[2];
    return ok(name);
}

Reply Session::set_isomorphism(std::string_view name, std::string_view rest) {
    auto args = split_blanks(rest);
    if (args.size() != 2) return bad_argument(name);
    for (auto a : args) {
        if (a != "0" && a != "1") return bad_argument(name);
    }
    settings_.isomorphism = std::string(args[0]) + " " + std::string(args[1]);
    return ok(name);
}

Reply Session::set_threads(std::string_view name, std::string_view rest) {
    auto n = parse_whole(rest);
    if (!n || *n < 0) return bad_argument(name);
    settings_.thread_no = static_cast<int>(*n);
    return ok(name);
}

Reply Session::set_accuracy(std::string_view name, std::string_view rest) {
    auto args = split_blanks(rest);
    // The unit may be "chips" or "fraction" and is only checked: both "0.5 chips" and "0.5
    // fraction" store 0.5.
    std::optional<double> v = args.empty() ? std::nullopt : parse_double(args[0]);
    if (!v || *v < 0 || args.size() > 2 || (args.size() == 2 && args[1] != "chips" && args[1] != "fraction"))
        return bad_argument(name);
    settings_.accuracy = *v;
    return ok(name);
}

Reply Session::clear_lines(std::string_view name, std::string_view) {
    // Only the lines go; board, chips and stack stay for the next tree.
    spec_.lines.clear();
    return ok(name);
}

Reply Session::add_line(std::string_view name, std::string_view rest) {
    std::vector<long long> amounts;
    for (auto token : split_blanks(rest)) {
        auto a = parse_whole(token);
        if (!a || *a < 0) return error(name, "Incorrect bet size.");
        amounts.push_back(*a);
    }
    // The line is checked against the setup as it stands now, and set_pot or set_eff_stack do not
    // check stored lines again, so chips and stack belong before the lines.
    if (!line_is_valid(spec_, amounts)) return error(name, "Incorrect bet size.");
    spec_.lines.push_back(std::move(amounts));
    return ok(name);
}

Reply Session::build_tree(std::string_view name, std::string_view) {
    // Built into a local first, so a setup that yields no tree leaves the current tree, its node
    // data and its rake untouched.
    auto tree = build_line_tree(spec_);
    if (!tree) return no_tree(name);
    tree_ = std::move(tree);
    // Node data belongs to the old tree and must go, but the ranges are kept, unlike in
    // load_scenario_tree(), because set_range may have been received before this command.
    store_.reset_nodes();
    partially_loaded_ = false;
    rake_.reset();
    return ok(name);
}

Reply Session::set_rake(std::string_view name, std::string_view rest) {
    auto args = split_blanks(rest);
    if (args.size() != 2) return bad_argument(name);
    auto fraction = parse_double(args[0]);
    auto cap = parse_double(args[1]);
    if (!fraction || !cap || *fraction < 0 || *cap < 0) return bad_argument(name);
    // A rake needs a tree, and build_tree clears it, so set_rake has to follow build_tree.
    if (!tree_) return no_tree(name);
    rake_ = nlohmann::json{{"enabled", true}, {"fraction", *fraction}, {"cap", *cap}};
    return ok(name);
}

Reply Session::dump_tree(std::string_view name, std::string_view rest) {
    std::string path;
    std::string_view flags;
    // A quoted path may contain blanks, so it is cut at its closing quote and not at the first
    // blank: "my dump.txt" no_rivers gives the path my dump.txt and the flag no_rivers. A missing
    // closing quote is an error.
    if (!rest.empty() && rest.front() == '"') {
        auto close = rest.find('"', 1);
        if (close == std::string_view::npos) return bad_argument(name);
        path = std::string(rest.substr(1, close - 1));
        flags = strip(rest.substr(close + 1));
    } else {
        auto [first, more] = first_and_rest(rest);
        path = std::string(first);
        flags = more;
    }
    if (path.empty() || (!flags.empty() && flags != "no_rivers")) return bad_argument(name);
    if (!tree_) return no_tree(name);
    // Opening truncates an existing file, so it comes after the argument and tree checks; a
    // refused command leaves the file alone.
    std::ofstream file(path, std::ios::binary);
    if (!file) return error(name, "incorrect path");
    NodeInfo first = first_node();
    file << "stand-in solver tree dump\n"
         << "board: " << board_text(first.board) << "\n"
         << "pot: " << first.oop << " " << first.ip << " " << first.dead << "\n"
         << "stack: " << stack() << "\n"
         << "lines: " << spec_.lines.size() << "\n"
         << "no_rivers: " << (flags.empty() ? "no" : "yes") << "\n";
    if (!file) return error(name, "incorrect path");
    return ok(name);
}

Reply Session::exit_solver(std::string_view name, std::string_view) {
    Reply reply = ok(name);
    // Exiting inside the handler would lose the "exit ok!" line, so it waits until the reply is
    // written. std::exit does not return and does not destroy objects on the stack.
    reply.then = [] {
        std::fflush(stdout);
        std::exit(0);
    };
    return reply;
}

}  // namespace qm::stand_in
