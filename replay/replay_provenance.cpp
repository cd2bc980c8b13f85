// Where a capture came from against the run that replays it: a capture taken
// with another station file, another node table, without the test step or
// with other set points would give differences that are not the engine's
// (or none where the node tables overlap), so the run is refused in one line
// that says what differs.
#include <vexa/capture_provenance.h>
#include <vexa/frame_replay.h>
#include <vexa/network.h>

#include <stdio.h>

#include "replay_capture.h"

namespace {

std::string baseName(const std::string& para_path)
{
    const size_t slash = para_path.rfind('/');
    return slash == std::string::npos ? para_path : para_path.substr(slash + 1);
}

std::string shortHash(const uint8_t* para_digest)
{
    char b[16];
    snprintf(b, sizeof b, "%02x%02x%02x%02x", para_digest[0], para_digest[1], para_digest[2], para_digest[3]);
    return std::string(b) + "\u2026";
}

std::string nodeText(const CaptureProvenanceNode& para_n)
{
    char b[48];
    snprintf(b, sizeof b, "0x%04x %s", para_n.address,
        para_n.type == NODE_TYPE_EAU       ? "EAU"
            : para_n.type == NODE_TYPE_CCU ? "CCU"
                                           : "other type");
    return b;
}

// "" when the node tables are the same; else the first difference.
std::string nodeTableDifference(const CaptureProvenance& para_then, const CaptureProvenance& para_now)
{
    if (para_then.nodeCount != para_now.nodeCount) {
        return std::to_string(para_then.nodeCount) + " nodes, not " + std::to_string(para_now.nodeCount);
    }
    for (size_t i = 0; i < para_then.nodes.size() && i < para_now.nodes.size(); i++) {
        const CaptureProvenanceNode& a = para_then.nodes[i];
        const CaptureProvenanceNode& b = para_now.nodes[i];
        if (a.address != b.address || a.type != b.type) {
            return "node " + std::to_string(i) + " " + nodeText(a) + ", not " + nodeText(b);
        }
    }
    return "";
}

// "--set-point 50,10, now without", "without --set-point, now --set-point 50,10", ...
std::string optionDifference(const std::string& para_option, const std::string& para_then, const std::string& para_now)
{
    if (para_then == para_now) {
        return "";
    }
    if (para_now.empty()) {
        return "recorded with " + para_then + ", now without " + para_option;
    }
    if (para_then.empty()) {
        return "recorded without " + para_option + ", now with " + para_now;
    }
    return "recorded with " + para_then + ", now with " + para_now;
}

} // namespace

const CaptureProvenance* replayProvenance(const ReplayCapture* para_capture)
{
    return para_capture->hasProvenance ? &para_capture->provenance : nullptr;
}

std::string replayProvenanceMismatch(const ReplayCapture* para_capture, const CaptureProvenance& para_now)
{
    if (!para_capture->hasProvenance) {
        return "";
    }
    const CaptureProvenance& then = para_capture->provenance;
    std::vector<std::string> found;
    const std::string table = nodeTableDifference(then, para_now);
    if (memcmp(then.stationSha256, para_now.stationSha256, sizeof then.stationSha256) != 0) {
        std::string line = "recorded with station " + baseName(then.station) + " (sha256 "
            + shortHash(then.stationSha256) + "), not " + baseName(para_now.station) + " (sha256 "
            + shortHash(para_now.stationSha256) + ")";
        if (!table.empty()) {
            line += ": its node table has " + table;
        }
        found.push_back(line);
    } else if (!table.empty()) {
        found.push_back("recorded with a node table of " + table);
    }
    if (then.testStep != para_now.testStep) {
        found.push_back(
            then.testStep ? "recorded with --test-step, now without" : "recorded without --test-step, now with it");
    }
    for (const std::string& d : { optionDifference("--set-point", then.setPoint, para_now.setPoint),
             optionDifference("--control", then.control, para_now.control) }) {
        if (!d.empty()) {
            found.push_back(d);
        }
    }
    if (found.empty()) {
        return "";
    }
    std::string line = "replay " + para_capture->path + ": ";
    for (size_t i = 0; i < found.size(); i++) {
        line += (i > 0 ? "; " : "") + found[i];
    }
    return line;
}
