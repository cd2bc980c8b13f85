// The device path end to end: vexa-spidev serving a spidev node on a
// temporary FUSE mount, with the Spi device driver and the link engine in
// this process, and vexa-link as a child process, on the other side.
//
// Each test starts its own stand-in (polling for the node with a bound),
// stops it by its pid and always takes the mount away, also after a kill.
// Where /dev/fuse is missing or the mount is refused, the test is skipped
// with the reason.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "program_kit.h"
#include <vexa/ECatMain.h>
#include <vexa/Spi.h>
#include <vexa/Transmit.h>
#include <vexa/frame_capture.h>
#include <vexa/sim_coprocessor.h>
#include <vexa/spidev_abi.h>
#include <vexa/uint.h>

using progkit::exitStatus;
using progkit::row;
using progkit::slurp;

namespace {

const std::string kStandIn = VEXA_SPIDEV_PROGRAM;
const std::string kLinkProgram = VEXA_LINK_PROGRAM;
const std::string kStation = std::string(VEXA_SOURCE_DIR) + "/config/station.xml";
constexpr int kPollMs = 5;
constexpr int kStartBoundMs = 10000;

// Our definitions against the kernel header the driver is built with.
static_assert(spidev::kRdMode == SPI_IOC_RD_MODE && spidev::kWrMode == SPI_IOC_WR_MODE);
static_assert(spidev::kRdLsbFirst == SPI_IOC_RD_LSB_FIRST && spidev::kWrLsbFirst == SPI_IOC_WR_LSB_FIRST);
static_assert(spidev::kRdBitsPerWord == SPI_IOC_RD_BITS_PER_WORD && spidev::kWrBitsPerWord == SPI_IOC_WR_BITS_PER_WORD);
static_assert(spidev::kRdMaxSpeedHz == SPI_IOC_RD_MAX_SPEED_HZ && spidev::kWrMaxSpeedHz == SPI_IOC_WR_MAX_SPEED_HZ);
static_assert(spidev::kRdMode32 == SPI_IOC_RD_MODE32 && spidev::kWrMode32 == SPI_IOC_WR_MODE32);
static_assert(spidev::message(1) == SPI_IOC_MESSAGE(1) && spidev::message(3) == SPI_IOC_MESSAGE(3));
static_assert(sizeof(spidev::Transfer) == sizeof(struct spi_ioc_transfer));
static_assert(offsetof(spidev::Transfer, len) == offsetof(struct spi_ioc_transfer, len));
static_assert(offsetof(spidev::Transfer, bitsPerWord) == offsetof(struct spi_ioc_transfer, bits_per_word));
static_assert(offsetof(spidev::Transfer, wordDelayUsecs) == offsetof(struct spi_ioc_transfer, word_delay_usecs));

void pauseMs(int ms)
{
    timespec t = { ms / 1000, (ms % 1000) * 1000000L };
    nanosleep(&t, nullptr);
}

pid_t spawn(
    const std::string& program, const std::vector<std::string>& args, const std::string& out, const std::string& err)
{
    std::vector<std::string> words { program };
    words.insert(words.end(), args.begin(), args.end());
    return progkit::spawn(words, out, err);
}

// One vexa-spidev on a mount of its own.
struct StandIn {
    std::string dir, mount, status, out, err;
    pid_t pid = -1;
    std::string skip; // why the test cannot run here
    int exit = -1;

    explicit StandIn(const std::vector<std::string>& extra = {})
    {
        char name[] = "/tmp/vexa-spidev-test-XXXXXX";
        dir = mkdtemp(name);
        mount = dir + "/mnt";
        status = dir + "/status";
        out = dir + "/stdout";
        err = dir + "/stderr";
        mkdir(mount.c_str(), 0755);
        if (access("/dev/fuse", F_OK) != 0) {
            skip = "no /dev/fuse: FUSE is not available here";
            return;
        }
        if (geteuid() != 0 && slurp("/proc/sys/kernel/yama/ptrace_scope").rfind("0", 0) != 0
            && access("/proc/sys/kernel/yama/ptrace_scope", F_OK) == 0) {
            // Without root the stand-in may reach a caller's buffers only
            // where Yama lets a process look into one it did not start.
            skip = "not root, and Yama's ptrace_scope keeps the stand-in from the callers' buffers";
            return;
        }
        std::vector<std::string> args { "--status-file", status };
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(mount);
        args.push_back(kStation);
        pid = spawn(kStandIn, args, out, err);
        for (int waited = 0; waited < kStartBoundMs; waited += kPollMs) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                exit = exitStatus(st);
                const std::string said = slurp(err);
                // FUSE missing or the mount refused: the machine's doing,
                // not the program's.
                if (exit == 1
                    && (said.find("cannot mount on") != std::string::npos
                        || said.find("FUSE is not available") != std::string::npos
                        || said.find("cannot start FUSE") != std::string::npos)) {
                    skip = "vexa-spidev could not serve here: " + said;
                } else {
                    ADD_FAILURE() << "vexa-spidev ended with status " << exit << ": " << said;
                }
                return;
            }
            struct stat sb;
            if (stat(node().c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) {
                return;
            }
            pauseMs(kPollMs);
        }
        ADD_FAILURE() << "the device node did not appear within " << kStartBoundMs << " ms: " << slurp(err);
    }

    std::string node() const { return mount + "/spidev0.0"; }

    // Stops it with `sig` and returns its exit status (128 + signal when
    // the signal ended it).
    int stop(int sig = SIGTERM)
    {
        if (pid <= 0) {
            return exit;
        }
        kill(pid, sig);
        int st = 0;
        waitpid(pid, &st, 0);
        pid = -1;
        exit = exitStatus(st);
        return exit;
    }

    std::map<std::string, std::string> report() const
    {
        std::map<std::string, std::string> kv;
        std::istringstream in(slurp(status));
        std::string key, value;
        while (in >> key && std::getline(in >> std::ws, value)) {
            kv[key] = value;
        }
        return kv;
    }

    ~StandIn()
    {
        if (pid > 0) {
            kill(pid, SIGCONT);
            stop(SIGKILL);
        }
        // A killed server leaves a dead mount behind; a clean stop none.
        umount2(mount.c_str(), MNT_DETACH);
        const std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) {
            // best effort
        }
    }
};

#define START_OR_SKIP(s)                                                                                               \
    do {                                                                                                               \
        if (!(s).skip.empty()) {                                                                                       \
            GTEST_SKIP() << (s).skip;                                                                                  \
        }                                                                                                              \
        ASSERT_GT((s).pid, 0);                                                                                         \
    } while (0)

void noPause(void*, int) { }

// The station and the link engine over a given Spi.
struct Engine {
    std::unique_ptr<ECatMain> station = std::make_unique<ECatMain>();
    std::unique_ptr<Spi> spi;
    std::unique_ptr<Transmit> link;

    Engine()
    {
        memset(&station->mData, 0, sizeof station->mData);
        EXPECT_EQ(station->loadConfig(kStation.c_str()), 1);
    }
    void attach(std::unique_ptr<Spi> s)
    {
        spi = std::move(s);
        link = std::make_unique<Transmit>(spi.get(), station.get());
        link->setTestStep(0);
        link->pauseHook = noPause;
        link->dataInit();
        // Every PCS asked for something it can apply, and for a reactive
        // power beyond its rating, which it holds to 125 kvar.
        for (int j = 0; j < data()->ccuIndex; j++) {
            for (int k = 0; k < SIM_PCS_PER_CCU; k++) {
                data()->ccuArray[j]->sendToAo.pcs[k].active_power_settings = static_cast<int16_t>(10 * j + k - 20);
                data()->ccuArray[j]->sendToAo.pcs[k].reactive_power_settings
                    = static_cast<int16_t>(k == 3 ? 400 : 5 * k);
            }
        }
    }
    sECatData* data() { return station->getData(); }
    void cycles(int n)
    {
        testing::internal::CaptureStdout(); // the engine's frame report
        for (int i = 0; i < n; i++) {
            link->transmitCycle();
        }
        fflush(stdout);
        testing::internal::GetCapturedStdout();
    }
};

const char* const kSeed = "11";
const char* const kFaults[] = { "crc=0.05@data", "no-reply=0.03@management", "heartbeat=0.02" };

} // namespace

// The engine over the device node against the engine over the in-process
// peer, with the same station, seed and faults: cycle for cycle the same
// records and the same refusals, and the settings the driver made arrive.
TEST(SpidevDevicePath, EngineSeesWhatTheInProcessPeerGives)
{
    std::vector<std::string> args { "--seed", kSeed };
    for (const char* f : kFaults) {
        args.push_back("--fault");
        args.push_back(f);
    }
    StandIn s(args);
    START_OR_SKIP(s);

    Engine dev;
    dev.attach(std::make_unique<Spi>(const_cast<char*>(s.node().c_str()), 3, 12000000, 8, 0));
    ASSERT_EQ(dev.spi->isOpen(), 1) << dev.spi->lastError();
    std::map<std::string, std::string> r = s.report();
    EXPECT_EQ(r["mode"], "3");
    EXPECT_EQ(r["lsb-first"], "0");
    EXPECT_EQ(r["bits-per-word"], "8");
    EXPECT_EQ(r["max-speed-hz"], "12000000");

    Engine ref;
    SimConfig cfg;
    ASSERT_EQ(simConfigFromStation(ref.data(), &cfg), 1);
    std::string error;
    ASSERT_EQ(simLoadSection(kStation.c_str(), &cfg, &error), 1) << error;
    cfg.seed = strtoull(kSeed, nullptr, 10);
    cfg.faults.push_back({ SIM_FAULT_CRC, SIM_ON_DATA, 0.05, {} });
    cfg.faults.push_back({ SIM_FAULT_NO_REPLY, SIM_ON_MANAGEMENT, 0.03, {} });
    cfg.faults.push_back({ SIM_FAULT_HEARTBEAT, SIM_ON_ANY, 0.02, {} });
    SimCoprocessor sim(cfg);
    ref.attach(std::make_unique<Spi>(&SimCoprocessor::peer, &sim));

    constexpr int kCycles = 300;
    dev.cycles(kCycles);
    ref.cycles(kCycles);

    const TransmitStats& a = dev.link->stats;
    const TransmitStats& b = ref.link->stats;
    EXPECT_EQ(a.cycles, static_cast<uint64_t>(kCycles));
    EXPECT_EQ(memcmp(a.framesSent, b.framesSent, sizeof a.framesSent), 0);
    EXPECT_EQ(memcmp(a.framesAccepted, b.framesAccepted, sizeof a.framesAccepted), 0);
    EXPECT_EQ(memcmp(a.rejected, b.rejected, sizeof a.rejected), 0);
    // The faults were there to be refused, and most replies were not faulty.
    EXPECT_GT(a.rejected[STAT_DATA][STAT_CRC], 0u);
    EXPECT_GT(a.rejected[STAT_MANAGEMENT][STAT_HEAD], 0u);
    EXPECT_GT(a.rejected[STAT_MANAGEMENT][STAT_HEARTBEAT] + a.rejected[STAT_DATA][STAT_HEARTBEAT], 0u);
    EXPECT_GT(a.framesAccepted[STAT_DATA], static_cast<uint64_t>(kCycles) * 8 / 10);

    // The records: the plant's words, and the set points as applied.
    sECatData* d = dev.data();
    sECatData* e = ref.data();
    EXPECT_EQ(memcmp(d->netNode, e->netNode, sizeof d->netNode), 0);
    Unit unit(d->cfg.pt_signal_ratio, d->cfg.ct_signal_ratio);
    for (int i = 0; i < d->eauIndex; i++) {
        SCOPED_TRACE("EAU " + std::to_string(d->eauArray[i]->address));
        EXPECT_EQ(memcmp(&d->eauArray[i]->recvFromAi, &e->eauArray[i]->recvFromAi, sizeof(sEAUAI)), 0);
        EXPECT_NEAR(unit.getVoltage(d->eauArray[i]->recvFromAi.effective_voltage_a, 1000), 5.774, 0.06);
        EXPECT_NEAR(2 * unit.getFrequency(d->eauArray[i]->recvFromAi.frequency), 50.0, 0.1);
    }
    for (int j = 0; j < d->ccuIndex; j++) {
        const sCCU* c = d->ccuArray[j];
        SCOPED_TRACE("CCU " + std::to_string(c->cfg.address));
        EXPECT_EQ(memcmp(&c->recvFromAi, &e->ccuArray[j]->recvFromAi, sizeof(sCCUAI)), 0);
        EXPECT_EQ(memcmp(&c->recvFromAo, &e->ccuArray[j]->recvFromAo, sizeof(sCCUAO)), 0);
        for (int k = 0; k < SIM_PCS_PER_CCU; k++) {
            EXPECT_EQ(c->recvFromAo.pcs[k].active_power_settings, 10 * j + k - 20);
            EXPECT_EQ(c->recvFromAo.pcs[k].reactive_power_settings, k == 3 ? 125 : 5 * k);
        }
    }

    // Stopped cleanly, it says what it saw, the simulator's counts included.
    EXPECT_EQ(s.stop(SIGTERM), 0) << slurp(s.err);
    r = s.report();
    EXPECT_EQ(r["state"], "stopped");
    EXPECT_EQ(r["errors"], "0");
    EXPECT_EQ(r["messages"], std::to_string(b.framesSent[STAT_MANAGEMENT] * 2 + b.framesSent[STAT_DATA] * 2));
    const SimStats st = sim.stats();
    EXPECT_EQ(r["sim-cycles"], std::to_string(st.cycles));
    EXPECT_EQ(r["sim-fault-crc"], std::to_string(st.faults[SIM_FAULT_CRC]));
    EXPECT_EQ(r["sim-fault-no-reply"], std::to_string(st.faults[SIM_FAULT_NO_REPLY]));
    EXPECT_NE(slurp(s.err).find("mode 3, 8 bits per word, 12000000 Hz, MSB first"), std::string::npos) << slurp(s.err);
}

// What a spidev caller can do to the node beyond the link's own use: every
// setting read back as written, half-duplex read and write, and the refusals.
TEST(SpidevDevicePath, SettingsReadBackAndBadRequestsAreRefused)
{
    StandIn s;
    START_OR_SKIP(s);
    const int fd = open(s.node().c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);

    uint8_t b = 3;
    ASSERT_EQ(ioctl(fd, SPI_IOC_WR_MODE, &b), 0);
    b = 1;
    ASSERT_EQ(ioctl(fd, SPI_IOC_WR_LSB_FIRST, &b), 0);
    b = 16;
    ASSERT_EQ(ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &b), 0);
    uint32_t hz = 2500000;
    ASSERT_EQ(ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &hz), 0);
    b = 0;
    ASSERT_EQ(ioctl(fd, SPI_IOC_RD_MODE, &b), 0);
    EXPECT_EQ(b, 3 | SPI_LSB_FIRST);
    ASSERT_EQ(ioctl(fd, SPI_IOC_RD_LSB_FIRST, &b), 0);
    EXPECT_EQ(b, 1);
    ASSERT_EQ(ioctl(fd, SPI_IOC_RD_BITS_PER_WORD, &b), 0);
    EXPECT_EQ(b, 16);
    uint32_t w = 0;
    ASSERT_EQ(ioctl(fd, SPI_IOC_RD_MAX_SPEED_HZ, &w), 0);
    EXPECT_EQ(w, hz);
    ASSERT_EQ(ioctl(fd, SPI_IOC_RD_MODE32, &w), 0);
    EXPECT_EQ(w, 3u | SPI_LSB_FIRST);
    std::map<std::string, std::string> r = s.report();
    EXPECT_EQ(r["mode"], "3");
    EXPECT_EQ(r["lsb-first"], "1");
    EXPECT_EQ(r["bits-per-word"], "16");
    EXPECT_EQ(r["max-speed-hz"], "2500000");

    // A full-duplex message, and read() / write(): one transfer each.
    uint8_t tx[SPI_FRAME_LENGTH] = {}, rx[SPI_FRAME_LENGTH];
    memset(rx, 0xA5, sizeof rx);
    spi_ioc_transfer x;
    memset(&x, 0, sizeof x);
    x.tx_buf = reinterpret_cast<uintptr_t>(tx);
    x.rx_buf = reinterpret_cast<uintptr_t>(rx);
    x.len = sizeof tx;
    EXPECT_EQ(ioctl(fd, SPI_IOC_MESSAGE(1), &x), SPI_FRAME_LENGTH);
    EXPECT_EQ(rx[0], 0) << "the silent co-processor's zeros were written into the caller's buffer";
    EXPECT_EQ(write(fd, tx, sizeof tx), SPI_FRAME_LENGTH);
    EXPECT_EQ(read(fd, rx, sizeof rx), SPI_FRAME_LENGTH);

    struct Case {
        const char* what;
        unsigned long cmd;
        uint64_t tx, rx;
        uint32_t len;
        uint32_t value;
        int err;
        uint32_t hz = 0; // the transfer's own clock
    };
    uint8_t big[spidev::kBufferSize + 1];
    const Case cases[] = {
        { "unknown spidev command", _IOR(SPI_IOC_MAGIC, 9, uint8_t), 0, 0, 0, 0, ENOTTY },
        { "another driver's command", _IOW('x', 1, uint32_t), 0, 0, 0, 0, ENOTTY },
        { "tx buffer not mapped", SPI_IOC_MESSAGE(1), 8, 0, 64, 0, EFAULT },
        { "rx buffer not mapped", SPI_IOC_MESSAGE(1), 0, 8, 64, 0, EFAULT },
        { "message beyond the buffer", SPI_IOC_MESSAGE(1), reinterpret_cast<uintptr_t>(big), 0, sizeof big, 0,
            EMSGSIZE },
        { "mode bit not supported", SPI_IOC_WR_MODE32, 0, 0, 0, 0x10000, EINVAL },
        { "clock of 0 Hz", SPI_IOC_WR_MAX_SPEED_HZ, 0, 0, 0, 0, EINVAL },
        { "clock below the 3 kHz floor", SPI_IOC_WR_MAX_SPEED_HZ, 0, 0, 0, 2999, EINVAL },
        { "transfer clock below the floor", SPI_IOC_MESSAGE(1), reinterpret_cast<uintptr_t>(big), 0, 64, 0, EINVAL, 1 },
        // As spidev: lengths are checked before anything else, and one this
        // long overflows no sum.
        { "length 0xFFFFFFFF", SPI_IOC_MESSAGE(1), 0, reinterpret_cast<uintptr_t>(big), 0xFFFFFFFFu, 0, EMSGSIZE, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        spi_ioc_transfer m;
        memset(&m, 0, sizeof m);
        m.tx_buf = c.tx;
        m.rx_buf = c.rx;
        m.len = c.len;
        m.speed_hz = c.hz;
        uint32_t v = c.value;
        void* arg = _IOC_NR(c.cmd) == 0 && _IOC_TYPE(c.cmd) == SPI_IOC_MAGIC ? static_cast<void*>(&m) : &v;
        errno = 0;
        EXPECT_EQ(ioctl(fd, c.cmd, arg), -1);
        EXPECT_EQ(errno, c.err) << strerror(errno);
    }
    // The refusals changed nothing.
    ASSERT_EQ(ioctl(fd, SPI_IOC_RD_MAX_SPEED_HZ, &w), 0);
    EXPECT_EQ(w, hz);
    close(fd);
    EXPECT_EQ(s.stop(SIGINT), 0);
    EXPECT_EQ(slurp("/proc/self/mounts").find(" " + s.mount + " "), std::string::npos) << "unmounted at the stop";
    r = s.report();
    EXPECT_EQ(r["errors"], std::to_string(std::size(cases)));
}

namespace {

// The state letter of process `pid` (R, S, T, ...), '?' when it is gone.
char processState(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : '?';
}

// Whether thread `tid` of this process sits in an ioctl right now.
bool inIoctl(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    return (in >> nr) && nr == SYS_ioctl;
}

// Whether the stand-in (one thread) is holding a message: waiting out its
// wire time in ppoll, not idle in its request loop's poll.
bool standInHolding(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    return (in >> nr) && nr == SYS_ppoll;
}

} // namespace

// What the driver sees when the stand-in stops answering and then dies: the
// caller waits without a timeout while it is stopped, the transfer in flight
// fails with ECONNABORTED when it is killed, and every later one with
// ENOTCONN; each failed read leaves the receive buffer all zero.
TEST(SpidevDevicePath, StoppedThenKilledStandInFailsTheDriversTransfers)
{
    StandIn s;
    START_OR_SKIP(s);
    Spi spi(const_cast<char*>(s.node().c_str()), 0, 1000000, 8, 0);
    ASSERT_EQ(spi.isOpen(), 1) << spi.lastError();
    ASSERT_EQ(spi.singleReadSpi(spi.getRxBuffer(), spi.getRxLength()), SPI_FRAME_LENGTH);

    ASSERT_EQ(kill(s.pid, SIGSTOP), 0);
    eventually([&] { return processState(s.pid) == 'T'; }, std::chrono::milliseconds(kStartBoundMs));
    ASSERT_EQ(processState(s.pid), 'T');
    std::atomic<pid_t> tid { 0 };
    int result = 0, err = 0;
    std::thread caller([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        memset(spi.getRxBuffer(), 0, SPI_FRAME_LENGTH);
        result = spi.singleReadSpi(spi.getRxBuffer(), spi.getRxLength());
        err = errno;
    });
    const bool blocked = eventually([&] { return tid != 0 && inIoctl(tid); }, std::chrono::milliseconds(kStartBoundMs));
    EXPECT_TRUE(blocked) << "the transfer should wait for the stopped stand-in";
    EXPECT_EQ(s.stop(SIGKILL), 128 + SIGKILL);
    caller.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, ECONNABORTED) << strerror(err);

    errno = 0;
    EXPECT_EQ(spi.singleWriteSpi(spi.getTxBuffer(), spi.getTxLength()), -1);
    EXPECT_EQ(errno, ENOTCONN) << strerror(errno);
    const uint8_t* rx = spi.getRxBuffer();
    EXPECT_EQ(spi.singleReadSpi(spi.getRxBuffer(), spi.getRxLength()), -1);
    EXPECT_EQ(std::count(rx, rx + SPI_FRAME_LENGTH, 0), SPI_FRAME_LENGTH);
}

namespace {

struct LinkRun {
    int status = -1;
    std::string err;
};

LinkRun runLink(const StandIn& s, const std::vector<std::string>& args)
{
    const pid_t pid = spawn(kLinkProgram, args, s.dir + "/link.out", s.dir + "/link.err");
    int st = 0;
    waitpid(pid, &st, 0);
    return { exitStatus(st), slurp(s.dir + "/link.err") };
}

} // namespace

// vexa-link on the node, as a station runs it on a plant.
TEST(SpidevDevicePath, VexaLinkRunsTheStationThroughTheNode)
{
    StandIn s({ "--wire-time" });
    START_OR_SKIP(s);
    const LinkRun r = runLink(s,
        { "--device", s.node(), "--spi-mode", "2", "--spi-speed", "8000000", "--spi-bits", "8", "--cycles", "40",
            "--summary", "100", "--set-point", "120,-40", "--diagnostics", s.dir + "/diagnostics.log", kStation });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("device " + s.node()), std::string::npos) << r.err;
    // EAU 1 measures a 10 kV, 50 Hz bus; CCU 108's first PCS applies the
    // set points it was sent.
    const std::vector<std::string> eau = row(r.err, { "1" });
    ASSERT_GE(eau.size(), 6u) << r.err;
    EXPECT_NEAR(atof(eau[1].c_str()), 5.774, 0.06);
    EXPECT_NEAR(atof(eau[5].c_str()), 50.0, 0.1);
    const std::vector<std::string> pcs = row(r.err, { "108", "0" });
    ASSERT_GE(pcs.size(), 6u) << r.err;
    EXPECT_EQ(pcs[2], "120");
    EXPECT_EQ(pcs[3], "-40");
    EXPECT_EQ(pcs[4], "120");
    EXPECT_EQ(pcs[5], "-40");
    const std::vector<std::string> data = row(r.err, { "data" });
    ASSERT_GE(data.size(), 3u) << r.err;
    EXPECT_EQ(data[1], data[2]) << "every data reply accepted";

    EXPECT_EQ(s.stop(SIGTERM), 0);
    std::map<std::string, std::string> rep = s.report();
    EXPECT_EQ(rep["mode"], "2");
    EXPECT_EQ(rep["bits-per-word"], "8");
    EXPECT_EQ(rep["max-speed-hz"], "8000000");
    EXPECT_EQ(rep["wire-time"], "on");
    EXPECT_EQ(rep["errors"], "0");
}

// With the test step on both ends, the first CCU answers at the address the
// step gives its record (its set point comes back), and no reply is refused.
TEST(SpidevDevicePath, TestStepOnBothEndsReachesTheMovedCcu)
{
    StandIn s({ "--test-step" });
    START_OR_SKIP(s);
    const LinkRun r = runLink(s,
        { "--device", s.node(), "--test-step", "--cycles", "20", "--summary", "100", "--diagnostics",
            s.dir + "/diagnostics.log", kStation });
    ASSERT_EQ(r.status, 0) << r.err;
    // The step's set point comes back as the PCS applied it.
    const std::vector<std::string> pcs = row(r.err, { std::to_string(SIM_TEST_STEP_ADDRESS), "0" });
    ASSERT_GE(pcs.size(), 6u) << r.err;
    EXPECT_NE(pcs[2], "0");
    EXPECT_EQ(pcs[4], pcs[2]) << r.err;
    for (const char* kind : { "management", "data" }) {
        const std::vector<std::string> frames = row(r.err, { kind });
        ASSERT_GE(frames.size(), 3u) << r.err;
        EXPECT_EQ(frames[1], frames[2]) << kind;
    }
}

namespace {

// vexa-link on the stand-in's node, started and left running.
struct RunningLink {
    pid_t pid = -1;
    std::string err, diagnostics;
    int status = -1;

    RunningLink(const StandIn& s, const std::vector<std::string>& extra)
    {
        err = s.dir + "/link.err";
        diagnostics = s.dir + "/diagnostics.log";
        std::vector<std::string> args { "--device", s.node(), "--diagnostics", diagnostics };
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(kStation);
        pid = spawn(kLinkProgram, args, s.dir + "/link.out", err);
    }
    // Whether it cycles: a few cycles' reports (some 25 kB each) written.
    bool cycles()
    {
        // Until the reports are there or it has ended, whichever comes first.
        bool grew = false;
        eventually(
            [&] {
                struct stat sb;
                grew = stat(diagnostics.c_str(), &sb) == 0 && sb.st_size > 100000;
                return grew || ended(0);
            },
            std::chrono::milliseconds(kStartBoundMs));
        return grew;
    }
    // Whether it has ended within `bound_ms`; its status then in `status`.
    bool ended(int bound_ms)
    {
        return eventually(
            [&] {
                int st = 0;
                if (pid > 0 && waitpid(pid, &st, WNOHANG) == pid) {
                    pid = -1;
                    status = exitStatus(st);
                }
                return pid <= 0;
            },
            std::chrono::milliseconds(bound_ms));
    }
    // Whether standard error has a line holding `text` within `bound_ms`.
    bool says(const std::string& text, int bound_ms)
    {
        return eventually(
            [&] { return slurp(err).find(text) != std::string::npos; }, std::chrono::milliseconds(bound_ms));
    }
    ~RunningLink()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The lines of `text` that hold `needle`.
int linesWith(const std::string& text, const std::string& needle)
{
    std::istringstream lines(text);
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
        n += line.find(needle) != std::string::npos ? 1 : 0;
    }
    return n;
}

constexpr int kEndBoundMs = 30000; // a bound for a hang, not a measure

} // namespace

// The stand-in killed under a running vexa-link: the transfers fail with
// ENOTCONN, and vexa-link ends with status 1 and one line naming the device
// and the errno, the counts in its summary.
TEST(SpidevDevicePath, VexaLinkEndsWhenTheDeviceIsGone)
{
    StandIn s;
    START_OR_SKIP(s);
    RunningLink link(s, {});
    ASSERT_TRUE(link.cycles()) << slurp(link.err);
    EXPECT_EQ(s.stop(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(link.ended(kEndBoundMs)) << "vexa-link runs on with its device gone: " << slurp(link.err);
    const std::string err = slurp(link.err);
    EXPECT_EQ(link.status, 1) << err;
    EXPECT_EQ(linesWith(err,
                  "vexa-link: SPI device " + s.node()
                      + " is gone: ENOTCONN (Transport endpoint is not connected); stopped after "),
        1)
        << err;
    const std::vector<std::string> transfers = row(err, { "TRANSFERS", "failed:", "management" });
    ASSERT_GE(transfers.size(), 7u) << err;
    EXPECT_GT(atoll(transfers[3].c_str()) + atoll(transfers[5].c_str()), 0) << err;
    EXPECT_NE(err.find("last ENOTCONN"), std::string::npos) << err;
}

// The stand-in stopped under a running vexa-link: the cycle thread waits in
// the transfer, and vexa-link says so in one line while the device is still
// stopped, then ends with status 1. The stand-in is let go on before the
// end is awaited: a request it had already taken when it was stopped keeps
// a dying caller in the kernel until it answers.
TEST(SpidevDevicePath, VexaLinkEndsWhenTheDeviceStopsAnswering)
{
    StandIn s;
    START_OR_SKIP(s);
    RunningLink link(s, { "--stall-timeout", "0.5", "--summary", "0.2" });
    ASSERT_TRUE(link.cycles()) << slurp(link.err);
    ASSERT_EQ(kill(s.pid, SIGSTOP), 0);
    const bool said = link.says("vexa-link: the link has stalled: cycle ", kEndBoundMs);
    const char state = processState(s.pid);
    kill(s.pid, SIGCONT);
    ASSERT_TRUE(said) << slurp(link.err) << "vexa-spidev (state " << state << "): " << slurp(s.err);
    EXPECT_EQ(state, 'T') << "the line came while the stand-in was stopped";
    ASSERT_TRUE(link.ended(kEndBoundMs)) << slurp(link.err);
    const std::string err = slurp(link.err);
    EXPECT_EQ(link.status, 1) << err;
    EXPECT_EQ(linesWith(err, "has not ended in 0.5 s (a transfer that does not return"), 1) << err;
    EXPECT_EQ(err.substr(err.rfind('\n', err.size() - 2) + 1).rfind("vexa-link: the link has stalled", 0), 0u)
        << "the stall line is the last: " << err;
    EXPECT_EQ(s.stop(SIGTERM), 0) << slurp(s.err);
    EXPECT_EQ(slurp("/proc/self/mounts").find(" " + s.mount + " "), std::string::npos) << "unmounted at the stop";
}

// The stand-in's own refusals: one line and the status.
TEST(SpidevDevicePath, StandInRefusesBadInputWithOneLine)
{
    char name[] = "/tmp/vexa-spidev-args-XXXXXX";
    const std::string dir = mkdtemp(name);
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const Case cases[] = {
        { { dir }, 2, "no station file given" },
        { { "--max-speed", "fast", dir, kStation }, 2, "--max-speed fast: expected a clock in Hz" },
        { { "--max-speed", "2999", dir, kStation }, 2, "--max-speed 2999: expected a clock in Hz, 3000 or more" },
        // The status file is replaced whole: a device node or a FIFO is not
        // turned into a regular file.
        { { "--status-file", "/dev/null", dir, kStation }, 2,
            "--status-file /dev/null: a character device; expected a regular file (the file is replaced whole)" },
        { { "--status-file", fifo, dir, kStation }, 2, "--status-file " + fifo + ": a FIFO; expected a regular file" },
        { { "--fault", "crc=2", dir, kStation }, 2, "--fault crc=2: expected KIND=RATE[@REPLIES]" },
        { { "--name", "a/b", dir, kStation }, 2, "--name a/b: expected a file name" },
        { { "--bogus", dir, kStation }, 2, "unknown option --bogus" },
        { { dir + "/none", kStation }, 1, "not a directory to mount on" },
        { { dir, dir + "/none.xml" }, 1, "station file refused" },
    };
    struct stat sb;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        const pid_t pid = spawn(kStandIn, c.args, dir + "/out", dir + "/err");
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_EQ(exitStatus(st), c.status);
        const std::string err = slurp(dir + "/err");
        const size_t at = err.find("vexa-spidev: ");
        ASSERT_NE(at, std::string::npos) << err;
        const std::string line = err.substr(at);
        EXPECT_NE(line.find(c.says), std::string::npos) << err;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << err;
    }
    ASSERT_EQ(stat("/dev/null", &sb), 0);
    EXPECT_TRUE(S_ISCHR(sb.st_mode));
    ASSERT_EQ(lstat(fifo.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISFIFO(sb.st_mode));
    const pid_t pid = spawn(kStandIn, { "--help" }, dir + "/out", dir + "/err");
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_EQ(exitStatus(st), 0);
    const std::string help = slurp(dir + "/out");
    for (const char* o : { "--name", "--max-speed", "--wire-time", "--status-file", "--allow-other", "--test-step",
             "--seed", "--fault", "--help" }) {
        EXPECT_NE(help.find(o), std::string::npos) << o;
    }
    const std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

// vexa-link --device with --capture: the capture wraps the spidev transport
// vexa-link opens itself, keeps the device's settings, and records every
// frame of the run (read here record by record from the pcap file).
TEST(SpidevDevicePath, VexaLinkCapturesTheDevicesFrames)
{
    StandIn s;
    START_OR_SKIP(s);
    const std::string file = s.dir + "/run.pcap";
    const LinkRun r = runLink(s,
        { "--device", s.node(), "--spi-mode", "1", "--spi-speed", "4000000", "--capture", file, "--cycles", "30",
            "--diagnostics", "/dev/null", kStation });
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string pcap = slurp(file);
    ASSERT_GE(pcap.size(), static_cast<size_t>(CAPTURE_PCAP_FILE_HEADER_SIZE));
    size_t at = CAPTURE_PCAP_FILE_HEADER_SIZE;
    int requests = 0, accepted = 0, other = 0;
    while (at + CAPTURE_PCAP_RECORD_HEADER_SIZE + CAPTURE_HEADER_SIZE <= pcap.size()) {
        uint32_t caplen = 0; // host byte order, as the file's magic says
        memcpy(&caplen, pcap.data() + at + 8, sizeof caplen);
        const uint8_t* h = reinterpret_cast<const uint8_t*>(pcap.data()) + at + CAPTURE_PCAP_RECORD_HEADER_SIZE;
        if (h[CAPTURE_HDR_DIRECTION_OFFSET] == 2 || h[CAPTURE_HDR_DIRECTION_OFFSET] == 3) {
            // what the engine decoded (capture_decoded.h), where the capture
            // came from (capture_provenance.h): no frame
        } else if (h[CAPTURE_HDR_DIRECTION_OFFSET] == CAPTURE_TO_PEER) {
            requests++;
        } else if (h[CAPTURE_HDR_VERDICT_OFFSET] == CAPTURE_ACCEPTED) {
            accepted++;
        } else {
            other++;
        }
        at += CAPTURE_PCAP_RECORD_HEADER_SIZE + caplen;
    }
    EXPECT_EQ(at, pcap.size()) << "whole records only";
    const std::vector<std::string> data = row(r.err, { "data" });
    const std::vector<std::string> management = row(r.err, { "management" });
    ASSERT_GE(data.size(), 3u) << r.err;
    ASSERT_GE(management.size(), 3u) << r.err;
    EXPECT_EQ(requests, atoi(data[1].c_str()) + atoi(management[1].c_str()));
    EXPECT_EQ(accepted, atoi(data[2].c_str()) + atoi(management[2].c_str()));
    EXPECT_EQ(other, 0);
    EXPECT_GE(requests, 2 * 30);
    EXPECT_NE(r.err.find("capture " + file + ": " + std::to_string(requests + accepted) + " frames, "
                  + std::to_string(requests + accepted) + " written"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(s.stop(SIGTERM), 0);
    std::map<std::string, std::string> rep = s.report();
    EXPECT_EQ(rep["mode"], "1");
    EXPECT_EQ(rep["max-speed-hz"], "4000000");
}

namespace {

double secondsSince(const timespec& t0)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec - t0.tv_sec) + static_cast<double>(t.tv_nsec - t0.tv_nsec) * 1e-9;
}

timespec now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// A message of 511 short transfers, each with the largest delay: 33 s of
// delays as asked, held for the 1 s a message may take.
struct LongMessage {
    std::vector<spi_ioc_transfer> x = std::vector<spi_ioc_transfer>(511);
    uint8_t tx[8] = {};
    LongMessage()
    {
        memset(x.data(), 0, x.size() * sizeof x[0]);
        for (spi_ioc_transfer& t : x) {
            t.tx_buf = reinterpret_cast<uintptr_t>(tx);
            t.len = sizeof tx;
            t.delay_usecs = 65535;
        }
    }
    int send(int fd) { return ioctl(fd, SPI_IOC_MESSAGE(511), x.data()); }
};

} // namespace

// --wire-time holds a transfer for its bits' time, within bounds: a 4096-byte
// transfer at the 3 kHz floor (11 s of bits) for 100 ms, a message of long
// delays for 1 s. The bounds are upper ones, far from what was asked.
TEST(SpidevDevicePath, WireTimeIsBounded)
{
    StandIn s({ "--wire-time" });
    START_OR_SKIP(s);
    const int fd = open(s.node().c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);

    static uint8_t big[spidev::kBufferSize];
    spi_ioc_transfer x;
    memset(&x, 0, sizeof x);
    x.tx_buf = reinterpret_cast<uintptr_t>(big);
    x.len = sizeof big;
    x.speed_hz = 3000;
    timespec t0 = now();
    EXPECT_EQ(ioctl(fd, SPI_IOC_MESSAGE(1), &x), static_cast<int>(sizeof big)) << strerror(errno);
    const double slow = secondsSince(t0);
    EXPECT_GE(slow, 0.09);
    EXPECT_LT(slow, 2.0) << "held for the bits' 11 s";

    LongMessage m;
    t0 = now();
    EXPECT_EQ(m.send(fd), 511 * 8) << strerror(errno);
    const double delays = secondsSince(t0);
    EXPECT_GE(delays, 0.99);
    EXPECT_LT(delays, 3.0) << "held for the delays' 33 s";
    close(fd);
    EXPECT_EQ(s.stop(SIGTERM), 0) << slurp(s.err);
}

// A stop signal in the middle of a held message: the hold ends at once, the
// caller gets its message, the stand-in unmounts and ends with status 0.
TEST(SpidevDevicePath, SigtermEndsAHeldMessage)
{
    StandIn s({ "--wire-time" });
    START_OR_SKIP(s);
    const int fd = open(s.node().c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    LongMessage m;
    std::atomic<pid_t> tid { 0 };
    int result = 0;
    std::thread caller([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        result = m.send(fd);
    });
    // The caller in its ioctl, and the stand-in holding that message (a stop
    // before the request reached it would end a stand-in that holds nothing).
    const bool inside = eventually(
        [&] { return tid != 0 && inIoctl(tid) && standInHolding(s.pid); }, std::chrono::milliseconds(kStartBoundMs));
    ASSERT_TRUE(inside);
    const timespec t0 = now();
    EXPECT_EQ(s.stop(SIGTERM), 0) << slurp(s.err);
    const double took = secondsSince(t0);
    caller.join();
    EXPECT_EQ(result, 511 * 8) << strerror(errno);
    // The hold alone is 1 s; the stop does not wait for it.
    EXPECT_LT(took, 0.6);
    close(fd);
    EXPECT_EQ(slurp("/proc/self/mounts").find(" " + s.mount + " "), std::string::npos) << "unmounted at the stop";
}

// vexa-link on a stand-in that is stopped before it opens the node: the open
// never answers, and vexa-link ends after the 5 s bound with one line.
TEST(SpidevDevicePath, VexaLinkEndsWhenTheNodeDoesNotAnswerItsOpen)
{
    StandIn s;
    START_OR_SKIP(s);
    ASSERT_EQ(kill(s.pid, SIGSTOP), 0);
    eventually([&] { return processState(s.pid) == 'T'; }, std::chrono::milliseconds(kStartBoundMs));
    ASSERT_EQ(processState(s.pid), 'T');
    // The open is left waiting on its helper thread, which the exit takes
    // away; a leak check at exit (an ASan build) would stop every thread
    // first and wait for ever on that one, so the child runs without it.
    const char* was = getenv("ASAN_OPTIONS");
    const std::string asan = was ? was : "";
    setenv("ASAN_OPTIONS", (asan.empty() ? std::string("detect_leaks=0") : asan + ":detect_leaks=0").c_str(), 1);
    RunningLink link(s, {});
    if (was) {
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
    } else {
        unsetenv("ASAN_OPTIONS");
    }
    const bool ended = link.ended(kEndBoundMs);
    const char state = processState(s.pid);
    kill(s.pid, SIGCONT);
    ASSERT_TRUE(ended) << "vexa-link hangs in the open: " << slurp(link.err);
    const std::string err = slurp(link.err);
    EXPECT_EQ(link.status, 1) << err;
    EXPECT_EQ(err, "vexa-link: SPI device " + s.node() + ": cannot open: no answer within 5 s\n")
        << "vexa-spidev (state " << state << "): " << slurp(s.err);
    EXPECT_EQ(s.stop(SIGTERM), 0) << slurp(s.err);
}

// The status file on a full file system: the write is refused with one line
// and status 1, and no temporary file is left beside it. Needs a small tmpfs
// of its own (root); skipped where mounting is not permitted.
TEST(SpidevStatusFile, FullDiskLeavesNoTemporaryFile)
{
    char name[] = "/tmp/vexa-spidev-full-XXXXXX";
    const std::string dir = mkdtemp(name);
    const std::string fs = dir + "/fs";
    mkdir(fs.c_str(), 0755);
    if (mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=64k") != 0) {
        const int err = errno;
        rmdir(fs.c_str());
        rmdir(dir.c_str());
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(err);
    }
    {
        // Fill it.
        const int fd = open((fs + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        static const char block[4096] = {};
        while (write(fd, block, sizeof block) > 0) { }
        close(fd);
    }
    const pid_t pid = spawn(kStandIn, { "--status-file", fs + "/status", dir, kStation }, dir + "/out", dir + "/err");
    int st = 0;
    waitpid(pid, &st, 0);
    const std::string err = slurp(dir + "/err");
    EXPECT_EQ(exitStatus(st), 1) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("vexa-spidev: --status-file "), std::string::npos) << err;
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(fs)) {
        left.push_back(e.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string> { "filler" });
    EXPECT_EQ(umount2(fs.c_str(), 0), 0) << strerror(errno);
    const std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}
