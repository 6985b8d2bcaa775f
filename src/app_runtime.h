// What every program of the product knows about its own files and processes:
// the program folder, the two program file names, the per-user data folder's
// name, the named mutexes that say "a program of the product is running",
// the command line of a turn-pruning worker and the window title.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Name of the per-user data folder.
inline constexpr std::string_view DATA_FOLDER = "Quillmere";
// File name of the graphical program (which also runs as a pruning worker).
inline constexpr std::string_view APP_PROGRAM = "Quillmere.exe";
// File name of this relay.
inline constexpr std::string_view RELAY_PROGRAM = "QuillmereRelay.exe";

// The set-up looks for these to tell that a program of the product is
// running; the second lies in the machine-wide namespace of Windows.
inline const std::vector<std::string> RUNNING_MUTEXES = {"Quillmere.Running", "Global\\Quillmere.Running"};

// How many mutex handles announce_running has obtained so far; the handles
// themselves stay with the platform layer until the process ends.
extern std::size_t _held;

// Takes a handle on each named mutex in order (a refused name is passed
// over) and returns how many handles are held in all.
std::size_t announce_running(const std::vector<std::string>& names = RUNNING_MUTEXES);

// The folder that holds the running program file: a full path with links
// resolved. Worked out afresh at every call.
std::string program_dir();
// program_dir() joined with APP_PROGRAM / RELAY_PROGRAM by the native
// separator, whether or not the file exists.
std::string app_program();
std::string relay_program();

// A turn-pruning worker is the graphical program itself, started with
// "--worker" and the file that describes its job. `engine_file` is not used.
std::vector<std::string> worker_command(std::string_view engine_file, std::string_view spec_path);

// "Quillmere " and the version's text form.
std::string window_title(std::string_view version);
inline std::string window_title(const char* version) { return window_title(std::string_view(version)); }
std::string window_title(bool version);  // "True" / "False"
std::string window_title(double version);
template <std::integral T>
std::string window_title(T version) {
    return window_title(std::string_view(std::to_string(version)));
}

}  // namespace qm
