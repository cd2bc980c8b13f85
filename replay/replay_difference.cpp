// The differences of a replay as its report tells them: each one's line and
// the parts the summary table and a JSON object are made of.
#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include "frame_replay_parts.h"
#include "replay_difference.h"

using namespace replay_parts;

namespace {

// Turns one kept difference into the report's line and the separate parts that the summary and
// JSON use. replayDifferenceAt fills the parts common to all kinds, then a switch on the kind sets
// the recorded and present state, the check and the text. Small helpers put verdicts and checks
// into words, and differences in decoded values take a longer path that works out node slot and
// field from a byte position. Nothing is kept between calls.
std::string valueText(uint64_t para_v, const DecodedField& para_f)
{
    char b[32];
    // Two digits for each byte of the field, leading zeros kept: 0x13 in a two-byte field prints
    // as 0x0013.
    if (para_f.hex) {
        snprintf(b, sizeof b, "0x%0*llx", para_f.size * 2, (unsigned long long)para_v);
    } else if (para_f.size == 2) {
        // Two-byte decimal fields are shown signed: a raw 65526 prints as -10. Other sizes print
        // unsigned.
        snprintf(b, sizeof b, "%d", static_cast<int16_t>(para_v));
    } else {
        snprintf(b, sizeof b, "%llu", (unsigned long long)para_v);
    }
    return b;
}

// "node 3 (address 0x00e9, CCU), AI pcs[0].status: recorded 0x0013, now 0x0003",
// its parts into *para_info.
std::string valuesText(const Difference& para_d, ReplayDifferenceInfo* para_info)
{
    // A negative position means only the digests could be compared, so node, field and both values
    // stay empty and the summary row says "digest".
    if (para_d.at < 0) {
        para_info->check = "digest";
        return "differ from the recorded digest (no full record of the values before this cycle to name the field)";
    }
    // The position counts through all slots laid end to end: the quotient is the node slot, the
    // remainder the byte within that slot.
    const int slot = para_d.at / CAPTURE_DECODED_SLOT_SIZE;
    const uint16_t type = para_d.nodeType;
    const uint16_t address = para_d.nodeAddress;
    // A byte no field covers (not written by this replay's decoder) is named
    // by its offset.
    DecodedField f = { para_d.at % CAPTURE_DECODED_SLOT_SIZE, 1, "slot", "byte", true };
    // Stays -1 unless the field belongs to one of the pcs entries; only then does the name get an
    // index, as in pcs[0].status.
    int pcs = -1;
    decodedFieldAt(type, para_d.at % CAPTURE_DECODED_SLOT_SIZE, &f, &pcs);
    char node[96];
    if (address == NODE_ADDRESS_EMPTY) {
        snprintf(node, sizeof node, "node %d (empty)", slot);
    } else {
        snprintf(node, sizeof node, "node %d (address 0x%04x, %s)", slot, address,
            type == NODE_TYPE_EAU       ? "EAU"
                : type == NODE_TYPE_CCU ? "CCU"
                                        : "other type");
    }
    std::string field = f.name;
    if (pcs >= 0) {
        field = "pcs[" + std::to_string(pcs) + "]." + field;
    }
    // Emptiness is tested before the type, here and in the node text, so an empty slot is not
    // given a type name.
    const char* kind = address == NODE_ADDRESS_EMPTY ? "empty slot"
        : type == NODE_TYPE_EAU                      ? "EAU"
        : type == NODE_TYPE_CCU                      ? "CCU"
                                                     : "other type";
    para_info->node = node;
    para_info->field = std::string(f.section) + " " + field;
    // Names the kind of node but not its slot or address, so the same field differing on several
    // nodes of one kind has the same check text. The node itself is in para_info->node.
    para_info->check = std::string(kind) + " " + para_info->field;
    para_info->recordedValue = valueText(para_d.recordedValue, f);
    para_info->nowValue = valueText(para_d.nowValue, f);
    return std::string(node) + ", " + f.section + " " + field + ": recorded " + valueText(para_d.recordedValue, f)
        + ", now " + valueText(para_d.nowValue, f);
}

} // namespace

namespace {

std::string printed(const char* para_format, ...) __attribute__((format(printf, 1, 2)));

// Text beyond 511 bytes is cut off by vsnprintf, so this suits only lines of bounded length; the
// decoded-values line is joined from strings instead.
std::string printed(const char* para_format, ...)
{
    char b[512];
    va_list ap;
    va_start(ap, para_format);
    vsnprintf(b, sizeof b, para_format, ap);
    va_end(ap);
    return b;
}

const char* verdictWord(uint8_t para_verdict)
{
    switch (para_verdict) {
    case CAPTURE_ACCEPTED:
        return "accepted";
    case CAPTURE_REFUSED:
        return "refused";
    case CAPTURE_UNSETTLED:
        return "unsettled";
    // Any code other than the three above reads as "sent", CAPTURE_SENT among them.
    default:
        return "sent";
    }
}

// The check a verdict difference is about: the refusing one (both, when
// each side refused by another).
std::string verdictCheck(uint8_t para_recorded, uint8_t para_recorded_check, uint8_t para_now, uint8_t para_now_check)
{
    // Only a refused side has a check to name. Refused on both sides by the same check gives that
    // name once, by two checks "first → second", and no refusal at all gives "".
    const bool was = para_recorded == CAPTURE_REFUSED, is = para_now == CAPTURE_REFUSED;
    if (was && is && para_recorded_check != para_now_check) {
        return std::string(checkName(para_recorded_check)) + " → " + checkName(para_now_check);
    }
    return is ? checkName(para_now_check) : was ? checkName(para_recorded_check) : "";
}

} // namespace

// para_index has to be below replayDifferenceCount; it is not tested here.
void replayDifferenceAt(const FrameReplay* para_replay, size_t para_index, ReplayDifferenceInfo* para_out)
{
    const Difference& d = para_replay->differences[para_index];
    ReplayDifferenceInfo& o = *para_out;
    // Clears what an earlier call left in the same object, so details a kind does not set read as
    // absent: byte -1, frame count 0, empty strings.
    o = ReplayDifferenceInfo {};
    o.cycle = d.cycle;
    o.sequence = d.sequence;
    // An extra reply or request has no record of its own, so its line gives the sequence it came
    // after.
    o.after = d.kind == DIFF_REPLY_EXTRA || d.kind == DIFF_REQUEST_EXTRA;
    o.exchange = exchangeName(d.exchange);
    o.frame = d.number;
    o.stampNs = d.stampNs;
    const char* ex = o.exchange;
    const std::string where
        = printed("cycle %llu, %ssequence %u", (unsigned long long)d.cycle, o.after ? "after " : "", d.sequence);
    // Points into where, which has to stay alive and unchanged until the text is built.
    const char* w = where.c_str();
    switch (d.kind) {
    case DIFF_VERDICT:
        o.subject = "reply";
        o.recorded = verdictWord(d.recordedVerdict);
        o.now = verdictWord(d.nowVerdict);
        o.check = verdictCheck(d.recordedVerdict, d.recordedCheck, d.nowVerdict, d.nowCheck);
        o.text = printed("%s, %s reply: recorded %s, now %s", w, ex,
            verdictText(d.recordedVerdict, d.recordedCheck).c_str(), verdictText(d.nowVerdict, d.nowCheck).c_str());
        break;
    case DIFF_REPLY_MISSING:
        o.subject = "reply";
        o.recorded = verdictWord(d.recordedVerdict);
        o.now = "not read";
        // No verdict exists for a reply that was not read. CAPTURE_SENT stands in for it, so a
        // check is named only if the recorded side was refused.
        o.check = verdictCheck(d.recordedVerdict, d.recordedCheck, CAPTURE_SENT, CAPTURE_CHECK_NONE);
        o.text = printed(
            "%s, %s reply: recorded %s, now not read", w, ex, verdictText(d.recordedVerdict, d.recordedCheck).c_str());
        break;
    case DIFF_REPLY_EXTRA:
        o.subject = "reply";
        o.recorded = "not in the capture";
        o.now = verdictWord(d.nowVerdict);
        // The mirror of the missing reply: here the recorded side has no verdict, and only a
        // refusal now names a check.
        o.check = verdictCheck(CAPTURE_SENT, CAPTURE_CHECK_NONE, d.nowVerdict, d.nowCheck);
        o.text
            = printed("%s, %s reply: not in the capture, now %s", w, ex, verdictText(d.nowVerdict, d.nowCheck).c_str());
        break;
    case DIFF_REPLY_BYTES:
        o.subject = "reply";
        o.recorded = "captured bytes";
        o.now = "other bytes";
        o.byte = d.at;
        o.text = printed("%s, %s reply: the far end answered other bytes than the capture's (byte %d)", w, ex, d.at);
        break;
    case DIFF_RECORD_MISSING:
        // Replaces the exchange name set above, so lost frames get a summary row of their own.
        o.exchange = "capture";
        o.subject = "frames";
        o.recorded = "sent";
        o.now = "lost";
        o.missing = d.missing;
        if (d.missing == 1) {
            o.text = printed(
                "%s, missing: the capture has no frame of this sequence (lost before frame %u)", w, d.beforeNumber);
        } else {
            // The sequence named is one of the lost frames, hence the minus one: 3 lost from
            // sequence 12 on reads as 12 "or the 2 after it".
            o.text = printed("%s, missing: the capture has no frame of this sequence or the %u after it (lost before "
                             "frame %u)",
                w, d.missing - 1, d.beforeNumber);
        }
        break;
    case DIFF_OUT_OF_ORDER:
        o.exchange = "capture";
        o.subject = "frames";
        o.recorded = "in order";
        o.now = "out of order";
        o.missing = d.missing; // frames in the stretch
        if (d.missing == 1) {
            // With frames 10, 8, 11 the stretch is frame 8 alone, and the difference is reported
            // at sequence 8, "after sequence 10". A longer stretch keeps the sequence of the frame
            // before it.
            o.sequence = d.lowest; // the frame out of its place
            o.text = printed(
                "cycle %llu, sequence %u, out of order: the capture has this frame after sequence %u (frame %u)",
                (unsigned long long)d.cycle, d.lowest, d.sequence, d.beforeNumber);
        } else {
            o.text = printed("%s, out of order: the capture has %u lower sequences after this one, down to %u (frames "
                             "%u to %u)",
                w, d.missing, d.lowest, d.beforeNumber, d.lastNumber);
        }
        break;
    case DIFF_REQUEST:
        o.subject = "request";
        o.recorded = "recorded";
        o.now = "differs";
        // The field that differs serves as the summary's check, so requests are counted by field.
        o.check = fieldName(d.field);
        o.field = o.check;
        o.byte = d.at;
        // A negative position means no single byte can be named, and the line ends with the field.
        if (d.at >= 0) {
            o.text
                = printed("%s, %s request: differs from the capture's: %s (byte %d)", w, ex, fieldName(d.field), d.at);
        } else {
            o.text = printed("%s, %s request: differs from the capture's: %s", w, ex, fieldName(d.field));
        }
        break;
    case DIFF_REQUEST_MISSING:
        o.subject = "request";
        o.recorded = "recorded";
        o.now = "not sent";
        o.text = printed("%s, %s request: recorded, now not sent", w, ex);
        break;
    case DIFF_REQUEST_EXTRA:
        o.subject = "request";
        o.recorded = "not in the capture";
        o.now = "sent";
        o.text = printed("%s, %s request: not in the capture, now sent", w, ex);
        break;
    // valuesText fills check, node, field and both values in o while it returns the end of the
    // line; it leaves o.text alone, which is assigned from its result.
    case DIFF_VALUES:
        o.exchange = "decoded";
        o.subject = "values";
        o.recorded = "recorded";
        o.now = "differ";
        // Longer than the other lines: built whole.
        o.text = where + ", decoded values: " + valuesText(d, &o);
        break;
    }
}
