// The station's IEC 60870-5-104 map: every information object the
// controlled station serves (monitor direction) and takes (control
// direction), with its IOA derived from the station file's node addresses
// alone, so that an IOA stays what it is when nodes are added or removed:
//
//   station           1 .. 999             (values, states, commands)
//   PCC n (0..2)      10 + n * 10 + index  (its bound EAU's P, Q, U, f)
//   EAU address a     1 000 000 + a * 100 + index (index 0..99)
//   CCU address c     8 000 000 + c * 100 + slot * 20 + index (slot 0..3,
//                     index 0..19; 80..99 the CCU's own)
//
// An EAU block ends below 1 000 000 + 65 536 * 100 = 7 553 600 and a CCU
// block below 8 000 000 + 6 553 600 = 14 553 600 < 16 777 215 (the largest
// 3-octet IOA), so no two nodes' IOAs can collide for any 16-bit address.
// docs/iec104-map.md (iec104-map's output) lists the points of
// config/full-station.xml.
#ifndef VEXA_LINK_IEC104_MAP_H
#define VEXA_LINK_IEC104_MAP_H

#include <stdint.h>

#include <string>
#include <vector>

#include <vexa/ECatMain.h>
#include <vexa/iec104_server.h>
#include <vexa/snapshot.h>
#include <vexa/station_picture.h>

constexpr uint32_t IEC104_EAU_BASE = 1000000;
constexpr uint32_t IEC104_CCU_BASE = 8000000;

// Where a monitored point's value comes from.
enum Iec104Source : uint8_t {
    IEC_SRC_STATION_P, // kW, the PCS in service with current data
    IEC_SRC_STATION_Q,
    IEC_SRC_STATION_U, // kV, the first PCC's bound EAU, mean of the phases
    IEC_SRC_STATION_F, // Hz, likewise
    IEC_SRC_STATION_P_SET, // the station set point in force
    IEC_SRC_STATION_Q_SET,
    IEC_SRC_AVAILABLE_DISCHARGE,
    IEC_SRC_AVAILABLE_CHARGE,
    IEC_SRC_PCC_P, // node: the PCC's bound EAU's index in the snapshot
    IEC_SRC_PCC_Q,
    IEC_SRC_PCC_U,
    IEC_SRC_PCC_F,
    IEC_SRC_EAU_VALUE, // node, index: EauValueIndex
    IEC_SRC_EAU_BIT, // node, index: the status word's bit
    IEC_SRC_PCS_P, // node: CCU, index: slot
    IEC_SRC_PCS_Q,
    IEC_SRC_PCS_P_SET,
    IEC_SRC_PCS_Q_SET,
    IEC_SRC_PCS_CHARGE_LIMIT,
    IEC_SRC_PCS_DISCHARGE_LIMIT,
    IEC_SRC_PCS_BIT, // node: CCU, index: slot * 16 + bit
    IEC_SRC_PCS_RUN, // double point: 2 running, 1 stopped
    IEC_SRC_CCU_CURRENT, // the CCU's data current
    IEC_SRC_LINK_CARRIES, // single points of the station
    IEC_SRC_STATION_ENABLE,
    IEC_SRC_MODE_STATION,
    IEC_SRC_FFR_ENABLED,
    IEC_SRC_FVR_ENABLED,
    IEC_SRC_FPU_ENABLED,
    IEC_SRC_ALARM_FAULT, // a fault among the active alarms
    IEC_SRC_ALARM_WARNING, // a warning or worse
    // The control step's (vexa-link --control; IV without it).
    IEC_SRC_REMOTE, // the remote/local switch: 1 remote
    IEC_SRC_CCS, // station control enabled
    IEC_SRC_FN_RUNTIME, // index: function (0 ffr, 1 fvr, 2 fpu): its runtime enable
    IEC_SRC_FN_STATE, // index: function * 4 + (0 armed, 1 acting, 2 held, 3 testing)
};

struct Iec104Point {
    uint32_t ioa = 0;
    vexa::iec104::PointKind kind = vexa::iec104::PointKind::MeasuredFloat;
    uint16_t groups = 0; // interrogation groups (bit g-1)
    Iec104Source source = IEC_SRC_STATION_P;
    int node = -1; // the snapshot's EAU or CCU index
    int index = 0;
    ValueKind valueKind = VALUE_POWER; // for the deadband (measured values)
    std::string name; // "EAU-1 voltage A"
    const char* unit = "";
};

// What a command point acts on.
enum Iec104Target : uint8_t {
    IEC_CMD_STATION_P, // C_SE_NC_1 / C_SE_TC_1, kW (dispatch mode station)
    IEC_CMD_STATION_Q, // kvar
    IEC_CMD_PCS_P, // node: CCU, index: slot
    IEC_CMD_PCS_Q,
    IEC_CMD_STATION_ENABLE, // C_SC_NA_1 / C_SC_TA_1: 1 enabled, 0 every PCS at 0
    IEC_CMD_MODE_STATION, // 1 station dispatch, 0 per PCS
    IEC_CMD_FUNCTION_ENABLE, // C_SC: index a SetPointFunction bit; 1 on, 0 off
    IEC_CMD_WAVE, // C_SC: index SET_WAVE_START_FFR / _FVR; 1 start, 0 stop
};

struct Iec104Command {
    uint32_t ioa = 0;
    bool setPoint = true; // C_SE_*; false: C_SC_*
    Iec104Target target = IEC_CMD_STATION_P;
    int node = -1;
    int index = 0;
    std::string name;
    const char* unit = "";
};

// Interrogation groups (QOI 21 + g - 1).
enum Iec104Group : uint16_t {
    IEC_GROUP_STATION = 1 << 0, // group 1: station and PCC values and states
    IEC_GROUP_EAU = 1 << 1, // group 2: EAU values and status
    IEC_GROUP_PCS = 1 << 2, // group 3: PCS values
    IEC_GROUP_STATES = 1 << 3, // group 4: PCS run states and status bits, CCU data
};

struct Iec104Map {
    std::vector<Iec104Point> points;
    std::vector<Iec104Command> commands;
};

// The map of a loaded station.
Iec104Map iec104Map(const sECatData& para_data);

// A point's value and IEC 104 quality (kQualityIv | kQualityNt...) in this
// snapshot; para_unixMs its time tag (the value's change time where the
// picture knows it, else the snapshot's).
double iec104Value(const Iec104Point& para_point, const LinkSnapshot& para_snap, const StationPicture& para_picture,
    const sECatData& para_data, uint8_t* para_quality, int64_t* para_unixMs);

// The map as CSV, JSON or the Markdown tables (docs/iec104-map.*).
std::string iec104MapCsv(const Iec104Map& para_map);
std::string iec104MapJson(const Iec104Map& para_map);
std::string iec104MapMarkdown(const Iec104Map& para_map);

#endif
