// IEC 60870-5-104 APCI frames: parse and build, byte by byte (the control
// field's sequence numbers are low octet first, shifted left by one bit).
#include <vexa/iec104_apci.h>

#include <string.h>

namespace vexa::iec104 {

namespace {

// The two low bits of the first control octet tell the formats apart: bit 0 clear is an I-frame,
// 01 an S-frame and 11 a U-frame.
constexpr uint8_t kUFormatBits = 0x03;
constexpr uint8_t kSFormatBits = 0x01;
constexpr size_t kLengthOffset = 1;
constexpr size_t kControlOffset = kHeaderSize;

// Only the low 15 bits survive, so 32768 goes out as 0. For example 300 becomes 0x58 0x02: 300 <<
// 1 is 0x258, whose low octet is 0x58, and 300 >> 7 is 2.
void putSequence(uint16_t para_seq, uint8_t* para_out)
{
    para_out[0] = static_cast<uint8_t>((para_seq << 1) & 0xFE);
    para_out[1] = static_cast<uint8_t>((para_seq >> 7) & 0xFF);
}

// Undoes putSequence(): 0x58 0x02 gives 44 + 256 = 300. The low bit of the first octet is shifted
// out unseen, so parseFrame() has to check it itself.
uint16_t getSequence(const uint8_t* para_in)
{
    return static_cast<uint16_t>(((para_in[0] >> 1) | (para_in[1] << 7)) & (kSequenceModulo - 1));
}

// Exactly one function bit may be set: 0 and combinations such as 0x0C are refused, so the cast to
// UFunction in parseFrame() sees no other value than these six.
bool isOneFunction(uint8_t para_bits)
{
    switch (para_bits) {
    case 0x04:
    case 0x08:
    case 0x10:
    case 0x20:
    case 0x40:
    case 0x80:
        return true;
    default:
        return false;
    }
}

} // namespace

// Reads one frame from the front of the buffer. NeedMore means that nothing seen so far is wrong
// and the call can be repeated with more octets. para_out is written only when the result is
// Frame, and its asdu points into para_data, so it lives no longer than that buffer.
ParseStatus parseFrame(const uint8_t* para_data, size_t para_size, ParsedFrame* para_out)
{
    if (para_size < 1)
        return ParseStatus::NeedMore;
    if (para_data[0] != kStartOctet)
        return ParseStatus::BadStart;
    if (para_size < kHeaderSize)
        return ParseStatus::NeedMore;
    const size_t length = para_data[kLengthOffset];
    if (length < kMinApduLength || length > kMaxApduLength)
        return ParseStatus::BadLength;
    // The control field alone tells an S- or U-frame, which must be exactly 4.
    if (para_size < kApciSize)
        return ParseStatus::NeedMore;
    const uint8_t* c = para_data + kControlOffset;
    ParsedFrame f;
    if ((c[0] & 0x01) == 0) {
        if (length == kMinApduLength)
            return ParseStatus::BadLength; // an I-frame carries an ASDU
        f.apci.format = FrameFormat::I;
        f.apci.sendSeq = getSequence(c);
        if ((c[2] & 0x01) != 0)
            return ParseStatus::BadControl;
        f.apci.recvSeq = getSequence(c + 2);
    } else if ((c[0] & kUFormatBits) == kSFormatBits) {
        if (length != kMinApduLength)
            return ParseStatus::BadLength;
        // An S-frame has no send number, so its first two control octets are fixed at 1 and 0.
        if (c[0] != kSFormatBits || c[1] != 0 || (c[2] & 0x01) != 0)
            return ParseStatus::BadControl;
        f.apci.format = FrameFormat::S;
        f.apci.recvSeq = getSequence(c + 2);
    } else {
        if (length != kMinApduLength)
            return ParseStatus::BadLength;
        const uint8_t bits = static_cast<uint8_t>(c[0] & ~kUFormatBits);
        if (!isOneFunction(bits) || c[1] != 0 || c[2] != 0 || c[3] != 0)
            return ParseStatus::BadControl;
        f.apci.format = FrameFormat::U;
        f.apci.function = static_cast<UFunction>(bits);
    }
    // The control field is judged before this wait, so a bad one is reported without its ASDU
    // having arrived. A length of 14 makes a frame of 16 octets with an ASDU of 10.
    const size_t total = kHeaderSize + length;
    if (para_size < total)
        return ParseStatus::NeedMore;
    f.frameSize = total;
    if (f.apci.format == FrameFormat::I) {
        f.asdu = para_data + kApciSize;
        f.asduSize = length - kControlSize;
    }
    *para_out = f;
    return ParseStatus::Frame;
}

// Returns the frame's size, or 0 with nothing written. An empty ASDU is refused because
// parseFrame() answers BadLength to an I-frame with nothing but a control field.
size_t buildIFrame(uint16_t para_ns, uint16_t para_nr, const uint8_t* para_asdu, size_t para_asduSize,
    uint8_t* para_out, size_t para_capacity)
{
    if (para_asduSize == 0 || para_asduSize > kMaxAsduSize || para_capacity < kApciSize + para_asduSize)
        return 0;
    para_out[0] = kStartOctet;
    para_out[kLengthOffset] = static_cast<uint8_t>(kControlSize + para_asduSize);
    putSequence(para_ns, para_out + kControlOffset);
    putSequence(para_nr, para_out + kControlOffset + 2);
    memcpy(para_out + kApciSize, para_asdu, para_asduSize);
    return kApciSize + para_asduSize;
}

size_t buildSFrame(uint16_t para_nr, uint8_t* para_out, size_t para_capacity)
{
    if (para_capacity < kApciSize)
        return 0;
    para_out[0] = kStartOctet;
    para_out[kLengthOffset] = kControlSize;
    para_out[kControlOffset] = kSFormatBits;
    para_out[kControlOffset + 1] = 0;
    putSequence(para_nr, para_out + kControlOffset + 2);
    return kApciSize;
}

size_t buildUFrame(UFunction para_function, uint8_t* para_out, size_t para_capacity)
{
    if (para_capacity < kApciSize)
        return 0;
    para_out[0] = kStartOctet;
    para_out[kLengthOffset] = kControlSize;
    // Puts back the two format bits that parseFrame() strips: function 0x04 goes out as 0x07.
    para_out[kControlOffset] = static_cast<uint8_t>(static_cast<uint8_t>(para_function) | kUFormatBits);
    para_out[kControlOffset + 1] = 0;
    para_out[kControlOffset + 2] = 0;
    para_out[kControlOffset + 3] = 0;
    return kApciSize;
}

const char* uFunctionName(UFunction para_function)
{
    switch (para_function) {
    case UFunction::StartDtAct:
        return "STARTDT act";
    case UFunction::StartDtCon:
        return "STARTDT con";
    case UFunction::StopDtAct:
        return "STOPDT act";
    case UFunction::StopDtCon:
        return "STOPDT con";
    case UFunction::TestFrAct:
        return "TESTFR act";
    case UFunction::TestFrCon:
        return "TESTFR con";
    }
    return "?";
}

} // namespace vexa::iec104
