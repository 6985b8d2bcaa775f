/*
 * Works out strategies, lock masks and ranges for tree nodes, each as flat arrays with one value
 * per combo. StoreConfig::from_json turns the scenario into full-size arrays, and the constructor
 * copies its locks and ranges into working copies that later commands may change. The reset calls
 * restore those copies from config_, which stays untouched. range() calls strategy() for the
 * ancestors of a node, so a written strategy also changes the ranges below it. Invented numbers
 * come from hashes, not from a running generator, so the order of queries has no effect on them.
 */
#include "node_store.h"

#include <algorithm>
#include <stdexcept>

#include "dialect.h"
#include "json_util.h"

namespace qm::stand_in {

namespace {

// The splitmix64 step: neighbouring inputs such as h and h + 1 give unrelated outputs. Unsigned
// arithmetic wraps, so every input is valid.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// FNV-1a over the bytes, with the seed folded into the start value and a final mix. The loop reads
// unsigned char so that bytes above 127 do not sign-extend and hash differently between platforms.
std::uint64_t hash_text(std::string_view s, std::uint64_t seed) {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ mix(seed);
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
    return mix(h);
}

// Uniform in [0, 1).
double unit(std::uint64_t h) {
    // Keeps the top 53 bits, as many as a double holds exactly, and scales by 2^-53. The largest
    // result is 1 - 2^-53, so 1 itself never comes out.
    return static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0);
}

std::vector<double> range_from_json(const nlohmann::json& v, std::uint64_t seed, int player) {
    std::vector<double> range(kComboCount, 1.0);
    if (v.is_number()) {
        std::fill(range.begin(), range.end(), v.get<double>());
    } else if (v.is_array()) {
        if (v.size() != kComboCount) throw std::runtime_error("a range needs 1326 values");
        for (int i = 0; i < kComboCount; ++i) range[i] = v[i].get<double>();
    } else if (v == "random") {
        // "Uniform-ish": every combo present, weights between 0.25 and 1.
        std::uint64_t h = hash_text(player == 0 ? "range OOP" : "range IP", seed);
        // Each weight depends only on seed, player and combo index. A unit value of 0.5 gives 0.25
        // + 0.375 = 0.625.
        for (int i = 0; i < kComboCount; ++i) range[i] = 0.25 + 0.75 * unit(mix(h + i));
    } else if (v != "uniform") {
        throw std::runtime_error("a range is \"uniform\", \"random\", a number or 1326 numbers: " + v.dump());
    }
    return range;
}

std::vector<double> mask_from_json(const nlohmann::json& v) {
    if (v == "all") return std::vector<double>(kComboCount, 1.0);
    if (!v.is_array() || v.size() != kComboCount) throw std::runtime_error("a lock is \"all\" or 1326 values");
    return v.get<std::vector<double>>();
}

bool any_nonzero(const std::vector<double>& values) {
    return std::any_of(values.begin(), values.end(), [](double v) { return v != 0; });
}

}  // namespace

StoreConfig StoreConfig::from_json(const nlohmann::json& role) {
    StoreConfig config;
    config.seed = role.value("seed", std::uint64_t{0});
    if (role.contains("strategies")) {
        for (const auto& [id, freqs] : role["strategies"].items()) {
            for (const auto& [token, f] : freqs.items()) config.frequencies[id][token] = f.get<double>();
        }
    }
    if (role.contains("locks")) {
        const auto& locks = role["locks"];
        if (locks.is_array()) {
            // The list form locks every combo of each named node; the object form below gives each
            // node its own mask.
            for (const auto& id : locks) config.locks[id.get<std::string>()] = mask_from_json("all");
        } else {
            for (const auto& [id, mask] : locks.items()) config.locks[id] = mask_from_json(mask);
        }
    }
    nlohmann::json ranges = role.value("ranges", nlohmann::json::object());
    json_util::check_keys(ranges, {"OOP", "IP"}, "ranges");
    // A missing player falls back to "random", so both ranges hold 1326 values afterwards.
    config.ranges[0] = range_from_json(ranges.value("OOP", nlohmann::json("random")), config.seed, 0);
    config.ranges[1] = range_from_json(ranges.value("IP", nlohmann::json("random")), config.seed, 1);
    return config;
}

NodeStore::NodeStore(StoreConfig config) : config_(std::move(config)) {
    reset_nodes();
    reset_ranges();
}

void NodeStore::reset_nodes() {
    set_strategies_.clear();
    locks_ = config_.locks;
}

void NodeStore::reset_ranges() {
    ranges_[0] = config_.ranges[0];
    ranges_[1] = config_.ranges[1];
}

std::vector<double> NodeStore::strategy(const NodeInfo& node) const {
    const std::size_t n = node.children.size();
    // A written strategy wins over scenario frequencies, and those win over invented values. It is
    // returned as stored, with no check of its size against the node's children.
    if (auto it = set_strategies_.find(node.id); it != set_strategies_.end()) return it->second;
    std::vector<double> values(n * kComboCount, 0.0);
    if (n == 0) return values;

    if (auto it = config_.frequencies.find(node.id); it != config_.frequencies.end()) {
        // Listed actions as given; the rest share what is left.
        std::vector<double> freq(n, -1);
        double listed = 0;
        std::size_t unlisted = 0;
        for (std::size_t i = 0; i < n; ++i) {
            auto f = it->second.find(node.children[i]);
            if (f != it->second.end()) {
                freq[i] = f->second;
                listed += f->second;
            } else {
                ++unlisted;
            }
        }
        // With three actions and only one listed at 0.5, the other two get 0.25 each. If the
        // listed ones already reach 1 or more, the rest get 0.
        double share = unlisted ? std::max(0.0, 1.0 - listed) / static_cast<double>(unlisted) : 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(i * kComboCount), kComboCount,
                        freq[i] < 0 ? share : freq[i]);
        }
        return values;
    }

    std::uint64_t h = hash_text(node.id, config_.seed);
    for (int c = 0; c < kComboCount; ++c) {
        double sum = 0;
        for (std::size_t i = 0; i < n; ++i) {
            // Shifting the combo by 8 bits leaves room for the action index, so pairs do not
            // collide for up to 256 children. The 0.02 floor keeps every weight and the sum above
            // zero: weights 0.30 and 0.10 become 0.75 and 0.25.
            double w = 0.02 + unit(mix(h ^ (static_cast<std::uint64_t>(c) << 8 | i)));
            values[i * kComboCount + c] = w;
            sum += w;
        }
        for (std::size_t i = 0; i < n; ++i) values[i * kComboCount + c] /= sum;
    }
    return values;
}

void NodeStore::set_strategy(const std::string& id, std::vector<double> values) {
    set_strategies_[id] = std::move(values);
}

void NodeStore::lock(const std::string& id, std::vector<double> mask) {
    // A mask of zeros removes the entry, which is how a node gets unlocked.
    if (any_nonzero(mask)) {
        locks_[id] = std::move(mask);
    } else {
        locks_.erase(id);
    }
}

// The pointer refers to the stored mask itself, so a later lock() or reset_nodes() can invalidate
// it.
const std::vector<double>* NodeStore::lock_of(const std::string& id) const {
    auto it = locks_.find(id);
    return it == locks_.end() ? nullptr : &it->second;
}

std::vector<double> NodeStore::range(int player, const NodeInfo& node, const TreeSource& tree) const {
    std::vector<double> range = ranges_[player];
    auto blocked = card_mask(node.board);
    for (int c = 0; c < kComboCount; ++c) {
        if (combo_blocked(c, blocked)) range[c] = 0;
    }
    // Walks from the root towards the node. For "r:0:c" it looks up "r" with next token "0", then
    // "r:0" with next token "c"; the node itself is not looked up.
    auto tokens = split_on(node.id, ':');
    std::string ancestor(tokens.empty() ? std::string_view() : tokens[0]);
    for (std::size_t k = 1; k < tokens.size(); ++k) {
        auto up = tree.find(ancestor);
        // Ancestors where the other player acts, or that are no decision, leave the range as it
        // is, but their token must still be appended below to reach the next one.
        if (up && up->is_decision() && up->actor() == player) {
            auto pos = std::find(up->children.begin(), up->children.end(), tokens[k]);
            if (pos != up->children.end()) {
                auto values = strategy(*up);
                std::size_t i = static_cast<std::size_t>(pos - up->children.begin());
                for (int c = 0; c < kComboCount; ++c) range[c] *= values[i * kComboCount + c];
            }
        }
        ancestor += ":";
        ancestor += tokens[k];
    }
    return range;
}

void NodeStore::set_range(int player, std::vector<double> values) {
    ranges_[player] = std::move(values);
}

}  // namespace qm::stand_in
