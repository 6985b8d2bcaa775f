// Talking to a child process of a test: bytes through its pipes and its
// arguments, hex-encoded where they must pass any code page unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace qm::test {

inline std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string unhex(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    }
    return out;
}

// One line of a child's output, without its line end; nullopt at the end.
inline std::optional<std::string> read_line(platform::ByteReader& reader) {
    std::string line;
    char c = 0;
    while (reader.read(&c, 1) == 1) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        line += c;
    }
    if (line.empty()) return std::nullopt;
    return line;
}

}  // namespace qm::test
