// One name per converter, in every output: "CCU-102 PCS 2", the bus address
// of its CCU as the station file writes it (decimal) and its slot on that
// CCU counted from 1. The PCS address the station file configures for the
// slot (<pcs address="1022">) is an attribute of the converter, shown beside
// the name where an output has room for it, never the name itself: a slot
// without a configured address still has its name. Events, the Sparkplug
// metrics and alarms, the Prometheus labels (ccu="102",pcs="2"), the
// terminal view and the web page all name a converter so
// (docs/status-json.md, the vocabulary).
#ifndef VEXA_STATE_CONVERTER_NAME_H
#define VEXA_STATE_CONVERTER_NAME_H

#include <stddef.h>
#include <stdio.h>

// Bytes of a name with its terminating 0 (room for any unsigned and int).
constexpr size_t CONVERTER_NAME_MAX = 32;

// The slot as a name counts it: para_slot (0..3) + 1.
constexpr int converterSlot(int para_slot)
{
    return para_slot + 1;
}

// "CCU-<ccu> PCS <slot + 1>" into para_buf (cut to para_size).
inline void converterName(unsigned para_ccu, int para_slot, char* para_buf, size_t para_size)
{
    snprintf(para_buf, para_size, "CCU-%u PCS %d", para_ccu, converterSlot(para_slot));
}

#endif
