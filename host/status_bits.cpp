// The status-bit tables and their formatting.
#include "status_bits.h"

#include <stdio.h>


namespace {

// The EAU table follows the record's own bit fields (uEAUStatus::Bits, from
// bit 0 up); the host tests hold the masks against the union.
constexpr uint16_t eauBit(int para_bit)
{
    return static_cast<uint16_t>(1u << para_bit);
}

} // namespace

const StatusBit kPcsStatusBits[] = {
    {0x0001, "running", false},  {0x0002, "charging", false}, {0x0004, "discharging", false},
    {0x0008, "at-limit", false}, {0x0010, "fault", true},     {0x0020, "disabled", false},
};
// The header declares the array without a bound, so sizeof works only here, where the initialiser
// is visible.
const int kPcsStatusBitCount = static_cast<int>(sizeof kPcsStatusBits / sizeof kPcsStatusBits[0]);

// Bits 6 to 9 and 12 to 15 have no entry, so formatStatusBits prints them by number, as in "bit6".
const StatusBit kEauStatusBits[] = {
    {eauBit(0), "power_state", false}, {eauBit(1), "err_connect", true}, {eauBit(2), "self_test", false},
    {eauBit(3), "a_pt_err", true},     {eauBit(4), "b_pt_err", true},    {eauBit(5), "c_pt_err", true},
    {eauBit(10), "di_1", false},       {eauBit(11), "di_2", false},
};
const int kEauStatusBitCount = static_cast<int>(sizeof kEauStatusBits / sizeof kEauStatusBits[0]);

// ORs the masks of the fault entries: 0x0010 for the PCS table, 0x003A (bits 1, 3, 4, 5) for the
// EAU table.
uint16_t statusFaultMask(const StatusBit* para_table, int para_count)
{
    uint16_t m = 0;
    for (int i = 0; i < para_count; i++) {
        if (para_table[i].fault) {
            m = static_cast<uint16_t>(m | para_table[i].mask);
        }
    }
    return m;
}

size_t formatStatusBits(const StatusBit* para_table, int para_count, uint16_t para_value, char* para_out,
                        size_t para_size)
{
    if (para_size == 0) {
        return 0;
    }
    para_out[0] = '\0';
    size_t n = 0;
    auto put = [&](const char* name, int bit) {
        // Only the terminator's byte is left: with para_size 8, "running" fills the buffer and
        // later names are dropped.
        if (n + 1 >= para_size) {
            return;
        }
        int w = bit < 0 ? snprintf(para_out + n, para_size - n, "%s%s", n ? "," : "", name)
                        : snprintf(para_out + n, para_size - n, "%sbit%d", n ? "," : "", bit);
        if (w > 0) {
            n += static_cast<size_t>(w);
            // snprintf returns the untruncated length, so n is pulled back onto the terminator;
            // otherwise para_size - n would wrap.
            if (n >= para_size) {
                n = para_size - 1;
            }
        }
    };
    // Bit order, not table order, sets the output: EAU value 0x0042 gives "err_connect,bit6".
    for (int bit = 0; bit < 16; bit++) {
        const uint16_t mask = static_cast<uint16_t>(1u << bit);
        if (!(para_value & mask)) {
            continue;
        }
        const char* name = nullptr;
        for (int i = 0; i < para_count; i++) {
            // Matches by equality, so an entry whose mask has several bits would never be found.
            if (para_table[i].mask == mask) {
                name = para_table[i].name;
            }
        }
        put(name, name ? -1 : bit);
    }
    if (n == 0) {
        n = static_cast<size_t>(snprintf(para_out, para_size, "-"));
    }
    return n;
}
