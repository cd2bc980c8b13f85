// The simulated co-processor's process image: where each node's outputs lie
// in the outgoing blocks, and the image the data replies carry (every node's
// AO readback, then every node's AI).
#include <vexa/sim_coprocessor.h>

#include <string.h>

void SimCoprocessor::layoutOutbound()
{
    // Outbound, a node never straddles two blocks: one that would overflow a
    // block starts the next one (the controller packs the same way).
    int block = 0;
    int used = 0;
    aoTotal_ = 0;
    aiTotal_ = 0;
    const bool busUp = !busDown_;
    for (size_t i = 0; i < nodes_.size(); i++) {
        Node& n = nodes_[i];
        if (!busUp || !n.present) {
            outBlock_[i] = -1;
            continue;
        }
        if (used + n.conf.aoLength > DATA_BLOCK_LENGTH) {
            block++;
            used = 0;
        }
        outBlock_[i] = block;
        outOffset_[i] = used;
        used += n.conf.aoLength;
        aoTotal_ += n.conf.aoLength;
        aiTotal_ += n.conf.aiLength;
    }
    outLastBlock_ = block;
}

void SimCoprocessor::buildImage()
{
    // Inbound the image runs across block boundaries: every node's AO
    // readback back to back in node-table order, then every node's AI.
    const int capacity = static_cast<int>(sizeof image_);
    // Only the blocks the replies carry need clearing: frames 0 to (AO + AI) / 1014.
    const int used = ((aoTotal_ + aiTotal_) / DATA_BLOCK_LENGTH + 1) * DATA_BLOCK_LENGTH;
    memset(image_, 0, static_cast<size_t>(used < capacity ? used : capacity));
    int ao = 0;
    int ai = aoTotal_;
    for (size_t i = 0; i < nodes_.size(); i++) {
        const Node& n = nodes_[i];
        if (outBlock_[i] < 0) {
            continue;
        }
        uint8_t aoBytes[SIM_NODE_SECTION_MAX];
        uint8_t aiBytes[SIM_NODE_SECTION_MAX];
        nodeSections(i, aoBytes, aiBytes);
        if (ao + n.conf.aoLength <= capacity) {
            memcpy(image_ + ao, aoBytes, static_cast<size_t>(n.conf.aoLength));
        }
        if (ai + n.conf.aiLength <= capacity) {
            memcpy(image_ + ai, aiBytes, static_cast<size_t>(n.conf.aiLength));
        }
        ao += n.conf.aoLength;
        ai += n.conf.aiLength;
    }
}

// One node's sections as they go on the wire: the AO readback and the AI.
void SimCoprocessor::nodeSections(size_t para_index, uint8_t* para_ao, uint8_t* para_ai)
{
    const Node& n = nodes_[para_index];
    const SimPlantNode& p = plant_.node(para_index);
    memset(para_ao, 0, SIM_NODE_SECTION_MAX);
    memset(para_ai, 0, SIM_NODE_SECTION_MAX);
    if (n.conf.type == SIM_TYPE_EAU) {
        memcpy(para_ao, n.ao, SIM_EAU_CLOCK_SIZE); // the clock value as the node took it
        uint16_t w[SIM_EAU_WORDS];
        w[SIM_EAU_ACTIVE] = static_cast<uint16_t>(p.eauAi.active_power);
        w[SIM_EAU_REACTIVE] = static_cast<uint16_t>(p.eauAi.reactive_power);
        w[SIM_EAU_FREQUENCY] = p.eauAi.frequency;
        w[SIM_EAU_TRANSIENT] = p.eauAi.transient_voltage;
        w[SIM_EAU_VOLTAGE_A] = p.eauAi.effective_voltage_a;
        w[SIM_EAU_VOLTAGE_B] = p.eauAi.effective_voltage_b;
        w[SIM_EAU_VOLTAGE_C] = p.eauAi.effective_voltage_c;
        w[SIM_EAU_STATUS] = p.eauAi.status.value;
        for (int k = 0; k < SIM_EAU_WORDS; k++) {
            simPut16(para_ai + 2 * k, w[k]);
        }
    } else if (n.conf.type == SIM_TYPE_CCU) {
        for (int j = 0; j < SIM_PCS_PER_CCU; j++) {
            uint8_t* ao = para_ao + SIM_CCU_AO_STRIDE * j;
            simPut16(ao + SIM_CCU_AO_ACTIVE, static_cast<uint16_t>(p.pcs[j].appliedActive));
            simPut16(ao + SIM_CCU_AO_REACTIVE, static_cast<uint16_t>(p.pcs[j].appliedReactive));
            const sPCSAI& a = p.ccuAi.pcs[j];
            uint8_t* ai = para_ai + SIM_CCU_AI_STRIDE * j;
            simPut16(ai + SIM_CCU_AI_ACTIVE, static_cast<uint16_t>(a.active_power));
            simPut16(ai + SIM_CCU_AI_REACTIVE, static_cast<uint16_t>(a.reactive_power));
            simPut16(ai + SIM_CCU_AI_STATUS, a.status);
            ai[SIM_CCU_AI_CHARGE] = a.max_chargable_power;
            ai[SIM_CCU_AI_DISCHARGE] = a.max_dischargable_power;
        }
    } else {
        memcpy(para_ao, n.ao, SIM_NODE_SECTION_MAX);
    }
}
