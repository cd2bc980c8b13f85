// Unit's results are pinned bit for bit: each conversion has a case whose
// value a wholly double-precision computation would get wrong.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include <vexa/uint.h>

namespace {
uint32_t bits(float f)
{
    return std::bit_cast<uint32_t>(f);
}
} // namespace

TEST(Unit, StoresRatiosAndWrapsTheirProduct)
{
    Unit u(4097, 4097);
    EXPECT_EQ(u.pt_ratio, 4097);
    EXPECT_EQ(u.ct_ratio, 4097);
    EXPECT_EQ(u.ptct_ratio, 16785409);
    Unit big(65536, 65537); // 2^32 + 2^16: only the low 32 bits stay
    EXPECT_EQ(big.ptct_ratio, 65536);
}

TEST(Unit, Examples)
{
    Unit u(100, 200);
    struct Case {
        const char* what;
        float got;
        float want;
    } cases[] = {
        { "voltage 50000/1000", u.getVoltage(50000, 1000), 10.0f },
        { "frequency 40000", u.getFrequency(40000), 20.0f },
        { "frequency 0", u.getFrequency(0), 0.0f },
        { "frequency 65535", u.getFrequency(65535), static_cast<float>(32.7675) },
        { "power -1000 signed", u.getPower(-1000, 1000, true), -1000.0f },
        { "power -1000 flipped", u.getPower(-1000, 1000, false), 1000.0f },
        // The voltage rounds PT * word to single precision before widening:
        // 16809701 -> 16809700.
        { "voltage 281*59821", Unit(281, 1).getVoltage(59821, 1), 33619.3984375f },
        // The power rounds the ratio product alone: 16785409 -> 16785408.
        { "power 4097*4097", Unit(4097, 4097).getPower(1, 1, true), 839270.375f },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bits(c.got), bits(c.want)) << c.what << ": " << c.got << " vs " << c.want;
    }
    EXPECT_EQ(bits(u.getFrequency(65535)), bits(32.767501831054688f));
}

TEST(Unit, OrderOfRoundingIsNotWhollyDouble)
{
    // What a computation wholly in double precision would give instead.
    EXPECT_NE(bits(Unit(281, 1).getVoltage(59821, 1)), bits(33619.40234375f));
    EXPECT_NE(bits(Unit(4097, 4097).getPower(1, 1, true)), bits(839270.4375f));
    const double all_double = 281.0 * 59821.0 * 0.002;
    EXPECT_EQ(bits(static_cast<float>(all_double)), bits(33619.40234375f));
}

TEST(Unit, SignAndDivisorEdges)
{
    Unit u(100, 200);
    const float negzero = u.getPower(0, 1, false);
    EXPECT_EQ(negzero, 0.0f);
    EXPECT_TRUE(std::signbit(negzero));
    EXPECT_FALSE(std::signbit(u.getPower(0, 1, true)));

    EXPECT_TRUE(std::isinf(u.getVoltage(1, 0)));
    EXPECT_GT(u.getVoltage(1, 0), 0);
    EXPECT_TRUE(std::isinf(u.getPower(-1, 0, true)));
    EXPECT_LT(u.getPower(-1, 0, true), 0);
    EXPECT_TRUE(std::isnan(u.getVoltage(0, 0)));
    EXPECT_TRUE(std::isnan(u.getPower(0, 0, true)));
}

TEST(Unit, CtRatioPlaysNoPartInVoltage)
{
    Unit a(100, 1), b(100, 7);
    for (uint16_t w : { 1, 1234, 65535 }) {
        EXPECT_EQ(bits(a.getVoltage(w, 3.0f)), bits(b.getVoltage(w, 3.0f)));
    }
    EXPECT_NE(bits(a.getPower(1000, 1, true)), bits(b.getPower(1000, 1, true)));
}
