// Small checks for reading scenario files: a misspelt key in a test's
// scenario should fail loudly instead of being ignored.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::stand_in::json_util {

inline void check_keys(const nlohmann::json& obj, std::initializer_list<std::string_view> known, std::string_view what) {
    if (!obj.is_object()) throw std::runtime_error(std::string(what) + " must be an object: " + obj.dump());
    for (const auto& item : obj.items()) {
        if (std::find(known.begin(), known.end(), item.key()) == known.end())
            throw std::runtime_error("unknown key \"" + item.key() + "\" in " + std::string(what));
    }
}

// Sets `field` from obj[key] when the key is there; keeps the default otherwise.
template <class T>
void take(const nlohmann::json& obj, const char* key, T& field) {
    if (obj.contains(key)) field = obj[key].get<T>();
}

template <class T>
void take(const nlohmann::json& obj, const char* key, std::optional<T>& field) {
    if (obj.contains(key)) field = obj[key].get<T>();
}

// A list of texts, or one text as a one-line list.
inline std::vector<std::string> lines_of(const nlohmann::json& v, std::string_view what) {
    if (v.is_string()) return {v.get<std::string>()};
    if (!v.is_array()) throw std::runtime_error(std::string(what) + " must be a list of texts");
    std::vector<std::string> lines;
    for (const auto& line : v) {
        if (!line.is_string()) throw std::runtime_error(std::string(what) + " must hold texts only");
        lines.push_back(line.get<std::string>());
    }
    return lines;
}

}  // namespace qm::stand_in::json_util
