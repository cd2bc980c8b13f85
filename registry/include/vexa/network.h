// Node-table entry as the bus co-processor reports it.
#ifndef VEXA_NETWORK_H
#define VEXA_NETWORK_H

#include <stdint.h>

// Node types as the co-processor reports them.
#define NODE_TYPE_EAU 0x0109
#define NODE_TYPE_CCU 0x0000
// An entry with this address is empty, whatever its type and status.
#define NODE_ADDRESS_EMPTY 0xFFFF
// The node table always has this many entries; consumers walk all of them.
#define NET_NODE_MAX 128

typedef struct _NetNode {
    uint16_t nodeAddress; // 0xFFFF: empty entry
    uint16_t nodeType;    // 0x0109 EAU, 0x0000 CCU, anything else ignored
    uint16_t nodeStatus;
} NetNode;

static_assert(sizeof(NetNode) == 6, "a node entry is 6 bytes on the link");

#endif
