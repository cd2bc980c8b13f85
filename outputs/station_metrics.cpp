// The station as Prometheus metrics (see station_metrics.h).
#include <vexa/station_metrics.h>

#include <stdio.h>
#include <string.h>

#include "view_text.h"
#include <vexa/TransmitWire.h>
#include <vexa/set_point.h>
#include <vexa/sim_faults.h>
#include <vexa/station_view.h>
#include <vexa/status_bits.h>
#include <vexa/uint.h>
#include <vexa/vexa_version.h>

namespace {

// The bounds: octaves from 2^17 ns, every bin edge of the link's histogram
// (1/64 octave) over [2^20, 2^23) ns, quarter octaves to 2^25 ns, octaves
// beyond.
struct PeriodBuckets {
    // The zero initialiser matters twice: a constexpr constructor may need every member
    // initialised, and a slot the loops leave out stays 0, which the assertion on the last entry
    // then catches.
    int64_t ns[STATION_PERIOD_BUCKETS] = {};
    // Runs at compile time, because kPeriodBuckets is constexpr. The loops append through one
    // index n, so the bounds come out ascending, which linkFamilies relies on when it walks them
    // once alongside the histogram's bins. With 64 sub-bins the loops give 3 + 192 + 8 + 5 = 208
    // bounds; a write past the array would not compile.
    constexpr PeriodBuckets()
    {
        int n = 0;
        for (int e = 17; e < 20; e++) {
            ns[n++] = int64_t { 1 } << e;
        }
        for (int e = 20; e < 23; e++) {
            // The sub-bins count from 1, so these are the bins' upper edges, and the last one
            // closes the octave without the next repeating it. With 64 sub-bins at e = 20, the
            // first is 65 << 14 = 1064960 ns and the last 128 << 14 = 2^21 ns. The edges have to
            // follow the link's histogram, or the bucket counts are no longer exact.
            for (int sub = 1; sub <= STAT_HISTOGRAM_SUB_BINS; sub++) {
                ns[n++] = (int64_t { STAT_HISTOGRAM_SUB_BINS } + sub) << (e - STAT_HISTOGRAM_SUB_BITS);
            }
        }
        for (int e = 23; e < 25; e++) {
            // Four linear steps to the octave: for e = 23 they are 5, 6, 7 and 8 times 2^21 ns,
            // which is 10485760, 12582912, 14680064 and 16777216 ns. The fourth is 2^24, where the
            // next octave takes over.
            for (int q = 1; q <= 4; q++) {
                ns[n++] = (int64_t { 4 } + q) << (e - 2);
            }
        }
        // The tail is coarse: 2^29 and 2^31 are left out, and the last bound is 2^32 ns, about 4.3
        // s. Longer periods show only in the histogram's total count.
        for (int e : { 26, 27, 28, 30, 32 }) {
            ns[n++] = int64_t { 1 } << e;
        }
    }
};
constexpr PeriodBuckets kPeriodBuckets;
// Checks that the loops and STATION_PERIOD_BUCKETS agree. If the constant is raised without
// another bound, the last entry is 0 and the build stops here. A change to the last bound has to
// be made here too.
static_assert(kPeriodBuckets.ns[STATION_PERIOD_BUCKETS - 1] == int64_t { 1 } << 32, "every bound filled");

} // namespace

// Points into the constexpr table, which has static storage, so the pointer holds for the whole
// run. It carries no length: readers have to stop at STATION_PERIOD_BUCKETS.
const int64_t* const kStationPeriodBucketNs = kPeriodBuckets.ns;

namespace {

// A label value of a number, kept on the caller's stack.
struct Num {
    // Room for any 64-bit value: the longest, -9223372036854775808, takes 20 characters and its
    // NUL.
    char text[24];
    explicit Num(long long para_value) { snprintf(text, sizeof text, "%lld", para_value); }
    // The view points into this object's own text, so it must not outlive the Num. A Num made
    // inside a sample() argument list lives until that whole statement ends, which covers the
    // call.
    operator std::string_view() const { return text; }
};

// The position is the index into framesSent, framesRead, framesAccepted, transferErrors and the
// first index of rejected. If STAT_FRAME_KINDS grows without a name here, the new entry is a null
// pointer, which must not become a label value.
const char* const kFrameKinds[STAT_FRAME_KINDS] = { "control", "management", "data" };
// Pairs by position with the second index of the rejected counts, so a new check needs its name at
// the same place.
const char* const kChecks[STAT_CHECKS] = { "head", "frame_number", "heartbeat", "length", "crc" };

void linkFamilies(const LinkSnapshot& s, PromText* t)
{
    const TransmitStats& st = s.stats;
    // The state needs the health block; the counters further down come from the link's own
    // statistics and are written with or without it.
    if (s.health.present) {
        t->family("vexa_link_state", PROM_GAUGE,
            "The link's state: 1 for the current one (starting, up, degraded, down, stopped).");
        // Writes a sample for each state, one at 1 and the others at 0. When the link changes
        // state, the series of the state it left falls to 0 instead of ending, so alerts can
        // compare against it.
        for (int k = 0; k < LINK_STATES; k++) {
            const LinkState state = static_cast<LinkState>(k);
            t->sample({ { "state", linkStateName(state) } }, uint64_t { s.health.state == state });
        }
        t->family("vexa_link_state_change_timestamp_seconds", PROM_GAUGE, "When the link entered its current state.");
        t->sample({}, static_cast<double>(s.health.sinceWall.tv_sec) + s.health.sinceWall.tv_nsec / 1e9);
    }
    t->family("vexa_link_cycles_total", PROM_COUNTER, "Link cycles completed.");
    t->sample({}, st.cycles);

    // The link's own log-linear histogram, summed into the exposition's
    // buckets at bin edges: exact counts. The sum is taken at each bin's
    // middle (a bin is at most 1.6 % wide), the open-ended bin's periods at
    // the longest period seen.
    PromBucket buckets[STATION_PERIOD_BUCKETS];
    // Counts the periods in all bins passed so far. The exposition format wants cumulative
    // buckets, so this running count goes into them as it is.
    uint64_t below = 0;
    double sumNs = 0;
    // The next bound still to be given a bucket. Bins and bounds both ascend, so one pass over the
    // bins is enough and this index never goes back.
    int next = 0;
    // The last bin is left out because it has no upper edge; it is added after the loop.
    for (int b = 0; b < STAT_HISTOGRAM_BINS - 1; b++) {
        const uint64_t n = st.periodHistogram[b];
        const int64_t upper = statBinUpperNs(b);
        const int64_t lower = b == 0 ? 0 : statBinUpperNs(b - 1);
        below += n;
        // Three periods in the bin from 1048576 to 1064960 ns add 3 x 1056768 = 3170304 ns. The
        // sum is therefore an estimate, while the counts are exact. It is a double because the
        // middle of a bin need not be a whole number of nanoseconds.
        sumNs += static_cast<double>(n) * (static_cast<double>(lower) + static_cast<double>(upper)) / 2;
        // A loop and not a single test, since a wide bin may close more than one bound. The bin's
        // own count must be in the running count before this point: a bound equal to the bin's
        // upper edge covers the whole bin.
        while (next < STATION_PERIOD_BUCKETS && kStationPeriodBucketNs[next] <= upper) {
            buckets[next] = { static_cast<double>(kStationPeriodBucketNs[next]) / 1e9, below };
            next++;
        }
    }
    // Periods in the open-ended bin are above every closed bin, so no finite bucket holds them.
    // They enter through the total count alone, which is what the +Inf bucket has to equal.
    const uint64_t open = st.periodHistogram[STAT_HISTOGRAM_BINS - 1];
    // Taking the longest period for all of them can only overstate their part of the sum, never
    // understate it.
    sumNs += static_cast<double>(open) * static_cast<double>(st.maxPeriodNs);
    t->family("vexa_link_cycle_period_seconds", PROM_HISTOGRAM,
        "Start of one link cycle to the start of the next (a bucket counts the periods below its bound).");
    // Passes the first "next" buckets, the ones that were filled. A bound above the last closed
    // bin never gets a count, so it is left out rather than given a wrong one.
    t->histogram({}, { buckets, static_cast<size_t>(next) }, sumNs / 1e9, below + open);
    t->family("vexa_link_cycle_floor_seconds", PROM_GAUGE,
        "The shortest cycle the link's pauses allow with the last data phase's passes.");
    // The picture may be built in this scratch object, so a reference into the picture must not be
    // used after the scratch is gone. The other functions here that ask for the picture keep a
    // scratch of their own for the same reason.
    StationPicture scratch;
    t->sample({}, stationPicture(s, &scratch).floorMs / 1e3);
    t->family("vexa_link_cycle_busy_seconds", PROM_GAUGE, "The last cycle's time outside the pauses.");
    t->sample({}, static_cast<double>(st.lastBusyNs) / 1e9);

    t->family("vexa_link_frames_sent_total", PROM_COUNTER, "Requests written to the co-processor, by exchange.");
    for (int k = 0; k < STAT_FRAME_KINDS; k++) {
        t->sample({ { "exchange", kFrameKinds[k] } }, st.framesSent[k]);
    }
    t->family("vexa_link_frames_read_total", PROM_COUNTER, "Replies read, accepted and refused, by exchange.");
    for (int k = 0; k < STAT_FRAME_KINDS; k++) {
        t->sample({ { "exchange", kFrameKinds[k] } }, st.framesRead[k]);
    }
    t->family("vexa_link_frames_accepted_total", PROM_COUNTER, "Replies that passed every check, by exchange.");
    for (int k = 0; k < STAT_FRAME_KINDS; k++) {
        t->sample({ { "exchange", kFrameKinds[k] } }, st.framesAccepted[k]);
    }
    t->family(
        "vexa_link_frames_refused_total", PROM_COUNTER, "Replies refused, by exchange and the check they failed.");
    // Writes every pair of exchange and check, zeros included. A counter that starts at 0 lets a
    // query see its first increase; a series that appeared only with the first refusal would hide
    // it.
    for (int k = 0; k < STAT_FRAME_KINDS; k++) {
        for (int c = 0; c < STAT_CHECKS; c++) {
            t->sample({ { "exchange", kFrameKinds[k] }, { "check", kChecks[c] } }, st.rejected[k][c]);
        }
    }
    t->family("vexa_link_transfer_errors_total", PROM_COUNTER, "Transfers the SPI driver failed, by exchange.");
    for (int k = 0; k < STAT_FRAME_KINDS; k++) {
        t->sample({ { "exchange", kFrameKinds[k] } }, st.transferErrors[k]);
    }
    t->family("vexa_link_transfer_errors_in_row", PROM_GAUGE, "Transfers failed in a row, 0 once one went through.");
    // A gauge, unlike the totals around it, because the run of failures goes back to 0.
    t->sample({}, uint64_t { st.transferErrorRun });
    t->family("vexa_link_heartbeat", PROM_GAUGE, "The co-processor's heartbeat as last accepted.");
    t->sample({}, uint64_t { s.anotherHeart });
}

// A node's presence, currency and age; the caller's values only when fresh.
void nodeQuality(const LinkSnapshot& s, const char* kind, uint16_t address, bool listed, const PictureQuality& q,
    int64_t ageMs, PromText* t, int pass)
{
    const Num a(address);
    // The pass picks the family the caller has just opened, so the case numbers have to match the
    // rows of nodeFamilies' table: 0 present, 1 stale, 2 age.
    switch (pass) {
    case 0:
        t->sample({ { "kind", kind }, { "address", a } }, uint64_t { listed });
        break;
    case 1:
        t->sample({ { "kind", kind }, { "address", a } }, uint64_t { q.stale });
        break;
    default:
        // No sample is written when the age is unknown. Writing the "never" marker as a number
        // would look like a real age in a graph or an alert. An age of 1500 ms comes out as 1.5.
        if (s.health.present && ageMs != SNAPSHOT_AGE_MS_NEVER) {
            t->sample({ { "kind", kind }, { "address", a } }, static_cast<double>(ageMs) / 1e3);
        }
        break;
    }
}

// Walks all nodes once for each family instead of writing three values for each node, because the
// exposition format wants the samples of one family together under its header.
void nodeFamilies(const LinkSnapshot& s, PromText* t)
{
    // The row number is the pass handed to nodeQuality. Reordering the rows without its cases
    // would put values under the wrong name.
    static const char* const families[3][2] = {
        { "vexa_node_present", "1 when the node table the link last took lists the node." },
        { "vexa_node_stale",
            "1 when the node's values are not current (not listed, no data yet, data old, link down)." },
        { "vexa_node_data_age_seconds", "Time since the node's data last came in an accepted data reply." },
    };
    StationPicture scratch;
    const StationPicture& pic = stationPicture(s, &scratch);
    for (int pass = 0; pass < 3; pass++) {
        t->family(families[pass][0], PROM_GAUGE, families[pass][1]);
        for (int i = 0; i < s.eauCount; i++) {
            const SnapshotEau& n = s.eau[i];
            // The picture's nodes lie in the same order as the snapshot's, so one index serves
            // both. The same holds for the CCUs below.
            nodeQuality(s, "eau", n.address, n.listed, pic.eau[i].quality, n.ageMs, t, pass);
        }
        for (int j = 0; j < s.ccuCount; j++) {
            const SnapshotCcu& n = s.ccu[j];
            nodeQuality(s, "ccu", n.address, n.listed, pic.ccu[j].quality, n.ageMs, t, pass);
        }
    }
}

// A measurement's quality label: "fresh" while current, "stale" once not
// (the last value kept); a node that never had data has no sample.
const char* measuredQuality(const PictureQuality& para_q)
{
    // A null result tells the caller to leave the sample out, so it has to be tested before it is
    // used as a label.
    return para_q.quality == QUALITY_NEVER ? nullptr : valueQualityName(para_q.quality);
}

// The EAUs' measurements, primary values through the station's PT/CT as
// the view scales them; kW and kvar given as W and var.
void eauFamilies(const LinkSnapshot& s, PromText* t)
{
    StationPicture scratch;
    const StationPicture& pic = stationPicture(s, &scratch);
    static const char* const families[2][2] = {
        { "vexa_eau_active_power_watts",
            "Active power the EAU measures at its point of connection (quality: fresh, or stale: the last value)." },
        { "vexa_eau_reactive_power_vars",
            "Reactive power the EAU measures at its point of connection (quality: fresh, or stale: the last "
            "value)." },
    };
    for (int pass = 0; pass < 2; pass++) {
        t->family(families[pass][0], PROM_GAUGE, families[pass][1]);
        // The quality is a label, so a node that goes stale continues in another series with the
        // same address. A query that must follow the node through the change has to select by
        // address and not by quality.
        for (int i = 0; i < s.eauCount; i++) {
            const SnapshotEau& n = s.eau[i];
            const char* quality = measuredQuality(pic.eau[i].quality);
            if (!quality) {
                continue;
            }
            // The conversion is left to the view's own helper, so that metrics and view cannot
            // show different values for one node.
            const viewtext::EauValues v = viewtext::eauValues(pic.eau[i]);
            t->sample({ { "address", Num(n.address) }, { "quality", quality } }, (pass == 0 ? v.p : v.q) * 1e3);
        }
    }
}

// Each PCS in service of the CCUs: set points (what the link sends), the
// measurements and status bits (what the CCU reported, when current). The
// converters' words are kW and kvar; given as W and var.
void pcsFamilies(const LinkSnapshot& s, PromText* t)
{
    // Each converter by its one name (the CCU's address and the slot, 1..4),
    // its configured PCS address an attribute.
    t->family("vexa_pcs_info", PROM_GAUGE, "Each PCS in service: 1, with its configured PCS address.");
    for (int j = 0; j < s.ccuCount; j++) {
        const SnapshotCcu& n = s.ccu[j];
        for (int k = 0; k < CCU_PCS_NUMBER; k++) {
            // The same test decides in the families below and in measuredTotals which slots count,
            // so a PCS listed here is one that the totals consider too.
            if (pcsSlotState(n.record, k) == PCS_SLOT_ENABLED) {
                // Other families carry just the ccu and pcs labels; a query joins them to this one
                // to find the configured address. The slot label here therefore has to stay equal
                // to the one made with converterSlot() further down.
                t->sample({ { "ccu", Num(n.address) }, { "pcs", Num(k + 1) },
                              { "address", Num(n.record.cfg.pcs_address[k]) } },
                    uint64_t { 1 });
            }
        }
    }
    // The order is relied on below: rows 0 to 3 match the entries of words, rows 2 and 3 are the
    // set points without a quality, and row 4 is the status word.
    static const char* const families[5][2] = {
        { "vexa_pcs_active_power_watts", "Active power the PCS reports (quality: fresh, or stale: the last value)." },
        { "vexa_pcs_reactive_power_vars",
            "Reactive power the PCS reports (quality: fresh, or stale: the last value)." },
        { "vexa_pcs_active_power_setpoint_watts", "Active power set point the link sends the PCS." },
        { "vexa_pcs_reactive_power_setpoint_vars", "Reactive power set point the link sends the PCS." },
        { "vexa_pcs_status_bit",
            "The PCS status word's named bits (running, charging, discharging, limited, fault, "
            "disabled): 1 when set (quality: fresh, or stale: the last word)." },
    };
    StationPicture scratch;
    const StationPicture& pic = stationPicture(s, &scratch);
    for (int pass = 0; pass < 5; pass++) {
        t->family(families[pass][0], PROM_GAUGE, families[pass][1]);
        for (int j = 0; j < s.ccuCount; j++) {
            const SnapshotCcu& n = s.ccu[j];
            // The measurements with their quality (none before the first
            // data); the set points are the link's own, always current.
            const char* quality = measuredQuality(pic.ccu[j].quality);
            const bool measured = pass != 2 && pass != 3;
            // Skips the CCU's measurements and status bits while it has never had data, but not
            // its set points, which are still written in passes 2 and 3.
            if (measured && !quality) {
                continue;
            }
            const Num ccu(n.address);
            for (int k = 0; k < CCU_PCS_NUMBER; k++) {
                if (pcsSlotState(n.record, k) != PCS_SLOT_ENABLED) {
                    continue;
                }
                const Num slot(converterSlot(k)); // pcs="2": the slot as every output names it
                // The two records of one slot: ai is what the CCU reported, sp is what the link
                // sends it.
                const sPCSAI& ai = n.record.recvFromAi.pcs[k];
                const sPCSAO& sp = n.record.sendToAo.pcs[k];
                const int16_t words[4]
                    = { ai.active_power, ai.reactive_power, sp.active_power_settings, sp.reactive_power_settings };
                // Passes 0 to 3 index words; pass 4 has no entry there and goes on to the status
                // bits, so this test also keeps the index in range.
                if (pass < 4) {
                    // Widened before the multiplication, so the product is formed in 64 bits. A
                    // word of -250 kW becomes -250000 W, with its sign kept.
                    const int64_t value = static_cast<int64_t>(words[pass]) * 1000;
                    if (measured) {
                        t->sample({ { "ccu", ccu }, { "pcs", slot }, { "quality", quality } }, value);
                    } else {
                        t->sample({ { "ccu", ccu }, { "pcs", slot } }, value);
                    }
                    continue;
                }
                // One sample for each named bit, set or not. With a status of 5, a bit numbered 2
                // gives (5 >> 2) & 1 = 1 and a bit numbered 1 gives 0.
                for (int b = 0; b < kPcsStatusBitCount; b++) {
                    const StatusBit& bit = kPcsStatusBits[b];
                    t->sample({ { "ccu", ccu }, { "pcs", slot }, { "bit", bit.name }, { "quality", quality } },
                        uint64_t { (ai.status >> bit.bit) & 1u });
                }
            }
        }
    }
}

// The station's dispatch as the supervisor holds it: the enable in force,
// the dispatch mode, the station set point, the totals over its PCS and the
// station file's ratings. kW and kvar given as W and var.
// The measured totals over the PCS in service with their quality: the
// supervisor's (over current data) while every CCU's data is current; else
// the last values of every PCS in service that had data, "stale"; nothing
// while none had.
struct MeasuredTotals {
    // Null means that there is nothing to show: the caller then writes no sample, and the two sums
    // must not be read as a measured 0.
    const char* quality = nullptr;
    int64_t active = 0;
    int64_t reactive = 0;
};

// Sums the last values itself while it looks at each PCS in service, then either replaces that sum
// with the supervisor's totals or labels it stale. With PCS at 100 and 200 kW on a current CCU and
// one at 50 kW on a stale CCU, the result is 350 kW, "stale".
MeasuredTotals measuredTotals(const LinkSnapshot& s, const StationTotals& para_tot)
{
    StationPicture scratch;
    const StationPicture& pic = stationPicture(s, &scratch);
    MeasuredTotals m;
    // Starts true and is cleared by the first PCS in service that is not current. With no PCS in
    // service nothing clears it, so the supervisor's totals are given as fresh.
    bool fresh = true;
    bool any = false;
    for (int j = 0; j < s.ccuCount; j++) {
        const SnapshotCcu& n = s.ccu[j];
        // The quality belongs to the CCU and holds for all its slots. It counts just where a slot
        // is in service: a stale CCU without such a slot does not make the station's total stale.
        const ValueQuality q = pic.ccu[j].quality.quality;
        for (int k = 0; k < CCU_PCS_NUMBER; k++) {
            if (pcsSlotState(n.record, k) != PCS_SLOT_ENABLED) {
                continue;
            }
            // This comes before the skip for nodes without data, so a CCU that never reported also
            // makes the total stale. The sum then covers only the others, and must not pass for
            // the whole station.
            if (q != QUALITY_FRESH) {
                fresh = false;
            }
            if (q == QUALITY_NEVER) {
                continue;
            }
            any = true;
            m.active += n.record.recvFromAi.pcs[k].active_power;
            m.reactive += n.record.recvFromAi.pcs[k].reactive_power;
        }
    }
    if (fresh) {
        // Overwrites the sum collected above, so that the fresh figure is the very one the
        // supervisor holds.
        m = { valueQualityName(QUALITY_FRESH), para_tot.measuredActive, para_tot.measuredReactive };
    } else {
        // Without a single value to add, the quality stays null and the station's measured power
        // has no sample.
        m.quality = any ? valueQualityName(QUALITY_STALE) : nullptr;
    }
    return m;
}

void stationFamilies(const LinkSnapshot& s, PromText* t)
{
    const SnapshotSetPoints& p = s.setPoints;
    // Leaves out the whole group, the measured totals included, because the totals come from the
    // same set point block.
    if (!p.present) {
        return;
    }
    t->family("vexa_station_enable", PROM_GAUGE, "The station enable in force: 0 every PCS at 0.");
    t->sample({}, int64_t { p.enable });
    t->family("vexa_station_dispatch_mode", PROM_GAUGE,
        "The dispatch mode: 1 for the current one (per-pcs: each PCS at its own set point, station: one "
        "station set point shared).");
    static const int modes[] = { DISPATCH_PER_PCS, DISPATCH_STATION };
    // Both modes get a sample, so a change of mode shows as one series falling to 0 while the
    // other rises to 1.
    for (int m : modes) {
        t->sample({ { "mode", dispatchModeName(m) } }, uint64_t { p.mode == m });
    }
    const StationTotals& tot = p.totals;
    // Pairs by position with the values in kilo below. A new row needs its value at the same place
    // there.
    static const char* const families[][2] = {
        { "vexa_station_active_power_setpoint_watts", "The station active power set point asked for (station mode)." },
        { "vexa_station_reactive_power_setpoint_vars", "The station reactive power set point asked for." },
        { "vexa_station_available_discharge_watts", "Active power the available PCS can discharge now." },
        { "vexa_station_available_charge_watts", "Active power the available PCS can charge now (positive)." },
        { "vexa_station_available_reactive_vars", "Reactive power the available PCS can give, either sign." },
        { "vexa_station_rated_active_power_watts", "The station's rated active power." },
        { "vexa_station_rated_reactive_power_vars", "The station's rated reactive power." },
        { "vexa_station_pcs_rated_active_power_watts", "Each PCS's rated active power." },
        { "vexa_station_pcs_rated_reactive_power_vars", "Each PCS's rated reactive power." },
    };
    const MeasuredTotals measured = measuredTotals(s, tot);
    t->family("vexa_station_active_power_watts", PROM_GAUGE,
        "Measured active power of the PCS in service (quality: fresh, or stale: some data not current, the "
        "last values summed).");
    // Active and reactive power share one quality, so their samples appear and disappear together.
    if (measured.quality) {
        t->sample({ { "quality", measured.quality } }, measured.active * 1000);
    }
    t->family("vexa_station_reactive_power_vars", PROM_GAUGE,
        "Measured reactive power of the PCS in service (quality: fresh, or stale: some data not current, the "
        "last values summed).");
    if (measured.quality) {
        t->sample({ { "quality", measured.quality } }, measured.reactive * 1000);
    }
    // All nine are in kW or kvar, and the loop scales them alike. A value in another unit does not
    // belong in this list.
    const int64_t kilo[] = { p.stationActive, p.stationReactive, tot.availableDischarge, tot.availableCharge,
        tot.availableReactive, p.ratedActive, p.ratedReactive, p.pcsRatedActive, p.pcsRatedReactive };
    // Compares the number of rows, not their order: two swapped values would still compile and
    // appear under each other's names.
    static_assert(sizeof kilo / sizeof kilo[0] == sizeof families / sizeof families[0]);
    for (size_t k = 0; k < sizeof kilo / sizeof kilo[0]; k++) {
        t->family(families[k][0], PROM_GAUGE, families[k][1]);
        t->sample({}, kilo[k] * 1000);
    }
    t->family("vexa_station_pcs", PROM_GAUGE,
        "PCS by standing: in service (the CCUs' pcs_enable), and of them "
        "available (data current, no fault, not disabled).");
    // The available PCS are counted in "in_service" as well, so the two samples must not be added
    // up. Their difference is the number in service but not available now.
    t->sample({ { "standing", "in_service" } }, int64_t { tot.pcsInService });
    t->sample({ { "standing", "available" } }, int64_t { tot.pcsAvailable });
}

void alarmFamilies(const LinkSnapshot& s, PromText* t)
{
    // Without the health block there is no alarm state to report. Leaving the families out keeps
    // "not known" apart from "no alarm".
    if (!s.health.present) {
        return;
    }
    StationPicture scratch;
    const PictureAlarms& a = stationPicture(s, &scratch).alarms;
    t->family("vexa_alarms_active", PROM_GAUGE, "Alarms active now, by severity.");
    // The index serves both as the severity and as the place in the picture's counts, so the two
    // have to keep the same order.
    for (int k = 0; k < 3; k++) {
        t->sample({ { "severity", eventSeverityName(static_cast<EventSeverity>(k)) } }, uint64_t(a.count[k]));
    }
    t->family("vexa_alarms_dropped", PROM_GAUGE, "Alarms active now beyond those the station state holds.");
    t->sample({}, s.health.alarmsDropped);
    t->family("vexa_events_total", PROM_COUNTER, "Events raised since the start.");
    t->sample({}, s.health.events);
}

// The IEC 60870-5-104 server's block, each value a family of its own:
// vexa_iec104_<name in snake case>, the ones that count up with _total.
void iec104Families(const LinkSnapshot& s, PromText* t)
{
    if (!s.iec104.present) {
        return;
    }
    struct Family {
        const char* name;
        // Decides two things together: the metric's type and whether its name ends in _total, as
        // Prometheus expects of a counter.
        bool counter;
        const char* help;
    };
    // The names are matched against those in the snapshot's block. A value the table does not list
    // is not exported, and a row the block does not hold writes nothing, so a new value needs a
    // row here. The table's order sets the order of the output.
    static const Family families[] = {
        { "connectionsOpen", false, "IEC 104 connections open now." },
        { "connectionsAccepted", true, "IEC 104 connections accepted." },
        { "connectionsRefused", true, "IEC 104 connections refused (allow list, group, caps)." },
        { "connectionsClosed", true, "IEC 104 connections closed." },
        { "groups", false, "IEC 104 redundancy groups." },
        { "groupsActive", false, "IEC 104 redundancy groups with a started connection." },
        { "activeConnectionA", false, "The started connection's number in group 1 (0: none)." },
        { "activeConnectionB", false, "The started connection's number in group 2 (0: none)." },
        { "unackedSent", false, "I-frames sent and not acknowledged, summed over the active connections (k)." },
        { "unackedReceived", false, "I-frames received and not acknowledged, summed likewise (w)." },
        { "blocked", false, "Active connections stopped at k." },
        { "iFramesIn", true, "IEC 104 I-frames received." },
        { "iFramesOut", true, "IEC 104 I-frames sent." },
        { "sFramesIn", true, "IEC 104 S-frames received." },
        { "sFramesOut", true, "IEC 104 S-frames sent." },
        { "uFramesIn", true, "IEC 104 U-frames received." },
        { "uFramesOut", true, "IEC 104 U-frames sent." },
        { "spontaneousOut", true, "IEC 104 ASDUs with time tag sent (M_SP_TB_1, M_DP_TB_1, M_ME_TF_1)." },
        { "interrogationOut", true, "IEC 104 ASDUs without time tag sent (M_SP_NA_1, M_DP_NA_1, M_ME_NC_1)." },
        { "interrogations", true, "IEC 104 interrogations answered." },
        { "commandsAccepted", true, "IEC 104 commands confirmed positively." },
        { "refusedUnknown", true, "IEC 104 ASDUs answered with cause 44 to 47." },
        { "refusedCommands", true, "IEC 104 commands confirmed negatively." },
        { "protocolErrors", true, "IEC 104 connections closed for a protocol error." },
        { "eventsQueued", true, "IEC 104 events queued for the groups." },
        { "eventsDropped", true, "IEC 104 events dropped from a full group buffer." },
        { "eventsBuffered", false, "IEC 104 events in the groups' buffers now." },
        { "switchovers", true, "IEC 104 switchovers within a redundancy group." },
        { "clockSyncs", true, "IEC 104 clock synchronisations confirmed." },
    };
    for (const Family& f : families) {
        // Searches by name, so the block may hold its values in any order. A name must not occur
        // twice in it, since each match opens a family.
        for (int k = 0; k < s.iec104.count; k++) {
            if (strcmp(s.iec104.name[k], f.name) != 0) {
                continue;
            }
            char name[80] = "vexa_iec104_";
            size_t n = strlen(name);
            // Keeps room for the ending. A step begins with n at most 71 and adds at most two
            // characters, so n ends at 73 at most, and "_total" with its NUL needs 7 more: exactly
            // the 80 bytes of the buffer.
            for (const char* c = f.name; *c && n + 8 < sizeof name; c++) {
                // A capital becomes an underscore and its small letter: iFramesIn turns into
                // i_frames_in, and as a counter the full name is vexa_iec104_i_frames_in_total.
                // Two capitals in a row would each get their own underscore.
                if (*c >= 'A' && *c <= 'Z') {
                    name[n++] = '_';
                    name[n++] = static_cast<char>(*c - 'A' + 'a');
                } else {
                    name[n++] = *c;
                }
            }
            name[n] = 0;
            if (f.counter) {
                snprintf(name + n, sizeof name - n, "_total");
            }
            t->family(name, f.counter ? PROM_COUNTER : PROM_GAUGE, f.help);
            t->sample({}, s.iec104.value[k]);
        }
    }
}

void gatewayFamilies(const LinkSnapshot& s, PromText* t)
{
    // Runs without the gateway give no gateway families at all, so an absent gateway cannot be
    // mistaken for an idle one.
    if (!s.gateway.present) {
        return;
    }
    const GatewayCounters& g = s.gateway.counters;
    t->family("vexa_gateway_clients", PROM_GAUGE, "Modbus TCP clients connected now.");
    t->sample({}, uint64_t { g.clients });
    t->family("vexa_gateway_connections_total", PROM_COUNTER, "Modbus TCP connections accepted and served.");
    t->sample({}, g.connections);
    t->family("vexa_gateway_connections_refused_total", PROM_COUNTER, "Connections closed at once by the allow list.");
    t->sample({}, g.refused);
    t->family("vexa_gateway_requests_total", PROM_COUNTER, "Modbus requests answered.");
    t->sample({}, g.requests);
    t->family("vexa_gateway_exceptions_total", PROM_COUNTER, "Modbus exception replies sent.");
    t->sample({}, g.exceptions);
    t->family("vexa_gateway_writes_total", PROM_COUNTER, "Modbus writes, by result (accepted or refused).");
    t->sample({ { "result", "accepted" } }, g.writesAccepted);
    // Accepted and refused writes are counted apart, so summing over the result label gives all
    // writes.
    t->sample({ { "result", "refused" } }, g.writesRejected);
    t->family("vexa_gateway_watchdog_state", PROM_GAUGE,
        "The write watchdog: 1 for the current state (idle, armed, lapsed: the station held disabled).");
    static const char* const states[] = { "idle", "armed", "lapsed" };
    // Pairs with the names above by position and is compared by value, so the state constants need
    // not be numbered 0, 1, 2. A state missing from both lists would show as 0 in all three
    // samples.
    static const int values[] = { GW_WATCHDOG_IDLE, GW_WATCHDOG_ARMED, GW_WATCHDOG_LAPSED };
    for (int k = 0; k < 3; k++) {
        t->sample({ { "state", states[k] } }, uint64_t { g.watchdogState == values[k] });
    }
    t->family("vexa_gateway_watchdog_lapses_total", PROM_COUNTER, "Times the write watchdog lapsed.");
    t->sample({}, g.watchdogLapses);
    t->family("vexa_gateway_station_enable", PROM_GAUGE, "The station enable as a master last wrote it.");
    t->sample({}, int64_t { g.stationEnable });
}

void captureFamilies(const LinkSnapshot& s, PromText* t)
{
    // Counters of a run without a capture are left out rather than written as 0, so that "no
    // capture" and "nothing captured" stay apart.
    if (!s.capture.present) {
        return;
    }
    const CaptureCounters& c = s.capture.counters;
    t->family("vexa_capture_frames_total", PROM_COUNTER, "Link frames offered to the capture.");
    t->sample({}, c.frames);
    t->family("vexa_capture_frames_written_total", PROM_COUNTER, "Frames written to the capture file(s).");
    t->sample({}, c.written);
    t->family("vexa_capture_frames_dropped_total", PROM_COUNTER, "Frames dropped: the capture's ring was full.");
    t->sample({}, c.dropped);
    t->family("vexa_capture_frames_lost_total", PROM_COUNTER, "Frames lost to a failed write.");
    t->sample({}, c.lost);
}

// Every output under the one rule (output_health.h), by its name.
void outputFamilies(const LinkSnapshot& s, PromText* t)
{
    // An empty board is treated like a missing one, so no family is opened without a sample.
    if (!s.outputs.present || s.outputs.count == 0) {
        return;
    }
    const SnapshotOutputs& o = s.outputs;
    t->family("vexa_output_failing", PROM_GAUGE, "1 while the output's writes are refused (or one does not return).");
    for (int i = 0; i < o.count; i++) {
        // Any state other than failing reads as 0 here, so a 0 alone does not tell which of the
        // other states the output is in.
        t->sample({ { "output", o.out[i].name } }, uint64_t { o.out[i].state == OUTPUT_FAILING });
    }
    t->family("vexa_output_lost_total", PROM_COUNTER,
        "What the output lost for good, in its own unit (the status document's outputs.NAME.lostUnit).");
    for (int i = 0; i < o.count; i++) {
        // The units differ from output to output, so a sum over the output label has no meaning.
        t->sample({ { "output", o.out[i].name } }, o.out[i].lost);
    }
}

void simulatorFamilies(const LinkSnapshot& s, PromText* t)
{
    if (!s.sim.present) {
        return;
    }
    t->family("vexa_simulator_faults_injected_total", PROM_COUNTER,
        "Faults the simulated co-processor injected into its replies, by kind.");
    // Every kind is written, also those never injected, so the series exist from the first scrape
    // and their first increase can be seen.
    for (int k = 0; k < SIM_FAULT_KINDS; k++) {
        t->sample({ { "kind", simFaultName(k) } }, s.sim.stats.faults[k]);
    }
}

// The control step (vexa-link --control), from the station picture's copy.
void controlFamilies(const LinkSnapshot& s, PromText* t)
{
    StationPicture scratch;
    const SnapshotControl& c = stationPicture(s, &scratch).control;
    if (!c.present) {
        return;
    }
    // The position is the task code. A new task needs its name at its code and a higher loop
    // limit; until then its code shows as 0 in all the samples.
    static const char* const tasks[] = { "none", "ems", "ffr", "fvr", "fpu", "exit" };
    t->family("vexa_control_task", PROM_GAUGE, "The station's task in force: 1 for the current one.");
    for (int k = 0; k < 6; k++) {
        t->sample({ { "task", tasks[k] } }, uint64_t { c.taskCode == k });
    }
    t->family(
        "vexa_control_remote", PROM_GAUGE, "The remote/local switch: 1 remote, 0 local (remote sources refused).");
    t->sample({}, uint64_t { c.remote });
    // Indexed by each function's state code, under the same rule as the task names.
    static const char* const states[] = { "off", "armed", "acting", "held", "testing", "blocked" };
    t->family("vexa_control_function_state", PROM_GAUGE, "Each grid function's state: 1 for the current one.");
    // One sample for each pair of function and state, of which the current state's is 1; a query
    // picks the state by its value and not by its presence.
    for (const SnapshotControlFunction& f : c.fn) {
        for (int k = 0; k < 6; k++) {
            t->sample({ { "function", f.name }, { "state", states[k] } }, uint64_t { f.stateCode == k });
        }
    }
    t->family("vexa_control_function_alarms", PROM_GAUGE,
        "Each function's alarm bits in force (1 stale, 2 implausible, 4 overrun, 8 binding, 16 limited).");
    // The bits are added into one number: 5 means stale (1) and overrun (4) together. Alerts have
    // to test single bits, not compare the size.
    for (const SnapshotControlFunction& f : c.fn) {
        t->sample({ { "function", f.name } }, uint64_t { f.alarms });
    }
    t->family(
        "vexa_control_frequency_hertz", PROM_GAUGE, "The frequency ffr works on (its bound EAU, or a wave test's).");
    // From here on functions are picked by position: 0 is ffr, 1 is fvr and 2 is fpu. Reordering
    // the array would put one function's values under another's label, although the loops above,
    // which take the name from the entry, would still be right.
    t->sample({}, c.fn[0].value);
    t->family("vexa_control_voltage_volts", PROM_GAUGE, "The voltage fvr works on (its PCC's bound EAU, or a test's).");
    t->sample({}, c.fn[1].value);
    t->family("vexa_control_response_watts", PROM_GAUGE, "ffr's and fpu's active power response delivered (W).");
    // The stored response is in thousands of the family's unit, hence the factor. The active power
    // functions share this family; fvr's response is reactive power and has its own below.
    t->sample({ { "function", "ffr" } }, c.fn[0].delivered * 1000);
    t->sample({ { "function", "fpu" } }, c.fn[2].delivered * 1000);
    t->family("vexa_control_response_vars", PROM_GAUGE, "fvr's reactive power response delivered (var).");
    t->sample({ { "function", "fvr" } }, c.fn[1].delivered * 1000);
    t->family("vexa_control_step_seconds", PROM_GAUGE, "The control step's time in the cycle: mean and longest.");
    // Mean and longest are two samples of one gauge, told apart by the label, and must not be
    // summed or averaged over it.
    t->sample({ { "stat", "mean" } }, static_cast<double>(c.meanStepNs) / 1e9);
    t->sample({ { "stat", "max" } }, static_cast<double>(c.maxStepNs) / 1e9);
    t->family("vexa_control_step_overruns_total", PROM_COUNTER,
        "Control steps that overran: longer than their budget, or late after the one before.");
    t->sample({}, c.overruns);
    t->family("vexa_control_clock_synchronised", PROM_GAUGE, "The host clock is synchronised (adjtimex).");
    t->sample({}, uint64_t { c.clockSynced });
    t->family("vexa_control_wave_test_active", PROM_GAUGE, "A wave test runs.");
    t->sample({}, uint64_t { c.wave.active });
}

} // namespace

// Builds the whole exposition into the caller's text and returns 1, or -1 when the text object
// recorded an error. On -1 the text may be incomplete and is not fit to be served.
int formatStationMetrics(const LinkSnapshot& s, const StationMetricsInfo& info, PromText* t)
{
    // Drops what an earlier call left, so one text object can be used again for each snapshot.
    // Without it the families would appear twice, which the exposition format does not allow.
    t->clear();
    t->info("vexa_build_info", "The program's version and commit.",
        { { "version", VEXA_VERSION }, { "commit", VEXA_COMMIT } });
    t->info("vexa_station_info", "The station this program runs: its site and its name.",
        { { "site", info.site }, { "station", info.station } });
    // The program's own name: the textfile collector's exposition is merged
    // with node_exporter's, whose process_start_time_seconds is its own.
    t->family("vexa_process_start_time_seconds", PROM_GAUGE, "Start time of the program since the Unix epoch.");
    t->sample({}, info.processStartSeconds);
    // Each call opens and finishes its own families, and those whose block is not present in the
    // snapshot write nothing. The order sets just the order of the output; no call depends on the
    // one before it.
    linkFamilies(s, t);
    nodeFamilies(s, t);
    eauFamilies(s, t);
    pcsFamilies(s, t);
    stationFamilies(s, t);
    alarmFamilies(s, t);
    gatewayFamilies(s, t);
    iec104Families(s, t);
    captureFamilies(s, t);
    outputFamilies(s, t);
    simulatorFamilies(s, t);
    controlFamilies(s, t);
    // Errors are checked once here, not after each family: the calls above go on regardless, so
    // this test must stay behind the last of them.
    return t->errors() ? -1 : 1;
}
