// Reading a frame capture for the replay, and writing the cut of one.
//
// The reader is our own rather than libpcap's: a capture that cannot be
// replayed is refused in one line that names the record and the file offset
// where it fails, which libpcap's reader does not tell. The format is the
// classic pcap file (either byte order, micro- or nanosecond stamps) with our
// capture header in every packet (frame_capture.h).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "replay_capture.h"
#include <vexa/capture_decoded.h>
#include <vexa/frame_capture.h>
#include <vexa/frame_replay.h>
#include <vexa/write_whole.h>

namespace {

constexpr uint32_t kMagicMicros = 0xA1B2C3D4;
constexpr uint32_t kMagicNanos = 0xA1B23C4D;
constexpr int kVersionOffset = 4; // major, then minor, 16 bits each
constexpr int kLinkTypeOffset = 20;
// A record no capture of ours can hold: the refusal says "not ours" rather
// than read on into a huge allocation.
constexpr uint32_t kRecordMax = 65536;

uint32_t swap32(uint32_t para_v)
{
    return __builtin_bswap32(para_v);
}

// Copied with memcpy because para_at may be unaligned: packets vary in length, so a later record
// header can start at any address.
uint32_t host32(const uint8_t* para_at, bool para_swapped)
{
    uint32_t v;
    memcpy(&v, para_at, sizeof v);
    return para_swapped ? swap32(v) : v;
}

uint16_t host16(const uint8_t* para_at, bool para_swapped)
{
    uint16_t v;
    memcpy(&v, para_at, sizeof v);
    return para_swapped ? __builtin_bswap16(v) : v;
}

// The capture header's numbers are big-endian whatever the byte order of the pcap fields around
// them, so there is no swapped flag here. Bytes 00 00 00 00 00 00 01 02 give 258.
uint64_t big64(const uint8_t* para_at)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) {
        v = v << 8 | para_at[i];
    }
    return v;
}

uint32_t big32(const uint8_t* para_at)
{
    // Each byte is widened before its shift: left as an int, a first byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<uint32_t>(para_at[0]) << 24 | static_cast<uint32_t>(para_at[1]) << 16
        | static_cast<uint32_t>(para_at[2]) << 8 | para_at[3];
}

// Gives 1 with the whole file in para_out, or -1 with the reason set and the descriptor closed. An
// empty file succeeds with no bytes; replayLoad's size check refuses it.
int readWhole(const char* para_path, std::vector<uint8_t>* para_out, std::string* para_error)
{
    const int fd = open(para_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *para_error = std::string(para_path) + ": cannot open: " + strerror(errno);
        return -1;
    }
    struct stat sb;
    // The buffer is sized from st_size, which tells the content's length only for a regular file,
    // so a pipe or a device is turned away here.
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        *para_error = std::string(para_path) + ": not a regular file";
        close(fd);
        return -1;
    }
    para_out->resize(static_cast<size_t>(sb.st_size));
    size_t done = 0;
    // One read may return less than asked, so the loop goes on from the bytes already there.
    while (done < para_out->size()) {
        const ssize_t n = read(fd, para_out->data() + done, para_out->size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            *para_error = std::string(para_path) + ": cannot read: " + (n < 0 ? strerror(errno) : "file shrank");
            close(fd);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return 1;
}

// Takes para_c over and deletes it, so a caller must return at once: its references into the
// capture are dead afterwards. The message is put together first, since it needs the path.
ReplayCapture* refuse(ReplayCapture* para_c, std::string* para_error, const std::string& para_why)
{
    *para_error = para_c->path + ": " + para_why;
    delete para_c;
    return nullptr;
}

// The units of the capture and the figures the replay starts from.
void index(ReplayCapture* para_c)
{
    std::vector<ReplayRecord>& r = para_c->records;
    const size_t n = r.size();
    para_c->nextStart.assign(n, n);
    size_t next = n;
    for (size_t i = n; i-- > 0;) {
        para_c->nextStart[i] = next;
        if (replayUnitStart(r[i])) {
            next = i;
        }
    }
    para_c->cycles = 0;
    para_c->cycleNumbers.clear();
    para_c->firstControl = n;
    para_c->framesEnd = 0;
    for (size_t i = n; i-- > 0;) {
        if (r[i].direction != CAPTURE_DECODED) {
            para_c->framesEnd = i + 1;
            break;
        }
    }
    for (size_t i = 0; i < n; i++) {
        if (r[i].direction == CAPTURE_TO_PEER && r[i].exchange == CAPTURE_EXCHANGE_MANAGEMENT) {
            para_c->cycles++;
            para_c->cycleNumbers.push_back(r[i].cycle);
        }
        if (para_c->firstControl == n && r[i].direction == CAPTURE_TO_PEER
            && r[i].exchange == CAPTURE_EXCHANGE_CONTROL) {
            para_c->firstControl = i;
            para_c->cyclesBeforeControl = para_c->cycles;
        }
    }
    // A capture from the run's start replays from a fresh engine, as the
    // run had one. Any other (a file of a rolling set, a cut) is judged from
    // its first accepted management reply on, which gives the engine the
    // heartbeat and the node table the recorded run had.
    para_c->leadInEnd = 0;
    if (n > 0 && !(r[0].sequence == 0 && r[0].cycle <= 1)) {
        para_c->leadInEnd = n;
        for (size_t i = 0; i < n; i++) {
            if (r[i].direction == CAPTURE_FROM_PEER && r[i].exchange == CAPTURE_EXCHANGE_MANAGEMENT
                && r[i].verdict == CAPTURE_ACCEPTED) {
                para_c->leadInEnd = i;
                break;
            }
        }
    }
    // A cut's windows after the first: each from its first marked record,
    // judged from its own first accepted management reply on.
    para_c->windows.clear();
    bool opening = false; // a window begun, no frame of it yet (its first frame is marked too)
    for (size_t i = 0; i < n; i++) {
        const bool marked = (r[i].flags & CAPTURE_FLAG_WINDOW) != 0;
        if (marked && i > 0 && !opening) {
            para_c->windows.push_back(ReplayWindow { i, n });
            opening = true;
        }
        if (r[i].direction != CAPTURE_DECODED) {
            opening = false;
        }
        ReplayWindow* w = para_c->windows.empty() ? nullptr : &para_c->windows.back();
        if (w && w->leadInEnd == n && r[i].direction == CAPTURE_FROM_PEER
            && r[i].exchange == CAPTURE_EXCHANGE_MANAGEMENT && r[i].verdict == CAPTURE_ACCEPTED) {
            w->leadInEnd = i;
        }
    }
    // Each frame takes the next sequence number, and a decoded-values record
    // carries the last frame's: a jump is frames the capture does not hold,
    // dropped by its writer or edited out (a decoded-values record with a
    // sequence beyond the last frame's says that frame too is lost), unless
    // the file holds them further on: frames out of order (records swapped
    // or moved by an edit, files joined in the wrong order), a difference of
    // their own, one per stretch of frames that go back down. Before the
    // lead-in's end nothing is compared, so nothing is missed there.
    para_c->gaps.clear();
    std::vector<uint32_t> held;
    for (size_t i = 0; i < n; i++) {
        if (r[i].direction != CAPTURE_DECODED) {
            held.push_back(r[i].sequence);
        }
    }
    std::sort(held.begin(), held.end());
    // The numbers of [from, to) that no frame of the file has, as gaps before record i.
    auto missing = [&](size_t para_i, uint64_t para_from, uint64_t para_to) {
        auto it = std::lower_bound(held.begin(), held.end(), static_cast<uint32_t>(para_from));
        uint64_t lo = para_from;
        while (lo < para_to) {
            const uint64_t upto = it == held.end() ? para_to : (*it < para_to ? *it : para_to);
            if (upto > lo) {
                para_c->gaps.push_back(
                    ReplayGap { para_i, static_cast<uint32_t>(lo), static_cast<uint32_t>(upto - lo) });
            }
            lo = upto + 1;
            while (it != held.end() && *it < lo) {
                ++it;
            }
        }
    };
    bool seen = false;
    uint32_t last = 0; // the highest frame sequence so far
    uint32_t previous = 0; // the last frame's, in file order
    size_t previousIndex = 0;
    for (size_t i = 0; i < n; i++) {
        const bool decoded = r[i].direction == CAPTURE_DECODED;
        if (r[i].flags & CAPTURE_FLAG_WINDOW) {
            seen = false; // a window of a cut: the records before it were left out
        }
        if (!decoded && seen && r[i].sequence <= previous && i >= para_c->leadInEnd) {
            ReplayGap* run = para_c->gaps.empty() ? nullptr : &para_c->gaps.back();
            if (run && run->disorder && run->lastIndex == previousIndex) {
                run->missing++;
                run->lowest = std::min(run->lowest, r[i].sequence);
                run->lastIndex = i;
            } else {
                ReplayGap g { i, previous, 1 };
                g.disorder = true;
                g.lowest = r[i].sequence;
                g.lastIndex = i;
                para_c->gaps.push_back(g);
            }
        }
        const uint32_t expected = decoded ? last : last + 1;
        if (seen && r[i].sequence > expected) {
            if (i >= para_c->leadInEnd) {
                missing(i, static_cast<uint64_t>(last) + 1, static_cast<uint64_t>(r[i].sequence) + (decoded ? 1 : 0));
            }
            last = decoded ? r[i].sequence : last;
        }
        if (!decoded) {
            last = std::max(last, r[i].sequence);
            previous = r[i].sequence;
            previousIndex = i;
        }
        seen = seen || !decoded;
    }
}

// Why a replay of the capture would judge no reply against a recorded
// verdict, or "" when one would: a replay that compares nothing would pass
// whatever the engine does.
std::string nothingToCompare(const ReplayCapture* para_c)
{
    const std::vector<ReplayRecord>& r = para_c->records;
    for (size_t i = para_c->leadInEnd; i < r.size(); i++) {
        if (i > 0 && r[i].direction == CAPTURE_FROM_PEER && r[i - 1].direction == CAPTURE_TO_PEER
            && (r[i].verdict == CAPTURE_ACCEPTED || r[i].verdict == CAPTURE_REFUSED)) {
            return "";
        }
    }
    if (r.empty()) {
        return "no frame after the pcap file header";
    }
    const std::string records = std::to_string(r.size()) + (r.size() == 1 ? " record" : " records");
    if (para_c->leadInEnd >= r.size()) {
        return "it does not begin with the run (sequence " + std::to_string(r[0].sequence)
            + ") and has no accepted management reply to start from (" + records + ")";
    }
    return "no reply with a recorded verdict (accepted or refused) follows its request (" + records + ")";
}

} // namespace

bool replayUnitStart(const ReplayRecord& para_r)
{
    return para_r.direction == CAPTURE_TO_PEER
        && (para_r.exchange == CAPTURE_EXCHANGE_MANAGEMENT || para_r.exchange == CAPTURE_EXCHANGE_CONTROL);
}

ReplayCapture* replayLoad(const char* para_path, std::string* para_error)
{
    ReplayCapture* c = new ReplayCapture();
    c->path = para_path ? para_path : "";
    if (readWhole(c->path.c_str(), &c->bytes, para_error) < 0) {
        delete c;
        return nullptr;
    }
    const std::vector<uint8_t>& b = c->bytes;
    const size_t size = b.size();
    if (size < static_cast<size_t>(CAPTURE_PCAP_FILE_HEADER_SIZE)) {
        return refuse(c, para_error,
            "truncated: the pcap file header ends at byte " + std::to_string(size) + " of "
                + std::to_string(CAPTURE_PCAP_FILE_HEADER_SIZE));
    }
    uint32_t magic;
    memcpy(&magic, b.data(), sizeof magic);
    bool nanos = false;
    if (magic == kMagicMicros || magic == kMagicNanos) {
        c->swapped = false;
        nanos = magic == kMagicNanos;
    } else if (swap32(magic) == kMagicMicros || swap32(magic) == kMagicNanos) {
        c->swapped = true;
        nanos = swap32(magic) == kMagicNanos;
    } else {
        char hex[16];
        snprintf(hex, sizeof hex, "0x%08x", magic);
        return refuse(c, para_error, std::string("not a frame capture: magic ") + hex + " at offset 0 is not pcap's");
    }
    // Only the pcap format of version 2.4 is known; another number is another
    // layout of the headers, read as this one it would be garbage.
    const unsigned major = host16(b.data() + kVersionOffset, c->swapped);
    const unsigned minor = host16(b.data() + kVersionOffset + 2, c->swapped);
    if (major != CAPTURE_PCAP_VERSION_MAJOR || minor != CAPTURE_PCAP_VERSION_MINOR) {
        return refuse(c, para_error,
            "not a frame capture: pcap version " + std::to_string(major) + "." + std::to_string(minor) + " at offset "
                + std::to_string(kVersionOffset) + " (this replay reads " + std::to_string(CAPTURE_PCAP_VERSION_MAJOR)
                + "." + std::to_string(CAPTURE_PCAP_VERSION_MINOR) + ")");
    }
    const uint32_t linkType = host32(b.data() + kLinkTypeOffset, c->swapped) & 0x0FFFFFFF;
    if (linkType != CAPTURE_LINKTYPE_USER0) {
        return refuse(c, para_error,
            "not a frame capture of the link: link type " + std::to_string(linkType) + " at offset "
                + std::to_string(kLinkTypeOffset) + " (the link's is " + std::to_string(CAPTURE_LINKTYPE_USER0) + ")");
    }
    size_t at = CAPTURE_PCAP_FILE_HEADER_SIZE;
    uint32_t number = 0;
    while (at < size) {
        number++;
        const std::string where = "record " + std::to_string(number) + " at offset " + std::to_string(at);
        if (size - at < static_cast<size_t>(CAPTURE_PCAP_RECORD_HEADER_SIZE)) {
            return refuse(c, para_error,
                "truncated: " + where + ": its " + std::to_string(CAPTURE_PCAP_RECORD_HEADER_SIZE)
                    + "-byte record header has " + std::to_string(size - at));
        }
        const uint32_t seconds = host32(b.data() + at, c->swapped);
        const uint32_t fraction = host32(b.data() + at + 4, c->swapped);
        const uint32_t kept = host32(b.data() + at + 8, c->swapped);
        if (kept > kRecordMax) {
            return refuse(c, para_error, "not a frame capture: " + where + " holds " + std::to_string(kept) + " bytes");
        }
        // pcap's original length: the capture writes what the transfer
        // carried (longer than kept only for a transfer beyond one frame). A
        // record that keeps less than that and less than a whole packet was
        // cut by a snaplen (editcap -s, a capture taken with -s): its frame
        // is not the frame the engine read, and replayed it would give
        // differences that are not the engine's.
        const uint32_t original = host32(b.data() + at + 12, c->swapped);
        if (kept < original && kept < static_cast<uint32_t>(CAPTURE_SNAPLEN)) {
            return refuse(c, para_error,
                "cut by a snaplen: " + where + " keeps " + std::to_string(kept) + " of its " + std::to_string(original)
                    + " bytes (a frame capture replays only with whole packets, up to "
                    + std::to_string(CAPTURE_SNAPLEN) + " bytes)");
        }
        const size_t body = at + CAPTURE_PCAP_RECORD_HEADER_SIZE;
        if (size - body < kept) {
            return refuse(c, para_error,
                "truncated: " + where + ": " + std::to_string(size - body) + " of its " + std::to_string(kept)
                    + " bytes");
        }
        const uint8_t* h = b.data() + body;
        if (kept < 1 || h[CAPTURE_HDR_VERSION_OFFSET] != CAPTURE_HEADER_VERSION) {
            return refuse(c, para_error,
                where + ": capture header version "
                    + (kept < 1 ? std::string("missing") : std::to_string(h[CAPTURE_HDR_VERSION_OFFSET]))
                    + " (this replay reads version " + std::to_string(CAPTURE_HEADER_VERSION) + ")");
        }
        if (kept < static_cast<uint32_t>(CAPTURE_HEADER_SIZE) || h[CAPTURE_HDR_LENGTH_OFFSET] != CAPTURE_HEADER_SIZE
            || h[CAPTURE_HDR_DIRECTION_OFFSET] > CAPTURE_PROVENANCE
            || kept > static_cast<uint32_t>(CAPTURE_HEADER_SIZE + SPI_FRAME_LENGTH)) {
            return refuse(c, para_error, "not a frame capture: " + where + ": no capture header of version 1");
        }
        if (h[CAPTURE_HDR_DIRECTION_OFFSET] == CAPTURE_PROVENANCE) {
            // Where the capture came from: no frame. Each file of a rolling
            // set begins with the same one; joined files of two runs differ.
            const size_t whole = CAPTURE_PCAP_RECORD_HEADER_SIZE + kept;
            if (c->hasProvenance) {
                const size_t was = c->provenanceOffset + CAPTURE_PCAP_RECORD_HEADER_SIZE + CAPTURE_HEADER_SIZE;
                if (whole != c->provenanceSize
                    || memcmp(b.data() + was, h + CAPTURE_HEADER_SIZE, kept - CAPTURE_HEADER_SIZE) != 0) {
                    return refuse(c, para_error,
                        where
                            + ": where the capture came from differs from the first record that says it (the files "
                              "of two runs joined?)");
                }
            } else {
                std::string why;
                if (captureProvenanceDecode(
                        h + CAPTURE_HEADER_SIZE, static_cast<int>(kept) - CAPTURE_HEADER_SIZE, &c->provenance, &why)
                    < 0) {
                    return refuse(c, para_error, where + ": a provenance record " + why);
                }
                c->hasProvenance = true;
                c->provenanceOffset = at;
                c->provenanceSize = whole;
            }
            at = body + kept;
            continue;
        }
        ReplayRecord r;
        r.offset = at;
        r.number = number;
        r.stampNs
            = static_cast<int64_t>(seconds) * 1000000000 + (nanos ? fraction : static_cast<int64_t>(fraction) * 1000);
        r.direction = h[CAPTURE_HDR_DIRECTION_OFFSET];
        r.exchange = h[CAPTURE_HDR_EXCHANGE_OFFSET];
        r.verdict = h[CAPTURE_HDR_VERDICT_OFFSET];
        r.check = h[CAPTURE_HDR_CHECK_OFFSET];
        r.flags = h[CAPTURE_HDR_FLAGS_OFFSET];
        r.cycle = big64(h + CAPTURE_HDR_CYCLE_OFFSET);
        r.sequence = big32(h + CAPTURE_HDR_SEQUENCE_OFFSET);
        r.frame = h + CAPTURE_HEADER_SIZE;
        r.length = static_cast<int>(kept) - CAPTURE_HEADER_SIZE;
        if (r.direction == CAPTURE_DECODED) {
            // What the engine decoded: its parts are read by the replay as
            // they come, so a malformed one is refused here, once.
            if (r.length < CAPTURE_DECODED_HEAD_SIZE || r.frame[0] != CAPTURE_DECODED_FORMAT
                || r.frame[3] > CAPTURE_DECODED_SLOTS_PER_RECORD
                || r.length < CAPTURE_DECODED_HEAD_SIZE + r.frame[3] * CAPTURE_DECODED_ENTRY_SIZE) {
                return refuse(c, para_error, where + ": a decoded-values record of another format or cut short");
            }
            for (int k = 0; k < r.frame[3]; k++) {
                if (r.frame[CAPTURE_DECODED_HEAD_SIZE + k * CAPTURE_DECODED_ENTRY_SIZE] >= NET_NODE_MAX) {
                    return refuse(c, para_error, where + ": a decoded-values record names a node slot beyond 127");
                }
            }
            c->decodedRecords++;
        }
        c->records.push_back(r);
        at = body + kept;
    }
    index(c);
    const std::string nothing = nothingToCompare(c);
    if (!nothing.empty()) {
        return refuse(c, para_error, "nothing to compare: " + nothing);
    }
    return c;
}

void replayCaptureFree(ReplayCapture* para_capture)
{
    delete para_capture;
}

size_t replayRecordCount(const ReplayCapture* para_capture)
{
    return para_capture->records.size();
}

int replayHasDecoded(const ReplayCapture* para_capture)
{
    return para_capture->decodedRecords > 0 ? 1 : 0;
}

const ReplayRecord* replayRecordAt(const ReplayCapture* para_capture, size_t para_index)
{
    // The pointer is good until the capture is freed; an index past the end gives null.
    return para_index < para_capture->records.size() ? &para_capture->records[para_index] : nullptr;
}

uint64_t replayCycleCount(const ReplayCapture* para_capture)
{
    return para_capture->cycles;
}

uint64_t replayCaptureCycle(const ReplayCapture* para_capture, uint64_t para_engine_cycle)
{
    const std::vector<uint64_t>& n = para_capture->cycleNumbers;
    if (para_engine_cycle == 0 || n.empty()) {
        return para_engine_cycle;
    }
    if (para_engine_cycle <= n.size()) {
        return n[para_engine_cycle - 1];
    }
    return n.back() + (para_engine_cycle - n.size()); // past the capture's end
}

int replayFirstControl(const ReplayCapture* para_capture, uint64_t* para_after_cycle, int* para_command)
{
    // With no control exchange the two outputs are left untouched.
    if (para_capture->firstControl >= para_capture->records.size()) {
        return 0;
    }
    const ReplayRecord& r = para_capture->records[para_capture->firstControl];
    *para_after_cycle = para_capture->cyclesBeforeControl;
    *para_command = r.length > 8 ? r.frame[8] : 0;
    return 1;
}

std::string replayCutName(const char* para_input)
{
    std::string name = para_input ? para_input : "replay";
    // The suffix is cut only when something stands before it: a name that is just ".pcap" is kept
    // whole. Any other ending stays, so run.cap gives run.cap.cut.pcap.
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".pcap") == 0) {
        name.resize(name.size() - 5);
    }
    return name + ".cut.pcap";
}

int replayWriteRecords(const ReplayCapture* para_c, const std::vector<bool>& para_keep, const char* para_path,
    uint64_t* para_records, std::string* para_error)
{
    const int fd = open(para_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *para_error = std::string(para_path) + ": cannot create: " + strerror(errno);
        return -1;
    }
    // The input's own file header: its byte order, stamps and link type.
    std::vector<uint8_t> out(para_c->bytes.begin(), para_c->bytes.begin() + CAPTURE_PCAP_FILE_HEADER_SIZE);
    if (para_c->hasProvenance) {
        // Where it came from, first, as in the input.
        const auto from = para_c->bytes.begin() + static_cast<long>(para_c->provenanceOffset);
        out.insert(out.end(), from, from + static_cast<long>(para_c->provenanceSize));
    }
    uint64_t kept = 0;
    bool leftOut = false; // records left out since the last one kept
    bool frameDue = false; // a window begun: its first frame is marked too
    for (size_t i = 0; i < para_c->records.size(); i++) {
        if (!para_keep[i]) {
            leftOut = leftOut || kept > 0;
            continue;
        }
        const ReplayRecord& r = para_c->records[i];
        const size_t len = CAPTURE_PCAP_RECORD_HEADER_SIZE + CAPTURE_HEADER_SIZE + static_cast<size_t>(r.length);
        const size_t at = out.size();
        out.insert(out.end(), para_c->bytes.begin() + static_cast<long>(r.offset),
            para_c->bytes.begin() + static_cast<long>(r.offset + len));
        // The first record of a window, and its first frame when that is a
        // decoded-values record: the dissector looks at the frames' marks.
        if (leftOut || (frameDue && r.direction != CAPTURE_DECODED)) {
            out[at + CAPTURE_PCAP_RECORD_HEADER_SIZE + CAPTURE_HDR_FLAGS_OFFSET] |= CAPTURE_FLAG_WINDOW;
            frameDue = leftOut && r.direction == CAPTURE_DECODED;
            leftOut = false;
        }
        kept++;
    }
    const int failed = writeWhole(fd, reinterpret_cast<const char*>(out.data()), out.size());
    if (failed != 0) {
        *para_error = std::string(para_path) + ": cannot write: " + strerror(failed);
        close(fd);
        return -1;
    }
    if (close(fd) != 0) {
        *para_error = std::string(para_path) + ": cannot write: " + strerror(errno);
        return -1;
    }
    *para_records = kept;
    return 1;
}
