// The simulated bus co-processor: the class that plays the far end of the
// link. Its parts live apart: the frame layout and CRC (sim_wire.h), the
// fault catalogue (sim_faults.h), the configuration (sim_config.h), the
// statistics (sim_stats.h) and the plant (sim_plant.h); this header includes
// them all, so a test or a host needs only this one.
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
#ifndef VEXA_SIM_SIM_COPROCESSOR_H
#define VEXA_SIM_SIM_COPROCESSOR_H

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include <vexa/ECatMain.h>
#include <vexa/Spi.h>
#include <vexa/sim_config.h>
#include <vexa/sim_faults.h>
#include <vexa/sim_plant.h>
#include <vexa/sim_stats.h>
#include <vexa/sim_wire.h>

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
    // A digital input (1 or 2) of an EAU, as if its contact had changed; a
    // scripted <di> change later on overrides it. -1: no such EAU or input.
    int setDi(uint16_t para_eau_address, int para_input, bool para_value);
    // A fault rule added at run time (rate, and/or one-shot "next matching reply").
    void setFaultRate(int para_kind, double para_rate, unsigned para_on = SIM_ON_ANY);
    void injectNext(int para_kind, unsigned para_on = SIM_ON_ANY);

    // Plant state; -1 when no such node.
    int pcsState(uint16_t para_ccu_address, int para_pcs, SimPcsState* para_out);
    int eauState(uint16_t para_address, SimEauState* para_out);
    // The grid at the EAU's bus (its PCC): the scripted values, the bus's
    // reactive power and short-circuit power.
    int gridState(uint16_t para_eau_address, SimGridState* para_out);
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
    // A node on the bus: its configuration, its presence and its outputs as
    // received; its plant share is plant_.node(same index).
    struct Node {
        SimNodeConfig conf;
        bool present;
        bool leftByScript; // left by an event or setNodePresent (a bus reset brings it not back)
        int joinCycles; // cycles since it (re)joined: SAFE-OP in the first
        uint8_t ao[SIM_NODE_SECTION_MAX]; // outputs as received, wire order
    };

    // Requests (sim_coprocessor.cpp).
    int write(const uint8_t* para_tx);
    void read(uint8_t* para_rx);
    void onManagementRequest();
    void onDataRequest(const uint8_t* para_tx);
    void onControlRequest(const uint8_t* para_tx);
    void runEvents();
    void deviceReset();
    Node* find(uint16_t para_address);
    int indexOf(uint16_t para_address);

    // The process image (sim_image.cpp).
    void layoutOutbound();
    void buildImage();
    void nodeSections(size_t para_index, uint8_t* para_ao, uint8_t* para_ai);

    // Replies (sim_replies.cpp).
    uint16_t nextHeart();
    void buildManagement(uint8_t* para_rx);
    void buildControl(uint8_t* para_rx, uint8_t para_mode);
    void buildData(uint8_t* para_rx, int para_index, int para_last);
    void finish(uint8_t* para_rx, int para_kind, int para_fault);

    std::mutex mutex_;
    SimConfig cfg_;
    std::vector<Node> nodes_;
    SimFaultCatalogue faults_;
    SimPlant plant_; // reads cfg_ (declared before it, so built first)
    SimStats stats_;

    // Reply prepared by the last write.
    int pending_; // -1 none, else SimReplyKind
    uint8_t pendingMode_; // control reply mode
    int dataNext_; // next data reply index to hand out
    int dataLast_; // index of the last data reply of the phase
    bool phaseClosed_; // the next data request opens a data phase
    // Outbound layout: block of each present node (-1 absent), offset in it.
    int outBlock_[SIM_NODE_MAX];
    int outOffset_[SIM_NODE_MAX];
    int outLastBlock_;
    // Reply image: AO readback then AI of the present nodes.
    uint8_t image_[SIM_IMAGE_BLOCKS * DATA_BLOCK_LENGTH];
    int aoTotal_;
    int aiTotal_;

    uint16_t heart_; // last heartbeat handed out
    uint16_t goodHeart_; // heartbeat of the last reply sent without a fault
    int busResetLeft_; // cycles the table stays empty
    bool busDown_; // this cycle's table is empty
    int selfTestLeft_; // cycles the EAUs report self-test
};

#endif
