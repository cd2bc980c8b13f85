// The gateway's image, its write requests, settings parsers, and the register map
// against its documentation (docs/modbus-map.md).
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <math.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <vexa/modbus_gateway.h>
#include <vexa/station_energy.h>
#include <vexa/status_bits.h>
#include <vexa/uint.h>

#include <cmath>

#include "eventually.h"
#include "station_figures.h"

namespace {

// A snapshot as link health leaves it: the records, and each node's quality.
struct Station {
    // The first EAU and the first two CCUs are fresh, the last of each kind is not, so one fixture
    // covers both cases. These arrays are initialized before the constructor body runs, which
    // reads them to fill the records.
    bool eauPresent[2] = { true, false };
    bool ccuPresent[3] = { true, true, false };
    uint32_t eauAge[2] = { 0, 17 };
    uint32_t ccuAge[3] = { 0, 1, 99 };
    // Owned by the fixture and freed in its destructor. Tests change fields through this pointer
    // before they fill an image, since an image shows the snapshot as it was at the fill.
    LinkSnapshot* snap = new LinkSnapshot();
    GatewayRatings ratings;
    sEAU* eau;

    Station()
    {
        LinkSnapshot& in = *snap;
        // Blocks from index 2 (EAU) and index 3 (CCU) onward are therefore ones the station does
        // not have, which the layout test reads as empty.
        in.eauCount = 2;
        in.ccuCount = 3;
        for (int i = 0; i < 2; i++) {
            SnapshotEau& e = in.eau[i];
            // Clears the record before the address and the measured words are set, so that fields
            // the fixture does not name read 0 and not heap contents.
            memset(&e.record, 0, sizeof e.record);
            e.address = e.record.address = static_cast<uint16_t>(1 + i);
            e.listed = true;
            e.ageCycles = eauAge[i];
            e.stale = !eauPresent[i];
            e.why = eauPresent[i] ? NODE_FRESH : NODE_DATA_OLD;
            // Differs per node (0x0800, 0x0801), so a status taken from the wrong node shows.
            e.nodeStatus = static_cast<uint16_t>(0x0800 + i);
        }
        in.eau[0].record.recvFromAi = { -1234, 321, 50012, 28870, 28868, 59821, 1, { 0x0C01 } };
        // The ends of the signed and unsigned 16-bit ranges. This node is stale, so its floats are
        // expected as NaN and these values can only show up in the raw words.
        in.eau[1].record.recvFromAi = { 32767, -32768, 65535, 0, 65535, 0, 12345, { 0 } };
        for (int j = 0; j < 3; j++) {
            SnapshotCcu& n = in.ccu[j];
            sCCU& c = n.record;
            memset(&c, 0, sizeof c);
            n.address = c.cfg.address = static_cast<uint16_t>(101 + j);
            n.listed = ccuPresent[j];
            n.ageCycles = ccuAge[j];
            n.stale = !ccuPresent[j];
            n.why = ccuPresent[j] ? NODE_FRESH : NODE_NOT_LISTED;
            // Values carry their position. CCU 2, PCS 3 measures -10 * 3 = -30, has the set point
            // 2 * 10 + 3 = 23 and reads back 22; the readback is one off the set point so that
            // mixing the two up fails a test.
            for (int k = 0; k < CCU_PCS_NUMBER; k++) {
                c.recvFromAi.pcs[k] = { static_cast<int16_t>(-10 * k), 5, 0x0001, 100, 40 };
                c.sendToAo.pcs[k] = { static_cast<int16_t>(j * 10 + k), -3 };
                c.recvFromAo.pcs[k] = { static_cast<int16_t>(j * 10 + k - 1), -2 };
            }
        }
        // Written by hand, yet in step with the arrays above: 1 EAU and 2 CCUs present make 3, 1
        // EAU and 1 CCU stale make 2.
        in.health.present = true;
        in.health.state = LINK_UP;
        in.health.nodesPresent = 3;
        in.health.nodesStale = 2;
        in.health.alarmCount = 1;
        in.health.alarms[0].severity = EVENT_WARNING;
        in.health.events = 70000;
        // Each 16-bit word has its own value, so any wrong word order is visible: the registers
        // must read 1, 2, 3, 4.
        in.cycles = 0x0001000200030004ull;
        // Chosen to tell cutting from rounding: 2345678 ns must become 2345 us, where rounding
        // would give 2346. Likewise 9000999 ns must become 9000 and not 9001.
        in.p50Ns = 2'345'678;
        in.p99Ns = 9'000'999;
        in.ptRatio = 281;
        in.ctRatio = 7;
        // With the 100 % charge and 40 % discharge in the PCS records these give active limits of
        // -250..100 kW; the reactive limit is the full 125 kvar.
        ratings.pcsRatedKw = 250;
        ratings.pcsRatedKvar = 125;
    }
    ~Station() { delete snap; }
    const sEAU& eauRecord(int i) const { return snap->eau[i].record; }
};

// The float's bit pattern, so that comparisons are exact. Copying with memcpy avoids reading a
// float through an integer pointer, which the language does not allow.
uint32_t bits(float v)
{
    uint32_t b;
    memcpy(&b, &v, sizeof b);
    return b;
}

// Looks registers up by name through the map's own functions, so it checks values and word order
// and leaves the numeric offsets to the documentation test at the end.
TEST(GatewayImage, StationBlockAndLayout)
{
    Station s;
    GatewayImage* img = new GatewayImage();
    ASSERT_EQ(gatewayImageFill(*s.snap, s.ratings, img), 1);
    const uint16_t* st = img->input;
    EXPECT_EQ(st[gwStationRegister("map_version")], GW_MAP_VERSION);
    EXPECT_EQ(st[gwStationRegister("link_state")], LINK_UP);
    // Wide values: high word first.
    const uint16_t cycles[4] = { 1, 2, 3, 4 };
    EXPECT_EQ(memcmp(st + gwStationRegister("cycles"), cycles, sizeof cycles), 0);
    EXPECT_EQ(gwGetU32(st + gwStationRegister("period_p50_us")), 2345u);
    EXPECT_EQ(gwGetU32(st + gwStationRegister("period_p99_us")), 9000u);
    EXPECT_EQ(gwGetU32(st + gwStationRegister("events")), 70000u);
    EXPECT_EQ(st[gwStationRegister("events")], 1); // 70000 = 0x0001'1170
    // The station's counts as link health made them, not counted again.
    EXPECT_EQ(st[gwStationRegister("nodes_present")], 3);
    EXPECT_EQ(st[gwStationRegister("nodes_stale")], 2);
    EXPECT_EQ(st[gwStationRegister("alarms")], 1);
    EXPECT_EQ(st[gwStationRegister("alarm_severity")], EVENT_WARNING);
    EXPECT_EQ(st[gwStationRegister("eau_count")], 2);
    EXPECT_EQ(st[gwStationRegister("ccu_count")], 3);
    EXPECT_EQ(st[gwStationRegister("pt_ratio")], 281);
    EXPECT_EQ(st[gwStationRegister("ct_ratio")], 7);
    EXPECT_EQ(st[gwStationRegister("eau_base")], GW_EAU_BASE);
    EXPECT_EQ(st[gwStationRegister("ccu_stride")], GW_CCU_STRIDE);
    // Blocks the station does not have.
    EXPECT_EQ(img->input[gwEauRegister(2, "address")], NODE_ADDRESS_EMPTY);
    // A block past the station's count still answers: its address is the empty marker and its
    // present flag is 0, so a master can scan the blocks without knowing the counts.
    EXPECT_EQ(img->input[gwEauRegister(15, "present")], 0);
    EXPECT_EQ(img->input[gwCcuRegister(63, "address")], NODE_ADDRESS_EMPTY);
    delete img;
}

TEST(GatewayImage, EauRawWordsAndFloatsAreUnits)
{
    Station s;
    GatewayImage* img = new GatewayImage();
    ASSERT_EQ(gatewayImageFill(*s.snap, s.ratings, img), 1);
    for (int i = 0; i < 2; i++) {
        const sEAUAI a = s.eauRecord(i).recvFromAi;
        const uint16_t* in = img->input;
        EXPECT_EQ(in[gwEauRegister(i, "address")], s.eauRecord(i).address);
        EXPECT_EQ(in[gwEauRegister(i, "present")], s.eauPresent[i] ? 1 : 0);
        EXPECT_EQ(in[gwEauRegister(i, "quality")], s.eauPresent[i] ? NODE_FRESH : NODE_DATA_OLD);
        EXPECT_EQ(in[gwEauRegister(i, "node_status")], 0x0800 + i);
        EXPECT_EQ(gwGetU32(in + gwEauRegister(i, "age_cycles")), s.eauAge[i]);
        EXPECT_EQ(in[gwEauRegister(i, "eau_status")], a.status.value);
        EXPECT_EQ(static_cast<int16_t>(in[gwEauRegister(i, "active_power_raw")]), a.active_power);
        EXPECT_EQ(in[gwEauRegister(i, "voltage_b_raw")], a.effective_voltage_b);
    }
    // EAU 0's words { -1234, 321, 50012, 28870, 28868, 59821, 1 } in units,
    // with PT 281 and CT 7 (PT x CT = 1967), worked out by hand:
    //   power  word x 0.05 x 1967 / 1000:  -1234 -> -121.3639 kW, 321 -> 31.57035 kvar
    //   frequency  2 x word x 0.0005:      50012 -> 50.012 Hz
    //   voltage  PT x word x 0.002 / 1000: 28870 -> 16.22494 kV, 28868 -> 16.223816 kV,
    //                                      1 -> 0.000562 kV; and 59821: 281 x 59821 =
    //     16809701 is past 2^24 and rounds to 16809700 in single precision
    //     before it is scaled, so 33.6194 kV (unrounded it would be 33.6194017,
    //     another float).
    // Each literal below is the float nearest its decimal, which is what the
    // scaling gives; a stale node's floats are NaN, its raw words the last it sent.
    const std::tuple<const char*, float> floats[] = {
        { "active_power_kw", -121.3639f },
        { "reactive_power_kvar", 31.57035f },
        { "frequency_hz", 50.012f },
        { "transient_voltage_kv", 16.22494f },
        { "voltage_a_kv", 16.223816f },
        { "voltage_b_kv", 33.6194f },
        { "voltage_c_kv", 0.000562f },
    };
    for (const auto& [name, want] : floats) {
        // Bit for bit, and high word first on the wire.
        const uint16_t* r = img->input + gwEauRegister(0, name);
        EXPECT_EQ(gwGetU32(r), bits(want)) << name;
        EXPECT_EQ(r[0], bits(want) >> 16) << name;
        EXPECT_TRUE(std::isnan(gwGetF32(img->input + gwEauRegister(1, name)))) << name;
    }
    delete img;
}

TEST(GatewayImage, PcsWordsAndLimits)
{
    Station s;
    GatewayImage* img = new GatewayImage();
    ASSERT_EQ(gatewayImageFill(*s.snap, s.ratings, img), 1);
    EXPECT_EQ(img->input[gwCcuRegister(1, "address")], 102);
    EXPECT_EQ(img->input[gwCcuRegister(2, "present")], 0);
    EXPECT_EQ(gwGetU32(img->input + gwCcuRegister(2, "age_cycles")), 99u);
    EXPECT_EQ(static_cast<int16_t>(img->input[gwPcsRegister(2, 3, "active_power")]), -30);
    EXPECT_EQ(img->input[gwPcsRegister(2, 3, "max_discharge")], 40);
    EXPECT_EQ(static_cast<int16_t>(img->input[gwPcsRegister(2, 3, "set_active")]), 23);
    EXPECT_EQ(static_cast<int16_t>(img->input[gwPcsRegister(2, 3, "readback_active")]), 22);
    EXPECT_EQ(static_cast<int16_t>(img->input[gwPcsRegister(2, 3, "readback_reactive")]), -2);
    // The picture a write is judged by: CCU 2 not current, CCU 1 current.
    const SetPointLimit& l = img->picture.pcs[2 * CCU_PCS_NUMBER + 3].limit;
    EXPECT_EQ(l.activeMin, -250); // 100 % charge of 250 kW
    EXPECT_EQ(l.activeMax, 100); // 40 % discharge
    EXPECT_EQ(l.reactiveMax, 125);
    EXPECT_FALSE(img->picture.pcs[2 * CCU_PCS_NUMBER + 3].current);
    EXPECT_TRUE(img->picture.pcs[1 * CCU_PCS_NUMBER + 3].current);
    EXPECT_TRUE(img->picture.judged && img->picture.carries);
    delete img;
}

// The supervisor's set-point state, totals and ratings in the dispatch block
// and input register 18; the nodes' ages in ms, "never" as 4294967295.
TEST(GatewayImage, DispatchBlockAndAges)
{
    Station s;
    GatewayImage* img = new GatewayImage();
    SnapshotSetPoints& p = s.snap->setPoints;
    p.present = true;
    p.enable = 1;
    p.mode = DISPATCH_STATION;
    p.stationActive = -70000; // beyond 16 bits, negative
    p.sharedActive = -69000;
    p.limited = true;
    p.totals.pcsInService = 12;
    p.totals.pcsAvailable = 11;
    p.totals.availableCharge = 69000;
    p.pcsRatedActive = 250;
    s.snap->eau[0].ageMs = 12;
    s.snap->eau[1].ageMs = SNAPSHOT_AGE_MS_NEVER;
    s.snap->ccu[2].ageMs = SNAPSHOT_AGE_MS_NEVER;
    ASSERT_EQ(gatewayImageFill(*s.snap, s.ratings, img), 1);
    const uint16_t* in = img->input;
    EXPECT_EQ(in[gwStationRegister("station_enable")], 1);
    EXPECT_EQ(in[gwStationRegister("dispatch_base")], GW_DISPATCH_BASE);
    EXPECT_EQ(in[gwDispatchRegister("dispatch_mode")], DISPATCH_STATION);
    EXPECT_EQ(in[gwDispatchRegister("pcs_available")], 11);
    EXPECT_EQ(in[gwDispatchRegister("dispatch_limited")], 1);
    EXPECT_EQ(static_cast<int32_t>(gwGetU32(in + gwDispatchRegister("station_active_set"))), -70000);
    EXPECT_EQ(static_cast<int32_t>(gwGetU32(in + gwDispatchRegister("shared_active"))), -69000);
    EXPECT_EQ(in[gwDispatchRegister("pcs_rated_active_power")], 250);
    EXPECT_EQ(img->picture.totals.availableCharge, 69000); // the station's range a write is judged by
    EXPECT_EQ(gwGetU32(in + gwEauRegister(0, "age_ms")), 12u);
    EXPECT_EQ(gwGetU32(in + gwEauRegister(1, "age_ms")), 0xFFFFFFFFu);
    EXPECT_EQ(gwGetU32(in + gwCcuRegister(2, "age_ms")), 0xFFFFFFFFu);
    delete img;
}

// A bad count must not leave a half-filled picture. The EAU count here is valid, yet the EAU
// blocks are expected empty as well; the map version is still there, so a master can tell the
// layout.
TEST(GatewayImage, CountsOutOfRangeLeaveAnEmptyImage)
{
    Station s;
    GatewayImage* img = new GatewayImage();
    // One more than the map has blocks for, the smallest count that has to be refused.
    s.snap->ccuCount = GW_CCU_BLOCKS + 1;
    EXPECT_EQ(gatewayImageFill(*s.snap, s.ratings, img), -1);
    EXPECT_EQ(img->ccuCount, 0);
    EXPECT_EQ(img->input[gwEauRegister(0, "address")], NODE_ADDRESS_EMPTY);
    EXPECT_EQ(img->input[gwStationRegister("map_version")], GW_MAP_VERSION);
    delete img;
}

// A sink that lends one request, keeps what each submitted one held, and
// completes it at once (applied), as the supervisor does at a boundary.
struct Taken {
    int source;
    uint32_t sequence;
    std::vector<std::tuple<int, int, unsigned, int, int>> points; // ccu, pcs, fields, active, reactive
    unsigned controls;
    int enable, mode;
    int32_t stationActive, stationReactive;
    unsigned functionMask = 0, functionEnable = 0;
    int wave = 0;
};

struct RecordingSink {
    SetPointRequest request;
    std::mutex mutex;
    std::vector<Taken> taken;
    bool busy = false;
    int refusal = SET_REFUSED_NONE; // not NONE: the boundary refuses every request, for this reason
    ModbusGateway* gw = nullptr;

    static SetPointRequest* acquire(void* para_ctx)
    {
        RecordingSink* r = static_cast<RecordingSink*>(para_ctx);
        std::lock_guard<std::mutex> lock(r->mutex);
        return r->busy ? nullptr : &r->request;
    }
    static int submit(void* para_ctx, SetPointRequest* para_req)
    {
        RecordingSink* r = static_cast<RecordingSink*>(para_ctx);
        std::lock_guard<std::mutex> lock(r->mutex);
        Taken t { para_req->source, para_req->sequence, {}, para_req->controls, para_req->enable, para_req->mode,
            para_req->stationActive, para_req->stationReactive, para_req->functionMask, para_req->functionEnable,
            para_req->wave };
        for (int i = 0; i < para_req->count; i++) {
            const SetPoint& p = para_req->points[i];
            t.points.emplace_back(p.ccu, p.pcs, p.fields, p.active, p.reactive);
        }
        r->taken.push_back(t);
        para_req->refusal = r->refusal;
        para_req->result.store(r->refusal == SET_REFUSED_NONE ? 1 : -1);
        r->gw->completed(*para_req);
        return 1;
    }
    std::vector<Taken> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return taken;
    }
};

// A libmodbus master on the gateway's port.
struct Master {
    modbus_t* ctx;
    // Only builds the context; each test calls modbus_connect itself and asserts on the result.
    explicit Master(int para_port)
        : ctx(modbus_new_tcp("127.0.0.1", para_port))
    {
        modbus_set_slave(ctx, 1);
        modbus_set_response_timeout(ctx, 5, 0);
    }
    ~Master() { modbus_close(ctx), modbus_free(ctx); }
    // 0 when written, else the exception code (-1: no reply).
    int write(int para_addr, std::vector<int> para_values)
    {
        std::vector<uint16_t> words;
        for (int v : para_values) {
            // Negative values become their 16-bit two's complement, so -20 goes out as 65516.
            words.push_back(static_cast<uint16_t>(v));
        }
        // A single value goes out as function 6 and several as function 16, so both ways of
        // writing are exercised without the tests asking for them.
        const int n = words.size() == 1
            ? modbus_write_register(ctx, para_addr, words[0])
            : modbus_write_registers(ctx, para_addr, static_cast<int>(words.size()), words.data());
        // libmodbus reports an exception as errno = MODBUS_ENOBASE + code. Illegal data value,
        // code 3, comes back as 3; an errno outside that range, such as a timeout's, gives -1.
        return n >= 0 ? 0 : errno > MODBUS_ENOBASE && errno < MODBUS_ENOBASE + 20 ? errno - MODBUS_ENOBASE : -1;
    }
};

using Point = std::tuple<int, int, unsigned, int, int>;
// Both halves of a set point, as in a request where a PCS gets its active and reactive value
// together.
constexpr unsigned AR = SET_ACTIVE | SET_REACTIVE;

// A gateway on a free loopback port with one picture published, and its sink.
struct Served {
    Station st;
    GatewayImage* img = new GatewayImage();
    RecordingSink sink;
    // Declared after the sink, so it is destroyed before it; the gateway holds a pointer to the
    // sink through its configuration.
    ModbusGateway gw;

    explicit Served(double para_watchdog_seconds, LinkState para_state = LINK_UP)
    {
        st.snap->health.state = para_state;
        st.snap->setPoints.present = true;
        st.snap->setPoints.totals.availableDischarge = 400;
        st.snap->setPoints.totals.availableCharge = 1000;
        st.snap->setPoints.totals.availableReactive = 500;
        gatewayImageFill(*st.snap, st.ratings, img); // PCS limits -250..100 kW, 125 kvar
        GatewayConfig cfg;
        cfg.address = "127.0.0.1";
        cfg.port = 0;
        cfg.watchdogSeconds = para_watchdog_seconds;
        cfg.sink.acquire = RecordingSink::acquire;
        cfg.sink.submit = RecordingSink::submit;
        cfg.sink.context = &sink;
        sink.gw = &gw;
        EXPECT_EQ(gw.start(cfg), 1) << gw.error();
        gw.publish(*img);
    }
    ~Served()
    {
        gw.stop();
        delete img;
    }
    void setBusy(bool para_busy)
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        sink.busy = para_busy;
    }
};

// The functions block: without the control step its writes are refused
// (exception 1); with it, one write is one request of the runtime enables
// written (their bits, set or not) and the wave test's command, and a
// value out of range or an unnamed register of the block is refused.
TEST(GatewayWrites, TheControlStepsCommands)
{
    Served s(30);
    Master m(s.gw.port());
    ASSERT_EQ(modbus_connect(m.ctx), 0) << modbus_strerror(errno);
    EXPECT_EQ(m.write(GW_REG_FFR_ENABLE, { 1 }), MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    EXPECT_EQ(m.write(GW_REG_WAVE_COMMAND, { 3 }), MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    s.st.snap->control.present = true;
    gatewayImageFill(*s.st.snap, s.st.ratings, s.img);
    s.gw.publish(*s.img);
    EXPECT_EQ(m.write(GW_REG_FFR_ENABLE, { 0, 1, 1, 0, 2 }), 0);
    EXPECT_EQ(m.write(GW_REG_FFR_ENABLE + 2, { 0 }), 0);
    EXPECT_EQ(m.write(GW_REG_FFR_ENABLE, { 2 }), MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    EXPECT_EQ(m.write(GW_REG_WAVE_COMMAND, { 4 }), MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    EXPECT_EQ(m.write(GW_REG_WAVE_COMMAND, { 3, 0 }), MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    EXPECT_EQ(m.write(GW_HOLDING_REGISTERS - 1, { 0 }), MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    EXPECT_TRUE(eventually([&] { return s.sink.all().size() >= 2; }));
    const std::vector<Taken> t = s.sink.all();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].controls, unsigned(SET_CONTROL_FUNCTIONS | SET_CONTROL_WAVE));
    EXPECT_EQ(t[0].functionMask, unsigned(SET_FUNCTION_FFR | SET_FUNCTION_FVR | SET_FUNCTION_FPU | SET_FUNCTION_CCS));
    EXPECT_EQ(t[0].functionEnable, unsigned(SET_FUNCTION_FVR | SET_FUNCTION_FPU));
    EXPECT_EQ(t[0].wave, SET_WAVE_START_FVR);
    EXPECT_TRUE(t[0].points.empty());
    EXPECT_EQ(t[1].controls, unsigned(SET_CONTROL_FUNCTIONS));
    EXPECT_EQ(t[1].functionMask, unsigned(SET_FUNCTION_FPU));
    EXPECT_EQ(t[1].functionEnable, 0u);
}

// What the gateway fills into the request its sink lends: the set points a
// write changes, merged per PCS, checked by the limit rule against its last
// picture; the enable, the mode and the station set point as controls; busy
// when no request can be had. The watchdog register and its period ask for
// no request.
TEST(GatewayWrites, RequestsFilledFromTheMastersWrites)
{
    Served s(30); // long past the writes below, even on a loaded machine
    Master m(s.gw.port());
    ASSERT_EQ(modbus_connect(m.ctx), 0) << modbus_strerror(errno);

    EXPECT_EQ(m.write(GW_REG_WATCHDOG, { 7 }), 0);
    EXPECT_EQ(m.write(GW_REG_WATCHDOG_MS, { 0, 2500 }), 0);
    EXPECT_TRUE(s.sink.all().empty());
    EXPECT_EQ(m.write(GW_REG_ENABLE, { 1 }), 0);
    EXPECT_EQ(m.write(gwSetPointRegister(1, 2, false), { 50, -20, 60 }), 0);
    EXPECT_EQ(m.write(gwSetPointRegister(0, 0, false), { 101 }), MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE); // 40 % of 250
    EXPECT_EQ(m.write(gwSetPointRegister(0, 0, true), { -126 }), MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    // One request from the watchdog through the reserved registers to a set point.
    std::vector<int> all = { 1, 1, 0, 3000, 1, 0xFFFF, 0xFF38 /* -200 */, 0, 100, 0, 0, 0, 0, 0, 0, 0, -250 };
    EXPECT_EQ(m.write(GW_REG_WATCHDOG, all), 0);
    EXPECT_EQ(m.write(GW_REG_STATION_ACTIVE, { 0, 401 }), MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE); // 400 available
    EXPECT_EQ(m.write(GW_REG_STATION_ACTIVE + 1, { 5 }), MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS); // half a value
    EXPECT_EQ(m.write(GW_REG_MODE, { 2 }), MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    EXPECT_EQ(m.write(GW_REG_WATCHDOG_MS, { 0, 9 }), MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    EXPECT_EQ(m.write(GW_REG_ENABLE, { 0 }), 0);
    // The station P alone: the request carries P only, never this master's Q.
    EXPECT_EQ(m.write(GW_REG_STATION_ACTIVE, { 0, 5 }), 0);
    // The third CCU's data is not current: its limits are not known.
    EXPECT_EQ(m.write(gwSetPointRegister(2, 0, false), { 7 }), MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
    // No request to be had: the writes wait in this master's slot, a newer
    // value in place of the older, and go as one request once there is.
    s.setBusy(true);
    EXPECT_EQ(m.write(gwSetPointRegister(1, 0, false), { 7 }), 0);
    EXPECT_EQ(m.write(gwSetPointRegister(1, 0, false), { 8, 9 }), 0);
    uint16_t reg = 1;
    ASSERT_EQ(modbus_read_registers(m.ctx, gwSetPointRegister(1, 0, false), 1, &reg), 1);
    EXPECT_EQ(reg, 8);
    EXPECT_EQ(s.sink.all().size(), 5u);
    s.setBusy(false);
    EXPECT_TRUE(eventually([&] { return s.sink.all().size() >= 6; }));
    uint16_t period[2] = { 0, 0 };
    ASSERT_EQ(modbus_read_input_registers(m.ctx, gwDispatchRegister("watchdog_ms"), 2, period), 2);
    EXPECT_EQ(gwGetU32(period), 3000u); // exactly as written, ms

    std::vector<Taken> t = s.sink.all();
    ASSERT_EQ(t.size(), 6u);
    EXPECT_EQ(t[5].points, (std::vector<Point> { { 1, 0, AR, 8, 9 } }));
    EXPECT_EQ(t[0].source, SET_FROM_ENABLE);
    EXPECT_EQ(t[0].sequence, 1u);
    EXPECT_EQ(t[0].controls, unsigned(SET_CONTROL_ENABLE));
    EXPECT_EQ(t[0].enable, 1);
    EXPECT_TRUE(t[0].points.empty());
    EXPECT_EQ(t[1].source, SET_FROM_MASTER);
    EXPECT_EQ(t[1].points, (std::vector<Point> { { 1, 2, AR, 50, -20 }, { 1, 3, SET_ACTIVE, 60, 0 } }));
    EXPECT_EQ(t[1].controls, 0u);
    EXPECT_EQ(t[2].source, SET_FROM_ENABLE);
    // It runs across the ramp limits (registers 9 and 10): they come with it.
    EXPECT_EQ(t[2].controls, unsigned(SET_CONTROL_ENABLE | SET_CONTROL_MODE | SET_CONTROL_STATION | SET_CONTROL_RAMP));
    EXPECT_EQ(t[2].stationActive, -200);
    EXPECT_EQ(t[2].mode, DISPATCH_STATION);
    EXPECT_EQ(t[2].stationReactive, 100);
    EXPECT_EQ(t[2].points, (std::vector<Point> { { 0, 0, SET_ACTIVE, -250, 0 } }));
    EXPECT_EQ(t[3].controls, unsigned(SET_CONTROL_ENABLE));
    EXPECT_EQ(t[3].enable, 0);
    EXPECT_EQ(t[4].controls, unsigned(SET_CONTROL_STATION_P));
    EXPECT_EQ(t[4].stationActive, 5);

    // The acknowledgement, each client its own: a request id written with
    // the request, or the client's count of write requests.
    const auto ack = [](Master& para_m) {
        std::array<uint16_t, GW_ACK_WORDS> a {};
        EXPECT_EQ(modbus_read_registers(para_m.ctx, GW_REG_REQUEST_ID, GW_ACK_WORDS, a.data()), GW_ACK_WORDS);
        return a;
    };
    using Ack = std::array<uint16_t, GW_ACK_WORDS>;
    EXPECT_EQ(ack(m), (Ack { 0, 16, GW_ACK_ACCEPTED, 0, SET_REFUSED_NONE })); // the write that waited in its slot
    EXPECT_EQ(m.write(GW_REG_REQUEST_ID, { 77 }), 0);
    EXPECT_EQ(ack(m), (Ack { 77, 77, GW_ACK_ACCEPTED, 0, SET_REFUSED_NONE }));
    std::vector<int> refused = { 78, 0, 0, 0, 0, 101 }; // request id 78, then PCS 0 beyond its limit
    EXPECT_EQ(m.write(GW_REG_REQUEST_ID, refused), MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    EXPECT_EQ(ack(m), (Ack { 78, 78, GW_ACK_REFUSED, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE, SET_REFUSED_ACTIVE }));
    Master other(s.gw.port());
    ASSERT_EQ(modbus_connect(other.ctx), 0) << modbus_strerror(errno);
    EXPECT_EQ(ack(other), (Ack {}));
    EXPECT_EQ(other.write(GW_REG_ENABLE, { 1 }), 0);
    EXPECT_EQ(ack(other), (Ack { 0, 1, GW_ACK_ACCEPTED, 0, SET_REFUSED_NONE }));
    EXPECT_EQ(ack(m)[0], 78);
}

// A request taken (the master's echo) and refused at the cycle boundary
// after all: its acknowledgement turns to refused with the supervisor's
// reason and no exception (the master got none).
TEST(GatewayWrites, AcknowledgementTellsOfARefusalAtTheBoundary)
{
    Served s(30);
    Master m(s.gw.port());
    ASSERT_EQ(modbus_connect(m.ctx), 0) << modbus_strerror(errno);
    {
        std::lock_guard<std::mutex> lock(s.sink.mutex);
        s.sink.refusal = SET_REFUSED_STALE;
    }
    std::vector<int> request = { 41, 0, 0, 0, 0, 20 }; // request id 41, then PCS 0's P
    EXPECT_EQ(m.write(GW_REG_REQUEST_ID, request), 0);
    std::array<uint16_t, GW_ACK_WORDS> a {};
    const std::array<uint16_t, GW_ACK_WORDS> refused { 41, 41, GW_ACK_REFUSED, 0, SET_REFUSED_STALE };
    EXPECT_TRUE(eventually([&] {
        return modbus_read_registers(m.ctx, GW_REG_REQUEST_ID, GW_ACK_WORDS, a.data()) == GW_ACK_WORDS && a == refused;
    }));
    EXPECT_EQ(a, refused);
}

// The watchdog: a lapse disables the station and sets the master's set
// points to 0; writes after it (the watchdog register included) do not arm
// it again, the station enable written 1 does.
TEST(GatewayWrites, WatchdogHoldsUntilTheStationIsEnabledAgain)
{
    Served s(0.05);
    Master m(s.gw.port());
    ASSERT_EQ(modbus_connect(m.ctx), 0) << modbus_strerror(errno);
    EXPECT_EQ(m.write(gwSetPointRegister(0, 1, false), { 30, 5 }), 0);
    uint16_t state = 0;
    EXPECT_TRUE(eventually([&] { return s.sink.all().size() >= 2; }));
    std::vector<Taken> t = s.sink.all();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[1].source, SET_FROM_FALLBACK);
    EXPECT_EQ(t[1].controls, unsigned(SET_CONTROL_ENABLE | SET_CONTROL_STATION));
    EXPECT_EQ(t[1].enable, 0);
    EXPECT_EQ(t[1].points, (std::vector<Point> { { 0, 1, AR, 0, 0 } }));
    ASSERT_EQ(modbus_read_input_registers(m.ctx, gwStationRegister("watchdog_state"), 1, &state), 1);
    EXPECT_EQ(state, GW_WATCHDOG_LAPSED);
    EXPECT_EQ(m.write(GW_REG_WATCHDOG, { 1 }), 0);
    EXPECT_EQ(m.write(gwSetPointRegister(0, 1, false), { 40 }), 0);
    ASSERT_EQ(modbus_read_input_registers(m.ctx, gwStationRegister("watchdog_state"), 1, &state), 1);
    EXPECT_EQ(state, GW_WATCHDOG_LAPSED);
    EXPECT_EQ(m.write(GW_REG_ENABLE, { 0 }), 0);
    ASSERT_EQ(modbus_read_input_registers(m.ctx, gwStationRegister("watchdog_state"), 1, &state), 1);
    EXPECT_EQ(state, GW_WATCHDOG_LAPSED);
    EXPECT_EQ(m.write(GW_REG_WATCHDOG, { 2, 1 }), 0); // the kick and the enable 1, one request
    ASSERT_EQ(modbus_read_input_registers(m.ctx, gwStationRegister("watchdog_state"), 1, &state), 1);
    EXPECT_EQ(state, GW_WATCHDOG_ARMED);
}

// Set points need a link that carries data, as the picture's station state
// tells it; the enable, the mode and the watchdog are taken before.
TEST(GatewayWrites, SetPointsRefusedWhileTheLinkIsNotUp)
{
    // A new gateway for each state, so counters and registers start afresh. A degraded link still
    // carries data and is the one state here that takes the set points.
    for (LinkState state : { LINK_STARTING, LINK_DOWN, LINK_STOPPED, LINK_DEGRADED }) {
        Served s(30, state);
        Master m(s.gw.port());
        ASSERT_EQ(modbus_connect(m.ctx), 0) << modbus_strerror(errno);
        const int refused = state == LINK_DEGRADED ? 0 : MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
        // The value 0 is inside the limits, so a refusal can come only from the state of the link.
        EXPECT_EQ(m.write(gwSetPointRegister(0, 0, false), { 0 }), refused) << int(state);
        EXPECT_EQ(m.write(GW_REG_STATION_ACTIVE, { 0, 0 }), refused) << int(state);
        // Kick, enable, a period of 100 ms and mode 0 in one write, taken in each of these states
        // because it holds no set point.
        EXPECT_EQ(m.write(GW_REG_WATCHDOG, { 1, 1, 0, 100, 0 }), 0) << int(state);
        uint16_t reg = 7;
        ASSERT_EQ(modbus_read_registers(m.ctx, gwSetPointRegister(0, 0, false), 1, &reg), 1);
        EXPECT_EQ(reg, 0);
        GatewayCounters c;
        s.gw.counters(&c);
        // The two refused set-point writes are counted and the accepted control write is not.
        EXPECT_EQ(c.writesLinkDown, refused ? 2u : 0u) << int(state);
    }
}

// Runs the parsers on tables of good and bad texts. The allow entries are also matched against
// addresses, since an entry could parse and still cover the wrong network.
TEST(GatewaySettings, ParseAllowAndListen)
{
    // Each entry, and a peer inside its network and one outside (as a
    // dual-stack socket gives them: IPv4 peers mapped).
    struct Case {
        const char* text;
        int result;
        const char* inside;
        // Null where the entry covers every address, so there is none outside to try.
        const char* outside;
    };
    const Case allow[] = {
        { "127.0.0.1", 1, "127.0.0.1", "127.0.0.2" },
        { "10.1.2.3/8", 1, "10.200.0.1", "11.0.0.1" },
        { "0.0.0.0/0", 1, "192.0.2.1", "2001:db8::1" },
        { "192.168.1.0/23", 1, "192.168.0.7", "192.168.2.1" },
        { "::1", 1, "::1", "::2" },
        { "[::1]", 1, "::1", "127.0.0.1" },
        { "fd00::/8", 1, "fd12:3456::1", "fe80::1" },
        { "2001:db8::/33", 1, "2001:db8:7fff::1", "2001:db8:8000::1" },
        { "::/0", 1, "10.0.0.1", nullptr },
        { "any", 1, "2001:db8::1", nullptr },
        { "::ffff:10.0.0.0/104", 1, "10.9.9.9", "11.0.0.1" },
        { "10.0.0.0/33", -1, nullptr, nullptr },
        { "fd00::/129", -1, nullptr, nullptr },
        { "10.0.0/8", -1, nullptr, nullptr },
        { "host/24", -1, nullptr, nullptr },
        { "10.0.0.1/", -1, nullptr, nullptr },
        { "", -1, nullptr, nullptr },
    };
    auto addr16 = [](const char* text) {
        std::array<uint8_t, 16> a {};
        in_addr v4;
        if (inet_pton(AF_INET, text, &v4) == 1) {
            // The mapped form ::ffff:a.b.c.d: ten zero bytes, two of 0xFF, then the IPv4 address
            // in network order as inet_pton wrote it.
            a[10] = a[11] = 0xFF;
            memcpy(a.data() + 12, &v4, 4);
        } else {
            EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
        }
        return a;
    };
    for (const Case& c : allow) {
        GatewayAllow a {};
        std::string err;
        EXPECT_EQ(gatewayParseAllow(c.text, &a, &err), c.result) << c.text;
        if (c.result == 1) {
            EXPECT_TRUE(gatewayAllowMatches(a, addr16(c.inside).data())) << c.text << " " << c.inside;
            if (c.outside) {
                EXPECT_FALSE(gatewayAllowMatches(a, addr16(c.outside).data())) << c.text << " " << c.outside;
            }
        } else {
            // A refusal must quote the offending entry, so an operator with several of them can
            // find it.
            EXPECT_NE(err.find(c.text), std::string::npos) << err;
        }
    }
    // The address alone leaves the port -1: the caller fills it in.
    const std::tuple<const char*, int, const char*, int> listen[] = {
        { "127.0.0.1:502", 1, "127.0.0.1", 502 },
        { "0.0.0.0:0", 1, "0.0.0.0", 0 },
        { ":502", -1, "", 0 },
        { "127.0.0.1", 1, "127.0.0.1", -1 },
        { "127.0.0.1:65536", -1, "", 0 },
        { "localhost:502", -1, "", 0 },
        { "[::1]:1502", 1, "::1", 1502 },
        { "[::]:0", 1, "::", 0 },
        { "::1", 1, "::1", -1 },
        { "[fd00::5]", 1, "fd00::5", -1 },
        { "[::1]502", -1, "", 0 },
        { "[::1:502", -1, "", 0 },
        { "127.0.0.1:", -1, "", 0 },
        { "", -1, "", 0 },
    };
    for (const auto& [text, result, addr, port] : listen) {
        std::string a, err;
        // Starts at -1, the value expected when the text has no port. For refused texts the
        // address and port are not looked at.
        int p = -1;
        EXPECT_EQ(gatewayParseListen(text, &a, &p, &err), result) << text;
        if (result == 1) {
            EXPECT_EQ(a, addr);
            EXPECT_EQ(p, port);
        }
    }
    const std::pair<const char*, bool> loopback[] = {
        { "127.0.0.1", true },
        { "127.3.4.5", true },
        { "::1", true },
        { "::ffff:127.0.0.1", true },
        { "0.0.0.0", false },
        { "::", false },
        { "10.0.0.1", false },
        { "fd00::1", false },
    };
    for (const auto& [text, want] : loopback) {
        EXPECT_EQ(gatewayIsLoopback(text), want) << text;
    }
}

// Goes from an empty configuration to a working one step by step, on the same gateway object, so a
// refused start must leave it fit for another try.
TEST(GatewayServer, StartRefusesWhatItCannotServe)
{
    GatewayConfig c;
    ModbusGateway g;
    EXPECT_EQ(g.start(c), -1); // no address: the operator chooses one
    c.address = "127.0.0.1";
    c.port = 0;
    EXPECT_EQ(g.start(c), -1); // no sink and not read-only
    EXPECT_NE(std::string(g.error()).find("sink"), std::string::npos);
    // Read-only lifts the need for a sink, which leaves the zero watchdog period as the reason for
    // the next refusal.
    c.readOnly = true;
    c.watchdogSeconds = 0;
    EXPECT_EQ(g.start(c), -1);
    c.watchdogSeconds = 1;
    ASSERT_EQ(g.start(c), 1) << g.error();
    EXPECT_GT(g.port(), 0);
    g.stop();
    // A second stop has to be harmless, as when a caller stops the gateway and a cleanup path does
    // so again.
    g.stop();
}

// A raw client of the gateway on 127.0.0.1 (from para_source when given).
int connectTo(int para_port, const char* para_source = nullptr)
{
    // The caller owns the descriptor and closes it.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    if (para_source) {
        inet_pton(AF_INET, para_source, &a.sin_addr);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    a.sin_port = htons(static_cast<uint16_t>(para_port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

// Every way a client is let go is counted, each in its own counter.
TEST(GatewayServer, EveryClosedClientIsCounted)
{
    GatewayConfig c;
    c.address = "127.0.0.1";
    c.port = 0;
    c.readOnly = true;
    c.maxClients = 2;
    c.clientsPerAddress = 2; // one address may hold the whole table here
    c.requestTimeoutMs = 50;
    c.idleTimeoutMs = 400;
    GatewayAllow local {};
    std::string err;
    ASSERT_EQ(gatewayParseAllow("127.0.0.0/30", &local, &err), 1);
    c.allow.push_back(local);
    ModbusGateway g;
    ASSERT_EQ(g.start(c), 1) << g.error();
    GatewayCounters n;
    auto counted = [&](uint64_t GatewayCounters::*field, uint64_t want) {
        return eventually([&] {
            g.counters(&n);
            return n.*field == want;
        });
    };
    // Half a request: closed at its deadline.
    const int half = connectTo(g.port());
    const uint8_t head[3] = { 0, 1, 0 };
    ASSERT_EQ(send(half, head, sizeof head, 0), 3);
    EXPECT_TRUE(counted(&GatewayCounters::deadlineClosed, 1));
    // Three silent clients in a table of two: the second is pushed out for
    // the third (the first, connected longest, keeps its slot), the other
    // two go at the idle bound.
    const int quiet[3] = { connectTo(g.port()), connectTo(g.port()), connectTo(g.port()) };
    EXPECT_TRUE(counted(&GatewayCounters::evicted, 1));
    EXPECT_TRUE(counted(&GatewayCounters::idleClosed, 2));
    // Not on the allow list.
    const int stranger = connectTo(g.port(), "127.0.0.9");
    EXPECT_TRUE(counted(&GatewayCounters::refused, 1));
    g.counters(&n);
    EXPECT_EQ(n.connections, 4u);
    EXPECT_EQ(n.clients, 0u);
    EXPECT_EQ((n.deadlineClosed + n.evicted + n.idleClosed + n.refused), 5u);
    for (int fd : { half, quiet[0], quiet[1], quiet[2], stranger }) {
        close(fd);
    }
    g.stop();
}

// --- the documentation ----------------------------------------------------------

const char* typeName(int para_type)
{
    // Indexed by the type number without a range check, so the order must follow the values of the
    // field types and a new type needs a name at its place here.
    static const char* const names[] = { "u16", "i16", "u32", "u64", "f32", "i32" };
    return names[para_type];
}

std::string trim(const std::string& s)
{
    // Backticks go along with the spaces, so a cell written as code compares equal to the plain
    // name in the map. A cell of nothing else becomes empty.
    const size_t a = s.find_first_not_of(" `");
    const size_t b = s.find_last_not_of(" `");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

std::vector<std::string> cells(const std::string& line)
{
    std::vector<std::string> out;
    // Drops the leading bar, which would otherwise give an empty first cell; the line must not be
    // empty. "| a | b |" gives two cells, as nothing follows the last bar.
    std::stringstream ss(line.substr(1));
    std::string cell;
    while (std::getline(ss, cell, '|')) {
        out.push_back(trim(cell));
    }
    return out;
}

// The station's AC figures: every PCC meter current, summed; one stale, none
// (a partial sum is not the station); no meter, the dispatch's total while
// the link is up.
TEST(StationFigures, StationAcIsEveryMeterOrTheDispatch)
{
    Station st;
    LinkSnapshot& s = *st.snap;
    Unit unit(s.ptRatio, s.ctRatio);
    const double kw0 = unit.getPower(s.eau[0].record.recvFromAi.active_power, 1000.0f, true);
    const double kw1 = unit.getPower(s.eau[1].record.recvFromAi.active_power, 1000.0f, true);
    st.ratings.pccMeters = 0x3;
    EXPECT_EQ(stationAc(s, st.ratings).source, STATION_AC_NONE); // EAU 1 stale
    s.eau[1].stale = false;
    StationAc ac = stationAc(s, st.ratings);
    EXPECT_EQ(ac.source, STATION_AC_METERS);
    EXPECT_NEAR(ac.kw, kw0 + kw1, 1e-3);
    EXPECT_NEAR(ac.kva, std::hypot(ac.kw, ac.kvar), 1e-6);
    EXPECT_TRUE(ac.voltsKnown && ac.ampsKnown);
    st.ratings.pccMeters = 0;
    s.setPoints.present = true;
    s.setPoints.totals.measuredActive = 2000;
    s.setPoints.totals.measuredReactive = 0;
    ac = stationAc(s, st.ratings);
    EXPECT_EQ(ac.source, STATION_AC_DISPATCH);
    EXPECT_EQ(ac.kw, 2000);
    EXPECT_TRUE(ac.pfKnown);
    EXPECT_EQ(ac.pf, 1.0);
    EXPECT_FALSE(ac.voltsKnown || ac.ampsKnown);
    s.health.state = LINK_DOWN;
    EXPECT_EQ(stationAc(s, st.ratings).source, STATION_AC_NONE);
}

// The host's energy counters: the trapezoid rule, the two signs apart, a
// step across zero split where the line crosses it, time going back ignored.
TEST(StationFigures, EnergyIntegratesThePcsPower)
{
    constexpr int64_t HOUR = 3600ll * 1000000000;
    struct Case {
        std::vector<std::pair<int64_t, double>> steps; // ns, kW
        double charged, discharged;
    } cases[] = {
        { { { 0, 100 }, { HOUR, 100 } }, 0, 100 },
        { { { 0, -50 }, { HOUR / 2, -50 }, { HOUR, -50 } }, 50, 0 },
        { { { 0, 100 }, { HOUR, -100 } }, 25, 25 },
        { { { 0, 0 }, { HOUR, 200 } }, 0, 100 },
        { { { HOUR, 100 }, { 0, 100 }, { 2 * HOUR, 100 } }, 0, 100 },
    };
    for (const Case& c : cases) {
        StationEnergy e;
        for (const auto& [ns, kw] : c.steps) {
            e.add(ns, kw);
        }
        EXPECT_NEAR(e.chargedKwh(), c.charged, 1e-9);
        EXPECT_NEAR(e.dischargedKwh(), c.discharged, 1e-9);
    }
}

TEST(GatewayMapDoc, TablesAgreeWithTheCode)
{
    std::ifstream doc(VEXA_MAP_DOC);
    ASSERT_TRUE(doc) << VEXA_MAP_DOC;
    const std::map<std::string, int> headings = {
        { "## Station block", GW_BLOCK_STATION },
        { "## EAU block", GW_BLOCK_EAU },
        { "## CCU block", GW_BLOCK_CCU },
        { "## PCS sub-block", GW_BLOCK_PCS },
        { "## Control block", GW_BLOCK_CONTROL },
        { "## Set-point block", GW_BLOCK_SETPOINT },
        { "## Dispatch block", GW_BLOCK_DISPATCH },
        { "## Storage block", GW_BLOCK_STORAGE },
        { "## Grid block", GW_BLOCK_GRID },
        { "## Functions block", GW_BLOCK_FUNCTIONS },
    };
    const std::map<std::string, std::tuple<int, int, int>> layout = {
        { "Station block", { GW_STATION_BASE, GW_STATION_SIZE, 1 } },
        { "EAU block", { GW_EAU_BASE, GW_EAU_STRIDE, GW_EAU_BLOCKS } },
        { "CCU block", { GW_CCU_BASE, GW_CCU_STRIDE, GW_CCU_BLOCKS } },
        { "PCS sub-block", { GW_PCS_OFFSET, GW_PCS_STRIDE, CCU_PCS_NUMBER } },
        { "Control block", { GW_CONTROL_BASE, GW_CONTROL_SIZE, 1 } },
        { "Set-point block", { GW_SETPOINT_BASE, GW_SETPOINT_STRIDE, GW_SETPOINT_BLOCKS } },
        { "Dispatch block", { GW_DISPATCH_BASE, GW_DISPATCH_SIZE, 1 } },
        { "Storage block", { GW_STORAGE_BASE, GW_STORAGE_SIZE, 1 } },
        { "Grid block", { GW_GRID_BASE, GW_GRID_SIZE, 1 } },
        { "Functions block", { GW_FUNCTIONS_BASE, GW_FUNCTIONS_SIZE, 1 } },
    };
    std::set<std::string> documented, layoutSeen;
    std::string line, section;
    int block = -1;
    while (std::getline(doc, line)) {
        if (line.rfind("## ", 0) == 0) {
            section = line;
            const auto h = headings.find(line);
            block = h == headings.end() ? -1 : h->second;
            continue;
        }
        if (line.rfind("| ", 0) != 0) {
            continue;
        }
        const std::vector<std::string> c = cells(line);
        if (section == "## Layout" && layout.count(c[0])) {
            const auto& [base, stride, count] = layout.at(c[0]);
            EXPECT_EQ(c[1], std::to_string(base)) << line;
            EXPECT_EQ(c[2], std::to_string(stride)) << line;
            EXPECT_EQ(c[3], std::to_string(count)) << line;
            layoutSeen.insert(c[0]);
        }
        if (block < 0 || c.size() < 6 || c[0] == "Offset") {
            continue;
        }
        const std::string key = std::to_string(block) + "/" + c[3];
        documented.insert(key);
        bool found = false;
        for (const GatewayField& f : kGatewayMap) {
            if (f.block == block && c[3] == f.name) {
                found = true;
                EXPECT_EQ(c[0], std::to_string(f.offset)) << line;
                EXPECT_EQ(c[1], std::to_string(f.words)) << line;
                EXPECT_EQ(c[2], typeName(f.type)) << line;
                EXPECT_EQ(c[4], f.access == GW_RW ? "rw" : "ro") << line;
            }
        }
        EXPECT_TRUE(found) << "documented but not in the map: " << line;
    }
    for (const GatewayField& f : kGatewayMap) {
        EXPECT_TRUE(documented.count(std::to_string(f.block) + "/" + f.name))
            << "in the map but not documented: block " << f.block << " " << f.name;
    }
    EXPECT_EQ(layoutSeen.size(), layout.size());
}

// The status words' bit tables of the page are the host's (status_bits.h),
// bit, name and severity, the PCS's first, then the EAU's.
TEST(GatewayMapDoc, StatusBitTablesAreTheHosts)
{
    std::ifstream doc(VEXA_MAP_DOC);
    ASSERT_TRUE(doc) << VEXA_MAP_DOC;
    static const char* const severity[] = { "info", "warning", "fault" };
    std::vector<std::string> want, seen;
    // Builds the lines the page should give, as bit, name and severity joined by spaces, in the
    // order of the host's tables.
    for (int i = 0; i < kPcsStatusBitCount; i++) {
        want.push_back(std::to_string(kPcsStatusBits[i].bit) + " " + kPcsStatusBits[i].name + " "
            + severity[kPcsStatusBits[i].severity]);
    }
    for (int i = 0; i < kEauStatusBitCount; i++) {
        want.push_back(std::to_string(kEauStatusBits[i].bit) + " " + kEauStatusBits[i].name + " "
            + severity[kEauStatusBits[i].severity]);
    }
    std::string line;
    bool inSection = false;
    while (std::getline(doc, line)) {
        if (line.rfind("## ", 0) == 0) {
            // The next "## " heading ends the section, but a "### " heading does not match that
            // prefix, so the tables may stand under subheadings.
            inSection = line == "## Status words";
            continue;
        }
        if (!inSection || line.rfind("| ", 0) != 0) {
            continue;
        }
        const std::vector<std::string> c = cells(line);
        if (c.size() >= 3 && c[0] != "Bit") {
            seen.push_back(c[0] + " " + c[1] + " " + c[2]);
        }
    }
    // Compares whole lists, so a missing, extra, repeated or reordered row fails as well as a
    // wrong one.
    EXPECT_EQ(seen, want);
}

} // namespace
