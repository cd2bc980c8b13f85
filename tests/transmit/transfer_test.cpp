// Transfers the driver fails: counted by exchange with their errno and the
// run of failures, published for a watcher that must not take the link, and
// otherwise handled as a read that brought nothing — the same refusals and
// the same lines on standard output.
#include "link_kit.h"

#include <cerrno>
#include <deque>

namespace {

// A co-processor that answers every request (ReactivePeer) unless the plan
// says the next transfer fails: one entry a transfer, 0 to pass it on, an
// errno to fail it with -1 (the request then never reaches the far end).
// `silent` instead passes failed reads off as reads that brought nothing.
struct FailingPeer {
    kit::ReactivePeer far;
    std::deque<int> plan;
    bool silent = false;

    static int transfer(void* ctx, const uint8_t* tx, uint8_t* rx, int len)
    {
        auto* p = static_cast<FailingPeer*>(ctx);
        const int err = p->plan.empty() ? 0 : p->plan.front();
        if (!p->plan.empty()) {
            p->plan.pop_front();
        }
        if (err == 0) {
            return kit::ReactivePeer::transfer(&p->far, tx, rx, len);
        }
        if (p->silent) {
            return len;
        }
        errno = err;
        return -1;
    }
};
const SpiPeer kFailingPeer = { "failing", FailingPeer::transfer };

struct FailingLink {
    FailingPeer peer;
    Spi spi { &kFailingPeer, &peer };
    kit::Station station;
    std::unique_ptr<Transmit> t = std::make_unique<Transmit>(&spi, &station.main);

    FailingLink()
    {
        t->setTestStep(0);
        t->pauseHook = [](void*, int) {};
        t->dataInit();
    }
};

} // namespace

// One cycle is four transfers (management write and read, data write and
// read), a control exchange two.
TEST(TransferErrors, CountedByExchangeWithTheirErrnoAndTheRun)
{
    struct Case {
        const char* what;
        std::vector<int> plan;
        bool control; // a control exchange after the cycle
        uint64_t control_errors, management_errors, data_errors;
        int last_errno;
        uint32_t run;
    };
    const Case cases[] = {
        { "no failure", {}, false, 0, 0, 0, 0, 0 },
        { "the management reply's read", { 0, EIO, 0, 0 }, false, 0, 1, 0, EIO, 0 },
        { "the data request's write", { 0, 0, ETIMEDOUT, 0 }, false, 0, 0, 1, ETIMEDOUT, 0 },
        { "the device gone: every transfer", { ENOTCONN, ENOTCONN, ENOTCONN, ENOTCONN }, false, 0, 2, 2, ENOTCONN, 4 },
        { "the last two of a cycle, then the control exchange", { 0, 0, EIO, ECONNABORTED, EIO, ENODEV }, true, 2, 0, 2,
            ENODEV, 4 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FailingLink link;
        link.peer.plan.assign(c.plan.begin(), c.plan.end());
        kit::captured([&] {
            link.t->transmitCycle();
            if (c.control) {
                link.t->autoControlFrame(DeviceReset);
            }
        });
        const TransmitStats& s = link.t->stats;
        EXPECT_EQ(s.transferErrors[STAT_CONTROL], c.control_errors);
        EXPECT_EQ(s.transferErrors[STAT_MANAGEMENT], c.management_errors);
        EXPECT_EQ(s.transferErrors[STAT_DATA], c.data_errors);
        EXPECT_EQ(s.lastTransferErrno, c.last_errno);
        EXPECT_EQ(s.transferErrorRun, c.run);
        // Requests count as sent whatever their write did.
        EXPECT_EQ(s.framesSent[STAT_MANAGEMENT], 1u);
        EXPECT_EQ(s.framesSent[STAT_DATA], 1u);
        int published = -1;
        EXPECT_EQ(link.t->transferFailing(&published), c.run);
        EXPECT_EQ(published, c.last_errno);
        EXPECT_EQ(link.t->transferFailing(nullptr), c.run);
    }
}

// A failed read is refused as the all-zero frame it leaves, with the lines a
// co-processor that sent nothing causes; nothing is printed about the errno.
TEST(TransferErrors, AFailedReadPrintsWhatASilentOneDoes)
{
    FailingLink failing, silent;
    silent.peer.silent = true;
    const std::vector<int> plan = { 0, EIO, 0, EIO, 0, 0, 0, EIO };
    failing.peer.plan.assign(plan.begin(), plan.end());
    silent.peer.plan.assign(plan.begin(), plan.end());
    const std::string a = kit::captured([&] {
        failing.t->transmitCycle();
        failing.t->transmitCycle();
    });
    const std::string b = kit::captured([&] {
        silent.t->transmitCycle();
        silent.t->transmitCycle();
    });
    EXPECT_EQ(a, b);
    EXPECT_NE(a.find("Error is Recv Management Frame Head Infromation is failed"), std::string::npos);
    EXPECT_NE(a.find("Error is Recv Data Frame Head Infromation is failed"), std::string::npos);
    const TransmitStats& f = failing.t->stats;
    const TransmitStats& s = silent.t->stats;
    EXPECT_EQ(std::memcmp(f.rejected, s.rejected, sizeof f.rejected), 0);
    EXPECT_EQ(std::memcmp(f.framesAccepted, s.framesAccepted, sizeof f.framesAccepted), 0);
    EXPECT_EQ(f.rejected[STAT_DATA][STAT_HEAD], 2u);
    EXPECT_EQ(f.transferErrors[STAT_MANAGEMENT] + f.transferErrors[STAT_DATA], 3u);
    EXPECT_EQ(f.transferErrorRun, 1u);
    EXPECT_EQ(s.transferErrors[STAT_MANAGEMENT] + s.transferErrors[STAT_DATA], 0u);

    failing.t->resetStats();
    int err = -1;
    EXPECT_EQ(failing.t->transferFailing(&err), 0u);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(failing.t->stats.lastTransferErrno, 0);
}
