// The EAU frequency word in Hz: the word counts 1 mHz, twice the step of
// Unit::getFrequency, so the value is twice that scaling (exact in single
// precision, so a double taken from it equals 2.0 * the scaling in double).
#ifndef VEXA_EAU_FREQUENCY_H
#define VEXA_EAU_FREQUENCY_H

#include <stdint.h>

#include <vexa/uint.h>

inline float eauFrequencyHz(Unit& para_unit, uint16_t para_word)
{
    return 2.0f * para_unit.getFrequency(para_word);
}

#endif
