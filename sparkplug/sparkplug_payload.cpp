// Sparkplug B payloads through protobuf-c: the structures of the generated
// code are filled on the stack and in vectors of this call, then packed.
#include "sparkplug_payload.h"

#include <string.h>

#include "sparkplug_b.pb-c.h"

namespace {

using Payload = Spb__Payload;
using Metric = Spb__Payload__Metric;
using PropertySet = Spb__Payload__PropertySet;
using PropertyValue = Spb__Payload__PropertyValue;

constexpr char UNITS_KEY[] = "engUnit";

void setValue(Metric& para_m, uint32_t para_type, const SparkplugValue& para_v)
{
    if (para_v.isNull) {
        para_m.has_is_null = 1;
        para_m.is_null = 1;
        return;
    }
    switch (para_type) {
    case SPARKPLUG_INT8:
    case SPARKPLUG_INT16:
    case SPARKPLUG_INT32:
    case SPARKPLUG_UINT8:
    case SPARKPLUG_UINT16:
        // Sparkplug carries the 8- to 32-bit signed and 8- and 16-bit
        // unsigned types in the uint32 field, the signed ones as their two's
        // complement bit pattern; UInt32 goes in the uint64 field, as the
        // reference encoders put it.
        para_m.value_case = SPB__PAYLOAD__METRIC__VALUE_INT_VALUE;
        para_m.int_value = static_cast<uint32_t>(para_v.i);
        break;
    case SPARKPLUG_UINT32:
    case SPARKPLUG_INT64:
    case SPARKPLUG_UINT64:
    case SPARKPLUG_DATETIME:
        para_m.value_case = SPB__PAYLOAD__METRIC__VALUE_LONG_VALUE;
        para_m.long_value = static_cast<uint64_t>(para_v.i);
        break;
    case SPARKPLUG_FLOAT:
        para_m.value_case = SPB__PAYLOAD__METRIC__VALUE_FLOAT_VALUE;
        para_m.float_value = static_cast<float>(para_v.d);
        break;
    case SPARKPLUG_DOUBLE:
        para_m.value_case = SPB__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE;
        para_m.double_value = para_v.d;
        break;
    case SPARKPLUG_BOOLEAN:
        para_m.value_case = SPB__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
        para_m.boolean_value = para_v.b;
        break;
    case SPARKPLUG_STRING:
    case SPARKPLUG_TEXT:
        para_m.value_case = SPB__PAYLOAD__METRIC__VALUE_STRING_VALUE;
        para_m.string_value = const_cast<char*>(para_v.s);
        break;
    default:
        para_m.has_is_null = 1;
        para_m.is_null = 1;
        break;
    }
}

} // namespace

std::vector<uint8_t> sparkplugEncode(
    uint64_t para_timestamp, int para_seq, const SparkplugOutMetric* para_metrics, size_t para_count)
{
    std::vector<Metric> metrics(para_count);
    std::vector<Metric*> pointers(para_count);
    // Up to two properties a metric: its units (births) and, for a stale
    // value, its quality.
    std::vector<PropertySet> sets(para_count);
    std::vector<PropertyValue> values(2 * para_count);
    std::vector<PropertyValue*> valuePointers(2 * para_count);
    std::vector<char*> keys(2 * para_count);
    for (size_t i = 0; i < para_count; ++i) {
        const SparkplugOutMetric& in = para_metrics[i];
        Metric& m = metrics[i];
        m = SPB__PAYLOAD__METRIC__INIT;
        if (in.withName)
            m.name = const_cast<char*>(in.def->name);
        m.has_alias = 1;
        m.alias = in.alias;
        m.has_timestamp = 1;
        m.timestamp = in.timestamp;
        m.has_datatype = 1;
        m.datatype = in.def->datatype;
        if (in.historical) {
            m.has_is_historical = 1;
            m.is_historical = 1;
        }
        setValue(m, in.def->datatype, *in.value);
        size_t n = 0;
        if (in.withProperties && in.def->units != nullptr) {
            PropertyValue& v = values[2 * i + n];
            v = SPB__PAYLOAD__PROPERTY_VALUE__INIT;
            v.has_type = 1;
            v.type = SPARKPLUG_STRING;
            v.value_case = SPB__PAYLOAD__PROPERTY_VALUE__VALUE_STRING_VALUE;
            v.string_value = const_cast<char*>(in.def->units);
            keys[2 * i + n] = const_cast<char*>(UNITS_KEY);
            valuePointers[2 * i + n] = &v;
            n++;
        }
        if (!in.value->isNull && in.value->stale) {
            PropertyValue& v = values[2 * i + n];
            v = SPB__PAYLOAD__PROPERTY_VALUE__INIT;
            v.has_type = 1;
            v.type = SPARKPLUG_INT32;
            v.value_case = SPB__PAYLOAD__PROPERTY_VALUE__VALUE_INT_VALUE;
            v.int_value = static_cast<uint32_t>(SPARKPLUG_QUALITY_STALE);
            keys[2 * i + n] = const_cast<char*>(SPARKPLUG_QUALITY_KEY);
            valuePointers[2 * i + n] = &v;
            n++;
        }
        if (n > 0) {
            PropertySet& set = sets[i];
            set = SPB__PAYLOAD__PROPERTY_SET__INIT;
            set.n_keys = n;
            set.keys = &keys[2 * i];
            set.n_values = n;
            set.values = &valuePointers[2 * i];
            m.properties = &set;
        }
        pointers[i] = &m;
    }
    Payload payload = SPB__PAYLOAD__INIT;
    payload.has_timestamp = 1;
    payload.timestamp = para_timestamp;
    payload.n_metrics = para_count;
    payload.metrics = pointers.data();
    if (para_seq >= 0) {
        payload.has_seq = 1;
        payload.seq = static_cast<uint64_t>(para_seq);
    }
    std::vector<uint8_t> out(spb__payload__get_packed_size(&payload));
    spb__payload__pack(&payload, out.data());
    return out;
}

int sparkplugDecodeMetrics(const uint8_t* para_data, size_t para_size,
    void (*para_fn)(void* ctx, const SparkplugInMetric& para_metric), void* para_ctx)
{
    Payload* payload = spb__payload__unpack(nullptr, para_size, para_data);
    if (payload == nullptr)
        return -1;
    for (size_t k = 0; k < payload->n_metrics; ++k) {
        const Metric& m = *payload->metrics[k];
        SparkplugInMetric in {};
        in.name = m.name;
        in.hasAlias = m.has_alias;
        in.alias = m.alias;
        in.datatype = m.has_datatype ? m.datatype : 0;
        in.hasValue = !(m.has_is_null && m.is_null) && m.value_case != SPB__PAYLOAD__METRIC__VALUE__NOT_SET;
        switch (m.value_case) {
        case SPB__PAYLOAD__METRIC__VALUE_INT_VALUE:
            in.valueKind = 1;
            // The 8- to 32-bit signed types arrive as their bit pattern.
            switch (in.datatype) {
            case SPARKPLUG_INT8:
                in.i = static_cast<int8_t>(m.int_value);
                break;
            case SPARKPLUG_INT16:
                in.i = static_cast<int16_t>(m.int_value);
                break;
            case SPARKPLUG_INT32:
                in.i = static_cast<int32_t>(m.int_value);
                break;
            default:
                in.i = m.int_value;
                break;
            }
            in.d = static_cast<double>(in.i);
            break;
        case SPB__PAYLOAD__METRIC__VALUE_LONG_VALUE:
            in.valueKind = 2;
            in.i = static_cast<int64_t>(m.long_value);
            in.d = in.datatype == SPARKPLUG_UINT64 ? static_cast<double>(m.long_value) : static_cast<double>(in.i);
            break;
        case SPB__PAYLOAD__METRIC__VALUE_FLOAT_VALUE:
            in.valueKind = 3;
            in.d = m.float_value;
            break;
        case SPB__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE:
            in.valueKind = 4;
            in.d = m.double_value;
            break;
        case SPB__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE:
            in.valueKind = 5;
            in.b = m.boolean_value;
            in.i = in.b ? 1 : 0;
            in.d = in.i;
            break;
        case SPB__PAYLOAD__METRIC__VALUE_STRING_VALUE:
            in.valueKind = 6;
            in.s = m.string_value;
            break;
        default:
            break;
        }
        para_fn(para_ctx, in);
    }
    spb__payload__free_unpacked(payload, nullptr);
    return 1;
}

int sparkplugCommandValue(
    const SparkplugMetricDef& para_def, const SparkplugInMetric& para_in, SparkplugValue& para_out)
{
    para_out = SparkplugValue {};
    if (!para_in.hasValue)
        return -1;
    const uint32_t type = para_def.datatype;
    const bool text = type == SPARKPLUG_STRING || type == SPARKPLUG_TEXT;
    if (text != (para_in.valueKind == 6))
        return -1;
    if (text) {
        sparkplugValueSetString(para_out, para_in.s);
    } else if (type == SPARKPLUG_BOOLEAN) {
        para_out.isNull = false;
        para_out.b = para_in.valueKind == 5 ? para_in.b : para_in.d != 0.0;
    } else if (para_in.valueKind == 3 || para_in.valueKind == 4) {
        sparkplugValueSetDouble(para_def, para_out, para_in.d);
    } else {
        sparkplugValueSetInt(para_def, para_out, para_in.i);
    }
    return 1;
}
