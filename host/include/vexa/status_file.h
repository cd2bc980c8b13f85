// The status document of vexa-link (--status FILE): the station and the link
// as JSON, for a monitoring system to scrape. Rewritten whole at every view
// interval and at the stop: written to a temporary file in the same directory,
// then renamed over FILE, so a reader sees the old document or the new one,
// never half of one. A consumer of the supervisor's snapshots like the view;
// the schema is in docs/status-json.md.
#ifndef VEXA_HOST_STATUS_FILE_H
#define VEXA_HOST_STATUS_FILE_H

#include <string>

#include <vexa/link_rates.h>
#include <vexa/snapshot.h>
#include <vexa/supervisor.h>

// The document for one snapshot, as text (indented, ending in '\n').
// para_station: the station file's name, as given.
std::string formatStatusDocument(const LinkSnapshot& para_snap, const LinkRates& para_rates,
                                 const std::string& para_station);

class StatusFile {
public:
    StatusFile(const std::string& para_path, const std::string& para_station);

    // Before the run: whether the temporary file can be made beside FILE.
    // 1 yes, -1 no (the reason in lastError()).
    int check();

    // The document for this snapshot, in place of the one before. 1 written,
    // -1 not (the reason in lastError(), once per change of reason on
    // standard error; the next interval tries again).
    int write(const LinkSnapshot& para_snap);
    const std::string& lastError() const { return error_; }

    // A consumer that writes every para_every_seconds and at the stop.
    SnapshotConsumer consumer(double para_every_seconds);

private:
    std::string path_;
    std::string temp_;
    std::string station_;
    std::string error_;
    LinkRateTracker rates_;
};

#endif
