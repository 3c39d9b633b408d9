/*
 * Replaces the global operator new and operator delete with versions that count calls in two
 * process-wide atomics and take their memory from the C heap. The throwing forms go straight to
 * one of two allocating helpers, plain or aligned; the nothrow forms wrap the same helpers and
 * turn their exception into a null return. Every delete form ends in one release function. The
 * counters are never reset, so a caller measures a piece of work by the difference between two
 * readings.
 */
#include "counting_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Constant-initialised, so allocations made by other static constructors are counted from the
// first. Relaxed order is enough: the counts guard no other data.
std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_deallocations{0};

void* allocate(std::size_t size)
{
    // Counted before the memory is asked for, so a request that ends in bad_alloc counts too.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would be taken for failure here; a request for 0 bytes
    // therefore asks for 1.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    std::size_t align = static_cast<std::size_t>(alignment);
    // posix_memalign rejects an alignment below the size of a pointer: with 8-byte pointers, 4 is
    // raised to 8 and 64 stays.
    if (align < sizeof(void*))
        align = sizeof(void*);
    void* p = nullptr;
    if (posix_memalign(&p, align, size ? size : 1) == 0)
        return p;
    throw std::bad_alloc();
}

void release(void* p) noexcept
{
    // Deleting null is legal and matches no allocation, so it leaves the count alone.
    if (!p)
        return;
    g_deallocations.fetch_add(1, std::memory_order_relaxed);
    // free takes blocks from malloc and posix_memalign alike, so the delete forms can ignore size
    // and alignment.
    std::free(p);
}

}  // namespace

namespace tandrel::alloc {

uint64_t allocations() { return g_allocations.load(std::memory_order_relaxed); }
uint64_t deallocations() { return g_deallocations.load(std::memory_order_relaxed); }

}  // namespace tandrel::alloc

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate_aligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate_aligned(size, a); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    // The function is noexcept: a bad_alloc leaving it would end the process.
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    try {
        return allocate_aligned(size, a);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    try {
        return allocate_aligned(size, a);
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
