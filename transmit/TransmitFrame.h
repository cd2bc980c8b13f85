// The frame steps every exchange shares: the start and end of a request, the
// start of a receive, the accept and reject of a reply, the head check, and the
// big-endian 16-bit fields of the header. Internal to the transmit library:
// the exchanges (control, management, data) each build on them from their own
// file, and no host needs them.
#ifndef VEXA_TRANSMIT_FRAME_H
#define VEXA_TRANSMIT_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include <vexa/Transmit.h>

namespace transmit_frame {

// Messages shared by more than one file.
inline constexpr char kNoECatMainManagement[] = "\n Error is Recv Management Frame get ECatMain is failed";

// One error line of the engine: the message and a newline, to the report
// sink or stdout (Transmit::reportLine). Every message is a literal checked
// here against the line area, so that each leaves in one piece.
template <size_t N> inline void say(Transmit* para_t, const char (&para_message)[N])
{
    static_assert(N <= static_cast<size_t>(REPORT_LINE_SIZE), "the message and its newline fit the line area");
    para_t->reportLine(para_message, N - 1);
}

// Big-endian 16-bit field on the wire, written and read byte by byte.
inline void putBig16(uint8_t* para_at, uint16_t para_value)
{
    para_at[0] = static_cast<uint8_t>(para_value >> 8);
    para_at[1] = static_cast<uint8_t>(para_value & 0xFF);
}

inline uint16_t getBig16(const uint8_t* para_at)
{
    return static_cast<uint16_t>(para_at[0] << 8 | para_at[1]);
}

// Steps 1 to 4 of every request: the cleared buffer with head, type, number
// and heartbeat. *para_len: the frame length of the Spi.
uint8_t* beginRequest(Transmit* para_t, uint8_t para_type, uint8_t para_number, int* para_len);
// The last steps: CRC, one write transfer, heartbeat advanced, frame counted.
void finishRequest(Transmit* para_t, uint8_t* para_buffer, int para_len, int para_kind);
// Steps 1 to 3 of every receive: cleared buffer and header record, one read,
// counted as read for its kind whatever the checks then make of it.
uint8_t* beginReceive(Transmit* para_t, int para_kind, int* para_len);
// The outcome of one transfer of exchange para_kind: para_result is the
// driver's (-1 on failure, errno saying why), counted in the statistics and
// published for transferFailing().
void noteTransfer(Transmit* para_t, int para_kind, int para_result);
// The verdict on the reply in the Spi receive buffer, for the verdict hook
// when one is set: para_check the StatCheck that refused it, -1 accepted.
void judged(Transmit* para_t, int para_kind, int para_check);
// A failed check: its message as one line, counted, judged; -1.
template <size_t N>
inline int reject(Transmit* para_t, int para_kind, int para_check, const char (&para_message)[N])
{
    say(para_t, para_message);
    para_t->stats.rejected[para_kind][para_check]++;
    judged(para_t, para_kind, para_check);
    return -1;
}
// A reply that passed every check: another_heart and headInformation taken.
void accept(Transmit* para_t, const uint8_t* para_buffer, uint16_t para_heart, uint16_t para_length);
// The last step of a reply that passed: counted as accepted, judged.
inline void accepted(Transmit* para_t, int para_kind)
{
    para_t->stats.framesAccepted[para_kind]++;
    judged(para_t, para_kind, -1);
}
// Head bytes 0x55 0xAA and the expected type.
bool headIs(const uint8_t* para_buffer, uint8_t para_type);
// A node-table entry that holds no node: 0xFFFF in every field.
void emptyNode(NetNode* para_node);
// The frame state as dataInit leaves it, without touching the station record.
void clearFrameState(Transmit* para_t);

} // namespace transmit_frame

#endif
