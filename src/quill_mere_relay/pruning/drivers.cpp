// The six pruning drivers: one node with one, two or three kept bet sizes,
// and the same on every card of the node's street. Each returns one answer
// line; what they change in the main tree happens only once a winner's
// strategy is known and readable.
#include "quill_mere_relay/pruning/drivers.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <stdexcept>

#include "quill_mere_relay/pruning/turn_pruner.h"
#include "text/text.h"

namespace qm {

// ---- pure pieces ---------------------------------------------------------------------

namespace drivers {

std::string format_duration(double seconds) {
    const auto elapsed = static_cast<std::int64_t>(std::max(0.0, std::floor(seconds)));
    const std::int64_t m = elapsed / 60;
    const std::int64_t s = elapsed % 60;
    if (m == 0) return std::to_string(s) + "s";
    return std::to_string(m) + "m " + (s < 10 ? "0" : "") + std::to_string(s) + "s";
}

// Takes the names by value, so the sort does not disturb the caller's order. The result is empty
// when keep is zero or larger than the number of names. Equal names are not merged; they count as
// separate positions.
std::vector<std::vector<std::string>> size_groups(std::vector<std::string> names, std::size_t keep) {
    std::sort(names.begin(), names.end());
    std::vector<std::vector<std::string>> groups;
    // This guard has to come before the loop: with fewer names than keep, the unsigned n - keep
    // would wrap around and the positions would index past the end.
    if (keep == 0 || names.size() < keep) return groups;
    // Positions of the current group, advanced like an odometer from the right.
    std::vector<std::size_t> pos(keep);
    // The first group is the leftmost one, positions 0, 1, ..., keep - 1.
    for (std::size_t i = 0; i < keep; ++i) pos[i] = i;
    const std::size_t n = names.size();
    // With four names and keep 2 the positions run 01, 02, 03, 12, 13, 23, which makes six groups.
    // The group is stored before the step, so the starting positions count too.
    while (true) {
        std::vector<std::string> group;
        group.reserve(keep);
        for (std::size_t p : pos) group.push_back(names[p]);
        groups.push_back(std::move(group));
        // Walks left past the positions that already stand at their largest value, which for
        // position i - 1 is n - keep + i - 1. For four names and keep 2, positions 0,3 stop at i =
        // 1, because 3 is the limit of the last position while 0 is below its limit of 2.
        std::size_t i = keep;
        while (i > 0 && pos[i - 1] == n - keep + (i - 1)) --i;
        // When no position can move, the group just stored was the last one.
        if (i == 0) break;
        ++pos[i - 1];
        // Everything right of the advanced position restarts directly behind it, so 0,3 becomes
        // 1,2. This keeps the positions strictly rising, and no group repeats a position or
        // appears in two orders.
        for (std::size_t j = i; j < keep; ++j) pos[j] = pos[j - 1] + 1;
    }
    return groups;
}

std::string groups_repr(const std::vector<std::vector<std::string>>& groups) {
    std::vector<std::string> items;
    items.reserve(groups.size());
    for (const auto& group : groups) {
        std::vector<std::string> quoted;
        // The names are quoted here, one by one, and then handed to tuple_repr as finished items.
        for (const std::string& name : group) quoted.push_back(text::quote(name));
        items.push_back(text::tuple_repr(quoted));
    }
    return "[" + text::join(items, ", ") + "]";
}

std::string size_label(const std::vector<std::string>& names) { return text::join(names, "+"); }

// An empty name is caught before substr(1), which would otherwise throw std::out_of_range. It
// therefore ends in the same std::invalid_argument as a name whose remainder is not a number.
std::int64_t bet_amount(std::string_view name) {
    const std::optional<std::int64_t> amount =
        name.empty() ? std::nullopt : text::parse_int(name.substr(1));
    if (!amount) throw std::invalid_argument("bet size without a whole amount: " + text::quote(name));
    return *amount;
}

std::vector<std::string> sorted_by_amount(std::vector<std::string> names) {
    std::vector<std::pair<std::int64_t, std::string>> keyed;
    keyed.reserve(names.size());
    // Reading the amount and moving the name in one call is fine: std::move is only a cast, and
    // the string is emptied inside emplace_back, after bet_amount has returned. A name without an
    // amount throws out of this loop.
    for (std::string& name : names) keyed.emplace_back(bet_amount(name), std::move(name));
    // Compares numbers because text order would put b100 before b33. Names with equal amounts keep
    // their input order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    out.reserve(keyed.size());
    for (auto& [amount, name] : keyed) out.push_back(std::move(name));
    return out;
}

// Splits the id at the last colon of the street root. With street root "r:0:c:c:Ah" and node
// "r:0:c:c:Ah:c", the card is "Ah", the flop node "r:0:c:c" and the suffix ":c"; node_under("Kd")
// then gives "r:0:c:c:Kd:c".
RunoutTemplate runout_template(std::string_view prune_root) {
    StreetInfo info = _street_of(prune_root);
    if (!info.root) throw std::invalid_argument("no turn or river card in " + std::string(prune_root));
    RunoutTemplate t;
    t.street = std::move(info.street);
    t.street_root = std::move(*info.root);
    const std::size_t cut = t.street_root.rfind(':');
    t.turn_card = cut == std::string::npos ? t.street_root : t.street_root.substr(cut + 1);
    t.flop_node = cut == std::string::npos ? std::string() : t.street_root.substr(0, cut);
    // The minimum keeps the start within the id, since substr throws when it starts past the end.
    // A node that is the street root itself gets an empty suffix.
    t.suffix = std::string(prune_root.substr(std::min(t.street_root.size(), prune_root.size())));
    return t;
}

namespace {
std::set<std::string> cards_before_street(const std::vector<std::string>& board) {
    // An empty board has no last card to drop, and end() - 1 would be undefined on it.
    if (board.empty()) return {};
    return {board.begin(), board.end() - 1};
}
}  // namespace

// The present street card is not among the fixed ones, so it stays in the list and the node the
// caller named is visited along with its siblings. The order is that of ALL_CARDS.
std::vector<std::string> runout_cards(const std::vector<std::string>& board) {
    const std::set<std::string> fixed = cards_before_street(board);
    std::vector<std::string> cards;
    for (const std::string& card : ALL_CARDS) {
        if (!fixed.contains(card)) cards.push_back(card);
    }
    return cards;
}

std::vector<std::string> fixed_cards(const std::vector<std::string>& board) {
    const std::set<std::string> fixed = cards_before_street(board);
    return {fixed.begin(), fixed.end()};  // a std::set of text is in text order
}

}  // namespace drivers

// ---- one node ------------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// The relay answers a flop node itself; a driver handed one gives the same answer.
constexpr std::string_view kFlopSkip = "SKIP: flop node — pruning supported for turn and river only";

// Measured on the steady clock, so a change of the system time cannot distort the duration in the
// answer.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string count_text(std::size_t n) { return std::to_string(n); }

// One tested candidate: a single size, a pair or a group of three.
struct CandidateResult {
    std::vector<std::string> bsizes;  // in test order
    std::string label;
    std::string child_id;  // one-size prune only
    // Empty optionals mark a failed solve. The candidate itself stays in the results, so the
    // answer can report how many failed.
    std::optional<double> ev;  // the acting player's value, when the sub-tree gave one
    std::optional<StrategyDict> strategy;
    // Only a candidate with both a value and a strategy can win: a failed
    // sub-tree must never be locked for a value it did not have.
    bool valid() const { return ev && strategy; }
};

CandidateResult candidate(std::vector<std::string> bsizes, std::string child_id) {
    CandidateResult c;
    // The label is built before bsizes is moved from; the other way round it would be empty.
    c.label = drivers::size_label(bsizes);
    c.bsizes = std::move(bsizes);
    c.child_id = std::move(child_id);
    return c;
}

// The texts and rules by which the three one-node prunes differ.
struct NodePruneKind {
    // How many bet sizes stay at the node. It also selects the solve and lock calls, and a node
    // needs more sizes than this to be pruned.
    std::size_t keep;
    std::string title;         // "Prune", "Prune 2-size", "Prune 3-size"
    std::string winner_title;  // "Winning bet size", "Winning pair", "Winning group"
    std::string groups_word;   // what the candidates are grouped into
};

// The groups word is empty because the one-size path leaves make_candidates before any text uses
// it.
const NodePruneKind kOneSize{1, "Prune", "Winning bet size", ""};
const NodePruneKind kTwoSizes{2, "Prune 2-size", "Winning pair", "pairs"};
const NodePruneKind kThreeSizes{3, "Prune 3-size", "Winning group", "groups of 3"};

// One prune of one node, from screening to re-solve. An object is good for a single run(), because
// the results are appended to and the clock starts at construction. It keeps references to the
// pruner, the kind and the node id, which must outlive it.
class NodePrune {
public:
    NodePrune(TurnPruner& pruner, const NodePruneKind& kind, const std::string& prune_root,
              std::int64_t timeout_sec, std::optional<double> accuracy_pct, bool save_subtrees)
        : p_(pruner),
          kind_(kind),
          prune_root_(prune_root),
          timeout_sec_(timeout_sec),
          accuracy_pct_(accuracy_pct.value_or(ACCURACY_DEFAULT)),
          save_subtrees_(save_subtrees) {}

    AnswerLines run();

private:
    void log(std::string_view msg) { p_.relay.log(msg); }
    std::optional<std::string> skip_for_too_few_sizes(const BetSizes& sizes);
    // Fills `results_` with the candidates in test order, or gives the SKIP
    // answer when too few sizes passed the screen to form a group.
    std::optional<std::string> make_candidates(const BetSizes& sizes);
    void solve(CandidateResult& c, const BetSizes& sizes);
    // The first valid candidate with the largest value, or none.
    const CandidateResult* winner() const;
    // Gives an ERROR answer when the winning strategy does not hold as many bets as the candidate
    // kept, and nothing when the counts agree.
    std::optional<std::string> wrong_bet_count(const CandidateResult& best) const;
    void lock(const CandidateResult& best);
    void lock_three(const CandidateResult& best);
    PartialResolve recalc_and_resolve();

    TurnPruner& p_;
    const NodePruneKind& kind_;
    const std::string& prune_root_;
    std::int64_t timeout_sec_;
    double accuracy_pct_;
    bool save_subtrees_;
    // Starts with the object, so the reported duration covers screening, rebuild, sub-tree solves
    // and the final re-solve.
    Clock::time_point t0_ = Clock::now();
    std::string street_;
    std::string turn_root_;
    // Filled early in run(); solve() relies on its acting player to choose which EV to compare.
    NodeParams params_;
    std::vector<CandidateResult> results_;
};

// The order matters: every SKIP answer is given before the tree is rebuilt, and every check on the
// winner comes before the lock. After lock() the node stays locked even if the re-solve fails,
// which the log line on that path says.
AnswerLines NodePrune::run() {
    const StreetInfo info = _street_of(prune_root_);
    if (!info.root) return {std::string(kFlopSkip)};
    street_ = info.street;
    turn_root_ = *info.root;
    log(kind_.title + " [" + street_ + "]: " + prune_root_ + "  (" + street_ + " root: " + turn_root_ +
        ")  timeout=" + std::to_string(timeout_sec_) + "s  acc=" + text::float_repr(accuracy_pct_) + "%");

    params_ = p_._get_node_params(prune_root_, turn_root_);
    const auto& pot = params_.pot();
    log("Board: " + text::list_repr(params_.board()) + "  Acting: " + params_.acting() +
        "  Pot: " + text::tuple_repr({pot[0].repr(), pot[1].repr(), pot[2].repr()}) +
        "  Stack: " + params_.stack().repr());

    const BetSizes sizes = p_._get_betsizes_to_test(prune_root_);
    if (auto skip = skip_for_too_few_sizes(sizes)) return {*skip};
    if (auto skip = make_candidates(sizes)) return {*skip};
    // Reached by the one-size prune when the node has enough sizes but none is left to test. The
    // multi-size prunes have already answered SKIP in that case.
    if (results_.empty()) throw std::runtime_error("no bet size to test at " + prune_root_);

    log("rebuild_tree (pre-BFS)...");
    const RebuildResult rebuilt = p_._rebuild_tree_with_backup();
    // A failed rebuild ends the prune with its own message as the answer, before any sub-tree is
    // solved.
    if (!rebuilt.ok) return {rebuilt.message};

    // Each candidate is handed the full timeout, not a share of it. Four sizes tested in pairs
    // mean six solves, so the whole run can last far longer than timeout_sec.
    for (CandidateResult& c : results_) solve(c, sizes);

    const CandidateResult* best = winner();
    if (!best) {
        log("No candidate gave both an EV and a strategy: nothing locked");
        return {"ERROR: every sub-tree solve failed, nothing was locked (see the relay log)"};
    }
    log(kind_.winner_title + ": " + best->label + "  EV=" + text::fixed(*best->ev, 4));
    // Only the winner is checked. If it is refused, the prune ends here without falling back to
    // the next best candidate.
    if (auto refused = wrong_bet_count(*best)) return {*refused};

    lock(*best);
    const PartialResolve resolve = recalc_and_resolve();
    if (resolve.failure) {
        log("  solve_partial failed: " + *resolve.failure + "  (the node lock at " + prune_root_ + " stays)");
        return {"ERROR: re-solve failed: " + *resolve.failure};
    }

    const std::string ok = kind_.keep == 1 ? "Prune OK: " : kind_.title + " OK: ";
    // The answer shows the EV with one decimal, while the log line above keeps four, so close
    // candidates are better compared in the log.
    std::string answer =
        ok + best->label + " EV=" + text::fixed(*best->ev, 1) + " (" + drivers::format_duration(seconds_since(t0_)) + ")";
    // An unfinished re-solve is not a failure: the answer still starts with the OK text, and a run
    // over all cards counts the card as done.
    if (!resolve.finished) answer += " - " + p_._resolve_unfinished_text();
    // The winner is the best of the sizes that were evaluated, not of all.
    const auto failed = static_cast<std::size_t>(
        std::count_if(results_.begin(), results_.end(), [](const CandidateResult& c) { return !c.valid(); }));
    if (failed != 0) {
        answer += " - " + count_text(failed) + " of " + count_text(results_.size()) +
                  " sub-tree solves failed, see the log";
    }
    return {answer};
}

// Counts all bets of the node, not just those that passed the screen. With keep 2 and two sizes
// the sole pair is what the node already has, so there must be at least three.
std::optional<std::string> NodePrune::skip_for_too_few_sizes(const BetSizes& sizes) {
    const std::size_t n = sizes.all_bet_actions.size();
    if (n > kind_.keep) return std::nullopt;
    if (kind_.keep == 1) {
        // The first action is read only when there is exactly one, so an empty collection is never
        // dereferenced.
        const std::string label = n == 1 ? *sizes.all_bet_actions.begin() : "none";
        log("SKIP: node with " + count_text(n) + " betsize (" + label + "), nothing to prune");
        return "SKIP: " + count_text(n) + " bet sizes — nothing to prune";
    }
    const std::string k = count_text(kind_.keep);
    log("SKIP: node with " + count_text(n) + " bet sizes ≤ " + k + " — more than " + k + " needed for " + k +
        "-size pruning");
    return "SKIP: " + count_text(n) + " bet sizes ≤ " + k + " — nothing to prune";
}

std::optional<std::string> NodePrune::make_candidates(const BetSizes& sizes) {
    if (kind_.keep == 1) {
        // One candidate per screened size, in the order of to_test. That order also settles ties,
        // since the earlier candidate wins.
        for (const BetCandidate& c : sizes.to_test) results_.push_back(candidate({c.action_str}, c.child_id));
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (const BetCandidate& c : sizes.to_test) names.push_back(c.action_str);
    // Exactly keep names are enough here. If a node has four sizes and two passed the screen, they
    // form one pair, and locking it still removes the other two.
    if (names.size() < kind_.keep) {
        const std::string n = count_text(names.size());
        log("SKIP: only " + n + " bet sizes above threshold (" + drivers::size_label(names) + ") — unable to form " +
            kind_.groups_word);
        return "SKIP: " + n + " bet sizes above threshold — unable to form " + kind_.groups_word;
    }
    // The names are moved away here, so the messages that need them come earlier.
    const auto groups = drivers::size_groups(std::move(names), kind_.keep);
    log("  " + count_text(groups.size()) + " " + kind_.groups_word + " to test: " + drivers::groups_repr(groups));
    for (const auto& group : groups) results_.push_back(candidate(group, {}));
    return std::nullopt;
}

void NodePrune::solve(CandidateResult& c, const BetSizes& sizes) {
    SubtreeSolveResult r = kind_.keep == 1
                          ? p_._solve_subtree(turn_root_, prune_root_, c.bsizes.front(), sizes.all_bet_actions,
                                              params_, timeout_sec_, save_subtrees_)
                          : p_._solve_subtree_pair(turn_root_, prune_root_, c.bsizes, sizes.all_bet_actions,
                                                   params_, timeout_sec_, save_subtrees_);
    // Compared on the acting player's value.
    c.ev = r.ev_dict.of(params_.acting());
    c.strategy = std::move(r.strategy_dict);
    // A failure is logged and leaves the candidate invalid instead of ending the prune, so the
    // remaining candidates are still solved.
    if (c.valid()) {
        log("  [" + c.label + "] EV " + params_.acting() + "=" + text::fixed(*c.ev, 4));
        return;
    }
    // Both reasons can apply at once, so they are collected and joined.
    std::vector<std::string> why;
    if (!c.ev) why.push_back("no EV for " + params_.acting());
    if (!c.strategy) why.push_back("strategy unreadable");
    log("  [" + c.label + "] left out: " + text::join(why, ", "));
}

// Returns a pointer into results_, which stays good because nothing is added to the vector after
// the solves begin.
const CandidateResult* NodePrune::winner() const {
    // A later candidate leads only with a strictly larger value.
    const CandidateResult* best = nullptr;
    for (const CandidateResult& c : results_) {
        // With values 10.0, 12.5 and 12.5 the second candidate wins. The test for a missing best
        // comes first, so its value is not read before one exists.
        if (c.valid() && (!best || *c.ev > *best->ev)) best = &c;
    }
    return best;
}

// A sub-tree that lost a kept bet (an add_line the extra solver refused)
// would lock the node to what is left of it.
std::optional<std::string> NodePrune::wrong_bet_count(const CandidateResult& best) const {
    // Only actions starting with 'b' count; checks, calls and folds are ignored. A pair whose
    // strategy holds one bet gives 1 against 2 expected and is refused.
    const auto bets = static_cast<std::size_t>(std::count_if(
        best.strategy->begin(), best.strategy->end(), [](const auto& entry) { return entry.first.starts_with('b'); }));
    if (bets == best.bsizes.size()) return std::nullopt;
    return "ERROR: " + count_text(bets) + " bet sizes in the subtree of " + best.label + ", " +
           count_text(best.bsizes.size()) + " expected";
}

void NodePrune::lock(const CandidateResult& best) {
    // One and two sizes hand the sub-tree's strategy on as it is, while three sizes go through a
    // renaming step first.
    switch (kind_.keep) {
        case 1: p_._apply_nodelock(prune_root_, best.bsizes.front(), *best.strategy); break;
        case 2: p_._apply_nodelock_2sizes(prune_root_, best.bsizes, *best.strategy); break;
        default: lock_three(best); break;
    }
}

// The winner's sub-tree names its bets by the chips of this street only;
// they are renamed to the main tree's names by rank of amount before the lock.
void NodePrune::lock_three(const CandidateResult& best) {
    // For kept bets b150, b175 and b250 and sub-tree bets b50, b75 and b150, both lists are sorted
    // by amount and matched by place: b50 → b150, b75 → b175, b150 → b250. The rank carries over
    // because taking the same earlier chips off every amount does not change their order.
    std::vector<std::string> sub_names;
    for (const auto& [action, values] : *best.strategy) {
        if (action.starts_with('b')) sub_names.push_back(action);
    }
    const std::vector<std::string> sub_bets = drivers::sorted_by_amount(std::move(sub_names));
    const std::vector<std::string> kept = drivers::sorted_by_amount(best.bsizes);
    // A fresh dictionary is needed because old and new names can overlap. In the example above
    // b150 is both a source and a target, and renaming in place could overwrite values not yet
    // copied.
    StrategyDict rekeyed;
    for (const auto& [action, values] : *best.strategy) {
        // Actions that are not bets keep their names and values.
        if (!action.starts_with('b')) rekeyed.set(action, values);
    }
    std::vector<std::string> pairs;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // Indexing sub_bets by the size of kept relies on wrong_bet_count() having found equal
        // counts. The lookup finds its entry, as the names were taken from the same strategy.
        rekeyed.set(kept[i], *best.strategy->find(sub_bets[i]));
        pairs.push_back(sub_bets[i] + " → " + kept[i]);
    }
    log("  subtree names: " + text::join(pairs, "  "));
    // The lock call of the two-size prune is used for three names as well. By now the bet keys of
    // the strategy are the main tree's names, the same ones as in best.bsizes.
    p_._apply_nodelock_2sizes(prune_root_, best.bsizes, rekeyed);
}

// Sends the recalculation accuracies in the order flop, turn, river, then starts the re-solve of
// this node and waits for it. The accuracy must be sent before solve_partial to apply to that
// solve.
PartialResolve NodePrune::recalc_and_resolve() {
    const ViewerSettings& cfg = p_.relay.settings();
    const std::string recalc = "set_recalc_accuracy " + text::float_repr(cfg.flop_recalc_acc) + " " +
                               text::float_repr(cfg.turn_recalc_acc) + " " + text::float_repr(cfg.river_recalc_acc);
    try {
        p_.cmd(recalc);  // the reply is not examined
    } catch (const MainSolverLate& late) {
        // The lock is already in place at this point, so the error is passed on through
        // after_lock() with the node's id instead of as a plain timeout.
        throw late.after_lock(prune_root_);
    }
    log(recalc + "  (from pioviewer.settings)");
    // Its reply is the re-solve's output, which the wait reads from the queue.
    p_.relay.send("solve_partial " + prune_root_);
    return p_._wait_solve_partial();
}

// ---- every card of the street ------------------------------------------------------------

using NodeDriver = AnswerLines (TurnPruner::*)(const std::string&, std::int64_t, std::optional<double>, bool);

// Ties a one-node driver to the number of sizes it keeps. The two must agree, because the screen
// in prune_runout uses keep to decide whether calling the driver is worthwhile.
struct RunoutsKind {
    std::size_t keep;
    std::string title;        // "All runouts", "All runouts 2-size", ...
    std::string driver_name;  // the one-node prune, as its error lines name it
    NodeDriver driver;
};

// What one card adds to the totals: each card raises exactly one of the three counters.
enum class Outcome { Done, Skipped, Error };

// One card: two screening commands, then the one-node prune. Every failure
// of the screen counts as a skip; only an error out of the prune counts as one.
Outcome prune_runout(TurnPruner& p, const RunoutsKind& kind, const std::string& candidate, std::int64_t timeout_sec,
                     double accuracy, bool save_subtrees) {
    const auto log = [&p](std::string_view msg) { p.relay.log(msg); };
    ReplyLines node_resp;
    try {
        node_resp = p.cmd("show_node " + candidate);
    } catch (const std::exception& e) {
        log(std::string("  show_node error: ") + e.what() + " → skip");
        return Outcome::Skipped;
    }
    // An empty reply is treated like an error reply: this card has no such node, so there is
    // nothing to prune.
    if (node_resp.empty() || reply_has_error(node_resp)) {
        log("  Node not found → skip");
        return Outcome::Skipped;
    }

    try {
        const ReplyLines ch_resp = p.cmd("show_children " + candidate);
        const std::vector<std::string> children = TurnPruner::_parse_children_ids(ch_resp, candidate);
        // The last token of a child's id is its action, so this counts the bets among the
        // children. With keep 2, a node with three bets goes on and one with two is skipped
        // without starting the driver.
        const auto bets = static_cast<std::size_t>(std::count_if(
            children.begin(), children.end(), [](const std::string& id) { return last_token(id).starts_with('b'); }));
        if (bets <= kind.keep) {
            log(kind.keep == 1 ? "  Only " + count_text(bets) + " bet sizes → skip (nothing to prune)"
                               : "  " + count_text(bets) + " bet sizes ≤ " + count_text(kind.keep) +
                                     " → skip (nothing to prune)");
            return Outcome::Skipped;
        }
    } catch (const std::exception& e) {
        log(std::string("  show_children error: ") + e.what() + " → skip");
        return Outcome::Skipped;
    }

    try {
        // The accuracy has its default filled in already, so the driver does not need its own
        // fallback.
        const AnswerLines result = (p.*kind.driver)(candidate, timeout_sec, accuracy, save_subtrees);
        const std::string msg = result.empty() ? "OK" : result.front();
        log("  → " + msg);
        // Answer lines starting with SKIP or ERROR both go into the skip count; Outcome::Error is
        // kept for an exception thrown by the driver.
        return msg.starts_with("SKIP") || msg.starts_with("ERROR") ? Outcome::Skipped : Outcome::Done;
    } catch (const std::exception& e) {
        log("  " + kind.driver_name + " error: " + e.what());
        return Outcome::Error;
    }
}

AnswerLines prune_runouts(TurnPruner& p, const RunoutsKind& kind, const std::string& prune_root,
                          std::int64_t timeout_sec, std::optional<double> accuracy_pct, bool save_subtrees) {
    const auto log = [&p](std::string_view msg) { p.relay.log(msg); };
    // Answered here because runout_template() throws for a node without a street card.
    if (!_street_of(prune_root).root) return {std::string(kFlopSkip)};
    const drivers::RunoutTemplate t = drivers::runout_template(prune_root);
    // Read once from the node the caller named. Only its board is used, to work out which cards
    // the street can have.
    const NodeParams params = p._get_node_params(prune_root, t.street_root);
    const double accuracy = accuracy_pct.value_or(ACCURACY_DEFAULT);
    const std::vector<std::string> cards = drivers::runout_cards(params.board());
    const std::size_t total = cards.size();
    log(kind.title + " [" + t.street + "]: current card=" + t.turn_card + "  available=" + count_text(total) +
        "  fixed=" + text::list_repr(drivers::fixed_cards(params.board())));
    log("Template: " + prune_root + "  prefix=" + t.flop_node + "  suffix='" + t.suffix + "'");

    // The three counters add up to the cards tried. After an early stop that is less than the
    // total: stopping at the third of five cards leaves a sum of 3, while the answer still reads
    // "/5".
    std::size_t done = 0, skipped = 0, errors = 0;
    bool stopped = false;
    std::string late;  // the card and the command the main solver did not answer in time
    for (std::size_t idx = 0; idx < total && !stopped; ++idx) {
        const std::string candidate = t.node_under(cards[idx]);
        log("[" + count_text(idx + 1) + "/" + count_text(total) + "] Runout " + cards[idx] + ": " + candidate);
        try {
            switch (prune_runout(p, kind, candidate, timeout_sec, accuracy, save_subtrees)) {
                case Outcome::Done: ++done; break;
                case Outcome::Skipped: ++skipped; break;
                case Outcome::Error: ++errors; break;
            }
        } catch (const MainSolverLate& e) {
            // A late main solver counts as an error for this card, and the text stored in late
            // then ends the loop.
            ++errors;
            log("  " + e.what());
            late = cards[idx] + ": " + e.what();
        }
        // Checked even after a card that counted as done, since its re-solve may have been given
        // up. The test for an empty text keeps the message of a timeout caught just above.
        if (late.empty() && p._resolve_given_up) late = cards[idx] + ": " + p._resolve_unfinished_text();
        // Out of step until the relay has it back, still busy re-solving, or
        // gone: the main solver would only fail every later card.
        const std::string why = !late.empty()           ? "  PioSolver did not answer in time: the remaining "
                                : p.relay.solver_gone() ? "  PioSolver is gone: the remaining "
                                                        : "";
        stopped = !why.empty();
        // The current card has been tried, so it is left out of the count: at idx 9 of 48 cards,
        // 38 remain.
        if (stopped) log(why + count_text(total - idx - 1) + " runouts are not tried");
    }

    log(kind.title + (stopped ? " stopped: " : " completed: ") + count_text(done) + " OK  " + count_text(skipped) +
        " skip  " + count_text(errors) + " err");
    // The answer names skips and errors only when there are some, whereas the log line above gives
    // all three counts.
    std::string answer = kind.title + ": " + count_text(done) + "/" + count_text(total) + " OK";
    if (skipped != 0) answer += "  " + count_text(skipped) + " skip";
    if (errors != 0) answer += "  " + count_text(errors) + " err";
    // The text is empty when the loop stopped because the solver is gone, so that stop is told in
    // the log only.
    if (!late.empty()) answer += " - stopped at " + late;
    return {answer};
}

// The sizes kept here match those of the one-node kinds: prune_node keeps one, prune_node_2sizes
// two and prune_node_3sizes three.
const RunoutsKind kRunoutsOne{1, "All runouts", "prune_node", &TurnPruner::prune_node};
const RunoutsKind kRunoutsTwo{2, "All runouts 2-size", "prune_node_2sizes", &TurnPruner::prune_node_2sizes};
const RunoutsKind kRunoutsThree{3, "All runouts 3-size", "prune_node_3sizes", &TurnPruner::prune_node_3sizes};

}  // namespace

// The NodePrune is a temporary that lives until run() has returned, so the references it holds to
// the arguments stay valid throughout.
AnswerLines TurnPruner::prune_node(const std::string& prune_root, std::int64_t timeout_sec,
                                   std::optional<double> accuracy_pct, bool save_subtrees) {
    return NodePrune(*this, kOneSize, prune_root, timeout_sec, accuracy_pct, save_subtrees).run();
}

AnswerLines TurnPruner::prune_node_2sizes(const std::string& prune_root, std::int64_t timeout_sec,
                                          std::optional<double> accuracy_pct, bool save_subtrees) {
    return NodePrune(*this, kTwoSizes, prune_root, timeout_sec, accuracy_pct, save_subtrees).run();
}

AnswerLines TurnPruner::prune_node_3sizes(const std::string& prune_root, std::int64_t timeout_sec,
                                          std::optional<double> accuracy_pct, bool save_subtrees) {
    return NodePrune(*this, kThreeSizes, prune_root, timeout_sec, accuracy_pct, save_subtrees).run();
}

// Goes through the cards one after another and reaches prune_node through the pointer in
// kRunoutsOne, so each card gets the same checks as a single prune.
AnswerLines TurnPruner::prune_all_runouts(const std::string& prune_root, std::int64_t timeout_sec,
                                          std::optional<double> accuracy_pct, bool save_subtrees) {
    return prune_runouts(*this, kRunoutsOne, prune_root, timeout_sec, accuracy_pct, save_subtrees);
}

AnswerLines TurnPruner::prune_all_runouts_2sizes(const std::string& prune_root, std::int64_t timeout_sec,
                                                 std::optional<double> accuracy_pct, bool save_subtrees) {
    return prune_runouts(*this, kRunoutsTwo, prune_root, timeout_sec, accuracy_pct, save_subtrees);
}

AnswerLines TurnPruner::prune_all_runouts_3sizes(const std::string& prune_root, std::int64_t timeout_sec,
                                                 std::optional<double> accuracy_pct, bool save_subtrees) {
    return prune_runouts(*this, kRunoutsThree, prune_root, timeout_sec, accuracy_pct, save_subtrees);
}

}  // namespace qm
