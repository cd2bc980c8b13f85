// The station view on one screen of a terminal: the link's lines at the top,
// the station's tables under them a page at a time, each page opening with
// its section's column heads and breaking between nodes.
#include <vector>

#include <vexa/link_health.h>
#include <vexa/station_view.h>
#include <vexa/status_bits.h>
#include <vexa/vexa_version.h>
#include "view_text.h"

using namespace viewtext;

namespace {

// One row of the station part of the screen: its section (0 EAU, 1 CCU), and
// the node it belongs to, so that a page break falls between nodes.
struct ScreenRow {
    int section;
    // The index into the snapshot's array of that section, not the bus address; only section and
    // node together identify a node.
    int node;
    std::string text;
};

// The CCU table's columns: the node, then two PCS a row.
constexpr const char* kCcuHead = "%4u %4s";
// Both half formats come to 35 characters, as does the half in sectionHead, so a slot without
// values keeps the next half in its column. The status is cut to 11 characters for the same
// reason.
constexpr const char* kPcsHalf = " %4u %5d %5d %5d %-11.11s";
constexpr const char* kPcsHalfSlot = " %4s %-29s";

// One PCS slot as half a table row. The slot's state is settled first, so an empty or disabled
// slot shows a word instead of measurements.
std::string pcsHalf(const sCCU& c, int k)
{
    char bits[64];
    const PcsSlotState st = pcsSlotState(c, k);
    if (st == PCS_SLOT_EMPTY) {
        return text(kPcsHalfSlot, "-", "empty");
    }
    if (st == PCS_SLOT_DISABLED) {
        return text(kPcsHalfSlot, text("%u", c.cfg.pcs_address[k]).c_str(), "disabled");
    }
    const sPCSAI& ai = c.recvFromAi.pcs[k];
    // The set point is the one in the record's outgoing block, followed by the measured active and
    // reactive power.
    return text(kPcsHalf, c.cfg.pcs_address[k], c.sendToAo.pcs[k].active_power_settings, ai.active_power,
                ai.reactive_power, formatPcsStatus(ai.status, true, " ", bits, sizeof bits));
}

// Flattens the station into rows, EAUs first and then CCUs, with the rows of a node next to each
// other. formatScreenView finds a node's extent by comparing neighbours, so this order must be
// kept.
std::vector<ScreenRow> stationRows(const LinkSnapshot& s)
{
    std::vector<ScreenRow> rows;
    Unit unit(s.ptRatio, s.ctRatio);
    char bits[96];
    for (int i = 0; i < s.eauCount; i++) {
        const SnapshotEau& n = s.eau[i];
        const std::string a = age(s, n.ageCycles);
        // A stale node gets a single row with the reason in place of its values, so old
        // measurements are not read as current ones.
        if (nodeStale(s, n.listed, n.stale)) {
            rows.push_back({0, i, text("%4u %4s  %s", n.address, a.c_str(), staleReason(n.why, n.ageCycles).c_str())});
            continue;
        }
        const sEAUAI& ai = n.record.recvFromAi;
        const EauValues v = eauValues(unit, ai);
        rows.push_back({0, i, text("%4u %4s  %6.3f %6.3f %6.3f %7.3f %8.1f %8.1f  %s", n.address, a.c_str(), v.ua, v.ub,
                                   v.uc, v.f, v.p, v.q, formatEauStatus(ai.status.value, false, " ", bits, sizeof bits))});
    }
    for (int j = 0; j < s.ccuCount; j++) {
        const SnapshotCcu& n = s.ccu[j];
        const std::string a = age(s, n.ageCycles);
        if (nodeStale(s, n.listed, n.stale)) {
            rows.push_back({1, j, text("%4u %4s  %s", n.address, a.c_str(), staleReason(n.why, n.ageCycles).c_str())});
            continue;
        }
        // Each row takes slots k and k + 1, which relies on CCU_PCS_NUMBER being even; an odd
        // count would make the last row read past the array.
        for (int k = 0; k < CCU_PCS_NUMBER; k += 2) {
            // Only the node's first row carries address and age; the nine blanks on later rows are
            // as wide as kCcuHead prints (4 + 1 + 4).
            const std::string head = k == 0 ? text(kCcuHead, n.address, a.c_str()) : text("%9s", "");
            rows.push_back({1, j, head + pcsHalf(n.record, k) + pcsHalf(n.record, k + 1)});
        }
    }
    return rows;
}

std::string sectionHead(int section)
{
    if (section == 0) {
        return "EAU  age   Ua kV  Ub kV  Uc kV    f Hz     P kW   Q kvar  status";
    }
    // The widths repeat those of kPcsHalf and must change along with them.
    const std::string half = text(" %4s %5s %5s %5s %-11s", "pcs", "set", "P kW", "Q kv", "status");
    return text("%4s %4s", "CCU", "age") + half + half;
}

} // namespace

// Builds the top lines first, since their number decides how much room the station's rows get,
// then splits those rows into pages and writes out the chosen one. The pages and messages pointers
// may both be null. The page number may be any int, as it is wrapped into range.
std::string formatScreenView(const LinkSnapshot& s, const LinkRates& r, int columns, int rows, int page, int* pages,
                             const std::vector<std::string>* messages)
{
    std::vector<std::string> top;
    top.push_back(text("vexa-link %s  %.1f s  cycle %llu  PT %d  CT %d", VEXA_VERSION, s.elapsedSeconds,
                       ull(s.stats.cycles), s.ptRatio, s.ctRatio));
    // A percentile in the histogram's open-ended bin: ">" the bin's edge.
    const double open_ms = ms(STAT_HISTOGRAM_OPEN_NS);
    const std::string p50 = s.p50Open ? text(">%.2f", open_ms) : text("%.2f", ms(s.p50Ns));
    const std::string p99 = s.p99Open ? text(">%.2f", open_ms) : text("%.2f", ms(s.p99Ns));
    // Before the first period the percentiles hold -1, so the strings made above are dropped and a
    // dash is shown.
    std::string period = s.stats.periods > 0 ? text("p50 %s  p99 %s  max %.2f ms", p50.c_str(), p99.c_str(),
                                                    ms(s.stats.maxPeriodNs))
                                             : "period -";
    top.push_back(text("link %s  %s  heartbeat %u", stateSince(s).c_str(), period.c_str(), s.anotherHeart));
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
    top.push_back(text("total    frames %llu  accepted %llu  rejected %llu", ull(sent), ull(accepted),
                       ull(rejectedTotal(s.stats))));
    top.push_back(text("rejected head %llu  frame-no %llu  heartbeat %llu  length %llu  crc %llu",
                       ull(rejectedByCheck(s.stats, STAT_HEAD)), ull(rejectedByCheck(s.stats, STAT_FRAME_NUMBER)),
                       ull(rejectedByCheck(s.stats, STAT_HEARTBEAT)), ull(rejectedByCheck(s.stats, STAT_LENGTH)),
                       ull(rejectedByCheck(s.stats, STAT_CRC))));
    if (s.health.present) {
        const SnapshotHealth& h = s.health;
        std::string worst;
        // At most two alarms are spelled out to keep the line short; the count printed below takes
        // in all held alarms and the dropped ones, so 2 held and 3 dropped read as 5.
        for (int k = 0; k < h.alarmCount && k < 2; k++) {
            worst += "  " + alarmText(h.alarms[k]);
        }
        top.push_back(text("nodes    present %llu  listed %llu  stale %llu  alarms %llu%s", ull(h.nodesPresent),
                           ull(h.nodesListed), ull(h.nodesStale), ull(static_cast<uint64_t>(h.alarmCount) + h.alarmsDropped),
                           worst.c_str()));
    }
    if (s.sim.present) {
        const SimStats& m = s.sim.stats;
        top.push_back(text("simulator  silent reads %llu  bus resets %llu  device resets %llu  faults:%s",
                           ull(m.silentReads), ull(m.busResets), ull(m.deviceResets), simFaults(m).c_str()));
    }
    if (s.gateway.present) {
        const GatewayCounters& g = s.gateway.counters;
        top.push_back(text("gateway  clients %u  requests/s %.1f (%llu)  rejected writes %llu  watchdog %s", g.clients,
                           r.valid ? r.gatewayRequests : 0.0, ull(g.requests), ull(g.writesRejected),
                           watchdog(g).c_str()));
    }
    if (s.capture.present) {
        top.push_back("capture  " + captureCounts(s.capture.counters));
    }
    // Messages join the top lines, so they show on every page and each one takes a row from the
    // tables.
    if (messages) {
        for (const std::string& m : *messages) {
            top.push_back(m);
        }
    }

    // The station part: whatever rows remain, a page at a time, each page
    // opening with its section's column heads and breaking between nodes.
    const std::vector<ScreenRow> body = stationRows(s);
    // With 24 rows and 8 top lines, 24 - 8 - 1 leaves 15 for a page. It can fall to zero or below
    // on a small terminal; each node then lands on a page of its own.
    const int room = rows - static_cast<int>(top.size()) - 1; // a blank line between
    // Starts with one empty page, so the page count is at least 1 even without nodes and the
    // modulo below never divides by zero.
    std::vector<std::vector<std::string>> paged(1);
    int lastSection = -1;
    // There is no step here: i moves on only when a node's rows are placed, so a node that does
    // not fit is tried again on the next page.
    for (size_t i = 0; i < body.size();) {
        size_t end = i; // the node's rows
        while (end < body.size() && body[end].section == body[i].section && body[end].node == body[i].node) {
            end++;
        }
        std::vector<std::string>& cur = paged.back();
        const bool head = cur.empty() || body[i].section != lastSection;
        // The node's rows, a heading if one is due, and a blank line if that heading follows other
        // rows: a CCU of 4 rows after the EAUs needs 4 + 1 + 1 = 6. With 10 lines already on a
        // page of 15 it moves on, and there needs only 5.
        const int need = static_cast<int>(end - i) + (head ? 1 : 0) + (head && !cur.empty() ? 1 : 0);
        // An empty page takes the node whatever its size. Without that test a node taller than the
        // room would open new pages for ever; as it is, put cuts off the excess.
        if (!cur.empty() && static_cast<int>(cur.size()) + need > room) {
            // Growing the vector may move its pages, so cur is not used after this; the next turn
            // of the loop fetches it anew.
            paged.emplace_back();
            lastSection = -1;
            continue;
        }
        if (head) {
            if (!cur.empty()) {
                cur.push_back("");
            }
            cur.push_back(sectionHead(body[i].section));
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
    // The second modulo handles negative numbers, whose remainder is negative in C++: with 3
    // pages, -1 becomes 2, the last page, and 3 becomes 0.
    const int shown = ((page % count) + count) % count;
    if (count > 1) {
        // Added to the title line afterwards because the count is known only now; the number of
        // top lines, and so the room, stays the same.
        top[0] += text("  page %d/%d", shown + 1, count);
    }

    std::string out;
    int used = 0;
    // Holds the output to the screen: lines past the last row are dropped and each line is cut to
    // the column count. The cut counts bytes, and a negative column count is taken as 0.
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
    // The blank line already set aside in room.
    put("");
    for (const std::string& l : paged[static_cast<size_t>(shown)]) {
        put(l);
    }
    return out;
}
