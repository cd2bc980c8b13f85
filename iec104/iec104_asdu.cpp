// IEC 60870-5-104 ASDUs: the header, the information objects of the types we
// serve and accept, CP56Time2a. Every multi-octet field is written and read
// octet by octet, low octet first, whatever the host's byte order.
#include <vexa/iec104_asdu.h>

#include <string.h>

namespace vexa::iec104 {

namespace {

// The flag and the count share one octet, which limits an ASDU to 127 objects.
constexpr uint8_t kVsqSequence = 0x80;
constexpr uint8_t kVsqCountMask = 0x7F;
// The cause shares its octet with two flags: cause 7 with the negative flag is 0x47.
constexpr uint8_t kCauseMask = 0x3F;
constexpr uint8_t kCauseNegative = 0x40;
constexpr uint8_t kCauseTest = 0x80;
constexpr uint8_t kSelectBit = 0x80; // S/E of SCO and QOS

void putU16(uint16_t para_v, uint8_t* para_out)
{
    para_out[0] = static_cast<uint8_t>(para_v & 0xFF);
    para_out[1] = static_cast<uint8_t>(para_v >> 8);
}
uint16_t getU16(const uint8_t* para_in)
{
    return static_cast<uint16_t>(para_in[0] | (para_in[1] << 8));
}
void putIoa(uint32_t para_v, uint8_t* para_out)
{
    para_out[0] = static_cast<uint8_t>(para_v & 0xFF);
    para_out[1] = static_cast<uint8_t>((para_v >> 8) & 0xFF);
    para_out[2] = static_cast<uint8_t>((para_v >> 16) & 0xFF);
}
uint32_t getIoa(const uint8_t* para_in)
{
    return static_cast<uint32_t>(para_in[0]) | (static_cast<uint32_t>(para_in[1]) << 8)
        | (static_cast<uint32_t>(para_in[2]) << 16);
}
// Copies the bit pattern through an integer, so the octet order comes from the shifts and not from
// the host: 1.0f is 0x3F800000 and goes out as 00 00 80 3F.
void putFloat(float para_v, uint8_t* para_out)
{
    uint32_t u;
    memcpy(&u, &para_v, sizeof u);
    for (int i = 0; i < 4; ++i)
        para_out[i] = static_cast<uint8_t>((u >> (8 * i)) & 0xFF);
}
float getFloat(const uint8_t* para_in)
{
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i)
        u |= static_cast<uint32_t>(para_in[i]) << (8 * i);
    float f;
    memcpy(&f, &u, sizeof f);
    return f;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian), and back: the
// year split into 400-year eras of 146097 days, the year starting in March so
// that the leap day ends it.
int64_t daysFromCivil(int64_t para_y, unsigned para_m, unsigned para_d)
{
    // January and February belong to the year that began the March before.
    para_y -= para_m <= 2;
    // Division truncates toward zero, so a negative year is moved down by 399 first: year -1 falls
    // in era -1 as year 399 of it, not in era 0.
    const int64_t era = (para_y >= 0 ? para_y : para_y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(para_y - era * 400);
    // With March as month 0, (153 * month + 2) / 5 is the number of days before the month: 0 for
    // March, 31 for April, 61 for May. The -3 is added to an unsigned value, and the wrap-around
    // still gives the right small number.
    const unsigned doy = (153 * (para_m + (para_m > 2 ? -3 : 9)) + 2) / 5 + para_d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 2000-03-01 the era is 5 and
    // the day in it 0, so the result is 730485 - 719468 = 11017.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
void civilFromDays(int64_t para_z, int64_t* para_y, unsigned* para_m, unsigned* para_d)
{
    para_z += 719468;
    const int64_t era = (para_z >= 0 ? para_z : para_z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(para_z - era * 146097);
    // Takes the leap days out before dividing by 365. The last term matters only on the final day
    // of an era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // The month counted from March: day 306 gives 1532 / 153 = 10, which is January, and so the
    // year is raised by one below.
    const unsigned mp = (5 * doy + 2) / 153;
    *para_d = doy - (153 * mp + 2) / 5 + 1;
    *para_m = mp < 10 ? mp + 3 : mp - 9;
    *para_y = static_cast<int64_t>(yoe) + era * 400 + (*para_m <= 2);
}

// The element after the IOA.
void putElement(uint8_t para_type, const InfoObject& para_o, uint8_t* para_out)
{
    const uint8_t q = para_o.quality & kQualityMask;
    switch (para_type) {
    case M_SP_NA_1:
    case M_SP_TB_1:
        // kQualityOv is cleared because the state takes the low bits of the same octet; the two
        // would otherwise mix.
        para_out[0] = static_cast<uint8_t>((q & ~kQualityOv) | (para_o.state & 0x01));
        break;
    case M_DP_NA_1:
    case M_DP_TB_1:
        para_out[0] = static_cast<uint8_t>((q & ~kQualityOv) | (para_o.state & 0x03));
        break;
    case M_ME_NC_1:
    case M_ME_TF_1:
        putFloat(para_o.value, para_out);
        para_out[4] = q;
        break;
    case C_SC_NA_1:
    case C_SC_TA_1:
        // Select, qualifier and state share one octet: a select with qualifier 1 and state 1 is
        // 0x80 | 0x04 | 0x01 = 0x85.
        para_out[0] = static_cast<uint8_t>(
            (para_o.select ? kSelectBit : 0) | ((para_o.qualifier & 0x1F) << 2) | (para_o.state & 0x01));
        break;
    case C_SE_NC_1:
    case C_SE_TC_1:
        putFloat(para_o.value, para_out);
        para_out[4] = static_cast<uint8_t>((para_o.select ? kSelectBit : 0) | (para_o.qualifier & 0x7F));
        break;
    case M_EI_NA_1:
    case C_IC_NA_1:
        para_out[0] = para_o.state;
        break;
    // A clock synchronisation has no element but its time, which is written below at offset 0.
    case C_CS_NA_1:
        break;
    default:
        return;
    }
    // The time tag is the tail of the element, so its offset follows from the size: 5 for
    // M_ME_TF_1, after the float and the quality. typeHasTime() and elementSize() must agree, or
    // the offset would fall before the element.
    if (typeHasTime(para_type))
        encodeCp56(para_o.time, para_out + elementSize(para_type) - kCp56Size);
}

// The reverse of putElement(). It sets the fields the type carries and leaves the others as the
// caller's object has them; only hasTime is set for every type. The caller has already made sure
// that elementSize() octets are there.
void getElement(uint8_t para_type, const uint8_t* para_in, InfoObject* para_o)
{
    switch (para_type) {
    case M_SP_NA_1:
    case M_SP_TB_1:
        para_o->state = para_in[0] & 0x01;
        para_o->quality = para_in[0] & (kQualityMask & ~kQualityOv);
        break;
    case M_DP_NA_1:
    case M_DP_TB_1:
        para_o->state = para_in[0] & 0x03;
        para_o->quality = para_in[0] & (kQualityMask & ~kQualityOv);
        break;
    case M_ME_NC_1:
    case M_ME_TF_1:
        para_o->value = getFloat(para_in);
        para_o->quality = para_in[4] & kQualityMask;
        break;
    case C_SC_NA_1:
    case C_SC_TA_1:
        para_o->state = para_in[0] & 0x01;
        para_o->qualifier = static_cast<uint8_t>((para_in[0] >> 2) & 0x1F);
        para_o->select = (para_in[0] & kSelectBit) != 0;
        break;
    case C_SE_NC_1:
    case C_SE_TC_1:
        para_o->value = getFloat(para_in);
        para_o->qualifier = para_in[4] & 0x7F;
        para_o->select = (para_in[4] & kSelectBit) != 0;
        break;
    case M_EI_NA_1:
    case C_IC_NA_1:
        para_o->state = para_in[0];
        break;
    default:
        break;
    }
    para_o->hasTime = typeHasTime(para_type);
    if (para_o->hasTime)
        para_o->time = decodeCp56(para_in + elementSize(para_type) - kCp56Size);
}

} // namespace

// An unknown type gives kKnownTypeCount, one past the last index, so a caller must allow for that
// value before using the result to index a table.
size_t knownTypeIndex(uint8_t para_type)
{
    for (size_t i = 0; i < kKnownTypeCount; ++i)
        if (kKnownTypes[i] == para_type)
            return i;
    return kKnownTypeCount;
}

const char* typeName(uint8_t para_type)
{
    switch (para_type) {
    case M_SP_NA_1:
        return "M_SP_NA_1";
    case M_DP_NA_1:
        return "M_DP_NA_1";
    case M_ME_NC_1:
        return "M_ME_NC_1";
    case M_SP_TB_1:
        return "M_SP_TB_1";
    case M_DP_TB_1:
        return "M_DP_TB_1";
    case M_ME_TF_1:
        return "M_ME_TF_1";
    case C_SC_NA_1:
        return "C_SC_NA_1";
    case C_SE_NC_1:
        return "C_SE_NC_1";
    case C_SC_TA_1:
        return "C_SC_TA_1";
    case C_SE_TC_1:
        return "C_SE_TC_1";
    case M_EI_NA_1:
        return "M_EI_NA_1";
    case C_IC_NA_1:
        return "C_IC_NA_1";
    case C_CS_NA_1:
        return "C_CS_NA_1";
    default:
        return "unknown";
    }
}

// The size without the object address. A result of 0 is how decodeAsduHeader() and
// AsduWriter::add() recognise an unknown type, so a new type needs its size here as well as cases
// in putElement() and getElement(), and in typeHasTime() if it is tagged.
size_t elementSize(uint8_t para_type)
{
    switch (para_type) {
    case M_SP_NA_1:
    case M_DP_NA_1:
    case C_SC_NA_1:
    case M_EI_NA_1:
    case C_IC_NA_1:
        return 1;
    case M_ME_NC_1:
    case C_SE_NC_1:
        return 5;
    case M_SP_TB_1:
    case M_DP_TB_1:
    case C_SC_TA_1:
        return 1 + kCp56Size;
    case M_ME_TF_1:
    case C_SE_TC_1:
        return 5 + kCp56Size;
    case C_CS_NA_1:
        return kCp56Size;
    default:
        return 0;
    }
}

bool typeHasTime(uint8_t para_type)
{
    switch (para_type) {
    case M_SP_TB_1:
    case M_DP_TB_1:
    case M_ME_TF_1:
    case C_SC_TA_1:
    case C_SE_TC_1:
    case C_CS_NA_1:
        return true;
    default:
        return false;
    }
}

// Each field is masked to its width, so a value out of range cannot spill into the flags beside
// it. Day 15 with day of week 3 is 0x0F | 0x60 = 0x6F.
void encodeCp56(const Cp56Time& para_t, uint8_t* para_out)
{
    putU16(para_t.milliseconds, para_out);
    para_out[2] = static_cast<uint8_t>((para_t.minute & 0x3F) | (para_t.invalid ? 0x80 : 0));
    para_out[3] = static_cast<uint8_t>((para_t.hour & 0x1F) | (para_t.summer ? 0x80 : 0));
    para_out[4] = static_cast<uint8_t>((para_t.day & 0x1F) | ((para_t.dayOfWeek & 0x07) << 5));
    para_out[5] = static_cast<uint8_t>(para_t.month & 0x0F);
    para_out[6] = static_cast<uint8_t>(para_t.year & 0x7F);
}

// Only takes the fields apart: a minute of 63 comes through as it is, and cp56ToUnixMs() is what
// checks the ranges.
Cp56Time decodeCp56(const uint8_t* para_in)
{
    Cp56Time t;
    t.milliseconds = getU16(para_in);
    t.minute = para_in[2] & 0x3F;
    t.invalid = (para_in[2] & 0x80) != 0;
    t.hour = para_in[3] & 0x1F;
    t.summer = (para_in[3] & 0x80) != 0;
    t.day = para_in[4] & 0x1F;
    t.dayOfWeek = static_cast<uint8_t>((para_in[4] >> 5) & 0x07);
    t.month = para_in[5] & 0x0F;
    t.year = para_in[6] & 0x7F;
    return t;
}

Cp56Time cp56FromUnixMs(int64_t para_unixMs)
{
    constexpr int64_t kDayMs = 86400000;
    int64_t days = para_unixMs / kDayMs;
    int64_t msOfDay = para_unixMs % kDayMs;
    // Division truncates toward zero, so a time before 1970 needs moving to the day before: -1 ms
    // becomes day -1 with 86399999 ms, the last millisecond of 1969-12-31.
    if (msOfDay < 0) {
        msOfDay += kDayMs;
        --days;
    }
    int64_t y;
    unsigned m, d;
    civilFromDays(days, &y, &m, &d);
    Cp56Time t;
    t.hour = static_cast<uint8_t>(msOfDay / 3600000);
    t.minute = static_cast<uint8_t>((msOfDay / 60000) % 60);
    // The seconds have no field of their own but are counted in here: 12.345 s into the minute is
    // 12345.
    t.milliseconds = static_cast<uint16_t>(msOfDay % 60000);
    t.day = static_cast<uint8_t>(d);
    t.month = static_cast<uint8_t>(m);
    // Only two digits of the year are kept; the second modulo keeps the result from 0 to 99 for
    // negative years too.
    t.year = static_cast<uint8_t>(((y % 100) + 100) % 100);
    // 1970-01-01 was a Thursday (4, counting Monday as 1).
    const int64_t dow = ((days % 7) + 7 + 3) % 7; // 0 Monday
    t.dayOfWeek = static_cast<uint8_t>(dow + 1);
    return t;
}

// Reads the year as 2000 to 2099. A field out of range gives -1, which cannot be mistaken for a
// time because every result from 2000 on is positive.
int64_t cp56ToUnixMs(const Cp56Time& para_t)
{
    if (para_t.milliseconds > 59999 || para_t.minute > 59 || para_t.hour > 23 || para_t.day < 1 || para_t.day > 31
        || para_t.month < 1 || para_t.month > 12 || para_t.year > 99)
        return -1;
    const int64_t days = daysFromCivil(2000 + para_t.year, para_t.month, para_t.day);
    return days * 86400000 + static_cast<int64_t>(para_t.hour) * 3600000 + static_cast<int64_t>(para_t.minute) * 60000
        + para_t.milliseconds;
}

// The header is filled in for UnknownType as well, so the caller can still see what was sent;
// TooShort leaves para_out untouched.
AsduStatus decodeAsduHeader(const uint8_t* para_data, size_t para_size, AsduHeader* para_out)
{
    if (para_size < kAsduHeaderSize)
        return AsduStatus::TooShort;
    AsduHeader h;
    h.type = para_data[0];
    h.sequence = (para_data[1] & kVsqSequence) != 0;
    h.count = para_data[1] & kVsqCountMask;
    h.cause = para_data[2] & kCauseMask;
    h.negative = (para_data[2] & kCauseNegative) != 0;
    h.test = (para_data[2] & kCauseTest) != 0;
    h.originator = para_data[3];
    h.commonAddress = getU16(para_data + 4);
    *para_out = h;
    return elementSize(h.type) == 0 ? AsduStatus::UnknownType : AsduStatus::Ok;
}

// The object count stays 0 until everything has been decoded, so after any failure para_out holds
// no objects to read, though its header may be filled in.
AsduStatus decodeAsdu(const uint8_t* para_data, size_t para_size, Asdu* para_out)
{
    para_out->count = 0;
    const AsduStatus s = decodeAsduHeader(para_data, para_size, &para_out->header);
    if (s != AsduStatus::Ok)
        return s;
    const AsduHeader& h = para_out->header;
    if (h.count == 0)
        return AsduStatus::NoObjects;
    const size_t element = elementSize(h.type);
    const size_t body = para_size - kAsduHeaderSize;
    // A sequence has one address for all its elements, otherwise each object has its own. Ten
    // M_ME_NC_1 values take 3 + 10 * 5 = 53 octets as a sequence and 10 * (3 + 5) = 80 without.
    const size_t expected = h.sequence ? kIoaSize + h.count * element : h.count * (kIoaSize + element);
    // The size must match exactly, so both missing and trailing octets are refused. The loop below
    // has no bounds checks of its own and relies on this one, for reading the body and for filling
    // the objects array.
    if (body != expected || h.count > kMaxObjects)
        return AsduStatus::BadSize;
    const uint8_t* p = para_data + kAsduHeaderSize;
    uint32_t ioa = 0;
    if (h.sequence) {
        ioa = getIoa(p);
        p += kIoaSize;
    }
    for (size_t i = 0; i < h.count; ++i) {
        InfoObject o;
        if (h.sequence) {
            // Elements of a sequence have consecutive addresses counted from the first; the mask
            // keeps the sum within the address range.
            o.ioa = (ioa + static_cast<uint32_t>(i)) & kMaxIoa;
        } else {
            o.ioa = getIoa(p);
            p += kIoaSize;
        }
        getElement(h.type, p, &o);
        p += element;
        para_out->objects[i] = o;
    }
    para_out->count = h.count;
    return AsduStatus::Ok;
}

const char* asduStatusName(AsduStatus para_status)
{
    switch (para_status) {
    case AsduStatus::Ok:
        return "ok";
    case AsduStatus::TooShort:
        return "shorter than the ASDU header";
    case AsduStatus::UnknownType:
        return "unknown type identification";
    case AsduStatus::BadSize:
        return "size does not match the number of objects";
    case AsduStatus::NoObjects:
        return "no information objects";
    }
    return "?";
}

// Must come before add(), which needs the type and the size set here. Calling it again starts a
// new ASDU in the same buffer.
void AsduWriter::begin(const AsduHeader& para_header)
{
    type_ = para_header.type;
    count_ = 0;
    buf_[0] = para_header.type;
    buf_[1] = 0; // SQ = 0, count filled in by add()
    buf_[2] = static_cast<uint8_t>((para_header.cause & kCauseMask) | (para_header.negative ? kCauseNegative : 0)
        | (para_header.test ? kCauseTest : 0));
    buf_[3] = para_header.originator;
    putU16(para_header.commonAddress, buf_ + 4);
    size_ = kAsduHeaderSize;
}

// Returns -1 and leaves the ASDU as it was when the type is unknown or there is no room for
// another object; what has been added so far can still be sent. Each object gets its own address,
// as SQ = 0 requires.
int AsduWriter::add(const InfoObject& para_object)
{
    const size_t element = elementSize(type_);
    if (element == 0 || !fits() || count_ >= kMaxObjects)
        return -1;
    putIoa(para_object.ioa & kMaxIoa, buf_ + size_);
    putElement(type_, para_object, buf_ + size_ + kIoaSize);
    size_ += kIoaSize + element;
    ++count_;
    // Kept up to date on every call, so the buffer is a complete ASDU after each object. The count
    // has to stay within seven bits, since the top one is the SQ flag.
    buf_[1] = count_;
    return 1;
}

// Builds in a local writer first, so para_out is written only if the whole ASDU fits; otherwise
// the result is 0.
size_t encodeAsdu(const AsduHeader& para_header, const InfoObject& para_object, uint8_t* para_out, size_t para_capacity)
{
    AsduWriter w;
    w.begin(para_header);
    if (w.add(para_object) < 0 || w.size() > para_capacity)
        return 0;
    memcpy(para_out, w.data(), w.size());
    return w.size();
}

} // namespace vexa::iec104
