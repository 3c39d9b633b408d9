// Loaded into pd with LD_PRELOAD, it makes storage slow or failing where a
// save waits on it: fsync and fdatasync sleep TANDREL_FSYNC_DELAY_MS
// milliseconds, then fail with EIO when TANDREL_FSYNC_FAIL is set, or return
// without flushing when TANDREL_FSYNC_SKIP is set (storage as fast as memory).
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <time.h>

namespace {

int slow(int fd, const char* name)
{
    if (const char* delay = std::getenv("TANDREL_FSYNC_DELAY_MS")) {
        const long ms = std::atol(delay);
        timespec t{ms / 1000, (ms % 1000) * 1000000L};
        while (nanosleep(&t, &t) != 0 && errno == EINTR) {
        }
    }
    if (std::getenv("TANDREL_FSYNC_FAIL")) {
        errno = EIO;
        return -1;
    }
    if (std::getenv("TANDREL_FSYNC_SKIP"))
        return 0;
    auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, name));
    return real ? real(fd) : 0;
}

}  // namespace

extern "C" int fsync(int fd) { return slow(fd, "fsync"); }
extern "C" int fdatasync(int fd) { return slow(fd, "fdatasync"); }
