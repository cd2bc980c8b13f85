// The IEC 60870-5-104 controlled station: listening sockets, connections in
// redundancy groups, interrogation, clock synchronisation, commands and the
// events of each group, on a thread of its own (one poll loop). The
// application defines its point table once, sets values and asks for
// spontaneous transmission; commands reach it through a function pointer.
// Every public call is thread-safe.
//
// Redundancy (edition 2): connections are grouped by client address; in a
// group only the connection that sent STARTDT gets data, the others are
// standby (TESTFR only). STARTDT on another connection of the group switches
// over: the old one is stopped and the group's events go out on the new one.
// An event leaves its group's buffer only when an N(R) acknowledges the
// I-frame that carried it; while no connection of the group is started the
// buffer keeps the events, the oldest dropped (and counted) when it is full.
#ifndef VEXA_IEC104_IEC104_SERVER_H
#define VEXA_IEC104_IEC104_SERVER_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include <vexa/iec104_asdu.h>
#include <vexa/iec104_session.h>

namespace vexa::iec104 {

enum class PointKind : uint8_t {
    MeasuredFloat, // M_ME_TF_1 spontaneous, M_ME_NC_1 interrogated
    SinglePoint, // M_SP_TB_1 / M_SP_NA_1
    DoublePoint, // M_DP_TB_1 / M_DP_NA_1
};

struct PointDef {
    uint32_t ioa = 0; // 1..16777215, unique
    PointKind kind = PointKind::MeasuredFloat;
    uint16_t groups = 0; // bit g-1: answers group interrogation g (1..16)
};

struct ServerConfig {
    // Listen addresses, "ADDR", "ADDR:PORT", "[ADDR6]:PORT" (networks A, B...);
    // without a port, `port`. Port 0: one the system picks (boundPort()).
    std::vector<std::string> listen;
    uint16_t port = 2404;
    uint16_t commonAddress = 1; // 1..65534
    SessionConfig session;
    // Networks "ADDR[/PREFIX]" that may connect; empty: loopback only
    // (127.0.0.0/8, ::1).
    std::vector<std::string> allow;
    // Of those, the ones that may command; empty: all that may connect.
    std::vector<std::string> commandAllow;
    // Redundancy groups, each a list of client networks; a client in none is
    // refused. Empty: one group per listen address (network).
    std::vector<std::vector<std::string>> groups;
    size_t eventBuffer = 1000; // events each group keeps
    int maxConnections = 16; // over all groups
    // Places each group may hold at most; 0: maxConnections / groups (at
    // least 1), so that one group's clients cannot take another's places.
    int maxConnectionsPerGroup = 0;
    int maxConnectionsPerAddress = 2;
    uint32_t selectTimeoutMs = 10000; // select-before-operate: select to execute
    bool requireSelect = false; // true: no direct execute
    uint32_t maxCommandAgeMs = 10000; // a time-tagged command older is refused; 0: no check
    std::vector<PointDef> points;
};

constexpr size_t kMaxGroups = 8;

enum class CommandMode : uint8_t {
    Select, // S/E = 1: check only, nothing is done
    ExecuteSelected, // S/E = 0 within the select timeout of a select
    ExecuteDirect, // S/E = 0 with no select before
};
const char* commandModeName(CommandMode para_mode);

struct CommandRequest {
    uint32_t id = 0; // for completeCommand()
    uint32_t ioa = 0;
    uint8_t type = 0; // C_SC_NA_1, C_SE_NC_1, C_SC_TA_1, C_SE_TC_1
    float value = 0; // the set point, or the single command's state 0 / 1
    uint8_t qualifier = 0; // QU or QL
    CommandMode mode = CommandMode::ExecuteDirect;
    bool hasTime = false;
    int64_t timeUnixMs = 0; // the command's time tag
    const char* client = ""; // numeric address
    int group = 0;
    // false: the client may not command. The handler only tells whether the
    // IOA exists (UnknownIoa) and must not act: the server answers a negative
    // ACT_CON whatever else it returns.
    bool mayCommand = false;
};

enum class CommandResult : uint8_t {
    Accept, // ACT_CON positive; after an execute, ACT_TERM at once
    AcceptPending, // ACT_CON positive; ACT_TERM when completeCommand(id)
    UnknownIoa, // negative, cause 47
    LinkDown, // negative ACT_CON
    OutOfLimits,
    Local,
    NotAllowed,
    Refused,
};

// Called on the server thread, no lock held; may call the server's setters.
using CommandHandler = CommandResult (*)(void* para_context, const CommandRequest& para_request);

enum class ServerEventKind : uint8_t {
    Connected,
    Refused, // not allowed, in no group, or over a connection cap
    Disconnected,
    Started, // STARTDT
    Stopped, // STOPDT con
    Switchover, // a group's active connection changed
    ProtocolError, // the connection was closed for it (reason)
};
const char* serverEventName(ServerEventKind para_kind);

struct ServerEvent {
    ServerEventKind kind = ServerEventKind::Connected;
    uint32_t connection = 0; // a number per accepted connection, from 1
    int group = -1;
    const char* client = ""; // numeric address
    const char* reason = ""; // why (closing, refusing, the old connection of a switchover)
};
using EventHandler = void (*)(void* para_context, const ServerEvent& para_event);

enum Refusal : uint8_t {
    REFUSAL_UNKNOWN_TYPE, // 44
    REFUSAL_UNKNOWN_CAUSE, // 45
    REFUSAL_UNKNOWN_COMMON_ADDRESS, // 46
    REFUSAL_UNKNOWN_IOA, // 47
    REFUSAL_LINK_DOWN, // negative ACT_CON from the application
    REFUSAL_OUT_OF_LIMITS,
    REFUSAL_LOCAL,
    REFUSAL_NOT_ALLOWED, // the application's or a client that may not command
    REFUSAL_REFUSED, // the application's, other
    REFUSAL_TIME_TAG, // older than maxCommandAgeMs, or not a valid time
    REFUSAL_NOT_SELECTED, // execute after the select timeout, or none when required
    REFUSAL_BUSY, // interrogation while one runs on the connection
    REFUSAL_BAD_QUALIFIER, // QOI outside 20..36
    REFUSAL_MALFORMED, // an ASDU that does not decode (ignored)
    REFUSAL_COUNT
};
const char* refusalName(size_t para_refusal);

struct GroupCounters {
    uint32_t connections = 0; // open
    uint32_t activeConnection = 0; // the started one's number, 0 none
    char activeClient[48] = {};
    uint16_t unackedSent = 0; // k state of the active connection
    uint16_t unackedReceived = 0; // w state
    bool blocked = false; // at k
    uint32_t buffered = 0; // events in the buffer (sent or not, unacknowledged)
    uint64_t eventsQueued = 0;
    uint64_t eventsSent = 0; // acknowledged
    uint64_t eventsDropped = 0; // buffer full
    uint64_t switchovers = 0;
};

struct ServerCounters {
    uint64_t connectionsAccepted = 0;
    uint64_t connectionsRefused = 0;
    uint64_t connectionsClosed = 0;
    uint32_t connectionsOpen = 0;
    uint32_t groupCount = 0;
    GroupCounters groups[kMaxGroups];
    uint64_t framesIn[3] = {}; // I, S, U
    uint64_t framesOut[3] = {};
    uint64_t asduIn[kKnownTypeCount + 1] = {}; // by kKnownTypes, the last unknown types
    uint64_t asduOut[kKnownTypeCount + 1] = {};
    uint64_t refusals[REFUSAL_COUNT] = {};
    uint64_t protocolErrors[kCloseReasonCount] = {}; // by CloseReason
    uint64_t eventsQueued = 0;
    uint64_t eventsDropped = 0;
    uint64_t interrogations = 0;
    uint64_t commandsAccepted = 0;
    uint64_t clockSyncs = 0;
    int64_t lastClockOffsetMs = 0; // the client's time minus ours at its last C_CS_NA_1
};

class Server {
public:
    // Checks the configuration and binds the listening sockets; null with
    // the reason.
    static std::unique_ptr<Server> create(const ServerConfig& para_config, std::string* para_error);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Before start().
    void setCommandHandler(CommandHandler para_handler, void* para_context);
    void setEventHandler(EventHandler para_handler, void* para_context);

    // The server thread; queues M_EI_NA_1 (local power on) for every group.
    int start(std::string* para_error);
    void stop();

    uint16_t boundPort(size_t para_listenIndex) const;
    size_t pointCount() const;
    // Quality: kQualityIv | kQualityNt ...; a single point's value 0 / 1, a
    // double point's DPI 0..3. -1 for an index out of the table.
    int setValue(size_t para_index, double para_value, uint8_t para_quality, int64_t para_unixMs);
    // The first para_count points' values at once, under one lock (an
    // application that refreshes its whole table); then, as spontaneous(),
    // the events of para_due (may be null), in one wake-up.
    int setValues(const double* para_values, const uint8_t* para_quality, const int64_t* para_unixMs, size_t para_count,
        const size_t* para_due, size_t para_dueCount);
    // Queues the point's present value as a COT 3 event for every group.
    int spontaneous(size_t para_index);
    int spontaneous(const size_t* para_indices, size_t para_count);
    // M_EI_NA_1 (COT 4) for every group, e.g. kCoiRemoteReset after a device reset.
    void endOfInitialisation(uint8_t para_coi);
    // ACT_TERM of a command answered AcceptPending (dropped if its connection
    // is gone).
    void completeCommand(uint32_t para_id);
    ServerCounters counters() const;

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> para_impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace vexa::iec104

#endif
