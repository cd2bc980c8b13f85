// One IEC 60870-5-104 connection's state machine (see iec104_session.h).
#include <vexa/iec104_session.h>

#include <string.h>

namespace vexa::iec104 {

namespace {

// Output the peer has not taken yet beyond which the connection is closed:
// k whole I-frames and room for S- and U-frames many times over.
constexpr size_t kOutputLimit = 64 * 1024;

size_t formatIndex(FrameFormat para_format)
{
    return static_cast<size_t>(para_format);
}

} // namespace

// Reports the first rule broken; for a valid configuration the reason is set to null.
int checkSessionConfig(const SessionConfig& para_c, const char** para_reason)
{
    const char* reason = nullptr;
    // 15000 passes, 1500 does not.
    auto seconds = [](uint32_t ms) { return ms >= 1000 && ms <= 255000 && ms % 1000 == 0; };
    // With 32768 frames outstanding the sequence distance would read 0, as if none were.
    if (para_c.k < 1 || para_c.k >= kSequenceModulo)
        reason = "k must be 1..32767";
    else if (para_c.w < 1 || para_c.w > para_c.k)
        reason = "w must be 1..k";
    else if (!seconds(para_c.t0Ms) || !seconds(para_c.t1Ms) || !seconds(para_c.t2Ms) || !seconds(para_c.t3Ms))
        reason = "the timeouts t0..t3 must be whole seconds, 1..255";
    else if (para_c.t2Ms >= para_c.t1Ms)
        reason = "t2 must be shorter than t1";
    if (para_reason)
        *para_reason = reason;
    return reason ? -1 : 1;
}

const char* sessionStateName(SessionState para_state)
{
    switch (para_state) {
    case SessionState::Stopped:
        return "stopped";
    case SessionState::Started:
        return "started";
    case SessionState::Stopping:
        return "stopping";
    case SessionState::Closed:
        return "closed";
    }
    return "?";
}

const char* closeReasonName(CloseReason para_reason)
{
    switch (para_reason) {
    case CloseReason::None:
        return "none";
    case CloseReason::BadStart:
        return "bad start octet";
    case CloseReason::BadLength:
        return "bad APDU length";
    case CloseReason::BadControl:
        return "bad control field";
    case CloseReason::WrongSendSeq:
        return "wrong N(S)";
    case CloseReason::BadAck:
        return "N(R) acknowledges frames never sent";
    case CloseReason::T1Expired:
        return "t1 expired";
    case CloseReason::NotStarted:
        return "I-frame before STARTDT";
    case CloseReason::OutputFull:
        return "peer takes no data";
    case CloseReason::Count:
        break;
    }
    return "?";
}

// The send times form a ring of k slots, enough because at most k I-frames are unacknowledged. A k
// of 0 still gets one slot, as the ring's size is a divisor. The reserve covers a full window and
// 16 short frames: for k = 12, 3156 octets.
Session::Session(const SessionConfig& para_config)
    : config_(para_config)
{
    sentAt_.assign(config_.k ? config_.k : 1, 0);
    out_.reserve(static_cast<size_t>(config_.k) * kMaxFrameSize + 16 * kApciSize);
    reset(0);
}

void Session::setSink(AsduSink para_sink, void* para_context)
{
    sink_ = para_sink;
    sinkContext_ = para_context;
}

// The idle time t3 counts from para_nowMs. A testSentMs_ of -1 means no test is outstanding, since
// 0 is a possible time. The sink stays set.
void Session::reset(int64_t para_nowMs)
{
    state_ = SessionState::Stopped;
    reason_ = CloseReason::None;
    events_ = 0;
    sendSeq_ = ackSeq_ = recvSeq_ = 0;
    unackedRecv_ = 0;
    sentTotal_ = ackedTotal_ = 0;
    firstUnackedRecvMs_ = 0;
    lastReceivedMs_ = para_nowMs;
    testSentMs_ = -1;
    inSize_ = 0;
    out_.clear();
    counts_ = SessionFrameCounts();
}

// The first reason is kept; a later close changes nothing. Output already queued is left in place.
void Session::close(CloseReason para_reason)
{
    if (state_ == SessionState::Closed)
        return;
    state_ = SessionState::Closed;
    reason_ = para_reason;
}

// Frames may arrive split or several at once. An S-frame coming as 4 and then 2 octets stays in
// in_ after the first call and is handled in the second.
int Session::receive(const uint8_t* para_data, size_t para_size, int64_t para_nowMs)
{
    while (para_size > 0 && state_ != SessionState::Closed) {
        const size_t take = para_size < sizeof in_ - inSize_ ? para_size : sizeof in_ - inSize_;
        memcpy(in_ + inSize_, para_data, take);
        inSize_ += take;
        para_data += take;
        para_size -= take;
        size_t at = 0;
        while (state_ != SessionState::Closed) {
            ParsedFrame f;
            const ParseStatus s = parseFrame(in_ + at, inSize_ - at, &f);
            if (s == ParseStatus::NeedMore)
                break;
            if (s == ParseStatus::BadStart)
                close(CloseReason::BadStart);
            else if (s == ParseStatus::BadLength)
                close(CloseReason::BadLength);
            else if (s == ParseStatus::BadControl)
                close(CloseReason::BadControl);
            else {
                handleFrame(f, para_nowMs);
                at += f.frameSize;
            }
        }
        // Moves the incomplete rest to the front for the next octets to follow. This overwrites
        // the ASDUs the sink was given pointers to, so they are valid only during its call.
        memmove(in_, in_ + at, inSize_ - at);
        inSize_ -= at;
    }
    return state_ == SessionState::Closed ? -1 : 1;
}

void Session::handleFrame(const ParsedFrame& para_f, int64_t para_nowMs)
{
    lastReceivedMs_ = para_nowMs;
    ++counts_.in[formatIndex(para_f.apci.format)];
    switch (para_f.apci.format) {
    case FrameFormat::I:
        if (state_ == SessionState::Stopped) {
            close(CloseReason::NotStarted);
            return;
        }
        // A gap and a repetition both end the connection; nothing is reordered or asked for again.
        if (para_f.apci.sendSeq != recvSeq_) {
            close(CloseReason::WrongSendSeq);
            return;
        }
        // Comes before delivery: a frame with an impossible N(R) closes the session and its ASDU
        // never reaches the sink.
        acknowledge(para_f.apci.recvSeq);
        if (state_ == SessionState::Closed)
            return;
        // Advanced before the sink runs, so an I-frame sent from inside it already acknowledges
        // this frame.
        recvSeq_ = sequenceNext(recvSeq_);
        // t2 runs from the oldest unacknowledged frame, so later ones do not postpone it.
        if (unackedRecv_ == 0)
            firstUnackedRecvMs_ = para_nowMs;
        ++unackedRecv_;
        if (sink_)
            sink_(sinkContext_, para_f.asdu, para_f.asduSize);
        // Checked after the sink, which may have closed the session or, by sending, set the count
        // back to 0.
        if (state_ != SessionState::Closed && unackedRecv_ >= config_.w)
            sendS();
        break;
    case FrameFormat::S:
        acknowledge(para_f.apci.recvSeq);
        break;
    case FrameFormat::U:
        switch (para_f.apci.function) {
        case UFunction::StartDtAct:
            sendU(UFunction::StartDtCon, para_nowMs);
            // A repeated STARTDT act is confirmed again but raises no event.
            if (state_ != SessionState::Started)
                events_ |= kSessionStarted;
            state_ = SessionState::Started;
            break;
        case UFunction::StopDtAct:
            events_ |= kSessionStopRequested;
            // What was received is acknowledged before the STOPDT con can go out.
            if (unackedRecv_ > 0)
                sendS();
            // checkStopped confirms only from Stopping, so a session already stopped is answered
            // here.
            if (state_ == SessionState::Stopped) {
                sendU(UFunction::StopDtCon, para_nowMs);
            } else {
                state_ = SessionState::Stopping;
                checkStopped();
            }
            break;
        case UFunction::TestFrAct:
            sendU(UFunction::TestFrCon, para_nowMs);
            break;
        case UFunction::TestFrCon:
            // Only this con ends the wait for a test; other frames just restart t3.
            testSentMs_ = -1;
            break;
        case UFunction::StartDtCon:
        case UFunction::StopDtCon:
            // A con we never asked for (we are the controlled station): ignored.
            break;
        }
        break;
    }
}

// One N(R) acknowledges all frames before it. With ackSeq_ 32766 and sendSeq_ 2, four are
// outstanding: N(R) 1 acknowledges three, N(R) 3 gives a distance of 5 and closes. An N(R) older
// than ackSeq_ wraps to a large distance and closes too.
void Session::acknowledge(uint16_t para_nr)
{
    const uint16_t outstanding = sequenceDistance(ackSeq_, sendSeq_);
    const uint16_t acked = sequenceDistance(ackSeq_, para_nr);
    if (acked > outstanding) {
        close(CloseReason::BadAck);
        return;
    }
    if (acked > 0) {
        ackSeq_ = para_nr;
        ackedTotal_ += acked;
        events_ |= kSessionAcked;
    }
    checkStopped();
}

// The STOPDT con waits until the last I-frame sent is acknowledged, so this is called on the stop
// request and again on each valid N(R).
void Session::checkStopped()
{
    if (state_ == SessionState::Stopping && unackedSent() == 0) {
        sendU(UFunction::StopDtCon, 0);
        state_ = SessionState::Stopped;
        events_ |= kSessionStopped;
    }
}

int Session::tick(int64_t para_nowMs)
{
    if (state_ == SessionState::Closed)
        return -1;
    // The oldest unacknowledged frame's slot: with 30 acknowledged and k = 12, slot 6, where send
    // stored the time of the 31st.
    if (unackedSent() > 0 && para_nowMs - sentAt_[ackedTotal_ % sentAt_.size()] >= config_.t1Ms) {
        close(CloseReason::T1Expired);
        return -1;
    }
    if (testSentMs_ >= 0 && para_nowMs - testSentMs_ >= config_.t1Ms) {
        close(CloseReason::T1Expired);
        return -1;
    }
    if (unackedRecv_ > 0 && para_nowMs - firstUnackedRecvMs_ >= config_.t2Ms)
        sendS();
    // One test at a time; from here its answer is due within t1.
    if (testSentMs_ < 0 && para_nowMs - lastReceivedMs_ >= config_.t3Ms) {
        sendU(UFunction::TestFrAct, para_nowMs);
        testSentMs_ = para_nowMs;
    }
    // The frames sent above may have closed the session by overfilling the output.
    return state_ == SessionState::Closed ? -1 : 1;
}

// Mirrors the conditions of tick, and the two must change together. While a test is outstanding t3
// is left out: tick would not act on it, and a deadline already past would wake the caller again
// and again.
int64_t Session::nextDeadline() const
{
    if (state_ == SessionState::Closed)
        return INT64_MAX;
    int64_t d = INT64_MAX;
    auto earliest = [&d](int64_t t) { d = t < d ? t : d; };
    if (unackedSent() > 0)
        earliest(sentAt_[ackedTotal_ % sentAt_.size()] + config_.t1Ms);
    if (testSentMs_ >= 0)
        earliest(testSentMs_ + config_.t1Ms);
    else
        earliest(lastReceivedMs_ + config_.t3Ms);
    if (unackedRecv_ > 0)
        earliest(firstUnackedRecvMs_ + config_.t2Ms);
    return d;
}

// Stopping refuses new I-frames, so the count it waits on can only fall.
bool Session::canSend() const
{
    return state_ == SessionState::Started && unackedSent() < config_.k;
}

int Session::send(const uint8_t* para_asdu, size_t para_size, int64_t para_nowMs)
{
    if (!canSend())
        return -1;
    uint8_t frame[kMaxFrameSize];
    const size_t n = buildIFrame(sendSeq_, recvSeq_, para_asdu, para_size, frame, sizeof frame);
    if (n == 0)
        return -1;
    // Stored before sentTotal_ grows, as the old total is this frame's slot.
    sentAt_[sentTotal_ % sentAt_.size()] = para_nowMs;
    sendSeq_ = sequenceNext(sendSeq_);
    ++sentTotal_;
    unackedRecv_ = 0; // the I-frame carries our N(R)
    append(frame, n, FrameFormat::I);
    return 1;
}

// Stops with no STOPDT con and no event. Frames still unacknowledged stay subject to t1.
void Session::forceStop()
{
    if (state_ == SessionState::Started || state_ == SessionState::Stopping)
        state_ = SessionState::Stopped;
}

// Clearing the count also ends the t2 wait.
void Session::sendS()
{
    uint8_t frame[kApciSize];
    append(frame, buildSFrame(recvSeq_, frame, sizeof frame), FrameFormat::S);
    unackedRecv_ = 0;
}

void Session::sendU(UFunction para_function, int64_t)
{
    uint8_t frame[kApciSize];
    append(frame, buildUFrame(para_function, frame, sizeof frame), FrameFormat::U);
}

// A frame is queued whole or not at all; one that would pass the limit closes the session and is
// not counted.
void Session::append(const uint8_t* para_bytes, size_t para_size, FrameFormat para_format)
{
    if (state_ == SessionState::Closed)
        return;
    if (out_.size() + para_size > kOutputLimit) {
        close(CloseReason::OutputFull);
        return;
    }
    out_.insert(out_.end(), para_bytes, para_bytes + para_size);
    ++counts_.out[formatIndex(para_format)];
}

// Drops the octets taken from the front; the cut may fall inside a frame, whose rest stays first.
void Session::consume(size_t para_size)
{
    if (para_size >= out_.size())
        out_.clear();
    else
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(para_size));
}

// The events are bits, so two acknowledgements between calls show as one.
uint32_t Session::takeEvents()
{
    const uint32_t e = events_;
    events_ = 0;
    return e;
}

} // namespace vexa::iec104
