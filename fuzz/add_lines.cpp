// The add_line payloads of a sub-tree, over a tree scripted from the fuzz
// input (bets, calls, folds, cards and odd ids, also ids that do not follow
// their parent). Checked: only nodes that a reply named are asked for, each
// once; payloads are distinct lists of whole chip counts, none above the
// all-in; excluding sizes only removes payloads; the order of children,
// folds, indentation and lines that are no node ids change nothing; a
// parameter with no whole value is refused.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

#include "quill_mere_relay/pruning/turn_pruner.h"
#include "reference.h"
#include "support/scripted_solvers.h"

namespace {

using qm::fuzz::shown;
using Lines = std::vector<std::string>;

struct Tree {
    std::vector<std::string> nodes;  // the street root first
    std::vector<std::pair<std::string, Lines>> replies;  // show_children replies by parent
};

std::string card(FuzzedDataProvider& in) {
    static constexpr char kRanks[] = "AKQJT98765432";
    static constexpr char kSuits[] = "cdhs";
    return {kRanks[in.ConsumeIntegralInRange(0, 12)], kSuits[in.ConsumeIntegralInRange(0, 3)]};
}

std::string token(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0:
        case 1: return "c";
        case 2: return "f";
        case 3: return card(in);
        case 4: return "b" + std::to_string(in.ConsumeIntegral<std::int64_t>());
        case 5: return in.ConsumeRandomLengthString(6);  // anything, ':' and blanks too
        default: return "b" + std::to_string(in.ConsumeIntegralInRange(0, 1200));
    }
}

// Mostly a plain chip count (also when the input has run out, which reads as zeros).
double chips(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 15)) {
        case 13: return std::numeric_limits<double>::quiet_NaN();
        case 14: return -std::numeric_limits<double>::infinity();
        case 15: return in.ConsumeFloatingPoint<double>();
        default: return in.ConsumeIntegralInRange(0, 1000) + in.ConsumeProbability<double>();
    }
}

void add_child(Tree& tree, std::size_t parent, const std::string& child) {
    const std::string& p = tree.nodes[parent];
    auto it = std::find_if(tree.replies.begin(), tree.replies.end(), [&](const auto& r) { return r.first == p; });
    if (it == tree.replies.end()) it = tree.replies.insert(tree.replies.end(), {p, {}});
    it->second.push_back(child);
    tree.nodes.push_back(child);
}

// The same tree as another solver might write it: children in reverse order,
// indented, with a fold child and lines that are no node ids.
Tree rewritten(const Tree& tree) {
    Tree out = tree;
    for (auto& [parent, lines] : out.replies) {
        std::reverse(lines.begin(), lines.end());
        for (std::string& l : lines) l = "  " + l + "  ";
        lines.insert(lines.begin(), {"", std::to_string(lines.size()) + " children"});
        lines.push_back(parent + ":f");
    }
    return out;
}

struct Run {
    std::vector<std::string> payloads;
    std::vector<std::string> asked;
    Lines named;  // the first word of every reply line given
};

Run run(const Tree& tree, const std::string& turn_root, const std::string& prune_root,
        const std::set<std::string>& keep, const std::set<std::string>& all, const qm::NodeParams& params) {
    qm::test::ScriptedMainSolver solver;
    for (const auto& [parent, lines] : tree.replies) solver.on("show_children " + parent, lines);
    qm::test::ScriptedSubSolverFactory subs;
    qm::TurnPruner pruner(solver, subs.factory());
    Run r;
    r.payloads = pruner._compute_add_lines(turn_root, prune_root, keep, all, params);
    for (const qm::test::SentCommand& s : solver.sent) r.asked.push_back(s.command);
    for (const auto& [parent, lines] : tree.replies) {
        for (const std::string& line : lines) {
            const auto words = qm::fuzz::tokens_of(line);
            if (!words.empty()) r.named.emplace_back(words[0]);
        }
    }
    return r;
}

std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

void check_payload(const std::string& p, std::int64_t allin) {
    FUZZ_CHECK(!p.empty() && p.front() != ' ' && p.back() != ' ' && p.find("  ") == std::string::npos,
          "payload: numbers separated by single blanks", shown(p));
    std::size_t from = 0;
    while (from <= p.size()) {
        const std::size_t end = std::min(p.find(' ', from), p.size());
        const std::string number = p.substr(from, end - from);
        FUZZ_CHECK(number.find_first_not_of("-0123456789") == std::string::npos, "payload holds whole numbers", shown(p));
        errno = 0;
        const long long v = std::strtoll(number.c_str(), nullptr, 10);
        FUZZ_CHECK(errno == 0 && std::to_string(v) == number, "payload numbers in plain decimal", shown(p));
        // Calls start from nothing put in, so a negative all-in bounds only bets.
        FUZZ_CHECK(v <= std::max<std::int64_t>(allin, 0), "no payload amount above the all-in",
              shown(p) + " all-in " + std::to_string(allin));
        from = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);

    qm::NodeParams params;
    const double contrib_oop = chips(in), contrib_ip = chips(in), stack = chips(in);
    params.set_contrib_oop(qm::ChipCount::read(contrib_oop)).set_contrib_ip(qm::ChipCount::read(contrib_ip));
    params.set_stack(qm::ChipCount::read(stack));
    std::vector<std::string> board{"Ks", "7d", "2c", "3d"};
    if (in.ConsumeBool()) board.push_back("5h");
    params.set_board(board);

    // The street root, the pruned node below it, then the rest of the tree.
    Tree tree;
    std::string turn_root = "r:0";
    for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) turn_root += ":" + token(in);
    tree.nodes.push_back(turn_root);
    for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) add_child(tree, tree.nodes.size() - 1, tree.nodes.back() + ":" + token(in));
    const std::string prune_root = tree.nodes.back();
    const std::size_t prune_index = tree.nodes.size() - 1;
    for (int n = in.ConsumeIntegralInRange(0, 5); n > 0; --n) {
        add_child(tree, prune_index, prune_root + ":b" + std::to_string(in.ConsumeIntegralInRange(0, 1200)));
    }
    for (int n = in.ConsumeIntegralInRange(0, 48); n > 0 && in.remaining_bytes() > 0; --n) {
        const std::size_t parent = in.ConsumeIntegralInRange<std::size_t>(0, tree.nodes.size() - 1);
        if (in.ConsumeIntegralInRange(0, 15) == 0) {
            add_child(tree, parent, in.ConsumeRandomLengthString(20));  // an id anywhere
        } else {
            add_child(tree, parent, tree.nodes[parent] + ":" + token(in));
        }
    }

    // The bet sizes at the pruned node, and the ones kept.
    std::set<std::string> all;
    for (const auto& [parent, lines] : tree.replies) {
        if (parent != prune_root) continue;
        for (const std::string& child : lines) {
            const std::string_view last = qm::last_token(child);
            if (last.starts_with("b")) all.emplace(last);
        }
    }
    std::set<std::string> keep;
    for (const std::string& name : all) {
        if (in.ConsumeBool()) keep.insert(name);
    }
    if (in.ConsumeBool()) keep.insert(in.ConsumeRandomLengthString(6));  // a name that is not there

    const bool whole = std::isfinite(contrib_oop) && std::isfinite(contrib_ip) && std::isfinite(stack);
    Run kept;
    try {
        kept = run(tree, turn_root, prune_root, keep, all, params);
        FUZZ_CHECK(whole, "a parameter with no whole value is refused", std::to_string(contrib_oop) + " " +
              std::to_string(contrib_ip) + " " + std::to_string(stack));
    } catch (const std::invalid_argument&) {
        FUZZ_CHECK(!whole, "only a parameter with no whole value is refused");
        return 0;
    } catch (const std::overflow_error&) {
        FUZZ_CHECK(!whole, "only a parameter with no whole value is refused");
        return 0;
    }
    const std::int64_t allin = qm::ChipCount::read(stack).whole();

    // What was asked: the street root first, then only nodes a reply named, each once.
    FUZZ_CHECK(!kept.asked.empty() && kept.asked[0] == "show_children " + turn_root, "the street root is read first",
          shown(kept.asked));
    std::set<std::string> asked_once;
    for (const std::string& a : kept.asked) {
        FUZZ_CHECK(a.starts_with("show_children "), "only show_children is asked", shown(a));
        FUZZ_CHECK(asked_once.insert(a).second, "each node is read once", shown(a));
        const std::string id = a.substr(14);
        FUZZ_CHECK(id == turn_root || std::find(kept.named.begin(), kept.named.end(), id) != kept.named.end(),
              "only a named node is read", shown(a));
    }

    // The payloads.
    FUZZ_CHECK(as_set(kept.payloads).size() == kept.payloads.size(), "payloads are distinct", shown(kept.payloads));
    for (const std::string& p : kept.payloads) check_payload(p, allin);

    // Excluding sizes only removes payloads.
    const Run every = run(tree, turn_root, prune_root, all, all, params);
    const std::set<std::string> every_set = as_set(every.payloads);
    for (const std::string& p : kept.payloads) {
        FUZZ_CHECK(every_set.count(p) == 1, "a kept-size payload is one of the all-sizes payloads", shown(p));
    }

    // The same tree written differently gives the same payloads.
    const Run other = run(rewritten(tree), turn_root, prune_root, keep, all, params);
    FUZZ_CHECK(as_set(other.payloads) == as_set(kept.payloads), "child order, folds and stray lines change nothing",
          shown(kept.payloads) + " vs " + shown(other.payloads));

    // One kept size: the one-name form gives the same payloads in the same order.
    if (keep.size() == 1) {
        qm::test::ScriptedMainSolver solver;
        for (const auto& [parent, lines] : tree.replies) solver.on("show_children " + parent, lines);
        qm::test::ScriptedSubSolverFactory subs;
        qm::TurnPruner pruner(solver, subs.factory());
        FUZZ_CHECK(pruner._compute_add_lines(turn_root, prune_root, *keep.begin(), all, params) == kept.payloads,
              "the one-size form is the set form with one name");
    }
    return 0;
}
