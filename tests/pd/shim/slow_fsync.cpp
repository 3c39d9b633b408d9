// Loaded into pd with LD_PRELOAD, it makes storage slow or failing where a
// save waits on it: fsync and fdatasync wait until the path that
// TANDREL_FSYNC_GATE names exists (storage that holds every flush until the
// case lets it go, so that whatever waits on it waits for good), sleep
// TANDREL_FSYNC_DELAY_MS milliseconds, then fail with EIO when
// TANDREL_FSYNC_FAIL is set, or return without flushing when
// TANDREL_FSYNC_SKIP is set (storage as fast as memory).
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

namespace {

void pause_ms(long ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

int slow(int fd, const char* name)
{
    if (const char* gate = std::getenv("TANDREL_FSYNC_GATE"))
        while (access(gate, F_OK) != 0)
            pause_ms(2);
    if (const char* delay = std::getenv("TANDREL_FSYNC_DELAY_MS"))
        pause_ms(std::atol(delay));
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
