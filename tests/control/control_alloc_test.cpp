// The control step allocates nothing: every operator new of the process and
// every malloc / calloc / realloc of the linked code (--wrap) is counted while
// the steps run: a full station through ffr, fvr, fpu, a wave test and faults.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <new>

#include "control_kit.h"

namespace {
std::atomic<bool> gArmed { false };
std::atomic<uint64_t> gAllocations { 0 };

void counted()
{
    if (gArmed.load(std::memory_order_relaxed)) {
        gAllocations.fetch_add(1, std::memory_order_relaxed);
    }
}
} // namespace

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

void* operator new(size_t n)
{
    counted();
    void* p = malloc(n ? n : 1);
    if (!p) {
        throw std::bad_alloc();
    }
    return p;
}
void* operator new[](size_t n)
{
    return operator new(n);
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

TEST(ControlAlloc, TheStepAllocatesNothing)
{
    ckit::Station s;
    s.main->getData()->cfg.fpu.enable = true;
    const char* why = nullptr;
    ASSERT_EQ(controlConfigBuild(s.main->getData(), &s.cfg, &why), 1);
    // The counter counts: an allocation while armed is seen.
    gArmed = true;
    void* volatile probe = malloc(16);
    gArmed = false;
    free(probe);
    ASSERT_EQ(gAllocations.load(), 1u);
    gAllocations = 0;

    static ControlInputs scratch; // the record's own words go here, not into the run's
    gArmed = true;
    s.step();
    ASSERT_EQ(controlWaveStart(s.cfg, &s.state, CONTROL_FVR, &why), 1);
    for (int i = 0; i < 3000; i++) {
        s.frequency(49.9 + 0.0001 * (i % 100));
        s.in.eauFresh[0] = i % 500 == 0 ? CONTROL_STALE : CONTROL_FRESH;
        s.setDi(6, i > 1000 && i < 1010);
        s.step(10000000);
        controlInputsFromRecord(s.cfg, s.main->getData(), &scratch);
        controlApply(s.cfg, s.out, s.main->getData());
    }
    gArmed = false;
    EXPECT_EQ(gAllocations.load(), 0u);
    EXPECT_EQ(s.ffr().state, CONTROL_ACTING) << "the run went through the functions";
}
