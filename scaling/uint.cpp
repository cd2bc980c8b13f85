#include <vexa/uint.h>

namespace {
const double kVoltageScale = 0.002;
const double kFrequencyScale = 0.0005;
const double kPowerScale = 0.05;
} // namespace

Unit::Unit(int para_pt, int para_ct)
    : pt_ratio(para_pt),
      ct_ratio(para_ct),
      // 32-bit product; an overflow keeps the low 32 bits, as the controller's
      // integer arithmetic does.
      ptct_ratio(static_cast<int>(static_cast<uint32_t>(para_pt) * static_cast<uint32_t>(para_ct)))
{
}

Unit::~Unit() {}

float Unit::getVoltage(uint16_t para_value, float para_divisor)
{
    // The ratio and the word meet in single precision first: 281 * 59821 is
    // rounded to 16809700 before it is ever widened.
    const float ratio = static_cast<float>(pt_ratio);
    const float word = static_cast<float>(para_value);
    const float product = ratio * word;
    double value = static_cast<double>(product) * kVoltageScale;
    value = value / static_cast<double>(para_divisor);
    return static_cast<float>(value);
}

float Unit::getFrequency(uint16_t para_value)
{
    const double value = static_cast<double>(para_value) * kFrequencyScale;
    return static_cast<float>(value);
}

float Unit::getPower(int16_t para_value, float para_divisor, bool para_sign)
{
    double value = static_cast<double>(para_value) * kPowerScale;
    // Only the ratio product is rounded to single precision; the rest is double.
    const double ratio = static_cast<double>(static_cast<float>(ptct_ratio));
    value = value * ratio;
    value = value / static_cast<double>(para_divisor);
    if (!para_sign) {
        value = -value; // a sign flip: +0 becomes -0
    }
    return static_cast<float>(value);
}
