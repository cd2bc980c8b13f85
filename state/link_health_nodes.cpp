// Link health: each node's age and status words, and the nodes the link's
// "up" counts.
#include <vexa/link_health.h>

#include <stdio.h>
#include <string.h>

#include <vexa/converter_name.h>
#include <vexa/status_bits.h>

// Judges at each snapshot how old every station node's data is, and tells when a node comes, goes
// or changes its status. nodes() walks the EAUs and then the CCUs, writes age, staleness and
// reason back into the snapshot, and compares each node with the memory kept in eau_ and ccu_.
// When a node has new data, its status words go to statusWord(), which raises an event for a
// change and asks for a recorder dump when a fault bit is new. presentForUp() counts nodes with
// recent data from the same memory but changes nothing, so it can be asked before nodes() has
// taken in the snapshot.
void LinkHealth::statusWord(const LinkSnapshot& para_snap, const char* para_kind, uint16_t para_address, int para_pcs,
    bool* para_known, uint16_t* para_old, uint16_t para_now)
{
    // A negative converter index marks an EAU's word; zero and above picks the converter within a
    // CCU, and with it the table and fault mask.
    const bool pcs = para_pcs >= 0;
    const StatusBit* table = pcs ? kPcsStatusBits : kEauStatusBits;
    const int count = pcs ? kPcsStatusBitCount : kEauStatusBitCount;
    // The tables are fixed: their fault masks once, not per word.
    static const uint16_t pcsFaults = statusFaultMask(kPcsStatusBits, kPcsStatusBitCount);
    static const uint16_t eauFaults = statusFaultMask(kEauStatusBits, kEauStatusBitCount);
    const uint16_t faults = pcs ? pcsFaults : eauFaults;
    // The old state is copied out before the caller's memory is overwritten, as the comparison and
    // the text below still need it.
    const bool known = *para_known;
    const uint16_t old = *para_old;
    *para_known = true;
    *para_old = para_now;
    // A known word is told on any change, also when bits clear. A first word has nothing to be
    // compared with, so it is told only if it carries a fault.
    if (known ? old == para_now : (para_now & faults) == 0) {
        return; // unchanged, or a first word without a fault: nothing to tell
    }
    char now[96];
    char was[96];
    formatStatusBits(table, count, para_now, now, sizeof now);
    formatStatusBits(table, count, old, was, sizeof was);
    // Fault bits that were not set before. With a fault mask of 0x0003, a word going from 0x0001
    // to 0x0007 leaves 0x0002, a warning; going back leaves 0, which is only information. In a
    // first word every fault bit counts as new.
    const uint16_t raisedFaults = static_cast<uint16_t>(para_now & faults & ~(known ? old : 0));
    const EventSeverity sev = raisedFaults ? EVENT_WARNING : EVENT_INFO;
    char where[48];
    char subject[EVENT_SUBJECT_MAX];
    snprintf(subject, sizeof subject, "%s %u", para_kind, para_address);
    if (pcs) {
        char name[CONVERTER_NAME_MAX];
        converterName(para_address, para_pcs, name, sizeof name);
        snprintf(where, sizeof where, "pcs %s", name);
    } else {
        snprintf(where, sizeof where, "eau %u", para_address);
    }
    const char* kind = pcs ? "pcs" : "eau";
    EventFields f;
    f.nodeAt(para_kind, para_address, para_pcs);
    f.figure("status", para_now);
    char text[2 * EVENT_TEXT_MAX]; // cut to EVENT_TEXT_MAX by the event, as before
    if (known) {
        f.figure("was", old);
        f.states(was, now);
        snprintf(text, sizeof text, "%s status 0x%04x %s (was 0x%04x %s)", where, para_now, now, old, was);
    } else {
        f.states("", now);
        snprintf(text, sizeof text, "%s status 0x%04x %s", where, para_now, now);
    }
    cfg_.events->raiseWith(f, para_snap.wall, para_snap.cycles, sev, kind, subject, "%s", text);
    if (raisedFaults) {
        recorderDue(para_snap, sev, text);
    }
}

// The order within the loop matters: freshness is settled before the age, the age before the
// reason, and presence events are chosen against the old presence before it is replaced.
void LinkHealth::nodes(LinkSnapshot* para_snap)
{
    LinkSnapshot& s = *para_snap;
    const uint64_t lastData = s.stats.lastDataCycle;
    // At the stop the nodes keep the quality of the state the link stopped in.
    const bool linkDown = (state_ == LINK_STOPPED ? stoppedFrom_ : state_) == LINK_DOWN;
    uint64_t present = 0;
    uint64_t listedCount = 0;
    uint64_t staleCount = 0;
    // A node the table has never listed is reported missing once the link has
    // had the cycles to list it.
    const bool judgeUnseen = everUp_ && s.cycles >= cfg_.downAfterCycles;
    static const uint16_t pcsFaults = statusFaultMask(kPcsStatusBits, kPcsStatusBitCount);
    static const uint16_t eauFaults = statusFaultMask(kEauStatusBits, kEauStatusBitCount);
    for (int pass = 0; pass < 2; pass++) {
        const bool isEau = pass == 0;
        const int count = isEau ? s.eauCount : s.ccuCount;
        for (int i = 0; i < count; i++) {
            Node& n = isEau ? eau_[i] : ccu_[i];
            const bool listed = isEau ? s.eau[i].listed : s.ccu[i].listed;
            const uint16_t address = isEau ? s.eau[i].address : s.ccu[i].address;
            const char* kind = isEau ? "EAU" : "CCU";
            bool fresh = false;
            // The last data cycle belongs to the whole link, so a listed node is fresh when that
            // cycle has moved past the one it holds. A node off the list keeps its old mark, and
            // its age grows.
            if (listed && lastData > n.freshCycle) {
                n.freshCycle = lastData;
                n.freshNs = s.monotonicNs;
                fresh = true;
            }
            // A fresh cycle of 0 means no data was ever taken. Otherwise, data of cycle 100 seen
            // at cycle 120 has an age of 20.
            const uint64_t age = n.freshCycle ? s.cycles - n.freshCycle : SNAPSHOT_AGE_NEVER;
            const int64_t ageMs = n.freshCycle ? (s.monotonicNs - n.freshNs) / 1000000 : SNAPSHOT_AGE_MS_NEVER;
            // The first reason that holds wins, so an unlisted node is told as such even while the
            // link is down. With downAfterCycles at 10, an age of 9 is fresh and 10 is old.
            const NodeStale why = !listed     ? NODE_NOT_LISTED
                : linkDown                    ? NODE_LINK_DOWN
                : age == SNAPSHOT_AGE_NEVER   ? NODE_NEVER_DATA
                : age >= cfg_.downAfterCycles ? NODE_DATA_OLD
                                              : NODE_FRESH;
            if (isEau) {
                SnapshotEau& e = s.eau[i];
                e.ageCycles = age;
                e.ageMs = ageMs;
                e.why = why;
                e.stale = why != NODE_FRESH;
            } else {
                SnapshotCcu& c = s.ccu[i];
                c.ageCycles = age;
                c.ageMs = ageMs;
                c.why = why;
                c.stale = why != NODE_FRESH;
            }
            listedCount += listed ? 1 : 0;
            if (why == NODE_FRESH) {
                present++;
            } else {
                staleCount++;
            }
            // Listed with data gone old, while the link itself is not down.
            if (why == NODE_DATA_OLD) {
                // Cycle 0 marks an empty entry. Only the first snapshot with old data fills it, so
                // it keeps the moment the condition began.
                if (n.old.cycle == 0) {
                    n.old = { s.cycles, s.wall };
                }
            } else {
                n.old = {};
            }
            char subject[EVENT_SUBJECT_MAX];
            snprintf(subject, sizeof subject, "%s %u", kind, address);
            EventFields f;
            f.nodeAt(kind, address);
            // Only a node that was absent returns; the first listing of an unseen node raises no
            // event.
            if (listed && n.presence == NODE_ABSENT) {
                f.states("absent", "listed");
                cfg_.events->raiseWith(
                    f, s.wall, s.cycles, EVENT_INFO, "node", subject, "node %s returned to the bus", subject);
            } else if (!listed && n.presence == NODE_LISTED) {
                f.states("listed", "absent");
                char text[EVENT_TEXT_MAX];
                if (n.freshCycle) {
                    const uint64_t kept = cfg_.events->cycleOf(n.freshCycle);
                    f.figure("data_cycle", static_cast<double>(kept));
                    snprintf(text, sizeof text, "node %s left the bus (data of cycle %llu kept, stale)", subject,
                        (unsigned long long)kept);
                } else {
                    snprintf(text, sizeof text, "node %s left the bus", subject);
                }
                cfg_.events->raiseWith(f, s.wall, s.cycles, EVENT_WARNING, "node", subject, "%s", text);
                // A node gone from the bus is a fault of the node: the
                // recorder keeps the cycles that led up to it.
                recorderDue(s, EVENT_WARNING, text);
            } else if (!listed && n.presence == NODE_UNSEEN && judgeUnseen) {
                // Told once, because the presence becomes absent below and this branch needs it
                // unseen.
                f.states("unseen", "absent");
                cfg_.events->raiseWith(
                    f, s.wall, s.cycles, EVENT_WARNING, "node", subject, "node %s is not on the bus", subject);
            }
            if (listed) {
                n.presence = NODE_LISTED;
            } else if (n.presence == NODE_LISTED || judgeUnseen) {
                // The time of leaving is set on the change only, not moved by each later snapshot.
                if (n.presence != NODE_ABSENT) {
                    n.gone = { s.cycles, s.wall };
                }
                n.presence = NODE_ABSENT;
            }
            // Without new data the status words are those already judged.
            if (!fresh) {
                continue;
            }
            // An EAU has one status word, a CCU one for each converter.
            const int words = isEau ? 1 : CCU_PCS_NUMBER;
            for (int k = 0; k < words; k++) {
                const uint16_t word
                    = isEau ? s.eau[i].record.recvFromAi.status.value : s.ccu[i].record.recvFromAi.pcs[k].status;
                const uint16_t faults = static_cast<uint16_t>(word & (isEau ? eauFaults : pcsFaults));
                // An unknown word counts as having had no faults, so the faults of a first word
                // start their alarm now.
                const uint16_t before
                    = n.statusKnown[k] ? static_cast<uint16_t>(n.status[k] & (isEau ? eauFaults : pcsFaults)) : 0;
                // The alarm's time restarts when a fault bit is added and stays when one of
                // several clears: from 0x1 to 0x3 it restarts, from 0x3 to 0x1 it is kept, and at
                // 0 it is emptied.
                if (!faults) {
                    n.fault[k] = {};
                } else if (n.fault[k].cycle == 0 || (faults & ~before)) {
                    n.fault[k] = { s.cycles, s.wall }; // a fault bit raised: the alarm begins again
                }
                // Must come after the fault times, since it overwrites the remembered word that
                // they compare with.
                statusWord(s, kind, address, isEau ? -1 : k, &n.statusKnown[k], &n.status[k], word);
            }
        }
    }
    s.health.nodesPresent = present;
    s.health.nodesListed = listedCount;
    s.health.nodesStale = staleCount;
}

// Nodes of the station with data of the last downAfterCycles cycles while
// listed: those the link's "up" counts (the ages nodes() is about to set).
uint64_t LinkHealth::presentForUp(const LinkSnapshot& para_snap) const
{
    const LinkSnapshot& s = para_snap;
    const uint64_t lastData = s.stats.lastDataCycle;
    uint64_t present = 0;
    for (int pass = 0; pass < 2; pass++) {
        const bool isEau = pass == 0;
        const int count = isEau ? s.eauCount : s.ccuCount;
        for (int i = 0; i < count; i++) {
            const Node& n = isEau ? eau_[i] : ccu_[i];
            const bool listed = isEau ? s.eau[i].listed : s.ccu[i].listed;
            uint64_t fresh = n.freshCycle;
            // Takes in this snapshot's data in a local copy only, so nodes() still finds the
            // node's own mark behind and sees the data as new.
            if (listed && lastData > fresh) {
                fresh = lastData;
            }
            // A mark of 0 is no data and never counts. A node that has left the list still counts
            // until its last data is downAfterCycles old, whereas nodes() calls it stale at once.
            present += fresh && s.cycles - fresh < cfg_.downAfterCycles ? 1 : 0;
        }
    }
    return present;
}
