// The installer program as a user runs it: against a PioSOLVER folder it
// writes the launcher batch file and the plugin menu file, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "app_runtime.h"
#include "common/fs.h"
#include "platform/platform.h"
#include "support/child_io.h"
#include "support/links.h"
#include "support/relay_harness.h"
#include "text/text.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::hex;
using test::read_line;
using test::TempDir;
using test::unhex;

struct SetupRun {
    int exit_code;
    std::string out;  // carriage returns removed (text mode on Windows)
    std::string err;
};

SetupRun run_setup_program(const fs::path& program, const std::vector<std::string>& args, const std::string& input = "") {
    TempDir err_dir;
    platform::ProcessOptions options;
    options.executable = path_text(program);
    options.args = args;
    options.stderr_path = path_text(err_dir / "stderr.txt");
    const auto process = platform::start_process(options);
    if (!input.empty()) process->stdin_pipe().write(input);
    process->close_stdin();
    std::string out;
    char buffer[4096];
    const auto reader = process->stdout_pipe();
    while (const std::size_t n = reader->read(buffer, sizeof buffer)) out.append(buffer, n);
    const int code = process->wait();
    out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
    return {code, out, test::read_file(err_dir / "stderr.txt")};
}

// A PioSOLVER folder holding an empty stand-in executable.
class SetupProgram : public ::testing::Test {
protected:
    void SetUp() override { use_folder(solver.path()); }

    // Installs into `dir` from now on (made, with its executable, if need be).
    void use_folder(const fs::path& dir) {
        fs::create_directories(dir);
        test::write_file(dir / "PioSOLVER3.exe", "");
        dir_ = dir;
        folder = path_text(dir);
        std::replace(folder.begin(), folder.end(), '/', '\\');
    }

    // `utf8_switch`: the batch file switches cmd to UTF-8 first.
    void expect_installed(const std::string& relay, bool utf8_switch = false) const {
        const std::string exe = folder + "\\PioSOLVER3.exe";
        const std::string bat = folder + "\\Quill_Mere.bat";
        EXPECT_EQ(test::read_file(dir_ / "Quill_Mere.bat"), "@echo off\r\nsetlocal DisableDelayedExpansion\r\n" +
                                                               std::string(utf8_switch ? "chcp 65001 >nul\r\n" : "") +
                                                               "\"" + relay + "\" \"" + exe + "\"\r\n");
        EXPECT_EQ(test::read_file(dir_ / "Plugins" / "Quill_Mere.txt"),
                  "Quill_Mere|Tree Pruning|1 Size Optimal;quill_mere_prune_1size\r\n"
                  "Quill_Mere|Tree Pruning|2 Size Optimal;quill_mere_prune_2sizes\r\n"
                  "Quill_Mere|Tree Pruning|3 Size Optimal;quill_mere_prune_3sizes\r\n"
                  "Quill_Mere|Tree Pruning - all runouts|1 Size Optimal;quill_mere_prune_allrunouts\r\n"
                  "Quill_Mere|Tree Pruning - all runouts|2 Size Optimal;quill_mere_prune_2sizes_allrunouts\r\n"
                  "Quill_Mere|Tree Pruning - all runouts|3 Size Optimal;quill_mere_prune_3sizes_allrunouts\r\n"
                  "Quill_Mere|Connect to Quill_Mere;$connect " + bat + "\r\n" +
                  "Quill_Mere|Disconnect from Quill_Mere;$connect " + exe + "\r\n");
    }

    // The messages that name the files written (the unit tests check every line).
    void expect_reported(const std::string& out) const {
        for (const std::string& line : {"Created: " + folder + "\\Plugins\\Quill_Mere.txt\n",
                                        "Created: " + folder + "\\Quill_Mere.bat\n", std::string("Setup completed.\n"),
                                        "  Log: " + folder + "\\Quill_Mere_logs\\\n"}) {
            EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
        }
    }

    TempDir solver;
    fs::path dir_;       // the solver folder in use
    std::string folder;  // the same with Windows separators
};

TEST_F(SetupProgram, WritesBothFilesForTheFolderGivenAsItsArgument) {
    const SetupRun run = run_setup_program(test::built_program("QuillmereSetup"), {solver.str()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    expect_reported(run.out);
    // The relay is the one built beside this test, in the same folder as the installer.
    expect_installed(relay_program());
}

TEST_F(SetupProgram, AsksForTheFolderWhenNoneIsGiven) {
    const SetupRun run = run_setup_program(test::built_program("QuillmereSetup"), {}, "  \"" + solver.str() + "\"  \n");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("PioSolver3 folder path (e.g. E:\\PioSolver3): Created: ")) << run.out;
    expect_reported(run.out);
    expect_installed(relay_program());
}

TEST_F(SetupProgram, EndOfInputAtThePromptExitsWithOneAndAMessageAndWritesNothing) {
    const SetupRun run = run_setup_program(test::built_program("QuillmereSetup"), {});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "PioSolver3 folder path (e.g. E:\\PioSolver3): \n");
    EXPECT_NE(run.err.find("QuillmereSetup: no answer given"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(solver.path() / "Plugins"));
}

TEST_F(SetupProgram, MoreThanOneArgumentShowsUsageAndWritesNothing) {
    const SetupRun run = run_setup_program(test::built_program("QuillmereSetup"), {solver.str(), "extra"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Usage: QuillmereSetup.exe [PioSolver folder]"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(solver.path() / "Plugins"));
}

// A script must not see success where nothing was installed.
TEST_F(SetupProgram, AnErrorLineMeansExitCodeOneAndNothingInstalled) {
    const fs::path no_solver = solver.path() / "no_solver";
    fs::create_directory(no_solver);
    const std::string folder_prompt = "PioSolver3 folder path (e.g. E:\\PioSolver3): ";
    const struct {
        std::vector<std::string> args;
        std::string input;
        std::string out;
    } cases[] = {
        {{path_text(solver.path() / "missing")}, "", "ERROR: folder not found: " + folder + "\\missing\n"},
        {{}, path_text(solver.path() / "missing") + "\n", folder_prompt + "ERROR: folder not found: " + folder + "\\missing\n"},
        {{folder + "\\Pio\"Solver"}, "", "ERROR: folder path must not contain a double quote: " + folder + "\\Pio\"Solver\n"},
        {{path_text(no_solver)}, "\"Pio Solver.exe\"\n",
         "PioSolver executable name: ERROR: executable name must not contain a double quote: \"Pio Solver.exe\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        const SetupRun run = run_setup_program(test::built_program("QuillmereSetup"), c.args, c.input);
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_FALSE(fs::exists(solver.path() / "Plugins"));
        EXPECT_FALSE(fs::exists(no_solver / "Plugins"));
    }
}

// Letters outside ASCII: é, Å and ö are in every Western code page, Ł and ź in
// none of them.
const char* const kLatin1Name = "caf\xc3\xa9 \xc3\x85ngstr\xc3\xb6m";
const char* const kBeyondLatin1Name = "\xc5\x81\xc3\xb3" "d\xc5\xba";

// Typed through a pipe, the answer comes in the code page of the console the
// installer runs in (on Windows; elsewhere in UTF-8), and the folder it
// names is installed into like any other; the messages to the pipe are UTF-8.
TEST_F(SetupProgram, AFolderNamedOutsideAsciiAnsweredThroughAPipe) {
    use_folder(solver.path() / fs_path(kLatin1Name));
    std::string typed = folder + "\n";
#ifdef _WIN32
    // The installer shares the test runner's console or, without one, gets a
    // console of its own, which starts in the OEM code page.
    const UINT code_page = ::GetConsoleCP() != 0 ? ::GetConsoleCP() : ::GetOEMCP();
    const std::wstring wide = fs_path(typed).wstring();
    BOOL lossy = FALSE;
    typed.assign(static_cast<std::size_t>(::WideCharToMultiByte(code_page, 0, wide.data(), static_cast<int>(wide.size()),
                                                                nullptr, 0, nullptr,
                                                                code_page == CP_UTF8 ? nullptr : &lossy)),
                 '\0');
    ASSERT_FALSE(lossy) << "code page " << code_page << " cannot hold " << folder;
    ::WideCharToMultiByte(code_page, 0, wide.data(), static_cast<int>(wide.size()), typed.data(),
                          static_cast<int>(typed.size()), nullptr, nullptr);
#endif
    const SetupRun run = run_setup_program(test::built_program("QuillmereSetup"), {}, typed);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    expect_reported(run.out);
    expect_installed(relay_program(), true);
}

// Started through a link to the program file, or to a folder on its way, the
// installer names the relay in the folder where the program really lies.
TEST_F(SetupProgram, StartedThroughALinkItNamesTheRelayInTheRealProgramFolder) {
    // The link leads to a copy, so nothing done through it can reach the build.
    TempDir place;
    const fs::path real = place / "real";
    fs::create_directory(real);
    const fs::path name = test::built_program("QuillmereSetup").filename();
    fs::copy_file(test::built_program("QuillmereSetup"), real / name);
    fs::permissions(real / name, fs::perms::owner_all, fs::perm_options::add);
    const std::string relay = path_text(fs::canonical(real) / RELAY_PROGRAM);
    const test::Link to_file(real / name, place / ("file_link_" + path_text(name)));
    const test::Link to_folder(real, place / "folder_link");
    for (const auto* link : {&to_file, &to_folder}) {
        if (!link->failure().empty()) GTEST_SKIP() << link->failure();
    }
    for (const fs::path& program : {to_file.path(), to_folder.path() / name}) {
        SCOPED_TRACE(path_text(program));
        const SetupRun run = run_setup_program(program, {solver.str()});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        expect_installed(relay);
    }
}

#ifdef _WIN32

// --- at a console ----------------------------------------------------------------------

// This test program doubles as a console host: started with kConsoleHost, the
// keys to type and a program with its arguments (each hex-encoded), it types
// the keys into a console of its own, runs the program on that console and
// writes back the program's exit code ("code <n>") and the console's text
// ("screen <hex>", one line a row).
constexpr std::string_view kConsoleHost = "--qm-console-host";
constexpr int kHostFailed = 3000;

int console_host(int argc, char** argv) {
    // Keys typed into a console shared with the test runner would reach it.
    if (::GetConsoleWindow()) {
        ::FreeConsole();
        if (!::AllocConsole()) return kHostFailed;
        ::ShowWindow(::GetConsoleWindow(), SW_HIDE);
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
    HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) return kHostFailed;
    ::SetConsoleScreenBufferSize(out, COORD{300, 200});  // no line wraps, nothing scrolls away

    std::vector<INPUT_RECORD> keys;
    for (wchar_t c : fs_path(unhex(argv[2])).wstring()) {
        for (const BOOL down : {TRUE, FALSE}) {
            INPUT_RECORD key{};
            key.EventType = KEY_EVENT;
            key.Event.KeyEvent.bKeyDown = down;
            key.Event.KeyEvent.wRepeatCount = 1;
            key.Event.KeyEvent.wVirtualKeyCode = c == L'\r' ? VK_RETURN : 0;
            key.Event.KeyEvent.uChar.UnicodeChar = c;
            keys.push_back(key);
        }
    }
    DWORD written = 0;
    if (!::WriteConsoleInputW(in, keys.data(), static_cast<DWORD>(keys.size()), &written)) return kHostFailed;

    std::wstring line;
    for (int i = 3; i < argc; ++i) line += (i > 3 ? L" \"" : L"\"") + fs_path(unhex(argv[i])).wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = out;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
        return kHostFailed;
    }
    ::CloseHandle(info.hThread);
    if (::WaitForSingleObject(info.hProcess, 30000) != WAIT_OBJECT_0) ::TerminateProcess(info.hProcess, kHostFailed);
    DWORD code = kHostFailed;
    ::GetExitCodeProcess(info.hProcess, &code);
    ::CloseHandle(info.hProcess);

    CONSOLE_SCREEN_BUFFER_INFO screen{};
    ::GetConsoleScreenBufferInfo(out, &screen);
    std::string text;
    std::wstring row(static_cast<std::size_t>(screen.dwSize.X), L' ');
    for (SHORT y = 0; y <= screen.dwCursorPosition.Y; ++y) {
        DWORD read = 0;
        ::ReadConsoleOutputCharacterW(out, row.data(), static_cast<DWORD>(row.size()), COORD{0, y}, &read);
        std::wstring_view shown(row.data(), read);
        while (!shown.empty() && shown.back() == L' ') shown.remove_suffix(1);
        text += path_text(fs::path(std::wstring(shown))) + "\n";
    }
    const std::string report = "code " + std::to_string(code) + "\nscreen " + hex(text) + "\n";
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), report.data(), static_cast<DWORD>(report.size()), &written, nullptr);
    return 0;
}

// Before GoogleTest's main: the console host plays its part and ends.
[[maybe_unused]] const bool kConsoleHostRan = [] {
    if (__argc < 3 || __argv[1] != kConsoleHost) return false;
    int code = kHostFailed;
    try {
        code = console_host(__argc, __argv);
    } catch (const std::exception&) {
    }
    ::ExitProcess(static_cast<UINT>(code));
}();

struct ConsoleRun {
    int exit_code = -1;
    std::string screen;  // UTF-8, a line a row
};

// Runs `program` with `args` on a console of its own on which `keys` have
// been typed.
ConsoleRun run_at_console(const fs::path& program, const std::string& keys, const std::vector<std::string>& args = {}) {
    platform::ProcessOptions options;
    options.executable = platform::program_file_path();
    options.args = {std::string(kConsoleHost), hex(keys), hex(path_text(program))};
    for (const std::string& arg : args) options.args.push_back(hex(arg));
    const auto host = platform::start_process(options);
    host->close_stdin();
    std::string report;
    char buffer[4096];
    const auto reader = host->stdout_pipe();
    while (const std::size_t n = reader->read(buffer, sizeof buffer)) report.append(buffer, n);
    EXPECT_EQ(host->wait(), 0) << "the console host failed";
    ConsoleRun run;
    std::vector<std::string> lines;
    text::LineSplitter().feed(report, lines);
    for (const std::string& line : lines) {
        if (line.rfind("code ", 0) == 0) run.exit_code = std::stoi(line.substr(5));
        if (line.rfind("screen ", 0) == 0) run.screen = unhex(line.substr(7));
    }
    return run;
}

// Typed at the console, a folder named outside ASCII, Western code pages or
// not, is read as the text typed and installed into; the messages show every
// letter as it is, also for a folder given as the argument.
TEST_F(SetupProgram, AFolderNamedOutsideAsciiAtTheConsole) {
    use_folder(solver.path() / fs_path(std::string(kLatin1Name) + " " + kBeyondLatin1Name));
    const std::string prompt = "PioSolver3 folder path (e.g. E:\\PioSolver3): ";
    const struct {
        const char* how;
        std::string keys;
        std::vector<std::string> args;
        std::string first_line;
    } cases[] = {
        {"typed", folder + "\r", {}, prompt + folder + "\n"},
        {"given", "", {folder}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        fs::remove_all(dir_ / "Plugins");
        fs::remove(dir_ / "Quill_Mere.bat");
        const ConsoleRun run = run_at_console(test::built_program("QuillmereSetup"), c.keys, c.args);
        EXPECT_EQ(run.exit_code, 0) << run.screen;
        expect_installed(relay_program(), true);
        EXPECT_EQ(run.screen.rfind(c.first_line + "Created: " + folder + "\\Plugins\\Quill_Mere.txt\n", 0), 0u)
            << "on the screen:\n" << run.screen;
        for (const std::string& line : {"Created: " + folder + "\\Quill_Mere.bat\n", "  Log: " + folder + "\\Quill_Mere_logs\\\n"}) {
            EXPECT_NE(run.screen.find(line), std::string::npos) << line << " on the screen:\n" << run.screen;
        }
    }
}

// Ctrl+Z typed first on a line is the end of the input at a console.
TEST_F(SetupProgram, CtrlZAtTheConsolePromptEndsTheInput) {
    const ConsoleRun run = run_at_console(test::built_program("QuillmereSetup"), "\x1a\r");
    EXPECT_EQ(run.exit_code, 1) << run.screen;
    EXPECT_NE(run.screen.find("QuillmereSetup: no answer given"), std::string::npos) << run.screen;
    EXPECT_FALSE(fs::exists(solver.path() / "Plugins"));
}

// --- the launcher ------------------------------------------------------------------------

std::unique_ptr<platform::Process> start_batch(const fs::path& batch) {
    platform::ProcessOptions options;
    options.executable = "cmd.exe";
    options.args = {"/c", path_text(batch)};
    return platform::start_process(options);
}

// Whether cmd reads the lines after "chcp 65001" as UTF-8: a batch file in a
// folder of `dir` that can find itself only when read so.
bool cmd_reads_utf8_after_chcp(const fs::path& dir) {
    const fs::path probe = dir / "probe.bat";
    test::write_file(probe, "@echo off\r\nchcp 65001 >nul\r\nif exist \"" + path_text(probe) +
                                "\" exit /b 7\r\nexit /b 3\r\n");
    const auto cmd = start_batch(probe);
    cmd->close_stdin();
    const int code = cmd->wait();
    fs::remove(probe);
    return code == 7;
}

struct FolderName {
    const char* label;
    const char* name;
};
void PrintTo(const FolderName& c, std::ostream* os) { *os << c.label; }

class Launcher : public SetupProgram, public ::testing::WithParamInterface<FolderName> {};

// PioViewer starts the launcher in place of the solver; through cmd it
// starts the relay on the solver of its folder, whatever letters the
// folder's name holds.
TEST_P(Launcher, StartsTheRelayOnTheSolverOfItsFolder) {
    const std::string name = GetParam().name;
    use_folder(solver.path() / fs_path(name));
    fs::copy_file(test::built_program("stand_in_solver"), dir_ / "PioSOLVER3.exe", fs::copy_options::overwrite_existing);
    test::write_file(dir_ / "scenario.json", "{}");
    const SetupRun run = run_setup_program(test::built_program("QuillmereSetup"), {folder});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    expect_installed(relay_program(), !ascii);
    if (!ascii && !cmd_reads_utf8_after_chcp(dir_)) {
        GTEST_SKIP() << "this cmd reads a batch file in its own code page whatever chcp says: the file's bytes are "
                        "checked, the launch is not";
    }

    TempDir appdata;
    platform::set_env("LOCALAPPDATA", appdata.str());
    const auto cmd = start_batch(dir_ / "Quill_Mere.bat");
    const auto banner = read_line(*cmd->stdout_pipe());
    ASSERT_TRUE(banner.has_value()) << "the relay started no solver";
    EXPECT_NE(banner->find("PioSOLVER"), std::string::npos) << *banner;
    for (int i = 1; i < 3; ++i) read_line(*cmd->stdout_pipe());  // the rest of the banner
    cmd->stdin_pipe().write("is_ready\r\n");
    EXPECT_EQ(read_line(*cmd->stdout_pipe()), "is_ready ok!");
    cmd->close_stdin();
    EXPECT_EQ(cmd->wait(), 0);

    const std::vector<std::string> received = test::read_lines(dir_ / "received_0.txt");
    EXPECT_NE(std::find(received.begin(), received.end(), "is_ready"), received.end());
    std::string log;
    for (const auto& entry : fs::directory_iterator(dir_ / "Quill_Mere_logs")) log += test::read_file(entry.path());
    EXPECT_NE(log.find("] Relay started \xe2\x80\x94 " + folder + "\\PioSOLVER3.exe\r\n"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(FolderNames, Launcher,
                         ::testing::Values(FolderName{"Ascii", "plain"}, FolderName{"Latin1", kLatin1Name},
                                           FolderName{"BeyondLatin1", kBeyondLatin1Name}),
                         [](const auto& info) { return std::string(info.param.label); });

#endif  // _WIN32

}  // namespace
}  // namespace qm
