// The pruning engine: one TurnPruner carries out one prune command on the
// tree the main solver has loaded. Its methods are spread over three
// sources: tree reading and bet-size selection, sub-tree solving and node
// locking, and the six pruning drivers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quill_mere_relay/quill_mere_relay.h"

namespace qm {

// Seconds of silence from the main solver's re-solve below a locked node
// after which the wait for it ends, and after its completion line, the
// silence that ends the wait for the rest of its reply.
inline constexpr double SOLVE_PARTIAL_WAIT = 300;
inline constexpr double SOLVE_PARTIAL_DRAIN = 5;

// Waits of the engine's main-solver commands, in seconds per reply line.
// The program always uses the defaults; tests shorten them.
struct EngineWaits {
    double read = DEFAULT_READ_TIMEOUT;
    double rebuild = REBUILD_READ_TIMEOUT;
    double solve_partial = SOLVE_PARTIAL_WAIT;
    double solve_partial_drain = SOLVE_PARTIAL_DRAIN;
};

// How the wait for the partial re-solve ended.
struct PartialResolve {
    std::optional<std::string> failure;  // the reply's first line holding "ERROR"
    bool finished = true;                // false: silent too long before completion
};

// ---- values the engine reads from solver replies ------------------------------

// Two-card combinations in a range, a strategy block or a lock mask.
inline constexpr std::size_t NUM_COMBOS = 1326;
// One number per combination, in the solver's combination order.
using ComboVector = std::vector<double>;

// A chip count of the node parameters. The log shows where it came from: a
// count read from the solver is a float ("60.0"), a default a whole number
// ("500").
struct ChipCount {
    double value = 0;
    bool from_solver = false;

    static ChipCount read(double v) { return {v, true}; }
    static ChipCount fallback(double v) { return {v, false}; }
    // Whole chips, the fraction cut off toward zero (saturating; NaN gives 0).
    std::int64_t whole() const;
    std::string repr() const;
};

// What a sub-tree is built from: the street root's board, pot and
// contributions, the remaining stack, the rake, the isomorphism setting and
// the player to act at the pruned node. Keys are "present" once set; the
// log line shows them in the order first set.
class NodeParams {
public:
    enum class Key { rake_frac, rake_cap, acting, board, pot, contrib_oop, contrib_ip, stack, isomorphism };

    bool has(Key key) const;

    // Readers give the documented default while a key is absent.
    double rake_frac() const { return rake_frac_; }
    double rake_cap() const { return rake_cap_; }
    const std::string& acting() const { return acting_; }  // "OOP" or "IP"
    const std::vector<std::string>& board() const { return board_; }
    // Chips of the out-of-position player, of the in-position player, dead pot.
    const std::array<ChipCount, 3>& pot() const { return pot_; }
    double pot_total() const { return pot_[0].value + pot_[1].value + pot_[2].value; }
    const ChipCount& contrib_oop() const { return contrib_oop_; }
    const ChipCount& contrib_ip() const { return contrib_ip_; }
    const ChipCount& stack() const { return stack_; }
    const std::optional<std::string>& isomorphism() const { return isomorphism_; }

    NodeParams& set_rake_frac(double v);
    NodeParams& set_rake_cap(double v);
    NodeParams& set_acting(std::string player);
    NodeParams& set_board(std::vector<std::string> cards);
    NodeParams& set_pot(ChipCount oop, ChipCount ip, ChipCount dead);
    NodeParams& set_contrib_oop(ChipCount v);
    NodeParams& set_contrib_ip(ChipCount v);
    NodeParams& set_stack(ChipCount v);
    NodeParams& set_isomorphism(std::string v);

    // {'rake_frac': 0.0, 'acting': 'OOP', 'pot': (60.0, 60.0, 0.0), ...}
    std::string repr() const;

private:
    void mark(Key key);
    template <class Field, class Value>
    NodeParams& put(Key key, Field& field, Value&& value) {
        field = std::forward<Value>(value);
        mark(key);
        return *this;
    }

    std::vector<Key> order_;
    double rake_frac_ = 0.0;
    double rake_cap_ = 0.0;
    std::string acting_ = "OOP";
    std::vector<std::string> board_;
    std::array<ChipCount, 3> pot_{ChipCount::fallback(0), ChipCount::fallback(0), ChipCount::fallback(100)};
    ChipCount contrib_oop_ = ChipCount::fallback(0);
    ChipCount contrib_ip_ = ChipCount::fallback(0);
    ChipCount stack_ = ChipCount::fallback(500);
    std::optional<std::string> isomorphism_;
};

// Each child of a node with the sum of its strategy block, in child order.
using StrategySums = std::vector<std::pair<std::string, double>>;

// A bet size chosen for testing: the child node and its action token.
struct BetCandidate {
    std::string child_id;
    std::string action_str;
    bool operator==(const BetCandidate&) const = default;
};

struct BetSizes {
    std::vector<BetCandidate> to_test;     // in the solver's child order
    std::set<std::string> all_bet_actions; // every bet size at the node
};

// ok, or false with the "ERROR: ..." answer line (already logged).
struct RebuildResult {
    bool ok = false;
    std::string message;
};

// ---- sub-tree solving and node locking: result types --------------------------

// A node's strategy: one ComboVector per child action, in the solver's child
// order. In a sub-tree the bet keys carry the sub-tree's own amounts.
class StrategyDict {
public:
    using Entry = std::pair<std::string, ComboVector>;
    // Sets `action` (appended when new, replaced in place otherwise).
    void set(std::string action, ComboVector values);
    const ComboVector* find(std::string_view action) const;
    bool contains(std::string_view action) const { return find(action) != nullptr; }
    const std::vector<Entry>& entries() const { return entries_; }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

private:
    std::vector<Entry> entries_;
};

// Expected values of a solved sub-tree; a key is absent when the reply lacked it.
struct EvDict {
    std::optional<double> ev_oop;
    std::optional<double> ev_ip;
    // Keys in the order first set, for the log line.
    std::vector<std::string> order;
    bool empty() const { return !ev_oop && !ev_ip; }
    // The acting player's value ("OOP" or "IP"), when present.
    std::optional<double> of(std::string_view player) const { return player == "IP" ? ev_ip : ev_oop; }
    void set(std::string_view key, double value);
    // {'ev_oop': 41.5, 'ev_ip': 58.5}, {} when empty.
    std::string repr() const;
};

// What a sub-tree solve gives: its values and its strategy at the pruned node
// (none when unreadable). A failed solve gives an empty ev_dict and no strategy.
struct SubtreeSolveResult {
    EvDict ev_dict;
    std::optional<StrategyDict> strategy_dict;
};

// ---- reply helpers shared by the engine's sources -----------------------------

// The expected values of a "calc_results" reply.
EvDict ev_dict_from(const ReplyLines& reply);

// A line of a failed reply holds "ERROR" (capitals, as written).
bool line_has_error(std::string_view line);
bool reply_has_error(const ReplyLines& reply);
// a - b, held at the int64 limits instead of wrapping.
std::int64_t saturating_minus(std::int64_t a, std::int64_t b) noexcept;
// Appends values with six decimals separated by single blanks.
void append_six_decimals(std::string& out, std::span<const double> values);
// 1326 values "1" separated by single blanks: every combination locked.
const std::string& full_lock_mask();
// The last ":"-separated token of a node id (its action_str).
std::string_view last_token(std::string_view node_id);

class TurnPruner : public PruneDrivers {
public:
    // Without a factory, extra solvers are started for real and warn in the relay's log.
    explicit TurnPruner(MainSolverLink& relay, SubSolverFactory sub_solvers = {},
                        EngineWaits waits = {});

    // One main-solver command and its reply (the only road to the main solver).
    ReplyLines cmd(std::string_view command, std::optional<double> timeout = std::nullopt);

    // ---- tree reading and bet-size selection -----------------------------------
    // Rebuilds the main tree once per engine (backup algorithm on lack of
    // memory, full load first for a fast-loaded tree).
    RebuildResult _rebuild_tree_with_backup();
    // "original_pio", "pio_cfr" or nothing, from the root's flags line.
    std::optional<std::string> _read_algorithm_from_flags();
    // Child ids of a show_children reply; with a parent, only its direct children.
    static std::vector<std::string> _parse_children_ids(const ReplyLines& resp, std::string_view parent_id = {});
    StrategySums _parse_strategy_sums(std::string_view node_id);
    // The player's 1326 range weights, or a uniform range when unreadable.
    ComboVector _get_range_floats(std::string_view player, std::string_view node);
    NodeParams _get_node_params(std::string_view prune_root, std::string_view turn_root);
    // The id that a main-tree node has in a sub-tree rooted at `turn_root`.
    static std::string _prune_node_to_subtree_node(std::string_view prune_root, std::string_view turn_root,
                                                   std::int64_t stack_sub, std::int64_t contrib_oop = 0,
                                                   std::int64_t contrib_ip = 0);
    // Copies the main tree's locks above `prune_root` into the built sub-tree.
    void _apply_upstream_locks(ExtraSolver& sub, std::string_view turn_root, std::string_view prune_root,
                               const NodeParams& params);
    BetSizes _get_betsizes_to_test(std::string_view prune_root);

    // ---- sub-tree solving and node locking -----------------------------------
    // The add_line payloads ("0 100 450") of the street's sub-tree in which
    // `prune_root` keeps only `keep_bsizes` of `all_bet_actions`.
    std::vector<std::string> _compute_add_lines(std::string_view turn_root, std::string_view prune_root,
                                                const std::set<std::string>& keep_bsizes,
                                                const std::set<std::string>& all_bet_actions,
                                                const NodeParams& params);
    // One kept size (the text is one name, never split).
    std::vector<std::string> _compute_add_lines(std::string_view turn_root, std::string_view prune_root,
                                                std::string_view keep_bsize,
                                                const std::set<std::string>& all_bet_actions,
                                                const NodeParams& params);
    // The solved strategy at `root` of the sub-tree, or none when not readable whole.
    std::optional<StrategyDict> _read_subtree_strategy(ExtraSolver& sub, std::string_view root);
    // Builds and solves the sub-tree keeping `bsize` in a fresh extra solver.
    // Raises only what happens before that solver has started.
    SubtreeSolveResult _solve_subtree(std::string_view turn_root, std::string_view prune_root,
                                      std::string_view bsize, const std::set<std::string>& all_bet_actions,
                                      const NodeParams& params, std::int64_t timeout_sec,
                                      bool save_subtrees = false);
    // The same with a group of sizes kept together (repeats count once).
    SubtreeSolveResult _solve_subtree_pair(std::string_view turn_root, std::string_view prune_root,
                                           const std::vector<std::string>& bsize_pair,
                                           const std::set<std::string>& all_bet_actions,
                                           const NodeParams& params, std::int64_t timeout_sec,
                                           bool save_subtrees = false);
    // Writes the winning one-size strategy into the main tree at `turn_root`
    // (the pruned node) and locks every combination.
    void _apply_nodelock(std::string_view turn_root, std::string_view best_bsize, const StrategyDict& strategy);
    // The same for a group of kept sizes, bets paired by amount order.
    void _apply_nodelock_2sizes(std::string_view prune_root, const std::vector<std::string>& best_bsizes,
                                const StrategyDict& strategy);
    // Reads the main solver's output after "solve_partial" was sent until the
    // re-solve's reply has ended (its END; before END mode its completion
    // line), or until a silence of `solve_partial` seconds (after completion,
    // `solve_partial_drain`) gives the rest of the reply up: it then reaches
    // nobody. Raises when the solver's output ends before completion. Always
    // leaves intercept mode off.
    PartialResolve _wait_solve_partial();
    // The text an answer adds when the re-solve was given up unfinished.
    std::string _resolve_unfinished_text() const;
    // Set once a re-solve was given up unfinished: the main solver may still
    // be busy with it, so an all-runouts command stops.
    bool _resolve_given_up = false;

    // ---- pruning drivers -------------------------------------------------------
    AnswerLines prune_node(const std::string& prune_root, std::int64_t timeout_sec,
                           std::optional<double> accuracy_pct, bool save_subtrees) override;
    AnswerLines prune_node_2sizes(const std::string& prune_root, std::int64_t timeout_sec,
                                  std::optional<double> accuracy_pct, bool save_subtrees) override;
    AnswerLines prune_node_3sizes(const std::string& prune_root, std::int64_t timeout_sec,
                                  std::optional<double> accuracy_pct, bool save_subtrees) override;
    AnswerLines prune_all_runouts(const std::string& prune_root, std::int64_t timeout_sec,
                                  std::optional<double> accuracy_pct, bool save_subtrees) override;
    AnswerLines prune_all_runouts_2sizes(const std::string& prune_root, std::int64_t timeout_sec,
                                         std::optional<double> accuracy_pct, bool save_subtrees) override;
    AnswerLines prune_all_runouts_3sizes(const std::string& prune_root, std::int64_t timeout_sec,
                                         std::optional<double> accuracy_pct, bool save_subtrees) override;

    MainSolverLink& relay;
    const std::string solver_path;
    bool _tree_rebuilt = false;

protected:
    void _log(std::string_view msg) { relay.log(msg); }
    SubSolverFactory sub_solvers_;
    EngineWaits waits_;

private:
    // The solve shared by the one- and multi-size sub-trees.
    SubtreeSolveResult _solve_subtree_kept(std::string_view turn_root, std::string_view prune_root,
                                           const std::set<std::string>& kept, const std::string& label,
                                           const std::string& file_label,
                                           const std::set<std::string>& all_bet_actions,
                                           const NodeParams& params, std::int64_t timeout_sec, bool save_subtrees);
    // Sends the set_strategy and combo_lock_node pair; raises on a refusal.
    void _write_node_lock(std::string_view node_id, const std::string& strat_str, std::string_view ok_names);
    // Reads one locked node of the main tree into the sub-tree; false when skipped.
    bool _copy_upstream_lock(ExtraSolver& sub, const std::string& node_id, std::string_view turn_root,
                             std::int64_t stack_sub, std::int64_t contrib_oop, std::int64_t contrib_ip,
                             int& locks_found);
};

}  // namespace qm
