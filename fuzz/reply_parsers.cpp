// The parsers of solver replies on any reply text: the child ids of a
// show_children reply, the numbers of a reply, and the expected values of a
// calc_results reply, each checked against a plain reading of its rule.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <stdexcept>

#include "quill_mere_relay/pruning/turn_pruner.h"
#include "reference.h"
#include "text/text.h"

namespace {

using qm::fuzz::shown;
namespace text = qm::text;

// Counts the parts between colons: "r:0:c" has depth 3, and a text without a colon has depth 1.
std::size_t depth_of(std::string_view id) { return static_cast<std::size_t>(std::count(id.begin(), id.end(), ':')) + 1; }

// A line's first word when it is a node id (holds ':'); with a parent, only
// ids one level below it.
std::vector<std::string> plain_children(const qm::ReplyLines& reply, std::string_view parent) {
    std::vector<std::string> ids;
    for (const std::string& line : reply) {
        const auto words = qm::fuzz::tokens_of(line);
        // Only the first word is looked at, so an id later in the line does not count.
        if (words.empty() || words[0].find(':') == std::string_view::npos) continue;
        // Depth alone is compared, not the prefix: with parent "r:0" (depth 2) the id "r:1:c"
        // (depth 3) is kept. An empty parent turns the test off.
        if (!parent.empty() && depth_of(words[0]) != depth_of(parent) + 1) continue;
        ids.emplace_back(words[0]);
    }
    return ids;
}

// Order matters, as the caller compares the list index by index: line by line, then left to right.
// Words outside the grammar are skipped without ending the line, while "nan" and "inf" count as
// numbers.
std::vector<double> plain_numbers(const qm::ReplyLines& reply) {
    std::vector<double> out;
    for (const std::string& line : reply) {
        for (const std::string_view word : qm::fuzz::tokens_of(line)) {
            if (const auto v = qm::fuzz::number_of(word)) out.push_back(*v);
        }
    }
    return out;
}

// The line as the value patterns see it: every white-space character one
// blank, ASCII letters in lower case.
std::string normalised(std::string_view line) {
    std::string out;
    // Going by units lets a white-space character of several bytes become a single blank: "EV",
    // U+00A0, "OOP" turns into "ev oop". Ill-formed bytes are copied unchanged.
    for (const qm::fuzz::Unit& u : qm::fuzz::units_of(line)) {
        if (u.code_point && qm::fuzz::is_white(*u.code_point)) {
            out += ' ';
            continue;
        }
        for (char c : line.substr(u.begin, u.length)) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    return out;
}

// The first "ev <player>" followed by colons or blanks and a number: an
// optional sign, a run of digits and points, an optional exponent.
std::optional<std::string> value_after(const std::string& line, std::string_view player) {
    // Both helpers test the bound themselves, so they may be asked about a position past the end.
    const auto digit = [&](std::size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
    const auto sign = [&](std::size_t i) { return i < line.size() && (line[i] == '+' || line[i] == '-'); };
    // A failed attempt resumes one character after this "ev", so a later one can still match. No
    // word boundary is asked for: "prev oop 3" matches too.
    for (std::size_t at = line.find("ev"); at != std::string::npos; at = line.find("ev", at + 1)) {
        std::size_t i = at + 2;
        const std::size_t blanks = i;
        while (i < line.size() && line[i] == ' ') ++i;
        // At least one blank must follow "ev". `i` is never beyond the end here, so compare cannot
        // throw, and a rest shorter than the name simply differs.
        if (i == blanks || line.compare(i, player.size(), player) != 0) continue;
        i += player.size();
        const std::size_t separators = i;
        while (i < line.size() && (line[i] == ' ' || line[i] == ':')) ++i;
        // Without a separator the name may be just the start of a longer word, as in "ev oops 3".
        if (i == separators) continue;
        const std::size_t number = i;
        if (sign(i)) ++i;
        const std::size_t run = i;
        while (digit(i) || (i < line.size() && line[i] == '.')) ++i;
        // A sign with no digit or point after it is no value. The run is loose on purpose of the
        // pattern: "1.2.3" passes here and is turned down later by number_of.
        if (i == run) continue;
        // The exponent is taken only when it has a digit: "2.5e-3x" gives "2.5e-3", but "3ex"
        // gives "3".
        if (i < line.size() && line[i] == 'e') {
            std::size_t e = i + 1;
            if (sign(e)) ++e;
            if (digit(e)) {
                while (digit(e)) ++e;
                i = e;
            }
        }
        return line.substr(number, i - number);
    }
    return std::nullopt;
}

// Builds the expected values first, then calls the parser and compares. The first run that is no
// number settles the outcome as a refusal, so nothing after it is read.
void check_ev_dict(const qm::ReplyLines& reply) {
    qm::EvDict expected;
    bool refused = false;
    for (const std::string& line : reply) {
        const std::string n = normalised(line);
        // oop is looked up before ip, so for a line holding both, ev_oop is set first even when ip
        // stands further left.
        for (const auto& [player, key] : {std::pair{"oop", "ev_oop"}, std::pair{"ip", "ev_ip"}}) {
            if (refused) break;
            const auto run = value_after(n, player);
            if (!run) continue;
            const auto v = qm::fuzz::number_of(*run);
            if (!v) refused = true;
            else expected.set(key, *v);
        }
        if (refused) break;
    }
    try {
        const qm::EvDict got = qm::ev_dict_from(reply);
        // A failed check aborts instead of throwing, so the catch below cannot swallow it.
        FUZZ_CHECK(!refused, "a value that is no number is refused", shown(reply));
        FUZZ_CHECK(got.order == expected.order, "ev keys in the order first found", shown(reply));
        // A lambda, so that both texts are built only when a check has failed.
        const auto values = [&] { return got.repr() + " vs " + expected.repr() + " in " + shown(reply); };
        FUZZ_CHECK(got.ev_oop.has_value() == expected.ev_oop.has_value() &&
                  (!got.ev_oop || qm::fuzz::same_double(*got.ev_oop, *expected.ev_oop)),
              "ev_oop is the last line's value", values());
        FUZZ_CHECK(got.ev_ip.has_value() == expected.ev_ip.has_value() &&
                  (!got.ev_ip || qm::fuzz::same_double(*got.ev_ip, *expected.ev_ip)),
              "ev_ip is the last line's value", values());
        FUZZ_CHECK(got.empty() == expected.empty(), "empty exactly when no value was found", shown(reply));
        // The text is dropped; the call makes repr run on every accepted result, not just in
        // failure messages.
        got.repr();
    } catch (const std::invalid_argument&) {
        // Only invalid_argument counts as a refusal; any other exception leaves the target
        // uncaught and ends the run.
        FUZZ_CHECK(refused, "only a value that is no number is refused", shown(reply));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // The parent is taken before the reply, which uses up all the remaining bytes. It may be
    // empty, and then both child checks expect the same ids.
    const std::string parent = in.ConsumeRandomLengthString(24);
    qm::ReplyLines reply;
    text::LineSplitter splitter;
    splitter.feed(in.ConsumeRemainingBytesAsString(), reply);
    // Text after the last line end comes only from finish(); without this step an unterminated
    // last line would go untested.
    if (auto rest = splitter.finish()) reply.push_back(std::move(*rest));

    FUZZ_CHECK(qm::TurnPruner::_parse_children_ids(reply) == plain_children(reply, {}), "every child id", shown(reply));
    FUZZ_CHECK(qm::TurnPruner::_parse_children_ids(reply, parent) == plain_children(reply, parent),
          "the child ids one level below the parent", shown(parent) + " " + shown(reply));

    const std::vector<double> numbers = text::numbers_of(reply);
    const std::vector<double> expected = plain_numbers(reply);
    // The sizes must match before the loop, which indexes `expected` by the length of `numbers`.
    FUZZ_CHECK(numbers.size() == expected.size(), "numbers_of finds every number token", shown(reply));
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        FUZZ_CHECK(qm::fuzz::same_double(numbers[i], expected[i]), "numbers_of reads each as strtod", shown(reply));
    }

    check_ev_dict(reply);
    return 0;
}
