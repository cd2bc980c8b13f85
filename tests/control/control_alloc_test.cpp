// The control step allocates nothing: every operator new of the process and
// every malloc / calloc / realloc of the linked code (--wrap) is counted while
// the steps run: a full station through ffr, fvr, fpu, a wave test and faults.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <new>

#include "control_kit.h"

#include "../common/alloc_counter.h"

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
