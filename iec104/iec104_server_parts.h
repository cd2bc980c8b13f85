// What the IEC 60870-5-104 server's files share (see iec104_server.h):
// the records of the thread (allowed networks, group buffers, connections,
// selections), the application's shared point values, Server::Impl, and the
// helpers one file defines for the others.
//
// What the thread owns alone: sockets, sessions, groups and their buffers.
// What the application shares with it, under one mutex: the point values,
// the events and completions it queued, and the published counters.
#ifndef VEXA_IEC104_IEC104_SERVER_PARTS_H
#define VEXA_IEC104_IEC104_SERVER_PARTS_H

#include <vexa/clocks.h>
#include <vexa/iec104_server.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexa::iec104 {

// An allowed network: IPv6, IPv4 as IPv4-mapped.
struct Network {
    uint8_t addr[16] = {};
    int prefix = 128;
};

// The allow lists and the listen addresses (iec104_server_address.cpp).
void mapV4(const in_addr& para_v4, uint8_t* para_out);
int parseNetwork(const std::string& para_text, Network* para_out);
bool anyMatches(const std::vector<Network>& para_list, const uint8_t* para_addr);
int parseListen(
    const std::string& para_text, uint16_t para_defaultPort, sockaddr_storage* para_out, socklen_t* para_len);

// One event of a group's buffer: an information object ready for the wire.
struct Event {
    uint8_t type = 0;
    uint8_t cause = COT_SPONTANEOUS;
    InfoObject object;
};

struct Selection {
    uint32_t ioa = 0;
    uint8_t type = 0;
    int64_t deadlineMs = 0;
};

struct Group {
    std::vector<Network> clients;
    std::deque<Event> buffer; // the front ones sent on the active connection, the rest waiting
    size_t inFlight = 0; // events of the buffer's front carried by unacknowledged I-frames
    int active = -1; // connection slot
    uint32_t lastActive = 0; // its number
    GroupCounters counters;
};

struct Connection {
    int fd = -1;
    uint32_t id = 0;
    int listen = 0;
    int group = -1;
    uint8_t addr[16] = {};
    char client[INET6_ADDRSTRLEN] = {};
    bool mayCommand = false;
    Session session;
    uint64_t ackedSeen = 0;
    std::deque<uint32_t> inFlight; // per unacknowledged I-frame, the group events it carries
    std::deque<std::vector<uint8_t>> responses;
    std::vector<std::vector<uint8_t>> received; // ASDUs of the last receive()
    bool interrogating = false;
    uint8_t qoi = 0;
    size_t cursor = 0;
    std::vector<uint8_t> interrogationCommand; // the C_IC_NA_1 as received, for ACT_TERM
    std::vector<Selection> selections;
    std::vector<uint32_t> expired; // IOAs whose select timed out, until their next command
    int64_t blockedSinceMs = -1;
    uint64_t countedIn[3] = {};
    uint64_t countedOut[3] = {};
};

struct PointValue {
    float value = 0;
    uint8_t quality = kQualityIv; // nothing set yet
    int64_t unixMs = 0;
};

struct Pending {
    uint32_t connection = 0;
    std::vector<uint8_t> command;
};

constexpr size_t kMaxResponses = 256;
constexpr size_t kMaxPending = 256;
constexpr size_t kMaxSelections = 16;

// A point's present value as a spontaneous event (iec104_server_sending.cpp).
Event eventOf(const PointDef& para_def, const PointValue& para_v);

struct Server::Impl {
    ServerConfig config;
    std::vector<Network> allow;
    std::vector<Network> commandAllow;
    std::vector<int> listenFds;
    std::vector<uint16_t> ports;
    std::vector<Group> groups;
    std::vector<Connection> conns; // slots, fd -1 free
    int groupCap = 1; // places per group
    uint32_t nextConnection = 1;
    uint32_t nextCommand = 1;
    std::map<uint32_t, Pending> pending;
    CommandHandler commandHandler = nullptr;
    void* commandContext = nullptr;
    EventHandler eventHandler = nullptr;
    void* eventContext = nullptr;
    ServerCounters counters; // the thread's
    int wakeFd = -1;
    std::thread thread;
    std::atomic<bool> stopping { false };
    bool running = false;

    // Shared with the application.
    mutable std::mutex mutex;
    std::vector<PointValue> values;
    std::vector<Event> queuedEvents;
    std::vector<uint32_t> completions;
    ServerCounters published;

    ~Impl();
    void wake();
    void run();
    void accept(int para_listen);
    void refuse(int para_fd, const char* para_client, const char* para_reason);
    void closeConnection(size_t para_slot, const char* para_reason);
    void serviceConnection(size_t para_slot, bool para_readable, int64_t para_now);
    void afterSession(size_t para_slot, int64_t para_now);
    void handleAsdu(size_t para_slot, const std::vector<uint8_t>& para_asdu, int64_t para_now);
    void handleCommand(size_t para_slot, const std::vector<uint8_t>& para_raw, const Asdu& para_asdu, int64_t para_now);
    void handleInterrogation(size_t para_slot, const std::vector<uint8_t>& para_raw, const Asdu& para_asdu);
    void handleClockSync(size_t para_slot, const std::vector<uint8_t>& para_raw, const Asdu& para_asdu);
    void respond(size_t para_slot, const std::vector<uint8_t>& para_raw, uint8_t para_cause, bool para_negative);
    void queueResponse(size_t para_slot, std::vector<uint8_t> para_asdu);
    void pump(size_t para_slot, int64_t para_now);
    bool nextInterrogationAsdu(Connection& para_c, AsduWriter* para_w);
    void sendAsdu(size_t para_slot, const uint8_t* para_data, size_t para_size, uint32_t para_events, int64_t para_now);
    void drainInputs();
    void pushEvent(Group& para_g, const Event& para_e);
    void activate(size_t para_slot);
    void deactivate(size_t para_slot);
    void notify(ServerEventKind para_kind, const Connection& para_c, const char* para_reason);
    void publish();
};

} // namespace vexa::iec104

#endif
