// IEC 60870-5-104 ASDUs (the application data units of IEC 60870-5-101 as
// 104 carries them), OS-free: cause of transmission 2 octets (cause and
// originator address), common address 2, information object address 3, all
// low octet first; floats IEEE 754 single, low octet first.
//
// Header: type identification (1), variable structure qualifier (1: SQ bit 7,
// number of objects bits 0..6), cause (1: bits 0..5, P/N bit 6, T bit 7),
// originator (1), common address (2); then the objects. With SQ = 0 each
// object has its own IOA; with SQ = 1 one IOA precedes consecutive elements.
#ifndef VEXA_IEC104_IEC104_ASDU_H
#define VEXA_IEC104_IEC104_ASDU_H

#include <stddef.h>
#include <stdint.h>

#include <vexa/iec104_apci.h>

namespace vexa::iec104 {

enum TypeId : uint8_t {
    M_SP_NA_1 = 1, // single point
    M_DP_NA_1 = 3, // double point
    M_ME_NC_1 = 13, // measured value, short float
    M_SP_TB_1 = 30, // single point with CP56Time2a
    M_DP_TB_1 = 31, // double point with CP56Time2a
    M_ME_TF_1 = 36, // short float with CP56Time2a
    C_SC_NA_1 = 45, // single command
    C_SE_NC_1 = 50, // set point command, short float
    C_SC_TA_1 = 58, // single command with CP56Time2a
    C_SE_TC_1 = 63, // set point, short float, with CP56Time2a
    M_EI_NA_1 = 70, // end of initialisation
    C_IC_NA_1 = 100, // interrogation command
    C_CS_NA_1 = 103, // clock synchronisation command
};

// The types this library knows, in one order (counters are indexed by it).
constexpr uint8_t kKnownTypes[] = { M_SP_NA_1, M_DP_NA_1, M_ME_NC_1, M_SP_TB_1, M_DP_TB_1, M_ME_TF_1, C_SC_NA_1,
    C_SE_NC_1, C_SC_TA_1, C_SE_TC_1, M_EI_NA_1, C_IC_NA_1, C_CS_NA_1 };
constexpr size_t kKnownTypeCount = sizeof kKnownTypes;
// Index into kKnownTypes, or kKnownTypeCount for a type we do not know.
size_t knownTypeIndex(uint8_t para_type);
const char* typeName(uint8_t para_type); // "M_SP_NA_1", or "unknown"

enum Cause : uint8_t {
    COT_PERIODIC = 1,
    COT_BACKGROUND = 2,
    COT_SPONTANEOUS = 3,
    COT_INITIALISED = 4,
    COT_REQUEST = 5,
    COT_ACTIVATION = 6,
    COT_ACTIVATION_CON = 7,
    COT_DEACTIVATION = 8,
    COT_DEACTIVATION_CON = 9,
    COT_ACTIVATION_TERM = 10,
    COT_INTERROGATED_STATION = 20, // 21..36: group 1..16
    COT_UNKNOWN_TYPE = 44,
    COT_UNKNOWN_CAUSE = 45,
    COT_UNKNOWN_COMMON_ADDRESS = 46,
    COT_UNKNOWN_IOA = 47,
};

// Qualifier of interrogation: 20 station, 21..36 group 1..16.
constexpr uint8_t kQoiStation = 20;
constexpr uint8_t kQoiGroupFirst = 21;
constexpr uint8_t kQoiGroupLast = 36;
// Cause of initialisation (M_EI_NA_1): local power on, local reset, remote reset.
constexpr uint8_t kCoiLocalPowerOn = 0;
constexpr uint8_t kCoiLocalReset = 1;
constexpr uint8_t kCoiRemoteReset = 2;
constexpr uint16_t kBroadcastCommonAddress = 0xFFFF;

// Quality descriptor bits (SIQ, DIQ, QDS share them; OV only in QDS).
constexpr uint8_t kQualityOv = 0x01; // overflow
constexpr uint8_t kQualityBl = 0x10; // blocked
constexpr uint8_t kQualitySb = 0x20; // substituted
constexpr uint8_t kQualityNt = 0x40; // not topical
constexpr uint8_t kQualityIv = 0x80; // invalid
constexpr uint8_t kQualityMask = kQualityOv | kQualityBl | kQualitySb | kQualityNt | kQualityIv;

// Double point states (DPI).
constexpr uint8_t kDpiIndeterminate = 0;
constexpr uint8_t kDpiOff = 1;
constexpr uint8_t kDpiOn = 2;
constexpr uint8_t kDpiFaulty = 3;

constexpr size_t kAsduHeaderSize = 6;
constexpr size_t kIoaSize = 3;
constexpr size_t kCp56Size = 7;
constexpr uint32_t kMaxIoa = 0xFFFFFF;
// The smallest object (IOA and one octet) bounds the objects of one ASDU.
constexpr size_t kMaxObjects = (kMaxAsduSize - kAsduHeaderSize) / (kIoaSize + 1);
static_assert(kMaxObjects == 60, "249-octet ASDU of four-octet objects");
static_assert(kMaxObjects <= 127, "the count fits the seven bits of the VSQ");

// CP56Time2a: seven octets, milliseconds of the minute (2), minute with IV,
// hour with SU, day of month with day of week (1..7, 0 unused), month, year
// (0..99, of 2000..2099 here).
struct Cp56Time {
    uint16_t milliseconds = 0; // 0..59999
    uint8_t minute = 0; // 0..59
    bool invalid = false; // IV
    uint8_t hour = 0; // 0..23
    bool summer = false; // SU
    uint8_t day = 1; // 1..31
    uint8_t dayOfWeek = 0; // 1 Monday .. 7 Sunday, 0 not used
    uint8_t month = 1; // 1..12
    uint8_t year = 0; // 0..99
};
void encodeCp56(const Cp56Time& para_time, uint8_t* para_out);
Cp56Time decodeCp56(const uint8_t* para_in);
// The UTC time of a Unix time in milliseconds (day of week filled in).
Cp56Time cp56FromUnixMs(int64_t para_unixMs);
// The Unix time in milliseconds of a CP56Time2a (year 2000 + year), or -1
// when a field is out of its range.
int64_t cp56ToUnixMs(const Cp56Time& para_time);

struct AsduHeader {
    uint8_t type = 0;
    bool sequence = false; // SQ
    uint8_t count = 0; // number of objects (elements)
    uint8_t cause = 0; // 0..63
    bool negative = false; // P/N
    bool test = false; // T
    uint8_t originator = 0;
    uint16_t commonAddress = 0;
};

// One information object, whatever its type: the fields its type has.
struct InfoObject {
    uint32_t ioa = 0;
    float value = 0; // M_ME_NC_1, M_ME_TF_1, C_SE_NC_1, C_SE_TC_1
    uint8_t state = 0; // SPI 0/1, DPI 0..3, SCS 0/1, QOI, COI
    uint8_t quality = 0; // IV NT SB BL OV bits of SIQ / DIQ / QDS
    bool select = false; // S/E of SCO and QOS
    uint8_t qualifier = 0; // QU of SCO (0..31), QL of QOS (0..127)
    bool hasTime = false;
    Cp56Time time;
};

// The octets of one element after its IOA, or 0 for a type we do not know.
size_t elementSize(uint8_t para_type);
bool typeHasTime(uint8_t para_type);

enum class AsduStatus : uint8_t {
    Ok,
    TooShort, // fewer octets than the header
    UnknownType, // the header is filled in; the objects are not
    BadSize, // the octets do not match the VSQ's count of this type's objects
    NoObjects, // a count of 0
};

struct Asdu {
    AsduHeader header;
    size_t count = 0;
    InfoObject objects[kMaxObjects];
};

AsduStatus decodeAsduHeader(const uint8_t* para_data, size_t para_size, AsduHeader* para_out);
AsduStatus decodeAsdu(const uint8_t* para_data, size_t para_size, Asdu* para_out);
const char* asduStatusName(AsduStatus para_status);

// Writes one ASDU of objects of one type with SQ = 0, as many as fit the
// 249 octets.
class AsduWriter {
public:
    void begin(const AsduHeader& para_header);
    // 1, or -1 when the object does not fit (the ASDU is full) or the type is
    // unknown.
    int add(const InfoObject& para_object);
    bool fits() const { return size_ + kIoaSize + elementSize(type_) <= kMaxAsduSize; }
    const uint8_t* data() const { return buf_; }
    size_t size() const { return size_; }
    uint8_t count() const { return count_; }

private:
    uint8_t buf_[kMaxAsduSize] = {};
    size_t size_ = 0;
    uint8_t count_ = 0;
    uint8_t type_ = 0;
};

// One ASDU with one object: size written, 0 when it does not fit.
size_t encodeAsdu(
    const AsduHeader& para_header, const InfoObject& para_object, uint8_t* para_out, size_t para_capacity);

} // namespace vexa::iec104

#endif
