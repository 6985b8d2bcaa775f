// The node parameters read through the scripted main solver, every reply
// made from the fuzz input: the commands asked, and each parameter checked
// against a plain reading of the reply it comes from (or its default).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "quill_mere_relay/pruning/turn_pruner.h"
#include "reference.h"
#include "support/scripted_solvers.h"
#include "text/text.h"

namespace {

using qm::fuzz::shown;
using qm::ReplyLines;

// Cuts raw bytes into reply lines. A last line without a newline is not lost: finish hands it over
// and it becomes a line of its own.
ReplyLines lines_of(const std::string& bytes) {
    ReplyLines lines;
    qm::text::LineSplitter splitter;
    splitter.feed(bytes, lines);
    if (auto rest = splitter.finish()) lines.push_back(std::move(*rest));
    return lines;
}

// Rank-then-suit pairs, left to right, not overlapping.
std::vector<std::string> plain_cards(std::string_view line) {
    const std::string_view ranks = "AKQJT98765432";
    const std::string_view suits = "cdhs";
    std::vector<std::string> cards;
    std::size_t i = 0;
    while (i + 1 < line.size()) {
        if (ranks.find(line[i]) != std::string_view::npos && suits.find(line[i + 1]) != std::string_view::npos) {
            cards.emplace_back(line.substr(i, 2));
            // A match consumes both characters, while a miss moves on by one, so "KKs" still
            // yields "Ks" from its second character. Matching is case-sensitive: "ks" is no card.
            i += 2;
        } else {
            ++i;
        }
    }
    return cards;
}

// The values of the runs of ASCII digits in a line, read by strtod.
std::vector<double> plain_runs(std::string_view line) {
    std::vector<double> runs;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] < '0' || line[i] > '9') {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
        // The run holds at least one digit, so it has a value to dereference. Signs and points
        // only separate runs: "12.5 -3" gives 12, 5 and 3.
        runs.push_back(*qm::fuzz::number_of(line.substr(start, i - start)));
    }
    return runs;
}

// The second argument must already be lower case, as only the first is folded. Folding covers
// ASCII letters alone, so the locale has no influence.
bool contains_ignoring_case(std::string_view s, std::string_view lower) {
    std::string low(s);
    for (char& c : low) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return low.find(lower) != std::string::npos;
}

// The origin is compared as well as the number, so a 0 read from a reply is not mistaken for the
// default 0.
bool same(const qm::ChipCount& c, double value, bool from_solver) {
    return c.from_solver == from_solver && qm::fuzz::same_double(c.value, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string turn_root = "r:0:b60:c:3d";
    const bool below = in.ConsumeBool();
    // Even an empty random string leaves a trailing colon, so below the root the two ids differ
    // and two show_node commands are expected.
    const std::string prune_root = below ? turn_root + ":" + in.ConsumeRandomLengthString(6) : turn_root;
    const ReplyLines street = lines_of(in.ConsumeRandomLengthString(400));
    const ReplyLines pruned = lines_of(in.ConsumeRandomLengthString(200));
    const ReplyLines stack = lines_of(in.ConsumeRandomLengthString(100));
    const ReplyLines info = lines_of(in.ConsumeRandomLengthString(300));
    // Takes whatever input the capped replies before it left over. The order of these reads
    // decides which bytes become which reply, so changing it changes the meaning of saved inputs.
    const ReplyLines settings = lines_of(in.ConsumeRemainingBytesAsString());

    qm::test::ScriptedMainSolver solver;
    solver.on("show_node " + turn_root, street);
    // Scripted only when the ids differ; at the street root itself one reply serves for board, pot
    // and acting player.
    if (prune_root != turn_root) solver.on("show_node " + prune_root, pruned);
    solver.on("show_effective_stack", stack).on("show_tree_info", info).on("show_settings", settings);
    qm::test::ScriptedSubSolverFactory subs;
    qm::TurnPruner pruner(solver, subs.factory());
    const qm::NodeParams params = pruner._get_node_params(prune_root, turn_root);
    const auto all = [&] {
        return shown(street) + " " + shown(pruned) + " " + shown(stack) + " " + shown(info) + " " + shown(settings);
    };

    std::vector<std::string> asked{"show_node " + turn_root};
    if (prune_root != turn_root) asked.push_back("show_node " + prune_root);
    asked.insert(asked.end(), {"show_effective_stack", "show_tree_info", "show_settings"});
    FUZZ_CHECK(solver.commands() == asked, "the five (or four) commands, in order", shown(solver.commands()));

    // Board: the cards of the street root's third line.
    const std::vector<std::string> board = street.size() >= 3 ? plain_cards(street[2]) : std::vector<std::string>{};
    FUZZ_CHECK(params.board() == board, "board from the street root's third line", all());

    // Pot and contributions: the first three digit runs of its fourth line.
    std::vector<double> pot = street.size() >= 4 ? plain_runs(street[3]) : std::vector<double>{};
    // All or nothing: with two runs the whole pot falls back to its default, even though two
    // numbers were there. Runs after the third are ignored, so "10 20 60.5" is read as 10, 20 and
    // 60.
    const bool pot_read = pot.size() >= 3;
    if (pot_read) {
        FUZZ_CHECK(same(params.pot()[0], pot[0], true) && same(params.pot()[1], pot[1], true) &&
                  same(params.pot()[2], pot[2], true),
              "pot read from the fourth line", all());
        FUZZ_CHECK(same(params.contrib_oop(), pot[0], true) && same(params.contrib_ip(), pot[1], true),
              "contributions are the players' pot shares", all());
    } else {
        FUZZ_CHECK(same(params.pot()[0], 0, false) && same(params.pot()[1], 0, false) && same(params.pot()[2], 100, false),
              "the default pot (0, 0, 100)", all());
        FUZZ_CHECK(same(params.contrib_oop(), 0, false) && same(params.contrib_ip(), 0, false), "default contributions",
              all());
    }

    // Acting player: the pruned node's type line, "oop" before "ip".
    const ReplyLines& node = prune_root != turn_root ? pruned : street;
    std::string acting = "OOP";
    // OOP holds unless the second line names "ip" and not "oop". A line naming both, one naming
    // neither and a reply of one line all give OOP.
    if (node.size() >= 2 && !contains_ignoring_case(node[1], "oop") && contains_ignoring_case(node[1], "ip")) {
        acting = "IP";
    }
    FUZZ_CHECK(params.acting() == acting, "acting player from the type line", all());

    // Stack: the first digit run of the stack reply, less the larger pot share.
    std::optional<double> stack_value;
    // The search goes on past lines without digits and stops at the first run found, so later
    // numbers do not count.
    for (const std::string& line : stack) {
        const auto runs = plain_runs(line);
        if (!runs.empty()) {
            stack_value = runs[0];
            break;
        }
    }
    if (stack_value) {
        // With a stack of 910 and pot shares of 60 and 40, 850 remains. The default shares are not
        // subtracted when the pot was unreadable, and a share above the stack gives a negative
        // value that is expected as it stands.
        const double expected = pot_read ? *stack_value - std::max(pot[0], pot[1]) : *stack_value;
        FUZZ_CHECK(same(params.stack(), expected, true), "stack read, less the larger share when the pot was read", all());
    } else {
        FUZZ_CHECK(same(params.stack(), 500, false), "the default stack", all());
    }

    // Rake: "#key#value" lines of the tree info, the later key winning.
    std::map<std::string, std::string> entries;
    for (const std::string& raw : info) {
        const std::string_view line = qm::fuzz::stripped(raw);
        // In "#Rake.Cap#3" the second mark is at index 9, so the key is the 8 characters from
        // index 1 and the value is "3". Further marks belong to the value.
        const std::size_t second = line.size() >= 3 && line[0] == '#' ? line.find('#', 1) : std::string_view::npos;
        // Skips lines without a second mark and lines starting with "##", whose key would be
        // empty.
        if (second == std::string_view::npos || second == 1) continue;
        entries[std::string(line.substr(1, second - 1))] = std::string(qm::fuzz::stripped(line.substr(second + 1)));
    }
    double frac = 0, cap = 0;
    std::string enabled = entries.count("Rake.Enabled") ? entries["Rake.Enabled"] : "";
    for (char& c : enabled) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    // Fraction and cap count only when the flag reads "true" in any letter case; otherwise both
    // stay 0 even if the reply gives them. A missing or unreadable number also becomes 0.
    if (enabled == "true") {
        frac = qm::fuzz::number_of(entries.count("Rake.Fraction") ? entries["Rake.Fraction"] : "0").value_or(0);
        cap = qm::fuzz::number_of(entries.count("Rake.Cap") ? entries["Rake.Cap"] : "0").value_or(0);
    }
    FUZZ_CHECK(qm::fuzz::same_double(params.rake_frac(), frac) && qm::fuzz::same_double(params.rake_cap(), cap),
          "rake from the tree info", all());

    // Isomorphism: the first settings line that starts with "isomorphism:".
    std::optional<std::string> iso;
    for (const std::string& raw : settings) {
        const std::string_view line = qm::fuzz::stripped(raw);
        // The prefix is 12 characters long and matched in lower case only. The first match wins,
        // unlike the rake entries, and an empty value after it still counts as present.
        if (line.substr(0, 12) == "isomorphism:") {
            iso = std::string(qm::fuzz::stripped(line.substr(12)));
            break;
        }
    }
    FUZZ_CHECK(params.isomorphism() == iso, "isomorphism from the settings", all());

    FUZZ_CHECK(!params.repr().empty() && !solver.log_lines.empty(), "the parameters are logged", all());
    return 0;
}
