// The section layouts are what travels on the link: a byte out of place here
// is a wrong set point on a converter.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "ECatMain.h"

TEST(Layout, StatusBitsCountFromBitZero)
{
    uEAUStatus s;
    s.value = 0x0C01;
    EXPECT_EQ(s.Bits.power_state, 1);
    EXPECT_EQ(s.Bits.di_1, 1);
    EXPECT_EQ(s.Bits.di_2, 1);
    EXPECT_EQ(s.Bits.err_connect | s.Bits.self_test | s.Bits.a_pt_err | s.Bits.b_pt_err | s.Bits.c_pt_err, 0);
    EXPECT_EQ(s.Bits.bak0, 0);
    EXPECT_EQ(s.Bits.bak1, 0);

    uVEXAEnable e{};
    e.sub.fpu = 1;
    EXPECT_EQ(e.value, 1u << 4);
    uSysEnable se{};
    se.Bits.ffr_test_load_dec = 1;
    EXPECT_EQ(se.value, 1u << 12);
    uSysStatus ss{};
    ss.Bits.eau_di_cut = 1;
    EXPECT_EQ(ss.value, 1u << 11);
}

TEST(Layout, SectionsCopyBytewiseWithoutGaps)
{
    // Every byte of a section belongs to a field: fill each field with a
    // distinct value and read the bytes back in host (little-endian) order.
    sCCUAO ao{};
    for (int k = 0; k < 4; k++) {
        ao.pcs[k].active_power_settings = static_cast<int16_t>(0x0100 * (2 * k) + 0x11);
        ao.pcs[k].reactive_power_settings = static_cast<int16_t>(0x0100 * (2 * k + 1) + 0x22);
    }
    unsigned char bytes[sizeof ao];
    std::memcpy(bytes, &ao, sizeof ao);
    for (int k = 0; k < 8; k++) {
        EXPECT_EQ(bytes[2 * k + 1], k) << "field " << k;
    }

    sPCSAI ai{};
    ai.max_chargable_power = 0xAB;
    ai.max_dischargable_power = 0xCD;
    unsigned char aib[sizeof ai];
    std::memcpy(aib, &ai, sizeof ai);
    EXPECT_EQ(aib[6], 0xAB);
    EXPECT_EQ(aib[7], 0xCD);
}

TEST(Layout, RecordFieldOrder)
{
    EXPECT_LT(offsetof(sEAU, cfg), offsetof(sEAU, address));
    EXPECT_LT(offsetof(sEAU, address), offsetof(sEAU, status));
    EXPECT_LT(offsetof(sEAU, aoLength), offsetof(sEAU, sendToAo));
    EXPECT_LT(offsetof(sEAU, recvFromAi), offsetof(sEAU, pcs_id_table));
    EXPECT_LT(offsetof(sCCU, status), offsetof(sCCU, cfg));
    EXPECT_LT(offsetof(sCCU, recvFromAi), offsetof(sCCU, next));
    EXPECT_LT(offsetof(sECatData, netNode), offsetof(sECatData, pccHead));
    EXPECT_LT(offsetof(sECatData, eauIndex), offsetof(sECatData, ccuArray));
    EXPECT_EQ(offsetof(sCCSConfig, ct_signal_ratio), 0u); // CT before PT
}
