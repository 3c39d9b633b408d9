/*
 * Answers the storage code's questions with thin POSIX calls: paths go to the kernel as they are,
 * and where a call reports failure its errno is left for the caller to read. The functions keep no
 * state between calls; descriptors from the two open functions belong to the caller until
 * close_file. For a durable save the order matters: create_new, write_some until all bytes are
 * taken, flush and close_file, then replace, then flush_folder on the folder. Memory warming and
 * thread start serve the audio host rather than files.
 */
#include "io/System.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sched.h>
#include <unistd.h>
#include <vector>

namespace tandrel::sys {

bool status(const std::string& path, Status& st)
{
    struct stat s;
    if (::stat(path.c_str(), &s) != 0)
        return false;
    st.kind = S_ISREG(s.st_mode)    ? Kind::regular
              : S_ISDIR(s.st_mode)  ? Kind::folder
              : S_ISFIFO(s.st_mode) ? Kind::fifo
              : S_ISSOCK(s.st_mode) ? Kind::socket
              : S_ISCHR(s.st_mode) || S_ISBLK(s.st_mode) ? Kind::device
                                                          : Kind::other;
    // One write bit of the three is enough to clear this: 0444 is read-only, 0464 is not.
    st.read_only = (s.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    st.mode = s.st_mode & 07777;
    return true;
}

bool is_separator(char c) { return c == '/'; }
bool is_root(const std::string& head) { return head.empty(); }
bool is_absolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

int read_link(const std::string& path, std::string& target)
{
    struct stat st;
    // A path that lstat cannot find also gives 0, so a file yet to be made counts as no link.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return 0;
    // readlink adds no terminating zero, so the buffer is filled first and then cut to the count
    // it returns.
    target.assign(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0)
        return -1;
    target.resize(static_cast<size_t>(n));
    return 1;
}

bool real_folder(const std::string& folder, std::string& resolved)
{
    char* real = ::realpath(folder.c_str(), nullptr);
    if (!real)
        return false;
    resolved = real;
    std::free(real);
    return true;
}

bool folder_writable(const std::string& folder)
{
    // Making an entry takes both write and search permission, tested for the effective user rather
    // than the real one.
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

size_t name_max(const std::string& folder)
{
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    // pathconf gives -1 both on error and where there is no limit; either way 255 is used.
    return limit <= 0 ? 255 : static_cast<size_t>(limit);
}

void each_name(const std::string& folder, const std::function<void(const std::string&)>& each)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    // The names come unsorted and include "." and "..".
    while (const dirent* entry = ::readdir(dir))
        each(entry->d_name);
    ::closedir(dir);
}

long process_id() { return static_cast<long>(::getpid()); }

bool process_gone(long pid)
{
    // Signal 0 tests without sending. EPERM means the process exists under another user, so ESRCH
    // alone counts as gone. Zero and negative numbers would address process groups, and one above
    // INT_MAX could be cut to another process's number.
    return pid > 0 && pid <= INT_MAX && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

int create_new(const std::string& path)
{
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

// A FIFO must not block the reader; the reader refuses what is not a regular file.
int open_for_reading(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }

// May take fewer bytes than asked, so the caller has to go on from the count returned.
long write_some(int fd, const char* bytes, size_t size) { return static_cast<long>(::write(fd, bytes, size)); }
void copy_mode(int fd, unsigned mode) { (void)::fchmod(fd, static_cast<mode_t>(mode)); }
bool flush(int fd) { return ::fsync(fd) == 0; }
bool close_file(int fd) { return ::close(fd) == 0; }
bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }
bool replace(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

// Without this the rename itself may not survive a power cut.
void flush_folder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

bool stat_path(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

namespace {
long long nanoseconds(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }
}  // namespace

#ifdef __APPLE__
long long modified_ns(const struct stat& st) { return nanoseconds(st.st_mtimespec); }
long long changed_ns(const struct stat& st) { return nanoseconds(st.st_ctimespec); }
#else
long long modified_ns(const struct stat& st) { return nanoseconds(st.st_mtim); }
long long changed_ns(const struct stat& st) { return nanoseconds(st.st_ctim); }
#endif

bool at_process_exit(void (*done)()) { return std::atexit(done) == 0; }

void keep_memory_ready(size_t keep, size_t warm)
{
#ifdef __GLIBC__
    // The heap's freed pages stay mapped, up to keep bytes at its top.
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::min<size_t>(keep, INT_MAX)));
    // In pieces small enough to come from the heap (larger blocks are mapped
    // apart and unmapped when freed), written a page at a time, then freed
    // back to the heap whole.
    constexpr size_t piece = 64 << 10;
    // The pieces are held until the last is made; freed one by one, malloc could hand out the same
    // piece again.
    std::vector<char*> pieces;
    // Rounds up to whole pieces: a warm of 100000 takes two, 131072 bytes.
    for (size_t at = 0; at < warm; at += piece) {
        char* p = static_cast<char*>(std::malloc(piece));
        if (!p)
            break;
        for (size_t i = 0; i < piece; i += 4096)
            p[i] = 0;
        pieces.push_back(p);
    }
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it)
        std::free(*it);
#else
    (void)keep;
    (void)warm;
#endif
}

int start_thread(pthread_t& thread, void* (*run)(void*), void* arg)
{
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    ::pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    sched_param normal{};
    normal.sched_priority = 0;
    ::pthread_attr_setschedparam(&attr, &normal);
    sigset_t all, old;
    // A new thread inherits its creator's mask, so signals are blocked before it exists and the
    // caller's mask is put back afterwards.
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    int failed = ::pthread_create(&thread, &attr, run, arg);
    // If the system refuses these attributes, the thread starts with the default ones, its signals
    // still blocked; the second attempt's result is what the caller gets.
    if (failed)
        failed = ::pthread_create(&thread, nullptr, run, arg);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::pthread_attr_destroy(&attr);
    return failed;
}

}  // namespace tandrel::sys
