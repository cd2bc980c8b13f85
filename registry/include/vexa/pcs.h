// Process-data sections of one power conversion system (PCS).
// Layouts are exact: a section is copied bytewise to and from the link and then
// converted field by field, so there must be no padding.
#ifndef VEXA_PCS_H
#define VEXA_PCS_H

#include <stddef.h>
#include <stdint.h>

typedef struct __PCS_AI__ {
    int16_t active_power;
    int16_t reactive_power;
    uint16_t status;
    uint8_t max_chargable_power;    // single bytes: travel as they are
    uint8_t max_dischargable_power;
} sPCSAI;

typedef struct __PCS_AO__ {
    int16_t active_power_settings;
    int16_t reactive_power_settings;
} sPCSAO;

static_assert(sizeof(sPCSAI) == 8, "PCS input section is 8 bytes");
static_assert(offsetof(sPCSAI, reactive_power) == 2, "PCS AI layout");
static_assert(offsetof(sPCSAI, status) == 4, "PCS AI layout");
static_assert(offsetof(sPCSAI, max_chargable_power) == 6, "PCS AI layout");
static_assert(offsetof(sPCSAI, max_dischargable_power) == 7, "PCS AI layout");
static_assert(sizeof(sPCSAO) == 4, "PCS output section is 4 bytes");
static_assert(offsetof(sPCSAO, reactive_power_settings) == 2, "PCS AO layout");

#endif
