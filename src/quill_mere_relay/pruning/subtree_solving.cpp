// Sub-tree solving and node locking: the add_line sequences of a sub-tree
// that keeps one or a group of bet sizes at the pruned node, its solve in a
// fresh extra solver, the reading of its strategy, the node locks of the
// main tree, and the wait for the main solver's partial re-solve.
#include "quill_mere_relay/pruning/turn_pruner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <regex>
#include <stdexcept>
#include <unordered_set>

#include "common/fs.h"
#include "quill_mere_relay/pruning/drivers.h"
#include "text/text.h"

namespace qm {

namespace {

// The time limit that stands for "no limit".
constexpr std::int64_t kUnlimitedSolveSeconds = 86400;
// Payloads logged one by one; the rest are only counted.
constexpr std::size_t kLoggedAddLines = 6;

// Whole chips, the fraction cut off toward zero. A value with no whole part
// (infinite or not a number) is an error rather than a made-up amount.
std::int64_t whole_chips(double v) {
    // Both tests come before the conversion, so only finite values reach ChipCount::read. In a
    // sub-tree solve they guard the pot, stack and contributions, where one bad value would shift
    // every amount derived from it.
    if (std::isnan(v)) throw std::invalid_argument("cannot convert float NaN to integer");
    if (std::isinf(v)) throw std::overflow_error("cannot convert float infinity to integer");
    return ChipCount::read(v).whole();
}

// Counts the colons and adds one, so "r:0:c" gives 3 and an empty id gives 1. _compute_add_lines
// compares these depths with the size of a split node id, so both must count tokens the same way.
std::size_t token_count(std::string_view node_id) {
    return static_cast<std::size_t>(std::count(node_id.begin(), node_id.end(), ':')) + 1;
}

double vector_sum(const ComboVector& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return sum;
}

// "0.000000" for every combination, separated by single blanks.
const std::string& zero_block() {
    // Built on the first call and kept for the rest of the program, because a lock payload can
    // need the same long block for several children. The returned reference therefore stays valid.
    static const std::string block = [] {
        std::string b;
        b.reserve(NUM_COMBOS * 9);
        for (std::size_t i = 0; i < NUM_COMBOS; ++i) b += i == 0 ? "0.000000" : " 0.000000";
        return b;
    }();
    return block;
}

// Builds a set_strategy payload block by block, blanks between the blocks.
class StrategyText {
public:
    // Nine characters for each value: eight for a number such as "0.250000" and one for the blank.
    // This is only a size hint, and a longer number just makes the string grow.
    explicit StrategyText(std::size_t children) { text_.reserve(children * NUM_COMBOS * 9); }
    // A null pointer stands for an action that is never taken and writes a full block of zeros.
    // Leaving the block out would move each later child's numbers onto the wrong action, so
    // callers must add exactly one block per child, in the order of show_children.
    void add(const ComboVector* values) {
        if (!first_) text_ += ' ';
        first_ = false;
        if (values) {
            append_six_decimals(text_, *values);
        } else {
            text_ += zero_block();
        }
    }
    const std::string& str() const { return text_; }

private:
    std::string text_;
    bool first_ = true;
};

// ---- saved sub-trees -------------------------------------------------------------

std::string two_digits(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

// Local time as %Y%m%d_%H%M%S.
std::string file_time_stamp() {
    // One reading of the clock feeds all six fields, so a second or a midnight that passes
    // meanwhile cannot mix two different times in one name.
    const platform::LocalTime t = platform::local_time();
    char year[8];
    std::snprintf(year, sizeof year, "%04d", t.year);
    return std::string(year) + two_digits(t.month) + two_digits(t.day) + "_" + two_digits(t.hour) +
           two_digits(t.minute) + two_digits(t.second);
}

// An existing separator of either kind is not doubled: "logs" and "x" give "logs\x", while "logs/"
// and "x" give "logs/x". An empty folder leaves the bare name, without a leading separator.
std::string join_windows(const std::string& folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    const char last = folder.back();
    return (last == '\\' || last == '/') ? folder + std::string(name) : folder + "\\" + std::string(name);
}

// The folder for saved sub-trees beside the day's log, created when missing.
std::string subtree_debug_folder(const std::string& log_path) {
    const std::string folder = join_windows(path_folder(log_path), "subtree_debug");
    // The native form of the path is used only to create the folder. The returned text keeps the
    // joined form, from which the name in the solver's command and in the log is made. A folder
    // that already exists is no error.
    std::filesystem::create_directories(fs_path(platform::native_path(folder)));
    return folder;
}

// The path is quoted so that blanks in it do not split the command, and it is sent with forward
// slashes. On the river the flags are empty, and the strip removes the blank that would otherwise
// trail the closing quote.
std::string dump_tree_command(const std::string& path, std::string_view prune_root) {
    std::string slashed = path;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    const std::string flags = _street_of(prune_root).street == "river" ? "" : "no_rivers";
    return std::string(text::strip("dump_tree \"" + slashed + "\" " + flags));
}

// The node-id part of a saved sub-tree's name: the id comes from the viewer,
// so anything that could leave the folder or break the quoted command
// (separators, dots, quotes, control characters) becomes "_", one for each
// character, however many bytes it takes.
std::string file_name_part(std::string_view node_id) {
    // For example "r:0:c:b50" becomes "r_0_c_b50". Different ids can give the same text, so the
    // result serves as a label and cannot be turned back into a node id.
    std::string out;
    out.reserve(node_id.size());
    bool in_character = false;  // inside a multi-byte UTF-8 character
    for (const char ch : node_id) {
        const auto byte = static_cast<unsigned char>(ch);
        // Continuation bytes have the bit pattern 10xxxxxx. Once the lead byte has written its
        // "_", they are skipped, so a three-byte character gives one "_". A continuation byte with
        // no lead before it is not skipped and gets a "_" of its own.
        if (in_character && (byte & 0xC0) == 0x80) continue;
        in_character = byte >= 0x80;
        const bool kept = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                          ch == '_' || ch == '+' || ch == '-';
        out += kept ? ch : '_';
    }
    return out;
}

// Ends an extra solver however the solve that owns it ends.
class CloseOnExit {
public:
    // Holds a reference and does not own the solver, so the solver must outlive this guard.
    // Declaring the guard after the owning pointer ensures that, since locals are destroyed in
    // reverse order.
    explicit CloseOnExit(ExtraSolver& sub) : sub_(sub) {}
    // A destructor is noexcept by default, so an exception leaving it would end the whole program,
    // even while another error is already being passed up.
    ~CloseOnExit() {
        try {
            sub_.close();
        } catch (...) {
            // A solver that cannot be ended any more has nothing left to give.
        }
    }
    // A copy would close the same solver a second time.
    CloseOnExit(const CloseOnExit&) = delete;
    CloseOnExit& operator=(const CloseOnExit&) = delete;

private:
    ExtraSolver& sub_;
};

}  // namespace

// ---- ev_dict from a calc_results reply -----------------------------------------

namespace {

// The patterns in ev_dict_from also accept runs that are no number, such as "1.2.3". Those fail
// here with an exception instead of being stored as a partly read value.
double ev_number(const std::string& run) {
    const std::optional<double> v = text::parse_number(run);
    if (!v) throw std::invalid_argument("could not convert string to float: " + text::quote(run));
    return *v;
}

// Every white-space character (the toolkit's Unicode rule) as one blank, so
// that the patterns' \s means the same white space as the rest of the program.
std::string blanks_for_white_space(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        // The length is in bytes and is zero when no white space stands here. A white-space
        // character of several bytes is thus replaced as a whole by one blank, while other bytes
        // are copied unchanged one at a time.
        const std::size_t n = text::leading_space_length(s.substr(i));
        if (n > 0) {
            out += ' ';
            i += n;
        } else {
            out += s[i++];
        }
    }
    return out;
}

}  // namespace

// Tests each line for both players and keeps what it finds. "EV OOP: 12.5" becomes "ev oop: 12.5"
// and sets ev_oop to 12.5. When a player appears more than once the last line wins, and a player
// who is not mentioned stays unset, so callers must be ready for a missing value.
EvDict ev_dict_from(const ReplyLines& reply) {
    // The number as the rest of the program reads one: a sign, digits and
    // points, an exponent (the line is in lower case by then).
    static const std::regex oop_re(R"(ev\s+oop[:\s]+([-+]?[0-9.]+(?:e[-+]?[0-9]+)?))");
    // Static because building a std::regex is costly, and one compiled pattern can serve every
    // call.
    static const std::regex ip_re(R"(ev\s+ip[:\s]+([-+]?[0-9.]+(?:e[-+]?[0-9]+)?))");
    EvDict ev;
    for (const std::string& raw : reply) {
        // The patterns are written in lower case and match case-sensitively, so the line must be
        // lowered before the search.
        const std::string line = text::to_lower(blanks_for_white_space(text::strip(raw)));
        std::smatch m;
        if (std::regex_search(line, m, oop_re)) ev.set("ev_oop", ev_number(m[1].str()));
        if (std::regex_search(line, m, ip_re)) ev.set("ev_ip", ev_number(m[1].str()));
    }
    return ev;
}

// ---- result types -------------------------------------------------------------------

void StrategyDict::set(std::string action, ComboVector values) {
    // A repeated action replaces the values in place and keeps its position. The order of entries
    // matters: _apply_nodelock takes the first bet it meets.
    for (auto& e : entries_) {
        if (e.first == action) {
            e.second = std::move(values);
            return;
        }
    }
    entries_.emplace_back(std::move(action), std::move(values));
}

// Returns a pointer into the stored entry, not a copy, so it must not be used after the dictionary
// is gone. Null means the action is absent, which StrategyText::add turns into a block of zeros.
const ComboVector* StrategyDict::find(std::string_view action) const {
    for (const auto& e : entries_)
        if (e.first == action) return &e.second;
    return nullptr;
}

void EvDict::set(std::string_view key, double value) {
    if (key == "ev_oop") {
        ev_oop = value;
    } else if (key == "ev_ip") {
        ev_ip = value;
    } else {
        // Thrown before order is touched, so an unknown key leaves the object as it was.
        throw std::invalid_argument("unknown ev_dict key " + text::quote(key));
    }
    // Records a key on its first setting only. A later value for the same key replaces the number
    // but not its place in the printed text.
    if (std::find(order.begin(), order.end(), key) == order.end()) order.emplace_back(key);
}

std::string EvDict::repr() const {
    text::MapRepr map;
    // set fills the value before it lists the key in order, so a key that it listed has a value to
    // dereference here.
    for (const std::string& key : order) map.add(key, text::float_repr(key == "ev_oop" ? *ev_oop : *ev_ip));
    return map.str();
}

// ---- add_line sequences ---------------------------------------------------------------

std::vector<std::string> TurnPruner::_compute_add_lines(std::string_view turn_root, std::string_view prune_root,
                                                        std::string_view keep_bsize,
                                                        const std::set<std::string>& all_bet_actions,
                                                        const NodeParams& params) {
    return _compute_add_lines(turn_root, prune_root, std::set<std::string>{std::string(keep_bsize)},
                              all_bet_actions, params);
}

// Walks the main solver's tree breadth first from turn_root and turns each child's path into a
// line of chip amounts counted from that root. Bets that are not kept are cut off at the pruned
// node. The result holds each payload once, in the order of discovery. It sends one show_children
// for every node visited, so its cost grows with the tree.
std::vector<std::string> TurnPruner::_compute_add_lines(std::string_view turn_root, std::string_view prune_root,
                                                        const std::set<std::string>& keep_set,
                                                        const std::set<std::string>& all_bet_actions,
                                                        const NodeParams& params) {
    // Bet names in the main tree include what a player put in before this street, while the
    // sub-tree starts counting at zero. These contributions are what path_to_seq takes off.
    const std::int64_t contrib_oop = whole_chips(params.contrib_oop().value);
    const std::int64_t contrib_ip = whole_chips(params.contrib_ip().value);
    const std::int64_t allin_sub = whole_chips(params.stack().value);
    const bool is_river_tree = params.board().size() >= 5;
    const std::size_t subtree_depth = token_count(turn_root);
    const std::size_t turn_depth = token_count(prune_root);
    // With turn_root "r:0:c:c:Qd" the depth is 5, so amounts are read from token index 5 on. A
    // prune_root with ":c" added has depth 6, and its bets are the last tokens of ids with depth
    // 7.
    const std::size_t filter_depth = turn_depth + 1;
    std::set<std::string, std::less<>> exclude_bsizes;
    for (const std::string& name : all_bet_actions) {
        // Only names listed in all_bet_actions can be excluded. A check, or a bet missing from
        // that set, stays in the sub-tree.
        if (!keep_set.contains(name)) exclude_bsizes.insert(name);
    }

    // Chips each action's player has put in since the street root.
    auto path_to_seq = [&](const std::vector<std::string_view>& tokens) {
        // Example with contributions of 50 each and a stack of 900: the tokens c, b150, c give 0
        // for the check, 150 - 50 = 100 for the bet and 100 for the call, so the sequence is 0 100
        // 100.
        std::vector<std::int64_t> seq;
        bool actor_is_oop = true;
        std::int64_t oop_total = 0;
        std::int64_t ip_total = 0;
        for (std::size_t i = subtree_depth; i < tokens.size(); ++i) {
            const std::string_view tok = tokens[i];
            if (_is_card(tok)) continue;  // the player to act carries over to the new street
            if (tok == "f") break;
            std::int64_t& own = actor_is_oop ? oop_total : ip_total;
            if (tok == "c") {
                // One rule covers both meanings of "c". With equal totals it is a check and the
                // amount stays; after a bet it is a call and rises to the larger total.
                own = std::max(oop_total, ip_total);
                seq.push_back(own);
                actor_is_oop = !actor_is_oop;
            } else if (tok.starts_with("b")) {
                if (const auto val_orig = text::parse_int(tok.substr(1))) {
                    // The cap makes a bet of the whole stack or more equal to allin_sub exactly,
                    // which the test for an all-in line further down relies on.
                    own = std::min(saturating_minus(*val_orig, actor_is_oop ? contrib_oop : contrib_ip), allin_sub);
                    seq.push_back(own);
                }
                // The turn passes even when the bet's number could not be read and no amount was
                // recorded. Otherwise the later amounts would be booked to the wrong player.
                actor_is_oop = !actor_is_oop;
            }
        }
        return seq;
    };

    std::unordered_set<std::string> seen;
    std::vector<std::string> result;
    // Different nodes can give the same amounts, so duplicates are dropped by their text. An empty
    // payload is dropped too, because it would give an add_line command without any amounts.
    auto add = [&](const std::vector<std::int64_t>& seq, bool with_allin) {
        std::string payload;
        for (std::int64_t v : seq) {
            if (!payload.empty()) payload += ' ';
            payload += std::to_string(v);
        }
        if (with_allin) payload += (payload.empty() ? "" : " ") + std::to_string(allin_sub);
        if (!payload.empty() && seen.insert(payload).second) result.push_back(std::move(payload));
    };

    std::deque<std::string> bfs_q{std::string(turn_root)};
    std::unordered_set<std::string> visited;
    while (!bfs_q.empty()) {
        const std::string node = std::move(bfs_q.front());
        bfs_q.pop_front();
        if (!visited.insert(node).second) continue;
        for (const std::string& child : _parse_children_ids(cmd("show_children " + node), node)) {
            const std::vector<std::string_view> tokens = text::split_on(child, ':');
            const std::string_view last = tokens.back();
            const std::size_t depth = tokens.size();

            if (last == "f") continue;
            // The child is skipped before it is queued, so the whole branch below a dropped bet
            // goes with it. The depth test leaves bets of the same name at other depths alone.
            if (depth == filter_depth && exclude_bsizes.contains(last)) continue;
            std::size_t first_card = tokens.size();
            std::size_t cards = 0;
            for (std::size_t i = subtree_depth; i < tokens.size(); ++i) {
                if (!_is_card(tokens[i])) continue;
                if (cards++ == 0) first_card = i;
            }
            // One card below the root is followed, a second is not. Since the node is not queued
            // either, the walk ends at that street boundary.
            if (cards > 1) continue;

            const std::vector<std::int64_t> seq = path_to_seq(tokens);

            // A line that already ends the river's action needs no all-in after it.
            bool is_rv_end = false;
            if (first_card < tokens.size()) {
                std::vector<std::string_view> post_rv;
                for (std::size_t i = first_card + 1; i < tokens.size(); ++i) {
                    if (tokens[i] != "f" && !_is_card(tokens[i])) post_rv.push_back(tokens[i]);
                }
                // After the card, "c c" and "b c" close the action, while a single "c" leaves the
                // other player to act. That is why at least two actions are required and the last
                // must be "c".
                is_rv_end = post_rv.size() >= 2 && post_rv.back() == "c";
            }

            if (!seq.empty()) {
                // The order of these cases matters, as the first match decides. The pruned node is
                // taken out before the depth test, which would otherwise add its line without an
                // all-in.
                if (child == prune_root) {
                    // The pruned node's own line comes from its kept children.
                } else if (seq.back() == allin_sub) {
                    // The line already ends at the full stack, so adding the all-in would repeat
                    // the same amount.
                    add(seq, false);
                } else if (is_rv_end) {
                    // nothing
                } else if (depth <= turn_depth) {
                    // Nodes no deeper than the pruned one get their line as it stands. Extra
                    // all-ins are offered only below that level.
                    add(seq, false);
                } else if (is_river_tree && seq.size() >= 2 && seq[seq.size() - 1] == seq[seq.size() - 2]) {
                    // Two equal amounts at the end mean that the last action was a call or a
                    // second check, as in 0 0 or 100 100. On a five-card board no street follows,
                    // so nothing can come after it.
                    add(seq, false);
                } else {
                    // The line continues with an all-in: with a stack of 900, the sequence 0 100
                    // becomes "0 100 900".
                    add(seq, true);
                }
            }
            // Queued even when no line was added for the child, because its descendants may still
            // need lines of their own.
            bfs_q.push_back(child);
        }
    }
    return result;
}

// ---- sub-tree strategy -------------------------------------------------------------------

std::optional<StrategyDict> TurnPruner::_read_subtree_strategy(ExtraSolver& sub, std::string_view root) {
    // The show_strategy reply is taken as one run of numbers, NUM_COMBOS for each child in the
    // order of show_children. Nothing is returned when the node has no children or the reply is
    // too short, so the caller must handle an absent strategy.
    const std::string node(root);
    const std::vector<std::string> children = _parse_children_ids(sub.cmd("show_children " + node), node);
    if (children.empty()) return std::nullopt;
    const std::vector<double> floats = text::numbers_of(sub.cmd("show_strategy " + node));
    const std::size_t needed = children.size() * NUM_COMBOS;
    // Must come before the slicing below, which would read past the end of a short reply. Numbers
    // beyond the needed count are ignored.
    if (floats.size() < needed) {
        _log("  WARN: strategy unreadable (" + std::to_string(floats.size()) + "/" + std::to_string(needed) + ")");
        return std::nullopt;
    }
    StrategyDict strategy;
    for (std::size_t i = 0; i < children.size(); ++i) {
        // Child 0 starts at number 0, child 1 at NUM_COMBOS, child 2 at twice that.
        const auto begin = floats.begin() + static_cast<std::ptrdiff_t>(i * NUM_COMBOS);
        strategy.set(std::string(last_token(children[i])), ComboVector(begin, begin + NUM_COMBOS));
    }
    return strategy;
}

// ---- sub-tree solves ------------------------------------------------------------------------

SubtreeSolveResult TurnPruner::_solve_subtree(std::string_view turn_root, std::string_view prune_root,
                                              std::string_view bsize, const std::set<std::string>& all_bet_actions,
                                              const NodeParams& params, std::int64_t timeout_sec,
                                              bool save_subtrees) {
    const std::string label(bsize);
    // A single size needs no separate file label, as it contains no "+" to replace.
    return _solve_subtree_kept(turn_root, prune_root, {label}, label, label, all_bet_actions, params, timeout_sec,
                               save_subtrees);
}

SubtreeSolveResult TurnPruner::_solve_subtree_pair(std::string_view turn_root, std::string_view prune_root,
                                                   const std::vector<std::string>& bsize_pair,
                                                   const std::set<std::string>& all_bet_actions,
                                                   const NodeParams& params, std::int64_t timeout_sec,
                                                   bool save_subtrees) {
    // The set drops repeated names and sorts as text, not by amount: b50 and b100 give the label
    // "b100+b50" and the file label "b100_b50". The label is the same whichever order the caller
    // used.
    const std::set<std::string> bsizes(bsize_pair.begin(), bsize_pair.end());  // text order
    const std::string label = text::join(std::vector<std::string>(bsizes.begin(), bsizes.end()), "+");
    std::string safe_label = label;
    std::replace(safe_label.begin(), safe_label.end(), '+', '_');
    return _solve_subtree_kept(turn_root, prune_root, bsizes, label, safe_label, all_bet_actions, params,
                               timeout_sec, save_subtrees);
}

SubtreeSolveResult TurnPruner::_solve_subtree_kept(std::string_view turn_root, std::string_view prune_root,
                                                   const std::set<std::string>& kept, const std::string& label,
                                                   const std::string& file_label,
                                                   const std::set<std::string>& all_bet_actions,
                                                   const NodeParams& params, std::int64_t timeout_sec,
                                                   bool save_subtrees) {
    const std::string tag = "  [" + label + "] ";
    // Done outside the try below, so an error in reading the main tree reaches the caller instead
    // of becoming an empty result. No extra solver has been started at this point.
    const std::vector<std::string> lines = _compute_add_lines(turn_root, prune_root, kept, all_bet_actions, params);
    _log(tag + std::to_string(lines.size()) + " add_line");

    const std::unique_ptr<ExtraSolver> sub = sub_solvers_(solver_path);
    if (!sub) throw std::runtime_error("the extra solver could not be started");

    std::string step = "setup";  // where an error arose, for the log's trace
    // Notes the step before sending, so that an exception in the command is logged under the right
    // name. An error reply is only logged as a warning and the set-up goes on; callers that must
    // react have to look at the returned reply.
    auto scmd = [&](const std::string& cmd_str, std::string_view cmd_tag) {
        step = cmd_tag;
        ReplyLines reply = sub->cmd(cmd_str);
        if (reply_has_error(reply)) _log(tag + "WARN " + std::string(cmd_tag) + ": " + text::list_repr(reply));
        return reply;
    };

    auto run = [&]() -> SubtreeSolveResult {
        const double total_pot = params.pot_total();
        // The whole pot goes in as the third amount of set_pot, with zero for each player. This
        // matches the add_line amounts, from which earlier contributions have been taken off.
        const std::string pot_text = std::to_string(whole_chips(total_pot));
        const std::int64_t stack = whole_chips(params.stack().value);
        const std::string board_str = text::join(params.board(), "");
        const double rf = params.rake_frac();
        const double rc = params.rake_cap();
        _log(tag + "Setup: pot=0 0 " + pot_text + "  stack=" + std::to_string(stack) + "  board=" + board_str +
             "  rake=" + text::float_repr(rf) + "/" + text::float_repr(rc));

        const ViewerSettings& cfg = relay.settings();
        scmd("set_algorithm " + cfg.default_algorithm, "set_algorithm");
        scmd("set_threads " + std::to_string(cfg.num_threads), "set_threads");
        const bool is_river_sub = params.board().size() >= 5;
        const double street_acc = is_river_sub ? cfg.river_recalc_acc : cfg.turn_recalc_acc;
        // The target is in chips, as a fraction of the pot: a pot of 200 with a setting of 0.005
        // gives 1.0, logged as 0.500%. The pot is used here before its fraction is cut off.
        const double acc_target2 = total_pot * street_acc;
        step = "set_accuracy";
        sub->set_accuracy_target(acc_target2);
        _log(tag + "accuracy target: " + text::fixed(acc_target2, 4) + " (" + text::fixed(street_acc * 100, 3) +
             "% of " + pot_text + ")  threads=" + std::to_string(cfg.num_threads) +
             "  street=" + (is_river_sub ? "river" : "turn"));

        step = "show_range";
        // Both ranges are read from the main solver at turn_root and not at the pruned node,
        // because the sub-tree begins there and plays the actions in between itself.
        const ComboVector oop_r = _get_range_floats("OOP", turn_root);
        const ComboVector ip_r = _get_range_floats("IP", turn_root);
        for (const auto& [player, range] : {std::pair{"OOP", &oop_r}, std::pair{"IP", &ip_r}}) {
            std::string set_range = "set_range " + std::string(player) + " ";
            set_range.reserve(set_range.size() + range->size() * 9);
            append_six_decimals(set_range, *range);
            scmd(set_range, "set_range " + std::string(player));
        }
        if (!board_str.empty()) {
            _log(tag + "set_board resp: " + text::list_repr(scmd("set_board " + board_str, "set_board")));
        }
        scmd("set_eff_stack " + std::to_string(stack), "set_eff_stack");
        if (const auto& iso = params.isomorphism(); iso && !iso->empty()) {
            scmd("set_isomorphism " + *iso, "set_isomorphism");
        }
        scmd("set_pot 0 0 " + pot_text, "set_pot");
        // Lines left in the solver would be built into the tree as well, so the list is emptied
        // before the new ones are added.
        scmd("clear_lines", "clear_lines");
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i < kLoggedAddLines) _log(tag + "add_line[" + std::to_string(i) + "]: " + lines[i]);
            scmd("add_line " + lines[i], "add_line");
        }
        // All lines were sent; only the log is shortened. With nine lines, six are shown and the
        // rest appear as "+3 add_lines".
        if (lines.size() > kLoggedAddLines) {
            _log(tag + "  ... +" + std::to_string(lines.size() - kLoggedAddLines) + " add_lines");
        }
        _log(tag + "build_tree resp: " + text::list_repr(scmd("build_tree", "build_tree")));
        if (rf > 0) {
            const std::string rake = text::float_repr(rf) + " " + text::float_repr(rc);
            _log(tag + "set_rake resp: " + text::list_repr(scmd("set_rake " + rake, "set_rake")));
        }

        step = "upstream locks";
        // Locks refer to nodes of the built tree, so they must come after build_tree, and before
        // the solve so that they hold while it runs.
        _apply_upstream_locks(*sub, turn_root, prune_root, params);

        step = "solve";
        _log(tag + "Solving (timeout=" + std::to_string(timeout_sec) + "s)...");
        // Zero or a negative timeout selects the one-day limit instead of a solve that stops at
        // once.
        sub->solve_timed(static_cast<double>(timeout_sec > 0 ? timeout_sec : kUnlimitedSolveSeconds));

        step = "calc_results";
        SubtreeSolveResult result;
        result.ev_dict = ev_dict_from(sub->cmd("calc_results"));
        _log(tag + "EV: " + result.ev_dict.repr());

        if (save_subtrees) {
            step = "dump_tree";
            const std::string name =
                "subtree_" + file_name_part(prune_root) + "_" + file_label + "_" + file_time_stamp() + ".cfr";
            const std::string path = join_windows(subtree_debug_folder(relay.log_path()), name);
            // An error reply to the save is only logged. The EV is already read and the strategy
            // is still read afterwards.
            const ReplyLines reply = sub->cmd(dump_tree_command(path, prune_root));
            if (reply_has_error(reply)) {
                _log(tag + "WARN dump_tree: not saved to " + path + "  resp=" + text::list_repr(reply));
            } else {
                _log(tag + "Subtree saved: " + path + "  resp=" + text::list_repr(reply));
            }
        }

        step = "strategy";
        // The id has to be translated, because bet names in the sub-tree count from its own root.
        // With 50 contributed before the street, the main tree's b150 corresponds to b100 there.
        const std::string strat_root = _prune_node_to_subtree_node(
            prune_root, turn_root, stack, whole_chips(params.contrib_oop().value), whole_chips(params.contrib_ip().value));
        _log(tag + "strat_root: " + strat_root + "  (prune_root=" + std::string(prune_root) +
             "  turn_root=" + std::string(turn_root) + ")");
        // This may be empty while ev_dict is filled, so a result with an EV does not imply a
        // strategy.
        result.strategy_dict = _read_subtree_strategy(*sub, strat_root);
        return result;
    };

    // Closed on every path: a result, a failure, an interrupt, a main solver
    // that did not answer in time.
    const CloseOnExit closer(*sub);
    try {
        return run();
    } catch (const std::exception& e) {
        try {
            _log(tag + "ERROR: " + e.what() + "\nTraceback: sub-tree solve of " + label + ", step '" + step +
                 "': " + e.what());
        } catch (const std::exception&) {
            // The failure result stands even when the log cannot be written.
        }
        // A failed solve gives an empty result without an exception, even if the EV had been read
        // before the error. The caller has to recognise failure by the missing values.
        return {};
    }
}

// ---- node locks of the main tree ---------------------------------------------------------------

void TurnPruner::_write_node_lock(std::string_view node_id, const std::string& strat_str,
                                  std::string_view ok_names) {
    // Sends the strategy first and the lock second, since the lock is meant to fix the strategy
    // just written. An error reply to either command throws, and ok_names is used for the log
    // only.
    const std::string node(node_id);
    // Without children the payload is empty and the line ends at the node id.
    const std::string set_strategy = strat_str.empty() ? "set_strategy " + node : "set_strategy " + node + " " + strat_str;
    // From the set_strategy on, the solver may hold the lock whatever it answers.
    try {
        const ReplyLines strategy_reply = cmd(set_strategy);
        if (reply_has_error(strategy_reply)) {
            throw std::runtime_error("set_strategy failed: " + text::list_repr(strategy_reply));
        }
        _log("  set_strategy ok → " + std::string(ok_names));
        const ReplyLines lock_reply = cmd("combo_lock_node " + node + " " + full_lock_mask());
        if (reply_has_error(lock_reply)) {
            throw std::runtime_error("combo_lock_node failed: " + text::list_repr(lock_reply));
        }
    } catch (const MainSolverLate& late) {
        // Passes the timeout on with the node's id attached, so the caller can tell which node may
        // already be changed.
        throw late.after_lock(node);
    }
    _log("  combo_lock_node ok — " + node);
}

// Matches actions by kind, because the sub-tree's bet has another name when chips went in before
// the street. If the main tree has the children c, b150 and b300 and b150 was kept, the blocks are
// the check values, the bet values and zeros.
void TurnPruner::_apply_nodelock(std::string_view turn_root, std::string_view best_bsize,
                                 const StrategyDict& strategy) {
    const ComboVector* sub_bet_vals = nullptr;
    const ComboVector* sub_check_vals = nullptr;
    const ComboVector* sub_fold_vals = nullptr;
    for (const auto& [action, values] : strategy) {
        if (action == "c") {
            sub_check_vals = &values;
        } else if (action == "f") {
            sub_fold_vals = &values;
        } else if (action.starts_with("b") && !sub_bet_vals) {
            sub_bet_vals = &values;  // the sub-tree's only kept bet comes first
        }
    }

    const std::string node(turn_root);
    // Asked anew from the main tree, since the payload must follow its child order and include the
    // dropped sizes too.
    const std::vector<std::string> children = _parse_children_ids(cmd("show_children " + node), node);
    StrategyText strat(children.size());
    for (const std::string& child : children) {
        const std::string_view action = last_token(child);
        if (action == best_bsize && sub_bet_vals) {
            strat.add(sub_bet_vals);
        } else if (action == "c" && sub_check_vals) {
            strat.add(sub_check_vals);
        } else if (action == "f" && sub_fold_vals) {
            strat.add(sub_fold_vals);
        } else {
            // Dropped bets get zeros, as does any action for which the sub-tree gave no values.
            strat.add(nullptr);
        }
    }

    auto sum_text = [](const ComboVector* v) {
        return v && !v->empty() ? text::fixed(vector_sum(*v), 2) : std::string("None");
    };
    _log("  strategy map: bet=" + sum_text(sub_bet_vals) + "  check=" + sum_text(sub_check_vals) +
         "  fold=" + sum_text(sub_fold_vals));
    _write_node_lock(turn_root, strat.str(), best_bsize);
}

void TurnPruner::_apply_nodelock_2sizes(std::string_view prune_root, const std::vector<std::string>& best_bsizes,
                                        const StrategyDict& strategy) {
    const std::string node(prune_root);
    const std::vector<std::string> children = _parse_children_ids(cmd("show_children " + node), node);

    // Both trees order their bets alike, so the i-th smallest kept name
    // stands for the i-th smallest sub-tree bet.
    std::vector<std::string> sub_names;
    for (const auto& [action, values] : strategy) {
        if (action.starts_with("b")) sub_names.push_back(action);
    }
    const std::vector<std::string> sub_bet_names = drivers::sorted_by_amount(std::move(sub_names));
    const std::vector<std::string> orig_kept_names = drivers::sorted_by_amount(best_bsizes);
    std::map<std::string, std::string, std::less<>> orig_to_sub;
    // Example: sub-tree bets b100 and b250 with kept names b300 and b150 pair as b150 to b100 and
    // b300 to b250. When the counts differ, the surplus names stay without a partner.
    for (std::size_t i = 0; i < std::min(sub_bet_names.size(), orig_kept_names.size()); ++i) {
        orig_to_sub.insert_or_assign(orig_kept_names[i], sub_bet_names[i]);  // a repeated name takes the later bet
    }

    StrategyText strat(children.size());
    for (const std::string& child : children) {
        const std::string_view action = last_token(child);
        if (const auto partner = orig_to_sub.find(action); partner != orig_to_sub.end()) {
            strat.add(strategy.find(partner->second));
        } else if (!action.starts_with("b") && strategy.contains(action)) {
            strat.add(strategy.find(action));
        } else {
            strat.add(nullptr);
        }
    }

    // Runs before the lock is written, so a kept size without a partner throws while the main tree
    // is still unchanged.
    for (const std::string& name : orig_kept_names) {
        const auto partner = orig_to_sub.find(name);
        if (partner == orig_to_sub.end()) throw std::out_of_range(text::quote(name));
        _log("  strategy map: " + partner->second + "(sub) → " + name +
             "(orig)  sum=" + text::fixed(vector_sum(*strategy.find(partner->second)), 2));
    }
    for (const std::string_view action : {"c", "f"}) {
        if (const ComboVector* values = strategy.find(action)) {
            _log("  strategy[" + std::string(action) + "] sum=" + text::fixed(vector_sum(*values), 2));
        }
    }
    _write_node_lock(prune_root, strat.str(), text::join(orig_kept_names, "+"));
}

// ---- the partial re-solve ------------------------------------------------------------------

namespace {
std::string unfinished_after(const EngineWaits& waits) {
    // Cuts the fraction off, so a limit of 90.7 is reported as 90 s.
    const auto seconds = static_cast<std::int64_t>(std::floor(waits.solve_partial));
    return "had not finished after " + std::to_string(seconds) + " s without output";
}
}  // namespace

// Reads the solver's output queue until the re-solve's reply ends, the solver closes or it stays
// silent too long. An error line is handed back in the result, while a closed solver throws. Both
// ways out switch intercept mode off, so it has to be on already when this is called.
PartialResolve TurnPruner::_wait_solve_partial() {
    LineQueue& queue = relay.stdout_queue();
    const auto t = std::chrono::steady_clock::now();
    const auto seconds_since_t = [&t] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    };
    // Before END mode the reply has no END: its completion (or error) line is all of it.
    const bool framed = relay.end_mode();
    PartialResolve result;
    EndFramer framer;  // tells the reply's own lines from asynchronous blocks
    bool begun = false;
    bool completed = false;
    try {
        while (true) {
            // The wait starts afresh with every line, so the limit bounds silence and not the
            // total time. After the completion line a separate limit covers the rest of the reply.
            const LineQueue::Item item =
                queue.pop_for(Seconds(completed ? waits_.solve_partial_drain : waits_.solve_partial));
            if (item.status == LineQueue::Status::Timeout) {
                // Silence after completion is not a failure: the re-solve is done and only the end
                // of its reply is missing. The result is then not marked as unfinished.
                if (!completed) {
                    result.finished = false;
                    _resolve_given_up = true;
                    _log("  solve_partial " + unfinished_after(waits_) + ": its reply is discarded when it comes");
                }
                // The framer's state and the begun flag tell the relay how much of the reply has
                // been read, so that it can deal with the remainder when that arrives.
                relay.give_up_reply(framer, begun);  // intercept mode ends here too
                return result;
            }
            if (item.status == LineQueue::Status::End) {
                throw std::runtime_error("PioSolver closed during solve_partial.");
            }
            const std::string& line = item.line;
            // The completion test looks at every line, also one inside a block.
            if (!completed && text::contains_nocase(line, "solve_partial ok")) {
                completed = true;
                begun = true;
                _log("  solve_partial completed (" + text::fixed(seconds_since_t(), 1) + "s)");
                // With framing on, the loop goes on to the END of the reply. Stopping at the
                // completion line would leave that END in the queue for the next command to read.
                if (!framed) break;
                continue;
            }
            const EndFramer::Event event = framer.feed(line);
            // The END finishes the wait even if no completion line was seen, as when the reply
            // holds only an error.
            if (event == EndFramer::Event::End) break;  // the re-solve's own reply has ended
            if (event != EndFramer::Event::Line) continue;
            begun = true;
            if (line_has_error(line)) {
                // Keeps the first error, and later ones do not replace it. A framed reply is still
                // read to its END.
                if (!result.failure) result.failure = line;
                if (!framed) break;
            }
        }
    } catch (...) {
        relay.end_intercept();  // the solver's output goes back to passthrough in every case
        throw;
    }
    relay.end_intercept();
    return result;
}

// Shares its wording with the log line of the wait, so both give the same limit.
std::string TurnPruner::_resolve_unfinished_text() const { return "the re-solve " + unfinished_after(waits_); }

}  // namespace qm
