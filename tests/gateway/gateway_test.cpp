// The gateway's image, write queue, settings parsers, and the register map
// against its documentation (docs/modbus-map.md).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <array>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include <vexa/modbus_gateway.h>
#include <vexa/uint.h>

namespace {

struct Station {
    sEAU eau[2];
    sCCU ccu[3];
    bool eauPresent[2] = {true, false};
    bool ccuPresent[3] = {true, true, false};
    uint32_t eauAge[2] = {0, 17};
    uint32_t ccuAge[3] = {0, 1, 99};
    GatewayStationInput in;

    Station()
    {
        memset(eau, 0, sizeof eau);
        memset(ccu, 0, sizeof ccu);
        eau[0].address = 1;
        eau[0].recvFromAi = {-1234, 321, 50012, 28870, 28868, 59821, 1, {0x0C01}};
        eau[1].address = 2;
        eau[1].recvFromAi = {32767, -32768, 65535, 0, 65535, 0, 12345, {0}};
        for (int j = 0; j < 3; j++) {
            ccu[j].cfg.address = static_cast<uint16_t>(101 + j);
            for (int k = 0; k < CCU_PCS_NUMBER; k++) {
                ccu[j].recvFromAi.pcs[k] = {static_cast<int16_t>(-10 * k), 5, 0x0001, 100, 40};
                ccu[j].sendToAo.pcs[k] = {static_cast<int16_t>(j * 10 + k), -3};
                ccu[j].recvFromAo.pcs[k] = {static_cast<int16_t>(j * 10 + k - 1), -2};
            }
        }
        in.eau = eau;
        in.eauCount = 2;
        in.ccu = ccu;
        in.ccuCount = 3;
        in.eauPresent = eauPresent;
        in.ccuPresent = ccuPresent;
        in.eauAge = eauAge;
        in.ccuAge = ccuAge;
        in.linkState = GW_LINK_RUNNING;
        in.cycles = 0x0001000200030004ull;
        in.p50Ns = 2'345'678;
        in.p99Ns = 9'000'999;
        in.events = 70000;
        in.ptRatio = 281;
        in.ctRatio = 7;
        in.pcsRatedKw = 250;
        in.pcsRatedKvar = 125;
    }
};

uint32_t bits(float v)
{
    uint32_t b;
    memcpy(&b, &v, sizeof b);
    return b;
}

TEST(GatewayImage, StationBlockAndLayout)
{
    Station s;
    GatewayImage* img = new GatewayImage();
    ASSERT_EQ(gatewayImageFill(&s.in, img), 1);
    const uint16_t* st = img->input;
    EXPECT_EQ(st[gwStationRegister("map_version")], GW_MAP_VERSION);
    EXPECT_EQ(st[gwStationRegister("link_state")], GW_LINK_RUNNING);
    // Wide values: high word first.
    const uint16_t cycles[4] = {1, 2, 3, 4};
    EXPECT_EQ(memcmp(st + gwStationRegister("cycles"), cycles, sizeof cycles), 0);
    EXPECT_EQ(gwGetU32(st + gwStationRegister("period_p50_us")), 2345u);
    EXPECT_EQ(gwGetU32(st + gwStationRegister("period_p99_us")), 9000u);
    EXPECT_EQ(gwGetU32(st + gwStationRegister("events")), 70000u);
    EXPECT_EQ(st[gwStationRegister("events")], 1); // 70000 = 0x0001'1170
    EXPECT_EQ(st[gwStationRegister("nodes_present")], 3);
    EXPECT_EQ(st[gwStationRegister("eau_count")], 2);
    EXPECT_EQ(st[gwStationRegister("ccu_count")], 3);
    EXPECT_EQ(st[gwStationRegister("pt_ratio")], 281);
    EXPECT_EQ(st[gwStationRegister("ct_ratio")], 7);
    EXPECT_EQ(st[gwStationRegister("eau_base")], GW_EAU_BASE);
    EXPECT_EQ(st[gwStationRegister("ccu_stride")], GW_CCU_STRIDE);
    // Blocks the station does not have.
    EXPECT_EQ(img->input[gwEauRegister(2, "address")], NODE_ADDRESS_EMPTY);
    EXPECT_EQ(img->input[gwEauRegister(15, "present")], 0);
    EXPECT_EQ(img->input[gwCcuRegister(63, "address")], NODE_ADDRESS_EMPTY);
    delete img;
}

TEST(GatewayImage, EauRawWordsAndFloatsAreUnits)
{
    Station s;
    GatewayImage* img = new GatewayImage();
    ASSERT_EQ(gatewayImageFill(&s.in, img), 1);
    Unit unit(281, 7);
    for (int i = 0; i < 2; i++) {
        const sEAUAI a = s.eau[i].recvFromAi;
        const uint16_t* in = img->input;
        EXPECT_EQ(in[gwEauRegister(i, "address")], s.eau[i].address);
        EXPECT_EQ(in[gwEauRegister(i, "present")], s.eauPresent[i] ? 1 : 0);
        EXPECT_EQ(gwGetU32(in + gwEauRegister(i, "age_cycles")), s.eauAge[i]);
        EXPECT_EQ(in[gwEauRegister(i, "eau_status")], a.status.value);
        EXPECT_EQ(static_cast<int16_t>(in[gwEauRegister(i, "active_power_raw")]), a.active_power);
        EXPECT_EQ(in[gwEauRegister(i, "voltage_b_raw")], a.effective_voltage_b);
        const std::tuple<const char*, float> floats[] = {
            {"active_power_kw", unit.getPower(a.active_power, 1000, true)},
            {"reactive_power_kvar", unit.getPower(a.reactive_power, 1000, true)},
            {"frequency_hz", 2.0f * unit.getFrequency(a.frequency)},
            {"transient_voltage_kv", unit.getVoltage(a.transient_voltage, 1000)},
            {"voltage_a_kv", unit.getVoltage(a.effective_voltage_a, 1000)},
            {"voltage_b_kv", unit.getVoltage(a.effective_voltage_b, 1000)},
            {"voltage_c_kv", unit.getVoltage(a.effective_voltage_c, 1000)},
        };
        for (const auto& [name, want] : floats) {
            // Bit for bit, and high word first on the wire.
            const uint16_t* r = in + gwEauRegister(i, name);
            EXPECT_EQ(gwGetU32(r), bits(want)) << name;
            EXPECT_EQ(r[0], bits(want) >> 16) << name;
        }
    }
    // 59821 x 281 rounds in single precision first (see Unit).
    EXPECT_EQ(gwGetF32(img->input + gwEauRegister(0, "voltage_b_kv")), unit.getVoltage(59821, 1000));
    delete img;
}

TEST(GatewayImage, PcsWordsAndLimits)
{
    Station s;
    GatewayImage* img = new GatewayImage();
    ASSERT_EQ(gatewayImageFill(&s.in, img), 1);
    EXPECT_EQ(img->input[gwCcuRegister(1, "address")], 102);
    EXPECT_EQ(img->input[gwCcuRegister(2, "present")], 0);
    EXPECT_EQ(gwGetU32(img->input + gwCcuRegister(2, "age_cycles")), 99u);
    EXPECT_EQ(static_cast<int16_t>(img->input[gwPcsRegister(2, 3, "active_power")]), -30);
    EXPECT_EQ(img->input[gwPcsRegister(2, 3, "max_discharge")], 40);
    EXPECT_EQ(static_cast<int16_t>(img->input[gwPcsRegister(2, 3, "set_active")]), 23);
    EXPECT_EQ(static_cast<int16_t>(img->input[gwPcsRegister(2, 3, "readback_active")]), 22);
    EXPECT_EQ(static_cast<int16_t>(img->input[gwPcsRegister(2, 3, "readback_reactive")]), -2);
    const GatewayPcsLimit& l = img->limit[2 * CCU_PCS_NUMBER + 3];
    EXPECT_EQ(l.activeMin, -250); // 100 % charge of 250 kW
    EXPECT_EQ(l.activeMax, 100);  // 40 % discharge
    EXPECT_EQ(l.reactiveMax, 125);
    delete img;
}

TEST(GatewayImage, CountsOutOfRangeLeaveAnEmptyImage)
{
    Station s;
    GatewayImage* img = new GatewayImage();
    s.in.ccuCount = GW_CCU_BLOCKS + 1;
    EXPECT_EQ(gatewayImageFill(&s.in, img), -1);
    EXPECT_EQ(img->ccuCount, 0);
    EXPECT_EQ(img->input[gwEauRegister(0, "address")], NODE_ADDRESS_EMPTY);
    EXPECT_EQ(img->input[gwStationRegister("map_version")], GW_MAP_VERSION);
    delete img;
}

TEST(GatewayQueue, BoundedAndAppliedTogether)
{
    GatewayWriteQueue* q = new GatewayWriteQueue();
    GatewayWrite* w = new GatewayWrite();
    w->count = 2;
    w->reason = GW_WRITE_MASTER;
    w->item[0] = {1, 2, GW_APPLY_ACTIVE | GW_APPLY_REACTIVE, 50, -20};
    w->item[1] = {0, 0, GW_APPLY_REACTIVE, 999, 7};
    for (int i = 0; i < GW_QUEUE_DEPTH; i++) {
        w->sequence = static_cast<uint32_t>(i + 1);
        ASSERT_EQ(q->push(w), 1);
    }
    EXPECT_EQ(q->push(w), -1);
    GatewayWrite* out = new GatewayWrite();
    ASSERT_EQ(q->pop(out), 1);
    EXPECT_EQ(out->sequence, 1u);
    ASSERT_EQ(out->count, 2);

    sCCU ccu[2];
    memset(ccu, 0, sizeof ccu);
    ccu[0].sendToAo.pcs[0] = {11, 12};
    sCCU* ptr[2] = {&ccu[0], &ccu[1]};
    EXPECT_EQ(gatewayApplyWrite(out, ptr, 2), 2);
    EXPECT_EQ(ccu[1].sendToAo.pcs[2].active_power_settings, 50);
    EXPECT_EQ(ccu[1].sendToAo.pcs[2].reactive_power_settings, -20);
    EXPECT_EQ(ccu[0].sendToAo.pcs[0].active_power_settings, 11); // not asked for
    EXPECT_EQ(ccu[0].sendToAo.pcs[0].reactive_power_settings, 7);
    EXPECT_EQ(gatewayApplyWrite(out, ptr, 1), 1); // CCU 1 beyond the count: skipped
    while (q->pop(out) > 0) {
    }
    EXPECT_EQ(q->size(), 0);
    delete out;
    delete w;
    delete q;
}

TEST(GatewaySettings, ParseAllowAndListen)
{
    // Each entry, and a peer inside its network and one outside (as a
    // dual-stack socket gives them: IPv4 peers mapped).
    struct Case {
        const char* text;
        int result;
        const char* inside;
        const char* outside;
    };
    const Case allow[] = {
        {"127.0.0.1", 1, "127.0.0.1", "127.0.0.2"},
        {"10.1.2.3/8", 1, "10.200.0.1", "11.0.0.1"},
        {"0.0.0.0/0", 1, "192.0.2.1", "2001:db8::1"},
        {"192.168.1.0/23", 1, "192.168.0.7", "192.168.2.1"},
        {"::1", 1, "::1", "::2"},
        {"[::1]", 1, "::1", "127.0.0.1"},
        {"fd00::/8", 1, "fd12:3456::1", "fe80::1"},
        {"2001:db8::/33", 1, "2001:db8:7fff::1", "2001:db8:8000::1"},
        {"::/0", 1, "10.0.0.1", nullptr},
        {"any", 1, "2001:db8::1", nullptr},
        {"::ffff:10.0.0.0/104", 1, "10.9.9.9", "11.0.0.1"},
        {"10.0.0.0/33", -1, nullptr, nullptr},
        {"fd00::/129", -1, nullptr, nullptr},
        {"10.0.0/8", -1, nullptr, nullptr},
        {"host/24", -1, nullptr, nullptr},
        {"10.0.0.1/", -1, nullptr, nullptr},
        {"", -1, nullptr, nullptr},
    };
    auto addr16 = [](const char* text) {
        std::array<uint8_t, 16> a{};
        in_addr v4;
        if (inet_pton(AF_INET, text, &v4) == 1) {
            a[10] = a[11] = 0xFF;
            memcpy(a.data() + 12, &v4, 4);
        } else {
            EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
        }
        return a;
    };
    for (const Case& c : allow) {
        GatewayAllow a{};
        std::string err;
        EXPECT_EQ(gatewayParseAllow(c.text, &a, &err), c.result) << c.text;
        if (c.result == 1) {
            EXPECT_TRUE(gatewayAllowMatches(a, addr16(c.inside).data())) << c.text << " " << c.inside;
            if (c.outside) {
                EXPECT_FALSE(gatewayAllowMatches(a, addr16(c.outside).data())) << c.text << " " << c.outside;
            }
        } else {
            EXPECT_NE(err.find(c.text), std::string::npos) << err;
        }
    }
    // The address alone leaves the port -1: the caller fills it in.
    const std::tuple<const char*, int, const char*, int> listen[] = {
        {"127.0.0.1:502", 1, "127.0.0.1", 502}, {"0.0.0.0:0", 1, "0.0.0.0", 0},   {":502", -1, "", 0},
        {"127.0.0.1", 1, "127.0.0.1", -1},     {"127.0.0.1:65536", -1, "", 0},   {"localhost:502", -1, "", 0},
        {"[::1]:1502", 1, "::1", 1502},        {"[::]:0", 1, "::", 0},          {"::1", 1, "::1", -1},
        {"[fd00::5]", 1, "fd00::5", -1},       {"[::1]502", -1, "", 0},         {"[::1:502", -1, "", 0},
        {"127.0.0.1:", -1, "", 0},             {"", -1, "", 0},
    };
    for (const auto& [text, result, addr, port] : listen) {
        std::string a, err;
        int p = -1;
        EXPECT_EQ(gatewayParseListen(text, &a, &p, &err), result) << text;
        if (result == 1) {
            EXPECT_EQ(a, addr);
            EXPECT_EQ(p, port);
        }
    }
    const std::pair<const char*, bool> loopback[] = {
        {"127.0.0.1", true}, {"127.3.4.5", true}, {"::1", true},       {"::ffff:127.0.0.1", true},
        {"0.0.0.0", false},  {"::", false},       {"10.0.0.1", false}, {"fd00::1", false},
    };
    for (const auto& [text, want] : loopback) {
        EXPECT_EQ(gatewayIsLoopback(text), want) << text;
    }
}

TEST(GatewayServer, StartRefusesWhatItCannotServe)
{
    GatewayConfig c;
    ModbusGateway g;
    EXPECT_EQ(g.start(c), -1); // no address: the operator chooses one
    c.address = "127.0.0.1";
    c.port = 0;
    EXPECT_EQ(g.start(c), -1); // no sink and not read-only
    EXPECT_NE(std::string(g.error()).find("sink"), std::string::npos);
    c.readOnly = true;
    c.watchdogSeconds = 0;
    EXPECT_EQ(g.start(c), -1);
    c.watchdogSeconds = 1;
    ASSERT_EQ(g.start(c), 1) << g.error();
    EXPECT_GT(g.port(), 0);
    g.stop();
    g.stop();
}

// A raw client of the gateway on 127.0.0.1 (from para_source when given).
int connectTo(int para_port, const char* para_source = nullptr)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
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

// Until para_done() holds, for at most 10 s.
template <typename F> bool pollUntil(F para_done)
{
    for (int i = 0; i < 2000; i++) {
        if (para_done()) {
            return true;
        }
        usleep(5000);
    }
    return para_done();
}

// Every way a client is let go is counted, each in its own counter.
TEST(GatewayServer, EveryClosedClientIsCounted)
{
    GatewayConfig c;
    c.address = "127.0.0.1";
    c.port = 0;
    c.readOnly = true;
    c.maxClients = 2;
    c.requestTimeoutMs = 50;
    c.idleTimeoutMs = 400;
    GatewayAllow local{};
    std::string err;
    ASSERT_EQ(gatewayParseAllow("127.0.0.0/30", &local, &err), 1);
    c.allow.push_back(local);
    ModbusGateway g;
    ASSERT_EQ(g.start(c), 1) << g.error();
    GatewayCounters n;
    auto counted = [&](uint64_t GatewayCounters::*field, uint64_t want) {
        return pollUntil([&] {
            g.counters(&n);
            return n.*field == want;
        });
    };
    // Half a request: closed at its deadline.
    const int half = connectTo(g.port());
    const uint8_t head[3] = {0, 1, 0};
    ASSERT_EQ(send(half, head, sizeof head, 0), 3);
    EXPECT_TRUE(counted(&GatewayCounters::deadlineClosed, 1));
    // Three silent clients in a table of two: the first is pushed out for the
    // third, the other two go at the idle bound.
    const int quiet[3] = {connectTo(g.port()), connectTo(g.port()), connectTo(g.port())};
    EXPECT_TRUE(counted(&GatewayCounters::evicted, 1));
    EXPECT_TRUE(counted(&GatewayCounters::idleClosed, 2));
    // Not on the allow list.
    const int stranger = connectTo(g.port(), "127.0.0.9");
    EXPECT_TRUE(counted(&GatewayCounters::refused, 1));
    g.counters(&n);
    EXPECT_EQ(n.connections, 4u);
    EXPECT_EQ(n.clients, 0u);
    EXPECT_EQ((n.deadlineClosed + n.evicted + n.idleClosed + n.refused), 5u);
    for (int fd : {half, quiet[0], quiet[1], quiet[2], stranger}) {
        close(fd);
    }
    g.stop();
}

// --- the documentation ----------------------------------------------------------

const char* typeName(int para_type)
{
    static const char* const names[] = {"u16", "i16", "u32", "u64", "f32"};
    return names[para_type];
}

std::string trim(const std::string& s)
{
    const size_t a = s.find_first_not_of(" `");
    const size_t b = s.find_last_not_of(" `");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

std::vector<std::string> cells(const std::string& line)
{
    std::vector<std::string> out;
    std::stringstream ss(line.substr(1));
    std::string cell;
    while (std::getline(ss, cell, '|')) {
        out.push_back(trim(cell));
    }
    return out;
}

TEST(GatewayMapDoc, TablesAgreeWithTheCode)
{
    std::ifstream doc(VEXA_MAP_DOC);
    ASSERT_TRUE(doc) << VEXA_MAP_DOC;
    const std::map<std::string, int> headings = {
        {"## Station block", GW_BLOCK_STATION}, {"## EAU block", GW_BLOCK_EAU},
        {"## CCU block", GW_BLOCK_CCU},         {"## PCS sub-block", GW_BLOCK_PCS},
        {"## Control block", GW_BLOCK_CONTROL}, {"## Set-point block", GW_BLOCK_SETPOINT},
    };
    const std::map<std::string, std::tuple<int, int, int>> layout = {
        {"Station block", {GW_STATION_BASE, GW_STATION_SIZE, 1}},
        {"EAU block", {GW_EAU_BASE, GW_EAU_STRIDE, GW_EAU_BLOCKS}},
        {"CCU block", {GW_CCU_BASE, GW_CCU_STRIDE, GW_CCU_BLOCKS}},
        {"PCS sub-block", {GW_PCS_OFFSET, GW_PCS_STRIDE, CCU_PCS_NUMBER}},
        {"Control block", {GW_CONTROL_BASE, GW_CONTROL_SIZE, 1}},
        {"Set-point block", {GW_SETPOINT_BASE, GW_SETPOINT_STRIDE, GW_SETPOINT_BLOCKS}},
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

} // namespace
