// Line splitting: a byte stream cut into chunks anywhere (a CR LF pair cut
// in two included) gives the lines of the whole text, and both agree with a
// plain splitter; line breaks replaced give the same lines.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

#include "reference.h"
#include "text/text.h"

namespace {

using qm::fuzz::shown;
using Lines = std::vector<std::string>;

// Lines end at LF, CR or CR LF; an unterminated rest is a last line.
Lines plain_lines(std::string_view s) {
    Lines lines;
    std::string current;
    bool pending = false;  // characters since the last line end
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' || s[i] == '\n') {
            lines.push_back(current);
            current.clear();
            pending = false;
            if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            current += s[i];
            pending = true;
        }
    }
    if (pending) lines.push_back(current);
    return lines;
}

Lines split_in_chunks(std::string_view s, const std::vector<std::size_t>& cuts) {
    qm::text::LineSplitter splitter;
    Lines lines;
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        splitter.feed(s.substr(from, cut - from), lines);  // empty chunks too
        from = cut;
    }
    splitter.feed(s.substr(from), lines);
    if (auto rest = splitter.finish()) {
        FUZZ_CHECK(!rest->empty(), "finish() gives no empty rest");
        lines.push_back(std::move(*rest));
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<std::size_t> cuts(in.ConsumeIntegralInRange<std::size_t>(0, 16));
    for (std::size_t& c : cuts) c = in.ConsumeIntegral<std::uint16_t>();
    const std::string text = in.ConsumeRemainingBytesAsString();
    for (std::size_t& c : cuts) c = text.empty() ? 0 : c % (text.size() + 1);
    std::sort(cuts.begin(), cuts.end());

    const Lines expected = plain_lines(text);
    const Lines whole = split_in_chunks(text, {});
    FUZZ_CHECK(whole == expected, "whole text splits as the plain splitter does",
          shown(text) + " gave " + shown(whole) + ", expected " + shown(expected));
    const Lines chunked = split_in_chunks(text, cuts);
    FUZZ_CHECK(chunked == expected, "chunks split as the whole text does", shown(text) + " gave " + shown(chunked));
    for (const std::string& line : chunked) {
        FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos, "no line holds a line end", shown(line));
    }

    const std::string with_lf = qm::text::replace_line_breaks(text, "\n");
    FUZZ_CHECK(plain_lines(with_lf) == expected, "line breaks replaced by LF keep the lines", shown(with_lf));
    std::string without = text;
    without.erase(std::remove_if(without.begin(), without.end(), [](char c) { return c == '\r' || c == '\n'; }),
                  without.end());
    FUZZ_CHECK(qm::text::replace_line_breaks(text, "") == without, "line breaks replaced by nothing drop them");
    return 0;
}
