// takeLinkSnapshot: the copy itself, made while the supervisor holds the link;
// snapshotPercentiles: the periods' percentiles, from that copy afterwards.
#include <vexa/snapshot.h>

#include <string.h>

#include <vexa/TransmitWire.h>

namespace {

// The node table by (address, type), built once per copy so that finding
// the 80 records of a full station is not 80 scans of the 128 entries: open
// addressing over a power of two twice the table, each slot the entry's
// index + 1 (0: empty). The first entry of a pair wins, as a scan from the
// start would find it.
constexpr int kIndexSlots = 2 * NET_NODE_MAX;
static_assert((kIndexSlots & (kIndexSlots - 1)) == 0, "a power of two");

struct TableIndex {
    const NetNode* table;
    uint8_t slot[kIndexSlots];
};
static_assert(NET_NODE_MAX < 256, "an entry's index + 1 fits a slot");

unsigned slotOf(uint16_t para_address, uint16_t para_type)
{
    return (para_address * 31u + para_type) & (kIndexSlots - 1);
}

void buildIndex(const NetNode* para_table, TableIndex* para_index)
{
    para_index->table = para_table;
    memset(para_index->slot, 0, sizeof para_index->slot);
    for (int k = 0; k < NET_NODE_MAX; k++) {
        const NetNode& e = para_table[k];
        unsigned at = slotOf(e.nodeAddress, e.nodeType);
        for (;;) {
            const int held = para_index->slot[at];
            if (held == 0) {
                para_index->slot[at] = static_cast<uint8_t>(k + 1);
                break;
            }
            const NetNode& h = para_table[held - 1];
            if (h.nodeAddress == e.nodeAddress && h.nodeType == e.nodeType) {
                break; // a later entry for the same node: the first one stands
            }
            at = (at + 1) & (kIndexSlots - 1);
        }
    }
}

// Whether the node table lists the node, and its status word there.
bool inTable(const TableIndex& para_index, uint16_t para_address, uint16_t para_type, uint16_t* para_status)
{
    for (unsigned at = slotOf(para_address, para_type);; at = (at + 1) & (kIndexSlots - 1)) {
        const int held = para_index.slot[at];
        if (held == 0) {
            break;
        }
        const NetNode& e = para_index.table[held - 1];
        if (e.nodeAddress == para_address && e.nodeType == para_type) {
            *para_status = e.nodeStatus;
            return true;
        }
    }
    *para_status = 0;
    return false;
}

} // namespace

void takeLinkSnapshot(Transmit* para_link, ECatMain* para_station, LinkSnapshot* para_out)
{
    LinkSnapshot& s = *para_out;
    const sECatData* d = para_station->getData();
    TableIndex index;
    buildIndex(d->netNode, &index);
    s.ptRatio = d->cfg.pt_signal_ratio;
    s.ctRatio = d->cfg.ct_signal_ratio;
    s.eauCount = d->eauIndex < ECAT_EAU_MAX ? d->eauIndex : ECAT_EAU_MAX;
    s.ccuCount = d->ccuIndex < ECAT_CCU_MAX ? d->ccuIndex : ECAT_CCU_MAX;
    for (int i = 0; i < s.eauCount; i++) {
        SnapshotEau& e = s.eau[i];
        e.record = *d->eauArray[i];
        e.address = e.record.address;
        e.listed = inTable(index, e.address, NODE_TYPE_EAU, &e.nodeStatus);
    }
    for (int j = 0; j < s.ccuCount; j++) {
        SnapshotCcu& c = s.ccu[j];
        c.record = *d->ccuArray[j];
        c.address = c.record.cfg.address;
        c.listed = inTable(index, c.address, NODE_TYPE_CCU, &c.nodeStatus);
    }
    memcpy(&s.manage, &para_link->manageFrame, sizeof s.manage);
    s.stats = para_link->stats;
    s.cycles = s.stats.cycles;
    const int sent = para_link->sendToDataFrame.frameNumber;
    const int recv = para_link->recvFromDataFrame.frameNumber;
    s.dataPasses = (sent > recv ? sent : recv) + 1;
    s.anotherHeart = d->another_heart;
}

void snapshotPercentiles(LinkSnapshot* para_snap)
{
    LinkSnapshot& s = *para_snap;
    int open = 0;
    s.p50Ns = statPeriodPercentileNs(s.stats, 0.50, &open);
    s.p50Open = open == 1;
    s.p99Ns = statPeriodPercentileNs(s.stats, 0.99, &open);
    s.p99Open = open == 1;
}

double snapshotFloorMs(const LinkSnapshot& para_snap)
{
    return static_cast<double>(snapshotFloorNs(para_snap)) / 1e6;
}

int64_t snapshotFloorNs(const LinkSnapshot& para_snap)
{
    return int64_t { TRANSMIT_PAUSE_US } * 1000 * (3 + para_snap.dataPasses);
}
