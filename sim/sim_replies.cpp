// The simulated co-processor's replies: the heartbeat, the three reply
// frames, and the fault a reply carries written into it.
#include <vexa/sim_coprocessor.h>

#include <string.h>

#include <algorithm>

// --- replies ---------------------------------------------------------------------------
uint16_t SimCoprocessor::nextHeart()
{
    // One counter for all reply kinds; it never repeats the heartbeat of the
    // reply before, nor that of the last good reply the controller took.
    heart_++;
    // Without this second step a good reply could carry the heartbeat the controller already
    // holds. With goodHeart_ at 7, a step from 6 would land on 7 and goes on to 8.
    if (heart_ == goodHeart_) {
        heart_++;
    }
    return heart_;
}

// Expects the zeroed buffer that finish() prepares and leaves the head, heartbeat and CRC to it.
// Entries are packed by count rather than by node index, so the list has no holes.
void SimCoprocessor::buildManagement(uint8_t* para_rx)
{
    para_rx[FRAME_TYPE_OFFSET] = FRAME_TYPE_MANAGEMENT | FRAME_TYPE_REPLY;
    para_rx[FRAME_NUMBER_OFFSET] = FRAME_NUMBER_LAST;
    int count = 0;
    for (size_t i = 0; i < nodes_.size() && count < SIM_NODE_MAX; i++) {
        const Node& n = nodes_[i];
        // A node with a negative outBlock_ takes no slot: if node 1 of three is skipped, nodes 0
        // and 2 fill slots 0 and 1.
        if (outBlock_[i] < 0) {
            continue;
        }
        uint8_t* e = para_rx + MANAGE_NODE_OFFSET + MANAGE_NODE_SIZE * count;
        simPut16(e + SIM_NODE_ADDRESS, n.conf.address);
        simPut16(e + SIM_NODE_TYPE, n.conf.type);
        simPut16(e + SIM_NODE_STATUS, n.joinCycles <= 0 ? SIM_STATUS_SAFEOP : SIM_STATUS_OP);
        count++;
    }
    // The length follows the entries really written, which can be fewer than nodes_.size().
    simPut16(para_rx + FRAME_LENGTH_OFFSET, static_cast<uint16_t>(SIM_MANAGE_LENGTH_BASE + MANAGE_NODE_SIZE * count));
    simPut16(para_rx + MANAGE_AO_LENGTH_OFFSET, static_cast<uint16_t>(aoTotal_));
    simPut16(para_rx + MANAGE_AI_LENGTH_OFFSET, static_cast<uint16_t>(aiTotal_));
}

void SimCoprocessor::buildControl(uint8_t* para_rx, uint8_t para_mode)
{
    para_rx[FRAME_TYPE_OFFSET] = FRAME_TYPE_CONTROL | FRAME_TYPE_REPLY;
    para_rx[FRAME_NUMBER_OFFSET] = FRAME_NUMBER_LAST;
    para_rx[FRAME_LENGTH_OFFSET] = SIM_CONTROL_LENGTH; // low byte first in this reply
    para_rx[FRAME_LENGTH_OFFSET + 1] = 0x00;
    para_rx[CONTROL_MODE_OFFSET] = para_mode;
}

void SimCoprocessor::buildData(uint8_t* para_rx, int para_index, int para_last)
{
    para_rx[FRAME_TYPE_OFFSET] = FRAME_TYPE_DATA | FRAME_TYPE_REPLY;
    // The final block gives up its own index for the end marker: with para_last 2, the blocks
    // carry 0, 1 and FRAME_NUMBER_LAST.
    para_rx[FRAME_NUMBER_OFFSET] = para_index == para_last ? FRAME_NUMBER_LAST : static_cast<uint8_t>(para_index);
    simPut16(para_rx + FRAME_LENGTH_OFFSET, DATA_BLOCK_LENGTH);
    // An index outside the image leaves the payload as the zeros finish() wrote, and the rest of
    // the frame is still built.
    if (para_index >= 0 && para_index < SIM_IMAGE_BLOCKS) {
        memcpy(para_rx + FRAME_PAYLOAD_OFFSET, image_ + para_index * DATA_BLOCK_LENGTH, DATA_BLOCK_LENGTH);
    }
}

// The order matters: build the frame, set the heartbeat, damage a field, stamp the CRC, then
// damage the CRC. A field fault thus travels under a matching CRC, and the controller can reject
// it on that field alone.
void SimCoprocessor::finish(uint8_t* para_rx, int para_kind, int para_fault)
{
    memset(para_rx, 0, FRAME_LENGTH);
    // A silent read returns before nextHeart() and before the reply count, so it uses up no
    // heartbeat and shows only in the fault and silence counters.
    if (para_fault == SIM_FAULT_NO_REPLY) {
        stats_.faults[SIM_FAULT_NO_REPLY]++;
        stats_.faultsOn[para_kind][SIM_FAULT_NO_REPLY]++;
        stats_.silentReads++;
        return;
    }
    // built is the kind put in the frame, para_kind the kind asked for. They differ only under
    // SIM_FAULT_OTHER_TYPE, and the statistics stay under para_kind.
    int built = para_kind;
    if (para_fault == SIM_FAULT_OTHER_TYPE) {
        built = para_kind == SIM_REPLY_MANAGEMENT ? SIM_REPLY_CONTROL : SIM_REPLY_MANAGEMENT;
    }
    para_rx[FRAME_HEAD_OFFSET] = FRAME_HEAD_ONE;
    para_rx[FRAME_HEAD_OFFSET + 1] = FRAME_HEAD_TWO;
    if (built == SIM_REPLY_MANAGEMENT) {
        buildManagement(para_rx);
    } else if (built == SIM_REPLY_CONTROL) {
        buildControl(para_rx, built == para_kind ? pendingMode_ : 0);
    } else {
        buildData(para_rx, dataNext_, dataLast_);
    }
    // The heartbeat fault repeats the last good value and leaves heart_ where it is, so the next
    // reply continues the count normally.
    const uint16_t heart = para_fault == SIM_FAULT_HEARTBEAT ? goodHeart_ : nextHeart();
    simPut16(para_rx + FRAME_HEART_OFFSET, heart);
    switch (para_fault) {
    case SIM_FAULT_HEAD:
        para_rx[FRAME_HEAD_OFFSET] = SIM_HEAD_BAD;
        break;
    case SIM_FAULT_TYPE:
        para_rx[FRAME_TYPE_OFFSET] = static_cast<uint8_t>(para_rx[FRAME_TYPE_OFFSET] & ~FRAME_TYPE_REPLY);
        break;
    case SIM_FAULT_LENGTH:
        if (para_kind == SIM_REPLY_CONTROL) {
            simPut16(para_rx + FRAME_LENGTH_OFFSET, SIM_CONTROL_LENGTH); // high byte first: reads as 256
        } else {
            simPut16(para_rx + FRAME_LENGTH_OFFSET, DATA_BLOCK_LENGTH - 1);
        }
        break;
    case SIM_FAULT_FRAME_NUMBER:
        // One past the last block index of the current transfer.
        para_rx[FRAME_NUMBER_OFFSET] = static_cast<uint8_t>(dataLast_ + 1);
        break;
    default:
        break;
    }
    simStampCrc(para_rx);
    if (para_fault == SIM_FAULT_CRC) {
        // XOR with a nonzero constant changes the byte whatever it held, so the CRC is sure to
        // mismatch.
        para_rx[FRAME_CRC_OFFSET] ^= 0x5A;
    } else if (para_fault == SIM_FAULT_CRC_SWAP) {
        // Swapping two equal bytes changes nothing: take the next heartbeat
        // until the two CRC bytes differ.
        for (int guard = 0; guard < 16 && para_rx[FRAME_CRC_OFFSET] == para_rx[FRAME_CRC_OFFSET + 1]; guard++) {
            // The heartbeat lies under the CRC, so a new one calls for a new stamp before the
            // bytes are compared again.
            simPut16(para_rx + FRAME_HEART_OFFSET, nextHeart());
            simStampCrc(para_rx);
        }
        std::swap(para_rx[FRAME_CRC_OFFSET], para_rx[FRAME_CRC_OFFSET + 1]);
    }
    stats_.replies[para_kind]++;
    // A negative para_fault means no fault. Only such a reply moves goodHeart_, which nextHeart()
    // and the heartbeat fault rely on.
    if (para_fault >= 0) {
        stats_.faults[para_fault]++;
        stats_.faultsOn[para_kind][para_fault]++;
    } else {
        goodHeart_ = heart;
    }
}
