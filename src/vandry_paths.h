// Paths that must not depend on the folder a program of the product is
// started from: the installation folder, the rewriting of the file paths in a
// saved report's manifest (full for use, relative for storage), and the text
// of the launcher batch file.
//
// Paths follow Windows rules on every platform: drive letters, "\" as the
// separator with "/" accepted too, letter case not significant. The rules
// below are pure functions on text, so they give the same results on Linux
// as on Windows; where a rule needs the current folder it takes it as a
// parameter.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm {

// ---- Windows path rules on text ---------------------------------------------

namespace winpath {

inline constexpr bool is_sep(char c) noexcept { return c == '\\' || c == '/'; }

// A path cut into its drive ("C:", "\\server\share" or empty), its root
// ("\", "/" or empty) and the rest, each in the path's own spelling.
struct Parts {
    std::string drive;
    std::string root;
    std::string tail;
};
Parts split_root(std::string_view path);

// A drive and its root ("C:\", "C:/") or two separators at the start (a
// network or device path). "\x" and "C:x" are not absolute.
bool is_absolute(std::string_view path) noexcept;

// The Windows joining rule: a "\" goes between two components unless the text
// so far ends in a separator or is a bare drive; a component with a root
// restarts at the root of the current drive; one that names another drive
// restarts the whole path.
std::string join_all(std::string_view first, const std::vector<std::string_view>& rest);
template <class... Rest>
std::string join(std::string_view first, const Rest&... rest) {
    return join_all(first, {std::string_view(rest)...});
}

// "/" becomes "\", doubled separators collapse, "." components go and ".."
// removes the component before it (at a root it goes too). The path is not
// made absolute; an empty result is ".".
std::string normalize(std::string_view path);

// The full-path rule: a path that is not absolute is taken against
// `current_dir` (a root-only path against its drive; a drive-relative path on
// another drive against that drive's root), then normalised.
std::string full_path(std::string_view path, std::string_view current_dir);

// Raised when two paths lie on different drives or network shares (or only
// one of them has a root), so that one cannot be expressed relative to the
// other.
class DriveMismatch : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Case-blind, "/" and "\" alike: the path of `full` relative to `base_full`,
// with "/" between components ("." for the base itself), when `full` lies
// inside `base_full` by whole components; nullopt when it lies outside. Both
// should be results of full_path. Raises DriveMismatch.
std::optional<std::string> relative_inside(std::string_view base_full, std::string_view full);

// Letter case folded the way path comparison ignores it: ASCII, Latin-1,
// Latin Extended-A, Greek and Cyrillic capitals become small; "/" becomes "\".
std::string fold_case(std::string_view path);

}  // namespace winpath

// The platform's current folder as text (the default of the functions below).
std::string current_folder();

// ---- installation folder ----------------------------------------------------

// The program folder (the folder of the running program file, links
// resolved), fixed at first use.
const std::string& SOURCE_ROOT();
// SOURCE_ROOT joined with "installation.json". Read, never written.
const std::string& CONFIG_FILE();

// The installation folder is always the program folder: `folder` is not
// looked at.
std::string validate_installation_dir(std::string_view folder);

// Reads CONFIG_FILE afresh at every call and returns SOURCE_ROOT; a missing,
// unreadable or malformed file changes nothing and raises nothing.
std::string get_installation_dir();
// The same for a given installation file and program folder (for tests).
std::string installation_dir_from(std::string_view config_file, std::string_view source_root);

// The installation folder joined with each part in turn by the Windows rule.
std::string installation_path_of(const std::vector<std::string_view>& parts);
template <class... Parts>
std::string installation_path(const Parts&... parts) {
    return installation_path_of({std::string_view(parts)...});
}

// Returns validate_installation_dir(folder); writes nothing.
std::string save_installation_dir(std::string_view folder);

// ---- report manifests -------------------------------------------------------

// The manifest's shape is wrong where a node object was expected: `data` is
// not an object, or "nodes" yields something that is not an object.
class ManifestAttributeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A value has the wrong type: "nodes" is null, a boolean or a number, or a
// path value that is true in the JSON sense is not text.
class ManifestTypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A new manifest in which every relative "dir", "report" and "full" of the
// nodes is joined to `folder` and made full (against the current folder if
// still relative). Absolute values, values false in the JSON sense and absent
// keys stay as they are. `data` is never changed; errors of the manifest's
// shape escape (ManifestAttributeError, ManifestTypeError). `current_dir`
// defaults to the platform's current folder, asked only when needed.
nlohmann::json resolve_report_manifest(const nlohmann::json& data, std::string_view folder,
                                       const std::optional<std::string>& current_dir = std::nullopt);

// A new manifest in which every node path that lies inside `folder` (both
// made full; a relative value against the current folder, not `folder`) is
// stored relative to it with "/"; paths outside it, also on another drive,
// stay exactly as they were. Same errors and the same `data` guarantee as
// resolve_report_manifest.
nlohmann::json portable_report_manifest(const nlohmann::json& data, std::string_view folder,
                                        const std::optional<std::string>& current_dir = std::nullopt);

// ---- launcher batch file ----------------------------------------------------

// "@echo off", "setlocal DisableDelayedExpansion", then the quoted relay
// program and the quoted `solver_exe`, each line ended by "\n". Quoting
// doubles every "%"; with delayed expansion off nothing else needs escaping
// inside the quotes. When that last line holds a character outside ASCII,
// "chcp 65001 >nul" comes before it, so that cmd reads it as UTF-8.
std::string relay_batch(std::string_view solver_exe);

}  // namespace qm
