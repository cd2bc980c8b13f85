// The Transmit object itself: construction, destruction and dataInit, the
// reset of the frame state. The exchanges, the report, the cycle and the
// statistics each have a file of their own (transmit/Transmit*.cpp).
#include "TransmitFrame.h"

#include <string.h>

using namespace transmit_frame;

Transmit::Transmit(Spi* para_spi, ECatMain* para_ecat_main)
    : spi(para_spi), eCatMain(para_ecat_main), heart(0), another_heart(0), testStepEnable(1), pauseHook(nullptr),
      pauseContext(nullptr), reportSink(nullptr), reportContext(nullptr), verdictHook(nullptr),
      verdictContext(nullptr), unpackHook(nullptr), unpackContext(nullptr), runningCycle(0), transferState(0), cycleStartNs(0), cyclePauseNs(0),
      reportBodyLength(0), reportBodyKept(0), reportInDataPhase(0)
{
    pthread_mutex_init(&transmit_mutex, nullptr);
    // The frame state is cleared here too, so that a host that runs an
    // exchange before the cycle thread starts works on defined values; the
    // station record is left to dataInit.
    manageFrame.nodeLength = 0;
    clearFrameState(this);
    memset(&stats, 0, sizeof stats);
    if (eCatMain) {
        eCatMain->getData()->another_heart = another_heart;
    }
}

// The cycle thread never ends, so there is nothing to stop or release here.
Transmit::~Transmit() {}

void Transmit::dataInit()
{
    clearFrameState(this);
    if (eCatMain) {
        memcpy(eCatMain->getData()->netNode, manageFrame.netNode, sizeof manageFrame.netNode);
    }
}

namespace {

void verdictChained(void* para_ctx, const TransmitVerdict* para_verdict)
{
    const TransmitVerdictSubscriber* s = static_cast<const TransmitVerdictSubscriber*>(para_ctx);
    s->hook(s->context, para_verdict);
    if (s->nextHook) {
        s->nextHook(s->nextContext, para_verdict);
    }
}

} // namespace

void transmitVerdictJoin(Transmit* para_t, TransmitVerdictSubscriber* para_sub)
{
    para_sub->nextHook = para_t->verdictHook;
    para_sub->nextContext = para_t->verdictContext;
    para_t->verdictHook = verdictChained;
    para_t->verdictContext = para_sub;
}
