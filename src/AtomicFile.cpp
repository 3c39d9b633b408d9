/*
 * Builds the new contents in a separate file next to the target, flushes and closes it, then
 * renames it over the target. Failures on the way go through system_reason, which reads errno and
 * so has to run before the close and unlink that clean up. Once the rename has succeeded the
 * result is true, even if flushing the directory fails.
 */
#include "AtomicFile.h"

#include <cerrno>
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
        // A write may take only part: if 4096 of 10000 bytes go out, 5904 are left for the next
        // pass.
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool replace_file(const std::string& path, const std::string& bytes, std::string& error)
{
    std::string temp;
    int fd = -1;
    // O_EXCL refuses a name that already exists, so the suffix moves on from -0 as far as -99.
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            error = system_reason("cannot create a file there");
            return false;
        }
    }
    if (fd < 0) {
        error = system_reason("cannot create a file there");
        return false;
    }
    struct stat old;
    // The rename puts a new inode in place, so the old file's mode bits are copied first.
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        (void)::fchmod(fd, old.st_mode & 07777);

    const char* failed = nullptr;
    if (!write_all(fd, bytes))
        failed = "cannot write";
    else if (::fsync(fd) != 0)
        failed = "cannot flush to disk";
    if (failed) {
        error = system_reason(failed);
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    if (::close(fd) != 0) {
        error = system_reason("cannot write");
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        error = system_reason("cannot replace the file");
        ::unlink(temp.c_str());
        return false;
    }
    // Without this the rename itself may not survive a power cut.
    const size_t slash = path.rfind('/');
    // "a/b" gives "a", "/b" gives "/" and "b" gives ".".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        (void)::fsync(dir_fd);
        ::close(dir_fd);
    }
    return true;
}

}  // namespace tandrel
