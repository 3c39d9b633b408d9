#pragma once

#include <functional>
#include <pthread.h>
#include <string>
#include <sys/stat.h>

// What the storage code asks of the operating system, one small function per
// question, so that its logic reads the same on every system:
// SystemPosix.cpp (Linux, macOS) and SystemWindows.cpp. Paths are UTF-8, as
// Pd gives them on every system. A failure leaves its cause in errno.
namespace tandrel::sys {

// What a path names once links are followed.
enum class Kind { regular, folder, fifo, socket, device, other };
struct Status {
    Kind kind = Kind::other;
    bool read_only = false;  // by its permission bits, not by who asks: root may write anything
    unsigned mode = 0;       // the permission bits, given to a file that replaces it
};
bool status(const std::string& path, Status& st);

// A character that ends a folder's name in a path.
bool is_separator(char c);
// A path's part before its first separator that names the root of a tree: ""
// (as in "/home"), or a drive ("C:") on Windows.
bool is_root(const std::string& head);
bool is_absolute(const std::string& path);

// The target of path if it is a symbolic link: 1, 0 when it is none (or the
// system follows links itself), -1 when it cannot be read.
int read_link(const std::string& path, std::string& target);
// The folder with its links followed and made absolute; false if it does not exist.
bool real_folder(const std::string& folder, std::string& resolved);
// Whether this process may create files in the folder.
bool folder_writable(const std::string& folder);
// The longest name a file may have in the folder, in bytes.
size_t name_max(const std::string& folder);
// Calls each with the name of every entry of the folder.
void each_name(const std::string& folder, const std::function<void(const std::string&)>& each);

long process_id();
// A process of that number is known not to exist any more.
bool process_gone(long pid);

// A file descriptor of a file created here and now (never one that exists),
// for writing bytes alone; -1 on failure.
int create_new(const std::string& path);
int open_for_reading(const std::string& path);
long write_some(int fd, const char* bytes, size_t size);
void copy_mode(int fd, unsigned mode);
// The file's bytes on the storage device, not in the system's cache.
bool flush(int fd);
bool close_file(int fd);
bool remove_file(const std::string& path);
// Puts from in place of to in one step: a reader sees the old file or the new one.
bool replace(const std::string& from, const std::string& to);
// The folder's entries on the storage device, where the system needs asking.
void flush_folder(const std::string& folder);
// stat of a path, and the times it tells in nanoseconds.
bool stat_path(const std::string& path, struct stat& st);
long long modified_ns(const struct stat& st);
long long changed_ns(const struct stat& st);

// Calls done when the process calls exit(), while its other threads still
// run; from a shared library too (a DLL's own atexit runs only once Windows
// has ended every other thread of the process).
bool at_process_exit(void (*done)());

// Memory the process frees stays with it, up to keep bytes, and warm bytes
// of it are made ready now (its pages mapped): a load then builds its rings
// in memory that is there already, instead of having the system map each
// page on the host's thread as it is first written (micro- to tens of
// microseconds a page, some 300 pages for a full twelve-track file). The
// practice of real-time audio programs; only where the C library lets it be
// asked (glibc), otherwise nothing.
void keep_memory_ready(size_t keep, size_t warm);

// A thread at the system's normal priority, whatever the caller's (pd -rt runs
// its own real-time), that takes no signal: a handler that waits for the
// thread must not run on it. 0 or the error number.
int start_thread(pthread_t& thread, void* (*run)(void*), void* arg);

}  // namespace tandrel::sys
