// UTF-8 texts to and from std::filesystem paths (wide on Windows).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qm {

inline std::filesystem::path fs_path(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string path_text(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

}  // namespace qm
