// Scaling of raw measurement words into engineering values.
//
// The order of the steps and the precision of each one are part of the result:
// hosts compare these values with those of other units bit for bit, so the
// conversions keep their single/double precision mix exactly as written.
#ifndef VEXA_UINT_H
#define VEXA_UINT_H

#include <stdint.h>

class Unit {
public:
    // para_pt: voltage-transformer ratio; para_ct: current-transformer ratio.
    Unit(int para_pt, int para_ct);
    ~Unit();

    // Voltage from an unsigned word: (float)PT * word in single precision,
    // then * 0.002 / divisor in double precision.
    float getVoltage(uint16_t para_value, float para_divisor);
    // Frequency from an unsigned word: word * 0.0005.
    float getFrequency(uint16_t para_value);
    // Power from a signed word: word * 0.05 * (float)(PT*CT) / divisor in
    // double precision; para_sign false turns the sign over (0 becomes -0).
    float getPower(int16_t para_value, float para_divisor, bool para_sign);

    int pt_ratio;
    int ct_ratio;
    int ptct_ratio;
};

#endif
