// Windows-only checks: the program file's resources, and the Win32 process
// behaviour that the portable tests cannot see (job object, handle
// inheritance, command-line quoting, missing standard streams, waking a
// blocked standard-input read). The test program doubles as the child
// process these tests start: a first argument "--qm-test-helper=<role>"
// runs that role before GoogleTest starts.
#ifdef _WIN32

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "platform/platform.h"
#include "support/child_io.h"
#include "support/links.h"
#include "support/relay_harness.h"
#include "vandry_paths.h"

namespace {

namespace platform = qm::platform;
using qm::test::hex;
using qm::test::read_line;
using qm::test::unhex;

constexpr std::string_view kHelperFlag = "--qm-test-helper=";
// Exit codes of a helper that could not play its role (above every code a role returns).
constexpr int kNoSuchRole = 2000;
constexpr int kRoleRaised = 2001;

void say(const std::string& line) { platform::standard_output().write(line + "\n"); }

// --- helper roles (run in a child process) ----------------------------------------

// Writes the arguments after the role as our own parser and as the C runtime
// split them, one hex-encoded argument a line.
int helper_echo(int argc, char** argv) {
    const auto parsed = platform::program_arguments(argc, argv);
    for (std::size_t i = 2; i < parsed.size(); ++i) say("P " + hex(parsed[i]));
    for (int i = 2; i < argc; ++i) say("C " + hex(argv[i]));
    say(".");
    return 0;
}

int helper_sleep() {
    ::Sleep(120000);
    return 0;
}

// Starts two sleeping children that must die with it, the second after it
// has put itself into a job of its own, so that the second starts in that
// job. Our job then holds a process from outside that job and cannot take
// the second child too: jobs nest only as a tree. Reports each child's
// lifetime warning, a line each.
int helper_foreign_job() {
    platform::ProcessOptions options;
    options.executable = platform::program_file_path();
    options.args = {std::string(kHelperFlag) + "sleep"};
    auto first = platform::start_process(options);
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (!job || !::AssignProcessToJobObject(job, ::GetCurrentProcess())) {
        first->terminate();
        return 3;
    }
    auto second = platform::start_process(options);
    for (const auto* child : {first.get(), second.get()}) say(child->lifetime_warning().value_or("none"));
    first->terminate();
    second->terminate();
    return 0;
}

// Says at once whether it runs in a job ("job 1" / "job 0"), then sleeps: a
// child left suspended would say nothing.
int helper_in_job() {
    BOOL in_job = FALSE;
    if (!::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job)) return 3;
    say(in_job ? "job 1" : "job 0");
    return helper_sleep();
}

// --- calls of the platform layer into the system, redirected --------------------
// The layer reaches kernel32 through our program's import table, so a helper
// can put itself between the two: to play an older system, or to die at the
// worst moment.

#ifndef PROC_THREAD_ATTRIBUTE_JOB_LIST
#define PROC_THREAD_ATTRIBUTE_JOB_LIST 0x0002000D
#endif

// Points every import of kernel32's `name` at `hook`; the function imported
// before, or nullptr when nothing imports it.
void* redirect_import(const char* name, void* hook) {
    auto* base = reinterpret_cast<BYTE*>(::GetModuleHandleW(nullptr));
    const LONG nt_offset = reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + nt_offset);
    const auto& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    void* before = nullptr;
    for (auto* dll = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); dll->Name; ++dll) {
        if (::lstrcmpiA(reinterpret_cast<const char*>(base + dll->Name), "kernel32.dll") != 0) continue;
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), name) != 0) continue;
            auto& slot = slots->u1.Function;
            DWORD protection = 0;
            if (!::VirtualProtect(&slot, sizeof slot, PAGE_READWRITE, &protection)) continue;
            before = reinterpret_cast<void*>(slot);
            slot = reinterpret_cast<ULONG_PTR>(hook);
            ::VirtualProtect(&slot, sizeof slot, protection, &protection);
        }
    }
    return before;
}

// What the redirected calls do: "none" nothing; "no-job-attribute" refuses
// to add the job to an attribute list, as systems before Windows 10 do;
// "no-start-in-job" takes the job but refuses to start a process with it;
// "killed-after-create" ends this process the moment a child exists, after
// saying the child's id.
std::string g_hook;
decltype(&::UpdateProcThreadAttribute) g_update_attribute = nullptr;
decltype(&::DeleteProcThreadAttributeList) g_delete_attributes = nullptr;
decltype(&::CreateProcessW) g_create_process = nullptr;
std::vector<LPPROC_THREAD_ATTRIBUTE_LIST> g_lists_with_job;  // live lists that name a job
constexpr int kKilledAfterCreate = 77;

BOOL WINAPI update_attribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags, DWORD_PTR attribute, PVOID value,
                             SIZE_T size, PVOID previous, PSIZE_T returned) {
    if (attribute == PROC_THREAD_ATTRIBUTE_JOB_LIST) {
        if (g_hook == "no-job-attribute") {
            ::SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        }
        g_lists_with_job.push_back(list);
    }
    return g_update_attribute(list, flags, attribute, value, size, previous, returned);
}

VOID WINAPI delete_attributes(LPPROC_THREAD_ATTRIBUTE_LIST list) {
    std::erase(g_lists_with_job, list);  // its memory may hold the next list
    g_delete_attributes(list);
}

BOOL WINAPI create_process(LPCWSTR program, LPWSTR line, LPSECURITY_ATTRIBUTES process_security,
                           LPSECURITY_ATTRIBUTES thread_security, BOOL inherit, DWORD flags, LPVOID environment,
                           LPCWSTR dir, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info) {
    const bool with_job = (flags & EXTENDED_STARTUPINFO_PRESENT) &&
                          std::count(g_lists_with_job.begin(), g_lists_with_job.end(),
                                     reinterpret_cast<STARTUPINFOEXW*>(startup)->lpAttributeList) > 0;
    if (g_hook == "no-start-in-job" && with_job) {
        ::SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    const BOOL made = g_create_process(program, line, process_security, thread_security, inherit, flags,
                                       environment, dir, startup, info);
    if (made && g_hook == "killed-after-create") {
        say(std::to_string(info->dwProcessId));
        ::TerminateProcess(::GetCurrentProcess(), kKilledAfterCreate);
    }
    return made;
}

// Writes the file <path>, then ends: a child left suspended never does.
int helper_mark(int argc, char** argv) {
    if (argc < 3) return 3;
    HANDLE file = ::CreateFileW(qm::fs_path(argv[2]).wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 4;
    ::CloseHandle(file);
    return 0;
}

// Starts an in-job child, to die with it ("kill") or not ("keep"), with the
// platform layer's calls redirected as <hook> says; reports
// "<child id> <child's first line> <lifetime warning>" and sleeps. With a
// fourth argument <path> the child marks that file instead and ends.
int helper_start_hooked(int argc, char** argv) {
    if (argc < 4) return 3;
    g_hook = argv[2];
    g_update_attribute = reinterpret_cast<decltype(g_update_attribute)>(
        redirect_import("UpdateProcThreadAttribute", reinterpret_cast<void*>(&update_attribute)));
    g_delete_attributes = reinterpret_cast<decltype(g_delete_attributes)>(
        redirect_import("DeleteProcThreadAttributeList", reinterpret_cast<void*>(&delete_attributes)));
    g_create_process = reinterpret_cast<decltype(g_create_process)>(
        redirect_import("CreateProcessW", reinterpret_cast<void*>(&create_process)));
    if (!g_update_attribute || !g_delete_attributes || !g_create_process) return 4;
    platform::ProcessOptions options;
    options.executable = platform::program_file_path();
    options.args = {std::string(kHelperFlag) + "in-job"};
    if (argc > 4) options.args = {std::string(kHelperFlag) + "mark", argv[4]};
    options.kill_with_parent = std::string_view(argv[3]) == "kill";
    auto child = platform::start_process(options);
    const auto first_line = read_line(*child->stdout_pipe());
    say(std::to_string(child->pid()) + " " + first_line.value_or("(nothing)") + " " +
        child->lifetime_warning().value_or("none"));
    return helper_sleep();
}

// Reads standard input to its end, then exits.
int helper_drain() {
    char buffer[256];
    while (platform::standard_input().read(buffer, sizeof buffer) > 0) {
    }
    say("eof");
    return 0;
}

// Writes far more to standard error than a pipe holds, then reports.
int helper_chatty() {
    const std::string block(64 * 1024, 'e');
    for (int i = 0; i < 32; ++i) platform::standard_error().write(block);
    say("done");
    return 0;
}

// Started without standard streams: after start-up every stream must work,
// for the Win32 handles and for the C and C++ runtime. The exit code has one
// bit per failed check.
int helper_streams(bool startup) {
    if (startup) platform::process_startup();
    int failures = 0;
    const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int fd = 0; fd < 3; ++fd) {
        HANDLE h = ::GetStdHandle(which[fd]);
        if (h == nullptr || h == INVALID_HANDLE_VALUE) failures |= 1 << fd;
        if (::_get_osfhandle(fd) == -1 || ::_get_osfhandle(fd) == -2) failures |= 8 << fd;
    }
    if (std::fputs("text\n", stdout) < 0 || std::fflush(stdout) != 0) failures |= 64;
    std::cout << "text" << std::endl;
    std::cerr << "text" << std::endl;
    if (!std::cout || !std::cerr) failures |= 128;
    std::string line;
    std::getline(std::cin, line);
    if (!std::cin.eof() || !line.empty()) failures |= 256;
    try {
        platform::standard_output().write("text\n");
    } catch (const std::exception&) {
        failures |= 512;
    }
    return failures;
}

// --- interrupts: how a helper is interrupted (its first argument) ---
// "ctrl-c": Ctrl+C pressed in its console, which reaches the handler the
// relay installs; only in a console of its own (one shared with the test
// runner must not get it). "wake": the read woken straight from a thread.
constexpr int kNoConsoleOfItsOwn = 1000;
// Bytes the interrupted helper writes at once, far more than a pipe holds.
constexpr std::size_t kLongWrite = 4u << 20;

bool interrupt_soon(std::string_view how) {
    platform::install_interrupt_handler([] { platform::wake_standard_input(); });
    const bool ctrl_c = how == "ctrl-c";
    DWORD processes[4];
    if (ctrl_c && ::GetConsoleProcessList(processes, 4) != 1) return false;
    std::thread([ctrl_c] {
        ::Sleep(300);
        if (ctrl_c) {
            ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        } else {
            platform::wake_standard_input();
        }
    }).detach();
    return true;
}

// 0 when a standard-input read raised as interrupted, 3 when it returned.
int read_is_interrupted() {
    char buffer[16];
    try {
        platform::standard_input().read(buffer, sizeof buffer);
    } catch (const platform::OsError&) {
        return 0;
    }
    return 3;
}

// Blocks in a standard-input read on the main thread until interrupted.
int helper_wake_read(int argc, char** argv) {
    if (!interrupt_soon(argc > 2 ? argv[2] : "")) return kNoConsoleOfItsOwn;
    return read_is_interrupted();
}

// Interrupted while its main thread waits in a long write (the test reads
// nothing yet): the write must run to its end, 4 when it failed; the next
// read then sees the interrupt at once.
int helper_wake_write(int argc, char** argv) {
    if (!interrupt_soon(argc > 2 ? argv[2] : "")) return kNoConsoleOfItsOwn;
    try {
        platform::standard_output().write(std::string(kLongWrite, 'w'));
    } catch (const platform::OsError&) {
        return 4;
    }
    return read_is_interrupted();
}

// Tells the code pages it finds ("cp <console> <ANSI>"), reads its standard
// input as text to the end, in pieces smaller than a line, and writes it
// back hex-encoded ("text <hex>"). "detached": without a console.
int helper_text_input(int argc, char** argv) {
    if (argc > 2 && std::string_view(argv[2]) == "detached") ::FreeConsole();
    say("cp " + std::to_string(::GetConsoleCP()) + " " + std::to_string(::GetACP()));
    std::string text;
    char buffer[100];
    while (const std::size_t n = platform::text_input().read(buffer, sizeof buffer)) text.append(buffer, n);
    say("text " + hex(text));
    return 0;
}

int run_helper(std::string_view role, int argc, char** argv) {
    if (role == "echo") return helper_echo(argc, argv);
    if (role == "sleep") return helper_sleep();
    if (role == "in-job") return helper_in_job();
    if (role == "start-hooked") return helper_start_hooked(argc, argv);
    if (role == "mark") return helper_mark(argc, argv);
    if (role == "drain") return helper_drain();
    if (role == "foreign-job") return helper_foreign_job();
    if (role == "chatty") return helper_chatty();
    if (role == "streams") return helper_streams(true);
    if (role == "streams-raw") return helper_streams(false);
    if (role == "wake-read") return helper_wake_read(argc, argv);
    if (role == "wake-write") return helper_wake_write(argc, argv);
    if (role == "text-input") return helper_text_input(argc, argv);
    return kNoSuchRole;
}

// Before GoogleTest's main: a helper child runs its role and ends.
[[maybe_unused]] const bool kHelperRan = [] {
    if (__argc < 2 || std::string_view(__argv[1]).substr(0, kHelperFlag.size()) != kHelperFlag) return false;
    int code = kNoSuchRole;
    try {
        code = run_helper(std::string_view(__argv[1]).substr(kHelperFlag.size()), __argc, __argv);
    } catch (const std::exception&) {
        code = kRoleRaised;
    }
    std::fflush(nullptr);
    ::ExitProcess(static_cast<UINT>(code));
}();

// --- test-side tools -----------------------------------------------------------------

std::filesystem::path bin_dir() { return qm::fs_path(platform::program_file_path()).parent_path(); }

std::unique_ptr<platform::Process> start_helper(const std::string& role, std::vector<std::string> args = {},
                                                bool kill_with_parent = true) {
    platform::ProcessOptions options;
    options.executable = platform::program_file_path();
    options.args = {std::string(kHelperFlag) + role};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.kill_with_parent = kill_with_parent;
    return platform::start_process(options);
}

// A handle on any process by its id, to wait on it.
struct ProcessHandle {
    explicit ProcessHandle(DWORD pid)
        : h(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {}
    ~ProcessHandle() {
        if (h) ::CloseHandle(h);
    }
    bool exits_within(DWORD ms) const { return ::WaitForSingleObject(h, ms) == WAIT_OBJECT_0; }
    HANDLE h;
};

bool exits_within(const platform::Process& process, DWORD ms) {
    return ProcessHandle(static_cast<DWORD>(process.pid())).exits_within(ms);
}

// --- program file resources --------------------------------------------------------

std::filesystem::path relay_exe() { return bin_dir() / "QuillmereRelay.exe"; }

std::vector<unsigned char> version_info() {
    const std::wstring file = relay_exe().wstring();
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0) return {};
    std::vector<unsigned char> data(size);
    if (!::GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return {};
    return data;
}

std::optional<std::wstring> version_string(std::vector<unsigned char>& info, const std::wstring& key) {
    const std::wstring sub = L"\\StringFileInfo\\000004b0\\" + key;
    void* value = nullptr;
    UINT length = 0;
    if (!::VerQueryValueW(info.data(), sub.c_str(), &value, &length) || !value) return std::nullopt;
    std::wstring text(static_cast<const wchar_t*>(value), length);
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
}

TEST(ProgramFileResources, VersionStringsAreThoseOfTheRelay) {
    ASSERT_TRUE(std::filesystem::exists(relay_exe())) << relay_exe();
    auto info = version_info();
    ASSERT_FALSE(info.empty()) << "no version resource";
    const struct {
        const wchar_t* key;
        const wchar_t* value;
    } cases[] = {
        {L"FileVersion", L"1.0.0.5"},
        {L"ProductVersion", L"1.0.0.5"},
        {L"FileDescription", L"Quillmere 1.0 beta 5 PioViewer relay"},
        {L"OriginalFilename", L"QuillmereRelay.exe"},
        {L"InternalName", L"QuillmereRelay"},
        {L"CompanyName", L"Quillmere"},
        {L"ProductName", L"Quillmere"},
    };
    for (const auto& c : cases) {
        auto value = version_string(info, c.key);
        ASSERT_TRUE(value.has_value()) << qm::path_text(c.key);
        EXPECT_EQ(*value, c.value) << qm::path_text(c.key);
    }
}

TEST(ProgramFileResources, TranslationIsLanguageNeutralUnicode) {
    auto info = version_info();
    ASSERT_FALSE(info.empty());
    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", &value, &length));
    ASSERT_EQ(length, 4u) << "exactly one language / code page pair";
    const auto* pair = static_cast<const WORD*>(value);
    EXPECT_EQ(pair[0], 0x0000);
    EXPECT_EQ(pair[1], 1200);
}

TEST(ProgramFileResources, FixedVersionNumbersAre1_0_0_5) {
    auto info = version_info();
    ASSERT_FALSE(info.empty());
    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", &value, &length));
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(0, 1));
    EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(5, 0));
    EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(0, 1));
    EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(5, 0));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST(ProgramFileResources, ManifestDeclaresLongPathsCompatibilityAndAsInvoker) {
    HMODULE module = ::LoadLibraryExW(relay_exe().wstring().c_str(), nullptr,
                                      LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr);
    HRSRC resource = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
    ASSERT_NE(resource, nullptr) << "no manifest with id 1";
    HGLOBAL loaded = ::LoadResource(module, resource);
    const char* bytes = static_cast<const char*>(::LockResource(loaded));
    const std::string manifest(bytes, ::SizeofResource(module, resource));
    ::FreeLibrary(module);

    const char* fragments[] = {
        ">true</longPathAware>",
        "level=\"asInvoker\"",
        "uiAccess=\"false\"",
        "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
        "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  // Vista
        "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // 7
        "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // 8
        "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // 8.1
        "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // 10
    };
    for (const char* fragment : fragments) {
        EXPECT_NE(manifest.find(fragment), std::string::npos) << fragment << "\nin\n" << manifest;
    }
}

// --- processes --------------------------------------------------------------------

// Every argument must reach the child exactly as given: as the C runtime of
// the child splits the command line, and as program_arguments reads it back.
TEST(Win32Process, ArgumentsArriveUnchanged) {
    const std::vector<std::string> args = {
        "plain",
        "two words",
        "",
        "tab\there",
        "quote\"inside",
        "\"",
        "trailing\\",
        "trailing space\\",
        "back\\\\slashes\\\\\"then quote",
        "\\\\server\\share\\dir\\",
        "C:\\Pio Solver\\PioSOLVER3.exe",
        "x\"\"y",
    };
    const std::vector<std::string> wide_only = {"\xc3\xbcnic\xc3\xb6" "de \xe2\x9c\x93", "\xe6\xbc\xa2\xe5\xad\x97"};
    std::vector<std::string> all = args;
    all.insert(all.end(), wide_only.begin(), wide_only.end());

    auto child = start_helper("echo", all);
    std::vector<std::string> parsed, crt;
    while (auto line = read_line(*child->stdout_pipe())) {
        if (*line == ".") break;
        if (line->rfind("P ", 0) == 0) parsed.push_back(unhex(line->substr(2)));
        if (line->rfind("C ", 0) == 0) crt.push_back(unhex(line->substr(2)));
    }
    EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(parsed, all);
    // The narrow argv of the C runtime holds the ANSI code page: compare the
    // plain ASCII arguments only.
    ASSERT_EQ(crt.size(), all.size());
    for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(crt[i], args[i]) << "argument " << i;
}

// A child that cannot be put into our job is started all the same, and
// says what failed; one that can says nothing.
TEST(Win32Process, ChildOutsideOurJobHasALifetimeWarning) {
    auto helper = start_helper("foreign-job", {}, false);
    const auto first = read_line(*helper->stdout_pipe());
    const auto second = read_line(*helper->stdout_pipe());
    EXPECT_EQ(helper->wait(), 0) << "3: the helper could not put itself into a job";
    EXPECT_EQ(first, "none");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->rfind("AssignProcessToJobObject failed: ", 0), 0u) << *second;
}

// Ends a process that is no child of ours, if it still runs.
void end_process(DWORD pid) {
    const ProcessHandle process(pid);
    if (process.h) ::TerminateProcess(process.h, 1);
}

// Splits a start-hooked helper's report into the child's id and the rest.
std::pair<DWORD, std::string> child_and_rest(const std::string& report) {
    const std::size_t blank = report.find(' ');
    return {static_cast<DWORD>(std::stoul(report.substr(0, blank))),
            blank == std::string::npos ? std::string() : report.substr(blank + 1)};
}

// A child that must die with us runs in our kill-on-close job however it got
// there: named at its creation, or, where the system does not offer that,
// put there while it waits suspended. It is never left suspended, and no
// warning is given. One not asked to die with us joins no job of ours.
TEST(Win32Process, ChildThatMustDieWithUsRunsInOurJobWhateverTheSystemOffers) {
    using namespace std::chrono_literals;
    BOOL runner_in_job = FALSE;
    ASSERT_TRUE(::IsProcessInJob(::GetCurrentProcess(), nullptr, &runner_in_job));
    const std::string not_ours = runner_in_job ? "job 1 none" : "job 0 none";
    const struct {
        const char* label;
        const char* hook;  // how the helper's calls into the system behave
        const char* mode;
        std::string rest;  // the report after the child's id
    } cases[] = {
        {"the system starts it in the job", "none", "kill", "job 1 none"},
        {"no job attribute", "no-job-attribute", "kill", "job 1 none"},
        {"no start in a job", "no-start-in-job", "kill", "job 1 none"},
        {"not asked", "none", "keep", not_ours},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto helper = start_helper("start-hooked", {c.hook, c.mode}, false);
        struct EndedAtExit {
            platform::Process& process;
            ~EndedAtExit() { process.terminate(); }
        } ended{*helper};
        const auto report = read_line(*helper->stdout_pipe());
        if (!report) {
            helper->terminate();
            FAIL() << "the helper said nothing; exit code " << helper->wait();
        }
        const auto [child, rest] = child_and_rest(*report);
        EXPECT_EQ(rest, c.rest) << "the child's first line, then the lifetime warning";
        helper->terminate();
        helper->wait();
        if (std::string_view(c.mode) == "kill") {
            EXPECT_TRUE(qm::test::within(10s, [&] { return !platform::process_exists(child); }))
                << "the child outlived its parent";
        }
        end_process(child);
    }
}

// A helper that starts a child as `args` say and is killed the moment the
// system has created it, before it could make any other call; the child's id.
void start_child_of_a_parent_killed_at_its_creation(const std::vector<std::string>& args, DWORD& child) {
    auto helper = start_helper("start-hooked", args, false);
    const auto report = read_line(*helper->stdout_pipe());
    const bool ended = exits_within(*helper, 20000);
    if (!ended) helper->terminate();
    ASSERT_TRUE(ended) << "the helper was not killed";
    ASSERT_EQ(helper->wait(), kKilledAfterCreate) << "the helper did not die after creating its child";
    ASSERT_TRUE(report.has_value());
    child = child_and_rest(*report).first;
}

// Such a child that must die with its parent leaves nothing behind: it was
// in the parent's job from its creation on.
TEST(Win32Process, ChildOfAParentKilledRightAfterCreatingItDiesWithIt) {
    using namespace std::chrono_literals;
    DWORD child = 0;
    ASSERT_NO_FATAL_FAILURE(start_child_of_a_parent_killed_at_its_creation({"killed-after-create", "kill"}, child));
    const bool gone = qm::test::within(10s, [&] { return !platform::process_exists(child); });
    end_process(child);
    EXPECT_TRUE(gone) << "the child outlived its parent, in no job";
}

// One not asked to die with it (the main solver) needs no job: it runs from
// its creation on, and finishes its work.
TEST(Win32Process, ChildNotAskedToDieWithAParentKilledRightAfterCreatingItRunsAndFinishes) {
    using namespace std::chrono_literals;
    const qm::test::TempDir dir;
    const std::string mark = dir.str() + "/ran";
    DWORD child = 0;
    ASSERT_NO_FATAL_FAILURE(
        start_child_of_a_parent_killed_at_its_creation({"killed-after-create", "keep", mark}, child));
    const bool finished = qm::test::within(
        10s, [&] { return std::filesystem::exists(qm::fs_path(mark)) && !platform::process_exists(child); });
    end_process(child);
    EXPECT_TRUE(finished) << "the child never ran: it was left suspended";
}

// Our ends of a child's pipes must not be inherited by the next child: if the
// second child held a copy of the first one's input, closing ours would
// never end the first child's input.
TEST(Win32Process, PipeEndsOfOneChildDoNotLeakIntoTheNext) {
    auto first = start_helper("drain");
    auto second = start_helper("sleep");
    first->close_stdin();
    const bool ended = exits_within(*first, 10000);
    if (!ended) first->terminate();
    EXPECT_TRUE(ended) << "the first child never saw its input end";
    EXPECT_EQ(read_line(*first->stdout_pipe()).value_or(""), ended ? "eof" : "");
    second->terminate();
    EXPECT_TRUE(exits_within(*second, 10000));
}

// Nor any other inheritable handle of ours (our own standard streams, say):
// a child holding a copy of a pipe's only write end keeps that pipe open.
TEST(Win32Process, ChildInheritsNoOtherHandleOfOurs) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inherit, 0));
    auto child = start_helper("sleep");
    ::CloseHandle(write_end);
    DWORD available = 0;
    const BOOL open = ::PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr);
    const DWORD error = ::GetLastError();
    child->terminate();
    child->wait();
    ::CloseHandle(read_end);
    EXPECT_FALSE(open) << "the child holds a copy of our pipe's write end";
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

// Standard error goes nowhere that can fill up: a child that writes 2 MB to
// it runs to its end.
TEST(Win32Process, ChattyStandardErrorNeverBlocksTheChild) {
    auto child = start_helper("chatty");
    const bool ended = exits_within(*child, 20000);
    if (!ended) child->terminate();
    ASSERT_TRUE(ended) << "the child stalled writing its standard error";
    EXPECT_EQ(read_line(*child->stdout_pipe()).value_or(""), "done");
    EXPECT_EQ(child->wait(), 0);
}

TEST(Win32Process, TerminatedChildIsNotAliveAndTerminateTwiceIsHarmless) {
    auto child = start_helper("sleep");
    EXPECT_TRUE(child->is_alive());
    EXPECT_TRUE(platform::process_exists(child->pid()));
    child->terminate();
    child->wait();
    EXPECT_FALSE(child->is_alive());
    // Gone, although our handle on it still keeps the process object.
    EXPECT_FALSE(platform::process_exists(child->pid()));
    child->terminate();
    child->close_stdin();
    child->close_stdin();
}

// --- start-up and standard streams --------------------------------------------------

// A program started without standard streams: with the start-up tasks every
// stream works; without them (the control) some check fails.
TEST(Win32Startup, MissingStandardStreamsAreReplacedByTheNullDevice) {
    const struct {
        const char* role;
        bool all_work;
    } cases[] = {{"streams", true}, {"streams-raw", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role);
        std::wstring line = L"\"" + qm::fs_path(platform::program_file_path()).wstring() + L"\" " +
                            qm::fs_path(std::string(kHelperFlag) + c.role).wstring();
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;  // all three null
        PROCESS_INFORMATION info{};
        ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                                     nullptr, &startup, &info));
        ::CloseHandle(info.hThread);
        ASSERT_EQ(::WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0);
        DWORD code = 0;
        ::GetExitCodeProcess(info.hProcess, &code);
        ::CloseHandle(info.hProcess);
        if (c.all_work) {
            EXPECT_EQ(code, 0u) << "failed checks, one bit each: " << code;
        } else {
            EXPECT_NE(code, 0u) << "a program without standard streams passed every check";
            EXPECT_LT(code, static_cast<DWORD>(kNoSuchRole)) << "the helper did not play its role";
        }
    }
}

TEST(Win32Startup, StartupIsIdempotentAndKeepsOurStreams) {
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    platform::process_startup();
    platform::process_startup();
    EXPECT_EQ(::GetStdHandle(STD_OUTPUT_HANDLE), out);
}

// --- interrupts -------------------------------------------------------------------------

struct InterruptHow {
    const char* label;
    const char* how;  // the helper's argument
};
void PrintTo(const InterruptHow& c, std::ostream* os) { *os << c.label; }

class Win32Interrupt : public ::testing::TestWithParam<InterruptHow> {
protected:
    // The helper's exit code once it has ended, or nullopt after it had to be
    // killed; skips where Ctrl+C cannot be pressed for the helper alone.
    std::optional<int> exit_code(platform::Process& child) {
        const bool ended = exits_within(child, 20000);
        if (!ended) child.terminate();
        const int code = child.wait();
        if (code == kNoConsoleOfItsOwn) skipped_ = true;
        if (!ended) return std::nullopt;
        return code;
    }
    bool skipped_ = false;
};

// An interrupt ends a standard-input read that blocks on the main thread.
TEST_P(Win32Interrupt, EndsABlockedStandardInputRead) {
    auto child = start_helper("wake-read", {GetParam().how});  // its standard input stays open and silent
    const auto code = exit_code(*child);
    if (skipped_) GTEST_SKIP() << "the helper has no console of its own to press Ctrl+C in";
    ASSERT_TRUE(code.has_value()) << "the blocked read was never woken";
    EXPECT_EQ(*code, 0) << "the read returned instead of raising";
}

// At any other moment the interrupt cuts nothing short: a write that waits
// for a slow reader (a long line to the solver, the viewer busy) goes out
// whole, and the next read of standard input sees the interrupt.
TEST_P(Win32Interrupt, LeavesAWriteInProgressWholeAndIsSeenByTheNextRead) {
    auto child = start_helper("wake-write", {GetParam().how});
    ::Sleep(1500);  // the interrupt comes while the write waits for us
    std::size_t received = 0;
    std::string buffer(1 << 16, '\0');
    while (received < kLongWrite) {
        const std::size_t n = child->stdout_pipe()->read(buffer.data(), buffer.size());
        if (n == 0) break;
        received += n;
    }
    const auto code = exit_code(*child);
    if (skipped_) GTEST_SKIP() << "the helper has no console of its own to press Ctrl+C in";
    EXPECT_EQ(received, kLongWrite) << "the write was cut short";
    ASSERT_TRUE(code.has_value()) << "the read after the interrupt waited for input";
    EXPECT_EQ(*code, 0) << (*code == 4 ? "the write failed" : "the read returned instead of raising");
}

INSTANTIATE_TEST_SUITE_P(ByHow, Win32Interrupt,
                         ::testing::Values(InterruptHow{"Wake", "wake"}, InterruptHow{"CtrlC", "ctrl-c"}),
                         [](const auto& info) { return std::string(info.param.label); });

// --- names, paths and the environment ---------------------------------------------------

TEST(Win32Names, NamedMutexIsCreatedSharedAndKept) {
    const std::string unique = "QuillmereTest." + std::to_string(::GetCurrentProcessId()) + "." +
                               std::to_string(::GetTickCount64());
    const struct {
        std::string name;
        bool obtained;
    } cases[] = {
        {unique, true},
        {unique, true},  // a second holder gets the existing object
        {"Local\\" + unique + ".local", true},
        {"Global\\" + unique + ".global", true},
        {"NoSuchNamespace\\" + unique, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::hold_named_mutex(c.name), c.obtained);
        if (!c.obtained) continue;
        // Still there once the call has returned: the handle was kept.
        HANDLE h = ::OpenMutexW(SYNCHRONIZE, FALSE, qm::fs_path(c.name).wstring().c_str());
        EXPECT_NE(h, nullptr);
        if (h) ::CloseHandle(h);
    }
}

TEST(Win32Names, ProgramFilePathIsTheRunningTestProgram) {
    const auto path = qm::fs_path(platform::program_file_path());
    EXPECT_TRUE(path.is_absolute());
    EXPECT_EQ(path.filename().string(), "quillmere_unit_tests.exe");
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

// Text piped to a program meant for a person comes in the code page the
// console types in, or without a console in the ANSI code page; the program
// gets it as UTF-8, whole characters however the pipe cuts it.
TEST(Win32TextInput, PipedTextIsTakenInTheConsoleCodePageElseInTheAnsiOne) {
    const std::wstring typed =
        L"C:\\Pio\\caf\u00e9 \u00c5ngstr\u00f6m\r\n" + std::wstring(6000, L'\u00e9') + L"\nno line end \u00fc";
    for (const char* mode : {"console", "detached"}) {
        SCOPED_TRACE(mode);
        auto child = start_helper("text-input", {mode});
        const std::string cp_line = read_line(*child->stdout_pipe()).value_or("");
        unsigned console = 0, ansi = 0;
        ASSERT_EQ(std::sscanf(cp_line.c_str(), "cp %u %u", &console, &ansi), 2) << cp_line;
        if (std::string_view(mode) == "console") {
            ASSERT_NE(console, 0u) << "the helper has no console";
        } else {
            ASSERT_EQ(console, 0u) << "the helper kept its console";
        }
        const UINT code_page = console != 0 ? console : ansi;
        BOOL lossy = FALSE;
        const int size = ::WideCharToMultiByte(code_page, 0, typed.data(), static_cast<int>(typed.size()), nullptr, 0,
                                               nullptr, code_page == CP_UTF8 ? nullptr : &lossy);
        if (lossy) {
            child->terminate();
            ADD_FAILURE() << "code page " << code_page << " cannot hold the typed text: choose other letters";
            continue;
        }
        std::string bytes(static_cast<std::size_t>(size), '\0');
        ::WideCharToMultiByte(code_page, 0, typed.data(), static_cast<int>(typed.size()), bytes.data(), size, nullptr,
                              nullptr);
        // Two writes, the first ending inside a line.
        child->stdin_pipe().write(bytes.substr(0, 12));
        ::Sleep(100);
        child->stdin_pipe().write(bytes.substr(12));
        child->close_stdin();
        const std::string text_line = read_line(*child->stdout_pipe()).value_or("");
        EXPECT_EQ(child->wait(), 0);
        ASSERT_EQ(text_line.rfind("text ", 0), 0u) << text_line;
        EXPECT_EQ(unhex(text_line.substr(5)), qm::path_text(typed)) << "in code page " << code_page;
    }
}

// Long paths (beyond the classic limit) made and removed in their extended form.
class LongFolder {
public:
    explicit LongFolder(const std::filesystem::path& base) {
        std::wstring path = L"\\\\?\\" + std::filesystem::absolute(base).wstring();
        for (int i = 0; i < 3; ++i) {
            path += L"\\" + std::wstring(100, static_cast<wchar_t>(L'a' + i));
            if (::CreateDirectoryW(path.c_str(), nullptr)) made_.push_back(path);
        }
        file_ = path + L"\\file.txt";
        HANDLE h = ::CreateFileW(file_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
    ~LongFolder() {
        ::DeleteFileW(file_.c_str());
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::RemoveDirectoryW(it->c_str());
    }
    const std::wstring& file() const { return file_; }

private:
    std::vector<std::wstring> made_;
    std::wstring file_;
};

// The path the system opened, in the plain form wherever that fits within
// the classic limit.
TEST(Win32Paths, ResolvedPathIsThePlainFullPathWhereItFits) {
    qm::test::TempDir dir;
    qm::test::write_file(dir / "plain.txt", "x");
    const std::string plain = qm::path_text(dir / "plain.txt");
    const struct {
        std::string asked;
        std::optional<std::string> resolved;
    } cases[] = {
        {plain, plain},
        {"\\\\?\\" + plain, plain},  // asked in the extended form, answered in the plain one
        {qm::path_text(dir / "." / "sub" / ".." / "plain.txt"), plain},
        {qm::path_text(dir.path()), qm::path_text(dir.path())},  // a folder
        {qm::path_text(dir / "missing.txt"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        const auto resolved = platform::resolved_path(c.asked);
        ASSERT_EQ(resolved.has_value(), c.resolved.has_value()) << resolved.value_or("(none)");
        if (resolved) {
            EXPECT_EQ(qm::winpath::fold_case(*resolved), qm::winpath::fold_case(*c.resolved));
        }
    }
}

// Beyond the classic limit only the extended form works, so it stays.
TEST(Win32Paths, ResolvedPathKeepsTheExtendedFormBeyondTheClassicLimit) {
    qm::test::TempDir dir;
    const LongFolder deep(dir.path());
    {
        HANDLE h = ::CreateFileW(deep.file().c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << "the long path was not made";
        std::wstring name(32768, L'\0');
        const DWORD n = ::GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()), 0);
        const DWORD error = ::GetLastError();
        ::CloseHandle(h);
        if (n == 0) GTEST_SKIP() << "the system names no file beyond the classic limit (error " << error << ")";
    }
    EXPECT_EQ(platform::resolved_path(qm::path_text(deep.file())), qm::path_text(deep.file()));
}

// Links to a file and to a folder lead to their targets.
TEST(Win32Paths, ResolvedPathFollowsLinks) {
    qm::test::TempDir dir;
    std::filesystem::create_directory(dir / "real");
    qm::test::write_file(dir / "real" / "file.txt", "x");
    const std::string target = qm::path_text(dir / "real" / "file.txt");
    const qm::test::Link to_file(dir / "real" / "file.txt", dir / "file_link.txt");
    const qm::test::Link to_folder(dir / "real", dir / "folder_link");
    for (const auto* link : {&to_file, &to_folder}) {
        if (!link->failure().empty()) GTEST_SKIP() << link->failure();
    }
    for (const auto& asked : {dir / "file_link.txt", dir / "folder_link" / "file.txt"}) {
        SCOPED_TRACE(qm::path_text(asked));
        const auto resolved = platform::resolved_path(qm::path_text(asked));
        ASSERT_TRUE(resolved.has_value());
        EXPECT_EQ(qm::winpath::fold_case(*resolved), qm::winpath::fold_case(target));
    }
}

// Restores one environment variable at the end of a test.
class SavedEnv {
public:
    explicit SavedEnv(std::string name) : name_(std::move(name)), value_(platform::get_env(name_)) {}
    ~SavedEnv() {
        const std::wstring wide = qm::fs_path(name_).wstring();
        if (value_) {
            ::SetEnvironmentVariableW(wide.c_str(), qm::fs_path(*value_).wstring().c_str());
        } else {
            ::SetEnvironmentVariableW(wide.c_str(), nullptr);
        }
    }

private:
    std::string name_;
    std::optional<std::string> value_;
};

TEST(Win32Environment, ValuesTravelAsUtf8ThroughTheWideApi) {
    const std::string name = "QM_TEST_\xc3\x9c" "NI";
    SavedEnv saved(name);
    const std::string values[] = {"v\xc3\xa4lue \xe2\x9c\x93", "", std::string(5000, 'x') + "\xe6\xbc\xa2"};
    for (const auto& value : values) {
        platform::set_env(name, value);
        EXPECT_EQ(platform::get_env(name), std::optional<std::string>(value));
        // The wide value is the text itself, not its UTF-8 bytes one by one.
        std::wstring wide(value.size() + 1, L'\0');
        wide.resize(::GetEnvironmentVariableW(qm::fs_path(name).wstring().c_str(), wide.data(),
                                              static_cast<DWORD>(wide.size())));
        EXPECT_EQ(wide, qm::fs_path(value).wstring());
    }
    ::SetEnvironmentVariableW(qm::fs_path(name).wstring().c_str(), nullptr);
    EXPECT_EQ(platform::get_env(name), std::nullopt);
}

TEST(Win32Environment, HomeIsUserProfileElseHomeDriveAndPath) {
    SavedEnv profile("USERPROFILE"), drive("HOMEDRIVE"), path("HOMEPATH");
    const struct {
        const wchar_t* profile;
        const wchar_t* drive;
        const wchar_t* path;
        std::optional<std::string> home;
    } cases[] = {
        {L"C:\\Users\\J\u00f6rg", L"D:", L"\\home", "C:\\Users\\J\xc3\xb6rg"},
        {L"", L"D:", L"\\home", "D:\\home"},
        {nullptr, L"D:", L"\\home", "D:\\home"},
        {nullptr, L"D:", nullptr, std::nullopt},
        {nullptr, nullptr, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        ::SetEnvironmentVariableW(L"USERPROFILE", c.profile);
        ::SetEnvironmentVariableW(L"HOMEDRIVE", c.drive);
        ::SetEnvironmentVariableW(L"HOMEPATH", c.path);
        EXPECT_EQ(platform::home_dir(), c.home) << c.home.value_or("(none)");
    }
}

}  // namespace

#endif  // _WIN32
