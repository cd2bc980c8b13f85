// The station's Prometheus metrics on snapshots made up in the test: the
// cycle period histogram's buckets counted exactly from the link's own bins,
// the state as one series per value, a node that left shown as gone with its
// old values left out. The real program's output is checked by promtool and
// a Prometheus server in tests/metrics/test_station_prometheus.py.
#include <gtest/gtest.h>

#include <stdio.h>

#include <memory>
#include <sstream>
#include <string>

#include <vexa/set_point.h>
#include <vexa/station_metrics.h>
#include <vexa/station_view.h>

namespace {

// The value of the one line that starts with para_series followed by a space.
std::string value(const std::string& para_text, const std::string& para_series)
{
    std::istringstream is(para_text);
    for (std::string l; std::getline(is, l);) {
        if (l.compare(0, para_series.size() + 1, para_series + " ") == 0) {
            return l.substr(para_series.size() + 1);
        }
    }
    return "(none)";
}

std::unique_ptr<LinkSnapshot> station()
{
    auto s = std::make_unique<LinkSnapshot>();
    s->ptRatio = 100;
    s->ctRatio = 200;
    s->health.present = true;
    s->health.state = LINK_DEGRADED;
    s->eauCount = 2;
    s->eau[0].address = 1;
    s->eau[0].listed = true;
    s->eau[0].stale = false;
    s->eau[0].why = NODE_FRESH;
    s->eau[0].ageMs = 4;
    s->eau[1].address = 2;
    s->eau[1].listed = false; // left the bus 1.5 s ago
    s->eau[1].why = NODE_NOT_LISTED;
    s->eau[1].ageMs = 1500;
    s->ccuCount = 1;
    SnapshotCcu& c = s->ccu[0];
    c.address = 103;
    c.listed = true;
    c.stale = false;
    c.why = NODE_FRESH;
    c.ageMs = SNAPSHOT_AGE_MS_NEVER;
    for (int k = 0; k < 2; k++) {
        c.record.cfg.pcs_address[k] = static_cast<uint16_t>(1031 + k);
        c.record.cfg.pcs_enable[k] = 1;
    }
    c.record.cfg.pcs_address[2] = PCS_SLOT_EMPTY_ADDRESS;
    c.record.cfg.pcs_address[3] = PCS_SLOT_EMPTY_ADDRESS;
    c.record.recvFromAi.pcs[1].status = 0x0011; // running, fault
    c.record.recvFromAi.pcs[1].active_power = -120;
    c.record.sendToAo.pcs[1].active_power_settings = 250;
    return s;
}

std::string format(const LinkSnapshot& para_snap)
{
    PromText t;
    StationMetricsInfo info;
    info.processStartSeconds = 1700000000.5;
    EXPECT_EQ(formatStationMetrics(para_snap, info, &t), 1) << t.error();
    return t.text();
}

TEST(StationMetrics, CyclePeriodBucketsCountExactlyFromTheLinksBins)
{
    auto s = station();
    // Periods and how many: on either side of the 2.097152 ms bound (a
    // bucket counts the periods below it), one far beyond the last bound,
    // and one in the link's open-ended bin.
    const struct {
        int64_t ns;
        uint64_t n;
    } periods[]
        = { { 2000000, 3 }, { 2097151, 2 }, { 2097152, 5 }, { 2700000, 7 }, { 5000000000, 1 }, { 40000000000, 1 } };
    for (const auto& p : periods) {
        s->stats.periodHistogram[statPeriodBin(p.ns)] += p.n;
        s->stats.periods += p.n;
    }
    s->stats.maxPeriodNs = 40000000000;
    const std::string text = format(*s);
    const struct {
        const char* le;
        const char* count;
    } want[] = {
        { "0.001835008", "0" },
        { "0.002097152", "5" },
        { "0.00262144", "10" },
        { "0.003145728", "17" },
        { "4.294967296", "17" },
        { "+Inf", "19" },
    };
    for (const auto& w : want) {
        EXPECT_EQ(value(text, std::string("vexa_link_cycle_period_seconds_bucket{le=\"") + w.le + "\"}"), w.count)
            << w.le;
    }
    EXPECT_EQ(value(text, "vexa_link_cycle_period_seconds_count"), "19");
    // The sum from the bins' middles, the open bin's period at the longest seen.
    const double sum = std::stod(value(text, "vexa_link_cycle_period_seconds_sum"));
    const double exact = 3 * 0.002 + 2 * 0.002097151 + 5 * 0.002097152 + 7 * 0.0027 + 5 + 40;
    EXPECT_NEAR(sum, exact, exact * 0.01);
}

TEST(StationMetrics, StateNodesAndPcsAsTheSnapshotTellsThem)
{
    auto s = station();
    const std::string text = format(*s);
    EXPECT_EQ(value(text, "vexa_link_state{state=\"degraded\"}"), "1");
    EXPECT_EQ(value(text, "vexa_link_state{state=\"up\"}"), "0");
    EXPECT_EQ(value(text, "process_start_time_seconds"), "1700000000.5");
    // The node that left: gone and stale, its age still told, its old
    // measurements left out.
    EXPECT_EQ(value(text, "vexa_node_present{kind=\"eau\",address=\"2\"}"), "0");
    EXPECT_EQ(value(text, "vexa_node_stale{kind=\"eau\",address=\"2\"}"), "1");
    EXPECT_EQ(value(text, "vexa_node_data_age_seconds{kind=\"eau\",address=\"2\"}"), "1.5");
    EXPECT_EQ(value(text, "vexa_eau_active_power_watts{address=\"2\"}"), "(none)");
    EXPECT_EQ(value(text, "vexa_node_present{kind=\"eau\",address=\"1\"}"), "1");
    EXPECT_EQ(value(text, "vexa_eau_active_power_watts{address=\"1\"}"), "0");
    // A node that never had data has no age.
    EXPECT_EQ(value(text, "vexa_node_data_age_seconds{kind=\"ccu\",address=\"103\"}"), "(none)");
    // kW words as watts; the slots without a converter have no series. The
    // slot label counts from 1, as the converter's name (converter_name.h).
    EXPECT_EQ(value(text, "vexa_pcs_active_power_watts{ccu=\"103\",pcs=\"2\"}"), "-120000");
    EXPECT_EQ(value(text, "vexa_pcs_active_power_setpoint_watts{ccu=\"103\",pcs=\"2\"}"), "250000");
    EXPECT_EQ(value(text, "vexa_pcs_status_bit{ccu=\"103\",pcs=\"2\",bit=\"fault\"}"), "1");
    EXPECT_EQ(value(text, "vexa_pcs_status_bit{ccu=\"103\",pcs=\"1\",bit=\"fault\"}"), "0");
    EXPECT_EQ(text.find("pcs=\"3\""), std::string::npos);
    // The CCU's data gone old: its measurements leave, the set points stay.
    s->ccu[0].stale = true;
    const std::string old = format(*s);
    EXPECT_EQ(value(old, "vexa_pcs_status_bit{ccu=\"103\",pcs=\"2\",bit=\"fault\"}"), "(none)");
    EXPECT_EQ(value(old, "vexa_pcs_active_power_setpoint_watts{ccu=\"103\",pcs=\"2\"}"), "250000");
    // Without a gateway or a capture, none of their families.
    EXPECT_EQ(text.find("vexa_gateway_"), std::string::npos);
    EXPECT_EQ(text.find("vexa_capture_"), std::string::npos);
}

TEST(StationMetrics, EveryOutputFailingAndLostByName)
{
    auto s = station();
    EXPECT_EQ(format(*s).find("vexa_output_"), std::string::npos) << "no board, no outputs";
    SnapshotOutputs& o = s->outputs;
    o.present = true;
    o.count = 2;
    snprintf(o.out[0].name, OUTPUT_NAME_MAX, "metrics");
    o.out[0].state = OUTPUT_FAILING;
    o.out[0].lost = 3;
    snprintf(o.out[1].name, OUTPUT_NAME_MAX, "mqtt");
    o.out[1].lost = 17;
    const std::string text = format(*s);
    EXPECT_EQ(value(text, "vexa_output_failing{output=\"metrics\"}"), "1");
    EXPECT_EQ(value(text, "vexa_output_failing{output=\"mqtt\"}"), "0");
    EXPECT_EQ(value(text, "vexa_output_lost_total{output=\"metrics\"}"), "3");
    EXPECT_EQ(value(text, "vexa_output_lost_total{output=\"mqtt\"}"), "17");
    EXPECT_NE(text.find("# TYPE vexa_output_lost_total counter\n"), std::string::npos);
}

TEST(StationMetrics, DispatchFiguresAsTheSupervisorHoldsThem)
{
    auto s = station();
    // Without a supervisor's set-point state, no station family.
    EXPECT_EQ(format(*s).find("vexa_station_"), std::string::npos);
    SnapshotSetPoints& p = s->setPoints;
    p.present = true;
    p.enable = 0;
    p.mode = DISPATCH_STATION;
    p.stationActive = -300;
    p.stationReactive = 40;
    p.totals = { 2, 1, 125, -7, 250, 180, 100 };
    p.ratedActive = 1000;
    p.ratedReactive = 400;
    p.pcsRatedActive = 250;
    p.pcsRatedReactive = 100;
    const std::string text = format(*s);
    const struct {
        const char* series;
        const char* want;
    } cases[] = {
        { "vexa_station_enable", "0" },
        { "vexa_station_dispatch_mode{mode=\"station\"}", "1" },
        { "vexa_station_dispatch_mode{mode=\"per-pcs\"}", "0" },
        { "vexa_station_active_power_setpoint_watts", "-300000" },
        { "vexa_station_reactive_power_setpoint_vars", "40000" },
        { "vexa_station_active_power_watts", "125000" },
        { "vexa_station_reactive_power_vars", "-7000" },
        { "vexa_station_available_discharge_watts", "250000" },
        { "vexa_station_available_charge_watts", "180000" },
        { "vexa_station_available_reactive_vars", "100000" },
        { "vexa_station_rated_active_power_watts", "1000000" },
        { "vexa_station_rated_reactive_power_vars", "400000" },
        { "vexa_station_pcs_rated_active_power_watts", "250000" },
        { "vexa_station_pcs_rated_reactive_power_vars", "100000" },
        { "vexa_station_pcs{standing=\"in_service\"}", "2" },
        { "vexa_station_pcs{standing=\"available\"}", "1" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(value(text, c.series), c.want) << c.series;
    }
}

} // namespace
