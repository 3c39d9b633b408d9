#include "storage/AtomicFile.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tandrel {

std::string system_reason(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

namespace {

bool write_all(int fd, const std::string& bytes)
{
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

std::string folder_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows the links of the last part of the path, as open would, but also to
// a target that does not exist yet: saving through a dangling link creates it.
bool follow_links(std::string& path, std::string& error)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return true;
        std::string link(PATH_MAX, '\0');
        const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n < 0) {
            error = system_reason("cannot follow the link");
            return false;
        }
        link.resize(static_cast<size_t>(n));
        path = link[0] == '/' || path.find('/') == std::string::npos ? link : folder_of(path) + "/" + link;
    }
    errno = ELOOP;
    error = system_reason("cannot follow the link");
    return false;
}

const char* kind_of(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "not a regular file";
}

// The temporary name keeps as much of the target's name as the folder's name
// limit leaves room for, cut at a character boundary: <name>.tmp<pid>-<n>.
std::string temp_name(const std::string& target, long pid, unsigned long attempt)
{
    const std::string folder = folder_of(target);
    long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (limit <= 0)
        limit = 255;
    const std::string suffix = ".tmp" + std::to_string(pid) + "-" + std::to_string(attempt);
    std::string name = name_of(target);
    const size_t room = static_cast<size_t>(limit) > suffix.size() ? static_cast<size_t>(limit) - suffix.size() : 0;
    if (name.size() > room) {
        size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut;
        name.resize(cut);
    }
    const size_t slash = target.rfind('/');
    return (slash == std::string::npos ? "" : target.substr(0, slash + 1)) + name + suffix;
}

// Reads the digits of text from at up to the first other character.
bool digits(const std::string& text, size_t& at, unsigned long& value)
{
    const size_t from = at;
    value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - from < 12)
        value = value * 10 + static_cast<unsigned long>(text[at++] - '0');
    return at > from;
}

// A process killed in the middle of a save leaves its temporary file beside
// the target; the next save of that target removes it. Only names that a save
// of this very target would have made, of processes that no longer exist.
void remove_leftovers(const std::string& target)
{
    DIR* dir = ::opendir(folder_of(target).c_str());
    if (!dir)
        return;
    const std::string prefix = folder_of(target) + "/";
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const size_t mark = name.rfind(".tmp");
        if (mark == std::string::npos)
            continue;
        size_t at = mark + 4;
        unsigned long pid = 0, attempt = 0;
        if (!digits(name, at, pid) || at >= name.size() || name[at++] != '-' || !digits(name, at, attempt) ||
            at != name.size() || pid == 0 || pid > static_cast<unsigned long>(INT_MAX))
            continue;
        if (name_of(temp_name(target, static_cast<long>(pid), attempt)) != name)
            continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        (void)::unlink((prefix + name).c_str());
    }
    ::closedir(dir);
}

// The mode bits, not access(), since root may write anything.
bool read_only(const struct stat& st)
{
    return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

void discard(StagedFile& staged)
{
    if (staged.fd >= 0)
        ::close(staged.fd);
    ::unlink(staged.temp.c_str());
    staged.fd = -1;
}

}  // namespace

std::string resolve_target(const std::string& path)
{
    std::string target = path;
    std::string ignored;
    follow_links(target, ignored);
    char* folder = ::realpath(folder_of(target).c_str(), nullptr);
    if (!folder)
        return target;
    std::string resolved = std::string(folder) + "/" + name_of(target);
    std::free(folder);
    return resolved;
}

namespace {

const char* const no_temp_file =
    "cannot create a temporary file in its folder (the new file is written there first, then renamed)";

// What refuses a target before anything is written: not a regular file, or read-only.
bool refuse_target(const std::string& target, bool& exists, struct stat& old, std::string& error)
{
    exists = ::stat(target.c_str(), &old) == 0;
    // Renaming over a FIFO, a device or a socket would replace it with a plain file.
    if (exists && !S_ISREG(old.st_mode)) {
        error = std::string("it is ") + kind_of(old.st_mode) + ", not a regular file; nothing was changed";
        return true;
    }
    // Editors and cp leave a file without write permission alone; so does a save.
    if (exists && read_only(old)) {
        error = "it is a read-only file; nothing was changed";
        return true;
    }
    return false;
}

}  // namespace

bool check_target(const std::string& path, std::string& error)
{
    std::string target = path;
    if (!follow_links(target, error))
        return false;
    bool exists;
    struct stat old;
    if (refuse_target(target, exists, old, error))
        return false;
    struct stat folder;
    const std::string where = folder_of(target);
    bool usable = ::stat(where.c_str(), &folder) == 0;
    if (usable && !S_ISDIR(folder.st_mode)) {
        errno = ENOTDIR;
        usable = false;
    }
    if (!usable || ::faccessat(AT_FDCWD, where.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        error = system_reason(no_temp_file);
        return false;
    }
    return true;
}

bool stage_file(const std::string& path, const std::string& bytes, StagedFile& staged, std::string& error)
{
    staged = StagedFile{};
    staged.target = path;
    if (!follow_links(staged.target, error))
        return false;
    bool exists;
    struct stat old;
    if (refuse_target(staged.target, exists, old, error))
        return false;
    remove_leftovers(staged.target);
    // A name in use by another save of this process, or left by a process
    // that had its number, is passed over.
    for (unsigned long attempt = 0; staged.fd < 0 && attempt < 1000; ++attempt) {
        staged.temp = temp_name(staged.target, static_cast<long>(::getpid()), attempt);
        staged.fd = ::open(staged.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (staged.fd < 0 && errno != EEXIST)
            break;
    }
    if (staged.fd < 0) {
        error = system_reason(no_temp_file);
        return false;
    }
    if (exists)
        (void)::fchmod(staged.fd, old.st_mode & 07777);
    if (!write_all(staged.fd, bytes)) {
        error = system_reason("cannot write");
        discard(staged);
        return false;
    }
    return true;
}

bool commit_file(StagedFile& staged, std::string& error)
{
    if (::fsync(staged.fd) != 0) {
        error = system_reason("cannot flush to disk");
        discard(staged);
        return false;
    }
    const int fd = staged.fd;
    staged.fd = -1;
    if (::close(fd) != 0) {
        error = system_reason("cannot write");
        discard(staged);
        return false;
    }
    if (::rename(staged.temp.c_str(), staged.target.c_str()) != 0) {
        error = system_reason("cannot replace the file");
        discard(staged);
        return false;
    }
    // Without this the rename itself may not survive a power cut.
    const int dir_fd = ::open(folder_of(staged.target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        (void)::fsync(dir_fd);
        ::close(dir_fd);
    }
    return true;
}

bool replace_file(const std::string& path, const std::string& bytes, std::string& error)
{
    StagedFile staged;
    return stage_file(path, bytes, staged, error) && commit_file(staged, error);
}

}  // namespace tandrel
