// The frame steps shared by the three exchanges (TransmitFrame.h), kept in one
// place so that every request is built and every reply checked the same way.
#include "TransmitFrame.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace transmit_frame {

// The pointer returned is the Spi's own transmit buffer, not a copy. The caller adds the length
// field and payload, then passes the same buffer and length to finishRequest.
uint8_t* beginRequest(Transmit* para_t, uint8_t para_type, uint8_t para_number, int* para_len)
{
    uint8_t* buffer = para_t->spi->getTxBuffer();
    const int len = para_t->spi->getTxLength();
    // Frames have a fixed length, so without the clear a short payload would go out followed by
    // bytes of an earlier request.
    memset(buffer, 0, static_cast<size_t>(len));
    buffer[FRAME_HEAD_OFFSET] = FRAME_HEAD_ONE;
    buffer[FRAME_HEAD_OFFSET + 1] = FRAME_HEAD_TWO;
    buffer[FRAME_TYPE_OFFSET] = para_type;
    buffer[FRAME_NUMBER_OFFSET] = para_number;
    putBig16(buffer + FRAME_HEART_OFFSET, para_t->heart);
    *para_len = len;
    return buffer;
}

void finishRequest(Transmit* para_t, uint8_t* para_buffer, int para_len, int para_kind)
{
    // The CRC goes in last: a byte changed in the buffer after this call would no longer match it.
    para_t->addCRCToTxBuffer(para_buffer, para_len);
    noteTransfer(para_t, para_kind, para_t->spi->singleWriteSpi(para_buffer, para_len));
    // The heartbeat advances and the frame counts as sent even when the write failed. After 65535
    // the cast wraps it to 0.
    para_t->heart = static_cast<uint16_t>(para_t->heart + 1);
    para_t->stats.framesSent[para_kind]++;
}

uint8_t* beginReceive(Transmit* para_t, int para_kind, int* para_len)
{
    uint8_t* buffer = para_t->spi->getRxBuffer();
    const int len = para_t->spi->getRxLength();
    memset(buffer, 0, static_cast<size_t>(len));
    // A refused reply thus leaves an all-zero header record, and a report printed after it shows
    // no values of an earlier frame.
    memset(&para_t->headInformation, 0, sizeof para_t->headInformation);
    // A read that fails leaves the buffer as cleared: the checks that follow
    // refuse it at the head, as for a co-processor that sent nothing.
    noteTransfer(para_t, para_kind, para_t->spi->singleReadSpi(buffer, len));
    // Every reply read ends in exactly one accept or one reject of its kind,
    // so read = accepted + the sum of rejected holds per kind.
    para_t->stats.framesRead[para_kind]++;
    *para_len = len;
    return buffer;
}

void noteTransfer(Transmit* para_t, int para_kind, int para_result)
{
    TransmitStats& s = para_t->stats;
    if (para_result >= 0) {
        // A success outside a run of failures changes nothing, so nothing is published. Fail,
        // fail, success, success gives runs of 1, 2 and 0, and the last call returns here.
        if (s.transferErrorRun == 0) {
            return;
        }
        s.transferErrorRun = 0;
    } else {
        // Taken before anything else, since a later library call may overwrite errno.
        const int err = errno;
        s.transferErrors[para_kind]++;
        s.lastTransferErrno = err;
        // The run stops at the maximum, because wrapping to 0 would look like a working link.
        if (s.transferErrorRun < UINT32_MAX) {
            s.transferErrorRun++;
        }
    }
    // Run and errno travel in one atomic value, so a reader gets a pair that belongs together.
    para_t->transferState.store(Transmit::packTransferState(s.transferErrorRun, s.lastTransferErrno),
                                std::memory_order_release);
}

void judged(Transmit* para_t, int para_kind, int para_check)
{
    if (!para_t->verdictHook) {
        return;
    }
    TransmitVerdict v;
    v.exchange = para_kind;
    v.accepted = para_check < 0 ? 1 : 0;
    v.check = para_check;
    // Points into the live receive buffer, which the next beginReceive clears.
    v.frame = para_t->spi->getRxBuffer();
    v.length = para_t->spi->getRxLength();
    v.cycle = para_t->cycleRunning();
    para_t->verdictHook(para_t->verdictContext, &v);
}

void accept(Transmit* para_t, const uint8_t* para_buffer, uint16_t para_heart, uint16_t para_length)
{
    // Taken only after the checks: if heartbeat 8 arrives with a bad CRC after an accepted 7, a
    // good reply carrying 8 still counts as new.
    para_t->another_heart = para_heart;
    para_t->headInformation.headNumberOne = para_buffer[FRAME_HEAD_OFFSET];
    para_t->headInformation.headNumberTwo = para_buffer[FRAME_HEAD_OFFSET + 1];
    para_t->headInformation.frameType = para_buffer[FRAME_TYPE_OFFSET];
    para_t->headInformation.frameNumber = para_buffer[FRAME_NUMBER_OFFSET];
    para_t->headInformation.anotherHeart = para_heart;
    para_t->headInformation.dataLength = para_length;
}

bool headIs(const uint8_t* para_buffer, uint8_t para_type)
{
    return para_buffer[FRAME_HEAD_OFFSET] == FRAME_HEAD_ONE && para_buffer[FRAME_HEAD_OFFSET + 1] == FRAME_HEAD_TWO &&
           para_buffer[FRAME_TYPE_OFFSET] == para_type;
}

void emptyNode(NetNode* para_node)
{
    para_node->nodeAddress = 0xFFFF;
    para_node->nodeType = 0xFFFF;
    para_node->nodeStatus = 0xFFFF;
}

void clearFrameState(Transmit* para_t)
{
    para_t->sendToControlFrame.controlMode = ErrorRetain;
    para_t->recvFromControlFrame.controlMode = ErrorRetain;
    para_t->manageFrame.nodeNumber = 0;
    para_t->manageFrame.aoLength = 0;
    para_t->manageFrame.aiLength = 0;
    for (int i = 0; i < NET_NODE_MAX; i++) {
        emptyNode(&para_t->manageFrame.netNode[i]);
    }
    // Blocks and their lengths are cleared together, as setSendDataFrame uses the lengths to find
    // which blocks still need clearing.
    memset(para_t->sendToDataFrame.aoBlock, 0, sizeof para_t->sendToDataFrame.aoBlock);
    para_t->sendToDataFrame.frameNumber = 0;
    memset(para_t->sendToDataFrame.frameAoNumber, 0, sizeof para_t->sendToDataFrame.frameAoNumber);
    memset(para_t->sendToDataFrame.frameAoLength, 0, sizeof para_t->sendToDataFrame.frameAoLength);
    memset(para_t->recvFromDataFrame.aoAiBlock, 0, sizeof para_t->recvFromDataFrame.aoAiBlock);
    // This is the highest block index, not a count: 0 still means one block is expected.
    para_t->recvFromDataFrame.frameNumber = 0;
    para_t->recvFromDataFrame.aoLength = 0;
    para_t->recvFromDataFrame.aiLength = 0;
    memset(&para_t->headInformation, 0, sizeof para_t->headInformation);
}

} // namespace transmit_frame
