// The replay's report: the differences' lines (or JSON objects), a cap on
// how many are listed, and the summary table by exchange, recorded → now and
// check. After the run, from the replay's list: it may allocate.
#include <vexa/frame_replay.h>
#include <vexa/replay_report.h>

#include <string.h>
#include <time.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "replay_difference.h"

namespace {

using json = nlohmann::ordered_json;

// A row of the summary: what the differences of one kind have in common.
struct Row {
    std::string exchange, subject, recorded, now, check;
    uint64_t count = 0;
    size_t first = 0; // the first difference of the row, for a stable order
};

bool sameRow(const Row& para_row, const ReplayDifferenceInfo& para_d)
{
    return para_row.exchange == para_d.exchange && para_row.subject == para_d.subject
        && para_row.recorded == para_d.recorded && para_row.now == para_d.now && para_row.check == para_d.check;
}

// Every kept difference counted into its row, the largest first.
std::vector<Row> summaryRows(const FrameReplay* para_replay)
{
    std::vector<Row> rows;
    ReplayDifferenceInfo d;
    const size_t n = replayDifferenceCount(para_replay);
    for (size_t i = 0; i < n; i++) {
        replayDifferenceAt(para_replay, i, &d);
        auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return sameRow(r, d); });
        if (it == rows.end()) {
            rows.push_back(Row { d.exchange, d.subject, d.recorded, d.now, d.check, 0, i });
            it = rows.end() - 1;
        }
        it->count++;
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.count > b.count; });
    return rows;
}

// Columns as a terminal shows them: a UTF-8 sequence ("→") is one.
size_t shownWidth(const std::string& para_s)
{
    size_t w = 0;
    for (unsigned char c : para_s) {
        w += (c & 0xC0) != 0x80;
    }
    return w;
}

std::string padded(const std::string& para_s, size_t para_width)
{
    const size_t w = shownWidth(para_s);
    return para_s + std::string(w < para_width ? para_width - w : 0, ' ');
}

void writeTextSummary(
    FILE* para_out, const char* para_prefix, const std::vector<Row>& para_rows, uint64_t para_total, uint64_t para_lost)
{
    fprintf(para_out, "%sreplay summary: %llu difference%s by exchange, recorded → now, check:\n", para_prefix,
        (unsigned long long)para_total, para_total == 1 ? "" : "s");
    std::vector<std::string> what, change, check, count;
    for (const Row& r : para_rows) {
        what.push_back(r.exchange + " " + r.subject);
        change.push_back(r.recorded + " → " + r.now);
        check.push_back(r.check.empty() ? "-" : r.check);
        count.push_back(std::to_string(r.count));
    }
    if (para_lost > 0) {
        what.push_back("not kept");
        change.push_back("beyond the list's room");
        check.push_back("-");
        count.push_back(std::to_string(para_lost));
    }
    size_t w[4] = { 0, 0, 0, 0 };
    for (size_t i = 0; i < what.size(); i++) {
        w[0] = std::max(w[0], shownWidth(what[i]));
        w[1] = std::max(w[1], shownWidth(change[i]));
        w[2] = std::max(w[2], shownWidth(check[i]));
        w[3] = std::max(w[3], count[i].size());
    }
    for (size_t i = 0; i < what.size(); i++) {
        fprintf(para_out, "%sreplay summary:   %s  %s  %s  %*s\n", para_prefix, padded(what[i], w[0]).c_str(),
            padded(change[i], w[1]).c_str(), padded(check[i], w[2]).c_str(), static_cast<int>(w[3]), count[i].c_str());
    }
}

json differenceObject(const ReplayDifferenceInfo& para_d)
{
    json o = { { "type", "difference" }, { "cycle", para_d.cycle }, { "sequence", para_d.sequence } };
    if (para_d.after) {
        o["after"] = true; // beyond the capture: after that sequence
    }
    o["exchange"] = para_d.exchange;
    o["subject"] = para_d.subject;
    o["recorded"] = para_d.recorded;
    o["now"] = para_d.now;
    o["check"] = para_d.check;
    if (para_d.byte >= 0) {
        o["byte"] = para_d.byte;
    }
    if (!para_d.field.empty()) {
        o["field"] = para_d.field;
    }
    if (!para_d.node.empty()) {
        o["node"] = para_d.node;
        o["recordedValue"] = para_d.recordedValue;
        o["nowValue"] = para_d.nowValue;
    }
    if (para_d.missing > 0) {
        o["missing"] = para_d.missing;
    }
    if (para_d.frame > 0) {
        o["frame"] = para_d.frame;
        o["time"] = replayCaptureTime(para_d.stampNs);
    }
    o["text"] = para_d.text;
    return o;
}

void writeLine(FILE* para_out, const json& para_j)
{
    fprintf(para_out, "%s\n", para_j.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
}

} // namespace

int replayReportFormatParse(const char* para_name, ReplayReportFormat* para_out)
{
    if (strcmp(para_name, "text") == 0) {
        *para_out = REPLAY_REPORT_TEXT;
        return 1;
    }
    if (strcmp(para_name, "json") == 0) {
        *para_out = REPLAY_REPORT_JSON;
        return 1;
    }
    return -1;
}

std::string replayCaptureTime(int64_t para_stamp_ns)
{
    const int64_t ns = para_stamp_ns < 0 ? 0 : para_stamp_ns;
    const time_t s = static_cast<time_t>(ns / 1000000000);
    struct tm t;
    gmtime_r(&s, &t);
    char b[48];
    const size_t n = strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &t);
    snprintf(b + n, sizeof b - n, ".%06dZ", static_cast<int>(ns % 1000000000 / 1000));
    return b;
}

void replayWriteReport(
    const FrameReplay* para_replay, FILE* para_out, const char* para_prefix, const ReplayReportSettings& para_settings)
{
    const size_t kept = replayDifferenceCount(para_replay);
    const uint64_t lost = replayDifferencesLost(para_replay);
    const size_t listed = static_cast<size_t>(std::min<uint64_t>(kept, para_settings.maxLines));
    const bool asJson = para_settings.format == REPLAY_REPORT_JSON;
    ReplayDifferenceInfo d;
    for (size_t i = 0; i < listed; i++) {
        replayDifferenceAt(para_replay, i, &d);
        if (asJson) {
            writeLine(para_out, differenceObject(d));
        } else if (d.frame > 0) {
            fprintf(para_out, "%sreplay: %s [frame %u, %s]\n", para_prefix, d.text.c_str(), d.frame,
                replayCaptureTime(d.stampNs).c_str());
        } else {
            fprintf(para_out, "%sreplay: %s\n", para_prefix, d.text.c_str());
        }
    }
    const uint64_t notListed = (kept - listed) + lost;
    if (kept + lost == 0) {
        return;
    }
    const std::vector<Row> rows = summaryRows(para_replay);
    if (asJson) {
        json s = { { "type", "summary" }, { "differences", kept + lost }, { "listed", listed },
            { "notListed", notListed }, { "notKept", lost } };
        json table = json::array();
        for (const Row& r : rows) {
            table.push_back({ { "exchange", r.exchange }, { "subject", r.subject }, { "recorded", r.recorded },
                { "now", r.now }, { "check", r.check }, { "count", r.count } });
        }
        s["rows"] = table;
        writeLine(para_out, s);
        return;
    }
    if (notListed > 0) {
        fprintf(para_out, "%sreplay: %llu more differences, not listed\n", para_prefix, (unsigned long long)notListed);
    }
    writeTextSummary(para_out, para_prefix, rows, kept + lost, lost);
}

void replayWriteDifferences(const FrameReplay* para_replay, FILE* para_out, const char* para_prefix)
{
    replayWriteReport(para_replay, para_out, para_prefix, ReplayReportSettings {});
}
