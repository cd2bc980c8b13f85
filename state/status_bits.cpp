// The status-word bit tables and their formatting (see status_bits.h).
#include <vexa/status_bits.h>

#include <stdio.h>
#include <string.h>

// Describes the bits of the PCS and EAU status words and turns such a word into text, a worst
// severity or a mask of fault bits. Each table row gives a bit number, a long and a short name and
// a severity, so a row added there reaches all the functions using that table. find, format and
// worst hold the logic, and the PCS and EAU functions only choose the table.
const StatusBit kPcsStatusBits[] = {
    { 0, "running", "run", STATUS_INFO },
    { 1, "charging", "chg", STATUS_INFO },
    { 2, "discharging", "dis", STATUS_INFO },
    { 3, "limited", "lim", STATUS_WARNING },
    { 4, "fault", "FAULT", STATUS_FAULT },
    { 5, "disabled", "off", STATUS_WARNING },
};
const int kPcsStatusBitCount = static_cast<int>(sizeof kPcsStatusBits / sizeof kPcsStatusBits[0]);

const StatusBit kEauStatusBits[] = {
    { 0, "power_state", "pwr", STATUS_INFO },
    { 1, "err_connect", "CONN", STATUS_FAULT },
    { 2, "self_test", "test", STATUS_WARNING },
    { 3, "a_pt_err", "PT-A", STATUS_FAULT },
    { 4, "b_pt_err", "PT-B", STATUS_FAULT },
    { 5, "c_pt_err", "PT-C", STATUS_FAULT },
    { 10, "di_1", "di1", STATUS_INFO },
    { 11, "di_2", "di2", STATUS_INFO },
};
const int kEauStatusBitCount = static_cast<int>(sizeof kEauStatusBits / sizeof kEauStatusBits[0]);

namespace {

const StatusBit* find(const StatusBit* table, int count, int bit)
{
    // Searched by bit number, as a row's position need not match it: in the EAU table bit 10
    // follows bit 5.
    for (int i = 0; i < count; i++) {
        if (table[i].bit == bit) {
            return &table[i];
        }
    }
    return nullptr;
}

char* format(const StatusBit* table, int count, uint16_t word, bool abbrev, const char* sep, char* buf, size_t size)
{
    if (size == 0) {
        return buf;
    }
    buf[0] = '\0';
    size_t used = 0;
    // Names come out in rising bit order, whatever the table's order. The PCS word 0x0051 with a
    // comma gives "running,fault,bit6", since bit 6 has no row.
    for (int bit = 0; bit < 16; bit++) {
        if (!(word & (1u << bit))) {
            continue;
        }
        const StatusBit* b = find(table, count, bit);
        char unnamed[8];
        const char* text = b ? (abbrev ? b->abbrev : b->name) : unnamed;
        if (!b) {
            snprintf(unnamed, sizeof unnamed, "bit%d", bit);
        }
        const int n = snprintf(buf + used, size - used, "%s%s", used ? sep : "", text);
        // snprintf returns the length it wanted, not what it wrote. With size 8, "running" fills 7
        // characters, and ",fault" then wants 6 where 1 byte is left, so the loop ends with
        // "running".
        if (n < 0 || static_cast<size_t>(n) >= size - used) {
            break; // cut at the buffer's end; the text stays terminated
        }
        used += static_cast<size_t>(n);
    }
    if (used == 0) {
        snprintf(buf, size, "-");
    }
    return buf;
}

StatusSeverity worst(const StatusBit* table, int count, uint16_t word)
{
    // Bits without a row do not raise the severity, so a PCS word of 0x0040 stays at info, while
    // 0x0018, limited and fault, gives fault.
    StatusSeverity s = STATUS_INFO;
    for (int i = 0; i < count; i++) {
        if ((word & (1u << table[i].bit)) && table[i].severity > s) {
            s = table[i].severity;
        }
    }
    return s;
}

} // namespace

const char* pcsStatusBitName(int para_bit)
{
    const StatusBit* b = find(kPcsStatusBits, kPcsStatusBitCount, para_bit);
    // Null tells the caller that the bit has no name; format writes "bitN" in that case.
    return b ? b->name : nullptr;
}

const char* eauStatusBitName(int para_bit)
{
    const StatusBit* b = find(kEauStatusBits, kEauStatusBitCount, para_bit);
    return b ? b->name : nullptr;
}

char* formatPcsStatus(uint16_t w, bool abbrev, const char* sep, char* buf, size_t size)
{
    return format(kPcsStatusBits, kPcsStatusBitCount, w, abbrev, sep, buf, size);
}

char* formatEauStatus(uint16_t w, bool abbrev, const char* sep, char* buf, size_t size)
{
    return format(kEauStatusBits, kEauStatusBitCount, w, abbrev, sep, buf, size);
}

StatusSeverity pcsStatusSeverity(uint16_t w)
{
    return worst(kPcsStatusBits, kPcsStatusBitCount, w);
}

StatusSeverity eauStatusSeverity(uint16_t w)
{
    return worst(kEauStatusBits, kEauStatusBitCount, w);
}

uint16_t statusFaultMask(const StatusBit* para_table, int para_count)
{
    uint16_t m = 0;
    for (int i = 0; i < para_count; i++) {
        // For the EAU table, bits 1, 3, 4 and 5 are faults, which gives 0x003A.
        if (para_table[i].severity == STATUS_FAULT) {
            m = static_cast<uint16_t>(m | (1u << para_table[i].bit));
        }
    }
    return m;
}

size_t formatStatusBits(
    const StatusBit* para_table, int para_count, uint16_t para_value, char* para_out, size_t para_size)
{
    format(para_table, para_count, para_value, false, ",", para_out, para_size);
    // With size 0 nothing was written, so the buffer may lack a terminator and must not be
    // measured. Otherwise this is the length after any cut.
    return para_size ? strlen(para_out) : 0;
}
