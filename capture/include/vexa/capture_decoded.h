// What the engine decoded, as a frame capture records it once per cycle and a
// replay compares it: the node table and each listed node's decoded sections
// (the status word, the AO readback, the AI) after the data phase's unpacking.
//
// The image. 128 slots, one per node table entry, of CAPTURE_DECODED_SLOT_SIZE
// bytes, every field big-endian:
//
//   offset  size  content
//      0      2   table entry: node address (0xFFFF empty)
//      2      2   table entry: node type
//      4      2   table entry: node status
//      6      2   the node record's status word (0 when the station has no
//                 record for the entry)
//      8     16   recvFromAo: EAU rtc_ms_conut (8 bytes, then 8 zero); CCU
//                 pcs[0..3] active, reactive power settings
//     24     32   recvFromAi: EAU active, reactive power, frequency,
//                 transient voltage, effective voltage a, b, c, status (then
//                 16 zero); CCU pcs[0..3] active power, reactive power,
//                 status, max chargable, max dischargable power
//
// The record. A capture record whose direction byte is CAPTURE_DECODED
// (exchange data, verdict "sent", check none), its payload in place of the
// frame bytes:
//
//      0      1   CAPTURE_DECODED_FORMAT
//      1      1   flags: bit 0 key (the image starts from all zero before
//                 this part's slots), bit 1 the cycle's last part
//      2      1   part number within the cycle, from 0
//      3      1   N, slots in this part (at most CAPTURE_DECODED_SLOTS_PER_RECORD)
//      4      8   the cycle's digest: FNV-1a 64 over the image's 896
//                 big-endian 64-bit words
//     12  N x 57  slot number (1 byte), then the slot's 56 bytes
//
// A cycle's parts carry the slots that differ from the cycle before (every
// slot that is not all zero, in a key cycle): the digest says whether the
// values are the same, the slots say which field is not. A capture keys its
// first cycle and every CAPTURE_DECODED_KEY_CYCLES-th after it, so that a
// file of a rolling set or a cut names fields from its first key on.
#ifndef VEXA_CAPTURE_DECODED_H
#define VEXA_CAPTURE_DECODED_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vexa/ECatMain.h>
#include <vexa/network.h>

constexpr uint8_t CAPTURE_DECODED = 2; // the direction byte of a decoded-values record
constexpr uint8_t CAPTURE_DECODED_FORMAT = 1;
constexpr uint8_t CAPTURE_DECODED_FLAG_KEY = 0x01;
constexpr uint8_t CAPTURE_DECODED_FLAG_LAST = 0x02;
constexpr int CAPTURE_DECODED_SLOT_SIZE = 56;
constexpr int CAPTURE_DECODED_AO_OFFSET = 8;
constexpr int CAPTURE_DECODED_AI_OFFSET = 24;
constexpr int CAPTURE_DECODED_IMAGE_SIZE = NET_NODE_MAX * CAPTURE_DECODED_SLOT_SIZE; // 7168
constexpr int CAPTURE_DECODED_HEAD_SIZE = 12;
constexpr int CAPTURE_DECODED_ENTRY_SIZE = 1 + CAPTURE_DECODED_SLOT_SIZE;
constexpr int CAPTURE_DECODED_SLOTS_PER_RECORD = 17; // 12 + 17 x 57 = 981 bytes, under one frame
constexpr int CAPTURE_DECODED_KEY_CYCLES = 256;

static_assert(CAPTURE_DECODED_AI_OFFSET + 32 == CAPTURE_DECODED_SLOT_SIZE, "decoded slot layout");
static_assert(CAPTURE_DECODED_HEAD_SIZE + CAPTURE_DECODED_SLOTS_PER_RECORD * CAPTURE_DECODED_ENTRY_SIZE <= 1024,
    "a decoded-values part fits in one frame's room");

inline void captureDecodedPut16(uint8_t* para_at, uint16_t para_v)
{
    para_at[0] = static_cast<uint8_t>(para_v >> 8);
    para_at[1] = static_cast<uint8_t>(para_v);
}

// The engine's decoded values as the image above (para_image: 7168 bytes).
inline void captureDecodedImage(ECatMain* para_station, uint8_t* para_image)
{
    memset(para_image, 0, CAPTURE_DECODED_IMAGE_SIZE);
    if (!para_station) {
        return;
    }
    sECatData* data = para_station->getData();
    for (int i = 0; i < NET_NODE_MAX; i++) {
        uint8_t* s = para_image + i * CAPTURE_DECODED_SLOT_SIZE;
        const NetNode& node = data->netNode[i];
        captureDecodedPut16(s, node.nodeAddress);
        captureDecodedPut16(s + 2, node.nodeType);
        captureDecodedPut16(s + 4, node.nodeStatus);
        if (node.nodeAddress == NODE_ADDRESS_EMPTY) {
            continue;
        }
        uint8_t* ao = s + CAPTURE_DECODED_AO_OFFSET;
        uint8_t* ai = s + CAPTURE_DECODED_AI_OFFSET;
        if (node.nodeType == NODE_TYPE_EAU) {
            const sEAU* eau = para_station->getEAUByAddress(node.nodeAddress);
            if (!eau) {
                continue;
            }
            captureDecodedPut16(s + 6, eau->status);
            const uint64_t rtc = eau->recvFromAo.rtc_ms_conut;
            for (int b = 0; b < 8; b++) {
                ao[b] = static_cast<uint8_t>(rtc >> (56 - 8 * b));
            }
            const sEAUAI& v = eau->recvFromAi;
            const uint16_t words[8] = { static_cast<uint16_t>(v.active_power), static_cast<uint16_t>(v.reactive_power),
                v.frequency, v.transient_voltage, v.effective_voltage_a, v.effective_voltage_b, v.effective_voltage_c,
                v.status.value };
            for (int w = 0; w < 8; w++) {
                captureDecodedPut16(ai + 2 * w, words[w]);
            }
        } else if (node.nodeType == NODE_TYPE_CCU) {
            const sCCU* ccu = para_station->getCCUByAddress(node.nodeAddress);
            if (!ccu) {
                continue;
            }
            captureDecodedPut16(s + 6, ccu->status);
            for (int k = 0; k < CCU_PCS_NUMBER; k++) {
                captureDecodedPut16(ao + 4 * k, static_cast<uint16_t>(ccu->recvFromAo.pcs[k].active_power_settings));
                captureDecodedPut16(
                    ao + 4 * k + 2, static_cast<uint16_t>(ccu->recvFromAo.pcs[k].reactive_power_settings));
                const sPCSAI& p = ccu->recvFromAi.pcs[k];
                captureDecodedPut16(ai + 8 * k, static_cast<uint16_t>(p.active_power));
                captureDecodedPut16(ai + 8 * k + 2, static_cast<uint16_t>(p.reactive_power));
                captureDecodedPut16(ai + 8 * k + 4, p.status);
                ai[8 * k + 6] = p.max_chargable_power;
                ai[8 * k + 7] = p.max_dischargable_power;
            }
        }
    }
}

inline uint64_t captureDecodedDigest(const uint8_t* para_image)
{
    uint64_t h = 0xcbf29ce484222325ULL;
    for (int i = 0; i < CAPTURE_DECODED_IMAGE_SIZE; i += 8) {
        uint64_t w = 0;
        for (int b = 0; b < 8; b++) {
            w = w << 8 | para_image[i + b];
        }
        h = (h ^ w) * 0x100000001b3ULL;
    }
    return h;
}

#endif
