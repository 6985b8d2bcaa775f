/*
 * Converts the solver's text protocol to cards and numbers and back, through free functions that
 * share one lookup table of combos. Parsers report bad input with an empty optional or false,
 * while the card and combo helpers check no range and rely on valid numbers. A card list read by
 * parse_cards can become a bit set in card_mask, against which combo_blocked tests a combo. The
 * views that strip, split_blanks, split_on and unquote return point into the caller's text, which
 * must outlive them.
 */
#include "dialect.h"

#include <charconv>
#include <cmath>

namespace qm::stand_in {

namespace {

// A character's position is its rank or suit number, so the order here fixes every card and combo
// number: "Kh" is 11 * 4 + 2 = 46.
constexpr std::string_view kRanks = "23456789TJQKA";
constexpr std::string_view kSuits = "cdhs";

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::array<ComboCards, kComboCount> make_combo_cards() {
    std::array<ComboCards, kComboCount> combos{};
    // Each pair is visited once with the higher card first, which fills all 1326 slots: cards 1
    // and 0 go to slot 0, cards 51 and 50 to 1275 + 50 = 1325.
    for (int j = 1; j < kCardCount; ++j) {
        for (int i = 0; i < j; ++i) combos[j * (j - 1) / 2 + i] = {j, i};
    }
    return combos;
}

}  // namespace

std::optional<int> parse_card(std::string_view token) {
    if (token.size() != 2) return std::nullopt;
    auto rank = kRanks.find(token[0]);
    auto suit = kSuits.find(token[1]);
    if (rank == std::string_view::npos || suit == std::string_view::npos) return std::nullopt;
    return static_cast<int>(rank * 4 + suit);
}

std::string card_name(int card) {
    return {kRanks[card / 4], kSuits[card % 4]};
}

std::optional<std::vector<int>> parse_cards(std::string_view text) {
    std::string packed;
    for (char c : text) {
        if (!is_blank(c)) packed.push_back(c);
    }
    // Blanks are already gone, so only an odd character count fails here; empty text passes and
    // gives an empty list.
    if (packed.size() % 2 != 0) return std::nullopt;
    std::vector<int> cards;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < packed.size(); i += 2) {
        auto card = parse_card(std::string_view(packed).substr(i, 2));
        // One bit per card number catches repeats: "Ks7dKs" fails at its third card.
        if (!card || (seen >> *card & 1)) return std::nullopt;
        seen |= std::uint64_t{1} << *card;
        cards.push_back(*card);
    }
    return cards;
}

std::string board_text(const std::vector<int>& cards) {
    std::string out;
    for (int card : cards) {
        out += card_name(card);
        out += ' ';
    }
    return out;
}

std::uint64_t card_mask(const std::vector<int>& cards) {
    std::uint64_t mask = 0;
    for (int card : cards) mask |= std::uint64_t{1} << card;
    return mask;
}

const std::array<ComboCards, kComboCount>& combo_cards() {
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    static const auto combos = make_combo_cards();
    return combos;
}

bool combo_blocked(int combo, std::uint64_t mask) {
    const auto& c = combo_cards()[combo];
    return ((mask >> c.high) & 1) || ((mask >> c.low) & 1);
}

void append_number(std::string& out, double v) {
    char buf[40];
    // to_chars ignores the locale and writes no terminating zero, so the text ends at res.ptr.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 9);
    out.append(buf, res.ptr);
}

std::string number_text(double v) {
    std::string out;
    append_number(out, v);
    return out;
}

std::string fixed_text(double v, int decimals) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    return std::string(buf, res.ptr);
}

std::string number_line(const double* values, std::size_t count) {
    std::string out;
    out.reserve(count * 12);
    for (std::size_t i = 0; i < count; ++i) {
        append_number(out, values[i]);
        out += ' ';
    }
    return out;
}

std::optional<double> parse_double(std::string_view token) {
    // from_chars refuses a leading plus sign, so one is dropped first.
    if (!token.empty() && token.front() == '+') token.remove_prefix(1);
    if (token.empty()) return std::nullopt;
    double v = 0;
    auto res = std::from_chars(token.data(), token.data() + token.size(), v);
    // The whole token must be used up: "12x" stops at the x and is refused, as is a value out of
    // range.
    if (res.ec != std::errc() || res.ptr != token.data() + token.size()) return std::nullopt;
    return v;
}

std::optional<long long> parse_whole(std::string_view token) {
    if (!token.empty() && token.front() == '+') token.remove_prefix(1);
    if (token.empty()) return std::nullopt;
    long long v = 0;
    auto res = std::from_chars(token.data(), token.data() + token.size(), v);
    // "2.5" is refused, since reading stops at the point.
    if (res.ec != std::errc() || res.ptr != token.data() + token.size()) return std::nullopt;
    return v;
}

// Appends to `out` without clearing it; after a failure the numbers before the bad token stay
// there.
bool parse_numbers(std::string_view text, std::vector<double>& out) {
    for (auto token : split_blanks(text)) {
        auto v = parse_double(token);
        if (!v) return false;
        out.push_back(*v);
    }
    return true;
}

std::string_view strip(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> split_blanks(std::string_view s) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_blank(s[i])) ++i;
        std::size_t start = i;
        while (i < s.size() && !is_blank(s[i])) ++i;
        // Trailing blanks leave i equal to start, and no empty token is added.
        if (i > start) tokens.push_back(s.substr(start, i - start));
    }
    return tokens;
}

std::vector<std::string_view> split_on(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            // The rest is always a part, even when empty: "a,,b" split on a comma gives "a", ""
            // and "b", and empty text gives one empty part.
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

std::string_view unquote(std::string_view s) {
    // The length check keeps a lone quote from counting as both ends.
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    return s;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

}  // namespace qm::stand_in
