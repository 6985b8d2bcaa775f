// Win32 implementation of the platform layer. UTF-8 inside the program, the
// wide API at every edge.
#include "platform/platform.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace qm::platform {

const std::string_view kLineEnd = "\r\n";
const char kPathSeparator = '\\';

namespace {

std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    if (n <= 0) throw OsError("MultiByteToWideChar: text is not valid UTF-8");
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
    return out;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

std::string system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n ? narrow(std::wstring_view(buffer, n)) : std::string();
    if (buffer) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.empty()) text = "error " + std::to_string(code);
    return text;
}

[[noreturn]] void raise_last_error(const std::string& what, DWORD code = ::GetLastError()) {
    throw OsError(what + ": " + system_message(code));
}

bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// Owns one kernel handle.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(valid(h) ? h : nullptr) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : h_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void reset(HANDLE h = nullptr) {
        if (h_) ::CloseHandle(h_);
        h_ = valid(h) ? h : nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

// Reads a handle; a broken pipe (writer gone) is the end of the stream.
std::size_t read_handle(HANDLE h, char* buffer, std::size_t size) {
    const DWORD chunk = size > 0x10000000u ? 0x10000000u : static_cast<DWORD>(size);
    DWORD got = 0;
    if (::ReadFile(h, buffer, chunk, &got, nullptr)) return got;
    const DWORD err = ::GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return 0;
    raise_last_error("ReadFile", err);
}

// Writes every byte or raises.
void write_handle(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = bytes.size() > 0x10000000u ? 0x10000000u : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) raise_last_error("WriteFile");
        bytes.remove_prefix(written);
    }
}

class PipeReader : public ByteReader {
public:
    explicit PipeReader(Handle h) : h_(std::move(h)) {}
    std::size_t read(char* buffer, std::size_t size) override { return read_handle(h_.get(), buffer, size); }

private:
    Handle h_;
};

class PipeWriter : public ByteWriter {
public:
    explicit PipeWriter(Handle h) : h_(std::move(h)) {}
    void write(std::string_view bytes) override {
        std::lock_guard lock(mutex_);  // one whole write per caller: lines never interleave
        if (!h_) throw OsError("WriteFile: stream closed");
        write_handle(h_.get(), bytes);
    }
    void close() noexcept {
        std::lock_guard lock(mutex_);
        h_.reset();
    }

private:
    std::mutex mutex_;
    Handle h_;
};

// Our own standard output or error, looked up at every write so that a
// stream replaced at start-up is the one written.
class StdWriter : public ByteWriter {
public:
    explicit StdWriter(DWORD which) : which_(which) {}
    void write(std::string_view bytes) override {
        std::lock_guard lock(mutex_);
        HANDLE h = ::GetStdHandle(which_);
        if (!valid(h)) throw OsError("WriteFile: no standard stream");
        write_handle(h, bytes);
    }

private:
    std::mutex mutex_;
    DWORD which_;
};

// --- interrupt and waking the main thread's standard-input read ---------------

std::once_flag g_interrupt_once;
std::function<void()>* g_on_interrupt = nullptr;  // never destroyed: the handler thread may run at exit
HANDLE g_main_thread = nullptr;
std::atomic<bool> g_stdin_woken{false};
// CancelSynchronousIo cuts whatever call the main thread is in, so the wake
// may use it only while that call is the standard-input read: the read marks
// itself under this lock, and the wake cancels only under it and only while
// the mark is there. A write in progress is never hit.
std::mutex g_stdin_mutex;
bool g_stdin_reading = false;

BOOL WINAPI console_control(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (g_on_interrupt && *g_on_interrupt) (*g_on_interrupt)();
    return TRUE;
}

class StdinReader : public ByteReader {
public:
    std::size_t read(char* buffer, std::size_t size) override {
        {
            std::lock_guard lock(g_stdin_mutex);
            if (g_stdin_woken.load()) throw OsError("ReadFile: interrupted");
            g_stdin_reading = true;
        }
        struct Done {
            ~Done() {
                std::lock_guard lock(g_stdin_mutex);
                g_stdin_reading = false;
            }
        } done;
        // Between the mark and here the main thread makes no other call the
        // wake could cancel.
        HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
        if (!valid(h)) return 0;
        const DWORD chunk = size > 0x10000000u ? 0x10000000u : static_cast<DWORD>(size);
        DWORD got = 0;
        if (::ReadFile(h, buffer, chunk, &got, nullptr)) return got;
        const DWORD err = ::GetLastError();
        if (err == ERROR_OPERATION_ABORTED || g_stdin_woken.load()) throw OsError("ReadFile: interrupted");
        if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return 0;
        raise_last_error("ReadFile", err);
    }
};

// --- text for a person at a console ----------------------------------------------

bool is_console(HANDLE h) {
    DWORD mode = 0;
    return valid(h) && ::GetConsoleMode(h, &mode);
}

// Text in `code_page` as UTF-8.
std::string utf8_from_code_page(std::string_view bytes, UINT code_page) {
    if (bytes.empty() || code_page == CP_UTF8) return std::string(bytes);
    const int size = static_cast<int>(bytes.size());
    const int n = ::MultiByteToWideChar(code_page, 0, bytes.data(), size, nullptr, 0);
    if (n <= 0) raise_last_error("MultiByteToWideChar");
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(code_page, 0, bytes.data(), size, wide.data(), n);
    return narrow(wide);
}

// Standard input as UTF-8: a console is read as wide text; a pipe or file in
// the code page the console types in, or without a console the one Windows
// programs write text in. A line is converted whole, so no character of a
// multi-byte code page is cut in two.
class TextReader : public ByteReader {
public:
    std::size_t read(char* buffer, std::size_t size) override {
        while (taken_ == ready_.size()) {
            ready_.clear();
            taken_ = 0;
            if (!fill()) return 0;
        }
        const std::size_t n = std::min(size, ready_.size() - taken_);
        ready_.copy(buffer, n, taken_);
        taken_ += n;
        return n;
    }

private:
    // Adds converted text to ready_ (possibly none); false at the end.
    bool fill() {
        if (ended_) return false;
        HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
        if (!valid(h)) return false;
        return is_console(h) ? fill_from_console(h) : fill_from_bytes(h);
    }

    bool fill_from_console(HANDLE h) {
        wchar_t chunk[4096];
        DWORD got = 0;
        if (!::ReadConsoleW(h, chunk, static_cast<DWORD>(sizeof chunk / sizeof chunk[0]), &got, nullptr)) {
            raise_last_error("ReadConsoleW");
        }
        // Ctrl+Z typed first on a line ends the input, as it does for
        // every console program.
        if (got == 0 || (surrogate_.empty() && chunk[0] == L'\x1a')) {
            ended_ = true;
            return false;
        }
        std::wstring text = surrogate_ + std::wstring(chunk, got);
        surrogate_.clear();
        // Half a surrogate pair waits for its other half.
        if (text.back() >= 0xD800 && text.back() <= 0xDBFF) {
            surrogate_ = text.back();
            text.pop_back();
        }
        ready_ = narrow(text);
        return true;
    }

    bool fill_from_bytes(HANDLE h) {
        char chunk[4096];
        const std::size_t got = read_handle(h, chunk, sizeof chunk);
        if (got == 0) {
            ended_ = true;
            ready_ = utf8_from_code_page(raw_, code_page());
            raw_.clear();
            return !ready_.empty();
        }
        raw_.append(chunk, got);
        const std::size_t line_end = raw_.rfind('\n');
        if (line_end != std::string::npos) {
            ready_ = utf8_from_code_page(std::string_view(raw_).substr(0, line_end + 1), code_page());
            raw_.erase(0, line_end + 1);
        }
        return true;
    }

    static UINT code_page() {
        const UINT console = ::GetConsoleCP();
        return console != 0 ? console : ::GetACP();
    }

    std::string ready_;  // converted, not yet handed over
    std::size_t taken_ = 0;
    std::string raw_;  // bytes of a line not yet complete
    std::wstring surrogate_;
    bool ended_ = false;
};

// Our standard output or error as UTF-8 text: a console gets wide text, so
// that every character shows whatever its code page; anything else gets the
// bytes as they are.
class TextWriter : public ByteWriter {
public:
    explicit TextWriter(DWORD which) : which_(which) {}
    void write(std::string_view bytes) override {
        std::lock_guard lock(mutex_);
        HANDLE h = ::GetStdHandle(which_);
        if (!valid(h)) throw OsError("WriteFile: no standard stream");
        if (!is_console(h)) {
            write_handle(h, bytes);
            return;
        }
        // A character cut by the end of this write is completed by the next.
        pending_.append(bytes);
        std::size_t complete = pending_.size();
        for (std::size_t back = 1; back <= 3 && back <= pending_.size(); ++back) {
            const auto c = static_cast<unsigned char>(pending_[pending_.size() - back]);
            if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
            const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (length > back) complete = pending_.size() - back;
            break;
        }
        std::wstring wide = widen_lenient(std::string_view(pending_).substr(0, complete));
        pending_.erase(0, complete);
        for (std::wstring_view rest = wide; !rest.empty();) {
            const DWORD chunk = rest.size() > 8192 ? 8192 : static_cast<DWORD>(rest.size());
            DWORD written = 0;
            if (!::WriteConsoleW(h, rest.data(), chunk, &written, nullptr)) raise_last_error("WriteConsoleW");
            if (written == 0) break;
            rest.remove_prefix(written);
        }
    }

private:
    // Bytes that are not UTF-8 show as replacement characters, not as an error.
    static std::wstring widen_lenient(std::string_view text) {
        if (text.empty()) return {};
        const int size = static_cast<int>(text.size());
        const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
        if (n <= 0) return {};
        std::wstring out(static_cast<std::size_t>(n), L'\0');
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
        return out;
    }

    std::mutex mutex_;
    DWORD which_;
    std::string pending_;
};

// --- child processes ------------------------------------------------------------

// Inheritable handles exist only while one child is being created, and each
// child is told exactly which of them to inherit.
std::mutex g_spawn_mutex;

// Every child that must die with us is in this job. Its handle is never closed
// by us: the system closes it when our process ends, for whatever reason,
// and the job then kills its processes.
struct KillOnCloseJob {
    HANDLE job = nullptr;
    std::string failure;  // what failed when there is no job
};

const KillOnCloseJob& kill_on_close_job() {
    static const KillOnCloseJob made = [] {
        HANDLE h = ::CreateJobObjectW(nullptr, nullptr);
        if (!h) return KillOnCloseJob{nullptr, "CreateJobObjectW failed: " + system_message(::GetLastError())};
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            const DWORD error = ::GetLastError();
            ::CloseHandle(h);
            return KillOnCloseJob{nullptr, "SetInformationJobObject failed: " + system_message(error)};
        }
        return KillOnCloseJob{h, {}};
    }();
    return made;
}

// Puts a child that has not started yet into the job; what failed when it
// cannot be put there.
std::optional<std::string> join_kill_on_close_job(HANDLE process) {
    const KillOnCloseJob& made = kill_on_close_job();
    if (!made.job) return made.failure;
    if (!::AssignProcessToJobObject(made.job, process)) {
        return "AssignProcessToJobObject failed: " + system_message(::GetLastError());
    }
    return std::nullopt;
}

// Quotes one argument so that the C runtime's command-line parser gives it back
// unchanged: backslashes double only before a quote or the closing quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') backslashes = backslashes * 2 + 1;
        line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::wstring command_line(const std::wstring& exe, const std::vector<std::string>& args) {
    // The program name is parsed without escapes; a path holds no quote.
    std::wstring line = L"\"" + exe + L"\"";
    for (const auto& arg : args) {
        line += L' ';
        append_quoted(line, widen(arg));
    }
    return line;
}

std::wstring full_path(const std::wstring& path) {
    DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) raise_last_error("GetFullPathNameW");
    std::wstring out(n, L'\0');
    n = ::GetFullPathNameW(path.c_str(), n, out.data(), nullptr);
    if (n == 0 || n >= out.size()) raise_last_error("GetFullPathNameW");
    out.resize(n);
    return out;
}

// Relative executables are taken against our folder, not the child's; a bare
// name is left to the system's search.
std::wstring executable_path(const std::string& executable) {
    std::wstring exe = widen(executable);
    if (exe.find_first_of(L"\\/:") == std::wstring::npos) return exe;
    return full_path(exe);
}

struct ChildPipes {
    Handle parent_in, child_in;    // child's standard input
    Handle parent_out, child_out;  // child's standard output
    Handle parent_err, child_err;  // the null device, a file or a pipe
};

// A pipe whose child end alone can be inherited.
void make_pipe(Handle& parent_end, Handle& child_end, bool child_reads) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, &inherit, 0)) raise_last_error("CreatePipe");
    parent_end.reset(child_reads ? w : r);
    child_end.reset(child_reads ? r : w);
    if (!::SetHandleInformation(parent_end.get(), HANDLE_FLAG_INHERIT, 0)) raise_last_error("SetHandleInformation");
}

ChildPipes make_child_pipes(const ProcessOptions& options) {
    ChildPipes p;
    make_pipe(p.parent_in, p.child_in, true);
    make_pipe(p.parent_out, p.child_out, false);
    if (options.pipe_stderr) {
        make_pipe(p.parent_err, p.child_err, false);
        return p;
    }
    // Else nothing reads it, and a full pipe would stall the child.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const std::string& path = options.stderr_path;
    if (path.empty()) {
        p.child_err.reset(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                        OPEN_EXISTING, 0, nullptr));
    } else {
        p.child_err.reset(::CreateFileW(widen(path).c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    }
    if (!p.child_err) raise_last_error("CreateFileW " + (path.empty() ? std::string("NUL") : path));
    return p;
}

// The jobs a new process starts in, which mingw's headers may lack:
// ProcThreadAttributeValue(13, FALSE, TRUE, FALSE).
#ifndef PROC_THREAD_ATTRIBUTE_JOB_LIST
#define PROC_THREAD_ATTRIBUTE_JOB_LIST 0x0002000D
#endif

// The attribute list of a child's creation: the handles it may inherit and,
// where the system takes it, the job it starts in.
class AttributeList {
public:
    AttributeList(HANDLE* handles, std::size_t bytes) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 2, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list, 2, 0, &size)) raise_last_error("InitializeProcThreadAttributeList");
        list_ = list;
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, bytes, nullptr,
                                         nullptr)) {
            raise_last_error("UpdateProcThreadAttribute");
        }
    }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    ~AttributeList() {
        if (list_) ::DeleteProcThreadAttributeList(list_);
    }
    // False where the system does not know the attribute (before Windows 10).
    bool add_job(HANDLE job) {
        job_ = job;  // the list points at the value, which must outlive it
        return ::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job_, sizeof job_, nullptr,
                                           nullptr);
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    HANDLE job_ = nullptr;
};

class Win32Process : public Process {
public:
    Win32Process(Handle process, DWORD pid, ChildPipes& pipes, std::optional<std::string> lifetime_warning)
        : process_(std::move(process)), pid_(pid), stdin_(std::move(pipes.parent_in)),
          stdout_(std::make_shared<PipeReader>(std::move(pipes.parent_out))),
          stderr_(pipes.parent_err ? std::make_shared<PipeReader>(std::move(pipes.parent_err)) : nullptr),
          lifetime_warning_(std::move(lifetime_warning)) {}

    ByteWriter& stdin_pipe() override { return stdin_; }
    std::shared_ptr<ByteReader> stdout_pipe() override { return stdout_; }
    std::shared_ptr<ByteReader> stderr_pipe() override { return stderr_; }
    void terminate() noexcept override { ::TerminateProcess(process_.get(), 1); }
    bool is_alive() override { return ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }
    void close_stdin() noexcept override { stdin_.close(); }
    int wait() override {
        if (::WaitForSingleObject(process_.get(), INFINITE) == WAIT_FAILED) raise_last_error("WaitForSingleObject");
        DWORD code = 0;
        if (!::GetExitCodeProcess(process_.get(), &code)) raise_last_error("GetExitCodeProcess");
        return static_cast<int>(code);
    }
    std::int64_t pid() const override { return pid_; }
    std::optional<std::string> lifetime_warning() const override { return lifetime_warning_; }

private:
    Handle process_;
    DWORD pid_;
    PipeWriter stdin_;
    std::shared_ptr<PipeReader> stdout_;
    std::shared_ptr<PipeReader> stderr_;
    std::optional<std::string> lifetime_warning_;
};

// Splits a command line as the C runtime does for argv: the program name runs
// to its closing quote or the first blank; after it, 2n backslashes and a quote
// give n backslashes and toggle quoting, 2n+1 and a quote give n and a literal
// quote, "" inside quotes gives a quote. CommandLineToArgvW would load Shell32.
std::vector<std::wstring> split_command_line(std::wstring_view line) {
    std::vector<std::wstring> args;
    std::size_t i = 0;
    std::wstring program;
    if (i < line.size() && line[i] == L'"') {
        for (++i; i < line.size() && line[i] != L'"'; ++i) program += line[i];
        if (i < line.size()) ++i;
    }
    for (; i < line.size() && line[i] != L' ' && line[i] != L'\t'; ++i) program += line[i];
    args.push_back(program);
    for (;;) {
        while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
        if (i >= line.size()) break;
        std::wstring arg;
        bool quoted = false;
        while (i < line.size()) {
            const wchar_t c = line[i];
            if (!quoted && (c == L' ' || c == L'\t')) break;
            if (c == L'\\') {
                std::size_t n = 0;
                while (i < line.size() && line[i] == L'\\') ++n, ++i;
                if (i < line.size() && line[i] == L'"') {
                    arg.append(n / 2, L'\\');
                    if (n % 2) {
                        arg += L'"';
                        ++i;
                    }
                } else {
                    arg.append(n, L'\\');
                }
                continue;
            }
            if (c == L'"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
                    arg += L'"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg += c;
            ++i;
        }
        args.push_back(std::move(arg));
    }
    return args;
}

// --- start-up -----------------------------------------------------------------

void set_app_identity() {
    // Only when Shell32 is loaded already: loading it just for this costs
    // start-up time and pulls in much of the shell.
    HMODULE shell = ::GetModuleHandleW(L"shell32.dll");
    if (!shell) return;
    using SetAppId = HRESULT(WINAPI*)(PCWSTR);
    auto proc = ::GetProcAddress(shell, "SetCurrentProcessExplicitAppUserModelID");
    if (!proc) return;
    auto set_app_id = reinterpret_cast<SetAppId>(reinterpret_cast<void (*)()>(proc));
    set_app_id(L"Quillmere.Quillmere");
}

// A program started without one of its standard streams gets the null device
// in its place: the Win32 handle, the C runtime's descriptor and its stream.
void replace_missing_stream(DWORD which, int fd, FILE* stream) {
    if (valid(::GetStdHandle(which))) return;
    const bool input = which == STD_INPUT_HANDLE;
    HANDLE nul = ::CreateFileW(L"NUL:", input ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    if (!valid(nul)) return;
    ::SetStdHandle(which, nul);
    const int crt = ::_open_osfhandle(reinterpret_cast<intptr_t>(nul), input ? _O_RDONLY : _O_WRONLY);
    if (crt < 0) return;
    if (crt != fd) {
        if (::_dup2(crt, fd) != 0) return;
        ::_close(crt);  // closes `nul`; the descriptor holds a copy, which becomes the standard handle
        ::SetStdHandle(which, reinterpret_cast<HANDLE>(::_get_osfhandle(fd)));
    }
#ifdef _UCRT
    if (::_fileno(stream) < 0) ::freopen("NUL", input ? "r" : "w", stream);
#else
    // msvcrt marks the stream of a descriptor it found missing with -2, and
    // its freopen refuses such a stream: point it at the descriptor itself.
    if (stream->_file < 0) stream->_file = fd;
#endif
}

}  // namespace

std::unique_ptr<Process> start_process(const ProcessOptions& options) {
    const std::wstring exe = executable_path(options.executable);
    std::wstring line = command_line(exe, options.args);
    const std::wstring dir = options.working_dir.empty() ? std::wstring() : widen(options.working_dir);

    std::lock_guard lock(g_spawn_mutex);
    ChildPipes pipes = make_child_pipes(options);

    // The child inherits its three standard handles and nothing else: not the
    // pipes of other children, nor our own standard streams (a solver holding
    // a copy of our output would keep it open after we have gone).
    HANDLE inherited[] = {pipes.child_in.get(), pipes.child_out.get(), pipes.child_err.get()};

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = pipes.child_in.get();
    startup.StartupInfo.hStdOutput = pipes.child_out.get();
    startup.StartupInfo.hStdError = pipes.child_err.get();

    // Without a console of ours, a console child would open a window of its own.
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
    if (!::GetConsoleWindow()) flags |= CREATE_NO_WINDOW;

    PROCESS_INFORMATION info{};
    auto create = [&](const AttributeList& attributes, DWORD more_flags) {
        startup.lpAttributeList = attributes.get();
        return ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags | more_flags, nullptr,
                                dir.empty() ? nullptr : dir.c_str(), &startup.StartupInfo, &info) != FALSE;
    };

    // A child that must die with us starts in the job where the system can
    // do that: no moment exists in which our end would leave it behind.
    // Where that fails, it joins the job after its start: an older system
    // does not know the attribute, a job that cannot take the child (jobs
    // nest only as a tree) fails the start, and a start that fails for any
    // other reason fails there again and is reported.
    const HANDLE job = options.kill_with_parent ? kill_on_close_job().job : nullptr;
    if (job) {
        AttributeList in_job(inherited, sizeof inherited);
        if (in_job.add_job(job) && create(in_job, 0)) {
            Handle process(info.hProcess), thread(info.hThread);
            return std::make_unique<Win32Process>(std::move(process), info.dwProcessId, pipes, std::nullopt);
        }
    }

    // Else a child that must die with us is created suspended, so that it is
    // in the job before it can start children of its own; without the job it
    // still runs, and the warning says so. A child that needs no job runs
    // from its creation on: our end at any moment leaves it running.
    AttributeList attributes(inherited, sizeof inherited);
    if (!create(attributes, options.kill_with_parent ? CREATE_SUSPENDED : 0)) {
        raise_last_error("cannot start " + options.executable);
    }
    Handle process(info.hProcess), thread(info.hThread);
    std::optional<std::string> lifetime_warning;
    if (options.kill_with_parent) {
        lifetime_warning = join_kill_on_close_job(process.get());
        ::ResumeThread(thread.get());
    }
    return std::make_unique<Win32Process>(std::move(process), info.dwProcessId, pipes, std::move(lifetime_warning));
}

bool process_exists(std::int64_t pid) {
    HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;  // there, but not ours to look at
    // A process that has exited stays openable while anyone holds a handle on it.
    const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    ::CloseHandle(h);
    return running;
}

ByteReader& standard_input() {
    static auto* reader = new StdinReader;
    return *reader;
}

ByteWriter& standard_output() {
    static auto* writer = new StdWriter(STD_OUTPUT_HANDLE);
    return *writer;
}

ByteWriter& standard_error() {
    static auto* writer = new StdWriter(STD_ERROR_HANDLE);
    return *writer;
}

ByteReader& text_input() {
    static auto* reader = new TextReader;
    return *reader;
}

ByteWriter& text_output() {
    static auto* writer = new TextWriter(STD_OUTPUT_HANDLE);
    return *writer;
}

ByteWriter& text_error() {
    static auto* writer = new TextWriter(STD_ERROR_HANDLE);
    return *writer;
}

void install_interrupt_handler(std::function<void()> on_interrupt) {
    std::call_once(g_interrupt_once, [&] {
        g_on_interrupt = new std::function<void()>(std::move(on_interrupt));
        // The handle of the thread that installs the handler (the main thread),
        // whose blocked standard-input read an interrupt cancels.
        ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &g_main_thread, 0,
                          FALSE, DUPLICATE_SAME_ACCESS);
        if (!::SetConsoleCtrlHandler(console_control, TRUE)) raise_last_error("SetConsoleCtrlHandler");
    });
}

void wake_standard_input() noexcept {
    g_stdin_woken.store(true);
    if (!g_main_thread) return;
    // A read marked but not yet waiting is cancelled on a later attempt; one
    // not yet marked sees the flag. Give up after about a second.
    for (int attempt = 0; attempt < 100; ++attempt) {
        {
            std::lock_guard lock(g_stdin_mutex);
            if (!g_stdin_reading) return;
            if (::CancelSynchronousIo(g_main_thread)) return;
        }
        ::Sleep(10);
    }
}

bool hold_named_mutex(const std::string& name) noexcept {
    try {
        HANDLE h = ::CreateMutexW(nullptr, FALSE, widen(name).c_str());
        if (!h) return false;
        // Never closed: the mutex says "running" until the process ends.
        static auto* held = new std::vector<HANDLE>;
        static std::mutex held_mutex;
        std::lock_guard lock(held_mutex);
        held->push_back(h);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    // The narrow argv is in the ANSI code page; the wide command line keeps
    // every character.
    std::vector<std::string> out;
    for (const auto& arg : split_command_line(::GetCommandLineW())) out.push_back(narrow(arg));
    return out;
}

std::string program_file_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) raise_last_error("GetModuleFileNameW");
        if (n < buffer.size()) {
            buffer.resize(n);
            return narrow(buffer);
        }
        // Truncated: a long path. Grow and ask again.
        if (buffer.size() >= 0x10000) raise_last_error("GetModuleFileNameW", ERROR_INSUFFICIENT_BUFFER);
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> resolved_path(const std::string& path) {
    // No access asked for: the handle serves only to name the file; folders
    // open only with backup semantics.
    Handle file(::CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return std::nullopt;
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) {
            buffer.resize(n);
            break;
        }
        buffer.resize(n);  // n counts the terminating null when the buffer is too small
    }
    // The system hands the name back in its extended-length form; the plain
    // form names the same file and is what people and programs expect,
    // wherever it fits within the classic path limit.
    std::wstring plain = buffer;
    if (plain.starts_with(L"\\\\?\\UNC\\")) {
        plain = L"\\\\" + plain.substr(8);
    } else if (plain.starts_with(L"\\\\?\\")) {
        plain = plain.substr(4);
    }
    return narrow(plain.size() < MAX_PATH ? plain : buffer);
}

std::optional<std::string> get_env(const std::string& name) {
    const std::wstring wide_name = widen(name);
    std::wstring value(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            return narrow(value);
        }
        value.resize(n);  // n counts the terminating null when the buffer is too small
    }
}

void set_env(const std::string& name, const std::string& value) {
    if (!::SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str())) {
        raise_last_error("SetEnvironmentVariableW " + name);
    }
}

std::optional<std::string> home_dir() {
    if (auto profile = get_env("USERPROFILE"); profile && !profile->empty()) return profile;
    auto drive = get_env("HOMEDRIVE");
    auto path = get_env("HOMEPATH");
    if (drive && path && !drive->empty() && !path->empty()) return *drive + *path;
    return std::nullopt;
}

LocalTime local_time(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    localtime_s(&tm, &t);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

void process_startup() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        set_app_identity();
        // The current folder is no place to load DLLs from.
        ::SetDllDirectoryW(L"");
        replace_missing_stream(STD_INPUT_HANDLE, 0, stdin);
        replace_missing_stream(STD_OUTPUT_HANDLE, 1, stdout);
        replace_missing_stream(STD_ERROR_HANDLE, 2, stderr);
    });
}

void exit_now(int code) noexcept {
    // No exit handlers, no flushing, no DLL detach: reader threads may be in
    // the middle of the runtime's code.
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
    ::ExitProcess(static_cast<UINT>(code));
}

std::string native_path(std::string_view path) { return std::string(path); }

}  // namespace qm::platform
