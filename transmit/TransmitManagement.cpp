// The management exchange: the request for the node table (type 0x02) and its
// reply (0x82), which sets the node table, the process-data lengths and the
// number of data blocks of the cycle. Apart as the first phase of each cycle.
#include "TransmitFrame.h"

#include <stdio.h>
#include <string.h>

using namespace transmit_frame;

// The management request carries no payload.
void Transmit::setManagementFrame() {}

int Transmit::getManagementFrame()
{
    if (!eCatMain) {
        say(this, kNoECatMainManagement);
        return -1;
    }
    sECatData* data = eCatMain->getData();
    data->another_heart = another_heart;
    memcpy(data->netNode, manageFrame.netNode, sizeof manageFrame.netNode);
    return 1;
}

void Transmit::sendManagementFrame()
{
    int len = 0;
    uint8_t* buffer = beginRequest(this, FRAME_TYPE_MANAGEMENT, FRAME_NUMBER_LAST, &len);
    putBig16(buffer + FRAME_LENGTH_OFFSET, 0);
    finishRequest(this, buffer, len, STAT_MANAGEMENT);
}

int Transmit::recvManagementFrame()
{
    int len = 0;
    uint8_t* buffer = beginReceive(this, STAT_MANAGEMENT, &len);
    if (!headIs(buffer, FRAME_TYPE_MANAGEMENT_REPLY) || buffer[FRAME_NUMBER_OFFSET] != FRAME_NUMBER_LAST) {
        return reject(this, STAT_MANAGEMENT, STAT_HEAD, "\nError is Recv Management Frame Head Infromation is failed");
    }
    const uint16_t current_heart = getBig16(buffer + FRAME_HEART_OFFSET);
    if (current_heart == another_heart) {
        return reject(this, STAT_MANAGEMENT, STAT_HEARTBEAT,
                      "\nError is Recv Management Frame Another Heart is not change");
    }
    if (!checkCRCFromRxBuffer(buffer, len)) {
        return reject(this, STAT_MANAGEMENT, STAT_CRC, "/nError is Recv Management Frame CRC Data is not Right");
    }

    // L counts the two length words and the entries; a length below 2 holds
    // no entry at all.
    const uint16_t current_length = getBig16(buffer + FRAME_LENGTH_OFFSET);
    manageFrame.nodeLength = static_cast<uint16_t>(current_length < 2 ? 0 : current_length - 2);
    manageFrame.nodeNumber = static_cast<uint16_t>(manageFrame.nodeLength / MANAGE_NODE_SIZE);
#ifdef VEXA_TEST_BREAK_NODE_COUNT // the replay's engine-break table only (tests/replay): one node short
    manageFrame.nodeNumber = static_cast<uint16_t>(manageFrame.nodeNumber > 0 ? manageFrame.nodeNumber - 1 : 0);
#endif
    manageFrame.aoLength = getBig16(buffer + MANAGE_AO_LENGTH_OFFSET);
    manageFrame.aiLength = getBig16(buffer + MANAGE_AI_LENGTH_OFFSET);

    // The reply is the whole node table: listed entries first, every slot
    // above its count emptied, so a node that has left the network is no
    // longer served. nodeNumber keeps the full count even beyond 128.
    const int listed = manageFrame.nodeNumber < NET_NODE_MAX ? manageFrame.nodeNumber : NET_NODE_MAX;
    for (int k = 0; k < NET_NODE_MAX; k++) {
        NetNode* node = &manageFrame.netNode[k];
        if (k < listed) {
            const uint8_t* entry = buffer + MANAGE_NODE_OFFSET + MANAGE_NODE_SIZE * k;
            node->nodeAddress = getBig16(entry);
            node->nodeType = getBig16(entry + 2);
            node->nodeStatus = getBig16(entry + 4);
        } else {
            emptyNode(node);
        }
    }

    recvFromDataFrame.aoLength = manageFrame.aoLength;
    recvFromDataFrame.aiLength = manageFrame.aiLength;
    another_heart = current_heart;
    recvFromDataFrame.frameNumber =
        static_cast<uint8_t>((manageFrame.aoLength + manageFrame.aiLength) / DATA_BLOCK_LENGTH);

    getManagementFrame();
    accept(this, buffer, current_heart, static_cast<uint16_t>(current_length + 4));
    accepted(this, STAT_MANAGEMENT);
    return 1;
}

void Transmit::autoManagementFrame()
{
    sendManagementFrame();
    linkPause();
    recvManagementFrame();
    printRecvInformation();
}
