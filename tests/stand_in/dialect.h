// What the stand-in solver shares with the real one's text protocol: cards,
// the combo order of 1326-value lines, number text as the solver prints it,
// and the little text handling the command parser needs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::stand_in {

inline constexpr int kCardCount = 52;
inline constexpr int kComboCount = 1326;

// ---- cards and combos ------------------------------------------------------

// Card number k = 4 * rank + suit (2c = 0, 2d = 1, ..., As = 51).
std::optional<int> parse_card(std::string_view token);
std::string card_name(int card);
// Cards run together ("Ks7d2c") or blank-separated ("Ks 7d 2c"); no repeats.
std::optional<std::vector<int>> parse_cards(std::string_view text);
// "Ks 7d 2c " — every card followed by a blank, as node blocks show boards.
std::string board_text(const std::vector<int>& cards);
std::uint64_t card_mask(const std::vector<int>& cards);

struct ComboCards {
    int high;
    int low;
};
// Combo j > i has index j*(j-1)/2 + i.
const std::array<ComboCards, kComboCount>& combo_cards();
bool combo_blocked(int combo, std::uint64_t mask);

// ---- numbers ---------------------------------------------------------------

// %.9g, the way the solver prints computed values (0.570510685, 60, 1e-06).
void append_number(std::string& out, double v);
std::string number_text(double v);
// Fixed notation, used for progress values ("running time: 0.101").
std::string fixed_text(double v, int decimals);
// A 1326-value line: every value followed by a blank.
std::string number_line(const double* values, std::size_t count);

std::optional<double> parse_double(std::string_view token);
std::optional<long long> parse_whole(std::string_view token);
// Every blank-separated token of `text` as a number; false at the first
// token that is none.
bool parse_numbers(std::string_view text, std::vector<double>& out);

// ---- text ------------------------------------------------------------------

std::string_view strip(std::string_view s);
std::vector<std::string_view> split_blanks(std::string_view s);
std::vector<std::string_view> split_on(std::string_view s, char sep);
// Removes one pair of surrounding double quotes.
std::string_view unquote(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace qm::stand_in
