// The section layouts are what travels on the link: a byte out of place here
// is a wrong set point on a converter.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include <vexa/ECatMain.h>

#include <bit>

// Bit N of each status word is the named bit, on a little- and a big-endian
// host alike: the word with only that field set, seen as a 16-bit number.
namespace {
template <typename Bits, typename Set> constexpr uint16_t wordWith(Set set)
{
    Bits b {};
    set(b);
    return std::bit_cast<uint16_t>(b);
}
} // namespace
#define VEXA_BIT(Union, member, field, bit)                                                                            \
    static_assert(wordWith<decltype(Union::member)>([](auto& b) { b.field = 1; }) == (1u << (bit)),                    \
        #Union "." #field " is bit " #bit)
VEXA_BIT(uEAUStatus, Bits, power_state, 0);
VEXA_BIT(uEAUStatus, Bits, err_connect, 1);
VEXA_BIT(uEAUStatus, Bits, self_test, 2);
VEXA_BIT(uEAUStatus, Bits, a_pt_err, 3);
VEXA_BIT(uEAUStatus, Bits, b_pt_err, 4);
VEXA_BIT(uEAUStatus, Bits, c_pt_err, 5);
VEXA_BIT(uEAUStatus, Bits, bak0, 6);
VEXA_BIT(uEAUStatus, Bits, di_1, 10);
VEXA_BIT(uEAUStatus, Bits, di_2, 11);
VEXA_BIT(uEAUStatus, Bits, bak1, 12);
VEXA_BIT(uVEXAEnable, sub, remote, 0);
VEXA_BIT(uVEXAEnable, sub, ccs, 1);
VEXA_BIT(uVEXAEnable, sub, ffr, 2);
VEXA_BIT(uVEXAEnable, sub, fvr, 3);
VEXA_BIT(uVEXAEnable, sub, fpu, 4);
VEXA_BIT(uVEXAEnable, sub, bak, 5);
VEXA_BIT(uSysEnable, Bits, fpu_enable, 0);
VEXA_BIT(uSysEnable, Bits, fpu_is_enable, 1);
VEXA_BIT(uSysEnable, Bits, fpu_is_double_signal, 2);
VEXA_BIT(uSysEnable, Bits, fpu_command_pulse, 3);
VEXA_BIT(uSysEnable, Bits, fpu_is_action, 4);
VEXA_BIT(uSysEnable, Bits, ffr_enable, 5);
VEXA_BIT(uSysEnable, Bits, ffr_is_enable, 6);
VEXA_BIT(uSysEnable, Bits, ffr_is_action, 7);
VEXA_BIT(uSysEnable, Bits, ffr_test_enable, 8);
VEXA_BIT(uSysEnable, Bits, ffr_test_analog_frequency, 9);
VEXA_BIT(uSysEnable, Bits, ffr_test_start, 10);
VEXA_BIT(uSysEnable, Bits, ffr_test_load_add, 11);
VEXA_BIT(uSysEnable, Bits, ffr_test_load_dec, 12);
VEXA_BIT(uSysEnable, Bits, bak, 13);
VEXA_BIT(uSysStatus, Bits, vexa_total_error, 0);
VEXA_BIT(uSysStatus, Bits, vexa_total_warn, 1);
VEXA_BIT(uSysStatus, Bits, vexa_self_test_error, 2);
VEXA_BIT(uSysStatus, Bits, ecm_connect_error, 3);
VEXA_BIT(uSysStatus, Bits, eau_connect_error, 4);
VEXA_BIT(uSysStatus, Bits, ccu_connect_error, 5);
VEXA_BIT(uSysStatus, Bits, pcs_connect_error, 6);
VEXA_BIT(uSysStatus, Bits, vexa_hard_enable, 7);
VEXA_BIT(uSysStatus, Bits, vexa_is_host, 8);
VEXA_BIT(uSysStatus, Bits, ccs_enable, 9);
VEXA_BIT(uSysStatus, Bits, ccs_is_ready, 10);
VEXA_BIT(uSysStatus, Bits, eau_di_cut, 11);
VEXA_BIT(uSysStatus, Bits, bak, 12);
#undef VEXA_BIT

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

    uVEXAEnable e {};
    e.sub.fpu = 1;
    EXPECT_EQ(e.value, 1u << 4);
    uSysEnable se {};
    se.Bits.ffr_test_load_dec = 1;
    EXPECT_EQ(se.value, 1u << 12);
    uSysStatus ss {};
    ss.Bits.eau_di_cut = 1;
    EXPECT_EQ(ss.value, 1u << 11);
}

TEST(Layout, SectionsCopyBytewiseWithoutGaps)
{
    // Every byte of a section belongs to a field: fill each field with a
    // distinct value and read the bytes back in host order (the field number
    // sits in each word's high byte).
    sCCUAO ao {};
    for (int k = 0; k < 4; k++) {
        ao.pcs[k].active_power_settings = static_cast<int16_t>(0x0100 * (2 * k) + 0x11);
        ao.pcs[k].reactive_power_settings = static_cast<int16_t>(0x0100 * (2 * k + 1) + 0x22);
    }
    unsigned char bytes[sizeof ao];
    std::memcpy(bytes, &ao, sizeof ao);
    const int high = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 0 : 1;
    for (int k = 0; k < 8; k++) {
        EXPECT_EQ(bytes[2 * k + high], k) << "field " << k;
    }

    sPCSAI ai {};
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
