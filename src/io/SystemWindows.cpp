#include "io/System.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace tandrel::sys {

namespace {

std::wstring wide(const std::string& text)
{
    if (text.empty())
        return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& text)
{
    if (text.empty())
        return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                          nullptr);
    return out;
}

// The error of the last Windows call as the C library's number, so that the
// reasons read as on other systems ("Permission denied").
void take_error()
{
    switch (::GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
        errno = ENOENT;
        break;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
        errno = EEXIST;
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        errno = ENOSPC;
        break;
    case ERROR_NOT_SAME_DEVICE:
        errno = EXDEV;
        break;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
        errno = EINVAL;
        break;
    case ERROR_FILENAME_EXCED_RANGE:
        errno = ENAMETOOLONG;
        break;
    default:
        errno = EACCES;
        break;
    }
}

}  // namespace

bool status(const std::string& path, Status& st)
{
    struct _stat64 s;
    if (::_wstat64(wide(path).c_str(), &s) != 0)
        return false;
    st.kind = (s.st_mode & _S_IFMT) == _S_IFREG   ? Kind::regular
              : (s.st_mode & _S_IFMT) == _S_IFDIR ? Kind::folder
              : (s.st_mode & _S_IFMT) == _S_IFCHR ? Kind::device
                                                  : Kind::other;
    st.read_only = (s.st_mode & _S_IWRITE) == 0;
    st.mode = 0;
    return true;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_root(const std::string& head)
{
    return head.empty() || (head.size() == 2 && head[1] == ':');
}

bool is_absolute(const std::string& path)
{
    return (!path.empty() && is_separator(path[0])) || (path.size() > 2 && path[1] == ':' && is_separator(path[2]));
}

// Windows follows a link itself when a file is opened; a save through one
// replaces the link with the file.
int read_link(const std::string&, std::string&) { return 0; }

bool real_folder(const std::string& folder, std::string& resolved)
{
    const std::wstring name = wide(folder);
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        take_error();
        return false;
    }
    std::wstring full(MAX_PATH, L'\0');
    DWORD n = ::GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n >= full.size()) {
        full.resize(n);
        n = ::GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    if (n == 0) {
        take_error();
        return false;
    }
    full.resize(n);
    // Pd writes its paths with forward slashes on every system.
    for (wchar_t& c : full)
        if (c == L'\\')
            c = L'/';
    while (full.size() > 3 && full.back() == L'/')
        full.pop_back();
    resolved = narrow(full);
    if (resolved.size() == 3 && resolved[2] == '/')
        resolved.pop_back();
    return true;
}

// A folder's read-only flag does not keep files out of it; its access list
// does, and that shows when a file is made there.
bool folder_writable(const std::string& folder)
{
    const DWORD attributes = ::GetFileAttributesW(wide(folder).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        take_error();
        return false;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

size_t name_max(const std::string&) { return 255; }

void each_name(const std::string& folder, const std::function<void(const std::string&)>& each)
{
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileW(wide(folder + "/*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do
        each(narrow(found.cFileName));
    while (::FindNextFileW(search, &found));
    ::FindClose(search);
}

long process_id() { return static_cast<long>(::GetCurrentProcessId()); }

bool process_gone(long pid)
{
    const HANDLE process =
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process)
        return ::GetLastError() == ERROR_INVALID_PARAMETER;
    // One that has ended but is still held open by another is gone as well.
    const bool ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return ended;
}

int create_new(const std::string& path)
{
    const int fd = ::_wopen(wide(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                            _S_IREAD | _S_IWRITE);
    // Windows says "not found" where the folder is a file; the reason says which.
    if (fd < 0 && errno == ENOENT) {
        const size_t slash = path.find_last_of("/\\");
        if (slash != std::string::npos) {
            const DWORD attributes = ::GetFileAttributesW(wide(path.substr(0, slash)).c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
                errno = ENOTDIR;
        }
    }
    return fd;
}

int open_for_reading(const std::string& path)
{
    return ::_wopen(wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

long write_some(int fd, const char* bytes, size_t size)
{
    const unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
    return ::_write(fd, bytes, chunk);
}

// Windows files have no permission bits to give on.
void copy_mode(int, unsigned) {}

bool flush(int fd) { return ::_commit(fd) == 0; }
bool close_file(int fd) { return ::_close(fd) == 0; }
bool remove_file(const std::string& path) { return ::_wunlink(wide(path).c_str()) == 0; }

// MOVEFILE_WRITE_THROUGH returns once the move is on the device, which is what
// a folder's flush gives on other systems.
bool replace(const std::string& from, const std::string& to)
{
    if (::MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    take_error();
    return false;
}

void flush_folder(const std::string&) {}

bool stat_path(const std::string& path, struct stat& st)
{
    struct _stat64 s;
    if (::_wstat64(wide(path).c_str(), &s) != 0)
        return false;
    st = {};
    st.st_dev = s.st_dev;
    st.st_ino = s.st_ino;
    st.st_mode = s.st_mode;
    st.st_size = static_cast<decltype(st.st_size)>(s.st_size);
    st.st_mtime = s.st_mtime;
    st.st_ctime = s.st_ctime;
    return true;
}

long long modified_ns(const struct stat& st) { return static_cast<long long>(st.st_mtime) * 1000000000LL; }
long long changed_ns(const struct stat& st) { return static_cast<long long>(st.st_ctime) * 1000000000LL; }

// Windows' heap keeps what is freed for the process already.
void keep_memory_ready(size_t, size_t) {}

// The C library's own table of exit calls, which exit() runs before it ends
// the process; a DLL's atexit fills a table of the DLL's, run only after.
bool at_process_exit(void (*done)())
{
    using OnExit = void* (*)(void (*)());
    const HMODULE runtime = ::GetModuleHandleW(L"msvcrt.dll");
    const auto on_exit = runtime ? reinterpret_cast<OnExit>(reinterpret_cast<void*>(::GetProcAddress(runtime, "_onexit")))
                                 : nullptr;
    if (on_exit)
        return on_exit(done) != nullptr;
    return std::atexit(done) == 0;
}

// Windows gives a thread neither signals nor its creator's real-time class.
int start_thread(pthread_t& thread, void* (*run)(void*), void* arg)
{
    return ::pthread_create(&thread, nullptr, run, arg);
}

}  // namespace tandrel::sys
