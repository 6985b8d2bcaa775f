#include "support/links.h"

#include <system_error>
#include <vector>

#include "common/fs.h"

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#endif

namespace qm::test {

namespace fs = std::filesystem;

#ifdef _WIN32
namespace {

bool is_reparse_point(const fs::path& p) {
    const DWORD attributes = ::GetFileAttributesW(p.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The mount-point form of the system's reparse data (not in the user headers).
struct MountPointData {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    WORD substitute_offset;
    WORD substitute_length;
    WORD print_offset;
    WORD print_length;
    WCHAR names[1];
};

// A junction needs no privilege, unlike a symbolic link.
bool make_junction(const fs::path& target, const fs::path& link) {
    if (!::CreateDirectoryW(link.c_str(), nullptr)) return false;
    HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    bool made = false;
    if (h != INVALID_HANDLE_VALUE) {
        const std::wstring print = fs::absolute(target).wstring();
        const std::wstring substitute = L"\\??\\" + print;
        const std::size_t names_bytes = (substitute.size() + 1 + print.size() + 1) * sizeof(WCHAR);
        std::vector<char> storage(offsetof(MountPointData, names) + names_bytes);
        auto* data = reinterpret_cast<MountPointData*>(storage.data());
        data->tag = IO_REPARSE_TAG_MOUNT_POINT;
        data->data_length = static_cast<WORD>(storage.size() - 8);
        data->substitute_offset = 0;
        data->substitute_length = static_cast<WORD>(substitute.size() * sizeof(WCHAR));
        data->print_offset = static_cast<WORD>((substitute.size() + 1) * sizeof(WCHAR));
        data->print_length = static_cast<WORD>(print.size() * sizeof(WCHAR));
        WCHAR* names = data->names;
        substitute.copy(names, substitute.size());
        names[substitute.size()] = L'\0';
        print.copy(names + substitute.size() + 1, print.size());
        names[substitute.size() + 1 + print.size()] = L'\0';
        DWORD returned = 0;
        made = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, storage.data(), static_cast<DWORD>(storage.size()),
                                 nullptr, 0, &returned, nullptr);
        ::CloseHandle(h);
    }
    if (!made) ::RemoveDirectoryW(link.c_str());
    return made;
}

// Wine's own functions between its paths and the host's; absent on Windows.
std::string host_path(const fs::path& p) {
    using ToHost = char*(CDECL*)(LPCWSTR);
    auto proc = ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
    if (!proc) return {};
    char* text = reinterpret_cast<ToHost>(reinterpret_cast<void (*)()>(proc))(fs::absolute(p).c_str());
    if (!text) return {};
    std::string out(text);
    ::HeapFree(::GetProcessHeap(), 0, text);
    return out;
}

fs::path wine_path(const std::string& host) {
    using FromHost = WCHAR*(CDECL*)(LPCSTR);
    auto proc = ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name");
    if (!proc) return {};
    WCHAR* text = reinterpret_cast<FromHost>(reinterpret_cast<void (*)()>(proc))(host.c_str());
    if (!text) return {};
    fs::path out(text);
    ::HeapFree(::GetProcessHeap(), 0, text);
    return out;
}

// Starts one of the host's programs (Wine starts those too, but hands back
// no process to wait for) and polls until `done` holds; false when it never does.
template <class Done>
bool run_host(const std::string& program, const std::vector<std::string>& args, Done done) {
    const fs::path exe = wine_path(program);
    std::error_code ec;
    if (exe.empty() || !fs::exists(exe, ec)) return false;
    std::wstring line = L"\"" + exe.wstring() + L"\"";
    for (const std::string& arg : args) line += L" \"" + fs_path(arg).wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                          &info)) {
        return false;
    }
    if (info.hThread) ::CloseHandle(info.hThread);
    if (info.hProcess) ::CloseHandle(info.hProcess);
    for (int i = 0; i < 100; ++i) {
        if (done()) return true;
        ::Sleep(100);
    }
    return done();
}

bool stands(const fs::path& p) { return ::GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

Link::Link(const fs::path& target, const fs::path& link) : link_(link), folder_(fs::is_directory(target)) {
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (folder_) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    // Wine's CreateSymbolicLinkW reports success and makes nothing: look.
    if (::CreateSymbolicLinkW(link.c_str(), fs::absolute(target).c_str(), flags) && is_reparse_point(link)) return;
    if (folder_ && make_junction(target, link)) return;
    const std::string host_target = host_path(target), host_link = host_path(link);
    if (!host_target.empty() && !host_link.empty() &&
        run_host("/bin/ln", {"-s", host_target, host_link}, [&] { return stands(link); })) {
        host_link_ = host_link;
        return;
    }
    failure_ = "no symbolic link, junction or host link could be made (error " + std::to_string(::GetLastError()) + ")";
}

Link::~Link() {
    if (!failure_.empty()) return;
    // A link that leads to a folder must go by itself: removing it the way a
    // folder goes would remove what is in the target.
    if (!host_link_.empty()) {
        // Its host path as worked out before it stood, which cannot lead on
        // to the target.
        run_host("/bin/rm", {"-f", host_link_}, [&] { return !stands(link_); });
    } else if (folder_) {
        ::RemoveDirectoryW(link_.c_str());
    } else {
        ::DeleteFileW(link_.c_str());
    }
}

#else

Link::Link(const fs::path& target, const fs::path& link) : link_(link), folder_(fs::is_directory(target)) {
    std::error_code ec;
    if (folder_) {
        fs::create_directory_symlink(fs::absolute(target), link, ec);
    } else {
        fs::create_symlink(fs::absolute(target), link, ec);
    }
    if (ec) failure_ = "no symbolic link: " + ec.message();
}

Link::~Link() {
    std::error_code ec;
    if (failure_.empty()) fs::remove(link_, ec);  // the link itself, not its target
}

#endif

}  // namespace qm::test
