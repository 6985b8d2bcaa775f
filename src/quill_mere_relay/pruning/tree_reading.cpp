// Tree reading and bet-size selection: the engine's road to the main solver,
// the once-per-command tree rebuild, the reply parsers, the node parameters,
// the node-id mapping into a sub-tree, the upstream locks and the choice of
// the bet sizes to test.
#include "quill_mere_relay/pruning/turn_pruner.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "text/text.h"

namespace qm {

namespace {

// Turns the main solver's text replies into values the pruning engine can work with, and copies
// existing locks into a sub-tree. Main-solver commands go out through cmd, which pairs one command
// with one reply; small scanners then pick ids, numbers, cards and flags out of the lines. A node
// id is a ":"-separated path, and its token count gives the depth by which children, ancestors and
// sub-tree ids are worked out. A strategy is a flat list with one block of 1326 numbers per child,
// in child order, so child positions and block positions must stay in step. _get_node_params
// supplies the chip counts that _apply_upstream_locks needs to translate ids, so it has to run
// first.
constexpr std::string_view kCancelText = "PRUNING CANCELLED: the solution has NOT been modified";
// Card matching is case-sensitive: "Ah" is a card, while "ah" and "AH" are not.
constexpr std::string_view kRanks = "AKQJT98765432";
constexpr std::string_view kSuits = "cdhs";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Counts separators plus one, so "r:0:c" gives 3 and an empty id still gives 1;
// _parse_children_ids therefore tests for an empty parent itself.
std::size_t token_count(std::string_view node_id) {
    return static_cast<std::size_t>(std::count(node_id.begin(), node_id.end(), ':')) + 1;
}

// The first `count` ":"-separated tokens of a node id.
std::string_view id_prefix(std::string_view node_id, std::size_t count) {
    // After each pass pos rests on the colon that ends the token, and it steps past that colon
    // only when another token is wanted. For "r:0:c" and a count of 2 it goes 1, 2, 3 and the
    // result is "r:0". An id with fewer tokens comes back whole.
    std::size_t pos = 0;
    for (std::size_t seen = 0; seen < count; ++seen) {
        pos = node_id.find(':', pos);
        if (pos == std::string_view::npos) return node_id;
        if (seen + 1 < count) ++pos;
    }
    return node_id.substr(0, pos);
}

bool has_line_with(const ReplyLines& reply, std::string_view lower_needle) {
    return std::any_of(reply.begin(), reply.end(),
                       [&](const std::string& line) { return text::contains_nocase(line, lower_needle); });
}

// Whole percentage ("{:.0%}") or one decimal ("{:.1%}").
std::string percent(double fraction, int decimals) { return text::fixed(fraction * 100, decimals) + "%"; }

// ---- reply tests of the tree rebuild ---------------------------------------

bool out_of_memory(const ReplyLines& reply) { return has_line_with(reply, "not enough memory"); }

// Lack of memory is tested separately because its line need not contain "ERROR". An empty reply
// counts as success.
bool rebuild_failed(const ReplyLines& reply) { return reply_has_error(reply) || out_of_memory(reply); }

// Looks only for the wording of a partial load; the caller combines it with rebuild_failed, since
// such wording alone does not prove a refusal.
bool fast_load_complaint(const ReplyLines& reply) {
    return has_line_with(reply, "fast_load") || has_line_with(reply, "partially loaded") ||
           has_line_with(reply, "load_all_nodes");
}

// Compares whole words of the "flags:" line, so a longer word that merely contains FAST_LOAD does
// not match.
bool has_fast_load_flag(const ReplyLines& reply) {
    for (const std::string& line : reply) {
        const std::string_view s = text::strip(line);
        if (!s.starts_with("flags:")) continue;
        const auto words = text::split_ws(s);
        if (std::find(words.begin(), words.end(), std::string_view("FAST_LOAD")) != words.end()) return true;
    }
    return false;
}

// The reply in one line for an error text: non-blank lines joined, 200 characters at most.
std::string reply_summary(const ReplyLines& reply) {
    std::string joined;
    for (const std::string& line : reply) {
        if (text::strip(line).empty()) continue;
        if (!joined.empty()) joined += "; ";
        joined += line;
    }
    // The limit applies to the joined text, not to each line, so one long line can use up all 200
    // characters.
    joined = std::string(text::first_chars(joined, 200));
    return joined.empty() ? "no answer" : joined;
}

// Shows an empty reply as "ok", in line with rebuild_failed, which takes silence without an error
// as success.
std::string rebuild_reply_repr(const ReplyLines& reply) { return reply.empty() ? "ok" : text::list_repr(reply); }

// ---- scanners of the node parameters ----------------------------------------

// Every rank-then-suit pair, left to right, without overlap, also inside words.
std::vector<std::string> card_tokens_in(std::string_view line) {
    std::vector<std::string> cards;
    // The bound is written as i + 1 < size because size - 1 would wrap around on an empty line.
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        if (kRanks.find(line[i]) != std::string_view::npos && kSuits.find(line[i + 1]) != std::string_view::npos) {
            cards.emplace_back(line.substr(i, 2));
            // Steps over the suit. Ranks and suits share no character, so a suit could not begin
            // another pair anyway.
            ++i;
        }
    }
    return cards;
}

// The runs are views into the line, so the reply that owns the line must outlive them. Scanning
// stops once max_runs are found; "60 60 0" gives "60", "60" and "0".
std::vector<std::string_view> digit_runs(std::string_view line, std::size_t max_runs) {
    std::vector<std::string_view> runs;
    std::size_t i = 0;
    while (i < line.size() && runs.size() < max_runs) {
        if (!is_digit(line[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < line.size() && is_digit(line[i])) ++i;
        runs.push_back(line.substr(start, i - start));
    }
    return runs;
}

double digits_value(std::string_view run) {
    // A run too long for a double reads as infinity, as the solver's own
    // number conversion would have it.
    return text::parse_number(run).value_or(std::numeric_limits<double>::infinity());
}

// "#key#value" lines; a later key replaces the earlier value.
std::map<std::string, std::string, std::less<>> tree_info_entries(const ReplyLines& reply) {
    std::map<std::string, std::string, std::less<>> entries;
    for (const std::string& raw : reply) {
        const std::string_view line = text::strip(raw);
        // The shortest usable line is "#k#", a key with an empty value.
        if (line.size() < 3 || line[0] != '#') continue;
        const std::size_t second = line.find('#', 1);
        // A second "#" at position 1 means an empty key, as in "##5", and the line is dropped.
        if (second == std::string_view::npos || second == 1) continue;
        // The value runs from the second "#" to the end and may hold further "#" characters.
        // "#Rake.Cap#3" is stored as key "Rake.Cap" with value "3".
        entries[std::string(line.substr(1, second - 1))] = std::string(text::strip(line.substr(second + 1)));
    }
    return entries;
}

// Returns a view into the map or of the fallback, so the map must stay alive and unchanged while
// the result is in use.
std::string_view entry_or(const std::map<std::string, std::string, std::less<>>& entries, std::string_view key,
                          std::string_view fallback) {
    const auto it = entries.find(key);
    return it == entries.end() ? fallback : std::string_view(it->second);
}

// "OOP" or "IP" from a show_node reply's type line: "OOP" wins.
std::optional<std::string> acting_from_type_line(const ReplyLines& node_reply) {
    // The type stands on the second line. With a shorter reply, or a type naming neither player,
    // the caller keeps its default.
    if (node_reply.size() < 2) return std::nullopt;
    const std::string_view type = text::strip(node_reply[1]);
    if (text::contains_nocase(type, "oop")) return "OOP";
    if (text::contains_nocase(type, "ip")) return "IP";
    return std::nullopt;
}

// ---- frequencies of the bet-size selection ------------------------------------

double block_sum(const std::vector<double>& numbers, std::size_t block) {
    // Block k covers the indexes from k * 1326 up to, but not including, (k + 1) * 1326. Nothing
    // is checked here: callers first make sure that the list is long enough.
    double sum = 0;
    for (std::size_t k = block * NUM_COMBOS; k < (block + 1) * NUM_COMBOS; ++k) sum += numbers[k];
    return sum;
}

// Range-weighted frequency of every child, or nothing when the range is unusable.
std::optional<std::vector<double>> weighted_frequencies(const std::vector<double>& strategy, std::size_t children,
                                                        const std::vector<double>& range) {
    // Only the range is checked here; the strategy must already hold children * 1326 values. With
    // weights 1 and 0.5 and a child played 0.4 and 1.0 of the time, the frequency is (0.4 + 0.5) /
    // 1.5 = 0.6.
    if (range.size() != NUM_COMBOS) return std::nullopt;
    double total = 0;
    for (double w : range) total += w;
    // Written as a negation so that a NaN total is refused along with zero and negative ones.
    if (!(total > 0)) return std::nullopt;
    std::vector<double> freqs(children, 0.0);
    for (std::size_t i = 0; i < children; ++i) {
        const double* block = strategy.data() + i * NUM_COMBOS;
        double sum = 0;
        for (std::size_t k = 0; k < NUM_COMBOS; ++k) sum += range[k] * block[k];
        freqs[i] = sum / total;
    }
    return freqs;
}

// Each child's share of the summed strategy; all zero when the strategy is short.
std::vector<double> unweighted_frequencies(const std::vector<double>& strategy, std::size_t children) {
    std::vector<double> freqs(children, 0.0);
    // Must come before the summing, because block_sum would read past the end of a short list.
    if (strategy.size() < children * NUM_COMBOS) return freqs;
    double total = 0;
    for (std::size_t i = 0; i < children; ++i) {
        freqs[i] = block_sum(strategy, i);
        total += freqs[i];
    }
    // Block sums of 300 and 900 become 0.25 and 0.75. A total of zero gives zeros instead of a
    // division by zero.
    for (double& f : freqs) f = total > 0 ? f / total : 0.0;
    return freqs;
}

}  // namespace

// ---- shared reply helpers -------------------------------------------------------

bool line_has_error(std::string_view line) { return line.find("ERROR") != std::string_view::npos; }

// An empty reply holds no error, so callers that need content must test for emptiness themselves.
bool reply_has_error(const ReplyLines& reply) {
    return std::any_of(reply.begin(), reply.end(), [](const std::string& line) { return line_has_error(line); });
}

// The limits are tested before subtracting, since signed overflow is undefined. Adding b to the
// limit of opposite sign cannot overflow, so the tests themselves stay in range; the lowest value
// minus 1 stays the lowest value.
std::int64_t saturating_minus(std::int64_t a, std::int64_t b) noexcept {
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
    if (b > 0 && a < lowest + b) return lowest;
    if (b < 0 && a > highest + b) return highest;
    return a - b;
}

// Adds no blank before the first value or after the last, so the caller writes the separator that
// precedes the list.
void append_six_decimals(std::string& out, std::span<const double> values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ' ';
        text::append_fixed(out, values[i], 6);
    }
}

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The text is 1326 ones and 1325 blanks, 2651 characters.
const std::string& full_lock_mask() {
    static const std::string mask = [] {
        std::string m;
        m.reserve(NUM_COMBOS * 2);
        for (std::size_t i = 0; i < NUM_COMBOS; ++i) m += i == 0 ? "1" : " 1";
        return m;
    }();
    return mask;
}

// "r:0:b60" gives "b60"; an id without a colon is returned whole. The result is a view into the
// argument.
std::string_view last_token(std::string_view node_id) {
    const std::size_t colon = node_id.rfind(':');
    return colon == std::string_view::npos ? node_id : node_id.substr(colon + 1);
}

// ---- NodeParams --------------------------------------------------------------------

std::int64_t ChipCount::whole() const {
    // NaN has to be caught first: it would pass both limit tests below, and converting it to an
    // integer is undefined.
    if (std::isnan(value)) return 0;
    constexpr double kLimit = 9223372036854775807.0;  // rounds to 2^63
    const double cut = std::trunc(value);
    // The test includes equality because 2^63 is one more than the largest int64. At the lower end
    // -2^63 fits exactly, so equality there gives the same value as a conversion.
    if (cut >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (cut <= -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(cut);
}

std::string ChipCount::repr() const {
    return from_solver ? text::float_repr(value) : text::Repr::of(static_cast<std::int64_t>(value));
}

// The order list doubles as the record of which keys are set; it holds each key at most once, so a
// linear search is enough.
bool NodeParams::has(Key key) const { return std::find(order_.begin(), order_.end(), key) != order_.end(); }

// Setting a key again changes its value but not its place. The early defaults for rake and acting
// player thus keep their position in the log when real values replace them.
void NodeParams::mark(Key key) {
    if (!has(key)) order_.push_back(key);
}

// The setters go through put, which stores the value and marks the key together. A field written
// directly would leave has() false and be missing from repr().
NodeParams& NodeParams::set_rake_frac(double v) { return put(Key::rake_frac, rake_frac_, v); }
NodeParams& NodeParams::set_rake_cap(double v) { return put(Key::rake_cap, rake_cap_, v); }
NodeParams& NodeParams::set_acting(std::string player) { return put(Key::acting, acting_, std::move(player)); }
NodeParams& NodeParams::set_board(std::vector<std::string> cards) { return put(Key::board, board_, std::move(cards)); }
NodeParams& NodeParams::set_pot(ChipCount oop, ChipCount ip, ChipCount dead) {
    return put(Key::pot, pot_, std::array<ChipCount, 3>{oop, ip, dead});
}
NodeParams& NodeParams::set_contrib_oop(ChipCount v) { return put(Key::contrib_oop, contrib_oop_, v); }
NodeParams& NodeParams::set_contrib_ip(ChipCount v) { return put(Key::contrib_ip, contrib_ip_, v); }
NodeParams& NodeParams::set_stack(ChipCount v) { return put(Key::stack, stack_, v); }
NodeParams& NodeParams::set_isomorphism(std::string v) { return put(Key::isomorphism, isomorphism_, std::move(v)); }

std::string NodeParams::repr() const {
    text::MapRepr map;
    for (Key key : order_) {
        switch (key) {
            case Key::rake_frac: map.add("rake_frac", text::float_repr(rake_frac_)); break;
            case Key::rake_cap: map.add("rake_cap", text::float_repr(rake_cap_)); break;
            case Key::acting: map.add("acting", text::quote(acting_)); break;
            case Key::board: map.add("board", text::list_repr(board_)); break;
            case Key::pot: map.add("pot", text::tuple_repr({pot_[0].repr(), pot_[1].repr(), pot_[2].repr()})); break;
            case Key::contrib_oop: map.add("contrib_oop", contrib_oop_.repr()); break;
            case Key::contrib_ip: map.add("contrib_ip", contrib_ip_.repr()); break;
            case Key::stack: map.add("stack", stack_.repr()); break;
            // The dereference relies on set_isomorphism being the one place that marks this key,
            // as it stores a value at the same time.
            case Key::isomorphism: map.add("isomorphism", text::quote(*isomorphism_)); break;
        }
    }
    return map.str();
}

// ---- the engine ----------------------------------------------------------------------

TurnPruner::TurnPruner(MainSolverLink& relay_link, SubSolverFactory sub_solvers, EngineWaits waits)
    : relay(relay_link),
      solver_path(relay_link.solver_path()),
      sub_solvers_(sub_solvers ? std::move(sub_solvers)
                               : default_sub_solver_factory([&relay_link](std::string_view msg) { relay_link.log(msg); })),
      waits_(waits) {}

// A given timeout replaces waits_.read for this command. Only a timeout throws; error lines come
// back as ordinary text, so callers test the reply.
ReplyLines TurnPruner::cmd(std::string_view command, std::optional<double> timeout) {
    relay.send(command);
    FramedReply reply = relay.read(timeout.value_or(waits_.read), CutShort::Resync);
    // A reply cut short would pair every later reply with the wrong command.
    if (reply.how == ReplyEnd::Timeout) throw MainSolverLate(command);
    // The explicit move is needed because lines is a member of a local object, and returning a
    // member would otherwise copy it.
    return std::move(reply.lines);
}

// ---- tree rebuild -----------------------------------------------------------------

RebuildResult TurnPruner::_rebuild_tree_with_backup() {
    // The flag is set on success only, so a failed rebuild can be tried again by a later call on
    // the same engine.
    if (_tree_rebuilt) {
        _log("  rebuild_tree already done for this command: not repeated");
        return {true, ""};
    }
    const std::string primary = relay.settings().default_algorithm;
    const std::string backup = relay.settings().backup_algorithm;
    // Keeps the label and reply of each rebuild attempt, so that the final error can tell what
    // every one of them answered.
    std::vector<std::pair<std::string, ReplyLines>> attempts;
    bool loaded_all = false;

    // The full load; its error text, or nothing when it succeeded.
    auto load_all_nodes = [&](std::string_view reason) -> std::string {
        _log("  " + std::string(reason) + ": load_all_nodes");
        const ReplyLines reply = cmd("load_all_nodes", waits_.rebuild);
        _log("  load_all_nodes -> " + rebuild_reply_repr(reply));
        if (!rebuild_failed(reply)) return {};
        std::string error = "ERROR: the solution was opened with fast load and load_all_nodes failed";
        if (out_of_memory(reply)) error += " (not enough RAM to load the whole tree)";
        error += " - " + reply_summary(reply) + " | " + std::string(kCancelText) +
                 ". In PioViewer set Configuration > Solver Settings > 'In what mode should the saves be "
                 "loaded?' to Full, then open the file again.";
        _log("  [FATAL] " + error);
        return error;
    };
    // Choosing the algorithm and rebuilding stay together, because the rebuild must run under the
    // algorithm named in its label.
    auto rebuild = [&](const std::string& algorithm, std::string label) -> ReplyLines {
        _log("  set_algorithm " + algorithm);
        cmd("set_algorithm " + algorithm);
        ReplyLines reply = cmd("rebuild_tree", waits_.rebuild);
        _log("  rebuild_tree (" + label + ") -> " + rebuild_reply_repr(reply));
        // The label is moved only after the log line above has used it; the reply is copied
        // because it is also returned.
        attempts.emplace_back(std::move(label), reply);
        return reply;
    };

    // The flag is checked before the first rebuild, so that a tree known to be partially loaded is
    // completed first.
    if (has_fast_load_flag(cmd("show_node r"))) {
        std::string error = load_all_nodes("tree fast-loaded by PioViewer (FAST_LOAD)");
        if (!error.empty()) return {false, std::move(error)};
        // Keeps a later complaint about fast loading from starting a second full load.
        loaded_all = true;
    }

    ReplyLines reply = rebuild(primary, primary);

    // Catches a partial load that the flags did not show. The retry replaces reply, so the memory
    // test below judges the latest attempt.
    if (rebuild_failed(reply) && fast_load_complaint(reply) && !loaded_all) {
        std::string error = load_all_nodes("rebuild_tree refused a partially loaded tree");
        if (!error.empty()) return {false, std::move(error)};
        reply = rebuild(primary, primary + " after load_all_nodes");
    }

    // The backup algorithm is tried for lack of memory only; other failures would not be helped by
    // it. An empty name or the same algorithm again is passed over.
    if (rebuild_failed(reply) && out_of_memory(reply) && !backup.empty() && backup != primary) {
        _log("  [MEM] " + primary + ": not enough memory, retrying with " + backup + " (BackupPostflopAlgorithm)");
        reply = rebuild(backup, "backup " + backup);
    }

    if (rebuild_failed(reply)) {
        std::string error = "ERROR: rebuild_tree failed - ";
        bool any_memory = false;
        for (std::size_t i = 0; i < attempts.size(); ++i) {
            if (i > 0) error += "; ";
            error += attempts[i].first + ": " + reply_summary(attempts[i].second);
            // One attempt short of memory is enough for the RAM hint, even if the last attempt
            // failed for another reason.
            any_memory = any_memory || out_of_memory(attempts[i].second);
        }
        error += " | " + std::string(kCancelText);
        if (any_memory) error += " (tree too large for available RAM)";
        _log("  [FATAL] " + error);
        return {false, std::move(error)};
    }

    _tree_rebuilt = true;
    return {true, ""};
}

// ---- reply parsers ---------------------------------------------------------------

std::optional<std::string> TurnPruner::_read_algorithm_from_flags() {
    ReplyLines reply;
    try {
        reply = cmd("show_node r");
    } catch (const std::exception&) {
        // Any standard exception from the command, a late reply included, is reported as an
        // unknown algorithm rather than passed on.
        return std::nullopt;
    }
    for (const std::string& raw : reply) {
        const std::string_view line = text::strip(raw);
        if (!line.starts_with("flags:")) continue;
        // Tested before PIO_CFR, so a flags line holding both names gives "original_pio". A flags
        // line with neither lets the search go on.
        if (text::contains(line, "PIO_ALG")) return "original_pio";
        if (text::contains(line, "PIO_CFR")) return "pio_cfr";
    }
    return std::nullopt;
}

std::vector<std::string> TurnPruner::_parse_children_ids(const ReplyLines& resp, std::string_view parent_id) {
    // Zero switches the depth filter off. With parent "r:0", which has 2 tokens, a child must have
    // 3.
    const std::size_t child_depth = parent_id.empty() ? 0 : token_count(parent_id) + 1;
    std::vector<std::string> children;
    for (const std::string& line : resp) {
        const auto words = text::split_ws(line);
        // Ids contain a colon, so blank lines and lines whose first word has none are passed over.
        if (words.empty() || words[0].find(':') == std::string_view::npos) continue;
        // Drops the parent itself and deeper nodes. Only the depth is compared, not the path, so
        // the reply must belong to the given parent.
        if (child_depth != 0 && token_count(words[0]) != child_depth) continue;
        children.emplace_back(words[0]);
    }
    return children;
}

ComboVector TurnPruner::_get_range_floats(std::string_view player, std::string_view node) {
    std::vector<double> numbers =
        text::numbers_of(cmd("show_range " + std::string(player) + " " + std::string(node)));
    // Any other count means the reply could not be read as a range. The uniform replacement gives
    // every combination 1/1326, which sums to 1.
    if (numbers.size() == NUM_COMBOS) return numbers;
    return ComboVector(NUM_COMBOS, 1.0 / static_cast<double>(NUM_COMBOS));
}

StrategySums TurnPruner::_parse_strategy_sums(std::string_view node_id) {
    const std::string node(node_id);
    const std::vector<std::string> children = _parse_children_ids(cmd("show_children " + node), node);
    if (children.empty()) return {};
    const std::vector<double> numbers = text::numbers_of(cmd("show_strategy " + node));
    // Surplus numbers are ignored, but a short list gives no sums at all, since block_sum would
    // read beyond it.
    if (numbers.size() < children.size() * NUM_COMBOS) return {};
    StrategySums sums;
    for (std::size_t i = 0; i < children.size(); ++i) {
        const double sum = block_sum(numbers, i);
        // A repeated child keeps its first place and takes the later sum, as a mapping would.
        const auto seen = std::find_if(sums.begin(), sums.end(), [&](const auto& e) { return e.first == children[i]; });
        if (seen != sums.end()) {
            seen->second = sum;
        } else {
            sums.emplace_back(children[i], sum);
        }
    }
    return sums;
}

// ---- node parameters -----------------------------------------------------------------

NodeParams TurnPruner::_get_node_params(std::string_view prune_root, std::string_view turn_root) {
    NodeParams params;
    // Set at once so that these keys are present whatever the replies hold. The remaining defaults
    // wait until the end, where they fill only what was not read.
    params.set_rake_frac(0.0).set_rake_cap(0.0).set_acting("OOP");

    const ReplyLines street_root = cmd("show_node " + std::string(turn_root));
    _log("  show_node street_root raw: " + text::list_repr(street_root));

    // The third line of the reply carries the board and the fourth the pot; the sizes are checked
    // because an error reply may be shorter.
    if (street_root.size() >= 3) {
        std::vector<std::string> cards = card_tokens_in(street_root[2]);
        if (!cards.empty()) params.set_board(std::move(cards));
    }
    bool pot_read = false;
    if (street_root.size() >= 4) {
        const auto runs = digit_runs(street_root[3], 3);
        // All three numbers are taken or none. "60 60 0" gives a pot of (60.0, 60.0, 0.0) and a
        // contribution of 60.0 for each player.
        if (runs.size() == 3) {
            const ChipCount oop = ChipCount::read(digits_value(runs[0]));
            const ChipCount ip = ChipCount::read(digits_value(runs[1]));
            params.set_pot(oop, ip, ChipCount::read(digits_value(runs[2]))).set_contrib_oop(oop).set_contrib_ip(ip);
            pot_read = true;
        }
    }

    std::optional<std::string> acting;
    // When the pruned node is the street root, its reply is already at hand and no second command
    // is sent.
    if (prune_root != turn_root) {
        const ReplyLines prune_node = cmd("show_node " + std::string(prune_root));
        _log("  show_node prune_root raw: " + text::list_repr(prune_node));
        acting = acting_from_type_line(prune_node);
    } else {
        acting = acting_from_type_line(street_root);
    }
    if (acting) params.set_acting(*acting);

    const ReplyLines stack_reply = cmd("show_effective_stack");
    _log("  show_effective_stack raw: " + text::list_repr(stack_reply));
    bool stack_read = false;
    for (const std::string& line : stack_reply) {
        // The first number found in the reply is taken as the stack; lines without digits are
        // passed over.
        const auto runs = digit_runs(line, 1);
        if (runs.empty()) continue;
        params.set_stack(ChipCount::read(digits_value(runs[0])));
        stack_read = true;
        break;
    }

    const auto info = tree_info_entries(cmd("show_tree_info"));
    // Fraction and cap count only while the rake is enabled; otherwise both stay at 0.0 even if
    // the tree names values.
    if (text::to_lower(text::strip(entry_or(info, "Rake.Enabled", ""))) == "true") {
        // A value that is no number leaves its key at 0.0.
        if (const auto frac = text::parse_number(entry_or(info, "Rake.Fraction", "0"))) params.set_rake_frac(*frac);
        if (const auto cap = text::parse_number(entry_or(info, "Rake.Cap", "0"))) params.set_rake_cap(*cap);
    }

    for (const std::string& raw : cmd("show_settings")) {
        const std::string_view line = text::strip(raw);
        if (!line.starts_with("isomorphism:")) continue;
        // The prefix test above guarantees that a colon is found, so the text after it is the
        // setting. The first matching line wins.
        params.set_isomorphism(std::string(text::strip(line.substr(line.find(':') + 1))));
        break;
    }

    // Takes the chips already put in off the effective stack: 900 with contributions of 60 and 40
    // leaves 840. Both values must come from the solver, so the default stack further down is
    // never reduced. Two values read as infinity would give NaN, which whole() later turns into 0.
    if (stack_read && pot_read) {
        const double larger = std::max(params.pot()[0].value, params.pot()[1].value);
        params.set_stack(ChipCount::read(params.stack().value - larger));
    }

    if (!params.has(NodeParams::Key::pot)) {
        params.set_pot(ChipCount::fallback(0), ChipCount::fallback(0), ChipCount::fallback(100));
    }
    if (!params.has(NodeParams::Key::contrib_oop)) params.set_contrib_oop(ChipCount::fallback(0));
    if (!params.has(NodeParams::Key::contrib_ip)) params.set_contrib_ip(ChipCount::fallback(0));
    if (!params.has(NodeParams::Key::stack)) params.set_stack(ChipCount::fallback(500));
    // Marks the board as present though empty, so that later code and the log see the key.
    if (!params.has(NodeParams::Key::board)) params.set_board({});

    _log("  final parameters: " + params.repr());
    return params;
}

// ---- node-id mapping ------------------------------------------------------------------

std::string TurnPruner::_prune_node_to_subtree_node(std::string_view prune_root, std::string_view turn_root,
                                                    std::int64_t stack_sub, std::int64_t contrib_oop,
                                                    std::int64_t contrib_ip) {
    // Tokens up to this depth belong to the path into the street and collapse into "r:0". With
    // turn root "r:0:b60:c:Ah", contributions of 60, a sub-stack of 840 and the node
    // "r:0:b60:c:Ah:c:b180", the result is "r:0:c:b120".
    const std::size_t depth = token_count(turn_root);
    const std::vector<std::string_view> tokens = text::split_on(prune_root, ':');
    std::string result = "r:0";
    // A node no deeper than the street root maps to the sub-tree's own root.
    if (tokens.size() <= depth) return result;
    // The out-of-position player acts first on the street. The flag tells whose contribution has
    // to come off the next bet.
    bool oop_acts = true;
    for (std::size_t i = depth; i < tokens.size(); ++i) {
        const std::string_view tok = tokens[i];
        if (_is_card(tok)) {
            result += ':';
            result += tok;
        } else if (tok == "c") {
            result += ":c";
            oop_acts = !oop_acts;
        } else if (tok.starts_with("b")) {
            result += ':';
            // The main tree's amounts include chips from before the street, so the bettor's
            // contribution is subtracted and the rest capped at the sub-tree's stack: with 60 in
            // and 840 behind, b1000 becomes b840. A token without a readable number is copied as
            // it stands.
            if (const auto chips = text::parse_int(tok.substr(1))) {
                const std::int64_t amount =
                    std::min(saturating_minus(*chips, oop_acts ? contrib_oop : contrib_ip), stack_sub);
                result += 'b' + std::to_string(amount);
            } else {
                result += tok;
            }
            oop_acts = !oop_acts;
        }
        // Folds (and anything else) have no place in the sub-tree's ids.
    }
    return result;
}

// ---- upstream locks ---------------------------------------------------------------------

void TurnPruner::_apply_upstream_locks(ExtraSolver& sub, std::string_view turn_root, std::string_view prune_root,
                                       const NodeParams& params) {
    using Key = NodeParams::Key;
    // Parameters from _get_node_params hold these three keys, so the replacement values matter
    // only for parameters filled in some other way.
    const std::int64_t contrib_oop = params.has(Key::contrib_oop) ? params.contrib_oop().whole() : 0;
    const std::int64_t contrib_ip = params.has(Key::contrib_ip) ? params.contrib_ip().whole() : 0;
    const std::int64_t stack_sub = params.has(Key::stack) ? params.stack().whole() : 824;

    const std::size_t d = token_count(turn_root);
    const std::size_t m = token_count(prune_root);
    std::vector<std::string> nodes_to_check;
    // Runs from the street root to the parent of the pruned node, which is itself left out. Token
    // counts of 5 and 7 give two nodes to check; equal counts give none.
    for (std::size_t k = d; k < m; ++k) nodes_to_check.emplace_back(id_prefix(prune_root, k));
    if (nodes_to_check.empty()) return;

    _log("  Upstream lock: checking " + std::to_string(nodes_to_check.size()) +
         " node(s): " + text::list_repr(nodes_to_check));
    int locks_found = 0;
    int locks_applied = 0;
    for (const std::string& node_id : nodes_to_check) {
        // The counter for locks found is raised inside the call, while the return value reports a
        // completed copy. The two totals differ when a locked node had to be skipped.
        if (_copy_upstream_lock(sub, node_id, turn_root, stack_sub, contrib_oop, contrib_ip, locks_found)) {
            ++locks_applied;
        }
    }
    if (locks_found == 0) {
        _log("  No upstream locks in original tree");
    } else {
        _log("  Upstream locks: found=" + std::to_string(locks_found) + "  applied=" + std::to_string(locks_applied));
    }
}

bool TurnPruner::_copy_upstream_lock(ExtraSolver& sub, const std::string& node_id, std::string_view turn_root,
                                     std::int64_t stack_sub, std::int64_t contrib_oop, std::int64_t contrib_ip,
                                     int& locks_found) {
    ReplyLines lock_reply;
    try {
        // Only this first query is guarded; an exception from a later command leaves the function
        // and ends the copying.
        lock_reply = cmd("show_locked_combos " + node_id);
    } catch (const std::exception& e) {
        _log("    show_locked_combos " + node_id + ": exception (" + e.what() + ") → skip");
        return false;
    }
    if (reply_has_error(lock_reply)) {
        _log("    show_locked_combos " + node_id + ": error → skip");
        return false;
    }
    const std::vector<double> lock_floats = text::numbers_of(lock_reply);
    // A single non-zero value is enough to treat the node as locked.
    const auto non_zero = std::count_if(lock_floats.begin(), lock_floats.end(), [](double v) { return v != 0.0; });
    _log("    show_locked_combos " + node_id + ": " + std::to_string(lock_floats.size()) +
         " values  non-zero=" + std::to_string(non_zero));
    if (lock_floats.size() != NUM_COMBOS) {
        _log("    → unexpected response (expected 1326) → skip");
        return false;
    }
    if (non_zero == 0) {
        _log("    → node not locked → skip");
        return false;
    }
    // Counted before the remaining checks, so a lock that cannot be copied still shows up in the
    // summary.
    ++locks_found;
    _log("    → LOCKED: " + node_id);

    const std::vector<std::string> children = _parse_children_ids(cmd("show_children " + node_id), node_id);
    if (children.empty()) {
        _log("    WARN: no children for " + node_id + " → skip");
        return false;
    }
    const std::size_t n = children.size();
    const std::vector<double> strat_floats = text::numbers_of(cmd("show_strategy " + node_id));
    _log("    Strategy from " + node_id + ": " + std::to_string(n) + " children  " +
         std::to_string(strat_floats.size()) + " floats (expected " + std::to_string(n * NUM_COMBOS) + ")");
    if (strat_floats.size() < n * NUM_COMBOS) {
        _log("    WARN: incomplete strategy → skip");
        return false;
    }

    const std::string sub_id = _prune_node_to_subtree_node(node_id, turn_root, stack_sub, contrib_oop, contrib_ip);
    _log("    Mapping: " + node_id + " → " + sub_id);
    // The sub-tree is built separately and need not contain the mapped node, so its existence is
    // checked before anything is written.
    const ReplyLines sub_node = sub.cmd("show_node " + sub_id);
    if (sub_node.empty() || reply_has_error(sub_node)) {
        _log("    WARN: " + sub_id + " not found in SubSolver → skip");
        return false;
    }
    const std::size_t sub_children = _parse_children_ids(sub.cmd("show_children " + sub_id), sub_id).size();
    _log("    SubSolver children " + sub_id + ": " + std::to_string(sub_children) + " (orig=" + std::to_string(n) +
         ")");
    // Strategy blocks are copied by position, not by action name, so a different number of
    // children would assign them to the wrong actions.
    if (sub_children != n) {
        _log("    WARN: different child count → skip");
        return false;
    }

    std::string set_strategy;
    // A frequency with six decimals takes 8 characters and a blank, so 10 per value leaves room;
    // the 16 covers the command word and its blanks.
    set_strategy.reserve(sub_id.size() + 16 + n * NUM_COMBOS * 10);
    set_strategy += "set_strategy ";
    set_strategy += sub_id;
    set_strategy += ' ';
    // Passes exactly one block per child and leaves out surplus numbers from the reply.
    append_six_decimals(set_strategy, std::span<const double>(strat_floats.data(), n * NUM_COMBOS));
    const ReplyLines strategy_reply = sub.cmd(set_strategy);
    if (reply_has_error(strategy_reply)) {
        _log("    WARN set_strategy " + sub_id + ": " + text::list_repr(strategy_reply) + " → skip");
        return false;
    }
    // Sent only after the strategy was accepted, so that the lock holds the copied values. The
    // mask covers all 1326 combinations, not just those locked in the main tree.
    const ReplyLines lock_set_reply = sub.cmd("combo_lock_node " + sub_id + " " + full_lock_mask());
    if (reply_has_error(lock_set_reply)) {
        _log("    WARN combo_lock_node " + sub_id + ": " + text::list_repr(lock_set_reply));
        return false;
    }
    _log("    Upstream lock applied: " + node_id + " → " + sub_id + " ✓");
    return true;
}

// ---- bet sizes to test -------------------------------------------------------------------

BetSizes TurnPruner::_get_betsizes_to_test(std::string_view prune_root) {
    const std::string node(prune_root);
    const std::vector<std::string> children = _parse_children_ids(cmd("show_children " + node), node);
    // Positions rather than ids are kept because the frequencies are indexed over all children,
    // checks and folds included.
    std::vector<std::size_t> bets;  // positions of the bet children
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (last_token(children[i]).starts_with("b")) bets.push_back(i);
    }
    BetSizes result;
    if (bets.empty()) return result;

    // A pruned node reached by a bet faces that bet, so its own bet children are raises and have a
    // separate threshold.
    const bool raise_node = last_token(prune_root).starts_with("b");
    const double threshold = raise_node ? FREQ_THRESHOLD_RAISE : FREQ_THRESHOLD_BET;
    const std::string_view label = raise_node ? "raise" : "bet";

    const ReplyLines node_reply = cmd("show_node " + node);
    const bool ip_acts = node_reply.size() >= 2 && text::contains_nocase(text::strip(node_reply[1]), "ip");
    const std::string player = ip_acts ? "IP" : "OOP";

    const std::size_t n = children.size();
    const std::vector<double> strategy = text::numbers_of(cmd("show_strategy " + node));
    std::optional<std::vector<double>> freqs;
    // This test protects weighted_frequencies, which reads n whole blocks without checking the
    // strategy's length.
    if (strategy.size() >= n * NUM_COMBOS) {
        freqs = weighted_frequencies(strategy, n, text::numbers_of(cmd("show_range " + player + " " + node)));
    }
    // An unusable range falls back to plain shares. A strategy that is too short gives zero for
    // every child.
    if (!freqs) freqs = unweighted_frequencies(strategy, n);

    const std::string threshold_text = percent(threshold, 0);
    for (std::size_t i : bets) {
        const std::string action(last_token(children[i]));
        const double freq = (*freqs)[i];
        // A frequency equal to the threshold is kept.
        if (freq >= threshold) {
            _log("  KEEP: " + action + "  freq=" + percent(freq, 1));
            result.to_test.push_back({children[i], action});
        } else {
            _log("  AUTO-REMOVE: " + action + "  freq=" + percent(freq, 1) + " < " + threshold_text + " (" +
                 std::string(label) + ")");
        }
    }
    // Applies to two or more bets only; a lone bet below the threshold stays removed, and the
    // caller gets an empty list to test.
    if (result.to_test.empty() && bets.size() > 1) {
        std::size_t best = bets[0];
        for (std::size_t i : bets) {
            // The strict comparison keeps the earlier child on a tie, so with all frequencies at
            // zero the first bet is chosen.
            if ((*freqs)[i] > (*freqs)[best]) best = i;
        }
        const std::string action(last_token(children[best]));
        _log("  No bet sizes above threshold " + threshold_text + " — AUTO-SELECT: " + action +
             "  freq=" + percent((*freqs)[best], 1) + " (highest frequency)");
        result.to_test.push_back({children[best], action});
    }
    // Includes the removed sizes, so the caller still knows every bet at the node. Being a set, it
    // is sorted as text and does not follow the child order.
    for (std::size_t i : bets) result.all_bet_actions.emplace(last_token(children[i]));
    return result;
}

}  // namespace qm
