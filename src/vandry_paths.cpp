#include "vandry_paths.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "app_runtime.h"
#include "common/fs.h"
#include "platform/platform.h"
#include "text/text.h"

namespace qm {

namespace winpath {

namespace {

constexpr char kSep = '\\';

bool is_drive_colon(std::string_view p) noexcept { return p.size() >= 2 && p[1] == ':'; }

std::size_t find_sep(std::string_view p, std::size_t from) {
    for (std::size_t i = from; i < p.size(); ++i) {
        if (is_sep(p[i])) return i;
    }
    return std::string_view::npos;
}

// Path components between separators, empty ones dropped.
std::vector<std::string_view> components(std::string_view tail) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= tail.size(); ++i) {
        if (i == tail.size() || is_sep(tail[i])) {
            if (i > start) out.push_back(tail.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// ---- case folding over UTF-8 ----

char32_t small_letter(char32_t c) noexcept {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c < 0xC0) return c;
    if (c <= 0xDE) return c == 0xD7 ? c : c + 32;  // Latin-1 capitals, not the multiplication sign
    if (c >= 0x100 && c <= 0x137) return (c % 2 == 0 && c != 0x130) ? c + 1 : c;
    if (c >= 0x139 && c <= 0x148) return c % 2 == 1 ? c + 1 : c;
    if (c >= 0x14A && c <= 0x177) return c % 2 == 0 ? c + 1 : c;
    if (c == 0x178) return 0xFF;
    if (c >= 0x179 && c <= 0x17E) return c % 2 == 1 ? c + 1 : c;
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    return c;
}

// Decodes a well-formed two-byte UTF-8 sequence at `s[i]`; returns its
// length, or 0 when the bytes there are not one.
std::size_t decode_two_byte(std::string_view s, std::size_t i, char32_t& out) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0xC2 || b0 > 0xDF || i + 1 >= s.size()) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if ((b1 & 0xC0) != 0x80) return 0;
    out = (char32_t(b0 & 0x1F) << 6) | char32_t(b1 & 0x3F);
    return 2;
}

void append_two_byte(std::string& out, char32_t c) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
}

}  // namespace

std::string fold_case(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size();) {
        const char ch = path[i];
        if (static_cast<unsigned char>(ch) < 0x80) {
            out += ch == '/' ? kSep : static_cast<char>(small_letter(static_cast<unsigned char>(ch)));
            ++i;
            continue;
        }
        // Every letter folded here lies below U+0800, so only two-byte
        // sequences can change; all other bytes are copied as they are.
        char32_t c = 0;
        if (const std::size_t n = decode_two_byte(path, i, c)) {
            append_two_byte(out, small_letter(c));
            i += n;
        } else {
            out += ch;
            ++i;
        }
    }
    return out;
}

Parts split_root(std::string_view p) {
    const bool sep0 = !p.empty() && is_sep(p[0]);
    if (sep0 && p.size() >= 2 && is_sep(p[1])) {
        // A network share \\server\share, or a device path \\?\..., \\.\...;
        // \\?\UNC\server\share counts as the share.
        std::string upper;
        for (char c : p.substr(0, 8)) upper += is_sep(c) ? kSep : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const std::size_t start = upper == "\\\\?\\UNC\\" ? 8 : 2;
        const std::size_t index = find_sep(p, start);
        if (index == std::string_view::npos) return {std::string(p), "", ""};
        const std::size_t index2 = find_sep(p, index + 1);
        if (index2 == std::string_view::npos) return {std::string(p), "", ""};
        return {std::string(p.substr(0, index2)), std::string(p.substr(index2, 1)), std::string(p.substr(index2 + 1))};
    }
    if (sep0) return {"", std::string(p.substr(0, 1)), std::string(p.substr(1))};
    if (is_drive_colon(p)) {
        if (p.size() >= 3 && is_sep(p[2])) return {std::string(p.substr(0, 2)), std::string(p.substr(2, 1)), std::string(p.substr(3))};
        return {std::string(p.substr(0, 2)), "", std::string(p.substr(2))};
    }
    return {"", "", std::string(p)};
}

bool is_absolute(std::string_view p) noexcept {
    if (p.size() >= 3 && p[1] == ':' && is_sep(p[2])) return true;
    return p.size() >= 2 && is_sep(p[0]) && is_sep(p[1]);
}

std::string join_all(std::string_view first, const std::vector<std::string_view>& rest) {
    Parts result = split_root(first);
    for (std::string_view part : rest) {
        Parts p = split_root(part);
        if (!p.root.empty()) {
            // A rooted component: keep the current drive unless it names one.
            if (!p.drive.empty() || result.drive.empty()) result.drive = p.drive;
            result.root = p.root;
            result.tail = p.tail;
            continue;
        }
        if (!p.drive.empty() && p.drive != result.drive) {
            if (fold_case(p.drive) != fold_case(result.drive)) {
                result = p;  // another drive: the path so far is dropped
                continue;
            }
            result.drive = p.drive;  // the same drive spelt in another case
        }
        if (!result.tail.empty() && !is_sep(result.tail.back())) result.tail += kSep;
        result.tail += p.tail;
    }
    // A share followed by a relative tail still needs its separator.
    if (!result.tail.empty() && result.root.empty() && !result.drive.empty() && result.drive.back() != ':' &&
        !is_sep(result.drive.back())) {
        return result.drive + kSep + result.tail;
    }
    return result.drive + result.root + result.tail;
}

std::string normalize(std::string_view path) {
    std::string unified(path);
    for (char& c : unified) {
        if (c == '/') c = kSep;
    }
    const Parts parts = split_root(unified);
    std::vector<std::string_view> kept;
    for (std::string_view comp : components(parts.tail)) {
        if (comp == ".") continue;
        if (comp == "..") {
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
                continue;
            }
            if (!parts.root.empty()) continue;  // nothing above a root
        }
        kept.push_back(comp);
    }
    std::string out = parts.drive + parts.root;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out += kSep;
        out += kept[i];
    }
    if (out.empty()) out = ".";
    return out;
}

namespace {

std::string full_path_with(std::string_view path, const std::function<std::string()>& current_dir) {
    if (is_absolute(path)) return normalize(path);
    const Parts parts = split_root(path);
    if (!parts.drive.empty() && parts.root.empty()) {
        // "D:x": against the current folder when it lies on that drive, else
        // against the drive's root (no per-drive current folder is kept).
        const std::string cwd = current_dir();
        if (fold_case(split_root(cwd).drive) == fold_case(parts.drive)) return normalize(join(cwd, path));
        return normalize(parts.drive + kSep + parts.tail);
    }
    return normalize(join(current_dir(), path));
}

}  // namespace

std::string full_path(std::string_view path, std::string_view current_dir) {
    return full_path_with(path, [current_dir] { return std::string(current_dir); });
}

std::optional<std::string> relative_inside(std::string_view base_full, std::string_view full) {
    const Parts base = split_root(base_full);
    const Parts value = split_root(full);
    if (fold_case(base.drive) != fold_case(value.drive)) {
        throw DriveMismatch("path is on mount '" + value.drive + "', start on mount '" + base.drive + "'");
    }
    if (base.root.empty() != value.root.empty()) throw DriveMismatch("can't mix absolute and relative paths");
    const auto base_comps = components(base.tail);
    const auto value_comps = components(value.tail);
    if (base_comps.size() > value_comps.size()) return std::nullopt;
    for (std::size_t i = 0; i < base_comps.size(); ++i) {
        if (fold_case(base_comps[i]) != fold_case(value_comps[i])) return std::nullopt;
    }
    if (base_comps.size() == value_comps.size()) return ".";
    std::string rel;
    for (std::size_t i = base_comps.size(); i < value_comps.size(); ++i) {
        if (!rel.empty()) rel += '/';
        rel += value_comps[i];
    }
    return rel;
}

}  // namespace winpath

std::string current_folder() { return path_text(std::filesystem::current_path()); }

// ---- installation folder ----------------------------------------------------

const std::string& SOURCE_ROOT() {
    static const std::string root = program_dir();
    return root;
}

const std::string& CONFIG_FILE() {
    static const std::string file = winpath::join(SOURCE_ROOT(), "installation.json");
    return file;
}

std::string validate_installation_dir(std::string_view /*folder*/) { return SOURCE_ROOT(); }

std::string installation_dir_from(std::string_view config_file, std::string_view source_root) {
    // The file's choice is read but never followed: the installation is the
    // program folder. A file that is missing or malformed is no error.
    try {
        std::ifstream in(fs_path(platform::native_path(config_file)), std::ios::binary);
        if (in) {
            const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            const nlohmann::json data = nlohmann::json::parse(content);
            if (data.is_object()) (void)data.value("installation_folder", nlohmann::json("."));
        }
    } catch (const std::exception&) {
    }
    return std::string(source_root);
}

std::string get_installation_dir() { return installation_dir_from(CONFIG_FILE(), SOURCE_ROOT()); }

std::string installation_path_of(const std::vector<std::string_view>& parts) {
    return winpath::join_all(get_installation_dir(), parts);
}

std::string save_installation_dir(std::string_view folder) { return validate_installation_dir(folder); }

// ---- report manifests -------------------------------------------------------

namespace {

// Calls `rewrite` for each node path value ("dir", "report", "full" of every
// node, in order) that is true in the JSON sense; raises for every shape the
// rewriting cannot walk.
void for_each_node_path(nlohmann::json& manifest, const std::function<void(nlohmann::json&)>& rewrite) {
    if (!manifest.is_object()) {
        throw ManifestAttributeError(std::string("manifest is ") + manifest.type_name() + ", not an object: it has no \"nodes\"");
    }
    const auto nodes_it = manifest.find("nodes");
    if (nodes_it == manifest.end()) return;
    nlohmann::json& nodes = *nodes_it;
    if (nodes.is_string() || nodes.is_object()) {
        // Walking a text (its characters) or an object (its keys) yields
        // texts, which are no nodes; an empty one yields nothing.
        const bool empty = nodes.is_string() ? nodes.get_ref<const std::string&>().empty() : nodes.empty();
        if (!empty) throw ManifestAttributeError("a node is string, not an object");
        return;
    }
    if (!nodes.is_array()) throw ManifestTypeError(std::string("\"nodes\" is ") + nodes.type_name() + ", not a sequence");
    for (nlohmann::json& node : nodes) {
        if (!node.is_object()) throw ManifestAttributeError(std::string("a node is ") + node.type_name() + ", not an object");
        for (const char* key : {"dir", "report", "full"}) {
            const auto it = node.find(key);
            if (it == node.end() || !text::json_truthy(*it)) continue;
            if (!it->is_string()) {
                throw ManifestTypeError(std::string("node \"") + key + "\" is " + it->type_name() + ", not a path");
            }
            rewrite(*it);
        }
    }
}

std::function<std::string()> current_dir_source(const std::optional<std::string>& current_dir) {
    if (current_dir) return [dir = *current_dir] { return dir; };
    return current_folder;
}

}  // namespace

nlohmann::json resolve_report_manifest(const nlohmann::json& data, std::string_view folder,
                                       const std::optional<std::string>& current_dir) {
    nlohmann::json copy = data;
    const auto cwd = current_dir_source(current_dir);
    for_each_node_path(copy, [&](nlohmann::json& value) {
        const std::string& path = value.get_ref<const std::string&>();
        if (winpath::is_absolute(path)) return;
        value = winpath::full_path_with(winpath::join(folder, path), cwd);
    });
    return copy;
}

nlohmann::json portable_report_manifest(const nlohmann::json& data, std::string_view folder,
                                        const std::optional<std::string>& current_dir) {
    nlohmann::json copy = data;
    const auto cwd = current_dir_source(current_dir);
    const std::string base = winpath::full_path_with(folder, cwd);
    for_each_node_path(copy, [&](nlohmann::json& value) {
        const std::string full = winpath::full_path_with(value.get_ref<const std::string&>(), cwd);
        try {
            if (auto rel = winpath::relative_inside(base, full)) value = *rel;
        } catch (const winpath::DriveMismatch&) {
            // Another drive or share: the stored value stays as it was.
        }
    });
    return copy;
}

// ---- launcher batch file ----------------------------------------------------

std::string relay_batch(std::string_view solver_exe) {
    // Delayed expansion is off (line 2), so inside double quotes only "%"
    // still means something to cmd.
    const auto quote = [](std::string_view value) {
        std::string out = "\"";
        for (char c : value) {
            if (c == '%') out += '%';
            out += c;
        }
        out += '"';
        return out;
    };
    const std::string command = quote(relay_program()) + " " + quote(solver_exe) + "\n";
    // cmd reads a batch file in the console's code page, which would garble
    // the UTF-8 of any other character; it switches for the lines after chcp.
    const bool ascii = std::all_of(command.begin(), command.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return std::string("@echo off\nsetlocal DisableDelayedExpansion\n") + (ascii ? "" : "chcp 65001 >nul\n") + command;
}

}  // namespace qm
