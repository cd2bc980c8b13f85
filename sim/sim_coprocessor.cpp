// The simulated co-processor: construction, the transfer, the requests it
// takes (management, data, control), scripted events, and the calls a test or
// a host makes from outside. The process image and the replies are in
// sim_image.cpp and sim_replies.cpp.
#include <vexa/sim_coprocessor.h>

#include <string.h>

#include <algorithm>

namespace {

// Fits the member function to the plain function pointer of SpiPeer. ctx must point to a
// SimCoprocessor, since the cast cannot check it; locking is left to transfer.
int peerTransfer(void* ctx, const uint8_t* tx, uint8_t* rx, int len)
{
    return static_cast<SimCoprocessor*>(ctx)->transfer(tx, rx, len);
}

// The figures held to what the model can run with.
SimConfig sane(const SimConfig& para_cfg)
{
    SimConfig c = para_cfg;
    // Nodes past SIM_NODE_MAX are cut from the end, so a configuration built in code is held to
    // the limit that the loader enforces with a message.
    if (c.nodes.size() > static_cast<size_t>(SIM_NODE_MAX)) {
        c.nodes.resize(SIM_NODE_MAX);
    }
    if (c.cycleSeconds <= 0) {
        c.cycleSeconds = 0.002;
    }
    // Written as a negated comparison so that NaN is caught too: every comparison with NaN is
    // false, and "lagSeconds < 0" would let it through. The ramp below is tested the same way.
    if (!(c.lagSeconds >= 0)) {
        c.lagSeconds = 0; // the set point at once
    }
    if (!(c.rampPerSecond >= 0)) {
        c.rampPerSecond = 0; // no ramp limit
    }
    if (c.capacityHours <= 0) {
        c.capacityHours = 2.0;
    }
    // With 0 the counter would never be above zero, and a bus reset would pass without a single
    // cycle of silence.
    if (c.busResetCycles < 1) {
        c.busResetCycles = 1;
    }
    return c;
}

} // namespace

const SpiPeer SimCoprocessor::peer = { "vexasim", peerTransfer };

uint16_t SimCoprocessor::voltageWord(double para_volts, int para_pt)
{
    return simVoltageWord(para_volts, para_pt);
}

uint16_t SimCoprocessor::frequencyWord(double para_hz)
{
    return simFrequencyWord(para_hz);
}

int16_t SimCoprocessor::powerWord(double para_kw, int para_pt, int para_ct)
{
    return simPowerWord(para_kw, para_pt, para_ct);
}

// --- construction -----------------------------------------------------------------
SimCoprocessor::SimCoprocessor(const SimConfig& para_cfg)
    : cfg_(sane(para_cfg))
    , faults_(cfg_.faults, cfg_.seed)
    , plant_(cfg_)
    , pending_(-1)
    , pendingMode_(0)
    , dataNext_(0)
    , dataLast_(-1)
    , phaseClosed_(true)
    , outLastBlock_(0)
    , aoTotal_(0)
    , aiTotal_(0)
    , heart_(0)
    , goodHeart_(0)
    , busResetLeft_(0)
    , busDown_(false)
    , selfTestLeft_(0)
{
    // A node's index here is also its index in outBlock_, outOffset_ and plant_, which was built
    // from the same cfg_. Adding, removing or reordering nodes later would break that link.
    nodes_.reserve(cfg_.nodes.size());
    for (const SimNodeConfig& s : cfg_.nodes) {
        Node n;
        n.conf = s;
        // Section lengths outside what the node's sections hold are held to them.
        n.conf.aoLength = std::clamp(s.aoLength, 0, simSectionMax(s.type, true));
        n.conf.aiLength = std::clamp(s.aiLength, 0, simSectionMax(s.type, false));
        n.present = s.present;
        n.leftByScript = !s.present;
        n.joinCycles = 1;
        memset(n.ao, 0, sizeof n.ao);
        nodes_.push_back(n);
    }
    // Setting every byte to 0xFF makes each entry -1, the mark for a node without a place in the
    // outbound frames.
    memset(outBlock_, -1, sizeof outBlock_);
    memset(outOffset_, 0, sizeof outOffset_);
    memset(image_, 0, sizeof image_);
    // Gives a data request that comes before any management request a layout and an image to work
    // with.
    layoutOutbound();
    buildImage();
}

// --- transfer -------------------------------------------------------------------------
int SimCoprocessor::transfer(const uint8_t* para_tx, uint8_t* para_rx, int para_len)
{
    // A negative length is refused before anything is touched. Otherwise the length comes back,
    // even when the request was bad, as on a bus where the bytes were clocked either way.
    if (para_len < 0) {
        return -1;
    }
    // Held for the whole exchange, so calls from other threads see the state before or after it.
    // The private helpers run under this lock and must not take it again, as the mutex is not
    // recursive.
    std::lock_guard<std::mutex> lock(mutex_);
    if (para_rx) {
        // Full duplex: what comes back was prepared by the write before.
        if (para_len >= FRAME_LENGTH) {
            read(para_rx);
            memset(para_rx + FRAME_LENGTH, 0, static_cast<size_t>(para_len - FRAME_LENGTH));
        } else {
            // A transfer too short for a frame gets zeros and does not use up the prepared reply.
            memset(para_rx, 0, static_cast<size_t>(para_len));
        }
    }
    if (para_tx) {
        if (para_len >= FRAME_LENGTH) {
            write(para_tx);
        } else {
            // A request shorter than a frame counts as bad and also cancels the reply still
            // waiting.
            stats_.badRequests++;
            pending_ = -1;
        }
    }
    return para_len;
}

// Needs FRAME_LENGTH readable bytes, which transfer has checked. Returns 1 for an accepted request
// and -1 for a refused one, and in both cases settles what the next read will find in pending_.
int SimCoprocessor::write(const uint8_t* para_tx)
{
    const uint8_t type = para_tx[FRAME_TYPE_OFFSET];
    if (para_tx[FRAME_HEAD_OFFSET] != FRAME_HEAD_ONE || para_tx[FRAME_HEAD_OFFSET + 1] != FRAME_HEAD_TWO
        || !simCrcOk(para_tx)
        || (type != FRAME_TYPE_CONTROL && type != FRAME_TYPE_MANAGEMENT && type != FRAME_TYPE_DATA)) {
        // A garbled request is answered by nothing.
        stats_.badRequests++;
        // The reply to an earlier request goes too, so the next read returns zeros and not an
        // answer to something older.
        pending_ = -1;
        return -1;
    }
    if (type == FRAME_TYPE_MANAGEMENT) {
        onManagementRequest();
    } else if (type == FRAME_TYPE_DATA) {
        // The length comes from the sender and later bounds the copies out of the payload, so it
        // must not exceed the payload block.
        if (simGet16(para_tx + FRAME_LENGTH_OFFSET) > DATA_BLOCK_LENGTH) {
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

// Management and control replies are given once: pending_ is cleared as they go out. A data reply
// stays pending over several reads until its frames run out. Faults are picked only when a reply
// is due, so silent reads draw none.
void SimCoprocessor::read(uint8_t* para_rx)
{
    switch (pending_) {
    case SIM_REPLY_MANAGEMENT:
        pending_ = -1;
        finish(para_rx, SIM_REPLY_MANAGEMENT, faults_.pick(SIM_REPLY_MANAGEMENT, stats_.cycles));
        return;
    case SIM_REPLY_CONTROL:
        pending_ = -1;
        finish(para_rx, SIM_REPLY_CONTROL, faults_.pick(SIM_REPLY_CONTROL, stats_.cycles));
        return;
    case SIM_REPLY_DATA:
        if (dataNext_ <= dataLast_) {
            finish(para_rx, SIM_REPLY_DATA, faults_.pick(SIM_REPLY_DATA, stats_.cycles));
            // Raised after finish, so that dataNext_ still names the frame being built while
            // finish runs. With dataLast_ at 1, two reads return frames 0 and 1 and the third gets
            // zeros.
            dataNext_++;
            return;
        }
        pending_ = -1;
        break;
    default:
        break;
    }
    memset(para_rx, 0, FRAME_LENGTH);
    stats_.silentReads++;
}

// --- requests ---------------------------------------------------------------------------
void SimCoprocessor::onManagementRequest()
{
    // One management request is one cycle. The counter is raised first, so events and faults see 1
    // in the first cycle.
    stats_.cycles++;
    stats_.requests[SIM_REPLY_MANAGEMENT]++;
    // Counted before the events run, so a node that returns in this cycle is still at 0 when the
    // image is built. The count stops at 1000 and cannot overflow.
    for (Node& n : nodes_) {
        if (n.joinCycles < 1000) {
            n.joinCycles++;
        }
    }
    // Events come before the bus test, so a scripted bus reset silences the bus in its own cycle.
    // With busResetCycles at 3 and the event in cycle 10, the bus is down in cycles 10, 11 and 12
    // and back in 13.
    runEvents();
    busDown_ = busResetLeft_ > 0;
    if (busDown_) {
        // The bus is being rebuilt: nobody answers, and everyone comes back
        // through SAFE-OP.
        busResetLeft_--;
        for (Node& n : nodes_) {
            // Next cycle's increment turns -1 into 0, the value of a node that has just returned,
            // so everyone rejoins from the start once the bus is back.
            n.joinCycles = -1;
        }
    }
    if (selfTestLeft_ > 0) {
        selfTestLeft_--;
    }
    // The plant moves here and nowhere else among the requests, so simulated time follows the
    // management requests and not the clock. The layout and image are rebuilt after it, from the
    // state this cycle ends with.
    plant_.step(selfTestLeft_ > 0);
    stats_.storage = plant_.storage();
    layoutOutbound();
    buildImage();
    pending_ = SIM_REPLY_MANAGEMENT;
    // The next data request opens a new phase whatever its number, and until then no data frames
    // are left to send.
    phaseClosed_ = true;
    dataNext_ = 0;
    dataLast_ = -1;
}

void SimCoprocessor::onDataRequest(const uint8_t* para_tx)
{
    stats_.requests[SIM_REPLY_DATA]++;
    const uint8_t number = para_tx[FRAME_NUMBER_OFFSET];
    const int length = simGet16(para_tx + FRAME_LENGTH_OFFSET);
    // Blocks count up from 0 and the final one carries FRAME_NUMBER_LAST. A phase of a single
    // block has only that number, so it counts as the opening one when the phase before is closed;
    // after block 0 it merely ends the phase.
    if (number == 0 || (number == FRAME_NUMBER_LAST && phaseClosed_)) {
        // First block of a data phase: the replies of the phase are its
        // process image, frames 0 to (AO + AI) / 1014.
        dataNext_ = 0;
        // With 2000 bytes in all, 2000 / 1014 is 1, so frames 0 and 1 are due. The second limit
        // keeps the number within the blocks the image has.
        dataLast_ = std::min((aoTotal_ + aiTotal_) / DATA_BLOCK_LENGTH, SIM_IMAGE_BLOCKS - 1);
    }
    // Set only after the test above, which needs the state the previous request left.
    phaseClosed_ = number == FRAME_NUMBER_LAST;
    // FRAME_NUMBER_LAST is a mark and not a position, so it is replaced by the block the layout
    // has last.
    const int block = number == FRAME_NUMBER_LAST ? outLastBlock_ : number;
    const uint8_t* payload = para_tx + FRAME_PAYLOAD_OFFSET;
    for (size_t i = 0; i < nodes_.size(); i++) {
        Node& n = nodes_[i];
        if (outBlock_[i] != block) {
            continue;
        }
        // A section is taken whole or not at all: at offset 100 with 20 bytes, the frame must
        // announce at least 120.
        const int end = outOffset_[i] + n.conf.aoLength;
        if (end > length) {
            continue; // not in this frame: the node keeps its outputs
        }
        memcpy(n.ao, payload + outOffset_[i], static_cast<size_t>(n.conf.aoLength));
        if (n.conf.type == SIM_TYPE_EAU) {
            uint64_t rtc = 0;
            // The first byte is the most significant: 01 02 gives 0x0102. Reading from n.ao and
            // not from the frame means that bytes beyond a short section count with the value they
            // already had.
            for (int b = 0; b < SIM_EAU_CLOCK_SIZE; b++) {
                rtc = (rtc << 8) | n.ao[b];
            }
            plant_.takeClock(i, rtc);
        } else if (n.conf.type == SIM_TYPE_CCU) {
            int16_t active[SIM_PCS_PER_CCU];
            int16_t reactive[SIM_PCS_PER_CCU];
            for (int j = 0; j < SIM_PCS_PER_CCU; j++) {
                const uint8_t* pcs = n.ao + SIM_CCU_AO_STRIDE * j;
                // The words are signed, so the cast turns 0xFFFF into -1.
                active[j] = static_cast<int16_t>(simGet16(pcs + SIM_CCU_AO_ACTIVE));
                reactive[j] = static_cast<int16_t>(simGet16(pcs + SIM_CCU_AO_REACTIVE));
            }
            plant_.takeSetPoints(i, active, reactive);
        }
    }
    // The plant is not stepped here. Only the image is renewed, so that the reply to this request
    // is built from the outputs just received.
    buildImage();
    pending_ = SIM_REPLY_DATA;
}

void SimCoprocessor::onControlRequest(const uint8_t* para_tx)
{
    stats_.requests[SIM_REPLY_CONTROL]++;
    const uint8_t command = para_tx[CONTROL_MODE_OFFSET];
    if (command == SIM_COMMAND_DEVICE_RESET) {
        // The reset takes place at once, and the image is rebuilt because deviceReset leaves that
        // to its callers.
        deviceReset();
        buildImage();
        pendingMode_ = SIM_COMMAND_DEVICE_RESET;
    } else if (command == SIM_COMMAND_BUS_RESET) {
        stats_.busResets++;
        // Only starts the count; the bus goes down with the next management request. A second
        // command during a reset starts the count again.
        busResetLeft_ = cfg_.busResetCycles;
        pendingMode_ = SIM_COMMAND_BUS_RESET;
    } else {
        pendingMode_ = 0; // nothing done: the error mode comes back
    }
    pending_ = SIM_REPLY_CONTROL;
}

void SimCoprocessor::runEvents()
{
    // The list is not sorted, so all of it is searched each cycle. The counter rises by one at a
    // time, so each event fires once, and events of the same cycle act in list order, the later
    // one having the last word.
    for (const SimEvent& e : cfg_.events) {
        if (e.cycle != stats_.cycles) {
            continue;
        }
        // May be null. The node actions then do nothing, and the resets do not use it.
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
                // Starts the joining again even if the node was present, unlike setNodePresent,
                // which does so only for an absent one.
                n->joinCycles = 0;
            }
            break;
        case SIM_EVENT_PCS_FAULT:
        case SIM_EVENT_PCS_CLEAR:
            if (n && e.pcs >= 0 && e.pcs < SIM_PCS_PER_CCU) {
                // The distance from the start of nodes_ is the node's index, which is valid for
                // plant_ as well.
                plant_.node(static_cast<size_t>(n - nodes_.data())).pcs[e.pcs].fault = e.action == SIM_EVENT_PCS_FAULT;
            }
            break;
        case SIM_EVENT_BUS_RESET:
            stats_.busResets++;
            busResetLeft_ = cfg_.busResetCycles;
            break;
        case SIM_EVENT_DEVICE_RESET:
            deviceReset();
            break;
        default:
            break;
        }
    }
}

// The simulated nodes start again: outputs as received cleared, the plant
// reset, the EAUs in self-test for deviceResetCycles cycles.
void SimCoprocessor::deviceReset()
{
    stats_.deviceResets++;
    selfTestLeft_ = cfg_.deviceResetCycles;
    for (Node& n : nodes_) {
        memset(n.ao, 0, sizeof n.ao);
    }
    // With deviceResetCycles at 0 the plant is reset without a self-test.
    plant_.reset(selfTestLeft_ > 0);
}

// --- control from outside -----------------------------------------------------------------
int SimCoprocessor::indexOf(uint16_t para_address)
{
    // Returns the index of the first match, or -1. Callers already hold the lock.
    for (size_t i = 0; i < nodes_.size(); i++) {
        if (nodes_[i].conf.address == para_address) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The pointer goes into nodes_ and is meant for use under the caller's lock, not for keeping.
SimCoprocessor::Node* SimCoprocessor::find(uint16_t para_address)
{
    const int i = indexOf(para_address);
    return i < 0 ? nullptr : &nodes_[static_cast<size_t>(i)];
}

// Returns a copy made under the lock, so all the counters belong to the same moment.
SimStats SimCoprocessor::stats()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

uint64_t SimCoprocessor::cycle()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_.cycles;
}

// Returns -1 for an unknown address. The image is not rebuilt here, so the change shows with the
// next one built. Setting a present node present again does not restart its joining.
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
    const int i = indexOf(para_ccu_address);
    // Index, type and PCS number are tested in this order because the index must be known good
    // before nodes_ is read with it.
    if (i < 0 || nodes_[i].conf.type != SIM_TYPE_CCU || para_pcs < 0 || para_pcs >= SIM_PCS_PER_CCU) {
        return -1;
    }
    plant_.node(i).pcs[para_pcs].fault = para_fault;
    return 1;
}

int SimCoprocessor::setDi(uint16_t para_eau_address, int para_input, bool para_value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const int i = indexOf(para_eau_address);
    // The inputs are numbered 1 and 2, not from 0.
    if (i < 0 || nodes_[i].conf.type != SIM_TYPE_EAU || (para_input != 1 && para_input != 2)) {
        return -1;
    }
    plant_.setDi(static_cast<size_t>(i), para_input, para_value);
    return 1;
}

int SimCoprocessor::gridState(uint16_t para_eau_address, SimGridState* para_out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const int i = indexOf(para_eau_address);
    // There is no type test here: a null grid from plant_ means the node has none, and that is
    // answered with -1 like an unknown address.
    const SimGridState* g = i < 0 ? nullptr : plant_.grid(static_cast<size_t>(i));
    if (!g || !para_out) {
        return -1;
    }
    *para_out = *g;
    return 1;
}

void SimCoprocessor::setFaultRate(int para_kind, double para_rate, unsigned para_on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.setRate(para_kind, para_rate, para_on);
}

void SimCoprocessor::injectNext(int para_kind, unsigned para_on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.injectNext(para_kind, para_on);
}

// Copies the state out under the lock, so the caller holds a snapshot that later cycles do not
// change. The calls below for the EAU and the CCU work the same way, each refusing the wrong type
// of node and a null target with -1.
int SimCoprocessor::pcsState(uint16_t para_ccu_address, int para_pcs, SimPcsState* para_out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const int i = indexOf(para_ccu_address);
    if (i < 0 || nodes_[i].conf.type != SIM_TYPE_CCU || para_pcs < 0 || para_pcs >= SIM_PCS_PER_CCU || !para_out) {
        return -1;
    }
    *para_out = plant_.node(i).pcs[para_pcs];
    return 1;
}

int SimCoprocessor::eauState(uint16_t para_address, SimEauState* para_out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const int i = indexOf(para_address);
    if (i < 0 || nodes_[i].conf.type != SIM_TYPE_EAU || !para_out) {
        return -1;
    }
    *para_out = plant_.node(i).eau;
    return 1;
}

int SimCoprocessor::eauWords(uint16_t para_address, sEAUAI* para_out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const int i = indexOf(para_address);
    if (i < 0 || nodes_[i].conf.type != SIM_TYPE_EAU || !para_out) {
        return -1;
    }
    *para_out = plant_.node(i).eauAi;
    return 1;
}

int SimCoprocessor::ccuWords(uint16_t para_ccu_address, sCCUAI* para_out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const int i = indexOf(para_ccu_address);
    if (i < 0 || nodes_[i].conf.type != SIM_TYPE_CCU || !para_out) {
        return -1;
    }
    *para_out = plant_.node(i).ccuAi;
    return 1;
}

int SimCoprocessor::nodeTable(uint16_t* para_addresses, int para_max)
{
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (size_t i = 0; i < nodes_.size(); i++) {
        // Nodes without a place in the current outbound layout are left out, so the count can be
        // smaller than the number of configured nodes.
        if (outBlock_[i] < 0) {
            continue;
        }
        if (para_addresses && count < para_max) {
            para_addresses[count] = nodes_[i].conf.address;
        }
        // Counts on past para_max: with five nodes placed and room for three, three addresses are
        // written and 5 is returned. A call with a null array thus tells how much room is needed.
        count++;
    }
    return count;
}
