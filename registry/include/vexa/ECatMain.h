// The station data record and the node registry.
//
// One ECatMain holds the one in-memory picture of the station. The host program
// creates it, calls loadConfig, and hands it to Transmit, which finds node
// records through the two lookups below on every cycle.
#ifndef VEXA_ECATMAIN_H
#define VEXA_ECATMAIN_H

#include <stdint.h>

#include <vexa/ccu.h>
#include <vexa/config.h>
#include <vexa/eau.h>
#include <vexa/network.h>
#include <vexa/pcc.h>

// Sizes of the record's pointer tables; a station never holds more.
#define ECAT_EAU_MAX 16
#define ECAT_CCU_MAX 64
#define ECAT_PCC_MAX 16

typedef union _VEXA_ENABLE_ {
    uint16_t value;
    struct {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        // A big-endian ABI allocates bit-fields from the most significant bit.
        uint16_t bak : 11;
        uint16_t fpu : 1;
        uint16_t fvr : 1;
        uint16_t ffr : 1;
        uint16_t ccs : 1;
        uint16_t remote : 1;
#else
        uint16_t remote : 1;
        uint16_t ccs : 1;
        uint16_t ffr : 1;
        uint16_t fvr : 1;
        uint16_t fpu : 1;
        uint16_t bak : 11;
#endif
    } sub;
} uVEXAEnable;

typedef union _SYS_ENABLE__ {
    uint16_t value;
    struct {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        // A big-endian ABI allocates bit-fields from the most significant bit.
        uint16_t bak : 3;
        uint16_t ffr_test_load_dec : 1;
        uint16_t ffr_test_load_add : 1;
        uint16_t ffr_test_start : 1;
        uint16_t ffr_test_analog_frequency : 1;
        uint16_t ffr_test_enable : 1;
        uint16_t ffr_is_action : 1;
        uint16_t ffr_is_enable : 1;
        uint16_t ffr_enable : 1;
        uint16_t fpu_is_action : 1;
        uint16_t fpu_command_pulse : 1;
        uint16_t fpu_is_double_signal : 1;
        uint16_t fpu_is_enable : 1;
        uint16_t fpu_enable : 1;
#else
        uint16_t fpu_enable : 1;
        uint16_t fpu_is_enable : 1;
        uint16_t fpu_is_double_signal : 1;
        uint16_t fpu_command_pulse : 1;
        uint16_t fpu_is_action : 1;
        uint16_t ffr_enable : 1;
        uint16_t ffr_is_enable : 1;
        uint16_t ffr_is_action : 1;
        uint16_t ffr_test_enable : 1;
        uint16_t ffr_test_analog_frequency : 1;
        uint16_t ffr_test_start : 1;
        uint16_t ffr_test_load_add : 1;
        uint16_t ffr_test_load_dec : 1;
        uint16_t bak : 3;
#endif
    } Bits;
} uSysEnable;

typedef union _SYS_STATUS__ {
    uint16_t value;
    struct {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        // A big-endian ABI allocates bit-fields from the most significant bit.
        uint16_t bak : 4;
        uint16_t eau_di_cut : 1;
        uint16_t ccs_is_ready : 1;
        uint16_t ccs_enable : 1;
        uint16_t vexa_is_host : 1;
        uint16_t vexa_hard_enable : 1;
        uint16_t pcs_connect_error : 1;
        uint16_t ccu_connect_error : 1;
        uint16_t eau_connect_error : 1;
        uint16_t ecm_connect_error : 1;
        uint16_t vexa_self_test_error : 1;
        uint16_t vexa_total_warn : 1;
        uint16_t vexa_total_error : 1;
#else
        uint16_t vexa_total_error : 1;
        uint16_t vexa_total_warn : 1;
        uint16_t vexa_self_test_error : 1;
        uint16_t ecm_connect_error : 1;
        uint16_t eau_connect_error : 1;
        uint16_t ccu_connect_error : 1;
        uint16_t pcs_connect_error : 1;
        uint16_t vexa_hard_enable : 1;
        uint16_t vexa_is_host : 1;
        uint16_t ccs_enable : 1;
        uint16_t ccs_is_ready : 1;
        uint16_t eau_di_cut : 1;
        uint16_t bak : 4;
#endif
    } Bits;
} uSysStatus;

typedef enum __TASK_STATUS__ : uint32_t {
    T_NONE = 0,
    T_EMS = 1,
    T_FFR = 2,
    T_FVR = 3,
    T_FPU = 4,
    T_EXIT = 5,
} eTaskStatus;

static_assert(sizeof(uVEXAEnable) == 2 && sizeof(uSysEnable) == 2 && sizeof(uSysStatus) == 2,
              "status unions are one word");
static_assert(sizeof(eTaskStatus) == 4, "task status is 32-bit");

typedef struct __ECAT_DATA__ {
    sCCSConfig cfg;
    int ptct;
    uint16_t another_heart;      // co-processor heartbeat, written by the link
    uint16_t vexa_mode;
    uint16_t vexa_type;
    uVEXAEnable enable;
    uint16_t fpu_signal_mask;
    uSysStatus sys_status;
    uSysEnable sys_enable;
    int32_t t_pcs_active_power;
    int32_t t_pcs_reactive_power;
    int32_t t_pcs_active_power_cmd;
    int32_t t_pcs_reactive_power_cmd;
    eTaskStatus task_status;
    uint16_t pcc_mode[16];
    NetNode netNode[NET_NODE_MAX]; // the node table, written by the link
    sPCC* pccHead;
    uint16_t pccIndex;
    sPCC* pccArray[ECAT_PCC_MAX];
    uint16_t eauIndex;
    sEAU* eauArray[ECAT_EAU_MAX];
    uint16_t ccuIndex;
    sCCU* ccuArray[ECAT_CCU_MAX];
} sECatData;

class ECatMain {
public:
    ECatMain();
    ~ECatMain();

    // Fills the record through the station file reader. 1 when the reader
    // accepted the file, -1 when it refused it (the record is then left with
    // zero counts, never half-loaded).
    int loadConfig(const char* xml);
    sECatData* getData();
    // Key: the low 16 bits of para_addr, compared with sEAU::address.
    sEAU* getEAUByAddress(int para_addr);
    // Key: all of para_addr, compared with sCCU::cfg.address widened to int.
    sCCU* getCCUByAddress(int para_addr);

    sECatData mData;
};

#endif
