// The statistics of the link: the period bookkeeping at the start and end of
// each cycle, resetStats, the period percentiles and the published transfer
// state. Apart because it only counts and measures; no frame and no lock is
// touched here.
#include <vexa/Transmit.h>

#include <string.h>

void Transmit::cycleStarted(int64_t para_start_ns)
{
    if (cycleStartNs != 0) {
        const int64_t period = para_start_ns - cycleStartNs;
        stats.lastPeriodNs = period;
        if (stats.periods == 0 || period < stats.minPeriodNs) {
            stats.minPeriodNs = period;
        }
        if (period > stats.maxPeriodNs) {
            stats.maxPeriodNs = period;
        }
        stats.periodHistogram[statPeriodBin(period)]++;
        stats.periods++;
    }
    cycleStartNs = para_start_ns;
    cyclePauseNs = 0;
}

void Transmit::cycleEnded(int64_t para_end_ns)
{
    stats.lastBusyNs = para_end_ns - cycleStartNs - cyclePauseNs;
    stats.cycles++;
}

void Transmit::resetStats()
{
    memset(&stats, 0, sizeof stats);
    transferState.store(0, std::memory_order_release);
    cycleStartNs = 0;
    cyclePauseNs = 0;
}

uint32_t Transmit::transferFailing(int* para_errno) const
{
    const uint64_t word = transferState.load(std::memory_order_acquire);
    if (para_errno) {
        *para_errno = static_cast<int32_t>(static_cast<uint32_t>(word));
    }
    return static_cast<uint32_t>(word >> 32);
}

namespace {

// The histogram bin in which the para_fraction percentile falls.
int periodPercentileBin(const TransmitStats& para_stats, double para_fraction)
{
    if (!(para_fraction > 0.0)) {
        para_fraction = 0.0;
    } else if (para_fraction > 1.0) {
        para_fraction = 1.0;
    }
    // Every period counted goes into one bin: the bins add up to periods.
    const uint64_t total = para_stats.periods;
    // The smallest count of periods that makes up the fraction, at least one.
    uint64_t wanted = static_cast<uint64_t>(para_fraction * static_cast<double>(total));
    if (static_cast<double>(wanted) < para_fraction * static_cast<double>(total)) {
        wanted++;
    }
    if (wanted == 0) {
        wanted = 1;
    }
    uint64_t seen = 0;
    for (int i = 0; i < STAT_HISTOGRAM_BINS - 1; i++) {
        seen += para_stats.periodHistogram[i];
        if (seen >= wanted) {
            return i;
        }
    }
    return STAT_HISTOGRAM_BINS - 1;
}

} // namespace

int64_t statPeriodPercentileNs(const TransmitStats& para_stats, double para_fraction, int* para_open)
{
    if (para_open) {
        *para_open = 0;
    }
    if (para_stats.periods == 0) {
        return -1;
    }
    const int bin = periodPercentileBin(para_stats, para_fraction);
    if (bin == STAT_HISTOGRAM_BINS - 1) {
        if (para_open) {
            *para_open = 1;
        }
        return para_stats.maxPeriodNs;
    }
    // The bin's upper edge, but never above the longest period seen: the
    // periods of the bin that holds the maximum all lie at or below it.
    const int64_t upper = statBinUpperNs(bin);
    return upper < para_stats.maxPeriodNs ? upper : para_stats.maxPeriodNs;
}

int64_t Transmit::periodPercentileNs(double para_fraction) const
{
    return statPeriodPercentileNs(stats, para_fraction, nullptr);
}

int Transmit::periodPercentileOpenEnded(double para_fraction) const
{
    int open = 0;
    statPeriodPercentileNs(stats, para_fraction, &open);
    return open;
}
