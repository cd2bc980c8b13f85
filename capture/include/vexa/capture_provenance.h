// Where a frame capture came from: the record a capture writes first in each
// of its files, so that a replay knows whether the station, the node table,
// the test step and the options it runs with are the ones the capture was
// taken with, and a reader of the file sees which build took it.
//
// The record. A capture record whose direction byte is CAPTURE_PROVENANCE
// (exchange unknown, verdict "sent", check none, cycle 0, sequence 0: it
// takes no sequence number and is no frame), its payload in place of the frame bytes, every field big-endian:
//
//   offset  size  content
//      0      1   CAPTURE_PROVENANCE_FORMAT
//      1      1   flags: bit 0 the engine ran its test step
//      2      2   N, nodes the station file configures (EAUs, then CCUs)
//      4     32   SHA-256 of the station file's bytes
//     36  M x 4   the first M = min(N, 128) of them: address, node type
//      .      .   entries, each a tag (1 byte), a length L (1 byte) and L
//                 bytes of text: CAPTURE_PROV_... below; a reader skips a
//                 tag it does not know
//
// The payload fits in one frame's room (1024 bytes); a text that would not
// is cut (a file name keeps its end).
#ifndef VEXA_CAPTURE_PROVENANCE_H
#define VEXA_CAPTURE_PROVENANCE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

constexpr uint8_t CAPTURE_PROVENANCE = 3; // the direction byte of the provenance record
constexpr uint8_t CAPTURE_PROVENANCE_FORMAT = 1;
constexpr uint8_t CAPTURE_PROVENANCE_FLAG_TEST_STEP = 0x01;
constexpr int CAPTURE_PROVENANCE_HEAD_SIZE = 36;
constexpr int CAPTURE_PROVENANCE_NODES_MAX = 128;
constexpr int CAPTURE_PROVENANCE_ROOM = 1024;

// The entries' tags.
enum CaptureProvenanceTag : uint8_t {
    CAPTURE_PROV_STATION = 1, // the station file's name, as the program was given it
    CAPTURE_PROV_PROGRAM = 2, // "vexa-link"
    CAPTURE_PROV_VERSION = 3, // the program's version
    CAPTURE_PROV_COMMIT = 4, // the commit it was built from
    CAPTURE_PROV_SET_POINT = 5, // the set points of the command line ("--set-point P,Q"), empty: none
    CAPTURE_PROV_CONTROL = 6, // the control step's options ("--control ..."), empty: off
    CAPTURE_PROV_FAR_END = 7, // the far end and its options ("--simulate --seed 7 --fault crc=0.04")
};

struct CaptureProvenanceNode {
    uint16_t address;
    uint16_t type;
};

struct CaptureProvenance {
    std::string station;
    uint8_t stationSha256[32] = {};
    int nodeCount = 0; // as configured (nodes holds at most 128 of them)
    std::vector<CaptureProvenanceNode> nodes;
    bool testStep = false;
    std::string program, version, commit;
    std::string setPoint, control, farEnd;
};

namespace capture_provenance_detail {

// One entry into para_out at *para_at, cut to the room left.
inline void text(uint8_t* para_out, int* para_at, uint8_t para_tag, const std::string& para_text, bool para_keep_end)
{
    const int room = CAPTURE_PROVENANCE_ROOM - *para_at - 2;
    if (room < 0) {
        return;
    }
    int len = para_text.size() < 255 ? static_cast<int>(para_text.size()) : 255;
    len = len < room ? len : room;
    const size_t from = para_keep_end ? para_text.size() - static_cast<size_t>(len) : 0;
    para_out[(*para_at)++] = para_tag;
    para_out[(*para_at)++] = static_cast<uint8_t>(len);
    memcpy(para_out + *para_at, para_text.data() + from, static_cast<size_t>(len));
    *para_at += len;
}

} // namespace capture_provenance_detail

// The record's payload (at most CAPTURE_PROVENANCE_ROOM bytes).
inline std::vector<uint8_t> captureProvenanceEncode(const CaptureProvenance& para_p)
{
    uint8_t out[CAPTURE_PROVENANCE_ROOM];
    out[0] = CAPTURE_PROVENANCE_FORMAT;
    out[1] = para_p.testStep ? CAPTURE_PROVENANCE_FLAG_TEST_STEP : 0;
    const int n = para_p.nodeCount < 0 ? 0 : (para_p.nodeCount > 0xFFFF ? 0xFFFF : para_p.nodeCount);
    out[2] = static_cast<uint8_t>(n >> 8);
    out[3] = static_cast<uint8_t>(n);
    memcpy(out + 4, para_p.stationSha256, 32);
    int at = CAPTURE_PROVENANCE_HEAD_SIZE;
    for (size_t i = 0; i < para_p.nodes.size() && i < CAPTURE_PROVENANCE_NODES_MAX; i++) {
        const CaptureProvenanceNode& e = para_p.nodes[i];
        out[at++] = static_cast<uint8_t>(e.address >> 8);
        out[at++] = static_cast<uint8_t>(e.address);
        out[at++] = static_cast<uint8_t>(e.type >> 8);
        out[at++] = static_cast<uint8_t>(e.type);
    }
    using capture_provenance_detail::text;
    text(out, &at, CAPTURE_PROV_STATION, para_p.station, true);
    text(out, &at, CAPTURE_PROV_PROGRAM, para_p.program, false);
    text(out, &at, CAPTURE_PROV_VERSION, para_p.version, false);
    text(out, &at, CAPTURE_PROV_COMMIT, para_p.commit, false);
    text(out, &at, CAPTURE_PROV_SET_POINT, para_p.setPoint, false);
    text(out, &at, CAPTURE_PROV_CONTROL, para_p.control, false);
    text(out, &at, CAPTURE_PROV_FAR_END, para_p.farEnd, false);
    return std::vector<uint8_t>(out, out + at);
}

// The payload read back: 1, or -1 with why ("of another format", "cut short").
inline int captureProvenanceDecode(
    const uint8_t* para_payload, int para_len, CaptureProvenance* para_out, std::string* para_why)
{
    if (para_len < CAPTURE_PROVENANCE_HEAD_SIZE || para_payload[0] != CAPTURE_PROVENANCE_FORMAT) {
        *para_why = para_len < 1 || para_payload[0] != CAPTURE_PROVENANCE_FORMAT ? "of another format" : "cut short";
        return -1;
    }
    CaptureProvenance p;
    p.testStep = (para_payload[1] & CAPTURE_PROVENANCE_FLAG_TEST_STEP) != 0;
    p.nodeCount = para_payload[2] << 8 | para_payload[3];
    memcpy(p.stationSha256, para_payload + 4, 32);
    const int listed = p.nodeCount < CAPTURE_PROVENANCE_NODES_MAX ? p.nodeCount : CAPTURE_PROVENANCE_NODES_MAX;
    int at = CAPTURE_PROVENANCE_HEAD_SIZE;
    if (para_len < at + 4 * listed) {
        *para_why = "cut short";
        return -1;
    }
    for (int i = 0; i < listed; i++, at += 4) {
        p.nodes.push_back(CaptureProvenanceNode { static_cast<uint16_t>(para_payload[at] << 8 | para_payload[at + 1]),
            static_cast<uint16_t>(para_payload[at + 2] << 8 | para_payload[at + 3]) });
    }
    while (at < para_len) {
        if (para_len - at < 2 || para_len - at - 2 < para_payload[at + 1]) {
            *para_why = "cut short";
            return -1;
        }
        const std::string value(reinterpret_cast<const char*>(para_payload + at + 2), para_payload[at + 1]);
        switch (para_payload[at]) {
        case CAPTURE_PROV_STATION:
            p.station = value;
            break;
        case CAPTURE_PROV_PROGRAM:
            p.program = value;
            break;
        case CAPTURE_PROV_VERSION:
            p.version = value;
            break;
        case CAPTURE_PROV_COMMIT:
            p.commit = value;
            break;
        case CAPTURE_PROV_SET_POINT:
            p.setPoint = value;
            break;
        case CAPTURE_PROV_CONTROL:
            p.control = value;
            break;
        case CAPTURE_PROV_FAR_END:
            p.farEnd = value;
            break;
        default:
            break;
        }
        at += 2 + para_payload[at + 1];
    }
    *para_out = p;
    return 1;
}

#endif
