// The command values' check (command_value.h), the outside text's escapes and
// the per-message line limit (outside_text.h): tables of cases.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include <vexa/command_value.h>
#include <vexa/outside_text.h>

namespace {

// Runs tables of made-up values through the command check, the value's text, the escaping of
// outside text and the line limiter. Small builders each make a CommandValue of one kind, and a
// Case row pairs such a value with a target and the outcome it must give. The first test passes
// each refusal on to commandRefusalText, so the code and its words are checked together. The
// limiter test uses one object from call to call, so its steps depend on their order.
CommandValue sig(int64_t v)
{
    CommandValue c;
    c.kind = COMMAND_VALUE_SIGNED;
    c.i = v;
    return c;
}

CommandValue uns(uint64_t v)
{
    CommandValue c;
    c.kind = COMMAND_VALUE_UNSIGNED;
    c.u = v;
    return c;
}

// A float travels in the same double member as a double and differs only in its kind, so the kind
// can be given here.
CommandValue dbl(double v, CommandValueKind kind = COMMAND_VALUE_DOUBLE)
{
    CommandValue c;
    c.kind = kind;
    c.d = v;
    return c;
}

CommandValue boolean(bool v)
{
    CommandValue c;
    c.kind = COMMAND_VALUE_BOOL;
    c.b = v;
    return c;
}

// The length is passed apart from the pointer so that a row can hold a NUL, as "station\0x" with
// 9, or end early, as "station" with 4, which stands for "stat".
CommandValue str(const char* s, size_t n)
{
    CommandValue c;
    c.kind = COMMAND_VALUE_STRING;
    c.s = s;
    c.length = n;
    return c;
}

// For the kinds that carry no payload, none and malformed: no value member is set.
CommandValue kind(CommandValueKind k)
{
    CommandValue c;
    c.kind = k;
    return c;
}

// The order matters: an accepted mode is the index of its name, so per-pcs gives 0 and station 1,
// and the refusal's words list the names in this order.
const char* const kModes[] = { "per-pcs", "station" };

// A row with a null text checks the refusal code alone, and on a refused row the accepted column
// is a filler 0 that is not compared.
struct Case {
    const char* what;
    CommandValue value;
    CommandTarget target;
    CommandRefusal refusal;
    int64_t accepted; // when COMMAND_ACCEPTED
    const char* text; // the refusal's words, or null
};

} // namespace

// The rows also fix which refusal wins. The type's range comes before the limits: 9999 fits int16
// and is outside the limits, while 65537 does not fit and is outside the type. A NaN is "not
// finite" for the enable too, not "neither 0 nor 1".
TEST(CommandValue, EveryValueIsJudgedInItsOwnType)
{
    // A PCS set point: int16, within the limits -250..250.
    const CommandTarget pcs = commandInteger(INT16_MIN, INT16_MAX, -250, 250);
    // The station's: int32, no limits of its own here.
    const CommandTarget station = commandInteger(INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX);
    // An enable has no range to fall outside of, so even 2^32 + 1, whose low 32 bits are 1, is
    // refused as not an enable.
    const CommandTarget enable = commandEnable();
    // The count must follow kModes.
    const CommandTarget mode = commandChoice(kModes, 2);
    // UINT64_MAX is 2^64 - 1, so taking 99 from it gives 2^64 - 100, whose low 16 bits read as
    // -100. The doubles 1e300 and 1e19 must be refused before any conversion to int64, since
    // converting a double that does not fit is undefined in C++.
    const Case cases[] = {
        { "Int32 50", sig(50), pcs, COMMAND_ACCEPTED, 50, nullptr },
        { "Int32 -250", sig(-250), pcs, COMMAND_ACCEPTED, -250, nullptr },
        { "UInt64 250", uns(250), pcs, COMMAND_ACCEPTED, 250, nullptr },
        { "Double 50.0", dbl(50.0), pcs, COMMAND_ACCEPTED, 50, nullptr },
        { "Float -20", dbl(-20.0, COMMAND_VALUE_FLOAT), pcs, COMMAND_ACCEPTED, -20, nullptr },
        { "Int32 9999", sig(9999), pcs, COMMAND_OUTSIDE_LIMITS, 0, "outside -250..250" },
        { "Int32 251", sig(251), pcs, COMMAND_OUTSIDE_LIMITS, 0, "outside -250..250" },
        // 2^32 + 60 is not 60, 2^64 - 100 not -100, 2^16 + 1 not 1.
        { "Int64 2^32+60", sig((int64_t { 1 } << 32) + 60), pcs, COMMAND_OUTSIDE_TYPE, 0, "outside -32768..32767" },
        { "UInt64 2^64-100", uns(UINT64_MAX - 99), pcs, COMMAND_OUTSIDE_TYPE, 0, "outside -32768..32767" },
        { "Int32 65537", sig(65537), pcs, COMMAND_OUTSIDE_TYPE, 0, nullptr },
        { "Int64 min", sig(INT64_MIN), pcs, COMMAND_OUTSIDE_TYPE, 0, nullptr },
        { "station Int64 2^32+100", sig((int64_t { 1 } << 32) + 100), station, COMMAND_OUTSIDE_TYPE, 0,
            "outside -2147483648..2147483647" },
        { "station UInt64 2^63", uns(uint64_t { 1 } << 63), station, COMMAND_OUTSIDE_TYPE, 0, nullptr },
        { "station Int32 300", sig(300), station, COMMAND_ACCEPTED, 300, nullptr },
        { "station Double -2^31", dbl(-2147483648.0), station, COMMAND_ACCEPTED, INT32_MIN, nullptr },
        { "NaN", dbl(NAN), pcs, COMMAND_NOT_FINITE, 0, "not finite" },
        { "+inf", dbl(INFINITY), pcs, COMMAND_NOT_FINITE, 0, nullptr },
        { "-inf", dbl(-INFINITY, COMMAND_VALUE_FLOAT), pcs, COMMAND_NOT_FINITE, 0, nullptr },
        { "1e300", dbl(1e300), pcs, COMMAND_OUTSIDE_TYPE, 0, nullptr },
        { "1e19 (past int64)", dbl(1e19), station, COMMAND_OUTSIDE_TYPE, 0, nullptr },
        { "50.5", dbl(50.5), pcs, COMMAND_NOT_WHOLE, 0, "not a whole number" },
        { "bool true for a number", boolean(true), pcs, COMMAND_WRONG_KIND, 0, "not a number" },
        { "string for a number", str("50", 2), pcs, COMMAND_WRONG_KIND, 0, nullptr },
        { "no value", kind(COMMAND_VALUE_NONE), pcs, COMMAND_NO_VALUE, 0, "no value" },
        { "malformed", kind(COMMAND_VALUE_MALFORMED), pcs, COMMAND_MALFORMED, 0, nullptr },
        // The enable: a bool, or exactly 0 or 1.
        { "enable false", boolean(false), enable, COMMAND_ACCEPTED, 0, nullptr },
        { "enable true", boolean(true), enable, COMMAND_ACCEPTED, 1, nullptr },
        { "enable UInt8 1", uns(1), enable, COMMAND_ACCEPTED, 1, nullptr },
        { "enable Double 0", dbl(0.0), enable, COMMAND_ACCEPTED, 0, nullptr },
        { "enable 2", sig(2), enable, COMMAND_NOT_ENABLE, 0, "neither 0 nor 1" },
        { "enable -1", sig(-1), enable, COMMAND_NOT_ENABLE, 0, nullptr },
        { "enable 2^32+1", uns((uint64_t { 1 } << 32) + 1), enable, COMMAND_NOT_ENABLE, 0, nullptr },
        { "enable 0.5", dbl(0.5), enable, COMMAND_NOT_ENABLE, 0, nullptr },
        { "enable NaN", dbl(NAN), enable, COMMAND_NOT_FINITE, 0, nullptr },
        { "enable string", str("1", 1), enable, COMMAND_WRONG_KIND, 0, "not a bool or 0/1" },
        // A mode: exactly one of the names, its length included.
        { "mode station", str("station", 7), mode, COMMAND_ACCEPTED, 1, nullptr },
        { "mode per-pcs", str("per-pcs", 7), mode, COMMAND_ACCEPTED, 0, nullptr },
        { "mode station\\0x", str("station\0x", 9), mode, COMMAND_HAS_NUL, 0, "a NUL inside the string" },
        { "mode station\\0", str("station\0", 8), mode, COMMAND_HAS_NUL, 0, nullptr },
        { "mode stat", str("station", 4), mode, COMMAND_NOT_A_CHOICE, 0, "not one of per-pcs, station" },
        { "mode Station", str("Station", 7), mode, COMMAND_NOT_A_CHOICE, 0, nullptr },
        { "mode empty", str("", 0), mode, COMMAND_NOT_A_CHOICE, 0, nullptr },
        { "mode 1", sig(1), mode, COMMAND_WRONG_KIND, 0, "not a string" },
    };
    for (const Case& c : cases) {
        const CommandCheck got = commandValueCheck(c.value, c.target);
        // EXPECT and not ASSERT, so that one failing row does not hide the rest; the row's name is
        // printed with it.
        EXPECT_EQ(got.refusal, c.refusal) << c.what;
        if (c.refusal == COMMAND_ACCEPTED) {
            EXPECT_EQ(got.value, c.accepted) << c.what;
        }
        if (c.text) {
            char text[96];
            // The words depend on the target as well as on the refusal: outside the type reads
            // -32768..32767 for a PCS and -2147483648..2147483647 for the station, and a wrong
            // kind says what that target wanted.
            commandRefusalText(got.refusal, c.target, text, sizeof text);
            EXPECT_STREQ(text, c.text) << c.what;
        }
    }
}

TEST(CommandValue, TheValueAsItArrivedInWords)
{
    // 0.1f widened to double is about 0.10000000149, so the float row passes only if the kind
    // limits the digits printed. Strings come out quoted and escaped, which keeps a newline or a
    // NUL from breaking the line they are printed in.
    const struct {
        CommandValue value;
        const char* text;
    } cases[] = {
        { sig(-100), "-100" },
        { uns(UINT64_MAX - 99), "18446744073709551516" },
        { dbl(NAN), "nan" },
        { dbl(-INFINITY), "-inf" },
        { dbl(1e300), "1e+300" },
        { dbl(75.5), "75.5" },
        { dbl(0.1f, COMMAND_VALUE_FLOAT), "0.1" },
        { boolean(true), "true" },
        { str("station\0x", 9), "\"station\\x00x\"" },
        { str("a\nb", 3), "\"a\\nb\"" },
        { kind(COMMAND_VALUE_NONE), "null" },
    };
    for (const auto& c : cases) {
        char text[64];
        commandValueText(c.value, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
}

TEST(OutsideText, ControlsAndBytesOutsideUtf8AreEscaped)
{
    // The C1 row's literal is in two pieces because a hex escape takes every hex digit that
    // follows, and "\x9b31m" would swallow the 31. A backslash in the input is doubled, so a real
    // newline and a typed backslash-n stay apart in the output.
    const struct {
        // A std::string, since one row has a NUL inside; the escaped form has none and can be a
        // plain C string.
        std::string in;
        const char* out;
    } cases[] = {
        { "PCS 1/Active Power Set", "PCS 1/Active Power Set" },
        { "x\nvexa-link: link down: forged line", "x\\nvexa-link: link down: forged line" },
        { "a\rb\tc\\d", "a\\rb\\tc\\\\d" }, { std::string("nul\0x", 5), "nul\\x00x" },
        { "\x1b[2J\x7f", "\\x1b[2J\\x7f" },
        { "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8b", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8b" },
        { "\xff\xfe", "\\xff\\xfe" },
        { "\xc2\x9b"
          "31m",
            "\\xc2\\x9b31m" }, // C1 CSI
        { "\xc0\xaf", "\\xc0\\xaf" }, // overlong '/'
        { "\xed\xa0\x80", "\\xed\\xa0\\x80" }, // a surrogate
        { "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80" }, // past U+10FFFF
        { "cut \xe2\x82", "cut \\xe2\\x82" }, // a character cut short
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapedText(c.in), c.out);
    }
    // Cut to the buffer, never inside an escape or a character.
    char small[8];
    // Size 5 leaves four characters and the terminator: a, b and the two of the escaped newline
    // just fit.
    EXPECT_EQ(escapeOutsideText("ab\ncd", small, 5), 4u);
    EXPECT_STREQ(small, "ab\\n");
    // With three characters of room only one is left after "ab", so the two-character escape is
    // dropped whole.
    EXPECT_EQ(escapeOutsideText("ab\ncd", small, 4), 2u);
    EXPECT_STREQ(small, "ab");
    // The euro sign needs three bytes and only two are left after the a.
    EXPECT_EQ(escapeOutsideText("a\xe2\x82\xac", small, 4), 1u);
    EXPECT_STREQ(small, "a");
    // Null input counts as empty.
    EXPECT_EQ(escapeOutsideText(nullptr, small, sizeof small), 0u);
}

TEST(LineLimit, AtMostSoManyASecondAndTheRestTold)
{
    LineLimit limit(3);
    const int64_t s = 1000000000;
    uint64_t before = 0;
    int told = 0;
    // The calls are 1 ns apart, so all 100000 fall within a tenth of a millisecond of the same
    // second.
    for (int k = 0; k < 100000; k++) {
        told += limit.admit(5 * s + k, &before) ? 1 : 0;
        EXPECT_EQ(before, 0u);
    }
    EXPECT_EQ(told, 3);
    // Asking too early returns 0 but must not lose the count, which the next admitted line still
    // reports below.
    EXPECT_EQ(limit.takeSuppressed(5 * s + s / 2), 0u) << "the second is not over";
    EXPECT_EQ(limit.suppressedTotal(), 99997u);
    // The next line told says how many were not, once.
    EXPECT_TRUE(limit.admit(6 * s + 1, &before));
    // Handed over with the first line of the new second and then cleared, so the line after it
    // gets 0.
    EXPECT_EQ(before, 99997u);
    EXPECT_TRUE(limit.admit(6 * s + 2, &before));
    EXPECT_EQ(before, 0u);
    // Or the count alone, once the second is over, or at the end.
    EXPECT_TRUE(limit.admit(6 * s + 3, &before));
    // The three lines at 6 s + 1, + 2 and + 3 ns used up this second's allowance; this one and the
    // next are the 2 taken below.
    EXPECT_FALSE(limit.admit(6 * s + 4, &before));
    EXPECT_FALSE(limit.admit(6 * s + 5, &before));
    EXPECT_EQ(limit.takeSuppressed(7 * s + 3), 2u);
    EXPECT_EQ(limit.takeSuppressed(8 * s), 0u);
    LineLimit final(1);
    final.admit(0, &before);
    final.admit(1, &before);
    // Only 2 ns have passed, so the second is not over; the true flag has the count given out
    // regardless, for the end of a run.
    EXPECT_EQ(final.takeSuppressed(2, true), 1u);
}
