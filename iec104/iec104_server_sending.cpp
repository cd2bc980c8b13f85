// The IEC 60870-5-104 server's monitor direction: the events the
// application queued, into each group's buffer; what a connection sends when
// its session may (the responses, its group's events if it is the active
// one, the interrogation's ASDUs), each I-frame's events counted until acknowledged.
#include "iec104_server_parts.h"

namespace vexa::iec104 {

// The type follows the point's kind, in the variant with a time tag. The interrogation builds its
// objects here too, then switches the time off.
Event eventOf(const PointDef& para_def, const PointValue& para_v)
{
    Event e;
    e.cause = COT_SPONTANEOUS;
    e.object.ioa = para_def.ioa;
    e.object.quality = para_v.quality;
    e.object.hasTime = true;
    e.object.time = cp56FromUnixMs(para_v.unixMs);
    switch (para_def.kind) {
    case PointKind::MeasuredFloat:
        e.type = M_ME_TF_1;
        e.object.value = para_v.value;
        break;
    case PointKind::SinglePoint:
        e.type = M_SP_TB_1;
        e.object.state = para_v.value != 0 ? 1 : 0;
        break;
    case PointKind::DoublePoint:
        e.type = M_DP_TB_1;
        // Truncates, then keeps the two DPI bits: 2.0 gives 2 (on), 5.0 gives 1.
        e.object.state = static_cast<uint8_t>(static_cast<int>(para_v.value) & 0x03);
        break;
    }
    return e;
}

// The first inFlight entries of the buffer are sent but not acknowledged; the rest wait. A full
// buffer gives up a waiting event, never one of that front part, because pump finds the next event
// to send at index inFlight.
void Server::Impl::pushEvent(Group& para_g, const Event& para_e)
{
    ++para_g.counters.eventsQueued;
    ++counters.eventsQueued;
    if (para_g.buffer.size() >= config.eventBuffer) {
        // Full: the oldest not yet sent goes (the ones in flight are owed their acknowledgement).
        ++para_g.counters.eventsDropped;
        ++counters.eventsDropped;
        // With eventBuffer 1000 and 12 in flight, index 12 is erased. With all 1000 in flight the
        // new event is the one dropped.
        if (para_g.inFlight < para_g.buffer.size())
            para_g.buffer.erase(para_g.buffer.begin() + static_cast<std::ptrdiff_t>(para_g.inFlight));
        else
            return;
    }
    para_g.buffer.push_back(para_e);
}

// Swaps both queues out under the mutex, so threads that queue more wait only for the swap, not
// for the work below.
void Server::Impl::drainInputs()
{
    std::vector<Event> events;
    std::vector<uint32_t> done;
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.swap(queuedEvents);
        done.swap(completions);
    }
    for (const Event& e : events)
        for (Group& g : groups)
            pushEvent(g, e);
    // An id not pending is skipped, so a completion reported twice gives one termination.
    for (uint32_t id : done) {
        auto it = pending.find(id);
        if (it == pending.end())
            continue;
        // Matched by connection number, since the slot alone does not tell which connection gave
        // the command. If that one is gone, the entry is just erased.
        for (size_t i = 0; i < conns.size(); ++i)
            if (conns[i].fd >= 0 && conns[i].id == it->second.connection)
                respond(i, it->second.command, COT_ACTIVATION_TERM, false);
        pending.erase(it);
    }
}

// Fills one ASDU per call and resumes at the connection's cursor; false means no member is left.
// Points float, float, single point, all members, give an ASDU of two objects, then one of one.
bool Server::Impl::nextInterrogationAsdu(Connection& para_c, AsduWriter* para_w)
{
    const std::vector<PointDef>& points = config.points;
    auto member = [&para_c](const PointDef& p) {
        // The shift needs qoi within 20..36: group 1 (21) tests bit 0, group 16 (36) bit 15.
        return para_c.qoi == kQoiStation || (p.groups & (1u << (para_c.qoi - kQoiGroupFirst))) != 0;
    };
    while (para_c.cursor < points.size() && !member(points[para_c.cursor]))
        ++para_c.cursor;
    if (para_c.cursor >= points.size())
        return false;
    const PointKind kind = points[para_c.cursor].kind;
    AsduHeader h;
    h.type = kind == PointKind::MeasuredFloat ? M_ME_NC_1 : kind == PointKind::SinglePoint ? M_SP_NA_1 : M_DP_NA_1;
    h.cause = para_c.qoi;
    h.commonAddress = config.commonAddress;
    para_w->begin(h);
    std::lock_guard<std::mutex> lock(mutex);
    while (para_c.cursor < points.size() && para_w->fits()) {
        const PointDef& p = points[para_c.cursor];
        if (member(p)) {
            // Leaves the cursor on this point, so the next call begins a new ASDU with it.
            if (p.kind != kind)
                break;
            const Event e = eventOf(p, values[para_c.cursor]);
            InfoObject o = e.object;
            o.hasTime = false;
            para_w->add(o);
        }
        ++para_c.cursor;
    }
    return true;
}

void Server::Impl::sendAsdu(
    size_t para_slot, const uint8_t* para_data, size_t para_size, uint32_t para_events, int64_t para_now)
{
    Connection& c = conns[para_slot];
    if (c.session.send(para_data, para_size, para_now) < 0)
        return;
    // One entry per I-frame, also when it carries 0 events, so that entries and acknowledged
    // frames can be matched one to one.
    c.inFlight.push_back(para_events);
    ++counters.asduOut[knownTypeIndex(para_data[0])];
}

// Sends one ASDU per turn and then chooses again, so a waiting response goes before further
// events, and events before the interrogation. Ends when the session may not send or nothing is
// left.
void Server::Impl::pump(size_t para_slot, int64_t para_now)
{
    Connection& c = conns[para_slot];
    Group& g = groups[static_cast<size_t>(c.group)];
    while (c.session.canSend()) {
        if (!c.responses.empty()) {
            const std::vector<uint8_t> a = std::move(c.responses.front());
            c.responses.pop_front();
            sendAsdu(para_slot, a.data(), a.size(), 0, para_now);
            continue;
        }
        if (g.active == static_cast<int>(para_slot) && g.buffer.size() > g.inFlight) {
            const Event& first = g.buffer[g.inFlight];
            AsduHeader h;
            h.type = first.type;
            h.cause = first.cause;
            h.commonAddress = config.commonAddress;
            AsduWriter w;
            w.begin(h);
            size_t n = 0;
            while (g.inFlight + n < g.buffer.size() && w.fits()) {
                const Event& e = g.buffer[g.inFlight + n];
                // Type and cause stand once in the ASDU's header, so a change of either ends it.
                if (e.type != first.type || e.cause != first.cause)
                    break;
                w.add(e.object);
                ++n;
            }
            // The events stay in the buffer; only the boundary moves, and the next turn starts
            // behind them.
            g.inFlight += n;
            sendAsdu(para_slot, w.data(), w.size(), static_cast<uint32_t>(n), para_now);
            continue;
        }
        if (c.interrogating) {
            AsduWriter w;
            if (nextInterrogationAsdu(c, &w)) {
                sendAsdu(para_slot, w.data(), w.size(), 0, para_now);
            } else {
                c.interrogating = false;
                respond(para_slot, c.interrogationCommand, COT_ACTIVATION_TERM, false);
            }
            continue;
        }
        break;
    }
}

} // namespace vexa::iec104
