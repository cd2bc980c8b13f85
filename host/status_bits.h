// The meanings of the status words the station's nodes report: the PCS status
// word (sPCSAI::status, as the station's converters define it) and the EAU
// status word (uEAUStatus, its bit fields' names). One table each, shared by
// everything that shows or judges a status word (the events, the view), so a
// bit is named the same everywhere.
#ifndef VEXA_HOST_STATUS_BITS_H
#define VEXA_HOST_STATUS_BITS_H

#include <stddef.h>
#include <stdint.h>

struct StatusBit {
    uint16_t mask;
    const char* name;
    bool fault; // a bit an operator must act on
};

// PCS status word: bit 0 running, 1 charging, 2 discharging, 3 at a limit
// (the applied set point differs from the one sent), 4 fault, 5 disabled.
extern const StatusBit kPcsStatusBits[];
extern const int kPcsStatusBitCount;

// EAU status word, in the order of uEAUStatus::Bits.
extern const StatusBit kEauStatusBits[];
extern const int kEauStatusBitCount;

// The bits of a table marked fault, as one mask.
uint16_t statusFaultMask(const StatusBit* para_table, int para_count);

// The names of the bits set in para_value, joined with ','; bits the table
// does not name as "bitN". "-" for no bit set. Always terminated; returns the
// length written (truncated to para_size - 1).
size_t formatStatusBits(const StatusBit* para_table, int para_count, uint16_t para_value, char* para_out,
                        size_t para_size);

#endif
