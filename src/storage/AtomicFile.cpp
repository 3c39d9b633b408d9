#include "storage/AtomicFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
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
// limit leaves room for, cut at a character boundary.
std::string temp_name(const std::string& target, int attempt)
{
    const std::string folder = folder_of(target);
    long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (limit <= 0)
        limit = 255;
    const std::string suffix = ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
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

bool stage_file(const std::string& path, const std::string& bytes, StagedFile& staged, std::string& error)
{
    staged = StagedFile{};
    staged.target = path;
    if (!follow_links(staged.target, error))
        return false;
    struct stat old;
    const bool exists = ::stat(staged.target.c_str(), &old) == 0;
    // Renaming over a FIFO, a device or a socket would replace it with a plain file.
    if (exists && !S_ISREG(old.st_mode)) {
        error = std::string("it is ") + kind_of(old.st_mode) + ", not a regular file; nothing was changed";
        return false;
    }
    for (int attempt = 0; staged.fd < 0 && attempt < 100; ++attempt) {
        staged.temp = temp_name(staged.target, attempt);
        staged.fd = ::open(staged.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (staged.fd < 0 && errno != EEXIST)
            break;
    }
    if (staged.fd < 0) {
        error = system_reason("cannot create a temporary file in its folder (the new file is written there first, then renamed)");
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
