// Station configuration records.
//
// Plain records without behaviour, filled by the station file reader and
// carried for the host program. Within the link code only sCCUConfig::address
// is ever touched: it is the key the node registry finds a CCU record by.
#ifndef VEXA_CONFIG_H
#define VEXA_CONFIG_H

#include <stdint.h>

// Digital-input bindings: each field is the address of the DI carrying the signal.
typedef struct __SIGNAL_BIND__ {
    uint16_t remote_local_switch_related_di_address;
    uint16_t ccs_enable_switch_related_di_address;
    uint16_t ffr_enable_switch_related_di_address;
    uint16_t fvr_enable_switch_related_di_address;
    uint16_t fpu_enable_switch_related_di_address;
    uint16_t fpu_start_signal_1_related_di_address;
    uint16_t fpu_start_signal_2_related_di_address;
} sBindSignal;

// Frequency response (ffr).
typedef struct __FFR_CFG__ {
    bool enable;
    float rated_frequency;
    float frequency_frozen_zone;
    float power_regulate_ratio;
    float power_limit_ratio;
    float frequency_return_difference;
    float hold_time;
    uint16_t frequency_offset_difference;
    uint16_t simulate_timeout_time;
    float wavetest_start_frequency;
    float wavetest_end_frequency;
    float wavetest_step_frequency;
    uint16_t wavetest_step_time;
} sFFRConfig;

// Voltage response (fvr). Unlike ffr its voltages and times are integers.
typedef struct __FVR_CFG__ {
    bool enable;
    uint16_t rated_voltage;
    uint16_t voltage_frozen_zone;
    float power_regulate_ratio;
    float power_limit_ratio;
    uint16_t voltage_return_difference;
    uint16_t hold_time;
    uint16_t simulate_timeout_time;
    uint16_t wavetest_start_voltage;
    uint16_t wavetest_end_voltage;
    uint16_t wavetest_step_voltage;
    uint16_t wavetest_step_time;
} sFVRConfig;

// fpu, started by one or two digital start signals (see sBindSignal).
typedef struct __FPU_CFG__ {
    bool enable;
    uint16_t start_signal_mode;
    uint16_t hold_time;
} sFPUConfig;

// Network settings of the two VEXA units (0 and 1) on networks A and B.
// An address setting is a 16-bit value, not a whole IPv4 address.
typedef struct __IP_CFG__ {
    uint16_t vexa0_a_ip_address;
    uint16_t vexa0_b_ip_address;
    uint16_t vexa0_a_104_port;
    uint16_t vexa0_a_modbus_port;
    uint16_t vexa0_b_104_port;
    uint16_t vexa0_b_modbus_port;
    uint16_t vexa1_a_ip_address;
    uint16_t vexa1_b_ip_address;
    uint16_t vexa1_a_104_port;
    uint16_t vexa1_a_modbus_port;
    uint16_t vexa1_b_104_port;
    uint16_t vexa1_b_modbus_port;
} sIPConfig;

// Station-level settings. The CT ratio comes before the PT ratio.
typedef struct __CCS_CFG__ {
    uint16_t ct_signal_ratio;
    uint16_t pt_signal_ratio;
    uint16_t rated_active_power;
    uint16_t rated_reactive_power;
    uint16_t pcs_rated_active_power;
    uint16_t pcs_rated_reactive_power;
    char bms_info_source[8];
    uint16_t ffr_bind_eau;
    uint16_t eau_number;
    uint16_t ccu_number;
    uint16_t pcs_number;
    uint16_t vexa_number;
    uint16_t fvr_pcc_number;
    sBindSignal signal;
    sFFRConfig ffr;
    sFVRConfig fvr;
    sFPUConfig fpu;
    sIPConfig ip;
} sCCSConfig;

typedef struct __EAU_CFG__ {
    uint16_t address;
    uint16_t rated_active_power;
    uint16_t rated_reactive_power;
    uint16_t ccu_number;
    uint16_t pcs_number;
} sEAUConfig;

// A PCC's rated powers are signed, unlike an EAU's.
typedef struct __PCC_CFG__ {
    uint16_t address;
    uint16_t eau_number;
    uint16_t ccu_number;
    uint16_t pcs_number;
    uint16_t bind_eau;
    int16_t rated_active_power;
    int16_t rated_reactive_power;
    float fvr_power_regulate_ratio;
} sPCCConfig;

typedef struct __CCU_CFG__ {
    uint16_t address;        // bus address; the registry's key for CCU records
    uint16_t pcs_address[4]; // PCS 0 first
    uint16_t pcs_enable[4];
} sCCUConfig;

// The whole-system configuration: one CCU record, not an array.
typedef struct __SYS_CFG__ {
    sCCSConfig ccs;
    sEAUConfig eau[16];
    sPCCConfig pcc[3];
    sCCUConfig ccu;
} sSysConfig;

// Declared for the host program; the link engine and the registry never use
// it. Our station file reader defines it and fills it from the same file.
extern sSysConfig gSysConfig;

#endif
