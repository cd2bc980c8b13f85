// One IEC 60870-5-104 connection's state machine with time passed in: the
// frames it answers, k and w, t1, t2, t3, STOPDT with frames outstanding, and
// the protocol errors that close it. Frames are written out by hand.
#include <gtest/gtest.h>

#include <vexa/iec104_session.h>

#include <vector>

using namespace vexa::iec104;
using Bytes = std::vector<uint8_t>;

namespace {

// Fixed-format frames are six octets: start octet 0x68, a length of 4 that counts only what
// follows it, then four control octets.
const Bytes kStartDtAct = { 0x68, 0x04, 0x07, 0x00, 0x00, 0x00 };
const Bytes kStartDtCon = { 0x68, 0x04, 0x0B, 0x00, 0x00, 0x00 };
const Bytes kStopDtAct = { 0x68, 0x04, 0x13, 0x00, 0x00, 0x00 };
const Bytes kStopDtCon = { 0x68, 0x04, 0x23, 0x00, 0x00, 0x00 };
const Bytes kTestFrAct = { 0x68, 0x04, 0x43, 0x00, 0x00, 0x00 };
const Bytes kTestFrCon = { 0x68, 0x04, 0x83, 0x00, 0x00, 0x00 };
// Ten octets of payload. iFrame() writes its length octet as the constant 0x0E, which is 4 control
// octets plus these 10, so the two must change together.
const uint8_t kAsdu[] = { 0x64, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x14 };

// The 15-bit receive number sits one bit to the left across two octets, low octet first, with bit
// 0 left clear. For 200 the octets are 0x90 and 0x01.
Bytes sFrame(uint16_t para_nr)
{
    return { 0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>((para_nr << 1) & 0xFE), static_cast<uint8_t>(para_nr >> 7) };
}

// N(S) goes in control octets 1 and 2, N(R) in 3 and 4, both shifted as in sFrame(). The clear
// lowest bit of octet 1 is what marks an I-frame.
Bytes iFrame(uint16_t para_ns, uint16_t para_nr)
{
    Bytes b(6 + sizeof kAsdu);
    b[0] = 0x68;
    b[1] = 0x0E;
    b[2] = static_cast<uint8_t>((para_ns << 1) & 0xFE);
    b[3] = static_cast<uint8_t>(para_ns >> 7);
    b[4] = static_cast<uint8_t>((para_nr << 1) & 0xFE);
    b[5] = static_cast<uint8_t>(para_nr >> 7);
    for (size_t i = 0; i < sizeof kAsdu; ++i)
        b[6 + i] = kAsdu[i];
    return b;
}

class SessionTest : public ::testing::Test {
protected:
    // Replaces the session with a new one, so a test may call it again after SetUp() to change k
    // and w. The sink only counts delivered ASDUs, and asdus is not set back to zero here.
    void make(uint16_t para_k, uint16_t para_w)
    {
        SessionConfig c;
        c.k = para_k;
        c.w = para_w;
        c.t1Ms = 15000;
        c.t2Ms = 10000;
        c.t3Ms = 20000;
        s = Session(c);
        s.setSink([](void* para_ctx, const uint8_t*, size_t) { ++*static_cast<int*>(para_ctx); }, &asdus);
        s.reset(now);
    }
    void SetUp() override { make(12, 8); }
    // The result is 1 while the connection stays open and -1 once the input has closed it.
    int feed(const Bytes& para_b) { return s.receive(para_b.data(), para_b.size(), now); }
    // What the session wrote since the last call.
    Bytes out()
    {
        // The octets are copied before consume() takes them off the session's output.
        Bytes b(s.output(), s.output() + s.outputSize());
        s.consume(s.outputSize());
        return b;
    }
    // Compares the whole output with the con, so anything written earlier has to be drained with
    // out() first.
    void start()
    {
        ASSERT_EQ(feed(kStartDtAct), 1);
        ASSERT_EQ(out(), kStartDtCon);
    }

    Session s;
    // Time moves only when a test changes this or passes a later value to tick() or send(), so
    // timer limits can be checked to the millisecond.
    int64_t now = 1000;
    int asdus = 0;
};

} // namespace

TEST_F(SessionTest, StartsOnlyOnStartDtAndAnswersTestFrAlways)
{
    EXPECT_FALSE(s.canSend());
    EXPECT_EQ(s.send(kAsdu, sizeof kAsdu, now), -1);
    ASSERT_EQ(feed(kTestFrAct), 1);
    EXPECT_EQ(out(), kTestFrCon);
    start();
    EXPECT_EQ(s.takeEvents() & kSessionStarted, kSessionStarted);
    ASSERT_EQ(s.send(kAsdu, sizeof kAsdu, now), 1);
    EXPECT_EQ(out(), iFrame(0, 0));
    ASSERT_EQ(feed(kTestFrAct), 1);
    EXPECT_EQ(out(), kTestFrCon);
}

TEST_F(SessionTest, ReceivedFramesSplitAnywhereAreDeliveredOnce)
{
    start();
    Bytes two = iFrame(0, 0);
    const Bytes second = iFrame(1, 0);
    two.insert(two.end(), second.begin(), second.end());
    // Each call hands over a single octet, and an incomplete frame is not an error: the result is
    // 1 for all 32 octets.
    for (uint8_t b : two)
        ASSERT_EQ(s.receive(&b, 1, now), 1);
    EXPECT_EQ(asdus, 2);
    EXPECT_EQ(s.unackedReceived(), 2);
}

TEST_F(SessionTest, StopsAtKUnacknowledgedAndResumes)
{
    make(3, 2);
    start();
    for (uint16_t i = 0; i < 3; ++i)
        ASSERT_EQ(s.send(kAsdu, sizeof kAsdu, now), 1);
    EXPECT_FALSE(s.canSend());
    EXPECT_EQ(s.send(kAsdu, sizeof kAsdu, now), -1);
    EXPECT_EQ(s.unackedSent(), 3);
    out();
    // Blocked, it still acknowledges what it receives (w = 2).
    ASSERT_EQ(feed(iFrame(0, 0)), 1);
    // The second unacknowledged I-frame reaches w = 2, so an S-frame goes out at once although
    // sending is blocked by k.
    ASSERT_EQ(feed(iFrame(1, 0)), 1);
    EXPECT_EQ(out(), sFrame(2));
    // N(R) = 2 confirms N(S) 0 and 1. One of the three frames stays outstanding, which is below k
    // = 3, so sending opens again.
    ASSERT_EQ(feed(sFrame(2)), 1);
    EXPECT_TRUE(s.canSend());
    EXPECT_EQ(s.unackedSent(), 1);
    EXPECT_EQ(s.ackedIFrames(), 2u);
    ASSERT_EQ(s.send(kAsdu, sizeof kAsdu, now), 1);
    EXPECT_EQ(out(), iFrame(3, 2));
}

TEST_F(SessionTest, AcknowledgesAfterWFramesOrT2)
{
    start();
    for (uint16_t i = 0; i < 7; ++i)
        ASSERT_EQ(feed(iFrame(i, 0)), 1);
    EXPECT_EQ(out(), Bytes());
    ASSERT_EQ(feed(iFrame(7, 0)), 1);
    EXPECT_EQ(out(), sFrame(8)); // w = 8
    ASSERT_EQ(feed(iFrame(8, 0)), 1);
    // One received frame is unacknowledged, so t2 (10 s) falls due before t3 (20 s) and sets the
    // deadline.
    EXPECT_EQ(s.nextDeadline(), now + 10000);
    s.tick(now + 9999);
    EXPECT_EQ(out(), Bytes());
    s.tick(now + 10000);
    EXPECT_EQ(out(), sFrame(9)); // t2
    // An I-frame of ours carries the acknowledgement.
    ASSERT_EQ(feed(iFrame(9, 0)), 1);
    ASSERT_EQ(s.send(kAsdu, sizeof kAsdu, now), 1);
    EXPECT_EQ(out(), iFrame(0, 10));
    EXPECT_EQ(s.unackedReceived(), 0);
}

TEST_F(SessionTest, T1ClosesWithoutAcknowledgement)
{
    start();
    ASSERT_EQ(s.send(kAsdu, sizeof kAsdu, now), 1);
    // Sent at 6000, so its own t1 ends at 21000, while that of the first frame ends at 16000.
    ASSERT_EQ(s.send(kAsdu, sizeof kAsdu, now + 5000), 1);
    EXPECT_EQ(s.tick(now + 14999), 1);
    // The first acknowledged: t1 runs on for the second.
    now += 14000;
    ASSERT_EQ(feed(sFrame(1)), 1);
    // now is 15000 here: 20999 is still in time, and 21000 is exactly 15 s after the second frame
    // was sent.
    EXPECT_EQ(s.tick(now + 5999), 1);
    EXPECT_EQ(s.tick(now + 6000), -1);
    EXPECT_EQ(s.state(), SessionState::Closed);
    EXPECT_EQ(s.closeReason(), CloseReason::T1Expired);
}

TEST_F(SessionTest, T3SendsTestFrAndT1WaitsForItsCon)
{
    // Frames received restart t3.
    now += 15000;
    ASSERT_EQ(feed(kTestFrAct), 1);
    out();
    // Counted from the reset at 1000, t3 would have ended at 21000. The frame received at 16000
    // moves that to 36000.
    EXPECT_EQ(s.tick(now + 19999), 1);
    EXPECT_EQ(out(), Bytes());
    EXPECT_EQ(s.tick(now + 20000), 1);
    EXPECT_EQ(out(), kTestFrAct);
    // Answered: open; t3 again from the con.
    now += 21000;
    ASSERT_EQ(feed(kTestFrCon), 1);
    EXPECT_EQ(s.tick(now + 19999), 1);
    EXPECT_EQ(out(), Bytes());
    EXPECT_EQ(s.tick(now + 20000), 1);
    EXPECT_EQ(out(), kTestFrAct);
    // Not answered within t1: closed.
    EXPECT_EQ(s.tick(now + 20000 + 14999), 1);
    EXPECT_EQ(out(), Bytes()); // one TESTFR act at a time
    // The second TESTFR act went out at 57000, so t1 ends at 72000.
    EXPECT_EQ(s.tick(now + 20000 + 15000), -1);
    EXPECT_EQ(s.closeReason(), CloseReason::T1Expired);
}

TEST_F(SessionTest, StopDtConWaitsForOutstandingFrames)
{
    start();
    ASSERT_EQ(s.send(kAsdu, sizeof kAsdu, now), 1);
    ASSERT_EQ(s.send(kAsdu, sizeof kAsdu, now), 1);
    out();
    // A single frame is below w = 8, so its acknowledgement is still pending when STOPDT arrives.
    ASSERT_EQ(feed(iFrame(0, 0)), 1);
    ASSERT_EQ(feed(kStopDtAct), 1);
    // What we received is acknowledged at once; STOPDT con not yet.
    EXPECT_EQ(out(), sFrame(1));
    EXPECT_EQ(s.state(), SessionState::Stopping);
    EXPECT_FALSE(s.canSend());
    // Confirms only the first of the two frames sent, so the con is still held back.
    ASSERT_EQ(feed(sFrame(1)), 1);
    EXPECT_EQ(out(), Bytes());
    ASSERT_EQ(feed(sFrame(2)), 1);
    EXPECT_EQ(out(), kStopDtCon);
    EXPECT_EQ(s.state(), SessionState::Stopped);
    EXPECT_EQ(s.takeEvents() & kSessionStopped, kSessionStopped);
    EXPECT_EQ(s.send(kAsdu, sizeof kAsdu, now), -1);
    // With nothing outstanding the con is immediate, and STARTDT starts again.
    ASSERT_EQ(feed(kStopDtAct), 1);
    EXPECT_EQ(out(), kStopDtCon);
    start();
    EXPECT_TRUE(s.canSend());
}

TEST_F(SessionTest, ProtocolErrorsClose)
{
    // Each case is fed to a new session and must close it with the given reason. The length 254
    // case passes only six octets, so the length has to be refused without waiting for the rest of
    // the frame.
    struct Case {
        const char* name;
        bool started;
        Bytes bytes;
        CloseReason reason;
    } cases[] = {
        { "bad start octet", true, { 0x67, 0x04, 0x07, 0x00, 0x00, 0x00 }, CloseReason::BadStart },
        { "length 3", true, { 0x68, 0x03, 0x07, 0x00, 0x00 }, CloseReason::BadLength },
        { "length 254", true, { 0x68, 0xFE, 0x00, 0x00, 0x00, 0x00 }, CloseReason::BadLength },
        { "two U functions", true, { 0x68, 0x04, 0x0F, 0x00, 0x00, 0x00 }, CloseReason::BadControl },
        { "N(S) 1 where 0 is due", true, iFrame(1, 0), CloseReason::WrongSendSeq },
        { "N(R) 1 with nothing sent", true, sFrame(1), CloseReason::BadAck },
        { "I-frame N(R) ahead", true, iFrame(0, 5), CloseReason::BadAck },
        { "I-frame before STARTDT", false, iFrame(0, 0), CloseReason::NotStarted },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(12, 8);
        if (c.started)
            start();
        EXPECT_EQ(feed(c.bytes), -1);
        EXPECT_EQ(s.state(), SessionState::Closed);
        EXPECT_EQ(s.closeReason(), c.reason);
        // The count runs on across the cases, so this also shows that an I-frame with a wrong N(S)
        // or N(R) is not delivered.
        EXPECT_EQ(asdus, 0);
        // Closed is final: later ticks and sends keep failing.
        EXPECT_EQ(s.tick(now), -1);
        EXPECT_EQ(s.send(kAsdu, sizeof kAsdu, now), -1);
    }
}

TEST_F(SessionTest, SequenceNumbersWrapAt32768)
{
    // With w = 1 every received I-frame is answered by its own S-frame, which makes N(R) visible
    // at each step.
    make(12, 1);
    start();
    // Two rounds past the wrap: round 32767 expects N(R) 0, and the next two use N(S) 0 and 1.
    for (int i = 0; i < 32768 + 2; ++i) {
        const uint16_t ns = static_cast<uint16_t>(i % 32768);
        ASSERT_EQ(feed(iFrame(ns, ns)), 1);
        ASSERT_EQ(out(), sFrame(static_cast<uint16_t>((i + 1) % 32768))) << i;
        ASSERT_EQ(s.send(kAsdu, sizeof kAsdu, now), 1);
        // Our N(S) wraps with theirs; our N(R) is one ahead of theirs.
        ASSERT_EQ(out(), iFrame(ns, static_cast<uint16_t>((i + 1) % 32768))) << i;
        // Acknowledging in every round keeps the window of k = 12 from filling.
        ASSERT_EQ(feed(sFrame(static_cast<uint16_t>((i + 1) % 32768))), 1);
    }
    // This total does not wrap with the 15-bit sequence numbers, which would give 2 here.
    EXPECT_EQ(s.ackedIFrames(), 32770u);
    EXPECT_EQ(s.unackedSent(), 0);
}

TEST(SessionConfigCheck, RefusesWhatTheStandardDoesNot)
{
    const char* reason = nullptr;
    SessionConfig c;
    EXPECT_EQ(checkSessionConfig(c, &reason), 1);
    // One more than the default k of 12: w may not exceed k.
    c.w = 13;
    EXPECT_EQ(checkSessionConfig(c, &reason), -1);
    c = SessionConfig();
    // Equal to the default t1, which is already refused: t2 has to be shorter.
    c.t2Ms = 15000;
    EXPECT_EQ(checkSessionConfig(c, &reason), -1);
    c = SessionConfig();
    // One second above the limit of 255 s. Zero is refused too, so it cannot be used to turn t3
    // off.
    c.t3Ms = 256000;
    EXPECT_EQ(checkSessionConfig(c, &reason), -1);
    c.t3Ms = 0;
    EXPECT_EQ(checkSessionConfig(c, &reason), -1);
}
