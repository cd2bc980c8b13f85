// The status document of vexa-link (--status FILE): the station and the link
// as JSON, for a monitoring system to scrape. Rewritten whole at every view
// interval and at the stop: written to a temporary file in the same directory,
// then renamed over FILE, so a reader sees the old document or the new one,
// never half of one. A consumer of the supervisor's snapshots like the view;
// the schema is in docs/status-json.md.
//
// With startWriter() the file's writes are on a thread of their own: the
// consumer formats the document and hands it over (post) without waiting,
// so a file system that stalls (a stopped FUSE server, a hung disk) never
// holds up the supervisor. While the writer is still on one document a newer
// one takes the place of the one waiting (counted as skipped); a write that
// has not returned after STATUS_STALL_NS makes the output failing until it
// does.
#ifndef VEXA_OUTPUTS_STATUS_FILE_H
#define VEXA_OUTPUTS_STATUS_FILE_H

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include <vexa/link_rates.h>
#include <vexa/output_health.h>
#include <vexa/snapshot.h>
#include <vexa/supervisor.h>

// The document for one snapshot, as text (indented, ending in '\n').
// para_station: the station file's name, as given.
std::string formatStatusDocument(
    const LinkSnapshot& para_snap, const LinkRates& para_rates, const std::string& para_station);

// How long one document's write may take before the output counts as failing.
constexpr int64_t STATUS_STALL_NS = 5000000000;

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
    std::string lastError() const;

    // The writer thread (once, before the run): from then on the consumer
    // posts. 1, or -1 with lastError().
    int startWriter();
    bool threaded() const { return writerStarted_; }
    // The document for this snapshot handed to the writer; never waits for
    // the file.
    void post(const LinkSnapshot& para_snap);
    // Waits up to para_seconds for the writer to write what it was given:
    // 1, or -1 (the last document, waiting still or in a write that has not
    // returned, is lost, counted).
    int drain(double para_seconds);
    // Its health (name "status", lost in documents); the final document not
    // written is a loss that fails the run (finalWritten).
    OutputHealth* health() { return &health_; }
    bool finalWritten() const;
    // Its changes told by an OutputBoard the health was added to, not here.
    void onBoard() { boarded_ = true; }

    // A consumer that writes every para_every_seconds and at the stop.
    SnapshotConsumer consumer(double para_every_seconds);

private:
    int writeDocument(const std::string& para_doc, bool para_final);
    void writerMain();

    std::string path_;
    std::string temp_;
    std::string station_;
    std::string error_;
    LinkRateTracker rates_;
    OutputHealth health_;
    bool finalWritten_ = false;
    bool boarded_ = false;

    // The hand-over to the writer; error_ and finalWritten_ too.
    mutable std::mutex m_;
    std::condition_variable wake_; // the writer waits for a document
    std::condition_variable idle_; // drain() waits for the writer
    std::string pending_;
    bool pendingFinal_ = false;
    bool havePending_ = false;
    int64_t busySinceNs_ = 0; // monotonic: the write in progress began; 0 idle
    bool stalled_ = false; // told failing for a write that has not returned
    bool writerStarted_ = false;
};

#endif
