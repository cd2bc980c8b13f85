// Converter control unit (CCU): fronts four PCSs.
#ifndef VEXA_CCU_H
#define VEXA_CCU_H

#include <stddef.h>
#include <stdint.h>

#include <vexa/config.h>
#include <vexa/pcs.h>

#define CCU_PCS_NUMBER 4

typedef struct __CCU_AI__ {
    sPCSAI pcs[CCU_PCS_NUMBER]; // PCS 0 at offset 0, then 8, 16, 24
} sCCUAI;

typedef struct __CCU_AO__ {
    sPCSAO pcs[CCU_PCS_NUMBER]; // PCS 0 at offset 0, then 4, 8, 12
} sCCUAO;

static_assert(sizeof(sCCUAI) == 32, "CCU input section is 32 bytes");
static_assert(sizeof(sCCUAO) == 16, "CCU output section is 16 bytes");

// Process-data section sizes, the one spelling every part uses.
constexpr int CCU_AO_SIZE = static_cast<int>(sizeof(sCCUAO)); // 16
constexpr int CCU_AI_SIZE = static_cast<int>(sizeof(sCCUAI)); // 32
static_assert(offsetof(sCCUAI, pcs[3]) == 24, "CCU AI layout");
static_assert(offsetof(sCCUAO, pcs[3]) == 12, "CCU AO layout");

typedef struct __CCU__ {
    uint16_t status;       // exchanged with the node table's nodeStatus
    sCCUConfig cfg;        // cfg.address: bus address, the registry's key
    int aiLength;          // leading bytes of recvFromAi that travel, 0..32
    int aoLength;          // leading bytes of sendToAo / recvFromAo that travel, 0..16
    sCCUAO sendToAo;       // set points to send (host order)
    sCCUAO recvFromAo;     // set points as the co-processor returns them
    sCCUAI recvFromAi;     // measured values
    struct __CCU__* next;  // in its EAU's CCU list
    struct __CCU__* prev;
} sCCU;

#endif
