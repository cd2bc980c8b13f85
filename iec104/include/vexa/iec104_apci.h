// IEC 60870-5-104 APCI: the frame around every APDU, OS-free.
//
// An APDU on the wire is the start octet 68H, the APDU length (the octets that
// follow it: the four control octets and the ASDU, 4..253), the four control
// octets and, in an I-frame only, the ASDU. The control field tells the format:
//   I-format: octet 1 bit 0 = 0; N(S) in octets 1..2 (bits 1..15, low octet
//             first), N(R) in octets 3..4 likewise;
//   S-format: octet 1 = 01H, octet 2 = 0; N(R) in octets 3..4;
//   U-format: octet 1 bits 0..1 = 11B and exactly one of the function bits
//             STARTDT act/con (04H/08H), STOPDT act/con (10H/20H), TESTFR
//             act/con (40H/80H); octets 2..4 = 0.
// Sequence numbers count modulo 32768.
#ifndef VEXA_IEC104_IEC104_APCI_H
#define VEXA_IEC104_IEC104_APCI_H

#include <stddef.h>
#include <stdint.h>

namespace vexa::iec104 {

constexpr uint8_t kStartOctet = 0x68;
constexpr size_t kHeaderSize = 2; // start octet + APDU length
constexpr size_t kControlSize = 4; // the control field
constexpr size_t kApciSize = kHeaderSize + kControlSize;
constexpr size_t kMinApduLength = kControlSize;
constexpr size_t kMaxApduLength = 253;
constexpr size_t kMaxAsduSize = kMaxApduLength - kControlSize;
constexpr size_t kMaxFrameSize = kHeaderSize + kMaxApduLength;
constexpr uint16_t kSequenceModulo = 32768;
static_assert(kApciSize == 6, "APCI: start, length and four control octets");
static_assert(kMaxAsduSize == 249, "the ASDU of a 253-octet APDU");
static_assert(kMaxFrameSize == 255, "the APDU length fits one octet");

enum class FrameFormat : uint8_t { I, S, U };

// U-format functions: the bits of control octet 1 (with 03H).
enum class UFunction : uint8_t {
    StartDtAct = 0x04,
    StartDtCon = 0x08,
    StopDtAct = 0x10,
    StopDtCon = 0x20,
    TestFrAct = 0x40,
    TestFrCon = 0x80,
};

struct Apci {
    FrameFormat format = FrameFormat::U;
    uint16_t sendSeq = 0; // N(S), I-format
    uint16_t recvSeq = 0; // N(R), I- and S-format
    UFunction function = UFunction::TestFrAct; // U-format
};

enum class ParseStatus : uint8_t {
    Frame, // one whole frame at the front of the bytes
    NeedMore, // a frame begun, not whole yet
    BadStart, // the first octet is not 68H
    BadLength, // APDU length < 4 or > 253, or an S-/U-frame longer than 4
    BadControl, // a U-frame with no or several function bits, or nonzero spare octets
};

struct ParsedFrame {
    Apci apci;
    const uint8_t* asdu = nullptr; // I-format: into the parsed bytes
    size_t asduSize = 0;
    size_t frameSize = 0; // octets the frame takes, start octet included
};

// Parses the frame at the front of para_data. A status other than Frame or
// NeedMore is a protocol error: the connection is to be closed.
ParseStatus parseFrame(const uint8_t* para_data, size_t para_size, ParsedFrame* para_out);

// Builders: each writes a whole frame into para_out and returns its size, or
// 0 when it does not fit para_capacity (or the ASDU is empty or longer than
// 249 octets).
size_t buildIFrame(uint16_t para_ns, uint16_t para_nr, const uint8_t* para_asdu, size_t para_asduSize,
    uint8_t* para_out, size_t para_capacity);
size_t buildSFrame(uint16_t para_nr, uint8_t* para_out, size_t para_capacity);
size_t buildUFrame(UFunction para_function, uint8_t* para_out, size_t para_capacity);

// (para_to - para_from) modulo 32768.
inline uint16_t sequenceDistance(uint16_t para_from, uint16_t para_to)
{
    return static_cast<uint16_t>((para_to - para_from) & (kSequenceModulo - 1));
}
inline uint16_t sequenceNext(uint16_t para_seq)
{
    return static_cast<uint16_t>((para_seq + 1) & (kSequenceModulo - 1));
}

const char* uFunctionName(UFunction para_function);

} // namespace vexa::iec104

#endif
