// The provenance record (capture_provenance.h) as the writer puts it first in
// each file: the payload given at open, behind a capture header of its own.
#include <vexa/capture_provenance.h>

#include "capture_ring.h"

namespace capture_ring {

size_t provenanceRecord(const FrameCapture* para_c, uint8_t* para_out)
{
    if (para_c->provenance.empty()) {
        return 0;
    }
    const size_t len = para_c->provenance.size();
    const int64_t micros = para_c->provenanceStampNs / 1000;
    putHost32(para_out + 0, static_cast<uint32_t>(micros / 1000000));
    putHost32(para_out + 4, static_cast<uint32_t>(micros % 1000000));
    putHost32(para_out + 8, static_cast<uint32_t>(CAPTURE_HEADER_SIZE + len));
    putHost32(para_out + 12, static_cast<uint32_t>(CAPTURE_HEADER_SIZE + len));
    uint8_t* h = para_out + CAPTURE_PCAP_RECORD_HEADER_SIZE;
    memset(h, 0, CAPTURE_HEADER_SIZE);
    h[CAPTURE_HDR_VERSION_OFFSET] = CAPTURE_HEADER_VERSION;
    h[CAPTURE_HDR_LENGTH_OFFSET] = CAPTURE_HEADER_SIZE;
    h[CAPTURE_HDR_DIRECTION_OFFSET] = CAPTURE_PROVENANCE;
    h[CAPTURE_HDR_EXCHANGE_OFFSET] = CAPTURE_EXCHANGE_UNKNOWN;
    h[CAPTURE_HDR_VERDICT_OFFSET] = CAPTURE_SENT;
    h[CAPTURE_HDR_CHECK_OFFSET] = CAPTURE_CHECK_NONE;
    memcpy(h + CAPTURE_HEADER_SIZE, para_c->provenance.data(), len);
    return CAPTURE_PCAP_RECORD_HEADER_SIZE + CAPTURE_HEADER_SIZE + len;
}

} // namespace capture_ring
