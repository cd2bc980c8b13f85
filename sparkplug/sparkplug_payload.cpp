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

// The property key a metric's units are sent under.
constexpr char UNITS_KEY[] = "engUnit";

void setValue(Metric& para_m, uint32_t para_type, const SparkplugValue& para_v)
{
    // A null value sets the flag and leaves the value field unset, so no leftover number travels
    // with it.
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
        // The cast keeps the low 32 bits, so an Int8 of -1 goes out as 0xFFFFFFFF, sign-extended
        // to the full field.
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
        // No copy is made: the pointer leads into the caller's value, which must stay in place
        // until the payload is packed. The cast only meets protobuf-c's non-const field; packing
        // does not write to it.
        para_m.string_value = const_cast<char*>(para_v.s);
        break;
    // A type with no case here goes out as null rather than with an unset value and no
    // explanation.
    default:
        para_m.has_is_null = 1;
        para_m.is_null = 1;
        break;
    }
}

} // namespace

// Builds one whole message and returns its bytes. The names, units and values are borrowed from
// para_metrics during the call; the result holds copies, so the caller may reuse its ring slots or
// values afterwards.
std::vector<uint8_t> sparkplugEncode(
    uint64_t para_timestamp, int para_seq, const SparkplugOutMetric* para_metrics, size_t para_count)
{
    // These vectors get their full size at once and never grow, because the structures point into
    // one another's elements and a reallocation would leave those pointers dangling.
    std::vector<Metric> metrics(para_count);
    std::vector<Metric*> pointers(para_count);
    // Up to three properties a metric: its units and its converter's PCS
    // address (births), and, for a stale value, its quality.
    constexpr size_t kProps = 3;
    std::vector<PropertySet> sets(para_count);
    std::vector<PropertyValue> values(kProps * para_count);
    std::vector<PropertyValue*> valuePointers(kProps * para_count);
    std::vector<char*> keys(kProps * para_count);
    for (size_t i = 0; i < para_count; ++i) {
        const SparkplugOutMetric& in = para_metrics[i];
        Metric& m = metrics[i];
        // The initialiser also sets the message descriptor that protobuf-c packs by; zeroed memory
        // alone is not a valid message.
        m = SPB__PAYLOAD__METRIC__INIT;
        if (in.withName)
            m.name = const_cast<char*>(in.def->name);
        if (in.alias != SPARKPLUG_NO_ALIAS) {
            m.has_alias = 1;
            m.alias = in.alias;
        }
        m.has_timestamp = 1;
        m.timestamp = in.timestamp;
        // The datatype goes with the name: a data message's metric, by alias,
        // has the type its birth declared (Sparkplug 3.0 leaves it out).
        if (in.withName) {
            m.has_datatype = 1;
            m.datatype = in.def->datatype;
        }
        if (in.historical) {
            m.has_is_historical = 1;
            m.is_historical = 1;
        }
        setValue(m, in.def->datatype, *in.value);
        // n counts the properties in use, so they fill the metric's three slots from the front
        // without gaps: the second property of metric 2 lands in slot 3 * 2 + 1 = 7.
        size_t n = 0;
        if (in.withProperties && in.def->units != nullptr) {
            PropertyValue& v = values[kProps * i + n];
            v = SPB__PAYLOAD__PROPERTY_VALUE__INIT;
            v.has_type = 1;
            v.type = SPARKPLUG_STRING;
            v.value_case = SPB__PAYLOAD__PROPERTY_VALUE__VALUE_STRING_VALUE;
            v.string_value = const_cast<char*>(in.def->units);
            keys[kProps * i + n] = const_cast<char*>(UNITS_KEY);
            valuePointers[kProps * i + n] = &v;
            n++;
        }
        // A negative address means the metric has none, so 0 is a real address and is sent.
        if (in.withProperties && in.def->pcsAddress >= 0) {
            PropertyValue& v = values[kProps * i + n];
            v = SPB__PAYLOAD__PROPERTY_VALUE__INIT;
            v.has_type = 1;
            v.type = SPARKPLUG_UINT16;
            v.value_case = SPB__PAYLOAD__PROPERTY_VALUE__VALUE_INT_VALUE;
            v.int_value = static_cast<uint32_t>(in.def->pcsAddress);
            keys[kProps * i + n] = const_cast<char*>(SPARKPLUG_PCS_ADDRESS_KEY);
            valuePointers[kProps * i + n] = &v;
            n++;
        }
        // Quality goes out in data messages as well as births, since it belongs to the value and
        // not to the definition. A null value carries no quality, and a good one gets no property
        // at all.
        if (!in.value->isNull && in.value->stale) {
            PropertyValue& v = values[kProps * i + n];
            v = SPB__PAYLOAD__PROPERTY_VALUE__INIT;
            v.has_type = 1;
            v.type = SPARKPLUG_INT32;
            v.value_case = SPB__PAYLOAD__PROPERTY_VALUE__VALUE_INT_VALUE;
            v.int_value = static_cast<uint32_t>(SPARKPLUG_QUALITY_STALE);
            keys[kProps * i + n] = const_cast<char*>(SPARKPLUG_QUALITY_KEY);
            valuePointers[kProps * i + n] = &v;
            n++;
        }
        // Without properties the pointer stays null as initialised, and the field is left out of
        // the message.
        if (n > 0) {
            PropertySet& set = sets[i];
            set = SPB__PAYLOAD__PROPERTY_SET__INIT;
            set.n_keys = n;
            set.keys = &keys[kProps * i];
            set.n_values = n;
            set.values = &valuePointers[kProps * i];
            m.properties = &set;
        }
        pointers[i] = &m;
    }
    Payload payload = SPB__PAYLOAD__INIT;
    payload.has_timestamp = 1;
    payload.timestamp = para_timestamp;
    payload.n_metrics = para_count;
    payload.metrics = pointers.data();
    // A negative sequence number means the message carries none; 0 is a valid number and is
    // written.
    if (para_seq >= 0) {
        payload.has_seq = 1;
        payload.seq = static_cast<uint64_t>(para_seq);
    }
    // The packed size is computed first and the buffer made to match, because the pack call writes
    // without being told where the buffer ends.
    std::vector<uint8_t> out(spb__payload__get_packed_size(&payload));
    spb__payload__pack(&payload, out.data());
    return out;
}

namespace {

// The string fields of each metric as they are on the wire: protobuf-c ends
// a decoded string at its first NUL, the wire gives its length.
struct WireSpan {
    // Null when the field was absent. A field that is present but empty has a pointer and length
    // 0, so the two cases can be told apart.
    const uint8_t* p = nullptr;
    size_t n = 0;
};
struct WireStrings {
    WireSpan name; // Metric.name = 1
    WireSpan value; // Metric.string_value = 15
};

// Reads a protobuf varint: seven bits a byte, lowest first, the top bit set on all bytes but the
// last. AC 02 gives 0x2C + (2 << 7) = 300. Returns false when the bytes run out or no last byte
// comes within ten; para_p has moved on by then.
bool readVarint(const uint8_t*& para_p, const uint8_t* para_end, uint64_t& para_v)
{
    para_v = 0;
    for (int shift = 0; shift < 64 && para_p < para_end; shift += 7) {
        const uint8_t b = *para_p++;
        para_v |= static_cast<uint64_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0)
            return true;
    }
    return false;
}

// One field's tag read, its body skipped; a length-delimited body in
// para_body. False when the bytes are not a field (groups included, which
// protobuf-c does not take either).
bool nextField(const uint8_t*& para_p, const uint8_t* para_end, uint64_t& para_number, WireSpan& para_body)
{
    uint64_t tag = 0;
    if (!readVarint(para_p, para_end, tag))
        return false;
    // The low three bits are the wire type and the rest the field number: 0x12 is field 2 with
    // type 2, a length-delimited body.
    para_number = tag >> 3;
    para_body = WireSpan {};
    uint64_t v = 0;
    switch (tag & 7) {
    // Type 0 is a varint, 1 is eight fixed bytes and 5 is four. Their bodies are stepped over, and
    // para_body stays null as a sign that there is no text in it.
    case 0:
        return readVarint(para_p, para_end, v);
    case 1:
        if (para_end - para_p < 8)
            return false;
        para_p += 8;
        return true;
    case 5:
        if (para_end - para_p < 4)
            return false;
        para_p += 4;
        return true;
    case 2:
        // The length comes from the message, so it is compared with the bytes left before the
        // pointer moves; added unchecked, it could carry para_p past the end.
        if (!readVarint(para_p, para_end, v) || v > static_cast<uint64_t>(para_end - para_p))
            return false;
        para_body = WireSpan { para_p, static_cast<size_t>(v) };
        para_p += v;
        return true;
    default:
        return false;
    }
}

// Payload.metrics = 2, in order; in each the last name and string_value
// (the last occurrence of a field is the one protobuf keeps).
bool scanWireStrings(const uint8_t* para_data, size_t para_size, std::vector<WireStrings>& para_out)
{
    const uint8_t* p = para_data;
    const uint8_t* end = para_data + para_size;
    while (p < end) {
        uint64_t number = 0;
        WireSpan body;
        if (!nextField(p, end, number, body))
            return false;
        // Other payload fields, such as the timestamp and the sequence number, are skipped, and so
        // is a field 2 that is not length-delimited.
        if (number != 2 || body.p == nullptr)
            continue;
        WireStrings w;
        const uint8_t* q = body.p;
        const uint8_t* qend = body.p + body.n;
        while (q < qend) {
            uint64_t n = 0;
            WireSpan b;
            if (!nextField(q, qend, n, b))
                return false;
            if (n == 1 && b.p != nullptr)
                w.name = b;
            else if (n == 15 && b.p != nullptr)
                w.value = b;
        }
        // Added even when the metric has neither string, so that entry k here stays the entry of
        // metric k in the decoded payload.
        para_out.push_back(w);
    }
    return true;
}

} // namespace

// Decodes a payload and calls para_fn once for each metric, in message order. Returns 1, or -1
// with no call made when the bytes do not decode. The strings handed over lead into the decoded
// payload or into para_data, so para_fn must copy what it wants to keep.
int sparkplugDecodeMetrics(const uint8_t* para_data, size_t para_size,
    void (*para_fn)(void* ctx, const SparkplugInMetric& para_metric), void* para_ctx)
{
    Payload* payload = spb__payload__unpack(nullptr, para_size, para_data);
    if (payload == nullptr)
        return -1;
    std::vector<WireStrings> wire;
    // The scan and protobuf-c must agree on the number of metrics, or wire[k] below would belong
    // to another metric or lie past the end.
    if (!scanWireStrings(para_data, para_size, wire) || wire.size() != payload->n_metrics) {
        spb__payload__free_unpacked(payload, nullptr);
        return -1;
    }
    for (size_t k = 0; k < payload->n_metrics; ++k) {
        const Metric& m = *payload->metrics[k];
        SparkplugInMetric in {};
        in.name = m.name;
        if (m.name != nullptr) {
            in.nameBytes = reinterpret_cast<const char*>(wire[k].name.p);
            in.nameLength = wire[k].name.n;
        }
        in.hasAlias = m.has_alias;
        in.alias = m.alias;
        // A metric sent by alias may leave its datatype out; 0 stands for that here and in
        // typeRange().
        in.datatype = m.has_datatype ? m.datatype : 0;
        // An explicit null wins over a value field sent along with it.
        in.hasValue = !(m.has_is_null && m.is_null) && m.value_case != SPB__PAYLOAD__METRIC__VALUE__NOT_SET;
        switch (m.value_case) {
        case SPB__PAYLOAD__METRIC__VALUE_INT_VALUE:
            in.valueKind = 1;
            // raw keeps the bits as they arrived, beside the converted i and d, because
            // sparkplugArrivedValue() has to judge the pattern before any narrowing.
            in.raw = m.int_value;
            // The 8- to 32-bit signed types arrive as their bit pattern.
            switch (in.datatype) {
            case SPARKPLUG_INT8:
                // The narrowing takes the low byte, so 0xFF and 0xFFFFFFFF both become -1.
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
            in.raw = m.long_value;
            in.i = static_cast<int64_t>(m.long_value);
            // A UInt64 above the signed maximum would turn negative through in.i, so its double is
            // made from the unsigned field.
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
            // The span from the wire keeps text after an embedded NUL, which in.s, ending at the
            // first NUL, would hide.
            in.sBytes = reinterpret_cast<const char*>(wire[k].value.p);
            in.sLength = wire[k].value.n;
            if (in.sBytes == nullptr) { // an empty string
                in.sBytes = "";
                in.sLength = 0;
            }
            break;
        default:
            break;
        }
        para_fn(para_ctx, in);
    }
    // Frees the name and string_value texts as well, so it must come after the last call to
    // para_fn.
    spb__payload__free_unpacked(payload, nullptr);
    return 1;
}

namespace {

bool signedType(uint32_t para_type)
{
    // Relies on the four signed types being numbered in one run from INT8 to INT64.
    return para_type >= SPARKPLUG_INT8 && para_type <= SPARKPLUG_INT64;
}

// The range of an integer datatype; false for the others.
bool typeRange(uint32_t para_type, int64_t& para_min, uint64_t& para_max)
{
    switch (para_type) {
    case SPARKPLUG_INT8:
        // The lower limit is signed and the upper one unsigned, so that one pair of variables can
        // hold both the smallest Int64 and the largest UInt64.
        para_min = INT8_MIN;
        para_max = INT8_MAX;
        return true;
    case SPARKPLUG_INT16:
        para_min = INT16_MIN;
        para_max = INT16_MAX;
        return true;
    case SPARKPLUG_INT32:
        para_min = INT32_MIN;
        para_max = INT32_MAX;
        return true;
    case SPARKPLUG_INT64:
        para_min = INT64_MIN;
        para_max = INT64_MAX;
        return true;
    case SPARKPLUG_UINT8:
        para_min = 0;
        para_max = UINT8_MAX;
        return true;
    case SPARKPLUG_UINT16:
        para_min = 0;
        para_max = UINT16_MAX;
        return true;
    case SPARKPLUG_UINT32:
        para_min = 0;
        para_max = UINT32_MAX;
        return true;
    case 0: // not given: the field's own
    case SPARKPLUG_UINT64:
    case SPARKPLUG_DATETIME:
        para_min = 0;
        para_max = UINT64_MAX;
        return true;
    default:
        return false;
    }
}

} // namespace

// Turns a decoded metric into a command value, checking that the field it came in and its bits
// suit the datatype it claims. A mismatch is not refused here but marked malformed, for the
// command's handler to explain. A string is borrowed, not copied, so it lasts no longer than
// para_in's own.
void sparkplugArrivedValue(const SparkplugInMetric& para_in, CommandValue* para_out)
{
    CommandValue& v = *para_out;
    // The result is reset first, so a metric without a value leaves a default value and nothing
    // from an earlier use.
    v = CommandValue {};
    if (!para_in.hasValue)
        return;
    const uint32_t type = para_in.datatype;
    int64_t min = 0;
    uint64_t max = 0;
    switch (para_in.valueKind) {
    case 1: { // int_value, uint32: the 8- to 32-bit types
        const uint32_t p = static_cast<uint32_t>(para_in.raw);
        // The 64-bit types belong in long_value, so one of them in the 32-bit field is malformed,
        // as is a type that is no integer. A missing datatype passes and is read as unsigned.
        if (!typeRange(type, min, max) || type == SPARKPLUG_INT64 || type == SPARKPLUG_UINT64
            || type == SPARKPLUG_DATETIME) {
            v.kind = COMMAND_VALUE_MALFORMED;
        } else if (signedType(type)) {
            // A signed type's bit pattern: its own width (0xFF for an Int8
            // -1) or sign-extended to 32 bits (0xFFFFFFFF); nothing else.
            const int bits = type == SPARKPLUG_INT8 ? 8 : type == SPARKPLUG_INT16 ? 16 : 32;
            // All ones in the type's width: 0xFF for 8 bits. The 32-bit case is written out
            // because shifting a 32-bit number by 32 is undefined.
            const uint32_t own = bits == 32 ? UINT32_MAX : (uint32_t { 1 } << bits) - 1;
            const int64_t sign = int64_t { 1 } << (bits - 1);
            if (p <= own) {
                const int64_t x = static_cast<int64_t>(p);
                // Undoes two's complement by hand: for an Int8, sign is 128, so 0xFF is 255 and
                // becomes 255 - 256 = -1, while 0x7F stays 127.
                v.i = x >= sign ? x - 2 * sign : x;
                v.kind = COMMAND_VALUE_SIGNED;
            } else if (static_cast<int32_t>(p) < 0 && static_cast<int32_t>(p) >= -sign) {
                v.i = static_cast<int32_t>(p);
                v.kind = COMMAND_VALUE_SIGNED;
            } else {
                v.kind = COMMAND_VALUE_MALFORMED;
            }
        } else if (p > max) {
            v.kind = COMMAND_VALUE_MALFORMED;
        } else {
            v.u = p;
            v.kind = COMMAND_VALUE_UNSIGNED;
        }
        break;
    }
    case 2: // long_value, uint64
        if (!typeRange(type, min, max)) {
            v.kind = COMMAND_VALUE_MALFORMED;
        } else if (signedType(type)) {
            v.i = static_cast<int64_t>(para_in.raw);
            // In the 64-bit field a narrower signed type must be sign-extended all the way:
            // 0xFFFFFFFF for an Int32 reads as 4294967295, above its maximum, and is malformed.
            v.kind = v.i >= min && v.i <= static_cast<int64_t>(max) ? COMMAND_VALUE_SIGNED : COMMAND_VALUE_MALFORMED;
        } else {
            v.u = para_in.raw;
            v.kind = v.u <= max ? COMMAND_VALUE_UNSIGNED : COMMAND_VALUE_MALFORMED;
        }
        break;
    case 3:
    case 4:
        v.d = para_in.d;
        // The kind follows the field the number came in, not the datatype, so a Double sent in the
        // float field is still a float here. A datatype that is not floating then overrides it as
        // malformed.
        v.kind = para_in.valueKind == 3 ? COMMAND_VALUE_FLOAT : COMMAND_VALUE_DOUBLE;
        if (type != 0 && type != SPARKPLUG_FLOAT && type != SPARKPLUG_DOUBLE)
            v.kind = COMMAND_VALUE_MALFORMED;
        break;
    case 5:
        v.b = para_in.b;
        v.kind = type == 0 || type == SPARKPLUG_BOOLEAN ? COMMAND_VALUE_BOOL : COMMAND_VALUE_MALFORMED;
        break;
    case 6:
        // The wire's bytes and length come first, as they cover embedded NULs; the NUL-terminated
        // copy is the fallback, and v.s is never left null. The datatype is not compared here:
        // sparkplugValueKindFits() sets the text against the metric's own type.
        v.s = para_in.sBytes != nullptr ? para_in.sBytes : (para_in.s != nullptr ? para_in.s : "");
        v.length = para_in.sBytes != nullptr ? para_in.sLength : strlen(v.s);
        v.kind = COMMAND_VALUE_STRING;
        break;
    default:
        break;
    }
}

// A coarse test of text against everything else, by the metric's own definition and not the type
// the message claimed. A number for a Boolean metric passes here, as does a value out of the
// metric's range.
bool sparkplugValueKindFits(const SparkplugMetricDef& para_def, const CommandValue& para_value)
{
    const bool text = para_def.datatype == SPARKPLUG_STRING || para_def.datatype == SPARKPLUG_TEXT;
    // A command without a value fits no metric.
    if (para_value.kind == COMMAND_VALUE_NONE)
        return false;
    if (para_value.kind == COMMAND_VALUE_MALFORMED)
        return true; // the handler's check says why
    return text == (para_value.kind == COMMAND_VALUE_STRING);
}
