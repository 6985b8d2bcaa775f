/*
 * Pins down the text helpers of qm::text through tables of input and expected output, from blanks
 * and tokens up to JSON values. The later groups build on the earlier ones: number lists rely on
 * the splitting rules, and JSON strings go through the same blank and number rules before they
 * become a double or a whole number. Most helpers are plain functions of their arguments.
 * LineSplitter is the exception: it carries text and a pending CR from one feed to the next, until
 * finish hands out the rest and clears it. Printed forms follow Python's notation character for
 * character.
 */
#include "text/text.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qm::text {
namespace {

using Tokens = std::vector<std::string_view>;
using Strings = std::vector<std::string>;

// ---- white space and splitting ------------------------------------------------

TEST(TextWhiteSpace, EveryUnicodeBlankIsStrippedAndNothingElse) {
    // Each entry is one complete blank of one, two or three UTF-8 bytes. The checks below compare
    // byte lengths with b.size(), so an entry must never hold two blanks.
    const std::vector<std::string> blanks = {
        "\t", "\n", "\v", "\f", "\r", " ", "\x1c", "\x1d", "\x1e", "\x1f",
        "\xC2\x85",      // U+0085
        "\xC2\xA0",      // U+00A0
        "\xE1\x9A\x80",  // U+1680
        "\xE2\x80\x80",  // U+2000
        "\xE2\x80\x8A",  // U+200A
        "\xE2\x80\xA8",  // U+2028
        "\xE2\x80\xA9",  // U+2029
        "\xE2\x80\xAF",  // U+202F
        "\xE2\x81\x9F",  // U+205F
        "\xE3\x80\x80",  // U+3000
    };
    for (const std::string& b : blanks) {
        SCOPED_TRACE(testing::PrintToString(b));
        // The length counts bytes, not characters: for U+3000 it has to be 3, or strip would cut
        // the sequence in the middle.
        EXPECT_EQ(leading_space_length(b + "x"), b.size());
        EXPECT_EQ(trailing_space_length("x" + b), b.size());
        // Both copies at the end must go, so stripping has to repeat, while the space inside "a b"
        // stays.
        EXPECT_EQ(strip(b + "a b" + b + b), "a b");
        EXPECT_EQ(lstrip(b + "a" + b), "a" + b);
        EXPECT_EQ(rstrip(b + "a" + b), b + "a");
        // The tokens are string views, so the joined temporary must outlive the comparison. It
        // does, because both belong to the same full expression.
        EXPECT_EQ(split_ws("a" + b + "b"), (Tokens{"a", "b"}));
    }

    // Near misses of the blanks above. U+0084 and U+1681 sit right beside U+0085 and U+1680, and
    // the lone A0 byte is the tail of U+00A0, so a test of the last byte alone would wrongly
    // accept it.
    const std::vector<std::string> not_blanks = {
        "\xEF\xBB\xBF",  // U+FEFF byte-order mark
        "\xE2\x80\x8B",  // U+200B zero-width space
        "\xC2\x84",      // U+0084
        "\xE1\x9A\x81",  // U+1681
        "\xA0",          // a lone continuation byte
        "\xC2",          // a truncated sequence
        "\xE2\x80",      // a truncated sequence
        "\x1b",  "\x08", "\x7f", "\x0e",
    };
    for (const std::string& nb : not_blanks) {
        SCOPED_TRACE(testing::PrintToString(nb));
        EXPECT_EQ(leading_space_length(nb), 0u);
        EXPECT_EQ(trailing_space_length(nb), 0u);
        // Only the two plain spaces may go. A truncated sequence such as E2 80 must not join with
        // the space after it and shield it from stripping.
        EXPECT_EQ(strip(" " + nb + " "), nb);
        EXPECT_EQ(split_ws("a" + nb + "b"), (Tokens{"a" + nb + "b"}));
    }
}

// Text without any token gives an empty list here, whereas split_on gives one empty token for an
// empty text.
TEST(TextWhiteSpace, EmptyAndBlankOnlyTexts) {
    EXPECT_EQ(leading_space_length(""), 0u);
    EXPECT_EQ(trailing_space_length(""), 0u);
    EXPECT_EQ(strip(""), "");
    EXPECT_EQ(strip(" \t\r\n\xC2\xA0 "), "");
    EXPECT_TRUE(split_ws("").empty());
    EXPECT_TRUE(split_ws(" \t \xE3\x80\x80 ").empty());
}

// U+FEFF is not white space, so its three bytes stay in front of the key and become part of it for
// whoever compares the result.
TEST(TextWhiteSpace, StripKeepsAByteOrderMarkAtTheStart) {
    EXPECT_EQ(strip("\xEF\xBB\xBFkey = v \r\n"), "\xEF\xBB\xBFkey = v");
}

TEST(TextWhiteSpace, TrailingWideBlankAfterInvalidBytes) {
    // A lone lead byte before a wide blank must not swallow it.
    EXPECT_EQ(rstrip("a\xE2\xC2\xA0"), "a\xE2");
    // F0 announces a four-byte sequence, but E3 starts a sequence of its own. Only the three bytes
    // of U+3000 are removed, and the broken F0 stays.
    EXPECT_EQ(rstrip("a\xF0\xE3\x80\x80"), "a\xF0");
}

TEST(TextSplit, SplitWsLikePythonSplit) {
    struct Case {
        std::string in;
        Tokens want;
    };
    // A run of blanks is one separator, and blanks at the edges produce no empty tokens. Quotes
    // have no meaning to the splitter, so "quoted arg" falls into two tokens that keep their quote
    // characters.
    const std::vector<Case> cases = {
        {"a b  c", {"a", "b", "c"}},
        {"  lead and trail  ", {"lead", "and", "trail"}},
        {"one", {"one"}},
        {"tab\tsep\r\nline", {"tab", "sep", "line"}},
        {"x\xC2\xA0y\xE2\x80\x83z", {"x", "y", "z"}},
        {"r:0:c \"quoted arg\"", {"r:0:c", "\"quoted", "arg\""}},
    };
    for (const Case& c : cases) EXPECT_EQ(split_ws(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(TextSplit, SplitOnKeepsEmptyTokens) {
    struct Case {
        std::string in;
        Tokens want;
    };
    // The number of tokens is the number of separators plus one: "r::b:" has three colons and
    // gives four tokens, the second and the last of them empty.
    const std::vector<Case> cases = {
        {"", {""}},
        {"r", {"r"}},
        {"r:0:c", {"r", "0", "c"}},
        {":", {"", ""}},
        {"r::b:", {"r", "", "b", ""}},
    };
    for (const Case& c : cases) EXPECT_EQ(split_on(c.in, ':'), c.want) << c.in;
}

TEST(TextCase, AsciiOnlyCaseFolding) {
    // The bytes C3 89 are a capital E with an acute accent. They must come back unchanged, since
    // folding covers only A to Z and never touches bytes of longer sequences.
    EXPECT_EQ(to_lower("Show_Node R:0 \xC3\x89"), "show_node r:0 \xC3\x89");

    struct Case {
        std::string_view s, needle;
        bool starts, contains;
    };
    // The needles are in lower case and the text varies. An empty needle is found in every text,
    // even an empty one, and "load_tre" fails because it is one letter shorter than its needle.
    const std::vector<Case> cases = {
        {"LOAD_TREE x", "load_tree", true, true},
        {"Load_Tree", "load_tree", true, true},
        {"load_tre", "load_tree", false, false},
        {"go SET_END_STRING x", "set_end_string", false, true},
        {"set-end-string", "set_end_string", false, false},
        {"anything", "", true, true},
        {"", "", true, true},
        {"", "a", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.s) + " / " + std::string(c.needle));
        EXPECT_EQ(starts_with_nocase(c.s, c.needle), c.starts);
        EXPECT_EQ(contains_nocase(c.s, c.needle), c.contains);
    }
    // The plain form respects case, so the same flag in small letters is not found.
    EXPECT_TRUE(contains("flags: PIO_ALG", "PIO_ALG"));
    EXPECT_FALSE(contains("flags: pio_alg", "PIO_ALG"));
}

TEST(TextJoin, JoinsWithSeparator) {
    EXPECT_EQ(join({}, "; "), "");
    EXPECT_EQ(join({"a"}, "; "), "a");
    // An empty item keeps its place between two separators, so the number of items can still be
    // seen in the result.
    EXPECT_EQ(join({"a", "", "c"}, "; "), "a; ; c");
}

// ---- lines ---------------------------------------------------------------

struct SplitCase {
    const char* name;
    // Pieces of the stream in order of arrival, each passed to its own feed call. Empty pieces are
    // allowed.
    std::vector<std::string> chunks;
    Strings lines;
    // What finish returns: the text after the last line end, or nullopt when the stream stopped
    // exactly at a line end.
    std::optional<std::string> rest;
};

// Runs one stream through a new splitter, so no pending CR leaks from one case into the next.
// Completed lines are the return value, and the unterminated remainder comes back through rest.
Strings split_all(const std::vector<std::string>& chunks, std::optional<std::string>& rest) {
    LineSplitter splitter;
    Strings out;
    for (const std::string& c : chunks) splitter.feed(c, out);
    // Must follow the last feed, since only the end of the stream shows that the remaining text
    // will not grow into a longer line.
    rest = splitter.finish();
    return out;
}

TEST(TextLineSplitter, LineEndsAcrossChunks) {
    // A CR completes its line at once, and an LF that follows directly belongs to it, even after
    // an empty chunk. In "cr cr across chunks" the first CR ends "a", the second ends an empty
    // line and the LF is absorbed by the second, which leaves two lines and no rest.
    const std::vector<SplitCase> cases = {
        {"lf", {"a\nb\n"}, {"a", "b"}, std::nullopt},
        {"crlf", {"a\r\nb\r\n"}, {"a", "b"}, std::nullopt},
        {"lone cr", {"a\rb\r"}, {"a", "b"}, std::nullopt},
        {"mixed", {"a\r\n\nb\r\rc\n"}, {"a", "", "b", "", "c"}, std::nullopt},
        {"lf cr is two ends", {"a\n\rb"}, {"a", ""}, "b"},
        {"crlf cut between chunks", {"a\r", "\nb\n"}, {"a", "b"}, std::nullopt},
        {"crlf cut with empty chunk between", {"a\r", "", "\nb\n"}, {"a", "b"}, std::nullopt},
        {"cr then other text", {"a\r", "b\n"}, {"a", "b"}, std::nullopt},
        {"cr cr across chunks", {"a\r", "\r", "\n"}, {"a", ""}, std::nullopt},
        {"line over chunks", {"ab", "cd", "e\nf"}, {"abcde"}, "f"},
        {"unterminated", {"x y"}, {}, "x y"},
        {"nothing", {}, {}, std::nullopt},
        {"only empty chunks", {"", ""}, {}, std::nullopt},
        {"empty lines", {"\n\n"}, {"", ""}, std::nullopt},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> rest;
        EXPECT_EQ(split_all(c.chunks, rest), c.lines);
        EXPECT_EQ(rest, c.rest);
    }
}

TEST(TextLineSplitter, EveryCutOfAStreamGivesTheSameLines) {
    // Holds all three kinds of line end and two empty lines, and stops without a line end, so that
    // "last" has to come from finish.
    const std::string stream = "first\r\nsecond\rthird\n\r\nfourth\r\n\r\nlast";
    const Strings want = {"first", "second", "third", "", "fourth", ""};
    // Both cuts run from 0 to the full length, with cut2 never before cut. The 36 bytes give 703
    // pairs, among them every split between CR and LF and empty chunks at the start, middle and
    // end.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        for (std::size_t cut2 = cut; cut2 <= stream.size(); ++cut2) {
            SCOPED_TRACE(std::to_string(cut) + "," + std::to_string(cut2));
            std::optional<std::string> rest;
            const auto lines = split_all(
                {stream.substr(0, cut), stream.substr(cut, cut2 - cut), stream.substr(cut2)}, rest);
            // A fatal check stops at the first bad pair of cuts, where the trace names it, instead
            // of repeating the failure for hundreds of others.
            ASSERT_EQ(lines, want);
            ASSERT_EQ(rest, std::optional<std::string>("last"));
        }
    }
}

TEST(TextLineSplitter, LongLinesInLargeChunks) {
    std::string line;
    // Each line takes 1326 times 9 bytes, that is 11934, before its index. Forty of them make
    // about 477 KB, so lines regularly straddle the 65536-byte chunks.
    for (int i = 0; i < 1326; ++i) line += "0.123456 ";
    std::string stream;
    for (int i = 0; i < 40; ++i) stream += line + std::to_string(i) + "\r\n";

    LineSplitter splitter;
    Strings out;
    // substr shortens the last chunk to what is left, so the loop needs no special case for the
    // tail.
    for (std::size_t at = 0; at < stream.size(); at += 65536) splitter.feed(stream.substr(at, 65536), out);
    EXPECT_EQ(splitter.finish(), std::nullopt);
    ASSERT_EQ(out.size(), 40u);
    // The index at the end of each line shows that none was lost, doubled or put out of order.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(out[i], line + std::to_string(i));
}

TEST(TextLineSplitter, FinishResetsForTheNextStream) {
    LineSplitter splitter;
    Strings out;
    splitter.feed("a\r", out);
    // "a" was already delivered by feed, so nothing is left to return. This call must also forget
    // the pending CR, or the LF that opens the next stream would be swallowed.
    EXPECT_EQ(splitter.finish(), std::nullopt);
    splitter.feed("\nb", out);  // a new stream: this LF is a line end of its own
    EXPECT_EQ(out, (Strings{"a", ""}));
    EXPECT_EQ(splitter.finish(), std::optional<std::string>("b"));
    // The rest is handed out once; a second finish finds nothing.
    EXPECT_EQ(splitter.finish(), std::nullopt);
}

// ---- UTF-8 ---------------------------------------------------------------

TEST(TextSanitize, MaximalSubpartsBecomeOneReplacementEach) {
    // U+FFFD, the replacement character, in its three UTF-8 bytes.
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in, want;
    };
    // Bytes that form a valid beginning are replaced together, so a truncated E2 80 gives one
    // mark. E0 80 cannot begin any valid sequence, so E0 80 80 gives three, one for each byte. In
    // C3 C3 A9 only the first byte is lost, because the second still pairs with A9. Some literals
    // are split in two since a hex escape would otherwise take the following letter as another
    // digit.
    const std::vector<Case> cases = {
        {"plain ascii", "plain ascii"},
        {"", ""},
        {"caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80"},
        {"\xEF\xBB\xBF" "bom", "\xEF\xBB\xBF" "bom"},
        {"\xFF", R},
        {"a\x80z", "a" + R + "z"},
        {"\xE2\x80" "A", R + "A"},                   // truncated 3-byte sequence
        {"\xF0\x9F\x98", R},                         // truncated 4-byte sequence at the end
        {"\xF1\x80\x80", R},
        {"\xC0\xAF", R + R},                         // overlong lead byte
        {"\xE0\x80\x80", R + R + R},                 // overlong 3-byte
        {"\xF0\x80\x80\x80", R + R + R + R},         // overlong 4-byte
        {"\xED\xA0\x80", R + R + R},                 // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},         // beyond U+10FFFF
        {"\xF5\x80", R + R},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},    // U+10FFFF itself
        {"\xED\x9F\xBF", "\xED\x9F\xBF"},            // U+D7FF
        {"\xC3\xC3\xA9", R + "\xC3\xA9"},
    };
    for (const Case& c : cases) EXPECT_EQ(sanitize_utf8(c.in), c.want) << testing::PrintToString(c.in);
}

// ---- numbers --------------------------------------------------------------

TEST(TextNumbers, ParseNumberGrammar) {
    struct Case {
        std::string_view token;
        double want;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Digits on one side of the point are enough, and leading zeros do not mean octal. A value too
    // large for a double is still a number: "1e400" becomes infinity instead of failing.
    const std::vector<Case> good = {
        {"1", 1.0},          {"-0.25", -0.25},   {".5", 0.5},        {"3.", 3.0},
        {"1e-3", 1e-3},      {"2E+05", 2e5},     {"+7", 7.0},        {"+.5", 0.5},
        {"-.5e1", -5.0},     {"007", 7.0},       {"0.1", 0.1},       {"1e400", inf},
        {"-1e400", -inf},    {"inf", inf},       {"-Infinity", -inf}, {"+INF", inf},
        {"iNfInItY", inf},   {"1e308", 1e308},
    };
    for (const Case& c : good) {
        const auto got = parse_number(c.token);
        // Must be fatal, because the next line dereferences the optional.
        ASSERT_TRUE(got.has_value()) << c.token;
        // Exact equality is intended: the parser has to give the same nearest double as the C++
        // literal.
        EXPECT_EQ(*got, c.want) << c.token;
    }

    for (std::string_view token : {"nan", "NaN", "-nan", "+NAN"}) {
        const auto got = parse_number(token);
        ASSERT_TRUE(got.has_value()) << token;
        // NaN is unequal even to itself, so it cannot sit in the table above and needs its own
        // check.
        EXPECT_TRUE(std::isnan(*got)) << token;
    }

    // The whole token has to be a number. A trailing comma, a blank, an underscore or a hex prefix
    // spoils it, as does an exponent without digits. The last entry is a full-width digit one,
    // which does not count as a digit.
    for (std::string_view token : {"", "+", "-", ".", "+.", "e5", ".e5", "1e", "1e+", "1.5.2", "0x10", "1,5",
                                   "0.5,", "5abc", "abc", "in", "infinit", "infinityy", "nan(1)", "--5",
                                   "+-5", "-+5", "1 2", " 1", "1_000", "r:0", "1e5.0", "\xEF\xBC\x91"}) {
        EXPECT_EQ(parse_number(token), std::nullopt) << testing::PrintToString(std::string(token));
    }
}

TEST(TextNumbers, LiteralsBeyondTheRangeOfDouble) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string token;
        double want;
    };
    // Digits and exponent must be weighed together: "0.0000001e400" is 1e393, still too large, so
    // it is infinity. The twenty-digit exponents do not fit 64 bits and must saturate, since a
    // wrapped exponent could turn infinity into zero or the reverse.
    const std::vector<Case> cases = {
        {"1" + std::string(400, '0'), inf},
        {"-1" + std::string(400, '0') + ".5", -inf},
        {"0." + std::string(400, '0') + "1", 0.0},
        {"1e-400", 0.0},
        {"." + std::string(1000, '0') + "1e500", 0.0},   // 1e-501
        {"0.0000001e400", inf},
        {"1e99999999999999999999", inf},
        {"1e-99999999999999999999", 0.0},
        {"5e-324", 5e-324},                               // the smallest subnormal
    };
    for (const Case& c : cases) {
        const auto got = parse_number(c.token);
        // Some tokens run to more than a thousand characters, so the message shows only the first
        // forty.
        ASSERT_TRUE(got.has_value()) << c.token.substr(0, 40);
        EXPECT_EQ(*got, c.want) << c.token.substr(0, 40);
    }
    const auto negative_tiny = parse_number("-1e-400");
    ASSERT_TRUE(negative_tiny.has_value());
    EXPECT_EQ(*negative_tiny, 0.0);
    // Minus zero equals zero, so only the sign bit shows that the sign survived the underflow.
    EXPECT_TRUE(std::signbit(*negative_tiny));
}

TEST(TextNumbers, AppendNumbersSkipsOtherTokens) {
    struct Case {
        std::string line;
        std::vector<double> want;
    };
    // Tokens are separated by any blank, including U+00A0 and U+3000, and a token counts only as a
    // whole. Thus "0.5," is dropped because of its comma, while the 7 before the CR is kept.
    const std::vector<Case> cases = {
        {"", {}},
        {"   ", {}},
        {"0.25 0.75", {0.25, 0.75}},
        {"  r:0:c 1 -2.5 AhKh 3e2 0.5, 7\r", {1.0, -2.5, 300.0, 7.0}},
        {"\xC2\xA0" "1\xE3\x80\x80" "2\xEF\xBB\xBF 3", {1.0, 3.0}},  // BOM glues onto "2"
        {"ev oop: 41.5", {41.5}},
    };
    for (const Case& c : cases) {
        // The value already in the list must survive, which shows that the function appends and
        // does not clear.
        std::vector<double> out = {99.0};
        append_numbers(c.line, out);
        std::vector<double> want = {99.0};
        want.insert(want.end(), c.want.begin(), c.want.end());
        EXPECT_EQ(out, want) << testing::PrintToString(c.line);
    }
}

TEST(TextNumbers, NumbersOfKeepsLineOrder) {
    EXPECT_EQ(numbers_of({"1 2", "", "skip 3", "4"}), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_TRUE(numbers_of({}).empty());

    std::string big;
    for (int i = 0; i < 1326; ++i) big += std::to_string(i) + ".5 ";
    const auto numbers = numbers_of({big, big});
    ASSERT_EQ(numbers.size(), 2652u);
    // Each line holds 1326 numbers from 0.5 to 1325.5, so index 1325 is the last of the first line
    // and index 1326 starts the second.
    EXPECT_EQ(numbers[1325], 1325.5);
    EXPECT_EQ(numbers[1326], 0.5);
}

TEST(TextNumbers, ParseInt) {
    struct Case {
        std::string_view token;
        std::int64_t want;
    };
    // The lowest value has no positive counterpart in 64 bits, so parsing the digits first and
    // negating afterwards would overflow on it.
    const std::vector<Case> cases = {
        {"0", 0},
        {"42", 42},
        {"-7", -7},
        {"+7", 7},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_int(c.token), c.want) << c.token;

    // One step past either limit is refused and not clamped, unlike parse_number, which moves on
    // to infinity. Blanks around the digits are refused too.
    for (std::string_view token : {"9223372036854775808", "-9223372036854775809", "", "+", "-", "+-1", "--1",
                                   "1.0", "1e3", " 1", "1 ", "0x1", "12a"}) {
        EXPECT_EQ(parse_int(token), std::nullopt) << token;
    }
}

TEST(TextNumbers, FloatReprLikePython) {
    struct Case {
        double v;
        const char* want;
    };
    // The digits are the shortest that read back as the same double. Plain notation is used from
    // 0.0001 up to just below 1e16, and an exponent of at least two digits outside that range:
    // 9999999999999998.0 stays plain and 1e16 becomes "1e+16". Zero keeps its sign, NaN loses it.
    const std::vector<Case> cases = {
        {1.0, "1.0"},
        {100000.0, "100000.0"},
        {1e16, "1e+16"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {0.0025, "0.0025"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {0.3, "0.3"},
        {1.0 / 3, "0.3333333333333333"},
        {-2.5e-7, "-2.5e-07"},
        {12345.678, "12345.678"},
        {1.5e300, "1.5e+300"},
        {1.234567890123456e15, "1234567890123456.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-3.0, "-3.0"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(float_repr(c.v), c.want);
        // Both ways to print a double must agree, since lists and maps of values are built from
        // Repr.
        EXPECT_EQ(Repr::of(c.v), c.want);
    }
}

TEST(TextNumbers, FixedLikePrintf) {
    struct Case {
        double v;
        int decimals;
        const char* want;
    };
    // Rounding works on the exact binary value, and only true ties go to the even digit. 0.125 is
    // exact and gives "0.12", 0.375 gives "0.38", and 2.675 lies just below the tie and gives
    // "2.67". A negative value that rounds to zero keeps its minus sign.
    const std::vector<Case> cases = {
        {0.0, 6, "0.000000"},
        {-0.0, 4, "-0.0000"},
        {2.5, 0, "2"},  // half to even
        {3.5, 0, "4"},
        {-1.5, 0, "-2"},
        {0.125, 2, "0.12"},
        {0.375, 2, "0.38"},
        {1.005, 2, "1.00"},  // 1.005 is a bit below in binary
        {2.675, 2, "2.67"},
        {-0.0001, 2, "-0.00"},
        {123.456, 1, "123.5"},
        {1e20, 1, "100000000000000000000.0"},
        {0.1, 3, "0.100"},
        {std::numeric_limits<double>::quiet_NaN(), 2, "nan"},
        {std::numeric_limits<double>::infinity(), 2, "inf"},
        {-std::numeric_limits<double>::infinity(), 2, "-inf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fixed(c.v, c.decimals), c.want) << c.v << " " << c.decimals;
        // The prefix shows that append_fixed adds to the string and does not replace it.
        std::string out = "x=";
        append_fixed(out, c.v, c.decimals);
        EXPECT_EQ(out, std::string("x=") + c.want);
    }
    // The longest case: a sign, 309 digits, the point and two decimals make 313 characters, so a
    // small fixed buffer would not do.
    EXPECT_EQ(fixed(-1.7976931348623157e308, 2).size(), 1 + 309 + 3u);
}

// ---- notations ------------------------------------------------------------

TEST(TextQuote, LikePythonRepr) {
    struct Case {
        std::string in;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"", "''"},
        {"r:0:c", "'r:0:c'"},
        {"a'b", "\"a'b\""},
        {"a'b\"c", "'a\\'b\"c'"},
        {"\"x", "'\"x'"},
        {"C:\\Pio\\tree.cfr", "'C:\\\\Pio\\\\tree.cfr'"},
        {"t\tn\nr\r", "'t\\tn\\nr\\r'"},
        {std::string("\x00\x01\x1b\x1f\x7f", 5), "'\\x00\\x01\\x1b\\x1f\\x7f'"},
        {"\xC2\x80\xC2\x9F", "'\\x80\\x9f'"},
        {"\xC2\xA0\xC2\xAD", "'\\xa0\\xad'"},
        {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8F", "'\\u1680\\u2000\\u200f'"},
        {"\xE2\x80\xA8\xE2\x80\xAF\xE2\x81\x9F\xE2\x81\xA4", "'\\u2028\\u202f\\u205f\\u2064'"},
        {"\xE3\x80\x80\xEF\xBB\xBF", "'\\u3000\\ufeff'"},
        {"\xF3\xA0\x80\x81", "'\\U000e0001'"},
        {"\xE2\x86\x92 caf\xC3\xA9 \xF0\x9F\x98\x80", "'\xE2\x86\x92 caf\xC3\xA9 \xF0\x9F\x98\x80'"},
        {"bad \xFF\xE2\x80 bytes", "'bad \xFF\xE2\x80 bytes'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quote(c.in), c.want) << testing::PrintToString(c.in);
        EXPECT_EQ(Repr::of(std::string_view(c.in)), c.want);
    }
}

TEST(TextNotations, ListMapTupleAndValues) {
    EXPECT_EQ(list_repr({}), "[]");
    EXPECT_EQ(list_repr({"a"}), "['a']");
    // The kind of quote is chosen for each item on its own.
    EXPECT_EQ(list_repr({"r:0", "it's", ""}), "['r:0', \"it's\", '']");

    EXPECT_EQ(MapRepr().str(), "{}");
    MapRepr map;
    // Entries keep the order in which they were added, so zeta stays before alpha, and keys are
    // quoted by the same rule as values.
    map.add("zeta", Repr::of(std::int64_t{-3})).add("alpha", Repr::of(true)).add("q'", Repr::of(0.5));
    EXPECT_EQ(map.str(), "{'zeta': -3, 'alpha': True, \"q'\": 0.5}");

    EXPECT_EQ(tuple_repr({}), "()");
    // A tuple of one needs the trailing comma, as in Python. The items are already in notation and
    // go in unchanged, which is why None stays without quotes.
    EXPECT_EQ(tuple_repr({"1"}), "(1,)");
    EXPECT_EQ(tuple_repr({"1", "'a'", "None"}), "(1, 'a', None)");

    EXPECT_EQ(Repr::of(std::int64_t{0}), "0");
    EXPECT_EQ(Repr::of(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(Repr::of(false), "False");
}

// ---- JSON -----------------------------------------------------------------

using nlohmann::json;

TEST(TextJson, Truthiness) {
    struct Case {
        json v;
        bool want;
    };
    // Zero, null and anything empty are false. A string is judged by its length alone, so "false",
    // "0" and a single space are true, as is an array whose only item is 0. NaN is true because it
    // does not equal zero.
    const std::vector<Case> cases = {
        {nullptr, false},
        {false, false},
        {true, true},
        {0, false},
        {0u, false},
        {0.0, false},
        {-0.0, false},
        {"", false},
        {json::array(), false},
        {json::object(), false},
        {1, true},
        {-1, true},
        {18446744073709551615u, true},
        {0.001, true},
        {std::numeric_limits<double>::quiet_NaN(), true},
        {"false", true},
        {"0", true},
        {" ", true},
        {json::array({0}), true},
        {json::object({{"a", nullptr}}), true},
    };
    for (const Case& c : cases) EXPECT_EQ(json_truthy(c.v), c.want) << c.v.dump();
}

TEST(TextJson, ToFloat) {
    struct Case {
        json v;
        double want;
    };
    // Strings lose their blanks at both ends, wide ones included, and then follow the parse_number
    // grammar. Booleans count as 1 and 0. The largest unsigned value is rounded to the nearest
    // double.
    const std::vector<Case> cases = {
        {1.5, 1.5},
        {-3, -3.0},
        {18446744073709551615u, 18446744073709551615.0},
        {true, 1.0},
        {false, 0.0},
        {"2.5", 2.5},
        {" \t-1e3\n", -1000.0},
        {"\xC2\xA0" "7\xE3\x80\x80", 7.0},
        {"+.5", 0.5},
        {"-inf", -std::numeric_limits<double>::infinity()},
    };
    for (const Case& c : cases) EXPECT_EQ(json_to_float(c.v), c.want) << c.v.dump();
    EXPECT_TRUE(std::isnan(json_to_float(" NaN ")));

    try {
        json_to_float("abc");
        // Reached only if nothing was thrown; without it a missing exception would let the test
        // pass.
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "could not convert string to float: 'abc'");
    }
    try {
        json_to_float(json::array({1}));
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        // The message names the Python type, so a JSON array appears as 'list'.
        EXPECT_STREQ(e.what(), "float() argument must be a string or a real number, not 'list'");
    }
    // A byte-order mark is not a blank, so it is not stripped and spoils the number behind it.
    for (const json& bad : {json(""), json(" "), json("1,5"), json("0x10"), json("\xEF\xBB\xBF" "1"), json(nullptr),
                            json::object()}) {
        EXPECT_THROW(json_to_float(bad), std::invalid_argument) << bad.dump();
    }
}

TEST(TextJson, ToWhole) {
    struct Case {
        json v;
        std::int64_t want;
    };
    // Fractions are cut toward zero, so -1.5 gives -1 and -0.9 gives 0. The double for the lowest
    // value is exactly minus two to the 63rd, which still fits.
    const std::vector<Case> cases = {
        {60, 60},
        {-5, -5},
        {60.9, 60},
        {-1.5, -1},
        {-0.9, 0},
        {9223372036854775807u, INT64_MAX},
        {-9223372036854775807.0 - 1.0, INT64_MIN},
        {true, 1},
        {false, 0},
        {"60", 60},
        {" +60 \r\n", 60},
        {"-0", 0},
        {"\xE2\x80\x83" "12\xC2\x85", 12},
    };
    for (const Case& c : cases) EXPECT_EQ(json_to_whole(c.v), c.want) << c.v.dump();

    // A string has to be a whole number by itself: "60.5" fails although the number 60.9 is
    // accepted. The long run of nines ending in x is malformed as well as too large, and the
    // malformed part decides the exception.
    for (const json& bad : {json("60.5"), json(""), json("1e3"), json("abc"), json("6 0"),
                            json("99999999999999999999x"), json(nullptr),
                            json::array(), json::object(), json(std::numeric_limits<double>::quiet_NaN())}) {
        EXPECT_THROW(json_to_whole(bad), std::invalid_argument) << bad.dump();
    }
    // Well-formed values that do not fit 64 bits signed. As a double, INT64_MAX rounds up to
    // 9223372036854775808, so a range check must exclude that value and not merely compare with
    // "not greater".
    for (const json& big : {json(9223372036854775808u), json(18446744073709551615u), json(1e19), json(-1e19),
                            json(9223372036854775808.0), json(std::numeric_limits<double>::infinity()),
                            json("9223372036854775808"), json("-9223372036854775809")}) {
        EXPECT_THROW(json_to_whole(big), std::out_of_range) << big.dump();
    }
    try {
        json_to_whole("60.5");
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: '60.5'");
    }
}

}  // namespace
}  // namespace qm::text
