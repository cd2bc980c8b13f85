// Gateway benchmark: requests/s of the gateway's server against a plain
// libmodbus server loop with the same map size (the reference, measured in
// the same run, serving the same registers), with 1, 8 and 32 masters on
// loopback, each a libmodbus TCP client of its own reading 125 input
// registers in a loop; and the link's cycle period p99 with a supervisor
// publishing images, without and with the gateway serving 8 clients that
// poll as fast as they can.
//
// Kept apart from the Google Benchmark programs: every figure here is a
// ratio of two loops measured side by side, each with its own threads.
//
//   gateway_bench [SECONDS_PER_RUN [requests|cycle]]   (default 1 s, both)
#include <arpa/inet.h>
#include <errno.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "quiet_stdout.h"
#include <vexa/ECatMain.h>
#include <vexa/Spi.h>
#include <vexa/Transmit.h>
#include <vexa/modbus_gateway.h>
#include <vexa/sim_coprocessor.h>

namespace {

constexpr const char* kAddress = "127.0.0.1";
// What a polling EMS reads: as much as one request may, from the CCU blocks.
constexpr int kReadAddress = GW_CCU_BASE;
constexpr int kReadCount = MODBUS_MAX_READ_REGISTERS; // 125
constexpr int kMostClients = 32;
constexpr int kRuns = 3;

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int boundPort(int para_fd)
{
    sockaddr_in a;
    socklen_t l = sizeof a;
    getsockname(para_fd, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
}

// The reference: libmodbus's own way of serving several clients, a select
// loop that receives one request at a time and replies from one mapping.
class PlainServer {
public:
    // Serves para_input (GW_INPUT_REGISTERS of them) as its input registers.
    explicit PlainServer(const uint16_t* para_input = nullptr)
    {
        ctx_ = modbus_new_tcp(kAddress, 0);
        map_ = modbus_mapping_new_start_address(0, 0, 0, 0, 0, GW_HOLDING_REGISTERS, 0, GW_INPUT_REGISTERS);
        if (para_input) {
            memcpy(map_->tab_input_registers, para_input, sizeof(uint16_t) * GW_INPUT_REGISTERS);
        }
        listen_ = modbus_tcp_listen(ctx_, kMostClients);
        port_ = boundPort(listen_);
        thread_ = std::thread([this] { run(); });
    }
    ~PlainServer()
    {
        stop_ = true;
        thread_.join();
        for (int fd : clients_) {
            close(fd);
        }
        close(listen_);
        modbus_mapping_free(map_);
        modbus_free(ctx_);
    }
    int port() const { return port_; }

private:
    void run()
    {
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stop_) {
            fd_set rd;
            FD_ZERO(&rd);
            FD_SET(listen_, &rd);
            int top = listen_;
            for (int fd : clients_) {
                FD_SET(fd, &rd);
                top = std::max(top, fd);
            }
            timeval tv = { 0, 50000 };
            if (select(top + 1, &rd, nullptr, nullptr, &tv) <= 0) {
                continue;
            }
            if (FD_ISSET(listen_, &rd)) {
                const int fd = accept(listen_, nullptr, nullptr);
                if (fd >= 0) {
                    clients_.push_back(fd);
                }
            }
            for (size_t i = 0; i < clients_.size();) {
                const int fd = clients_[i];
                if (!FD_ISSET(fd, &rd)) {
                    i++;
                    continue;
                }
                modbus_set_socket(ctx_, fd);
                const int rc = modbus_receive(ctx_, query);
                if (rc > 0) {
                    modbus_reply(ctx_, query, rc, map_);
                    i++;
                } else if (rc < 0) {
                    close(fd);
                    clients_.erase(clients_.begin() + static_cast<long>(i));
                } else {
                    i++;
                }
            }
        }
    }

    modbus_t* ctx_;
    modbus_mapping_t* map_;
    int listen_;
    int port_;
    std::vector<int> clients_;
    std::atomic<bool> stop_ { false };
    std::thread thread_;
};

// N masters reading as fast as they can for para_seconds; requests/s in all.
double hammer(int para_port, int para_clients, double para_seconds)
{
    std::atomic<uint64_t> total { 0 };
    std::atomic<bool> go { false }, stop { false };
    std::vector<std::thread> threads;
    for (int c = 0; c < para_clients; c++) {
        threads.emplace_back([&] {
            modbus_t* m = modbus_new_tcp(kAddress, para_port);
            modbus_set_slave(m, 1);
            if (modbus_connect(m) < 0) {
                fprintf(stderr, "gateway_bench: connect: %s\n", modbus_strerror(errno));
                exit(1);
            }
            uint16_t regs[kReadCount];
            while (!go) {
                std::this_thread::yield();
            }
            uint64_t n = 0;
            while (!stop) {
                if (modbus_read_input_registers(m, kReadAddress, kReadCount, regs) != kReadCount) {
                    fprintf(stderr, "gateway_bench: read: %s\n", modbus_strerror(errno));
                    exit(1);
                }
                n++;
            }
            total += n;
            modbus_close(m);
            modbus_free(m);
        });
    }
    // Let every client connect before the clock starts.
    const timespec settle = { 0, 50000000 };
    nanosleep(&settle, nullptr);
    const double t0 = now();
    go = true;
    const timespec run = { static_cast<time_t>(para_seconds),
        static_cast<long>((para_seconds - static_cast<double>(static_cast<time_t>(para_seconds))) * 1e9) };
    nanosleep(&run, nullptr);
    stop = true;
    const double t1 = now();
    for (std::thread& t : threads) {
        t.join();
    }
    return static_cast<double>(total.load()) / (t1 - t0);
}

int64_t median(std::vector<int64_t> para_v)
{
    std::sort(para_v.begin(), para_v.end());
    return para_v[para_v.size() / 2];
}

// The benchmarks only read: no request is ever lent.
SetPointRequest* noRequest(void*)
{
    return nullptr;
}

int noSink(void*, SetPointRequest*)
{
    return -1;
}

// The image a supervisor publishes, from a fixed station of 16 EAUs and 64 CCUs.
void fillImage(GatewayImage* para_image, uint64_t para_cycle)
{
    static LinkSnapshot* snap = new LinkSnapshot();
    snap->eauCount = ECAT_EAU_MAX;
    snap->ccuCount = ECAT_CCU_MAX;
    for (int i = 0; i < ECAT_EAU_MAX; i++) {
        snap->eau[i].address = snap->eau[i].record.address = static_cast<uint16_t>(i + 1);
        snap->eau[i].record.recvFromAi.frequency = static_cast<uint16_t>(50000 + para_cycle % 7);
        snap->eau[i].stale = false;
        snap->eau[i].why = NODE_FRESH;
    }
    for (int j = 0; j < ECAT_CCU_MAX; j++) {
        snap->ccu[j].address = snap->ccu[j].record.cfg.address = static_cast<uint16_t>(101 + j);
        snap->ccu[j].stale = false;
        snap->ccu[j].why = NODE_FRESH;
    }
    snap->cycles = para_cycle;
    snap->ptRatio = 100;
    snap->ctRatio = 200;
    gatewayImageFill(*snap, GatewayRatings(), para_image);
}

// --- requests/s -------------------------------------------------------------------

void requestRate(double para_seconds)
{
    // The reference serves the registers of the gateway's first picture.
    GatewayImage* first = new GatewayImage();
    fillImage(first, 1);
    PlainServer plain(first->input);
    delete first;
    GatewayConfig cfg;
    cfg.address = kAddress;
    cfg.port = 0;
    cfg.maxClients = kMostClients;
    cfg.clientsPerAddress = kMostClients; // every master here is on 127.0.0.1
    cfg.sink.acquire = noRequest;
    cfg.sink.submit = noSink;
    ModbusGateway gw;
    if (gw.start(cfg) < 0) {
        fprintf(stderr, "gateway_bench: %s\n", gw.error());
        exit(1);
    }
    // A supervisor publishing a fresh picture every 2 ms, as the link's cycle does.
    std::atomic<bool> stop { false };
    std::thread publisher([&] {
        GatewayImage* img = new GatewayImage();
        for (uint64_t c = 1; !stop; c++) {
            fillImage(img, c);
            gw.publish(*img);
            const timespec pace = { 0, 2000000 };
            nanosleep(&pace, nullptr);
        }
        delete img;
    });

    printf("requests/s, %d input registers per read, %.1f s per run, best of %d\n", kReadCount, para_seconds, kRuns);
    printf("  clients  plain libmodbus     gateway   ratio\n");
    for (int clients : { 1, 8, kMostClients }) {
        double ref = 0, got = 0;
        for (int r = 0; r < kRuns; r++) {
            ref = std::max(ref, hammer(plain.port(), clients, para_seconds));
            got = std::max(got, hammer(gw.port(), clients, para_seconds));
        }
        printf("  %7d  %15.0f  %10.0f  %5.2fx\n", clients, ref, got, got / ref);
        // The same figures for bench/run.sh's table.
        fprintf(stderr, "gateway_bench: requests/s %d masters: plain %.0f gateway %.0f\n", clients, ref, got);
        fflush(stdout);
    }
    stop = true;
    publisher.join();
    gw.stop();
}

// --- the link's cycle period ----------------------------------------------------------

struct Link {
    ECatMain station;
    SimCoprocessor* sim = nullptr;
    Spi* spi = nullptr;
    Transmit* link = nullptr;
};

// p99 of the link's period over para_seconds while a supervisor takes the
// link every 5 ms to copy the records and publish (para_gw may be null).
int64_t linkP99(Link* para_l, ModbusGateway* para_gw, double para_seconds)
{
    GatewayImage* img = new GatewayImage();
    // What the program's consumer has: a snapshot taken under the link.
    LinkSnapshot* snap = new LinkSnapshot();
    para_l->link->transmitMutexLock();
    para_l->link->resetStats();
    para_l->link->transmitMutexUnLock();
    const double end = now() + para_seconds;
    while (now() < end) {
        para_l->link->transmitMutexLock();
        takeLinkSnapshot(para_l->link, &para_l->station, snap);
        para_l->link->transmitMutexUnLock();
        gatewayImageFill(*snap, GatewayRatings(), img);
        if (para_gw) {
            para_gw->publish(*img);
        }
        const timespec pace = { 0, 5000000 };
        nanosleep(&pace, nullptr);
    }
    para_l->link->transmitMutexLock();
    const int64_t p99 = para_l->link->periodPercentileNs(0.99);
    para_l->link->transmitMutexUnLock();
    delete snap;
    delete img;
    return p99;
}

void cyclePeriod(double para_seconds)
{
    Link* l = new Link();
    if (l->station.loadConfig(VEXA_SOURCE_DIR "/config/station.xml") < 0) {
        exit(1);
    }
    SimConfig sc;
    simConfigFromStation(l->station.getData(), &sc);
    l->sim = new SimCoprocessor(sc);
    l->spi = new Spi(&SimCoprocessor::peer, l->sim);
    l->link = new Transmit(l->spi, &l->station);
    l->link->setTestStep(0);
    {
        // The engine's frame report would swamp the figures.
        QuietStdout quiet;
        l->link->run();

        GatewayConfig cfg;
        cfg.address = kAddress;
        cfg.port = 0;
        cfg.sink.acquire = noRequest;
        cfg.sink.submit = noSink;
        ModbusGateway gw;
        if (gw.start(cfg) < 0) {
            exit(1);
        }
        PlainServer plain;
        std::vector<int64_t> withoutRuns, loadedRuns, withRuns;
        for (int r = 0; r < kRuns; r++) {
            withoutRuns.push_back(linkP99(l, nullptr, para_seconds));
            // The same load of 8 masters on the plain server: what serving
            // costs the machine, gateway or not.
            std::thread other([&] { hammer(plain.port(), 8, para_seconds + 0.2); });
            loadedRuns.push_back(linkP99(l, nullptr, para_seconds));
            other.join();
            std::thread clients([&] { hammer(gw.port(), 8, para_seconds + 0.2); });
            withRuns.push_back(linkP99(l, &gw, para_seconds));
            clients.join();
        }
        const int64_t without = median(withoutRuns), loaded = median(loadedRuns), with = median(withRuns);
        gw.stop();
        // The engine keeps writing to stdout: the figures go to the real one.
        FILE* out = quiet.saved;
        fprintf(out, "link cycle period p99 (median of %d runs of %.1f s), supervisor publishing every 5 ms\n", kRuns,
            para_seconds);
        fprintf(out, "  no Modbus server     %8.3f ms\n", static_cast<double>(without) / 1e6);
        fprintf(out, "  plain, 8 clients     %8.3f ms   ratio %.3f\n", static_cast<double>(loaded) / 1e6,
            static_cast<double>(loaded) / static_cast<double>(without));
        fprintf(out, "  gateway, 8 clients   %8.3f ms   ratio %.3f\n", static_cast<double>(with) / 1e6,
            static_cast<double>(with) / static_cast<double>(without));
        // The cycle thread never ends: the process leaves with it running.
        fflush(out);
        _exit(0);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? atof(argv[1]) : 1.0;
    const char* only = argc > 2 ? argv[2] : "";
    if (!(seconds > 0) || argc > 3 || (argc > 2 && strcmp(only, "requests") != 0 && strcmp(only, "cycle") != 0)) {
        fprintf(stderr, "usage: gateway_bench [SECONDS_PER_RUN [requests|cycle]]\n");
        return 2;
    }
    if (strcmp(only, "cycle") != 0) {
        requestRate(seconds);
    }
    if (strcmp(only, "requests") != 0) {
        cyclePeriod(seconds * 2);
    }
}
