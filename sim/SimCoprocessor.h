// The simulated bus co-processor.
//
// It stands at the far end of the SPI link (as the peer of a `Spi`) and plays
// the co-processor's side of every exchange: it answers management requests
// with the node table of the field network it models, takes the outgoing data
// frames as the nodes' outputs and answers each data read with the nodes'
// readback and inputs, and acts on control (reset) requests. Behind the
// network sits a small plant model (grid measurements at each EAU, four PCSs
// behind each CCU) so that the numbers the link carries mean something.
//
// Everything happens inside transfer(): the write of a request prepares the
// reply, the following read returns it. A read with nothing prepared returns
// all zero, as a silent co-processor does. transfer() allocates nothing and
// takes the simulator's own mutex, so the engine's cycle thread and a host
// thread (control exchange, tests poking events) may both call in.
//
// Faults can be injected per reply, at a rate (seeded) or at scripted cycles:
// see SimFaultKind. A "cycle" of the simulator is one management request: the
// first management request opens cycle 1.
#ifndef VEXA_SIM_COPROCESSOR_H
#define VEXA_SIM_COPROCESSOR_H

#include <stdint.h>

#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "ECatMain.h"
#include "Spi.h"

// --- wire constants (the co-processor's view of the link frame) -------------
constexpr int SIM_FRAME_LENGTH = 1024;
constexpr int SIM_PAYLOAD_OFFSET = 8;
constexpr int SIM_BLOCK_LENGTH = 1014;
constexpr int SIM_CRC_OFFSET = 1022;
constexpr int SIM_NODE_MAX = 128; // entries of the engine's node table
// Largest process image (AO readback + AI) the simulator lays out: 128 nodes
// of at most 64 + 64 bytes fit in 17 blocks.
constexpr int SIM_NODE_SECTION_MAX = 64;
constexpr int SIM_IMAGE_BLOCKS = 17;
constexpr int SIM_PCS_PER_CCU = 4;

constexpr uint16_t SIM_TYPE_EAU = 0x0109;
constexpr uint16_t SIM_TYPE_CCU = 0x0000;
// Node status words the co-processor reports (EtherCAT application-layer
// states): a node that has just (re)joined the bus is in SAFE-OP for its first
// cycle, then OP.
constexpr uint16_t SIM_STATUS_OP = 0x0008;
constexpr uint16_t SIM_STATUS_SAFEOP = 0x0004;

// The bus address the engine's test step gives the first CCU record.
constexpr uint16_t SIM_TEST_STEP_ADDRESS = 0x00E9;

// --- reply kinds and faults ---------------------------------------------------
enum SimReplyKind {
    SIM_REPLY_CONTROL = 0,
    SIM_REPLY_MANAGEMENT = 1,
    SIM_REPLY_DATA = 2,
};
constexpr int SIM_REPLY_KINDS = 3;
constexpr unsigned SIM_ON_CONTROL = 1u << SIM_REPLY_CONTROL;
constexpr unsigned SIM_ON_MANAGEMENT = 1u << SIM_REPLY_MANAGEMENT;
constexpr unsigned SIM_ON_DATA = 1u << SIM_REPLY_DATA;
constexpr unsigned SIM_ON_ANY = SIM_ON_CONTROL | SIM_ON_MANAGEMENT | SIM_ON_DATA;

// What a faulty reply looks like. Each one is refused by a different check of
// the engine (in parentheses).
enum SimFaultKind {
    SIM_FAULT_NO_REPLY = 0,   // the read returns all zero (head)
    SIM_FAULT_CRC,            // CRC does not match the frame (CRC)
    SIM_FAULT_CRC_SWAP,       // the two CRC bytes in the wrong order (CRC)
    SIM_FAULT_HEARTBEAT,      // heartbeat of the last good reply again (heartbeat)
    SIM_FAULT_HEAD,           // first head byte wrong (head)
    SIM_FAULT_TYPE,           // the request's type echoed, not the reply's (head)
    SIM_FAULT_LENGTH,         // wrong length field; data and control only (length)
    SIM_FAULT_FRAME_NUMBER,   // block index past the last one; data only (frame number)
    SIM_FAULT_OTHER_TYPE,     // a well-formed reply of another kind (head)
    SIM_FAULT_KINDS
};

// Name used in the station file and on the command line ("no-reply", "crc",
// "crc-swap", "heartbeat", "head", "type", "length", "frame-number",
// "other-type"); null for an out-of-range kind.
const char* simFaultName(int para_kind);
// -1 when the name is none of the above.
int simFaultByName(const char* para_name);
// Replies a fault kind can apply to (length: data and control; frame number:
// data only; all others: any).
unsigned simFaultApplies(int para_kind);

// --- configuration --------------------------------------------------------------
struct SimNodeConfig {
    uint16_t address = 0;
    uint16_t type = SIM_TYPE_CCU;
    int aoLength = 0;   // bytes of output process data the node takes
    int aiLength = 0;   // bytes of input process data the node gives
    int eauIndex = -1;  // CCU: index (in nodes) of the EAU that measures it
    uint8_t pcsEnable[SIM_PCS_PER_CCU] = {1, 1, 1, 1};
    bool present = true; // on the bus from the start
    bool firstCcu = false; // came from the first CCU record of the station
};

enum SimEventAction {
    SIM_EVENT_LEAVE = 0,     // the node drops off the bus
    SIM_EVENT_RETURN,        // it comes back
    SIM_EVENT_PCS_FAULT,     // a PCS trips: power to zero, fault bit set
    SIM_EVENT_PCS_CLEAR,     // the PCS fault clears
    SIM_EVENT_BUS_RESET,     // as if an EtherCAT reset had been commanded
    SIM_EVENT_DEVICE_RESET,  // as if a device reset had been commanded
};

struct SimEvent {
    uint64_t cycle = 0;
    int action = SIM_EVENT_LEAVE;
    uint16_t address = 0;
    int pcs = 0;
};

struct SimFaultRule {
    int kind = SIM_FAULT_NO_REPLY;
    unsigned on = SIM_ON_ANY;  // which replies it may hit
    double rate = 0.0;         // probability per reply, 0..1
    std::vector<uint64_t> cycles; // scripted: the first matching reply of each cycle
};

struct SimConfig {
    uint64_t seed = 1;
    double cycleSeconds = 0.002;   // plant time per cycle (one management request)
    int busResetCycles = 3;        // cycles the node table stays empty after a bus reset
    int deviceResetCycles = 3;     // cycles the EAUs report self-test after a device reset
    // Station figures the plant scales its words with.
    int ptRatio = 100;
    int ctRatio = 200;
    double pcsRatedKw = 250.0;
    double pcsRatedKvar = 125.0;
    double lagSeconds = 0.2;       // PCS first-order lag
    double loadKw = 0.0;           // local load seen by every EAU
    double loadKvar = 0.0;
    double socPercent = 60.0;      // state of charge every PCS starts with
    double capacityHours = 2.0;    // energy at rated power
    double noise = 1.0;            // measurement noise, 0 for none
    std::vector<SimNodeConfig> nodes; // node-table order
    std::vector<SimEvent> events;
    std::vector<SimFaultRule> faults;
};

// The nodes the station expects, in node-table order: every EAU record of
// the station (eauArray order) followed by every CCU record (ccuArray order),
// each with its bus address and aoLength / aiLength; a CCU is measured by the
// EAU whose CCU list holds it. Also takes the PT/CT ratios and the PCS ratings
// from the station settings. Replaces cfg->nodes. 1, or -1 when the station
// holds no node at all.
int simConfigFromStation(const sECatData* para_data, SimConfig* para_cfg);

// Moves the node that came from the station's first CCU record to the address
// the engine's test step gives that record, so the test pattern reaches a
// node. 1, or -1 when there is no such node.
int simMoveFirstCcu(SimConfig* para_cfg, uint16_t para_address);

// Reads the optional top-level <simulation> section of a station file (see
// docs/simulator.md). Absent: 1 and nothing changes. Any fault: -1 with a
// one-line message "FILE:LINE: ..." in *para_error, and *para_cfg unchanged.
int simLoadSection(const char* para_path, SimConfig* para_cfg, std::string* para_error);

// --- statistics ---------------------------------------------------------------
struct SimStats {
    uint64_t cycles = 0;                      // management requests seen
    uint64_t requests[SIM_REPLY_KINDS] = {};  // well-formed requests, by kind
    uint64_t badRequests = 0;                 // writes refused (head, type or CRC)
    uint64_t replies[SIM_REPLY_KINDS] = {};   // reads answered with a frame, faulty ones included
    uint64_t silentReads = 0;                 // reads with nothing prepared (all zero)
    uint64_t faults[SIM_FAULT_KINDS] = {};    // faults injected, by kind
    uint64_t faultsOn[SIM_REPLY_KINDS][SIM_FAULT_KINDS] = {}; // the same, by the reply they hit
    uint64_t busResets = 0;
    uint64_t deviceResets = 0;
};

// --- plant state, as a test or a host may look at it ----------------------------
struct SimPcsState {
    double activeKw = 0, reactiveKvar = 0;     // measured output (positive: discharge)
    int16_t setActive = 0, setReactive = 0;    // set point as received (words)
    int16_t appliedActive = 0, appliedReactive = 0; // set point the PCS applied (clamped)
    double socPercent = 0;
    uint8_t maxCharge = 0, maxDischarge = 0;   // limits, percent of rated power
    uint16_t status = 0;
    bool fault = false;
};

struct SimEauState {
    double voltage[3] = {0, 0, 0};   // phase voltages, primary side, V
    double frequency = 0;            // Hz
    double activeKw = 0, reactiveKvar = 0;
    uint64_t rtc = 0;                // the clock value last written to the node
};

// PCS status word bits.
constexpr uint16_t SIM_PCS_RUNNING = 1u << 0;
constexpr uint16_t SIM_PCS_CHARGING = 1u << 1;
constexpr uint16_t SIM_PCS_DISCHARGING = 1u << 2;
constexpr uint16_t SIM_PCS_LIMITED = 1u << 3;
constexpr uint16_t SIM_PCS_FAULT = 1u << 4;
constexpr uint16_t SIM_PCS_DISABLED = 1u << 5;

// --- the simulator ----------------------------------------------------------------
class SimCoprocessor {
public:
    explicit SimCoprocessor(const SimConfig& para_cfg);

    // The peer to hand to Spi(const SpiPeer*, void*) with this object as context.
    static const SpiPeer peer;

    // One full-duplex transfer: tx null for a read, rx null for a write.
    int transfer(const uint8_t* para_tx, uint8_t* para_rx, int para_len);

    SimStats stats();
    uint64_t cycle();

    // Direct control, for tests and hosts: the change takes effect with the
    // next management request. -1 when no node has that address.
    int setNodePresent(uint16_t para_address, bool para_present);
    int setPcsFault(uint16_t para_ccu_address, int para_pcs, bool para_fault);
    // A fault rule added at run time (rate, and/or one-shot "next matching reply").
    void setFaultRate(int para_kind, double para_rate, unsigned para_on = SIM_ON_ANY);
    void injectNext(int para_kind, unsigned para_on = SIM_ON_ANY);

    // Plant state; -1 when no such node.
    int pcsState(uint16_t para_ccu_address, int para_pcs, SimPcsState* para_out);
    int eauState(uint16_t para_address, SimEauState* para_out);
    // The raw words the node would report right now (its AI section in host
    // order), as the engine should find them after unpacking.
    int eauWords(uint16_t para_address, sEAUAI* para_out);
    int ccuWords(uint16_t para_ccu_address, sCCUAI* para_out);
    // Present nodes in node-table order; entries written up to para_max.
    int nodeTable(uint16_t* para_addresses, int para_max);

    // The nodes' words as raw wire values: public for the documentation and
    // the tests of the scaling.
    static uint16_t voltageWord(double para_volts, int para_pt);
    static uint16_t frequencyWord(double para_hz);
    static int16_t powerWord(double para_kw, int para_pt, int para_ct);

private:
    struct Node {
        SimNodeConfig conf;
        bool present;
        bool leftByScript; // left by an event or setNodePresent (a bus reset brings it not back)
        int joinCycles;    // cycles since it (re)joined: SAFE-OP in the first
        uint8_t ao[SIM_NODE_SECTION_MAX]; // outputs as received, wire order
        SimPcsState pcs[SIM_PCS_PER_CCU];
        SimEauState eau;
        sEAUAI eauAi;  // current words
        sCCUAI ccuAi;
    };
    struct Fault {
        int kind;
        unsigned on;
        double rate;
        std::vector<uint64_t> cycles;
        bool once;          // one-shot: disarmed when it fires
        bool armed;
        uint64_t firedCycle; // scripted: the cycle it last fired in
    };

    int write(const uint8_t* para_tx);
    void read(uint8_t* para_rx);
    void onManagementRequest();
    void onDataRequest(const uint8_t* para_tx);
    void onControlRequest(const uint8_t* para_tx);
    void runEvents();
    void plantStep();
    void plantReset();
    void updateWords(Node& para_node);
    void applySetPoints(Node& para_node);
    void updateLimits(Node& para_node);
    void layoutOutbound();
    void buildImage();
    int pickFault(int para_kind);
    uint16_t nextHeart();
    void buildManagement(uint8_t* para_rx);
    void buildControl(uint8_t* para_rx, uint8_t para_mode);
    void buildData(uint8_t* para_rx, int para_index, int para_last);
    void finish(uint8_t* para_rx, int para_kind, int para_fault);
    Node* find(uint16_t para_address);
    double noise(double para_amplitude);

    std::mutex mutex_;
    SimConfig cfg_;
    std::vector<Node> nodes_;
    std::vector<Fault> faults_;
    std::mt19937_64 faultRng_;
    std::mt19937_64 plantRng_;
    SimStats stats_;

    // Reply prepared by the last write.
    int pending_;           // -1 none, else SimReplyKind
    uint8_t pendingMode_;   // control reply mode
    int dataNext_;          // next data reply index to hand out
    int dataLast_;          // index of the last data reply of the phase
    bool phaseClosed_;      // the next data request opens a data phase
    // Outbound layout: block of each present node (-1 absent), offset in it.
    int outBlock_[SIM_NODE_MAX];
    int outOffset_[SIM_NODE_MAX];
    int outLastBlock_;
    // Reply image: AO readback then AI of the present nodes.
    uint8_t image_[SIM_IMAGE_BLOCKS * SIM_BLOCK_LENGTH];
    int aoTotal_;
    int aiTotal_;

    uint16_t heart_;         // last heartbeat handed out
    uint16_t goodHeart_;     // heartbeat of the last reply sent without a fault
    int busResetLeft_;       // cycles the table stays empty
    bool busDown_;           // this cycle's table is empty
    int selfTestLeft_;       // cycles the EAUs report self-test
    double time_;            // plant time, s
};

#endif
