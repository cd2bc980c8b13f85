// takeLinkSnapshot: the copy itself, made while the supervisor holds the link;
// snapshotPercentiles: the periods' percentiles, from that copy afterwards.
#include <vexa/snapshot.h>

#include <string.h>

#include <vexa/TransmitWire.h>

namespace {

// Whether the node table lists the node, and its status word there.
bool inTable(const NetNode* para_table, uint16_t para_address, uint16_t para_type, uint16_t* para_status)
{
    // The first entry that matches both address and type wins, so an EAU and a CCU with the same
    // address are kept apart.
    for (int k = 0; k < NET_NODE_MAX; k++) {
        if (para_table[k].nodeAddress == para_address && para_table[k].nodeType == para_type) {
            *para_status = para_table[k].nodeStatus;
            return true;
        }
    }
    *para_status = 0;
    // The status was set to 0 above so that an unlisted node does not keep a word from an earlier
    // use of the same snapshot.
    return false;
}

} // namespace

void takeLinkSnapshot(Transmit* para_link, ECatMain* para_station, LinkSnapshot* para_out)
{
    LinkSnapshot& s = *para_out;
    const sECatData* d = para_station->getData();
    s.ptRatio = d->cfg.pt_signal_ratio;
    s.ctRatio = d->cfg.ct_signal_ratio;
    // The counts are clamped to the array sizes, because the loops below index the fixed arrays of
    // the snapshot with them.
    s.eauCount = d->eauIndex < ECAT_EAU_MAX ? d->eauIndex : ECAT_EAU_MAX;
    s.ccuCount = d->ccuIndex < ECAT_CCU_MAX ? d->ccuIndex : ECAT_CCU_MAX;
    for (int i = 0; i < s.eauCount; i++) {
        SnapshotEau& e = s.eau[i];
        e.record = *d->eauArray[i];
        // Read from the copy just made, so the address and the record agree.
        e.address = e.record.address;
        e.listed = inTable(d->netNode, e.address, NODE_TYPE_EAU, &e.nodeStatus);
    }
    for (int j = 0; j < s.ccuCount; j++) {
        SnapshotCcu& c = s.ccu[j];
        c.record = *d->ccuArray[j];
        c.address = c.record.cfg.address;
        c.listed = inTable(d->netNode, c.address, NODE_TYPE_CCU, &c.nodeStatus);
    }
    memcpy(&s.manage, &para_link->manageFrame, sizeof s.manage);
    s.stats = para_link->stats;
    s.cycles = s.stats.cycles;
    const int sent = para_link->sendToDataFrame.frameNumber;
    const int recv = para_link->recvFromDataFrame.frameNumber;
    // The larger of the two frame numbers plus one, as they count from 0: sent 2 and received 1
    // give 3 passes.
    s.dataPasses = (sent > recv ? sent : recv) + 1;
    s.anotherHeart = d->another_heart;
}

void snapshotPercentiles(LinkSnapshot* para_snap)
{
    LinkSnapshot& s = *para_snap;
    // Both calls write this one flag, so it is read after each before the next overwrites it.
    int open = 0;
    s.p50Ns = statPeriodPercentileNs(s.stats, 0.50, &open);
    s.p50Open = open == 1;
    s.p99Ns = statPeriodPercentileNs(s.stats, 0.99, &open);
    s.p99Open = open == 1;
}

double snapshotFloorMs(const LinkSnapshot& para_snap)
{
    // With a pause of 500 us, one data pass gives 500 * 4 / 1000 = 2.0 ms, three passes 3.0 ms.
    return TRANSMIT_PAUSE_US * (3 + para_snap.dataPasses) / 1000.0;
}
