// The named bits of the node status words: the PCS status word each CCU
// reports per converter, and the EAU status word (its bit fields in eau.h).
// One table each, so that the view, the status document and the event log
// name a bit the same way; apart because every one of them needs it and none
// of them owns it.
#ifndef VEXA_STATE_STATUS_BITS_H
#define VEXA_STATE_STATUS_BITS_H

#include <stddef.h>
#include <stdint.h>

// How much a set bit matters to an operator.
enum StatusSeverity {
    STATUS_INFO = 0, // a state (running, charging)
    STATUS_WARNING = 1, // worth a look (held at a limit, self test)
    STATUS_FAULT = 2, // the unit is not doing its job
};

struct StatusBit {
    int bit; // 0..15
    const char* name; // the bit's name, as the status document spells it
    const char* abbrev; // the view's short form, at most 5 characters
    StatusSeverity severity;
};

// The PCS status word: bit 0 running, 1 charging, 2 discharging, 3 at a
// limit (the applied set point differs from the one sent), 4 fault,
// 5 disabled. Other bits have no meaning.
extern const StatusBit kPcsStatusBits[];
extern const int kPcsStatusBitCount;

// The EAU status word, by the fields of uEAUStatus.
extern const StatusBit kEauStatusBits[];
extern const int kEauStatusBitCount;

// The bit's name, or null for a bit without one.
const char* pcsStatusBitName(int para_bit);
const char* eauStatusBitName(int para_bit);

// The names (para_abbrev: the short forms) of the bits set in para_word,
// joined with para_sep, into para_buf; a set bit without a name as
// "bitN". "-" when none is set. Returns para_buf.
char* formatPcsStatus(uint16_t para_word, bool para_abbrev, const char* para_sep, char* para_buf, size_t para_size);
char* formatEauStatus(uint16_t para_word, bool para_abbrev, const char* para_sep, char* para_buf, size_t para_size);

// The bits of a table whose severity is STATUS_FAULT, as one mask.
uint16_t statusFaultMask(const StatusBit* para_table, int para_count);

// The names of the bits set in para_value, joined with ','; bits the table
// does not name as "bitN"; "-" for no bit set. Always terminated; returns the
// length written (cut to para_size - 1).
size_t formatStatusBits(
    const StatusBit* para_table, int para_count, uint16_t para_value, char* para_out, size_t para_size);

// The worst severity among the set bits with a name (STATUS_INFO for none).
StatusSeverity pcsStatusSeverity(uint16_t para_word);
StatusSeverity eauStatusSeverity(uint16_t para_word);

#endif
