// The station view on one screen of a terminal: the link's lines at the top,
// the station's tables under them a page at a time, each page opening with
// its section's column heads and breaking between nodes.
#include <algorithm>
#include <vector>

#include "view_text.h"
#include <vexa/link_health.h>
#include <vexa/station_view.h>
#include <vexa/status_bits.h>
#include <vexa/vexa_version.h>

using namespace viewtext;

namespace {

// One row of the station part of the screen: its section (0 EAU, 1 CCU), and
// the node it belongs to, so that a page break falls between nodes.
struct ScreenRow {
    int section;
    int node;
    std::string text;
};

// A terminal this wide shows four PCS a row and the EAU's transient voltage.
constexpr int WIDE_COLUMNS = WIDE_VIEW_COLUMNS;

// The CCU table's columns: the node, then two PCS a row (set point, P, Q,
// status), or on a wide terminal four (P, Q, status).
constexpr const char* kCcuHead = "%4u %4s";
constexpr int kPcsStatusWidth = 11;
constexpr int kPcsStatusWidthWide = 12;

std::string pcsCell(const sCCU& c, int k, bool wide)
{
    const int width = wide ? kPcsStatusWidthWide : kPcsStatusWidth;
    const int slotWidth = wide ? 24 : 29; // the cell less its address
    const PcsSlotState st = pcsSlotState(c, k);
    if (st == PCS_SLOT_EMPTY) {
        return text(" %4s %-*s", "-", slotWidth, "empty");
    }
    if (st == PCS_SLOT_DISABLED) {
        return text(" %4s %-*s", text("%u", c.cfg.pcs_address[k]).c_str(), slotWidth, "disabled");
    }
    const sPCSAI& ai = c.recvFromAi.pcs[k];
    const std::string bits = fitStatus(kPcsStatusBits, kPcsStatusBitCount, ai.status, width);
    if (wide) {
        return text(" %4u %5d %5d %-*s", c.cfg.pcs_address[k], ai.active_power, ai.reactive_power, width, bits.c_str());
    }
    return text(" %4u %5d %5d %5d %-*s", c.cfg.pcs_address[k], c.sendToAo.pcs[k].active_power_settings, ai.active_power,
        ai.reactive_power, width, bits.c_str());
}

// An EAU row's fixed part: 59 characters, 66 on a wide terminal; the status
// takes the rest of the line.
constexpr int kEauFixed = 59;
constexpr int kEauFixedWide = 66;
// Room kept for the EAU's fault words ("CONN PT-A PT-B PT-C").
constexpr int kEauStatusMin = 19;

std::vector<ScreenRow> stationRows(const LinkSnapshot& s, int columns)
{
    std::vector<ScreenRow> rows;
    const bool wide = columns >= WIDE_COLUMNS;
    StationPicture scratch;
    const StationPicture& pic = stationPicture(s, &scratch);
    const int eauWidth = std::max(kEauStatusMin, columns - (wide ? kEauFixedWide : kEauFixed));
    for (int i = 0; i < s.eauCount; i++) {
        const SnapshotEau& n = s.eau[i];
        const std::string a = age(s, n.ageCycles);
        const PictureEau& e = pic.eau[i];
        if (e.quality.stale) {
            rows.push_back(
                { 0, i, text("%4u %4s  %s", n.address, a.c_str(), staleReason(e.quality.why, n.ageCycles).c_str()) });
            continue;
        }
        const sEAUAI& ai = n.record.recvFromAi;
        const EauValues v = eauValues(e);
        const std::string bits = fitStatus(kEauStatusBits, kEauStatusBitCount, ai.status.value, eauWidth, true);
        if (wide) {
            rows.push_back({ 0, i,
                text("%4u %4s  %6.3f %6.3f %6.3f %6.3f %7.3f %8.1f %8.1f  %s", n.address, a.c_str(), v.ua, v.ub, v.uc,
                    v.ut, v.f, v.p, v.q, bits.c_str()) });
        } else {
            rows.push_back({ 0, i,
                text("%4u %4s  %6.3f %6.3f %6.3f %7.3f %8.1f %8.1f  %s", n.address, a.c_str(), v.ua, v.ub, v.uc, v.f,
                    v.p, v.q, bits.c_str()) });
        }
    }
    const int perRow = wide ? CCU_PCS_NUMBER : 2;
    for (int j = 0; j < s.ccuCount; j++) {
        const SnapshotCcu& n = s.ccu[j];
        const std::string a = age(s, n.ageCycles);
        const PictureQuality& q = pic.ccu[j].quality;
        if (q.stale) {
            rows.push_back(
                { 1, j, text("%4u %4s  %s", n.address, a.c_str(), staleReason(q.why, n.ageCycles).c_str()) });
            continue;
        }
        for (int k = 0; k < CCU_PCS_NUMBER; k += perRow) {
            std::string row = k == 0 ? text(kCcuHead, n.address, a.c_str()) : text("%9s", "");
            for (int m = k; m < k + perRow; m++) {
                row += pcsCell(n.record, m, wide);
            }
            rows.push_back({ 1, j, row });
        }
    }
    return rows;
}

std::string sectionHead(int section, bool wide)
{
    if (section == 0) {
        return wide ? "EAU  age   Ua kV  Ub kV  Uc kV  Ut kV    f Hz     P kW   Q kvar  status"
                    : "EAU  age   Ua kV  Ub kV  Uc kV    f Hz     P kW   Q kvar  status";
    }
    std::string row = text("%4s %4s", "CCU", "age");
    for (int k = 0; k < (wide ? CCU_PCS_NUMBER : 2); k++) {
        row += wide ? text(" %4s %5s %5s %-*s", "pcs", "P kW", "Q kv", kPcsStatusWidthWide, "status")
                    : text(" %4s %5s %5s %5s %-*s", "pcs", "set", "P kW", "Q kv", kPcsStatusWidth, "status");
    }
    // The trailing blanks of the last cell's status column are not shown.
    while (!row.empty() && row.back() == ' ') {
        row.pop_back();
    }
    return row;
}

// The line every page carries: the link's state, the faulted and stale
// counts, the newest alarms; what does not fit goes in this order: the
// link's reason, when the alarms began, the link's since, further alarms.
std::string statusLine(const LinkSnapshot& s, int columns)
{
    if (!s.health.present) {
        return "link -";
    }
    const SnapshotHealth& h = s.health;
    // The picture's headline: its counts and its order, newest first.
    StationPicture scratch;
    const PictureAlarms& headline = stationPicture(s, &scratch).alarms;
    const int faulted = headline.faulted;
    const std::vector<int> order(headline.order, headline.order + std::min(h.alarmCount, SNAPSHOT_ALARMS_MAX));
    const std::string state = text("link %s", linkStateName(h.state));
    const std::string since = text(" since cycle %llu", ull(h.sinceCycle));
    const std::string why = h.reason && *h.reason ? text(" (%s)", h.reason) : "";
    const std::string counts
        = text("  faulted %d  stale %llu  alarms %llu", faulted, ull(h.nodesStale), ull(headline.total));
    const size_t width = static_cast<size_t>(columns);
    const std::string heads[] = { state + since + why, state + since, state };
    // First the richest text that holds every alarm, else the richest that
    // holds the newest and as many more as fit.
    for (bool all : { true, false }) {
        for (bool alarmSince : { true, false }) {
            for (const std::string& head : heads) {
                std::string out = head + counts;
                if (order.empty()) {
                    if (out.size() <= width) {
                        return out;
                    }
                    continue;
                }
                const std::string first = "  newest " + alarmShort(s, h.alarms[order[0]], alarmSince);
                if (out.size() + first.size() > width) {
                    continue;
                }
                out += first;
                size_t fitted = 1;
                for (size_t k = 1; k < order.size(); k++) {
                    const std::string more = "; " + alarmShort(s, h.alarms[order[k]], alarmSince);
                    if (out.size() + more.size() > width) {
                        break;
                    }
                    out += more;
                    fitted++;
                }
                if (!all || fitted == order.size()) {
                    return out;
                }
            }
        }
    }
    return state + counts; // a screen narrower than any of it: cut below
}

} // namespace

std::string formatScreenView(const LinkSnapshot& s, const LinkRates& r, int columns, int rows, int page, int* pages,
    const std::vector<std::string>* messages, bool held)
{
    const bool wide = columns >= WIDE_COLUMNS;
    std::vector<std::string> top;
    top.push_back(text("vexa-link %s  %.1f s  cycle %llu  PT %d  CT %d", VEXA_VERSION, s.elapsedSeconds,
        ull(s.stats.cycles), s.ptRatio, s.ctRatio));
    top.push_back(statusLine(s, columns));
    // A percentile in the histogram's open-ended bin: ">" the bin's edge.
    const double open_ms = ms(STAT_HISTOGRAM_OPEN_NS);
    const std::string p50 = s.p50Open ? text(">%.2f", open_ms) : text("%.2f", ms(s.p50Ns));
    const std::string p99 = s.p99Open ? text(">%.2f", open_ms) : text("%.2f", ms(s.p99Ns));
    std::string period = s.stats.periods > 0
        ? text("p50 %s  p99 %s  max %.2f ms", p50.c_str(), p99.c_str(), ms(s.stats.maxPeriodNs))
        : "-";
    top.push_back(text("period   %s  heartbeat %u", period.c_str(), s.anotherHeart));
    if (r.valid) {
        top.push_back(text("per s    cycles %.1f  frames %.1f  accepted %.1f  rejected %.1f", r.cycles, r.framesSent,
            r.framesAccepted, r.rejected));
    } else {
        top.push_back("per s    -");
    }
    uint64_t sent = 0, accepted = 0;
    for (int k = 0; k < STAT_FRAME_KINDS; k++) {
        sent += s.stats.framesSent[k];
        accepted += s.stats.framesAccepted[k];
    }
    top.push_back(text(
        "total    frames %llu  accepted %llu  rejected %llu", ull(sent), ull(accepted), ull(rejectedTotal(s.stats))));
    // By check only once there is something to tell apart.
    if (rejectedTotal(s.stats) > 0) {
        top.push_back(text("rejected head %llu  frame-no %llu  heartbeat %llu  length %llu  crc %llu",
            ull(rejectedByCheck(s.stats, STAT_HEAD)), ull(rejectedByCheck(s.stats, STAT_FRAME_NUMBER)),
            ull(rejectedByCheck(s.stats, STAT_HEARTBEAT)), ull(rejectedByCheck(s.stats, STAT_LENGTH)),
            ull(rejectedByCheck(s.stats, STAT_CRC))));
    }
    if (s.health.present) {
        const SnapshotHealth& h = s.health;
        top.push_back(text("nodes    present %llu  listed %llu  stale %llu", ull(h.nodesPresent), ull(h.nodesListed),
            ull(h.nodesStale)));
    }
    if (s.sim.present) {
        const SimStats& m = s.sim.stats;
        top.push_back(text("simulator  silent reads %llu  bus resets %llu  device resets %llu  faults:%s",
            ull(m.silentReads), ull(m.busResets), ull(m.deviceResets), simFaults(m).c_str()));
    }
    if (s.gateway.present) {
        const GatewayCounters& g = s.gateway.counters;
        top.push_back(text("gateway  clients %u  requests/s %.1f (%llu)  rejected writes %llu  watchdog %s", g.clients,
            r.valid ? r.gatewayRequests : 0.0, ull(g.requests), ull(g.writesRejected), watchdog(g).c_str()));
    }
    if (s.capture.present) {
        top.push_back("capture  " + captureCounts(s.capture.counters));
    }
    const std::string failing = failingOutputs(s.outputs);
    if (!failing.empty()) {
        top.push_back("outputs  failing: " + failing);
    }
    if (messages && !messages->empty()) {
        // The latest lines, wrapped, in the rows a screen of this height can
        // give them: five on a tall one, fewer on a short one.
        const size_t room = static_cast<size_t>(std::max(1, std::min(5, rows / 8)));
        std::vector<std::string> shown;
        for (size_t m = messages->size(); m-- > 0 && shown.size() < room;) {
            std::vector<std::string> wrapped = wrapMessage((*messages)[m], columns);
            if (shown.size() + wrapped.size() > room && !shown.empty()) {
                break;
            }
            shown.insert(shown.begin(), wrapped.begin(), wrapped.end());
        }
        while (shown.size() > room) {
            shown.pop_back(); // one line longer than the room: its start
        }
        top.insert(top.end(), shown.begin(), shown.end());
    }

    // The station part: whatever rows remain, a page at a time, each page
    // opening with its section's column heads and breaking between nodes.
    const std::vector<ScreenRow> body = stationRows(s, columns);
    const int room = rows - static_cast<int>(top.size()) - 1; // a blank line between
    std::vector<std::vector<std::string>> paged(1);
    int lastSection = -1;
    for (size_t i = 0; i < body.size();) {
        size_t end = i; // the node's rows
        while (end < body.size() && body[end].section == body[i].section && body[end].node == body[i].node) {
            end++;
        }
        std::vector<std::string>& cur = paged.back();
        const bool head = cur.empty() || body[i].section != lastSection;
        const int need = static_cast<int>(end - i) + (head ? 1 : 0) + (head && !cur.empty() ? 1 : 0);
        if (!cur.empty() && static_cast<int>(cur.size()) + need > room) {
            paged.emplace_back();
            lastSection = -1;
            continue;
        }
        if (head) {
            if (!cur.empty()) {
                cur.push_back("");
            }
            cur.push_back(sectionHead(body[i].section, wide));
            lastSection = body[i].section;
        }
        for (; i < end; i++) {
            cur.push_back(body[i].text);
        }
    }
    const int count = static_cast<int>(paged.size());
    if (pages) {
        *pages = count;
    }
    const int shown = ((page % count) + count) % count;
    if (count > 1) {
        top[0] += text("  page %d/%d", shown + 1, count);
    }
    if (held) {
        top[0] += "  held";
    }

    std::string out;
    int used = 0;
    auto put = [&](const std::string& l) {
        if (used >= rows) {
            return;
        }
        out.append(l, 0, static_cast<size_t>(columns > 0 ? columns : 0));
        out += '\n';
        used++;
    };
    for (const std::string& l : top) {
        put(l);
    }
    put("");
    for (const std::string& l : paged[static_cast<size_t>(shown)]) {
        put(l);
    }
    return out;
}
