// The status document (see status_file.h): the snapshot as JSON through
// nlohmann::json, which does the escaping, and its atomic replacement.
#include <vexa/control_text.h>
#include <vexa/status_file.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "view_text.h"
#include <vexa/event_log.h>
#include <vexa/journal_stream.h>
#include <vexa/link_health.h>
#include <vexa/set_point.h>
#include <vexa/sim_faults.h>
#include <vexa/station_view.h>
#include <vexa/status_bits.h>
#include <vexa/uint.h>
#include <vexa/vexa_version.h>
#include <vexa/write_whole.h>

using json = nlohmann::ordered_json;

namespace {

// Milliseconds with three decimals; null before the first period.
json millis(int64_t ns, bool known)
{
    // A null keeps "not measured yet" apart from a measured zero.
    if (!known) {
        return nullptr;
    }
    // The division is done in floating point, so 20500000 ns gives 20.5 and the fraction is kept.
    return static_cast<double>(ns) / 1e6;
}

// RFC 3339 UTC to the millisecond.
std::string rfc3339(const timespec& t)
{
    char buf[64];
    formatUtcMillis(t, buf, sizeof buf);
    return buf;
}

// Gives the word three ways: as a number, as the names of its set bits from bit 0 upwards, and as
// a severity. The caller supplies the severity, and pcs picks which table names the bits. A word
// of 5 lists the names of bits 0 and 2; a word of 0 gives an empty array.
json statusBits(uint16_t word, bool pcs, StatusSeverity sev)
{
    json bits = json::array();
    for (int bit = 0; bit < 16; bit++) {
        if (!(word & (1u << bit))) {
            continue;
        }
        const char* name = pcs ? pcsStatusBitName(bit) : eauStatusBitName(bit);
        // A bit without a name is still listed, by its number: bit 13 becomes "bit13". No set bit
        // is dropped from the document.
        bits.push_back(name ? std::string(name) : "bit" + std::to_string(bit));
    }
    return json { { "word", word }, { "bits", bits }, { "severity", statusSeverityName(sev) } };
}

// The age in cycles, or null both when the snapshot has no link health and when the node never had
// data. The sentinel must not get out as a number, since a reader would take it for a real age.
json age(const LinkSnapshot& s, uint64_t cycles)
{
    if (!s.health.present || cycles == SNAPSHOT_AGE_NEVER) {
        return nullptr;
    }
    return cycles;
}

// A node's quality as link health gives it: why stale ("fresh" when not),
// the age in milliseconds (null: never had data) and the node-table word.
void quality(const LinkSnapshot& s, int64_t ageMs, NodeStale why, uint16_t nodeStatus, json* out)
{
    // Without link health these three keys are left out altogether, while the callers' "ageCycles"
    // stays in the node as a null.
    if (!s.health.present) {
        return;
    }
    (*out)["quality"] = nodeStaleName(why);
    (*out)["ageMs"] = ageMs == SNAPSHOT_AGE_MS_NEVER ? json(nullptr) : json(ageMs);
    (*out)["nodeStatus"] = nodeStatus;
}

// The shape depends on the alarm: "pcs" appears only for a PCS subject and "bits" only for the two
// fault kinds, so a reader must test for both. "address" is always there, but null for an alarm on
// the link itself, which belongs to no node.
json alarmJson(const Alarm& a)
{
    json j = { { "severity", eventSeverityName(a.severity) }, { "subject", alarmSubjectName(a.subject) },
        { "what", alarmWhatName(a.what) }, { "address", a.subject == ALARM_LINK ? json(nullptr) : json(a.address) },
        { "sinceCycle", a.sinceCycle }, { "since", rfc3339(a.sinceWall) } };
    if (a.subject == ALARM_PCS) {
        j["pcs"] = a.pcs;
    }
    // The bits and their severity come from the word stored in the alarm, not from the node's
    // present status, so the two parts of the document can differ.
    if (a.what == ALARM_PCS_FAULT) {
        j["bits"] = statusBits(a.bits, true, pcsStatusSeverity(a.bits));
    } else if (a.what == ALARM_EAU_FAULT) {
        j["bits"] = statusBits(a.bits, false, eauStatusSeverity(a.bits));
    }
    return j;
}

// Any state other than lapsed or armed reads as "idle".
const char* watchdogStateName(int para_state)
{
    return para_state == GW_WATCHDOG_LAPSED ? "lapsed" : para_state == GW_WATCHDOG_ARMED ? "armed" : "idle";
}

// One EAU node, with the device's words under "raw" and the same measurements in engineering units
// under "scaled". The snapshot entry n and the picture entry e must describe the same node: the
// values come from both, and nothing here compares them.
json eauNode(const LinkSnapshot& s, const SnapshotEau& n, const PictureEau& e)
{
    const sEAUAI& a = n.record.recvFromAi;
    json raw = {
        { "effective_voltage_a", a.effective_voltage_a },
        { "effective_voltage_b", a.effective_voltage_b },
        { "effective_voltage_c", a.effective_voltage_c },
        { "transient_voltage", a.transient_voltage },
        { "frequency", a.frequency },
        { "active_power", a.active_power },
        { "reactive_power", a.reactive_power },
    };
    // The view's scaling: primary kV and kW through the station's PT/CT.
    const viewtext::EauValues v = viewtext::eauValues(e);
    json scaled = {
        { "uaKv", v.ua },
        { "ubKv", v.ub },
        { "ucKv", v.uc },
        { "utKv", v.ut },
        { "frequencyHz", v.f },
        { "activePowerKw", v.p },
        { "reactivePowerKvar", v.q },
    };
    json j = { { "address", n.address }, { "listed", n.listed }, { "ageCycles", age(s, n.ageCycles) },
        { "stale", e.quality.stale }, { "raw", raw }, { "scaled", scaled },
        { "status", statusBits(a.status.value, false, e.severity) } };
    // Added after the object is built because these keys are conditional; the ordered JSON type
    // puts them last.
    quality(s, n.ageMs, e.quality.why, n.nodeStatus, &j);
    return j;
}

// One CCU node with its PCS slots. As in eauNode, n and pc must belong to the same node; the
// severities are taken from pc by slot number.
json ccuNode(const LinkSnapshot& s, const SnapshotCcu& n, const PictureCcu& pc)
{
    const sCCU& c = n.record;
    json pcs = json::array();
    // Every slot gets an entry, empty ones too, so the position in the "pcs" array equals the slot
    // number.
    for (int k = 0; k < CCU_PCS_NUMBER; k++) {
        const PcsSlotState st = pcsSlotState(c, k);
        json p = { { "slot", k }, { "state", pcsSlotStateName(st) } };
        // A slot that is neither empty nor enabled shows its address and state but no values.
        p["address"] = st == PCS_SLOT_EMPTY ? json(nullptr) : json(c.cfg.pcs_address[k]);
        // Only an enabled slot has "raw", "scaled" and "status"; a reader has to look at "state"
        // first or test for the keys.
        if (st == PCS_SLOT_ENABLED) {
            // Three records for one slot: the set points sent, the same set points read back, and
            // the measurements. Sent and read-back values are both reported so that a difference
            // between them shows.
            const sPCSAO& sp = c.sendToAo.pcs[k];
            const sPCSAO& rb = c.recvFromAo.pcs[k];
            const sPCSAI& ai = c.recvFromAi.pcs[k];
            p["raw"] = {
                { "active_power_settings", sp.active_power_settings },
                { "reactive_power_settings", sp.reactive_power_settings },
                { "readback_active_power_settings", rb.active_power_settings },
                { "readback_reactive_power_settings", rb.reactive_power_settings },
                { "active_power", ai.active_power },
                { "reactive_power", ai.reactive_power },
                { "max_chargable_power", ai.max_chargable_power },
                { "max_dischargable_power", ai.max_dischargable_power },
            };
            // The converters' words are kW, kvar and percent as they are.
            p["scaled"] = {
                { "setActivePowerKw", sp.active_power_settings },
                { "setReactivePowerKvar", sp.reactive_power_settings },
                { "activePowerKw", ai.active_power },
                { "reactivePowerKvar", ai.reactive_power },
                { "maxChargePercent", ai.max_chargable_power },
                { "maxDischargePercent", ai.max_dischargable_power },
            };
            p["status"] = statusBits(ai.status, true, pc.pcsSeverity[k]);
        }
        pcs.push_back(p);
    }
    json j = { { "address", n.address }, { "listed", n.listed }, { "ageCycles", age(s, n.ageCycles) },
        { "stale", pc.quality.stale }, { "pcs", pcs } };
    quality(s, n.ageMs, pc.quality.why, n.nodeStatus, &j);
    return j;
}

// The counters of one kind of frame. The kind selects the row in each table, and within the
// rejected row each check has its own column.
json frames(const TransmitStats& st, int kind)
{
    const uint64_t* r = st.rejected[kind];
    return json { { "sent", st.framesSent[kind] }, { "accepted", st.framesAccepted[kind] },
        { "rejected",
            { { "head", r[STAT_HEAD] }, { "frameNumber", r[STAT_FRAME_NUMBER] }, { "heartbeat", r[STAT_HEARTBEAT] },
                { "length", r[STAT_LENGTH] }, { "crc", r[STAT_CRC] } } } };
}

// The cycle period histogram: the floor and every bin that counted a period,
// as [lower ms, upper ms, count] (the open-ended last bin's upper is null).
json periodHistogram(const LinkSnapshot& s)
{
    json bins = json::array();
    for (int b = 0; b < STAT_HISTOGRAM_BINS; b++) {
        const uint64_t n = s.stats.periodHistogram[b];
        // Empty bins are skipped, so a bin's place in the array says nothing; readers must go by
        // the bounds given with each count.
        if (n == 0) {
            continue;
        }
        // A bin starts where the one before it ends, and the first starts at zero, which also
        // keeps b - 1 from going below the table. If bins 0 and 1 ended at 1 ms and 2 ms, a count
        // of 7 in bin 1 would come out as [1.0, 2.0, 7].
        const double lower = b == 0 ? 0.0 : static_cast<double>(statBinUpperNs(b - 1)) / 1e6;
        const json upper
            = b == STAT_HISTOGRAM_BINS - 1 ? json(nullptr) : json(static_cast<double>(statBinUpperNs(b)) / 1e6);
        bins.push_back(json::array({ lower, upper, n }));
    }
    StationPicture scratch;
    return json { { "floorMs", stationPicture(s, &scratch).floorMs }, { "bins", bins } };
}

} // namespace

// Builds the whole document in memory from its arguments, with no file access and no lock.
// Sections such as "gateway", "setPoints" or "simulator" exist only when the snapshot marks them
// present, so a missing key means the feature is not there, while a null means its value is not
// known.
std::string formatStatusDocument(const LinkSnapshot& s, const LinkRates& r, const std::string& station)
{
    // The picture may live in scratch, so scratch has to stay in scope for as long as pic is used.
    StationPicture scratch;
    const StationPicture& pic = stationPicture(s, &scratch);
    // Until one period has been counted, the minimum, maximum and last values mean nothing and are
    // written as null. The percentiles must also be non-negative to count as known.
    const bool period = s.stats.periods > 0;
    json link = {
        { "state", s.health.present ? json(linkStateName(s.health.state)) : json(nullptr) },
        { "cycles", s.stats.cycles },
        { "heartbeat", s.anotherHeart },
        { "periodMs",
            { { "p50", millis(s.p50Ns, period && s.p50Ns >= 0) }, { "p99", millis(s.p99Ns, period && s.p99Ns >= 0) },
                { "min", millis(s.stats.minPeriodNs, period) }, { "max", millis(s.stats.maxPeriodNs, period) },
                { "last", millis(s.stats.lastPeriodNs, period) } } },
        { "busyMs", millis(s.stats.lastBusyNs, period) },
        { "periodHistogram", periodHistogram(s) },
        { "frames",
            { { "management", frames(s.stats, STAT_MANAGEMENT) }, { "data", frames(s.stats, STAT_DATA) },
                { "control", frames(s.stats, STAT_CONTROL) } } },
        { "rejected", rejectedTotal(s.stats) },
    };
    // These keys are left out when there is no link health; only "state" stays, as a null.
    if (s.health.present) {
        link["stateSinceCycle"] = s.health.sinceCycle;
        link["stateSince"] = rfc3339(s.health.sinceWall);
        link["events"] = s.health.events;
        link["nodesPresent"] = s.health.nodesPresent;
        const SnapshotHealth& h = s.health;
        link["reason"] = h.reason;
        // The state before the stop has a meaning only once the link is stopped; otherwise it is
        // null.
        link["stoppedFrom"] = h.state == LINK_STOPPED ? json(linkStateName(h.stoppedFrom)) : json(nullptr);
        link["downAfterCycles"] = h.downAfterCycles;
        link["nodesListed"] = h.nodesListed;
        link["nodesStale"] = h.nodesStale;
        json alarms = json::array();
        for (int k = 0; k < h.alarmCount; k++) {
            alarms.push_back(alarmJson(h.alarms[k]));
        }
        link["alarms"] = alarms;
        link["alarmsDropped"] = h.alarmsDropped;
        link["notUpSeconds"] = h.notUpSeconds;
        link["downResets"] = h.downResets;
    }
    // Rates need a valid interval to be measured over. Until there is one, the key is present but
    // null, so that it does not look like a rate of zero.
    if (r.valid) {
        link["rates"] = {
            { "intervalSeconds", r.seconds },
            { "cyclesPerSecond", r.cycles },
            { "framesPerSecond", r.framesSent },
            { "acceptedPerSecond", r.framesAccepted },
            { "rejectionsPerSecond", r.rejected },
            { "rejectionsPerSecondByCheck",
                { { "head", r.rejectedByCheck[STAT_HEAD] }, { "frameNumber", r.rejectedByCheck[STAT_FRAME_NUMBER] },
                    { "heartbeat", r.rejectedByCheck[STAT_HEARTBEAT] }, { "length", r.rejectedByCheck[STAT_LENGTH] },
                    { "crc", r.rejectedByCheck[STAT_CRC] } } },
        };
    } else {
        link["rates"] = nullptr;
    }

    json eau = json::array();
    // The picture's nodes are in the same order as the snapshot's, so one index serves both; the
    // same holds for the CCU loop below.
    for (int i = 0; i < s.eauCount; i++) {
        eau.push_back(eauNode(s, s.eau[i], pic.eau[i]));
    }
    json ccu = json::array();
    for (int j = 0; j < s.ccuCount; j++) {
        ccu.push_back(ccuNode(s, s.ccu[j], pic.ccu[j]));
    }

    json doc = {
        { "program", "vexa-link" },
        { "version", VEXA_VERSION },
        { "build", { { "version", VEXA_VERSION }, { "commit", VEXA_COMMIT } } },
        { "station", station },
        { "time", rfc3339(s.wall) },
        { "uptimeSeconds", s.elapsedSeconds },
        { "sequence", s.sequence },
        { "final", s.final },
        { "link", link },
        { "ptRatio", s.ptRatio },
        { "ctRatio", s.ctRatio },
        { "eau", eau },
        { "ccu", ccu },
    };
    // Most values here are running counters from the gateway, but "requestsPerSecond" comes from
    // the rates and is null until those are valid. "watchdogLapsed" and "watchdogState" are two
    // views of the same state.
    if (s.gateway.present) {
        const GatewayCounters& g = s.gateway.counters;
        doc["gateway"] = {
            { "clients", g.clients },
            { "requests", g.requests },
            { "requestsPerSecond", r.valid ? json(r.gatewayRequests) : json(nullptr) },
            { "rejectedWrites", g.writesRejected },
            { "watchdogLapsed", g.watchdogState == GW_WATCHDOG_LAPSED },
            { "watchdogSecondsLeft", g.watchdogSecondsLeft },
            { "watchdogMs", g.watchdogMs },
            { "linkDownWrites", g.writesLinkDown },
            { "watchdogState", watchdogStateName(g.watchdogState) },
            { "watchdogLapses", g.watchdogLapses },
            { "stationEnable", g.stationEnable },
            { "connections", g.connections },
            { "refusedClients", g.refused },
            { "exceptions", g.exceptions },
            { "acceptedWrites", g.writesAccepted },
            { "protocolErrors", g.protocolErrors },
            { "idleClosed", g.idleClosed },
        };
    }
    // Set points, totals and ratings come from one part of the snapshot, so the three sections
    // appear or are absent together.
    if (s.setPoints.present) {
        const SnapshotSetPoints& p = s.setPoints;
        const StationTotals& t = p.totals;
        doc["setPoints"] = {
            { "enable", p.enable },
            { "mode", dispatchModeName(p.mode) },
            { "stationActive", p.stationActive },
            { "stationReactive", p.stationReactive },
            { "sharedActive", p.sharedActive },
            { "sharedReactive", p.sharedReactive },
            { "limited", p.limited },
            { "lastSource", p.lastSource < 0 ? json(nullptr) : json(setPointSourceName(p.lastSource)) },
            { "applied", p.applied },
            { "refused", p.refused },
        };
        doc["totals"] = {
            { "pcsInService", t.pcsInService },
            { "pcsAvailable", t.pcsAvailable },
            { "measuredActive", t.measuredActive },
            { "measuredReactive", t.measuredReactive },
            { "availableDischarge", t.availableDischarge },
            { "availableCharge", t.availableCharge },
            { "availableReactive", t.availableReactive },
        };
        doc["ratings"] = {
            { "ratedActive", p.ratedActive },
            { "ratedReactive", p.ratedReactive },
            { "pcsRatedActive", p.pcsRatedActive },
            { "pcsRatedReactive", p.pcsRatedReactive },
        };
    }
    // Taken from the station picture, not directly from the snapshot as the sections around it
    // are.
    if (pic.control.present) {
        doc["control"] = controlStatusJson(pic.control);
    }
    if (s.capture.present) {
        const CaptureCounters& c = s.capture.counters;
        doc["capture"] = {
            { "frames", c.frames },
            { "written", c.written },
            { "dropped", c.dropped },
            { "lost", c.lost },
            { "unsettled", c.unsettled },
            { "files", c.files },
        };
    }
    if (s.sparkplug.present) {
        // Starting from an explicit object makes an empty list come out as {} and not as null. The
        // names become keys, so if one occurred twice the later value would replace the earlier.
        json sp = json::object();
        for (int k = 0; k < s.sparkplug.count; k++) {
            sp[s.sparkplug.name[k]] = s.sparkplug.value[k];
        }
        doc["sparkplug"] = sp;
    }
    if (s.iec104.present) {
        json iec = json::object();
        for (int k = 0; k < s.iec104.count; k++) {
            iec[s.iec104.name[k]] = s.iec104.value[k];
        }
        doc["iec104"] = iec;
    }
    if (s.outputs.present) {
        // Each output's health: whether it is failing now, the first error
        // of its last failing stretch and when it began or ended.
        json outs = json::object();
        for (int i = 0; i < s.outputs.count; i++) {
            const OutputStatus& o = s.outputs.out[i];
            outs[o.name] = {
                { "state", outputStateName(o.state) },
                { "since", o.since.tv_sec ? json(rfc3339(o.since)) : json(nullptr) },
                { "error", o.firstError[0] ? json(o.firstError) : json(nullptr) },
                { "errno", o.firstErrno },
                { "failures", o.failures },
                { "failedWrites", o.failedWrites },
                { "retries", o.retries },
                { "lost", o.lost },
                { "lostUnit", o.lostUnit },
                { "skipped", o.skipped },
            };
        }
        doc["outputs"] = outs;
    }
    if (s.sim.present) {
        const SimStats& m = s.sim.stats;
        json faults = json::object();
        for (int k = 0; k < SIM_FAULT_KINDS; k++) {
            faults[simFaultName(k)] = m.faults[k];
        }
        // The order must match the indexes of the requests and replies counters, or counts appear
        // under the wrong name. Too many names fail to compile, but too few would leave null
        // pointers at the end.
        static const char* const kinds[SIM_REPLY_KINDS] = { "control", "management", "data" };
        json requests = json::object();
        json replies = json::object();
        for (int k = 0; k < SIM_REPLY_KINDS; k++) {
            requests[kinds[k]] = m.requests[k];
            replies[kinds[k]] = m.replies[k];
        }
        doc["simulator"] = {
            { "cycles", m.cycles },
            { "silentReads", m.silentReads },
            { "busResets", m.busResets },
            { "deviceResets", m.deviceResets },
            { "faults", faults },
            { "requests", requests },
            { "badRequests", m.badRequests },
            { "replies", replies },
        };
    }
    // Indented by two spaces and ended with a newline. With its default settings dump throws on
    // text that is not valid UTF-8, so every string put into the document must be UTF-8.
    return doc.dump(2) + "\n";
}

// Only works out names; no file is touched until check() or a write.
StatusFile::StatusFile(const std::string& path, const std::string& station)
    : path_(path)
    , station_(station)
{
    // The temporary file beside the document: a rename within one file system
    // replaces it in one step. Hidden, and named for the process.
    const size_t slash = path_.rfind('/');
    // The slash stays with the directory so that the parts can simply be joined. With process 812,
    // "/run/x/status.json" gives "/run/x/.status.json.812.tmp", and a bare "status.json" gives
    // ".status.json.812.tmp" in the working directory.
    const std::string dir = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    temp_ = dir + "." + base + "." + std::to_string(getpid()) + ".tmp";
    health_.setName("status", "documents");
}

// Tries out the directory without touching the document itself. Returns 1, or -1 with the reason
// in error_. It sets error_ without taking the mutex, so it has to run before the writer thread
// does.
int StatusFile::check()
{
    // O_EXCL makes the open fail if the name already exists, so the trial neither overwrites nor
    // removes a file it did not create.
    const int fd = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        error_ = temp_ + ": " + strerror(errno);
        return -1;
    }
    // A file system with no room still makes an empty file: the check
    // writes a document's worth, as the first interval will.
    static const std::string probe(8192, ' ');
    int refused = writeWhole(fd, probe.data(), probe.size());
    // A file system may accept the data and find out about missing room only when it stores it;
    // fsync brings that error out here.
    if (refused == 0 && fsync(fd) != 0) {
        refused = errno;
    }
    // The descriptor is closed in every case, but a close error is kept only when nothing failed
    // earlier, so the first cause is the one reported.
    if (close(fd) != 0 && refused == 0) {
        refused = errno;
    }
    // The trial file goes whether or not the trial succeeded. The error is already held in
    // refused, so a change of errno here does no harm.
    unlink(temp_.c_str());
    if (refused != 0) {
        error_ = temp_ + ": " + strerror(refused);
        return -1;
    }
    return 1;
}

// The direct route: formats and writes on the caller's thread and returns only when the file work
// is done. The rates object is updated on each call, so a snapshot should go through here or
// through post(), not both.
int StatusFile::write(const LinkSnapshot& snap)
{
    return writeDocument(formatStatusDocument(snap, rates_.update(snap), station_), snap.final);
}

// Writes the temporary file, then renames it over the document. The file work is done without the
// mutex, so a slow disk does not block post() or lastError(); only the outcome is recorded under
// it. The caller must not hold the mutex, and two calls must not overlap, because they would share
// the temporary file.
int StatusFile::writeDocument(const std::string& doc, bool final)
{
    std::string file; // the file refused, with err
    int err = 0;
    // Unlike check(), this truncates a temporary file that was left behind and uses it again.
    const int fd = open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        err = errno;
        file = temp_;
    } else {
        err = writeWhole(fd, doc.data(), doc.size());
        // close can report a write error that came late, so its result decides, too, whether the
        // file may be renamed.
        if (close(fd) != 0 && err == 0) {
            err = errno;
        }
        if (err != 0) {
            // The rename is reached only after a complete write and close. Until it succeeds,
            // readers keep seeing the previous document whole.
            file = temp_;
        } else if (rename(temp_.c_str(), path_.c_str()) != 0) {
            err = errno;
            file = path_;
        }
        if (err != 0) {
            unlink(temp_.c_str());
        }
    }
    std::lock_guard<std::mutex> lock(m_);
    // Told once a stretch: by the outputs' board when there is one (its
    // line and event), else here.
    if (err == 0) {
        if (health_.succeeded() && !boarded_) {
            journalPriority(JOURNAL_NOTICE);
            fprintf(stderr, "vexa-link: --status %s: written again\n", path_.c_str());
        }
        error_.clear();
        // Changed only on success: a refused final document leaves the earlier value, so
        // finalWritten() does not report it as written.
        finalWritten_ = final;
        return 1;
    }
    const std::string why = file + ": " + strerror(err);
    if (health_.failed(err, file.c_str()) && !boarded_) {
        journalPriority(JOURNAL_WARNING);
        fprintf(stderr, "vexa-link: --status: cannot write %s (tried again every interval)\n", why.c_str());
    }
    // Each refused document counts as lost, including those in a failing stretch that has already
    // been reported.
    health_.lose(1);
    error_ = why;
    return -1;
}

// Returns a copy made under the mutex, since the writer thread may change the text at any moment.
std::string StatusFile::lastError() const
{
    std::lock_guard<std::mutex> lock(m_);
    return error_;
}

bool StatusFile::finalWritten() const
{
    std::lock_guard<std::mutex> lock(m_);
    return finalWritten_;
}

// The writer thread's endless loop. It holds the mutex except while writing, takes the one waiting
// document, writes it and announces that it is done.
void StatusFile::writerMain()
{
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        // The condition covers both a document posted before the wait began and a wake-up without
        // cause.
        wake_.wait(lock, [&] { return havePending_; });
        std::string doc;
        // The swap empties the slot without copying the text, so post() can fill it again while
        // this document is being written.
        doc.swap(pending_);
        const bool final = pendingFinal_;
        havePending_ = false;
        // Set under the same lock that clears havePending_, so drain() cannot look in between and
        // take the writer for idle. A value other than zero means a write is under way, and post()
        // measures a stall from it.
        busySinceNs_ = outputNowNs();
        // The mutex must be free here: writeDocument() takes it itself, and post() has to get in
        // during a long write.
        lock.unlock();
        writeDocument(doc, final);
        lock.lock();
        busySinceNs_ = 0;
        if (stalled_) {
            // The write that stalled has ended: the output is back unless
            // it was refused (then writeDocument has it failing anew).
            stalled_ = false;
        }
        // Sent after each document, even if another has arrived meanwhile; drain() checks the
        // condition again for itself.
        idle_.notify_all();
    }
}

// Starts the thread once. A repeated call returns 1 and starts nothing, as two writers would
// collide on the temporary file.
int StatusFile::startWriter()
{
    if (writerStarted_) {
        return 1;
    }
    // Detached: a write that never returns (a stopped FUSE server) must not
    // keep the program from ending; the object outlives the run.
    try {
        std::thread([this] {
            // Blocks signals in this thread so that those sent to the process are handled by the
            // program's other threads.
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            writerMain();
        }).detach();
    } catch (const std::system_error& e) {
        error_ = std::string("its writer thread: ") + e.what();
        return -1;
    }
    writerStarted_ = true;
    return 1;
}

// The threaded route: formats on the caller's thread and leaves the text in a single slot, so the
// caller does not wait for the disk. At most one document is being written and one is waiting.
void StatusFile::post(const LinkSnapshot& snap)
{
    std::string doc = formatStatusDocument(snap, rates_.update(snap), station_);
    const int64_t now = outputNowNs();
    std::lock_guard<std::mutex> lock(m_);
    // With A being written and B waiting, the arrival of C drops B and counts one skipped; A is
    // not affected.
    if (havePending_) {
        // The writer is still on an earlier document: this one takes the
        // place of the one waiting, which is never written.
        health_.skip(1);
    }
    // A stall is noticed only when another snapshot is posted, since nothing else watches the
    // clock. The stalled_ flag limits this to one failure for each stuck write, however many
    // snapshots arrive during it.
    if (busySinceNs_ != 0 && now - busySinceNs_ > STATUS_STALL_NS && !stalled_) {
        // A write that does not return (a stalled disk, a stopped FUSE
        // server): failing until it does.
        stalled_ = true;
        if (health_.failed(ETIMEDOUT, path_.c_str()) && !boarded_) {
            fprintf(stderr, "vexa-link: --status: cannot write %s: %s\n", path_.c_str(), strerror(ETIMEDOUT));
        }
    }
    // After the swap doc holds the replaced text, if any, which is freed on return. The final flag
    // must change together with the text, as the writer reads both as a pair.
    pending_.swap(doc);
    pendingFinal_ = snap.final;
    havePending_ = true;
    wake_.notify_one();
}

// Waits up to the given number of seconds for the writer to finish. Returns 1 when nothing is
// waiting or being written, else -1. A return of 1 does not mean the write succeeded;
// finalWritten() and lastError() tell that.
int StatusFile::drain(double para_seconds)
{
    std::unique_lock<std::mutex> lock(m_);
    // The wait releases the mutex, so the writer can go on. Both conditions are needed: an empty
    // slot alone could mean that its document is still being written.
    const bool idle = idle_.wait_for(
        lock, std::chrono::duration<double>(para_seconds), [&] { return !havePending_ && busySinceNs_ == 0; });
    if (!idle) {
        // The document drained for (the final one), waiting still or in a
        // write that has not returned: not written.
        health_.lose(1);
    }
    return idle ? 1 : -1;
}

namespace {

// A plain function for the consumer's callback pointer; ctx is the object that consumer() stored.
// The results are not passed on: a failure is kept in the object and read through lastError().
void statusFileConsume(void* ctx, const LinkSnapshot& snap)
{
    StatusFile* f = static_cast<StatusFile*>(ctx);
    if (f->threaded()) {
        f->post(snap);
    } else {
        f->write(snap);
    }
}

} // namespace

// The consumer holds a bare pointer to this object, so the object must stay alive and in place for
// as long as the consumer may be called.
SnapshotConsumer StatusFile::consumer(double every)
{
    SnapshotConsumer c;
    c.name = "status file";
    c.consume = statusFileConsume;
    c.context = this;
    c.everySeconds = every;
    c.atStop = true;
    return c;
}
