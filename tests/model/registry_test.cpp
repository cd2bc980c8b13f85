/*
 * Checks how ECatMain finds its records by address. Each test fills the fixture's own records,
 * puts pointers to them into the tables of mData and sets the counts by hand, then looks addresses
 * up. The two lookups differ in the field they compare and in how they treat an argument wider
 * than 16 bits.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <vexa/ECatMain.h>

namespace {

// A registry with a handful of records wired in by hand, the way a host that
// builds its station in code would.
struct Registry : ::testing::Test {
    ECatMain main;
    sEAU eau[20] {};
    sCCU ccu[70] {};

    // Starts each test with null pointers and zero counts; a test has to set both the table
    // entries and the count.
    void SetUp() override { std::memset(&main.mData, 0, sizeof main.mData); }

    void addEau(int i, uint16_t address, uint16_t cfg_address)
    {
        eau[i].address = address;
        eau[i].cfg.address = cfg_address;
    }
};

} // namespace

TEST_F(Registry, EmptyCountsFindNothingEvenWithPointersSet)
{
    addEau(0, 5, 5);
    ccu[0].cfg.address = 5;
    main.mData.eauArray[0] = &eau[0];
    main.mData.ccuArray[0] = &ccu[0];
    EXPECT_EQ(main.getEAUByAddress(5), nullptr);
    EXPECT_EQ(main.getCCUByAddress(5), nullptr);
}

// The key is address, not cfg.address. The argument is cut to 16 bits: 65541 becomes 5, and -1
// becomes 0xFFFF.
TEST_F(Registry, EauKeyIsLowSixteenBitsOfAddressField)
{
    addEau(0, 8, 7); // cfg.address 7, address 8
    addEau(1, 5, 0);
    addEau(2, 0xFFFF, 0);
    addEau(3, 5, 0); // duplicate: the lower index wins
    for (int i = 0; i < 4; i++) {
        main.mData.eauArray[i] = &eau[i];
    }
    main.mData.eauIndex = 4;

    struct Case {
        int arg;
        sEAU* want;
    } cases[] = {
        { 8, &eau[0] },
        { 7, nullptr },
        { 5, &eau[1] },
        { 65536 + 5, &eau[1] },
        { -1, &eau[2] },
        { 9, nullptr },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(main.getEAUByAddress(c.arg), c.want) << "argument " << c.arg;
    }
}

// Here the key is cfg.address and the argument is not cut, so neither 65541 nor -1 matches.
TEST_F(Registry, CcuKeyIsWholeArgument)
{
    ccu[0].cfg.address = 5;
    ccu[1].cfg.address = 0xFFFF;
    ccu[2].cfg.address = 5;
    for (int i = 0; i < 3; i++) {
        main.mData.ccuArray[i] = &ccu[i];
    }
    main.mData.ccuIndex = 3;
    struct Case {
        int arg;
        sCCU* want;
    } cases[] = {
        { 5, &ccu[0] },
        { 65536 + 5, nullptr },
        { -1, nullptr },
        { 0xFFFF, &ccu[1] },
        { 6, nullptr },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(main.getCCUByAddress(c.arg), c.want) << "argument " << c.arg;
    }
}

// The counts of 20 and 70 exceed the 16 and 64 entries filled. Address 115 sits in the last EAU
// slot, 100 + 15, and 263 in the last CCU slot, 200 + 63.
TEST_F(Registry, ScansStopAtTableSizeWhateverTheCountSays)
{
    for (int i = 0; i < 20; i++) {
        addEau(i, static_cast<uint16_t>(100 + i), 0);
    }
    for (int i = 0; i < 16; i++) {
        main.mData.eauArray[i] = &eau[i];
    }
    main.mData.eauIndex = 20;
    EXPECT_EQ(main.getEAUByAddress(115), &eau[15]);
    EXPECT_EQ(main.getEAUByAddress(116), nullptr);

    for (int i = 0; i < 64; i++) {
        ccu[i].cfg.address = static_cast<uint16_t>(200 + i);
        main.mData.ccuArray[i] = &ccu[i];
    }
    main.mData.ccuIndex = 70;
    EXPECT_EQ(main.getCCUByAddress(263), &ccu[63]);
    EXPECT_EQ(main.getCCUByAddress(264), nullptr);
}

TEST_F(Registry, GetDataIsTheObjectItself)
{
    EXPECT_EQ(static_cast<void*>(main.getData()), static_cast<void*>(&main));
    EXPECT_EQ(main.getData(), main.getData());
}
