// The station view of vexa-link: the text of a snapshot, and the consumer
// that prints it every so many seconds. A consumer of the supervisor's
// snapshots like any other; it reads the copy and never the link.
#ifndef VEXA_HOST_STATION_VIEW_H
#define VEXA_HOST_STATION_VIEW_H

#include <stdio.h>

#include <string>

#include "snapshot.h"
#include "supervisor.h"

// The view: EAU table, CCU/PCS table, link health; every line ends in '\n'.
std::string formatStationView(const LinkSnapshot& para_snap);

// The link-health part alone (also the final summary's last lines).
std::string formatLinkHealth(const LinkSnapshot& para_snap);

// Prints the view to para_ctx (a FILE*, null: standard error), then an
// empty line.
void stationViewConsume(void* para_ctx, const LinkSnapshot& para_snap);

// The view as a consumer: to para_out every para_every_seconds.
SnapshotConsumer stationViewConsumer(FILE* para_out, double para_every_seconds);

#endif
