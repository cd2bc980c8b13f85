// The cuts a replay takes by what the capture holds (--replay-cut-cycles,
// --replay-cut-refusals), beside the cut around the differences.
#ifndef VEXA_LINK_REPLAY_CUT_OPTION_H
#define VEXA_LINK_REPLAY_CUT_OPTION_H

#include <string>

#include "options.h"

struct ReplayCapture;

// At the load: a range that holds no cycle of the capture is refused (the
// program ends with status 2). 1, or -1 with the one-line reason.
int replayCutCheck(const LinkOptions& para_opt, const ReplayCapture* para_capture, std::string* para_error);

// At the stop, when one of those cuts is asked for: writes it and says so on
// standard error. 0 when none was asked for, 1 when done, -1 with the reason.
int replayCutWrite(const LinkOptions& para_opt, const ReplayCapture* para_capture, std::string* para_error);

#endif
