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
#include <vexa/output_health.h>
#include <vexa/snapshot.h>
#include <vexa/supervisor.h>

// The document for one snapshot, as text (indented, ending in '\n').
// para_station: the station file's name, as given.
std::string formatStatusDocument(const LinkSnapshot& para_snap, const LinkRates& para_rates,
                                 const std::string& para_station);

class StatusFile {
public:
    StatusFile(const std::string& para_path, const std::string& para_station);

    // Before the run: whether a document can be written beside FILE (the
    // temporary file made and a document's worth of bytes written to it, so
    // that a full file system is found here). 1 yes, -1 no (the reason in
    // lastError()).
    int check();

    // The document for this snapshot, in place of the one before. 1 written,
    // -1 not (the reason in lastError(), once per change of reason on
    // standard error; the next interval tries again).
    int write(const LinkSnapshot& para_snap);
    const std::string& lastError() const { return error_; }
    // Its health (name "status", lost in documents); the final document not
    // written is a loss that fails the run (finalWritten).
    OutputHealth* health() { return &health_; }
    bool finalWritten() const { return finalWritten_; }
    // Its changes told by an OutputBoard the health was added to, not here.
    void onBoard() { boarded_ = true; }

    // A consumer that writes every para_every_seconds and at the stop.
    SnapshotConsumer consumer(double para_every_seconds);

private:
    std::string path_;
    std::string temp_;
    std::string station_;
    std::string error_;
    LinkRateTracker rates_;
    OutputHealth health_;
    bool finalWritten_ = false;
    bool boarded_ = false;
};

#endif
