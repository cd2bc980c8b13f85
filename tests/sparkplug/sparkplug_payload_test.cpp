// Commands decoded as they arrived: the integer fields by the datatype the
// metric declares, nothing narrowed, and a string's bytes with their length
// (a NUL inside included), from payloads written byte by byte.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sparkplug_payload.h"

namespace {

// Builds Sparkplug payloads as raw protobuf wire bytes and checks what the decoder makes of them.
// Small writers append tags, varints and length-prefixed bodies to a string; the value helpers use
// them to make one value field, and that field is wrapped in a metric and then in a payload. The
// bytes go through sparkplugDecodeMetrics, whose callback turns the metric into a CommandValue and
// copies out its name and string. The tests then compare kind, number and bytes with what was
// written.
void varint(std::string& para_out, uint64_t para_v)
{
    // The body runs before the test, so zero still gives one byte, 0x00.
    do {
        uint8_t b = para_v & 0x7F;
        para_v >>= 7;
        // Low seven bits go first, and the top bit says that more follow: 300 becomes 0xAC 0x02.
        para_out.push_back(static_cast<char>(b | (para_v ? 0x80 : 0)));
    } while (para_v);
}

void bytesField(std::string& para_out, int para_number, const std::string& para_body)
{
    // Wire type 2 marks a length-prefixed body; field 15 gives the tag 0x7A.
    varint(para_out, static_cast<uint64_t>(para_number) << 3 | 2);
    varint(para_out, para_body.size());
    para_out += para_body;
}

void varintField(std::string& para_out, int para_number, uint64_t para_v)
{
    varint(para_out, static_cast<uint64_t>(para_number) << 3);
    varint(para_out, para_v);
}

// A payload of one metric: name (1), datatype (4), then the value field's
// bytes as given.
std::string payload(const std::string& para_name, uint32_t para_datatype, const std::string& para_value)
{
    std::string m;
    bytesField(m, 1, para_name);
    varintField(m, 4, para_datatype);
    m += para_value;
    std::string p;
    varintField(p, 1, 1700000000000ull); // timestamp
    // The metric must be complete by now, because its length is written ahead of its bytes.
    bytesField(p, 2, m);
    return p;
}

// A negative number is passed as its 32-bit two's complement: -100 goes out as 4294967196.
std::string intValue(uint32_t para_v) // int_value = 10
{
    std::string s;
    varintField(s, 10, para_v);
    return s;
}

std::string longValue(uint64_t para_v) // long_value = 11
{
    std::string s;
    varintField(s, 11, para_v);
    return s;
}

std::string doubleValue(double para_v) // double_value = 13
{
    std::string s;
    // Wire type 1 is a fixed eight bytes, little-endian on the wire; the copy below keeps the
    // host's byte order, so the two agree on a little-endian host.
    varint(s, 13 << 3 | 1);
    char b[8];
    memcpy(b, &para_v, 8);
    s.append(b, 8);
    return s;
}

std::string stringValue(const std::string& para_v) // string_value = 15
{
    std::string s;
    bytesField(s, 15, para_v);
    return s;
}

struct Decoded {
    std::string name;
    CommandValue value;
    std::string bytes; // the string's, copied
};

Decoded decode(const std::string& para_payload)
{
    Decoded d;
    int calls = 0;
    // The callback is a lambda without captures, so its state travels through the void pointer.
    struct Ctx {
        Decoded* d;
        int* calls;
    } ctx { &d, &calls };
    const int rc = sparkplugDecodeMetrics(
        reinterpret_cast<const uint8_t*>(para_payload.data()), para_payload.size(),
        [](void* para_ctx, const SparkplugInMetric& para_m) {
            Ctx& c = *static_cast<Ctx*>(para_ctx);
            ++*c.calls;
            c.d->name.assign(para_m.nameBytes, para_m.nameLength);
            sparkplugArrivedValue(para_m, &c.d->value);
            if (c.d->value.kind == COMMAND_VALUE_STRING) {
                // Copied by length, so a NUL inside does not cut it short; the tests compare this
                // copy and do not follow value.s after the decode.
                c.d->bytes.assign(c.d->value.s, c.d->value.length);
            }
        },
        &ctx);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(calls, 1);
    return d;
}

} // namespace

TEST(SparkplugArrived, IntegersByTheirDeclaredDatatype)
{
    // An Int8 may come sign-extended or in its low 8 bits alone, so 0xFFFFFFFF and 0xFF both give
    // -1, while 0x1FF is malformed. Cutting 70000 to 16 bits would give 4464, hence malformed too.
    const struct {
        const char* what;
        uint32_t datatype;
        std::string value;
        CommandValueKind kind;
        int64_t i;
        uint64_t u;
    } cases[] = {
        { "Int32 -100", SPARKPLUG_INT32, intValue(static_cast<uint32_t>(-100)), COMMAND_VALUE_SIGNED, -100, 0 },
        { "Int8 -1 sign-extended", SPARKPLUG_INT8, intValue(0xFFFFFFFFu), COMMAND_VALUE_SIGNED, -1, 0 },
        { "Int8 -1 in 8 bits", SPARKPLUG_INT8, intValue(0xFFu), COMMAND_VALUE_SIGNED, -1, 0 },
        { "Int8 0x1FF", SPARKPLUG_INT8, intValue(0x1FFu), COMMAND_VALUE_MALFORMED, 0, 0 },
        { "Int16 0x18000", SPARKPLUG_INT16, intValue(0x18000u), COMMAND_VALUE_MALFORMED, 0, 0 },
        { "UInt16 70000", SPARKPLUG_UINT16, intValue(70000u), COMMAND_VALUE_MALFORMED, 0, 0 },
        { "UInt8 200", SPARKPLUG_UINT8, intValue(200u), COMMAND_VALUE_UNSIGNED, 0, 200 },
        { "Int64 2^32+60", SPARKPLUG_INT64, longValue((1ull << 32) + 60), COMMAND_VALUE_SIGNED, (1ll << 32) + 60, 0 },
        { "Int64 -5", SPARKPLUG_INT64, longValue(static_cast<uint64_t>(-5)), COMMAND_VALUE_SIGNED, -5, 0 },
        { "UInt64 2^64-100", SPARKPLUG_UINT64, longValue(UINT64_MAX - 99), COMMAND_VALUE_UNSIGNED, 0, UINT64_MAX - 99 },
        { "Int32 in long_value, too wide", SPARKPLUG_INT32, longValue(1ull << 40), COMMAND_VALUE_MALFORMED, 0, 0 },
        { "Boolean in int_value", SPARKPLUG_BOOLEAN, intValue(1), COMMAND_VALUE_MALFORMED, 0, 0 },
    };
    for (const auto& c : cases) {
        const Decoded d = decode(payload("PCS 1/Active Power Set", c.datatype, c.value));
        EXPECT_EQ(d.value.kind, c.kind) << c.what;
        // Only the member that matches the kind is compared; a malformed row checks the kind
        // alone.
        if (c.kind == COMMAND_VALUE_SIGNED) {
            EXPECT_EQ(d.value.i, c.i) << c.what;
        }
        if (c.kind == COMMAND_VALUE_UNSIGNED) {
            EXPECT_EQ(d.value.u, c.u) << c.what;
        }
    }
    const Decoded nan = decode(payload("x", SPARKPLUG_DOUBLE, doubleValue(__builtin_nan(""))));
    EXPECT_EQ(nan.value.kind, COMMAND_VALUE_DOUBLE);
    // NaN is the one value that differs from itself.
    EXPECT_NE(nan.value.d, nan.value.d);
}

TEST(SparkplugArrived, StringsWithTheirLength)
{
    // The explicit length counts the NUL and the x; without it the string would end at "station".
    const std::string mode("station\0x", 9);
    Decoded d = decode(payload("Station/Dispatch Mode", SPARKPLUG_STRING, stringValue(mode)));
    EXPECT_EQ(d.value.kind, COMMAND_VALUE_STRING);
    EXPECT_EQ(d.bytes, mode);
    // The name too: "Station/Enable\0x" is not Station/Enable.
    const std::string name("Station/Enable\0x", 16);
    std::string yes;
    varintField(yes, 14, 1); // boolean_value = 14
    d = decode(payload(name, SPARKPLUG_BOOLEAN, yes));
    EXPECT_EQ(d.name, name);
    // The last of a field twice is the one kept, as protobuf-c keeps it.
    d = decode(payload("m", SPARKPLUG_STRING, stringValue("first") + stringValue(std::string("a\0b", 3))));
    EXPECT_EQ(d.bytes, std::string("a\0b", 3));
    // An empty string is still a field on the wire, 0x7A 0x00, so the kind must be string with
    // length 0.
    d = decode(payload("m", SPARKPLUG_STRING, stringValue("")));
    EXPECT_EQ(d.value.kind, COMMAND_VALUE_STRING);
    EXPECT_EQ(d.value.length, 0u);
}
