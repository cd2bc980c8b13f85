// The allocation counter of the tests that prove a cycle allocates nothing.
// Include it in exactly one file of a test program: it replaces the global
// operator new and delete, and gives the wrappers of malloc, calloc and
// realloc that the program's CMake links in with
// -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc (so that what the linked
// libraries allocate with the C allocator counts too).
//
// Every allocation counts while `gArmed` is set, which a test does around
// the cycles only.
#ifndef VEXA_TESTS_ALLOC_COUNTER_H
#define VEXA_TESTS_ALLOC_COUNTER_H

#include <stdlib.h>

#include <atomic>
#include <new>

namespace {
std::atomic<bool> gArmed { false };
std::atomic<uint64_t> gAllocations { 0 };

void counted()
{
    if (gArmed.load(std::memory_order_relaxed)) {
        gAllocations.fetch_add(1, std::memory_order_relaxed);
    }
}

void* allocate(size_t n)
{
    counted();
    void* p = malloc(n ? n : 1);
    if (!p) {
        throw std::bad_alloc();
    }
    return p;
}

void* allocateAligned(size_t n, std::align_val_t a)
{
    counted();
    const size_t align = static_cast<size_t>(a);
    void* p = aligned_alloc(align, (n + align - 1) / align * align);
    if (!p) {
        throw std::bad_alloc();
    }
    return p;
}
} // namespace

void* operator new(size_t n)
{
    return allocate(n);
}
void* operator new[](size_t n)
{
    return allocate(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept
{
    counted();
    return malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept
{
    counted();
    return malloc(n ? n : 1);
}
void* operator new(size_t n, std::align_val_t a)
{
    return allocateAligned(n, a);
}
void* operator new[](size_t n, std::align_val_t a)
{
    return allocateAligned(n, a);
}
void operator delete(void* p) noexcept
{
    free(p);
}
void operator delete[](void* p) noexcept
{
    free(p);
}
void operator delete(void* p, size_t) noexcept
{
    free(p);
}
void operator delete[](void* p, size_t) noexcept
{
    free(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    free(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept
{
    free(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept
{
    free(p);
}

extern "C" {
void* __real_malloc(size_t n);
void* __real_calloc(size_t n, size_t m);
void* __real_realloc(void* p, size_t n);
void* __wrap_malloc(size_t n)
{
    counted();
    return __real_malloc(n);
}
void* __wrap_calloc(size_t n, size_t m)
{
    counted();
    return __real_calloc(n, m);
}
void* __wrap_realloc(void* p, size_t n)
{
    counted();
    return __real_realloc(p, n);
}
}

#endif
