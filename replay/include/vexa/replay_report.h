// The replay's report, for a field engineer to file: the differences one a
// line, at most a given number of them (the rest counted), and a summary
// table that counts every difference by exchange, recorded → now and check:
//
//   vexa-link: replay summary: 53 differences by exchange, recorded → now, check:
//   vexa-link: replay summary:   decoded values  recorded → differ   EAU AI active_power  29
//   vexa-link: replay summary:   data reply      accepted → refused  CRC                  21
//   vexa-link: replay summary:   decoded values  recorded → differ   EAU AI frequency      3
//
// As JSON, one object a line: {"type":"difference",...} for each difference
// listed, then {"type":"summary",...} with the table's rows and the counts.
// Written after the run, from the list the replay kept (frame_replay.h).
#ifndef VEXA_REPLAY_REPLAY_REPORT_H
#define VEXA_REPLAY_REPLAY_REPORT_H

#include <stdint.h>
#include <stdio.h>

#include <string>

struct FrameReplay;

enum ReplayReportFormat { REPLAY_REPORT_TEXT, REPLAY_REPORT_JSON };

struct ReplayReportSettings {
    ReplayReportFormat format = REPLAY_REPORT_TEXT;
    uint64_t maxLines = UINT64_MAX; // differences listed; the rest counted in one line (the summary whole)
};

// "text" or "json": 1, or -1 for any other name.
int replayReportFormatParse(const char* para_name, ReplayReportFormat* para_out);

// The differences and, when there are any, the summary: text lines each
// after para_prefix, or JSON objects (no prefix, one a line).
void replayWriteReport(
    const FrameReplay* para_replay, FILE* para_out, const char* para_prefix, const ReplayReportSettings& para_settings);

// A pcap time stamp as UTC ISO 8601 with microseconds: "2027-01-03T22:10:04.123456Z".
std::string replayCaptureTime(int64_t para_stamp_ns);

#endif
