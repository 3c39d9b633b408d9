// Ten million ticks of twelve busy tracks: the peak resident size must be the
// same at the end as once the session has warmed up, and the clock must not
// have called the allocator in between.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "busy_session.h"
#include "counting_new.h"

namespace {

// Read with open and read into the stack, so that looking does not itself
// take heap memory.
long status_kib(const char* field)
{
    char text[4096];
    const int fd = open("/proc/self/status", O_RDONLY);
    if (fd < 0)
        return -1;
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    const size_t len = std::strlen(field);
    for (const char* line = text; line && *line; line = std::strchr(line, '\n')) {
        if (*line == '\n')
            ++line;
        if (std::strncmp(line, field, len) == 0 && line[len] == ':')
            return std::strtol(line + len + 1, nullptr, 10);
    }
    return -1;
}

void print_memory(const char* when, long long ticks)
{
    std::printf("%-10s %11lld ticks  VmHWM %6ld KiB  VmRSS %6ld KiB  allocator calls %llu\n", when,
                ticks, status_kib("VmHWM"), status_kib("VmRSS"),
                static_cast<unsigned long long>(tandrel::alloc::allocations() +
                                                tandrel::alloc::deallocations()));
}

}  // namespace

int main(int argc, char** argv)
{
    const long long total = argc > 1 ? std::atoll(argv[1]) : 10'000'000;
    const long long warm_up = argc > 2 ? std::atoll(argv[2]) : 100'000;

    // The first reading of the clock maps pages of its own; take it before
    // the first figure so that it does not show as growth.
    auto start = std::chrono::steady_clock::now();
    tandrel::alloc::BusySession session;
    print_memory("built", 0);
    for (long long i = 0; i < warm_up; ++i)
        session.tick();
    print_memory("warm", warm_up);
    const long peak_warm = status_kib("VmHWM");

    const uint64_t calls_before = tandrel::alloc::allocations() + tandrel::alloc::deallocations();
    start = std::chrono::steady_clock::now();
    for (long long i = warm_up; i < total; ++i) {
        session.tick();
        if ((i + 1) % (total / 4 > 0 ? total / 4 : 1) == 0 && i + 1 < total)
            print_memory("running", i + 1);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t calls = tandrel::alloc::allocations() + tandrel::alloc::deallocations() - calls_before;
    print_memory("end", total);
    const long peak_end = status_kib("VmHWM");

    std::printf("%lld ticks of %d busy tracks in %.1f s (%.0f ns a tick), %lld events sent, "
                "%llu allocator calls after warm-up\n",
                total - warm_up, tandrel::alloc::BusySession::tracks, seconds,
                1e9 * seconds / static_cast<double>(total - warm_up),
                static_cast<long long>(session.m_drained), static_cast<unsigned long long>(calls));
    if (peak_end != peak_warm)
        std::printf("the peak resident size grew by %ld KiB after warm-up\n", peak_end - peak_warm);
    return calls == 0 && peak_end == peak_warm ? 0 : 1;
}
