// The simulated co-processor: frames, network, faults.
#include "SimCoprocessor.h"

#include <string.h>

#include <algorithm>
#include <cmath>

namespace {

// CRC-16/MODBUS (reflected 0xA001, initial 0xFFFF), one table lookup per
// byte: the simulator checks every request and stamps every reply.
struct CrcTable {
    uint16_t t[256];
    // Entry i is the CRC remainder of the single byte i after eight shift steps. For i = 1 the
    // first step gives 0xA001, the next 0xF001, and the eighth leaves 0xC0C1 in t[1].
    CrcTable()
    {
        for (int i = 0; i < 256; i++) {
            uint16_t c = static_cast<uint16_t>(i);
            for (int b = 0; b < 8; b++) {
                // The reflected form sends the low bit out first, so the register shifts right and
                // the polynomial is applied when a 1 falls out.
                c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
            }
            t[i] = c;
        }
    }
};
// Built once at static initialisation and constant afterwards, so several simulators can share it
// without a lock.
const CrcTable kCrc;

uint16_t crc16(const uint8_t* p, int n)
{
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < n; i++) {
        // The low byte of the running value, combined with the next data byte, selects the entry;
        // the high byte moves down. With n = 0 the result is the initial 0xFFFF.
        crc = static_cast<uint16_t>((crc >> 8) ^ kCrc.t[(crc ^ p[i]) & 0xFF]);
    }
    return crc;
}

// Link fields travel high byte first: 0x0109 goes out as 01 09. The two exceptions are the CRC
// (stampCrc) and the length of a control reply, both low byte first.
void put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Covers bytes 0 to 1021 and stores the result low byte first in 1022 and 1023. Any later change
// to the frame makes the CRC stale, so finish() calls this after the fields are set and again
// after changing a heartbeat.
void stampCrc(uint8_t* frame)
{
    const uint16_t crc = crc16(frame, SIM_CRC_OFFSET);
    frame[SIM_CRC_OFFSET] = static_cast<uint8_t>(crc);
    frame[SIM_CRC_OFFSET + 1] = static_cast<uint8_t>(crc >> 8);
}

// Bridges the plain function pointer of SpiPeer to the object. The cast is unchecked: ctx must be
// the SimCoprocessor given to the Spi as context, and it must outlive that link.
int peerTransfer(void* ctx, const uint8_t* tx, uint8_t* rx, int len)
{
    return static_cast<SimCoprocessor*>(ctx)->transfer(tx, rx, len);
}

// Indexed by SimFaultKind, so the order must follow the enum. A new kind without a name here would
// leave a null entry, which simFaultByName would pass to strcmp.
const char* const kFaultNames[SIM_FAULT_KINDS] = {
    "no-reply", "crc", "crc-swap", "heartbeat", "head", "type", "length", "frame-number", "other-type",
};

// Largest section in bytes, matching what buildImage packs. An EAU takes an 8-byte clock and gives
// eight 16-bit words; a CCU takes 4 bytes and gives 8 for each of its four PCSs, hence 16 and 32.
int sectionMax(uint16_t type, bool ao)
{
    if (type == SIM_TYPE_EAU) {
        return ao ? 8 : 16;
    }
    if (type == SIM_TYPE_CCU) {
        return ao ? 16 : 32;
    }
    return SIM_NODE_SECTION_MAX;
}

} // namespace

const SpiPeer SimCoprocessor::peer = {"vexasim", peerTransfer};

const char* simFaultName(int para_kind)
{
    if (para_kind < 0 || para_kind >= SIM_FAULT_KINDS) {
        return nullptr;
    }
    return kFaultNames[para_kind];
}

// The match is exact and case-sensitive; a null name is answered like an unknown one.
int simFaultByName(const char* para_name)
{
    if (!para_name) {
        return -1;
    }
    for (int k = 0; k < SIM_FAULT_KINDS; k++) {
        if (strcmp(para_name, kFaultNames[k]) == 0) {
            return k;
        }
    }
    return -1;
}

// Rules are masked with this result. A frame-number fault requested for control replies only
// therefore ends with mask 0 and stays in the list without matching a reply.
unsigned simFaultApplies(int para_kind)
{
    switch (para_kind) {
    case SIM_FAULT_LENGTH:
        // The engine checks no length on a management reply: a wrong one there
        // would be taken, not refused.
        return SIM_ON_DATA | SIM_ON_CONTROL;
    case SIM_FAULT_FRAME_NUMBER:
        return SIM_ON_DATA;
    default:
        return SIM_ON_ANY;
    }
}

// --- words ----------------------------------------------------------------------
//
// The node words are the secondary-side quantities the scaling undoes:
//   voltage  word = V_primary / (PT * 0.002)        (2 mV secondary per count)
//   power    word = P_primary / (0.05 * PT * CT)     (0.05 W secondary per count)
//   frequency word = f * 1000                        (1 mHz per count)
uint16_t SimCoprocessor::voltageWord(double para_volts, int para_pt)
{
    // A ratio of zero or less counts as 1, which keeps the division below defined.
    const double pt = para_pt > 0 ? para_pt : 1;
    // With PT 100 one count is 0.2 V primary, so 10000 V gives 50000. The clamp then saturates
    // instead of wrapping: at this ratio anything above 13107 V reads 65535, and a negative
    // voltage reads 0.
    const double w = std::round(para_volts / (pt * 0.002));
    return static_cast<uint16_t>(std::clamp(w, 0.0, 65535.0));
}

uint16_t SimCoprocessor::frequencyWord(double para_hz)
{
    // 50 Hz becomes 50000; the word saturates at 65.535 Hz.
    const double w = std::round(para_hz * 1000.0);
    return static_cast<uint16_t>(std::clamp(w, 0.0, 65535.0));
}

int16_t SimCoprocessor::powerWord(double para_kw, int para_pt, int para_ct)
{
    // Multiplied as doubles, so large ratios cannot overflow an int.
    double ratio = static_cast<double>(para_pt) * static_cast<double>(para_ct);
    if (ratio <= 0) {
        ratio = 1;
    }
    // With PT 100 and CT 200 one count is 0.05 * 20000 = 1000 W, so 250 kW gives 250 and -250 kW
    // gives -250. The clamp keeps an oversized power from wrapping to the opposite sign.
    const double w = std::round(para_kw * 1000.0 / (0.05 * ratio));
    return static_cast<int16_t>(std::clamp(w, -32768.0, 32767.0));
}

// --- construction -----------------------------------------------------------------
SimCoprocessor::SimCoprocessor(const SimConfig& para_cfg)
    : cfg_(para_cfg), faultRng_(para_cfg.seed), plantRng_(para_cfg.seed ^ 0x9E3779B97F4A7C15ull), pending_(-1),
      pendingMode_(0), dataNext_(0), dataLast_(-1), phaseClosed_(true), outLastBlock_(0), aoTotal_(0), aiTotal_(0),
      heart_(0), goodHeart_(0), busResetLeft_(0), busDown_(false), selfTestLeft_(0), time_(0)
{
    // outBlock_ and outOffset_ hold SIM_NODE_MAX entries and are indexed by node position, so
    // surplus nodes are dropped before anything walks the table.
    if (cfg_.nodes.size() > static_cast<size_t>(SIM_NODE_MAX)) {
        cfg_.nodes.resize(SIM_NODE_MAX);
    }
    if (cfg_.cycleSeconds <= 0) {
        cfg_.cycleSeconds = 0.002;
    }
    if (cfg_.lagSeconds <= 0) {
        cfg_.lagSeconds = 0.001;
    }
    if (cfg_.capacityHours <= 0) {
        cfg_.capacityHours = 2.0;
    }
    // With zero cycles a bus reset would be counted but busDown_ would not become true, so the
    // table would not go empty.
    if (cfg_.busResetCycles < 1) {
        cfg_.busResetCycles = 1;
    }
    nodes_.reserve(cfg_.nodes.size());
    for (const SimNodeConfig& s : cfg_.nodes) {
        Node n;
        n.conf = s;
        // Section lengths outside what the node's sections hold are held to them.
        n.conf.aoLength = std::clamp(s.aoLength, 0, sectionMax(s.type, true));
        n.conf.aiLength = std::clamp(s.aiLength, 0, sectionMax(s.type, false));
        n.present = s.present;
        n.leftByScript = !s.present;
        // A positive value reads as OP in buildManagement, so nodes on the bus from the start skip
        // the SAFE-OP cycle.
        n.joinCycles = 1;
        // Node gives these raw members no initial value, and buildImage copies them into replies
        // before the controller has written any output.
        memset(n.ao, 0, sizeof n.ao);
        memset(&n.eauAi, 0, sizeof n.eauAi);
        memset(&n.ccuAi, 0, sizeof n.ccuAi);
        for (SimPcsState& p : n.pcs) {
            p = SimPcsState();
        }
        n.eau = SimEauState();
        nodes_.push_back(n);
    }
    for (const SimFaultRule& r : cfg_.faults) {
        faults_.push_back(Fault{r.kind, r.on & simFaultApplies(r.kind), r.rate, r.cycles, false, true, 0});
    }
    // Room for the faults a test adds at run time, so adding one later does
    // not move the vector while a transfer walks it (both under the mutex
    // anyway; this only keeps transfer() free of reallocation).
    faults_.reserve(faults_.size() + 32);
    // Filling each byte with 0xFF makes every int -1, the mark for a node that is not on the bus.
    memset(outBlock_, -1, sizeof outBlock_);
    memset(outOffset_, 0, sizeof outOffset_);
    memset(image_, 0, sizeof image_);
    // The order matters: buildImage reads the node words, and it needs the blocks and the AO total
    // that layoutOutbound sets.
    plantReset();
    layoutOutbound();
    buildImage();
}

// --- transfer -------------------------------------------------------------------------
int SimCoprocessor::transfer(const uint8_t* para_tx, uint8_t* para_rx, int para_len)
{
    // Refused before the casts to size_t below, where a negative length would become a huge count.
    if (para_len < 0) {
        return -1;
    }
    // Held for the whole exchange. The mutex is not recursive, so the private helpers called from
    // here must not call the public accessors, which lock it themselves.
    std::lock_guard<std::mutex> lock(mutex_);
    if (para_rx) {
        // Full duplex: what comes back was prepared by the write before.
        if (para_len >= SIM_FRAME_LENGTH) {
            read(para_rx);
            memset(para_rx + SIM_FRAME_LENGTH, 0, static_cast<size_t>(para_len - SIM_FRAME_LENGTH));
        } else {
            // A read shorter than a frame gets zeros and leaves the prepared reply pending for the
            // next full read.
            memset(para_rx, 0, static_cast<size_t>(para_len));
        }
    }
    if (para_tx) {
        if (para_len >= SIM_FRAME_LENGTH) {
            write(para_tx);
        } else {
            stats_.badRequests++;
            pending_ = -1;
        }
    }
    return para_len;
}

// The result is not passed on: transfer() returns the length even for a refused request. The
// controller notices a refusal only by the silent read that follows, and a test by badRequests.
int SimCoprocessor::write(const uint8_t* para_tx)
{
    const uint16_t crc = static_cast<uint16_t>(para_tx[SIM_CRC_OFFSET] | (para_tx[SIM_CRC_OFFSET + 1] << 8));
    const uint8_t type = para_tx[2];
    if (para_tx[0] != 0x55 || para_tx[1] != 0xAA || crc16(para_tx, SIM_CRC_OFFSET) != crc ||
        (type != 0x01 && type != 0x02 && type != 0x03)) {
        // A garbled request is answered by nothing.
        stats_.badRequests++;
        pending_ = -1;
        return -1;
    }
    if (type == 0x02) {
        onManagementRequest();
    } else if (type == 0x03) {
        // onDataRequest trusts this bound: it checks node sections against the length field alone,
        // so a larger value would let its copies run past the payload.
        if (get16(para_tx + 6) > SIM_BLOCK_LENGTH) {
            stats_.badRequests++;
            pending_ = -1;
            return -1;
        }
        onDataRequest(para_tx);
    } else {
        onControlRequest(para_tx);
    }
    return 1;
}

// Management and control replies are handed out once, then pending_ is cleared. A data reply stays
// pending so that successive reads can walk through the image blocks.
void SimCoprocessor::read(uint8_t* para_rx)
{
    switch (pending_) {
    case SIM_REPLY_MANAGEMENT:
        pending_ = -1;
        finish(para_rx, SIM_REPLY_MANAGEMENT, pickFault(SIM_REPLY_MANAGEMENT));
        return;
    case SIM_REPLY_CONTROL:
        pending_ = -1;
        finish(para_rx, SIM_REPLY_CONTROL, pickFault(SIM_REPLY_CONTROL));
        return;
    case SIM_REPLY_DATA:
        if (dataNext_ <= dataLast_) {
            finish(para_rx, SIM_REPLY_DATA, pickFault(SIM_REPLY_DATA));
            // Advanced after finish(), which uses dataNext_ as the block index. It also advances
            // when the reply was spoiled by a fault, so a lost block is not repeated within the
            // phase.
            dataNext_++;
            return;
        }
        // The blocks of the phase are used up; this read and the ones after it return zeros until
        // a new request is accepted.
        pending_ = -1;
        break;
    default:
        break;
    }
    memset(para_rx, 0, SIM_FRAME_LENGTH);
    stats_.silentReads++;
}

// --- requests ---------------------------------------------------------------------------
void SimCoprocessor::onManagementRequest()
{
    // Counted before runEvents() and pickFault() compare against it, so an event for cycle 1 acts
    // on the first management request.
    stats_.cycles++;
    stats_.requests[SIM_REPLY_MANAGEMENT]++;
    for (Node& n : nodes_) {
        // The cap only stops the count from growing without end; every value above 0 has the same
        // effect.
        if (n.joinCycles < 1000) {
            n.joinCycles++;
        }
    }
    runEvents();
    // Sampled after the events, so a scripted bus reset empties the table in its own cycle. With
    // busResetCycles = 3 that cycle and the next two have no nodes, and the fourth has them back.
    busDown_ = busResetLeft_ > 0;
    if (busDown_) {
        // The bus is being rebuilt: nobody answers, and everyone comes back
        // through SAFE-OP.
        busResetLeft_--;
        for (Node& n : nodes_) {
            // In the first cycle after the outage the increment above turns -1 into 0, which is
            // reported as SAFE-OP; one cycle later it is 1 and reads OP.
            n.joinCycles = -1;
        }
    }
    if (selfTestLeft_ > 0) {
        selfTestLeft_--;
    }
    // Plant first, then layout, then image, so the replies of this cycle carry this cycle's values
    // and node set.
    plantStep();
    layoutOutbound();
    buildImage();
    pending_ = SIM_REPLY_MANAGEMENT;
    // Lets a data phase of one block, whose only frame is numbered 0xFF, be recognised as a new
    // phase. Resetting the two indexes below drops any blocks left from the cycle before.
    phaseClosed_ = true;
    dataNext_ = 0;
    dataLast_ = -1;
}

void SimCoprocessor::onDataRequest(const uint8_t* para_tx)
{
    stats_.requests[SIM_REPLY_DATA]++;
    const uint8_t number = para_tx[3];
    const int length = get16(para_tx + 6);
    // With two outbound blocks the controller sends 0 and then 0xFF. The second must not restart
    // the replies, and phaseClosed_ tells it apart from a phase that consists of 0xFF alone.
    if (number == 0 || (number == 0xFF && phaseClosed_)) {
        // First block of a data phase: the replies of the phase are its
        // process image, frames 0 to (AO + AI) / 1014.
        dataNext_ = 0;
        // A total of 1500 bytes gives 1500 / 1014 = 1, so frames 0 and 1. A total of exactly 1014
        // also gives 1, which adds a second frame of zeros; an empty bus still gets frame 0.
        dataLast_ = std::min((aoTotal_ + aiTotal_) / SIM_BLOCK_LENGTH, SIM_IMAGE_BLOCKS - 1);
    }
    phaseClosed_ = number == 0xFF;
    // 0xFF marks the last block without saying which it is, so the index comes from the layout
    // made at the last management request.
    const int block = number == 0xFF ? outLastBlock_ : number;
    const uint8_t* payload = para_tx + SIM_PAYLOAD_OFFSET;
    for (size_t i = 0; i < nodes_.size(); i++) {
        Node& n = nodes_[i];
        if (outBlock_[i] != block) {
            continue;
        }
        const int end = outOffset_[i] + n.conf.aoLength;
        if (end > length) {
            continue; // not in this frame: the node keeps its outputs
        }
        memcpy(n.ao, payload + outOffset_[i], static_cast<size_t>(n.conf.aoLength));
        if (n.conf.type == SIM_TYPE_EAU) {
            // The clock arrives high byte first. If aoLength is below 8, the bytes not received
            // keep the zeros from the constructor.
            uint64_t rtc = 0;
            for (int b = 0; b < 8; b++) {
                rtc = (rtc << 8) | n.ao[b];
            }
            n.eau.rtc = rtc;
        } else if (n.conf.type == SIM_TYPE_CCU) {
            for (int j = 0; j < SIM_PCS_PER_CCU; j++) {
                // Each PCS takes 4 bytes, active then reactive: PCS 2 reads bytes 8-9 and 10-11.
                // The cast restores the sign, so 0xFFFF is -1.
                n.pcs[j].setActive = static_cast<int16_t>(get16(n.ao + 4 * j));
                n.pcs[j].setReactive = static_cast<int16_t>(get16(n.ao + 4 * j + 2));
            }
            applySetPoints(n);
        }
    }
    // Rebuilt after every outbound block, so the readback includes the outputs just taken.
    buildImage();
    // A later block of the same phase leaves dataNext_ alone, so replies keep counting: write 0,
    // read frame 0, write 0xFF, read frame 1.
    pending_ = SIM_REPLY_DATA;
}

void SimCoprocessor::onControlRequest(const uint8_t* para_tx)
{
    stats_.requests[SIM_REPLY_CONTROL]++;
    const uint8_t command = para_tx[SIM_PAYLOAD_OFFSET];
    if (command == 1) {
        stats_.deviceResets++;
        // A device reset acts on the plant at once, whereas the bus reset below only sets a
        // counter that the next management request evaluates.
        selfTestLeft_ = cfg_.deviceResetCycles;
        plantReset();
        buildImage();
        pendingMode_ = 1;
    } else if (command == 2) {
        stats_.busResets++;
        busResetLeft_ = cfg_.busResetCycles;
        pendingMode_ = 2;
    } else {
        pendingMode_ = 0; // nothing done: the error mode comes back
    }
    pending_ = SIM_REPLY_CONTROL;
}

// Events act on exact equality with the cycle counter, and this runs once per cycle, so each fires
// at most once. Several events for one cycle act in list order, and one for cycle 0 has no effect
// because the counter is already 1 on the first call.
void SimCoprocessor::runEvents()
{
    for (const SimEvent& e : cfg_.events) {
        if (e.cycle != stats_.cycles) {
            continue;
        }
        // Null for an unknown address. The node actions then do nothing, while the two resets
        // ignore the address.
        Node* n = find(e.address);
        switch (e.action) {
        case SIM_EVENT_LEAVE:
            if (n) {
                n->present = false;
                n->leftByScript = true;
            }
            break;
        case SIM_EVENT_RETURN:
            if (n) {
                n->present = true;
                n->leftByScript = false;
                // Set after this cycle's increment, so the node is reported in SAFE-OP now and in
                // OP from the next cycle.
                n->joinCycles = 0;
            }
            break;
        case SIM_EVENT_PCS_FAULT:
        case SIM_EVENT_PCS_CLEAR:
            if (n && e.pcs >= 0 && e.pcs < SIM_PCS_PER_CCU) {
                n->pcs[e.pcs].fault = e.action == SIM_EVENT_PCS_FAULT;
            }
            break;
        case SIM_EVENT_BUS_RESET:
            stats_.busResets++;
            busResetLeft_ = cfg_.busResetCycles;
            break;
        case SIM_EVENT_DEVICE_RESET:
            stats_.deviceResets++;
            selfTestLeft_ = cfg_.deviceResetCycles;
            plantReset();
            break;
        default:
            break;
        }
    }
}

// --- layout ------------------------------------------------------------------------------
void SimCoprocessor::layoutOutbound()
{
    // Outbound, a node never straddles two blocks: one that would overflow a
    // block starts the next one (the controller packs the same way).
    int block = 0;
    int used = 0;
    aoTotal_ = 0;
    aiTotal_ = 0;
    // A bus outage hides every node here without touching its present flag, so nodes that had left
    // before a reset are still absent after it.
    const bool busUp = !busDown_;
    for (size_t i = 0; i < nodes_.size(); i++) {
        Node& n = nodes_[i];
        if (!busUp || !n.present) {
            outBlock_[i] = -1;
            continue;
        }
        // One 8-byte node and 62 nodes of 16 bytes fill 1000 bytes; the next 16 would reach 1016,
        // so that node opens block 1 at offset 0 and the last 14 bytes stay unused.
        if (used + n.conf.aoLength > SIM_BLOCK_LENGTH) {
            block++;
            used = 0;
        }
        outBlock_[i] = block;
        outOffset_[i] = used;
        used += n.conf.aoLength;
        aoTotal_ += n.conf.aoLength;
        aiTotal_ += n.conf.aiLength;
    }
    // Stays 0 when no node is present, so a lone 0xFF frame still resolves to a valid block.
    outLastBlock_ = block;
}

void SimCoprocessor::buildImage()
{
    // Inbound the image runs across block boundaries: every node's AO
    // readback back to back in node-table order, then every node's AI.
    const int capacity = static_cast<int>(sizeof image_);
    // Only the blocks the replies carry need clearing: frames 0 to (AO + AI) / 1014.
    const int used = ((aoTotal_ + aiTotal_) / SIM_BLOCK_LENGTH + 1) * SIM_BLOCK_LENGTH;
    memset(image_, 0, static_cast<size_t>(used < capacity ? used : capacity));
    int ao = 0;
    // The AI area begins where all AO sections end, so the totals from layoutOutbound must be
    // current.
    int ai = aoTotal_;
    for (size_t i = 0; i < nodes_.size(); i++) {
        Node& n = nodes_[i];
        if (outBlock_[i] < 0) {
            continue;
        }
        // Both sections are built at full size and then cut to the configured lengths when copied,
        // so a shortened section simply loses its tail.
        uint8_t aoBytes[SIM_NODE_SECTION_MAX];
        uint8_t aiBytes[SIM_NODE_SECTION_MAX];
        memset(aoBytes, 0, sizeof aoBytes);
        memset(aiBytes, 0, sizeof aiBytes);
        if (n.conf.type == SIM_TYPE_EAU) {
            memcpy(aoBytes, n.ao, 8); // the clock value as the node took it
            const uint16_t w[8] = {static_cast<uint16_t>(n.eauAi.active_power),
                                   static_cast<uint16_t>(n.eauAi.reactive_power),
                                   n.eauAi.frequency,
                                   n.eauAi.transient_voltage,
                                   n.eauAi.effective_voltage_a,
                                   n.eauAi.effective_voltage_b,
                                   n.eauAi.effective_voltage_c,
                                   n.eauAi.status.value};
            for (int k = 0; k < 8; k++) {
                put16(aiBytes + 2 * k, w[k]);
            }
        } else if (n.conf.type == SIM_TYPE_CCU) {
            for (int j = 0; j < SIM_PCS_PER_CCU; j++) {
                // The readback is the set point the PCS applied, not the one received, so a
                // clamped request shows up as a difference.
                put16(aoBytes + 4 * j, static_cast<uint16_t>(n.pcs[j].appliedActive));
                put16(aoBytes + 4 * j + 2, static_cast<uint16_t>(n.pcs[j].appliedReactive));
                const sPCSAI& a = n.ccuAi.pcs[j];
                put16(aiBytes + 8 * j, static_cast<uint16_t>(a.active_power));
                put16(aiBytes + 8 * j + 2, static_cast<uint16_t>(a.reactive_power));
                put16(aiBytes + 8 * j + 4, a.status);
                aiBytes[8 * j + 6] = a.max_chargable_power;
                aiBytes[8 * j + 7] = a.max_dischargable_power;
            }
        } else {
            // Other node types echo their outputs and report zero inputs.
            memcpy(aoBytes, n.ao, sizeof aoBytes);
        }
        if (ao + n.conf.aoLength <= capacity) {
            memcpy(image_ + ao, aoBytes, static_cast<size_t>(n.conf.aoLength));
        }
        if (ai + n.conf.aiLength <= capacity) {
            memcpy(image_ + ai, aiBytes, static_cast<size_t>(n.conf.aiLength));
        }
        // The positions advance even when a section did not fit, so each node keeps the place the
        // controller computes for it.
        ao += n.conf.aoLength;
        ai += n.conf.aiLength;
    }
}

// --- replies -------------------------------------------------------------------------------
uint16_t SimCoprocessor::nextHeart()
{
    // One counter for all reply kinds; it never repeats the heartbeat of the
    // reply before, nor that of the last good reply the controller took.
    heart_++;
    // heart_ wraps from 65535 to 0, so a long enough run of faulty replies would otherwise come
    // round to the last good value.
    if (heart_ == goodHeart_) {
        heart_++;
    }
    return heart_;
}

int SimCoprocessor::pickFault(int para_kind)
{
    const unsigned bit = 1u << para_kind;
    // One-shot faults first, then scripted cycles, then rates; the first that
    // hits wins, so a reply carries at most one fault.
    for (Fault& f : faults_) {
        // The entry stays in the vector after firing; injectNext() reuses disarmed slots.
        if (f.once && f.armed && (f.on & bit)) {
            f.armed = false;
            return f.kind;
        }
    }
    for (Fault& f : faults_) {
        // firedCycle limits a scripted rule to the first matching reply of a cycle, although
        // several data replies may follow in it.
        if (f.once || !(f.on & bit) || f.firedCycle == stats_.cycles) {
            continue;
        }
        if (std::find(f.cycles.begin(), f.cycles.end(), stats_.cycles) != f.cycles.end()) {
            f.firedCycle = stats_.cycles;
            return f.kind;
        }
    }
    for (Fault& f : faults_) {
        // A rule with rate 0 draws no random number, so its presence does not shift the seeded
        // sequence of the others.
        if (f.once || !(f.on & bit) || f.rate <= 0) {
            continue;
        }
        // The top 53 bits scaled by 2^-53 give a value from 0 up to but not including 1, so a rate
        // of 1.0 hits on every draw. Each active rule draws separately until one hits.
        const double u = static_cast<double>(faultRng_() >> 11) * (1.0 / 9007199254740992.0);
        if (u < f.rate) {
            return f.kind;
        }
    }
    return -1;
}

void SimCoprocessor::buildManagement(uint8_t* para_rx)
{
    para_rx[2] = 0x82;
    para_rx[3] = 0xFF;
    int count = 0;
    for (size_t i = 0; i < nodes_.size() && count < SIM_NODE_MAX; i++) {
        const Node& n = nodes_[i];
        if (outBlock_[i] < 0) {
            continue;
        }
        // Entries of 6 bytes start at offset 12, so entry 2 sits at 24. A full table of 128 ends
        // at 780, well before the CRC.
        uint8_t* e = para_rx + 12 + 6 * count;
        put16(e, n.conf.address);
        put16(e + 2, n.conf.type);
        put16(e + 4, n.joinCycles <= 0 ? SIM_STATUS_SAFEOP : SIM_STATUS_OP);
        count++;
    }
    put16(para_rx + 6, static_cast<uint16_t>(2 + 6 * count));
    put16(para_rx + 8, static_cast<uint16_t>(aoTotal_));
    put16(para_rx + 10, static_cast<uint16_t>(aiTotal_));
}

void SimCoprocessor::buildControl(uint8_t* para_rx, uint8_t para_mode)
{
    para_rx[2] = 0x81;
    para_rx[3] = 0xFF;
    para_rx[6] = 0x01; // length 1, low byte first in this reply
    para_rx[7] = 0x00;
    para_rx[8] = para_mode;
}

void SimCoprocessor::buildData(uint8_t* para_rx, int para_index, int para_last)
{
    para_rx[2] = 0x83;
    // The last block carries 0xFF in place of its index, as the outbound frames do.
    para_rx[3] = para_index == para_last ? 0xFF : static_cast<uint8_t>(para_index);
    put16(para_rx + 6, SIM_BLOCK_LENGTH);
    if (para_index >= 0 && para_index < SIM_IMAGE_BLOCKS) {
        memcpy(para_rx + SIM_PAYLOAD_OFFSET, image_ + para_index * SIM_BLOCK_LENGTH, SIM_BLOCK_LENGTH);
    }
}

// Builds a complete valid frame first and then spoils one property. Faults in the fields are
// applied before the CRC is stamped and CRC faults after it, so each faulty reply fails on the
// intended point.
void SimCoprocessor::finish(uint8_t* para_rx, int para_kind, int para_fault)
{
    memset(para_rx, 0, SIM_FRAME_LENGTH);
    if (para_fault == SIM_FAULT_NO_REPLY) {
        stats_.faults[SIM_FAULT_NO_REPLY]++;
        stats_.faultsOn[para_kind][SIM_FAULT_NO_REPLY]++;
        stats_.silentReads++;
        return;
    }
    int built = para_kind;
    if (para_fault == SIM_FAULT_OTHER_TYPE) {
        // Picks a kind that differs from the expected one: management is answered with a control
        // frame, control and data with a management frame.
        built = para_kind == SIM_REPLY_MANAGEMENT ? SIM_REPLY_CONTROL : SIM_REPLY_MANAGEMENT;
    }
    para_rx[0] = 0x55;
    para_rx[1] = 0xAA;
    if (built == SIM_REPLY_MANAGEMENT) {
        buildManagement(para_rx);
    } else if (built == SIM_REPLY_CONTROL) {
        buildControl(para_rx, built == para_kind ? pendingMode_ : 0);
    } else {
        buildData(para_rx, dataNext_, dataLast_);
    }
    // The heartbeat fault does not advance heart_, so the next reply continues the normal count.
    const uint16_t heart = para_fault == SIM_FAULT_HEARTBEAT ? goodHeart_ : nextHeart();
    put16(para_rx + 4, heart);
    switch (para_fault) {
    case SIM_FAULT_HEAD:
        para_rx[0] = 0x5A;
        break;
    case SIM_FAULT_TYPE:
        // Clearing the top bit turns a reply type into its request type: 0x83 becomes 0x03.
        para_rx[2] = static_cast<uint8_t>(para_rx[2] & 0x7F);
        break;
    case SIM_FAULT_LENGTH:
        if (para_kind == SIM_REPLY_CONTROL) {
            para_rx[6] = 0x00; // 1 written high byte first: reads as 256
            para_rx[7] = 0x01;
        } else {
            put16(para_rx + 6, SIM_BLOCK_LENGTH - 1);
        }
        break;
    case SIM_FAULT_FRAME_NUMBER:
        // With frames 0 and 1 in the phase this writes 2. The last frame is hit as well, since its
        // 0xFF is overwritten.
        para_rx[3] = static_cast<uint8_t>(dataLast_ + 1);
        break;
    default:
        break;
    }
    stampCrc(para_rx);
    if (para_fault == SIM_FAULT_CRC) {
        // XOR with a non-zero constant changes the byte whatever its value, so the CRC is certain
        // to mismatch.
        para_rx[SIM_CRC_OFFSET] ^= 0x5A;
    } else if (para_fault == SIM_FAULT_CRC_SWAP) {
        // Swapping two equal bytes changes nothing: take the next heartbeat
        // until the two CRC bytes differ.
        for (int guard = 0; guard < 16 && para_rx[SIM_CRC_OFFSET] == para_rx[SIM_CRC_OFFSET + 1]; guard++) {
            put16(para_rx + 4, nextHeart());
            stampCrc(para_rx);
        }
        std::swap(para_rx[SIM_CRC_OFFSET], para_rx[SIM_CRC_OFFSET + 1]);
    }
    // Counted under the kind that was expected, even when a frame of another kind was sent.
    stats_.replies[para_kind]++;
    if (para_fault >= 0) {
        stats_.faults[para_fault]++;
        stats_.faultsOn[para_kind][para_fault]++;
    } else {
        // Faulty replies leave this untouched, so it stays equal to the last heartbeat the
        // controller could accept.
        goodHeart_ = heart;
    }
}

// --- control from outside -----------------------------------------------------------------
SimCoprocessor::Node* SimCoprocessor::find(uint16_t para_address)
{
    // The first match wins if two nodes share an address. The pointer stays valid because nodes_
    // is not resized after construction.
    for (Node& n : nodes_) {
        if (n.conf.address == para_address) {
            return &n;
        }
    }
    return nullptr;
}

SimStats SimCoprocessor::stats()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied under the lock, so the counters belong together.
    return stats_;
}

uint64_t SimCoprocessor::cycle()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_.cycles;
}

int SimCoprocessor::setNodePresent(uint16_t para_address, bool para_present)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Node* n = find(para_address);
    if (!n) {
        return -1;
    }
    if (para_present && !n->present) {
        n->joinCycles = 0;
    }
    n->present = para_present;
    n->leftByScript = !para_present;
    return 1;
}

int SimCoprocessor::setPcsFault(uint16_t para_ccu_address, int para_pcs, bool para_fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Node* n = find(para_ccu_address);
    if (!n || n->conf.type != SIM_TYPE_CCU || para_pcs < 0 || para_pcs >= SIM_PCS_PER_CCU) {
        return -1;
    }
    n->pcs[para_pcs].fault = para_fault;
    return 1;
}

void SimCoprocessor::setFaultRate(int para_kind, double para_rate, unsigned para_on)
{
    if (para_kind < 0 || para_kind >= SIM_FAULT_KINDS) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (Fault& f : faults_) {
        // Setting a rate again for the same kind and reply mask replaces it, so a later call with
        // 0 switches the rule off. A different mask adds a separate rule with its own draws.
        if (!f.once && f.kind == para_kind && f.cycles.empty() && f.on == (para_on & simFaultApplies(para_kind))) {
            f.rate = para_rate;
            return;
        }
    }
    faults_.push_back(Fault{para_kind, para_on & simFaultApplies(para_kind), para_rate, {}, false, true, 0});
}

void SimCoprocessor::injectNext(int para_kind, unsigned para_on)
{
    if (para_kind < 0 || para_kind >= SIM_FAULT_KINDS) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (Fault& f : faults_) {
        // Recycles a one-shot that has fired, so repeated injections do not grow the vector. Armed
        // ones are left alone: two calls in a row spoil the next two matching replies.
        if (f.once && !f.armed) {
            f = Fault{para_kind, para_on & simFaultApplies(para_kind), 0, {}, true, true, 0};
            return;
        }
    }
    faults_.push_back(Fault{para_kind, para_on & simFaultApplies(para_kind), 0, {}, true, true, 0});
}

int SimCoprocessor::pcsState(uint16_t para_ccu_address, int para_pcs, SimPcsState* para_out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Node* n = find(para_ccu_address);
    if (!n || n->conf.type != SIM_TYPE_CCU || para_pcs < 0 || para_pcs >= SIM_PCS_PER_CCU || !para_out) {
        return -1;
    }
    *para_out = n->pcs[para_pcs];
    return 1;
}

int SimCoprocessor::eauState(uint16_t para_address, SimEauState* para_out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Node* n = find(para_address);
    if (!n || n->conf.type != SIM_TYPE_EAU || !para_out) {
        return -1;
    }
    *para_out = n->eau;
    return 1;
}

int SimCoprocessor::eauWords(uint16_t para_address, sEAUAI* para_out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Node* n = find(para_address);
    if (!n || n->conf.type != SIM_TYPE_EAU || !para_out) {
        return -1;
    }
    *para_out = n->eauAi;
    return 1;
}

int SimCoprocessor::ccuWords(uint16_t para_ccu_address, sCCUAI* para_out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Node* n = find(para_ccu_address);
    if (!n || n->conf.type != SIM_TYPE_CCU || !para_out) {
        return -1;
    }
    *para_out = n->ccuAi;
    return 1;
}

// Returns the number of nodes in the current layout even when para_max is smaller or the array is
// null, so a caller can ask for the size first. The list follows the last management request and
// is empty during a bus reset.
int SimCoprocessor::nodeTable(uint16_t* para_addresses, int para_max)
{
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (size_t i = 0; i < nodes_.size(); i++) {
        if (outBlock_[i] < 0) {
            continue;
        }
        if (para_addresses && count < para_max) {
            para_addresses[count] = nodes_[i].conf.address;
        }
        count++;
    }
    return count;
}
