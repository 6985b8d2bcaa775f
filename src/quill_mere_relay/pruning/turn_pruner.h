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

// Waits of the engine's main-solver commands, in seconds per reply line.
// The program always uses the defaults; tests shorten them.
struct EngineWaits {
    double read = DEFAULT_READ_TIMEOUT;
    double rebuild = REBUILD_READ_TIMEOUT;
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

// ---- reply helpers shared by the engine's sources -----------------------------

// A reply failed when one of its lines holds "ERROR" (capitals, as written).
bool reply_has_error(const ReplyLines& reply);
// Appends values with six decimals separated by single blanks.
void append_six_decimals(std::string& out, std::span<const double> values);
// 1326 values "1" separated by single blanks: every combination locked.
const std::string& full_lock_mask();
// The last ":"-separated token of a node id (its action_str).
std::string_view last_token(std::string_view node_id);

class TurnPruner : public PruneDrivers {
public:
    explicit TurnPruner(MainSolverLink& relay, SubSolverFactory sub_solvers = default_sub_solver_factory(),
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
    // Reads one locked node of the main tree into the sub-tree; false when skipped.
    bool _copy_upstream_lock(ExtraSolver& sub, const std::string& node_id, std::string_view turn_root,
                             std::int64_t stack_sub, std::int64_t contrib_oop, std::int64_t contrib_ip,
                             int& locks_found);
};

}  // namespace qm
