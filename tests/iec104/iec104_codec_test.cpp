// The IEC 60870-5-104 codec: APCI frames and ASDUs against byte strings
// worked out by hand from the standard's layout (start 68H, length, four
// control octets; type, VSQ, two octets of cause, two of common address,
// three of IOA, low octet first).
#include <gtest/gtest.h>

#include <vexa/iec104_apci.h>
#include <vexa/iec104_asdu.h>

#include <vector>

using namespace vexa::iec104;
using Bytes = std::vector<uint8_t>;

namespace {

// Which fields count depends on the outcome: ns is compared for I-frames, nr for I- and S-frames,
// function for U-frames. In the other cases they are filler, as is everything after status when
// the frame is refused or incomplete.
struct ParseCase {
    const char* name;
    Bytes bytes;
    ParseStatus status;
    FrameFormat format;
    uint16_t ns, nr;
    UFunction function;
};

} // namespace

TEST(Iec104Apci, ParsesFramesAndRefusesMalformedOnes)
{
    // Sequence numbers are 15 bits wide and sit one bit up, low octet first: 32767 * 2 = FFFEH
    // gives FE FF, 5 * 2 = 0AH gives 0A 00. The low bits of the first control octet tell the
    // format: 0 for I, 01 for S, 11 for U. 0FH is refused because it sets STARTDT act (04H) and
    // con (08H) together. "length 254" is refused with only two octets at hand, so the length has
    // to be judged before the rest is waited for.
    const ParseCase cases[] = {
        // N(S) = 1 -> 02 00, N(R) = 2 -> 04 00; a 10-octet C_IC_NA_1.
        { "I-frame", { 0x68, 0x0E, 0x02, 0x00, 0x04, 0x00, 0x64, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x14 },
            ParseStatus::Frame, FrameFormat::I, 1, 2, UFunction::TestFrAct },
        // N(S) = 32767 -> FE FF, N(R) = 128 -> 00 01.
        { "I-frame, highest N(S)", { 0x68, 0x05, 0xFE, 0xFF, 0x00, 0x01, 0x46 }, ParseStatus::Frame, FrameFormat::I,
            32767, 128, UFunction::TestFrAct },
        { "S-frame", { 0x68, 0x04, 0x01, 0x00, 0x0A, 0x00 }, ParseStatus::Frame, FrameFormat::S, 0, 5,
            UFunction::TestFrAct },
        { "STARTDT act", { 0x68, 0x04, 0x07, 0x00, 0x00, 0x00 }, ParseStatus::Frame, FrameFormat::U, 0, 0,
            UFunction::StartDtAct },
        { "STOPDT con", { 0x68, 0x04, 0x23, 0x00, 0x00, 0x00 }, ParseStatus::Frame, FrameFormat::U, 0, 0,
            UFunction::StopDtCon },
        { "TESTFR con", { 0x68, 0x04, 0x83, 0x00, 0x00, 0x00 }, ParseStatus::Frame, FrameFormat::U, 0, 0,
            UFunction::TestFrCon },
        { "empty", {}, ParseStatus::NeedMore, FrameFormat::U, 0, 0, UFunction::TestFrAct },
        { "half an I-frame", { 0x68, 0x0E, 0x02, 0x00, 0x04, 0x00, 0x64 }, ParseStatus::NeedMore, FrameFormat::U, 0, 0,
            UFunction::TestFrAct },
        { "bad start", { 0x69, 0x04, 0x07, 0x00, 0x00, 0x00 }, ParseStatus::BadStart, FrameFormat::U, 0, 0,
            UFunction::TestFrAct },
        { "length 3", { 0x68, 0x03, 0x07, 0x00, 0x00 }, ParseStatus::BadLength, FrameFormat::U, 0, 0,
            UFunction::TestFrAct },
        { "length 254", { 0x68, 0xFE }, ParseStatus::BadLength, FrameFormat::U, 0, 0, UFunction::TestFrAct },
        { "I-frame without ASDU", { 0x68, 0x04, 0x00, 0x00, 0x00, 0x00 }, ParseStatus::BadLength, FrameFormat::U, 0, 0,
            UFunction::TestFrAct },
        { "S-frame of 5", { 0x68, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00 }, ParseStatus::BadLength, FrameFormat::U, 0, 0,
            UFunction::TestFrAct },
        { "U-frame, two functions", { 0x68, 0x04, 0x0F, 0x00, 0x00, 0x00 }, ParseStatus::BadControl, FrameFormat::U, 0,
            0, UFunction::TestFrAct },
        { "U-frame, no function", { 0x68, 0x04, 0x03, 0x00, 0x00, 0x00 }, ParseStatus::BadControl, FrameFormat::U, 0, 0,
            UFunction::TestFrAct },
        { "U-frame, spare octet set", { 0x68, 0x04, 0x43, 0x00, 0x01, 0x00 }, ParseStatus::BadControl, FrameFormat::U,
            0, 0, UFunction::TestFrAct },
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        ParsedFrame f;
        // For the empty case data() may be a null pointer, so the parser must look at the size
        // before it reads an octet.
        ASSERT_EQ(parseFrame(c.bytes.data(), c.bytes.size(), &f), c.status);
        if (c.status != ParseStatus::Frame)
            continue;
        // The length octet does not count itself or the start octet: 0EH = 14 makes a frame of 16.
        // A receiver needs this size to find the next frame in its buffer.
        EXPECT_EQ(f.frameSize, c.bytes.size());
        EXPECT_EQ(f.apci.format, c.format);
        if (c.format == FrameFormat::I) {
            EXPECT_EQ(f.apci.sendSeq, c.ns);
            // The ASDU is a pointer into the caller's octets, not a copy, so those must stay in
            // place while the frame is in use. It begins after start, length and the four control
            // octets.
            EXPECT_EQ(f.asdu, c.bytes.data() + 6);
            EXPECT_EQ(f.asduSize, c.bytes.size() - 6);
        }
        if (c.format != FrameFormat::U)
            EXPECT_EQ(f.apci.recvSeq, c.nr);
        else
            EXPECT_EQ(f.apci.function, c.function);
    }
}

TEST(Iec104Apci, BuildsFramesOctetByOctet)
{
    uint8_t out[kMaxFrameSize];
    const uint8_t asdu[] = { 0x46, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00 };
    // 6 octets of APCI and 10 of ASDU make 16, and the length octet is 4 + 10 = 0EH. N(R) = 129
    // shifts to 258 = 0102H, written 02 01.
    ASSERT_EQ(buildIFrame(32767, 129, asdu, sizeof asdu, out, sizeof out), 16u);
    EXPECT_EQ(Bytes(out, out + 6), (Bytes { 0x68, 0x0E, 0xFE, 0xFF, 0x02, 0x01 }));
    EXPECT_EQ(Bytes(out + 6, out + 16), Bytes(asdu, asdu + sizeof asdu));
    ASSERT_EQ(buildSFrame(5, out, sizeof out), 6u);
    EXPECT_EQ(Bytes(out, out + 6), (Bytes { 0x68, 0x04, 0x01, 0x00, 0x0A, 0x00 }));
    // A U-frame's first control octet is the function bit plus the format bits 03H: STARTDT con is
    // 08H + 03H = 0BH, TESTFR act 40H + 03H = 43H.
    ASSERT_EQ(buildUFrame(UFunction::StartDtCon, out, sizeof out), 6u);
    EXPECT_EQ(Bytes(out, out + 6), (Bytes { 0x68, 0x04, 0x0B, 0x00, 0x00, 0x00 }));
    ASSERT_EQ(buildUFrame(UFunction::TestFrAct, out, sizeof out), 6u);
    EXPECT_EQ(Bytes(out, out + 6), (Bytes { 0x68, 0x04, 0x43, 0x00, 0x00, 0x00 }));
    // No empty ASDU, none over 249 octets, nothing past the buffer.
    uint8_t big[kMaxAsduSize + 1] = {};
    // A return of 0 is the builder's refusal. The limits are tried on both sides: 250 octets of
    // ASDU are refused, 249 give the largest frame, 249 + 6 = 255. The 16-octet frame from above
    // is refused by a buffer of 15.
    EXPECT_EQ(buildIFrame(0, 0, big, 0, out, sizeof out), 0u);
    EXPECT_EQ(buildIFrame(0, 0, big, sizeof big, out, sizeof out), 0u);
    EXPECT_EQ(buildIFrame(0, 0, big, kMaxAsduSize, out, sizeof out), kMaxFrameSize);
    EXPECT_EQ(buildIFrame(0, 0, asdu, sizeof asdu, out, 15), 0u);
    // Sequence numbers wrap at 32768, so 0 follows 32767. The distance is counted forward across
    // the wrap: 32766, 32767, 0, 1 is three steps.
    EXPECT_EQ(sequenceNext(32767), 0);
    EXPECT_EQ(sequenceDistance(32766, 1), 3);
}

// 2024-03-15 13:45:30.250 UTC, a Friday: ms 30250 = 762AH, minute 45 = 2DH,
// hour 13 = 0DH, day 15 with day of week 5 = AFH, month 3, year 24 = 18H.
static const Bytes kTime = { 0x2A, 0x76, 0x2D, 0x0D, 0xAF, 0x03, 0x18 };
// The same instant as kTime, in milliseconds since 1970; the tests below use the pair in both
// directions.
constexpr int64_t kTimeUnixMs = 1710510330250;

TEST(Iec104Cp56, EncodesDecodesAndConverts)
{
    const Cp56Time t = cp56FromUnixMs(kTimeUnixMs);
    // CP56 has no field for seconds; they are part of the milliseconds, 30 * 1000 + 250. The year
    // is kept as two digits, and month and day count from 1.
    EXPECT_EQ(t.milliseconds, 30250);
    EXPECT_EQ(t.minute, 45);
    EXPECT_EQ(t.hour, 13);
    EXPECT_EQ(t.day, 15);
    EXPECT_EQ(t.dayOfWeek, 5);
    EXPECT_EQ(t.month, 3);
    EXPECT_EQ(t.year, 24);
    uint8_t out[kCp56Size];
    encodeCp56(t, out);
    EXPECT_EQ(Bytes(out, out + 7), kTime);
    EXPECT_EQ(cp56ToUnixMs(decodeCp56(kTime.data())), kTimeUnixMs);
    // IV and SU are the top bits of the minute and hour octets.
    const Bytes flagged = { 0x2A, 0x76, 0xAD, 0x8D, 0xAF, 0x03, 0x18 };
    // The flags have to be masked off the numbers: ADH is 80H + 2DH and 8DH is 80H + 0DH.
    // Unmasked, the minute would read 173 and the hour 141.
    const Cp56Time f = decodeCp56(flagged.data());
    EXPECT_TRUE(f.invalid);
    EXPECT_TRUE(f.summer);
    EXPECT_EQ(f.minute, 45);
    EXPECT_EQ(f.hour, 13);
    Cp56Time g = f;
    // Encoding the decoded time again must put both flags back, which shows that they are kept and
    // not just skipped.
    encodeCp56(g, out);
    EXPECT_EQ(Bytes(out, out + 7), flagged);
    // The ends of the range: a leap day (Tuesday), the last millisecond of 2099 (Thursday).
    EXPECT_EQ(cp56FromUnixMs(951782400000).dayOfWeek, 2);
    // 2000-02-29, a leap day although the year divides by 100, because it also divides by 400.
    // Days of the week run from Monday = 1.
    EXPECT_EQ(cp56FromUnixMs(951782400000).day, 29);
    const Cp56Time last = cp56FromUnixMs(4102444799999);
    EXPECT_EQ(last.year, 99);
    EXPECT_EQ(last.dayOfWeek, 4);
    // Two digits of year need a fixed century: 99 has to come back as 2099, not 1999.
    EXPECT_EQ(cp56ToUnixMs(last), 4102444799999);
    // A field out of its range is no time.
    Cp56Time bad = t;
    // 59999 is the highest value, the last millisecond of a minute. -1 stands for "no time". Each
    // case below starts again from the valid t, so that just one field is wrong at a time.
    bad.milliseconds = 60000;
    EXPECT_EQ(cp56ToUnixMs(bad), -1);
    bad = t;
    bad.month = 13;
    EXPECT_EQ(cp56ToUnixMs(bad), -1);
    bad = t;
    bad.day = 0;
    EXPECT_EQ(cp56ToUnixMs(bad), -1);
}

TEST(Iec104Asdu, DecodesMonitorAndCommandTypes)
{
    // One Asdu takes all four decodes in turn, so a decode must replace what the last one left.
    // The select flag set by the single command has to be clear again after the set point.
    Asdu a;
    // M_ME_TF_1, one object, COT 3, CA 1, IOA 1001 = E9 03 00, 12.5 = 41480000H, QDS IV, the time above.
    Bytes me = { 0x24, 0x01, 0x03, 0x00, 0x01, 0x00, 0xE9, 0x03, 0x00, 0x00, 0x00, 0x48, 0x41, 0x80 };
    me.insert(me.end(), kTime.begin(), kTime.end());
    ASSERT_EQ(decodeAsdu(me.data(), me.size(), &a), AsduStatus::Ok);
    EXPECT_EQ(a.header.type, M_ME_TF_1);
    EXPECT_EQ(a.header.cause, COT_SPONTANEOUS);
    EXPECT_EQ(a.header.commonAddress, 1);
    ASSERT_EQ(a.count, 1u);
    EXPECT_EQ(a.objects[0].ioa, 1001u);
    // Exact comparison is right here: 12.5 and -250.0 have exact float representations, so any
    // difference is an octet out of place.
    EXPECT_EQ(a.objects[0].value, 12.5f);
    EXPECT_EQ(a.objects[0].quality, kQualityIv);
    EXPECT_EQ(cp56ToUnixMs(a.objects[0].time), kTimeUnixMs);

    // C_SC_NA_1 select: COT 6, originator 7, CA 300 = 2C 01, IOA 5001 = 89 13 00, SCO S/E | QU 1 | SCS = 85H.
    const Bytes sc = { 0x2D, 0x01, 0x06, 0x07, 0x2C, 0x01, 0x89, 0x13, 0x00, 0x85 };
    ASSERT_EQ(decodeAsdu(sc.data(), sc.size(), &a), AsduStatus::Ok);
    EXPECT_EQ(a.header.originator, 7);
    EXPECT_EQ(a.header.commonAddress, 300);
    EXPECT_EQ(a.objects[0].ioa, 5001u);
    // 85H taken apart: 80H is select, 04H is qualifier 1 shifted up by two bits, 01H is the state.
    EXPECT_TRUE(a.objects[0].select);
    EXPECT_EQ(a.objects[0].qualifier, 1);
    EXPECT_EQ(a.objects[0].state, 1);

    // C_SE_NC_1 execute, -250.0 = C37A0000H, QOS 0; COT octet C7H: ACT_CON, negative, test.
    const Bytes se = { 0x32, 0x01, 0xC7, 0x00, 0x01, 0x00, 0x8A, 0x13, 0x00, 0x00, 0x00, 0x7A, 0xC3, 0x00 };
    ASSERT_EQ(decodeAsdu(se.data(), se.size(), &a), AsduStatus::Ok);
    // The cause octet holds three things: C7H = 80H test + 40H negative + 07H cause. The cause
    // compares equal only with the two flags masked off.
    EXPECT_EQ(a.header.cause, COT_ACTIVATION_CON);
    EXPECT_TRUE(a.header.negative);
    EXPECT_TRUE(a.header.test);
    EXPECT_EQ(a.objects[0].value, -250.0f);
    EXPECT_FALSE(a.objects[0].select);

    // M_SP_NA_1 with SQ = 1: IOA 2001 once, three SIQs: on, off, on with IV.
    const Bytes sq = { 0x01, 0x83, 0x14, 0x00, 0x01, 0x00, 0xD1, 0x07, 0x00, 0x01, 0x00, 0x81 };
    // The second octet, 83H, is the SQ bit 80H plus a count of 3. With SQ set the address is
    // written once and goes up by one per object, which makes the third one 2001 + 2 = 2003.
    ASSERT_EQ(decodeAsdu(sq.data(), sq.size(), &a), AsduStatus::Ok);
    ASSERT_EQ(a.count, 3u);
    EXPECT_EQ(a.objects[2].ioa, 2003u);
    EXPECT_EQ(a.objects[0].state, 1);
    EXPECT_EQ(a.objects[1].state, 0);
    EXPECT_EQ(a.objects[2].quality, kQualityIv);
}

TEST(Iec104Asdu, RefusesWhatDoesNotDecode)
{
    // cases[1] is used again by index after the loop, so the unknown type has to stay second. The
    // size cases rest on 6 header octets plus 4 per object of type 64H: a count of 2 needs 14 and
    // gets 10, and "an octet short" has 9 of 10.
    struct Case {
        const char* name;
        Bytes bytes;
        AsduStatus status;
    } cases[] = {
        { "shorter than the header", { 0x64, 0x01, 0x06, 0x00, 0x01 }, AsduStatus::TooShort },
        { "unknown type", { 0x63, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x14 }, AsduStatus::UnknownType },
        { "count 2, one object", { 0x64, 0x02, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x14 }, AsduStatus::BadSize },
        { "an octet short", { 0x64, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00 }, AsduStatus::BadSize },
        { "no objects", { 0x64, 0x00, 0x06, 0x00, 0x01, 0x00 }, AsduStatus::NoObjects },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Asdu a;
        EXPECT_EQ(decodeAsdu(c.bytes.data(), c.bytes.size(), &a), c.status);
    }
    // The header of an unknown type still decodes, for the cause 44 answer.
    AsduHeader h;
    // Unlike a decode that stops at the type, the status comes with a filled header. The caller
    // needs both: the status to refuse, the fields to address the answer.
    EXPECT_EQ(decodeAsduHeader(cases[1].bytes.data(), cases[1].bytes.size(), &h), AsduStatus::UnknownType);
    EXPECT_EQ(h.type, 0x63);
    EXPECT_EQ(h.cause, COT_ACTIVATION);
}

TEST(Iec104Asdu, WritesObjectsAndPacksUpTo249Octets)
{
    AsduHeader h;
    h.type = M_ME_TF_1;
    h.cause = COT_SPONTANEOUS;
    h.commonAddress = 1;
    InfoObject o;
    o.ioa = 1001;
    o.value = 12.5f;
    o.quality = kQualityIv;
    o.time = cp56FromUnixMs(kTimeUnixMs);
    uint8_t out[kMaxAsduSize];
    Bytes me = { 0x24, 0x01, 0x03, 0x00, 0x01, 0x00, 0xE9, 0x03, 0x00, 0x00, 0x00, 0x48, 0x41, 0x80 };
    me.insert(me.end(), kTime.begin(), kTime.end());
    // The same octets as in the decoding test, so encoder and decoder are held to one hand-made
    // string and cannot agree on a shared mistake. The return value is the number of octets
    // written.
    ASSERT_EQ(encodeAsdu(h, o, out, sizeof out), me.size());
    EXPECT_EQ(Bytes(out, out + me.size()), me);

    // Negative ACT_CON of a set point: COT octet 47H, QOS with S/E = 80H.
    h = AsduHeader();
    h.type = C_SE_NC_1;
    h.cause = COT_ACTIVATION_CON;
    h.negative = true;
    h.commonAddress = 1;
    // Header and object are made anew, so that the quality and time of the first case cannot leak
    // into the set point.
    o = InfoObject();
    o.ioa = 5002;
    o.value = -250.0f;
    o.select = true;
    const Bytes se = { 0x32, 0x01, 0x47, 0x00, 0x01, 0x00, 0x8A, 0x13, 0x00, 0x00, 0x00, 0x7A, 0xC3, 0x80 };
    ASSERT_EQ(encodeAsdu(h, o, out, sizeof out), se.size());
    EXPECT_EQ(Bytes(out, out + se.size()), se);

    // Packing: 15-octet M_ME_TF_1 objects, 16 fit (6 + 240); 4-octet M_SP_NA_1 ones, 60 (6 + 240).
    struct Pack {
        // An ASDU leaves 249 - 6 = 243 octets for objects. M_ME_NC_1 takes 8 of them (3 address, 4
        // float, 1 quality), and 243 / 8 gives 30 with 3 octets over.
        uint8_t type;
        int fit;
    } packs[] = { { M_ME_TF_1, 16 }, { M_SP_NA_1, 60 }, { M_ME_NC_1, 30 } };
    for (const Pack& p : packs) {
        SCOPED_TRACE(typeName(p.type));
        AsduWriter w;
        h = AsduHeader();
        h.type = p.type;
        h.cause = COT_INTERROGATED_STATION;
        w.begin(h);
        int n = 0;
        InfoObject x;
        // Writes until add() no longer returns 1. The body runs only after an object was taken, so
        // n does not count the refused one, and the next object gets n as its address; the last
        // one in therefore has fit - 1.
        while (w.add(x) == 1)
            x.ioa = static_cast<uint32_t>(++n);
        EXPECT_EQ(n, p.fit);
        // The refused add() must leave the writer as it was, with the count still at the number
        // that fitted.
        EXPECT_EQ(w.count(), p.fit);
        EXPECT_LE(w.size(), kMaxAsduSize);
        EXPECT_EQ(w.data()[1], p.fit); // SQ = 0
        Asdu a;
        // decodeAsdu refuses a size that does not match the count, so this also shows that the
        // refused object left no stray octets behind.
        ASSERT_EQ(decodeAsdu(w.data(), w.size(), &a), AsduStatus::Ok);
        EXPECT_EQ(a.count, static_cast<size_t>(p.fit));
        EXPECT_EQ(a.objects[p.fit - 1].ioa, static_cast<uint32_t>(p.fit - 1));
    }
}
