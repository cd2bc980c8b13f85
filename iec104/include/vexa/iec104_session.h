// One IEC 60870-5-104 connection of a controlled station, as a state machine
// without the OS: bytes in, bytes out, time passed in (monotonic
// milliseconds). The socket layer feeds what it read to receive(), writes
// what output() holds, calls tick() by nextDeadline(), and closes the socket
// once state() is Closed (closeReason() says why).
//
// - STARTDT act is answered with STARTDT con; only then may I-frames go out
//   (send()). An I-frame received before STARTDT is a protocol error.
// - STOPDT act: the outstanding I-frames we sent must be acknowledged first;
//   STOPDT con goes out when they are, and no I-frame after it.
// - TESTFR act is answered with TESTFR con in every state.
// - k: at k unacknowledged I-frames canSend() is false until an N(R) frees
//   one. w: at w received I-frames not yet acknowledged an S-frame goes out at
//   once; t2 after the first of them an S-frame goes out anyway.
// - t1: an I-frame or our TESTFR act not acknowledged or confirmed within t1
//   closes the connection. t3: t3 with nothing received sends TESTFR act.
// - Protocol errors close: bad start octet, APDU length outside 4..253 (or an
//   S-/U-frame not of 4), a malformed control field, an N(S) not the expected
//   one, an N(R) acknowledging frames never sent.
#ifndef VEXA_IEC104_IEC104_SESSION_H
#define VEXA_IEC104_IEC104_SESSION_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include <vexa/iec104_apci.h>

namespace vexa::iec104 {

struct SessionConfig {
    uint16_t k = 12; // 1..32767
    uint16_t w = 8; // 1..32767, at most k
    uint32_t t0Ms = 30000; // used by the socket layer (a blocked send)
    uint32_t t1Ms = 15000;
    uint32_t t2Ms = 10000;
    uint32_t t3Ms = 20000;
};

// Timeouts in seconds, 1..255; w <= k; t2 < t1. 1, or -1 with the reason.
int checkSessionConfig(const SessionConfig& para_config, const char** para_reason);

enum class SessionState : uint8_t {
    Stopped, // connected, data transfer not started: TESTFR only
    Started, // STARTDT con sent
    Stopping, // STOPDT act received, waiting for our I-frames to be acknowledged
    Closed,
};
const char* sessionStateName(SessionState para_state);

enum class CloseReason : uint8_t {
    None,
    BadStart, // first octet not 68H
    BadLength, // APDU length outside 4..253, or an S-/U-frame not of 4
    BadControl, // malformed control field
    WrongSendSeq, // received N(S) not the expected one
    BadAck, // N(R) acknowledges frames never sent
    T1Expired, // no acknowledgement or con within t1
    NotStarted, // I-frame received before STARTDT
    OutputFull, // the peer does not take what we send
    Count
};
constexpr size_t kCloseReasonCount = static_cast<size_t>(CloseReason::Count);
const char* closeReasonName(CloseReason para_reason);

// Flags takeEvents() returns, raised since the last call.
constexpr uint32_t kSessionStarted = 0x01; // STARTDT con sent
constexpr uint32_t kSessionStopped = 0x02; // STOPDT con sent
constexpr uint32_t kSessionStopRequested = 0x04; // STOPDT act received
constexpr uint32_t kSessionAcked = 0x08; // an N(R) acknowledged some of our I-frames

struct SessionFrameCounts {
    uint64_t in[3] = {}; // I, S, U (FrameFormat order)
    uint64_t out[3] = {};
};

class Session {
public:
    using AsduSink = void (*)(void* para_context, const uint8_t* para_asdu, size_t para_size);

    explicit Session(const SessionConfig& para_config = SessionConfig());

    // Each received I-frame's ASDU, during receive().
    void setSink(AsduSink para_sink, void* para_context);
    // A new connection: everything back to its start, state Stopped.
    void reset(int64_t para_nowMs);

    // 1, or -1 once Closed.
    int receive(const uint8_t* para_data, size_t para_size, int64_t para_nowMs);
    int tick(int64_t para_nowMs);
    // The earliest time tick() has something to do (INT64_MAX: none).
    int64_t nextDeadline() const;

    bool canSend() const;
    // One I-frame with this ASDU (1..249 octets); -1 when canSend() is false.
    int send(const uint8_t* para_asdu, size_t para_size, int64_t para_nowMs);
    // Data transfer stopped from our side (a redundancy switchover): no more
    // I-frames; what was sent stays to be acknowledged.
    void forceStop();
    void close(CloseReason para_reason);

    const uint8_t* output() const { return out_.data(); }
    size_t outputSize() const { return out_.size(); }
    void consume(size_t para_size);

    SessionState state() const { return state_; }
    CloseReason closeReason() const { return reason_; }
    uint32_t takeEvents();
    uint16_t unackedSent() const { return sequenceDistance(ackSeq_, sendSeq_); }
    uint16_t unackedReceived() const { return unackedRecv_; }
    uint64_t sentIFrames() const { return sentTotal_; } // since reset()
    uint64_t ackedIFrames() const { return ackedTotal_; }
    const SessionFrameCounts& frameCounts() const { return counts_; }
    const SessionConfig& config() const { return config_; }

private:
    void handleFrame(const ParsedFrame& para_frame, int64_t para_nowMs);
    void acknowledge(uint16_t para_nr);
    void sendS();
    void sendU(UFunction para_function, int64_t para_nowMs);
    void append(const uint8_t* para_bytes, size_t para_size, FrameFormat para_format);
    void checkStopped();

    SessionConfig config_;
    AsduSink sink_ = nullptr;
    void* sinkContext_ = nullptr;
    SessionState state_ = SessionState::Stopped;
    CloseReason reason_ = CloseReason::None;
    uint32_t events_ = 0;
    uint16_t sendSeq_ = 0; // N(S) of our next I-frame
    uint16_t ackSeq_ = 0; // our oldest unacknowledged N(S)
    uint16_t recvSeq_ = 0; // N(S) we expect next
    uint16_t unackedRecv_ = 0;
    uint64_t sentTotal_ = 0;
    uint64_t ackedTotal_ = 0;
    int64_t firstUnackedRecvMs_ = 0;
    int64_t lastReceivedMs_ = 0;
    int64_t testSentMs_ = -1; // our TESTFR act awaiting its con
    std::vector<int64_t> sentAt_; // send time of each unacknowledged I-frame, by N(S) mod k
    uint8_t in_[kMaxFrameSize] = {};
    size_t inSize_ = 0;
    std::vector<uint8_t> out_;
    SessionFrameCounts counts_;
};

} // namespace vexa::iec104

#endif
