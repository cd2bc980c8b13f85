// The frame steps every exchange shares: the start and end of a request, the
// start of a receive, the accept and reject of a reply, the head check, and the
// big-endian 16-bit fields of the header. Internal to the transmit library:
// the exchanges (control, management, data) each build on them from their own
// file, and no host needs them.
#ifndef VEXA_TRANSMIT_FRAME_H
#define VEXA_TRANSMIT_FRAME_H

#include <stdint.h>

#include <vexa/Transmit.h>

namespace transmit_frame {

// Messages shared by more than one file.
inline const char* const kNoECatMainManagement = "\n Error is Recv Management Frame get ECatMain is failed";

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
// A failed check: its message as one line, counted; -1.
int reject(Transmit* para_t, int para_kind, int para_check, const char* para_message);
// A reply that passed every check: another_heart and headInformation taken.
void accept(Transmit* para_t, const uint8_t* para_buffer, uint16_t para_heart, uint16_t para_length);
// Head bytes 0x55 0xAA and the expected type.
bool headIs(const uint8_t* para_buffer, uint8_t para_type);
// A node-table entry that holds no node: 0xFFFF in every field.
void emptyNode(NetNode* para_node);
// The frame state as dataInit leaves it, without touching the station record.
void clearFrameState(Transmit* para_t);

} // namespace transmit_frame

#endif
