// The IEC 60870-5-104 server's control direction: each ASDU a client sends
// checked (type, common address, cause), the interrogation command, the
// clock synchronisation, and the commands with select-before-operate, each
// answered ACT_CON (positive or negative) and ACT_TERM.
#include "iec104_server_parts.h"

#include <algorithm>

namespace vexa::iec104 {

// Takes the ASDU by value and moves it into the connection's queue. At kMaxResponses the new one
// is dropped and the queued ones stay.
void Server::Impl::queueResponse(size_t para_slot, std::vector<uint8_t> para_asdu)
{
    Connection& c = conns[para_slot];
    if (c.responses.size() >= kMaxResponses)
        return; // a client flooding us with requests it does not wait for
    c.responses.push_back(std::move(para_asdu));
}

// The ASDU as received, with the cause (and P/N) replaced.
void Server::Impl::respond(
    size_t para_slot, const std::vector<uint8_t>& para_raw, uint8_t para_cause, bool para_negative)
{
    std::vector<uint8_t> a(para_raw.begin(), para_raw.begin() + std::min(para_raw.size(), kMaxAsduSize));
    // Byte 2 holds the test bit (0x80), P/N (0x40) and six bits of cause. The client's test bit is
    // kept: a negative ACT_CON (7) gives 0x47, or 0xC7 for a test ASDU. The raw ASDU must have at
    // least three bytes; handleAsdu has turned away those too short for a header.
    a[2] = static_cast<uint8_t>((a[2] & 0x80) | (para_cause & 0x3F) | (para_negative ? 0x40 : 0));
    queueResponse(para_slot, std::move(a));
}

// The checks run from the header inwards, and the first that fails decides the answer: type, full
// decoding, common address, cause. A malformed ASDU is counted but not answered; the other
// refusals return the ASDU itself with a negative cause.
void Server::Impl::handleAsdu(size_t para_slot, const std::vector<uint8_t>& para_raw, int64_t para_now)
{
    AsduHeader h;
    const AsduStatus hs = decodeAsduHeader(para_raw.data(), para_raw.size(), &h);
    if (hs == AsduStatus::TooShort) {
        ++counters.refusals[REFUSAL_MALFORMED];
        return;
    }
    ++counters.asduIn[knownTypeIndex(h.type)];
    const bool controlType = h.type == C_SC_NA_1 || h.type == C_SE_NC_1 || h.type == C_SC_TA_1 || h.type == C_SE_TC_1
        || h.type == C_IC_NA_1 || h.type == C_CS_NA_1;
    if (!controlType) {
        ++counters.refusals[REFUSAL_UNKNOWN_TYPE];
        respond(para_slot, para_raw, COT_UNKNOWN_TYPE, true);
        return;
    }
    // Reused from call to call on the same thread. The handlers get a reference to it, so they
    // must copy what has to outlive this call.
    static thread_local Asdu asdu;
    if (decodeAsdu(para_raw.data(), para_raw.size(), &asdu) != AsduStatus::Ok || asdu.count != 1) {
        ++counters.refusals[REFUSAL_MALFORMED];
        return;
    }
    // The broadcast address is accepted for interrogation and clock synchronisation; a command
    // must name this server's own common address.
    const bool broadcastOk = h.type == C_IC_NA_1 || h.type == C_CS_NA_1;
    if (h.commonAddress != config.commonAddress && !(broadcastOk && h.commonAddress == kBroadcastCommonAddress)) {
        ++counters.refusals[REFUSAL_UNKNOWN_COMMON_ADDRESS];
        respond(para_slot, para_raw, COT_UNKNOWN_COMMON_ADDRESS, true);
        return;
    }
    const bool causeOk = h.cause == COT_ACTIVATION || (h.cause == COT_DEACTIVATION && h.type != C_CS_NA_1);
    if (!causeOk) {
        ++counters.refusals[REFUSAL_UNKNOWN_CAUSE];
        respond(para_slot, para_raw, COT_UNKNOWN_CAUSE, true);
        return;
    }
    if (h.type == C_IC_NA_1)
        handleInterrogation(para_slot, para_raw, asdu);
    else if (h.type == C_CS_NA_1)
        handleClockSync(para_slot, para_raw, asdu);
    else
        handleCommand(para_slot, para_raw, asdu, para_now);
}

void Server::Impl::handleInterrogation(size_t para_slot, const std::vector<uint8_t>& para_raw, const Asdu& para_a)
{
    Connection& c = conns[para_slot];
    const InfoObject& o = para_a.objects[0];
    if (o.ioa != 0) {
        ++counters.refusals[REFUSAL_UNKNOWN_IOA];
        respond(para_slot, para_raw, COT_UNKNOWN_IOA, true);
        return;
    }
    // The confirmation is negative when no interrogation was running. It has to be built before
    // the flag is cleared, since it reads it.
    if (para_a.header.cause == COT_DEACTIVATION) {
        respond(para_slot, para_raw, COT_DEACTIVATION_CON, !c.interrogating);
        c.interrogating = false;
        return;
    }
    if (o.state < kQoiStation || o.state > kQoiGroupLast) {
        ++counters.refusals[REFUSAL_BAD_QUALIFIER];
        respond(para_slot, para_raw, COT_ACTIVATION_CON, true);
        return;
    }
    // One interrogation at a time per connection: qoi and cursor hold a single position, and a
    // second start would reset the first one halfway.
    if (c.interrogating) {
        ++counters.refusals[REFUSAL_BUSY];
        respond(para_slot, para_raw, COT_ACTIVATION_CON, true);
        return;
    }
    ++counters.interrogations;
    respond(para_slot, para_raw, COT_ACTIVATION_CON, false);
    // From here the interrogation is just state on the connection; the points are not sent in this
    // call. The cursor starts at the first one.
    c.interrogating = true;
    c.qoi = o.state;
    c.cursor = 0;
    c.interrogationCommand = para_raw;
    // The reply's common address is ours, also to a broadcast.
    c.interrogationCommand[4] = static_cast<uint8_t>(config.commonAddress & 0xFF);
    c.interrogationCommand[5] = static_cast<uint8_t>(config.commonAddress >> 8);
}

// Compares the client's time with the server's and records the difference; the server's clock is
// not set here. The confirmation is encoded afresh instead of echoed, because it carries the
// server's own time and common address.
void Server::Impl::handleClockSync(size_t para_slot, const std::vector<uint8_t>& para_raw, const Asdu& para_a)
{
    const InfoObject& o = para_a.objects[0];
    if (o.ioa != 0) {
        ++counters.refusals[REFUSAL_UNKNOWN_IOA];
        respond(para_slot, para_raw, COT_UNKNOWN_IOA, true);
        return;
    }
    const int64_t now = clockRealtimeMs();
    const int64_t theirs = cp56ToUnixMs(o.time);
    AsduHeader h = para_a.header;
    h.commonAddress = config.commonAddress;
    h.cause = COT_ACTIVATION_CON;
    // A time that does not convert (below zero) or is flagged invalid gets a negative confirmation
    // and leaves lastClockOffsetMs as it was.
    h.negative = theirs < 0 || o.time.invalid;
    InfoObject reply;
    reply.ioa = 0;
    reply.time = cp56FromUnixMs(now);
    uint8_t buf[kMaxAsduSize];
    const size_t n = encodeAsdu(h, reply, buf, sizeof buf);
    queueResponse(para_slot, std::vector<uint8_t>(buf, buf + n));
    if (!h.negative) {
        ++counters.clockSyncs;
        // Positive when the client's clock is ahead: theirs 10500 and now 10000 record 500.
        counters.lastClockOffsetMs = theirs - now;
    } else {
        ++counters.refusals[REFUSAL_TIME_TAG];
    }
}

void Server::Impl::handleCommand(
    size_t para_slot, const std::vector<uint8_t>& para_raw, const Asdu& para_a, int64_t para_now)
{
    Connection& c = conns[para_slot];
    const InfoObject& o = para_a.objects[0];
    const uint8_t type = para_a.header.type;
    // Looks by IOA alone; whether the type fits too is decided where the mode is chosen.
    auto findSelection = [&c, &o]() {
        for (size_t i = 0; i < c.selections.size(); ++i)
            if (c.selections[i].ioa == o.ioa)
                return static_cast<int>(i);
        return -1;
    };
    // Reports an expired select once: the mark is removed as it is found, so it affects a single
    // command.
    auto takeExpired = [&c, &o]() {
        for (size_t i = 0; i < c.expired.size(); ++i)
            if (c.expired[i] == o.ioa) {
                c.expired.erase(c.expired.begin() + static_cast<std::ptrdiff_t>(i));
                return true;
            }
        return false;
    };
    if (para_a.header.cause == COT_DEACTIVATION) {
        // Deactivation cancels a selection.
        const int s = findSelection();
        if (s >= 0)
            c.selections.erase(c.selections.begin() + s);
        respond(para_slot, para_raw, COT_DEACTIVATION_CON, s < 0);
        return;
    }
    CommandRequest req;
    req.ioa = o.ioa;
    req.type = type;
    req.value = (type == C_SE_NC_1 || type == C_SE_TC_1) ? o.value : static_cast<float>(o.state);
    req.qualifier = o.qualifier;
    req.client = c.client;
    req.group = c.group;
    req.mayCommand = c.mayCommand;
    if (o.hasTime) {
        req.hasTime = true;
        req.timeUnixMs = cp56ToUnixMs(o.time);
        // With maxCommandAgeMs at 5000, a command stamped 6000 ms ago is refused and one of
        // exactly 5000 ms passes; 0 turns the age test off. A refusal here comes before the
        // selection is looked up, so selection and expiry mark stay as they were.
        const int64_t age = clockRealtimeMs() - req.timeUnixMs;
        if (req.timeUnixMs < 0 || o.time.invalid
            || (config.maxCommandAgeMs > 0 && age > static_cast<int64_t>(config.maxCommandAgeMs))) {
            ++counters.refusals[REFUSAL_TIME_TAG];
            respond(para_slot, para_raw, COT_ACTIVATION_CON, true);
            return;
        }
    }
    const int sel = findSelection();
    // Called for a select as well, so that a new select clears the old expiry mark.
    const bool expired = takeExpired();
    if (o.select) {
        req.mode = CommandMode::Select;
    } else if (sel >= 0 && c.selections[static_cast<size_t>(sel)].type == type) {
        // An execute without a matching selection is refused if its select has just timed out, if
        // the selection was for another type (it is then dropped), or if the configuration demands
        // a select. Otherwise it runs directly.
        req.mode = CommandMode::ExecuteSelected;
    } else if (expired || sel >= 0 || config.requireSelect) {
        if (sel >= 0)
            c.selections.erase(c.selections.begin() + sel);
        ++counters.refusals[REFUSAL_NOT_SELECTED];
        respond(para_slot, para_raw, COT_ACTIVATION_CON, true);
        return;
    } else {
        req.mode = CommandMode::ExecuteDirect;
    }
    req.id = nextCommand++;
    // Without a handler the command is refused. The handler is also called for a client that may
    // not command, with mayCommand false; an acceptance is then turned into NotAllowed, while a
    // refusal keeps its own reason.
    CommandResult result = commandHandler ? commandHandler(commandContext, req) : CommandResult::Refused;
    if (c.fd < 0)
        return;
    if (!req.mayCommand && (result == CommandResult::Accept || result == CommandResult::AcceptPending))
        result = CommandResult::NotAllowed;
    // Searched again, as the index from before the callback may no longer hold. An execute uses up
    // its selection whatever the result, so a repeat needs a new select where one is required.
    const int sel2 = findSelection();
    if (req.mode != CommandMode::Select && sel2 >= 0)
        c.selections.erase(c.selections.begin() + sel2);
    switch (result) {
    case CommandResult::Accept:
    case CommandResult::AcceptPending:
        break;
    case CommandResult::UnknownIoa:
        ++counters.refusals[REFUSAL_UNKNOWN_IOA];
        respond(para_slot, para_raw, COT_UNKNOWN_IOA, true);
        return;
    default: {
        // Indexed by the numeric value of CommandResult, so the order must follow that enum. The
        // leading zeros stand for the results handled by the cases above.
        static const uint8_t kinds[] = { 0, 0, 0, REFUSAL_LINK_DOWN, REFUSAL_OUT_OF_LIMITS, REFUSAL_LOCAL,
            REFUSAL_NOT_ALLOWED, REFUSAL_REFUSED };
        ++counters.refusals[kinds[static_cast<size_t>(result)]];
        respond(para_slot, para_raw, COT_ACTIVATION_CON, true);
        return;
    }
    }
    ++counters.commandsAccepted;
    respond(para_slot, para_raw, COT_ACTIVATION_CON, false);
    if (req.mode == CommandMode::Select) {
        // A repeated select of the same IOA overwrites the entry with the new type and deadline,
        // so an IOA has at most one selection. A select ends with ACT_CON; ACT_TERM belongs to the
        // execute.
        const int s = findSelection();
        Selection selection { o.ioa, type, para_now + static_cast<int64_t>(config.selectTimeoutMs) };
        if (s >= 0)
            c.selections[static_cast<size_t>(s)] = selection;
        else if (c.selections.size() < kMaxSelections)
            c.selections.push_back(selection);
        return;
    }
    // Accept means the command is already done, so ACT_TERM follows ACT_CON at once. AcceptPending
    // keeps the raw command under its id instead.
    if (result == CommandResult::Accept) {
        respond(para_slot, para_raw, COT_ACTIVATION_TERM, false);
        return;
    }
    // The map is ordered by id, so its first entry is the oldest command as long as the ids have
    // not wrapped.
    if (pending.size() >= kMaxPending)
        pending.erase(pending.begin());
    // Stores the connection's number, not its slot: a slot is reused by later clients, and
    // closeConnection finds its pending commands by this number.
    pending[req.id] = Pending { c.id, para_raw };
}

} // namespace vexa::iec104
