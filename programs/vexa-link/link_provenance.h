// Where a run's traffic comes from, as a frame capture records it and a
// replay checks it (<vexa/capture_provenance.h>): the station file and its
// SHA-256, the node table it configures, the test step, this build, and the
// options that change the traffic.
#ifndef VEXA_LINK_LINK_PROVENANCE_H
#define VEXA_LINK_LINK_PROVENANCE_H

#include <string>

#include "link_program.h"
#include <vexa/capture_provenance.h>

// The run's provenance: 1, or -1 with "FILE: cannot read: why".
int linkProvenance(const LinkProgram& para_prog, CaptureProvenance* para_out, std::string* para_error);

#endif
