// Process data: the byte-order helpers, the conversions of the records' AO
// and AI sections between host and wire order, the packing of the outgoing
// blocks, the unpacking of the incoming ones, and the data frame exchange and
// loop of the cycle. Apart because it is the one part of the engine that knows
// the node records' sections.
#include "TransmitFrame.h"

#include <stdio.h>
#include <string.h>

using namespace transmit_frame;

namespace {

constexpr char kNoECatMainData[] = "\n Error is Recv Data Frame get ECatMain is failed";

// A record's travelling length held to its section: a length outside the
// data model's range never moves a byte from or to outside the section.
int sectionLength(int para_length, int para_section)
{
    if (para_length < 0) {
        return 0;
    }
    return para_length > para_section ? para_section : para_length;
}

} // namespace

int16_t Transmit::littleToBigEndian(int16_t para_value)
{
    // Host order to the link's big-endian order: a swap on a little-endian
    // controller, the value as it is on a big-endian one.
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return para_value;
#else
    return static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(para_value)));
#endif
}

uint64_t Transmit::littleToBigEndian(uint64_t para_value)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return para_value;
#else
    return __builtin_bswap64(para_value);
#endif
}

int16_t Transmit::bigToLittleEndian(int16_t para_value)
{
    // The link's big-endian order to host order.
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return para_value;
#else
    return static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(para_value)));
#endif
}

uint16_t Transmit::bigToLittleEndian(uint16_t para_value)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return para_value;
#else
    return __builtin_bswap16(para_value);
#endif
}

uint64_t Transmit::bigToLittleEndian(uint64_t para_value)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return para_value;
#else
    return __builtin_bswap64(para_value);
#endif
}

// --- process data: byte order of the sections -------------------------------------------

void Transmit::eauLittleToBigEndianConversion(sEAU* para_dest_eau, sEAU* para_src_eau)
{
    para_dest_eau->sendToAo.rtc_ms_conut = littleToBigEndian(para_src_eau->sendToAo.rtc_ms_conut);
}

void Transmit::ccuLittleToBigEndianConversion(sCCU* para_dest_ccu, sCCU* para_src_ccu)
{
    for (int k = 0; k < CCU_PCS_NUMBER; k++) {
        para_dest_ccu->sendToAo.pcs[k].active_power_settings =
            littleToBigEndian(para_src_ccu->sendToAo.pcs[k].active_power_settings);
        para_dest_ccu->sendToAo.pcs[k].reactive_power_settings =
            littleToBigEndian(para_src_ccu->sendToAo.pcs[k].reactive_power_settings);
    }
}

void Transmit::eauBigToLittleEndianConversion(sEAU* para_dest_eau, sEAU* para_src_eau)
{
    para_dest_eau->recvFromAo.rtc_ms_conut = bigToLittleEndian(para_src_eau->recvFromAo.rtc_ms_conut);
    sEAUAI& dest = para_dest_eau->recvFromAi;
    const sEAUAI& src = para_src_eau->recvFromAi;
    dest.active_power = bigToLittleEndian(src.active_power);
    dest.reactive_power = bigToLittleEndian(src.reactive_power);
    dest.frequency = bigToLittleEndian(src.frequency);
    dest.transient_voltage = bigToLittleEndian(src.transient_voltage);
    dest.effective_voltage_a = bigToLittleEndian(src.effective_voltage_a);
    dest.effective_voltage_b = bigToLittleEndian(src.effective_voltage_b);
    dest.effective_voltage_c = bigToLittleEndian(src.effective_voltage_c);
    dest.status.value = bigToLittleEndian(src.status.value);
}

void Transmit::ccuBigToLittleEndianConversion(sCCU* para_dest_ccu, sCCU* para_src_ccu)
{
    for (int k = 0; k < CCU_PCS_NUMBER; k++) {
        sPCSAO& ao = para_dest_ccu->recvFromAo.pcs[k];
        const sPCSAO& src_ao = para_src_ccu->recvFromAo.pcs[k];
        ao.active_power_settings = bigToLittleEndian(src_ao.active_power_settings);
        ao.reactive_power_settings = bigToLittleEndian(src_ao.reactive_power_settings);
        sPCSAI& ai = para_dest_ccu->recvFromAi.pcs[k];
        const sPCSAI& src_ai = para_src_ccu->recvFromAi.pcs[k];
        ai.active_power = bigToLittleEndian(src_ai.active_power);
        ai.reactive_power = bigToLittleEndian(src_ai.reactive_power);
        ai.status = bigToLittleEndian(src_ai.status);
#ifdef VEXA_TEST_BREAK_PCS_STATUS_BIT // the replay's engine-break table only (tests/replay): bit 4 lost
        ai.status = static_cast<uint16_t>(ai.status & ~0x0010);
#endif
        ai.max_chargable_power = src_ai.max_chargable_power;
        ai.max_dischargable_power = src_ai.max_dischargable_power;
    }
}

// --- data frame packing -------------------------------------------------------------------

int Transmit::setSendDataFrame()
{
    // The area as a whole clear: only the blocks the last packing used (up
    // to its last block, and any block with a length) hold bytes, every
    // other block is still zero from the clear before. Clearing those few
    // leaves the same state as clearing all 255 (258 KB) every cycle.
    int in_use = sendToDataFrame.frameNumber < DATA_BLOCK_NUMBER ? sendToDataFrame.frameNumber : DATA_BLOCK_NUMBER - 1;
    for (int k = DATA_BLOCK_NUMBER - 1; k > in_use; k--) {
        if (sendToDataFrame.frameAoLength[k] != 0) {
            in_use = k;
            break;
        }
    }
    memset(sendToDataFrame.aoBlock, 0, static_cast<size_t>(in_use + 1) * DATA_BLOCK_LENGTH);
    memset(sendToDataFrame.frameAoNumber, 0, sizeof sendToDataFrame.frameAoNumber);
    memset(sendToDataFrame.frameAoLength, 0, sizeof sendToDataFrame.frameAoLength);
    sendToDataFrame.frameNumber = 0;
    if (!eCatMain) {
        say(this, kNoECatMainManagement);
        return -1;
    }

    NetNode* table = eCatMain->getData()->netNode;
    for (int i = 0; i < NET_NODE_MAX; i++) {
        NetNode* node = &table[i];
        if (node->nodeAddress == NODE_ADDRESS_EMPTY) {
            continue;
        }
        sEAU* eau = nullptr;
        sCCU* ccu = nullptr;
        if (node->nodeType == NODE_TYPE_EAU) {
            eau = eCatMain->getEAUByAddress(node->nodeAddress);
        } else if (node->nodeType == NODE_TYPE_CCU) {
            ccu = eCatMain->getCCUByAddress(node->nodeAddress);
        }
        if (!eau && !ccu) {
            continue;
        }
        node->nodeStatus = eau ? eau->status : ccu->status;

        // Lengths beyond the section are held to it: no byte from outside
        // sendToAo ever goes out.
        const int n = eau ? sectionLength(eau->aoLength, EAU_AO_SIZE) : sectionLength(ccu->aoLength, CCU_AO_SIZE);
        // A node never straddles two blocks; one that fills a block to the
        // last byte stays in it.
        if (sendToDataFrame.frameAoLength[sendToDataFrame.frameNumber] + n > DATA_BLOCK_LENGTH) {
            sendToDataFrame.frameNumber++;
        }
        const uint8_t k = sendToDataFrame.frameNumber;
        uint8_t* at = sendToDataFrame.aoBlock[k] + sendToDataFrame.frameAoLength[k];
        if (eau) {
            sEAU current_eau = *eau;
            eauLittleToBigEndianConversion(&current_eau, eau);
            memcpy(at, &current_eau.sendToAo, static_cast<size_t>(n));
        } else {
            sCCU current_ccu = *ccu;
            ccuLittleToBigEndianConversion(&current_ccu, ccu);
            memcpy(at, &current_ccu.sendToAo, static_cast<size_t>(n));
        }
        sendToDataFrame.frameAoNumber[k]++;
        sendToDataFrame.frameAoLength[k] = static_cast<uint16_t>(sendToDataFrame.frameAoLength[k] + n);
    }
    return 1;
}

// --- data frame unpacking -----------------------------------------------------------------

int Transmit::getRecvDataFrame()
{
    if (!eCatMain) {
        say(this, kNoECatMainData);
        return -1;
    }
    sECatData* data = eCatMain->getData();
    data->another_heart = another_heart;

    // The blocks read as one contiguous area: AO readback from byte 0, AI
    // from byte aoLength; nodes run on across block boundaries.
    const uint8_t* area = &recvFromDataFrame.aoAiBlock[0][0];
    const uint16_t para_ao_length = recvFromDataFrame.aoLength;
    const uint16_t para_ai_length = recvFromDataFrame.aiLength;
    const uint8_t* ao_area = area;
    const uint8_t* ai_area = area + para_ao_length;
    uint16_t para_ao_index = 0;
    uint16_t para_ai_index = 0;

    for (int i = 0; i < NET_NODE_MAX; i++) {
        const NetNode& node = data->netNode[i];
        if (node.nodeAddress == NODE_ADDRESS_EMPTY) {
            continue;
        }
        if (node.nodeType == NODE_TYPE_EAU) {
            sEAU* eau = eCatMain->getEAUByAddress(node.nodeAddress);
            if (!eau) {
                continue;
            }
            eau->status = node.nodeStatus;
            const int ao = sectionLength(eau->aoLength, EAU_AO_SIZE);
            const int ai = sectionLength(eau->aiLength, EAU_AI_SIZE);
            // The copy's sections start as the record's own values in wire
            // order, so a byte no received byte reaches comes back unchanged.
            sEAU current_eau = *eau;
            eauBigToLittleEndianConversion(&current_eau, eau);
            memcpy(&current_eau.recvFromAo, ao_area + para_ao_index, static_cast<size_t>(ao));
            memcpy(&current_eau.recvFromAi, ai_area + para_ai_index, static_cast<size_t>(ai));
            para_ao_index = static_cast<uint16_t>(para_ao_index + ao);
            para_ai_index = static_cast<uint16_t>(para_ai_index + ai);
            eauBigToLittleEndianConversion(eau, &current_eau);
            if (para_ao_index > para_ao_length) {
                say(this, "\nError is getRecvDataFrame  EAU_NODE para_ao_index bigger than para_ao_length");
            }
            if (para_ai_index > para_ai_length) {
                say(this, "\nErros is getRecvDataFrame  EAU_NODE para_ai_index bigger than para_ai_length");
            }
        } else if (node.nodeType == NODE_TYPE_CCU) {
            sCCU* ccu = eCatMain->getCCUByAddress(node.nodeAddress);
            if (!ccu) {
                continue;
            }
            ccu->status = node.nodeStatus;
            const int ao = sectionLength(ccu->aoLength, CCU_AO_SIZE);
            const int ai = sectionLength(ccu->aiLength, CCU_AI_SIZE);
            sCCU current_ccu = *ccu;
            ccuBigToLittleEndianConversion(&current_ccu, ccu);
            memcpy(&current_ccu.recvFromAo, ao_area + para_ao_index, static_cast<size_t>(ao));
            memcpy(&current_ccu.recvFromAi, ai_area + para_ai_index, static_cast<size_t>(ai));
            para_ao_index = static_cast<uint16_t>(para_ao_index + ao);
            para_ai_index = static_cast<uint16_t>(para_ai_index + ai);
            ccuBigToLittleEndianConversion(ccu, &current_ccu);
            if (para_ao_index > para_ao_length) {
                say(this, "\nError is getRecvDataFrame  CCU_NODE para_ao_index bigger than para_ao_length");
            }
            if (para_ai_index > para_ai_length) {
                say(this, "\nErros is getRecvDataFrame  CCU_NODE para_ai_index bigger than para_ai_length");
            }
        }
    }
    return 1;
}

// --- data frame exchange --------------------------------------------------------------------

void Transmit::sendDataFrame(uint8_t para_frame_number, uint8_t para_end_number)
{
    int len = 0;
    uint8_t* buffer = beginRequest(this, FRAME_TYPE_DATA, para_end_number, &len);
    const uint16_t length = sendToDataFrame.frameAoLength[para_frame_number];
    putBig16(buffer + FRAME_LENGTH_OFFSET, length);
    // The packing never fills a block beyond 1014 bytes; the copy stays
    // inside the payload whatever the count says.
    const size_t copied = length > DATA_BLOCK_LENGTH ? DATA_BLOCK_LENGTH : length;
    memcpy(buffer + FRAME_PAYLOAD_OFFSET, sendToDataFrame.aoBlock[para_frame_number], copied);
    finishRequest(this, buffer, len, STAT_DATA);
}

int Transmit::recvDataFrame()
{
    int len = 0;
    uint8_t* buffer = beginReceive(this, STAT_DATA, &len);
    if (!headIs(buffer, FRAME_TYPE_DATA_REPLY)) {
        return reject(this, STAT_DATA, STAT_HEAD, "\nError is Recv Data Frame Head Infromation is failed");
    }
    const uint8_t current_number = buffer[FRAME_NUMBER_OFFSET];
    if (current_number != FRAME_NUMBER_LAST && current_number > recvFromDataFrame.frameNumber) {
        return reject(this, STAT_DATA, STAT_FRAME_NUMBER, "\nError is Recv Data Frame Frame Number is over");
    }
    const uint16_t current_heart = getBig16(buffer + FRAME_HEART_OFFSET);
#ifndef VEXA_TEST_BREAK_HEARTBEAT_CHECK // the replay's engine-break table only (tests/replay)
    if (current_heart == another_heart) {
        return reject(this, STAT_DATA, STAT_HEARTBEAT, "\nError is Recv Data Frame Another Number is not change");
    }
#endif
#ifndef VEXA_TEST_BREAK_LENGTH_CHECK // the replay's engine-break table only (tests/replay)
    if (getBig16(buffer + FRAME_LENGTH_OFFSET) != DATA_BLOCK_LENGTH) {
        return reject(this, STAT_DATA, STAT_LENGTH, "\nError is Recv Data Frame Data Length is not 1014");
    }
#endif
#ifndef VEXA_TEST_RELAXED_DATA_CRC // only the replay's test build of the engine leaves this check out (tests/replay)
    if (!checkCRCFromRxBuffer(buffer, len)) {
        return reject(this, STAT_DATA, STAT_CRC, "\nErros is Recv Data Frame CRC Data is not Right");
    }
#endif
#ifndef VEXA_TEST_BREAK_FRAME_NUMBER_ZERO // the replay's engine-break table only (tests/replay)
    const uint8_t block = current_number == FRAME_NUMBER_LAST ? recvFromDataFrame.frameNumber : current_number;
#else
    const uint8_t block = 0; // every reply taken as frame number 0
#endif
    memcpy(recvFromDataFrame.aoAiBlock[block], buffer + FRAME_PAYLOAD_OFFSET, DATA_BLOCK_LENGTH);
    accept(this, buffer, current_heart, DATA_BLOCK_LENGTH);
    accepted(this, STAT_DATA);
    // The number of this cycle (cycleRunning()): a host tells from it how old
    // the records' received sections are.
    stats.lastDataCycle = runningCycle.load(std::memory_order_relaxed);
    printRecvInformation();
    return 1;
}

void Transmit::autoDataFrame()
{
    setSendDataFrame();
    const uint8_t current_frame_num_max = sendToDataFrame.frameNumber > recvFromDataFrame.frameNumber
                                              ? sendToDataFrame.frameNumber
                                              : recvFromDataFrame.frameNumber;
    // The node records stay as they are until the unpacking: the data
    // report's body is formatted once for the whole loop.
    reportDataPhase(1);
    const uint64_t current_accepted = stats.framesAccepted[STAT_DATA];
    int current_read = 0;
    for (int i = 0; i <= current_frame_num_max; i++) {
        if (i < sendToDataFrame.frameNumber) {
            sendDataFrame(static_cast<uint8_t>(i), static_cast<uint8_t>(i));
        } else if (i == sendToDataFrame.frameNumber) {
            sendDataFrame(static_cast<uint8_t>(i), FRAME_NUMBER_LAST);
        }
        linkPause();
        if (i <= recvFromDataFrame.frameNumber) {
            recvDataFrame();
            current_read++;
        }
    }
    reportDataPhase(0);
    const int current_unpacked = getRecvDataFrame();
    if (unpackHook) {
        TransmitUnpacked current_phase;
        current_phase.cycle = cycleRunning();
        current_phase.unpacked = current_unpacked;
        current_phase.dataRead = current_read;
        current_phase.dataAccepted = static_cast<int>(stats.framesAccepted[STAT_DATA] - current_accepted);
        unpackHook(unpackContext, &current_phase);
    }
}
