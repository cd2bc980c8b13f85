// Electrical acquisition unit (EAU): measures the grid at a PCC.
#ifndef VEXA_EAU_H
#define VEXA_EAU_H

#include <stddef.h>
#include <stdint.h>

#include <vexa/ccu.h>
#include <vexa/config.h>

typedef union _EAU_STATUS__ {
    uint16_t value;
    struct {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        // A big-endian ABI allocates bit-fields from the most significant bit.
        uint16_t bak1 : 4;
        uint16_t di_2 : 1;
        uint16_t di_1 : 1;
        uint16_t bak0 : 4;
        uint16_t c_pt_err : 1;
        uint16_t b_pt_err : 1;
        uint16_t a_pt_err : 1;
        uint16_t self_test : 1;
        uint16_t err_connect : 1;
        uint16_t power_state : 1;
#else
        uint16_t power_state : 1;
        uint16_t err_connect : 1;
        uint16_t self_test : 1;
        uint16_t a_pt_err : 1;
        uint16_t b_pt_err : 1;
        uint16_t c_pt_err : 1;
        uint16_t bak0 : 4;
        uint16_t di_1 : 1;
        uint16_t di_2 : 1;
        uint16_t bak1 : 4;
#endif
    } Bits;
} uEAUStatus;

typedef struct __EAU_AI__ {
    int16_t active_power;
    int16_t reactive_power;
    uint16_t frequency;
    uint16_t transient_voltage;
    uint16_t effective_voltage_a;
    uint16_t effective_voltage_b;
    uint16_t effective_voltage_c;
    uEAUStatus status; // its value travels as one big-endian word
} sEAUAI;

typedef struct __EAU_AO__ {
    uint64_t rtc_ms_conut; // travels most significant byte first
} sEAUAO;

static_assert(sizeof(uEAUStatus) == 2, "EAU status is one word");
static_assert(sizeof(sEAUAI) == 16, "EAU input section is 16 bytes");
static_assert(offsetof(sEAUAI, frequency) == 4, "EAU AI layout");
static_assert(offsetof(sEAUAI, transient_voltage) == 6, "EAU AI layout");
static_assert(offsetof(sEAUAI, effective_voltage_a) == 8, "EAU AI layout");
static_assert(offsetof(sEAUAI, effective_voltage_c) == 12, "EAU AI layout");
static_assert(offsetof(sEAUAI, status) == 14, "EAU AI layout");
static_assert(sizeof(sEAUAO) == 8, "EAU output section is 8 bytes");

// Process-data section sizes, the one spelling every part uses.
constexpr int EAU_AO_SIZE = static_cast<int>(sizeof(sEAUAO)); // 8
constexpr int EAU_AI_SIZE = static_cast<int>(sizeof(sEAUAI)); // 16

typedef struct __EAU__ {
    sEAUConfig cfg;
    uint16_t address;       // bus address; the registry compares this, not cfg.address
    uint16_t status;        // exchanged with the node table's nodeStatus
    int aiLength;           // leading bytes of recvFromAi that travel, 0..16
    int aoLength;           // leading bytes of sendToAo / recvFromAo that travel, 0..8
    sEAUAO sendToAo;
    sEAUAO recvFromAo;
    sEAUAI recvFromAi;
    uint16_t pcs_id_table[32];
    uint16_t ccu_id_table[8];
    sCCU* ccu_head;         // this EAU's CCU list
    struct __EAU__* next;   // in its PCC's EAU list
    struct __EAU__* prev;
} sEAU;

#endif
