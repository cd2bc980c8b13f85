// The Modbus TCP gateway (--modbus ADDR:PORT, gateway_link.h): its counters
// into every snapshot, its register image filled by a consumer, its server
// started once the cycle thread runs and stopped at the stop. Built only with
// the gateway library; part_gateway_none.cpp stands in without it.
#include <stdio.h>

#include <string>

#include "gateway_link.h"
#include "link_program.h"
#include <vexa/journal_stream.h>

namespace {

// The Modbus port the station file names for a unit and network (its <ip>
// ..._modbus_port); 0 when the file leaves it out.
int stationModbusPort(const sIPConfig& para_ip, const std::string& para_which)
{
    if (para_which == "vexa0_b") {
        return para_ip.vexa0_b_modbus_port;
    }
    if (para_which == "vexa1_a") {
        return para_ip.vexa1_a_modbus_port;
    }
    if (para_which == "vexa1_b") {
        return para_ip.vexa1_b_modbus_port;
    }
    return para_ip.vexa0_a_modbus_port;
}

struct GatewayPart {
    GatewayLink* gateway = nullptr;
};

// Read-only: asked for, or by default off loopback without a write allow list.
bool gatewayReadOnly(const LinkOptions& para_opt)
{
    return !gatewayWritable(para_opt);
}

int gatewayConfigure(void* para_ctx, LinkProgram& para_prog, std::string* para_error)
{
    GatewayPart* g = static_cast<GatewayPart*>(para_ctx);
    g->gateway = new GatewayLink(&para_prog.station);
    return addSnapshotExtra(&para_prog.config, g->gateway->extra(), para_error);
}

int gatewayAttach(void* para_ctx, LinkProgram& para_prog, std::string*)
{
    para_prog.supervisor->addConsumer(static_cast<GatewayPart*>(para_ctx)->gateway->consumer());
    return 1;
}

// Started after the supervisor blocked SIGINT / SIGTERM and with normal
// scheduling: its thread inherits both.
int gatewayStart(void* para_ctx, LinkProgram& para_prog, std::string* para_error)
{
    GatewayPart* g = static_cast<GatewayPart*>(para_ctx);
    const LinkOptions& opt = para_prog.opt;
    GatewayLinkSettings gs;
    gs.server.address = opt.modbusAddress;
    gs.server.port = opt.modbusPort;
    if (gs.server.port < 0) {
        gs.server.port = stationModbusPort(para_prog.station.getData()->cfg.ip, opt.modbusStationPort);
        if (gs.server.port == 0) {
            *para_error = std::string("--modbus ") + opt.modbus + ": no port given, and the station file names none ("
                + opt.modbusStationPort + "_modbus_port of <ip>; see --modbus-station-port)";
            return -1;
        }
    }
    gs.server.maxClients = opt.modbusClients;
    gs.server.clientsPerAddress = opt.modbusClientsPerAddress;
    gs.server.watchdogSeconds = opt.modbusWatchdog;
    gs.server.unitId = opt.modbusUnit;
    gs.server.idleTimeoutMs = static_cast<int>(opt.modbusIdleTimeout * 1000 + 0.5);
    gs.server.requestTimeoutMs = opt.modbusRequestTimeoutMs;
    gs.server.readOnly = opt.modbusReadOnly;
    gs.server.allow = opt.modbusAllow;
    gs.server.allowWrite = opt.modbusAllowWrite;
    gs.server.identity.userApplicationName = stationName(opt.station);
    // Safe by default: off loopback, writing needs a --modbus-allow-write
    // that names who (any for every host).
    const bool readOnlyByDefault = !gs.server.readOnly && gatewayReadOnly(opt);
    if (readOnlyByDefault) {
        gs.server.readOnly = true;
    }
    gs.server.sunspecBase = opt.modbusSunspecBase;
    gs.server.fc3Mirror = opt.modbusFc3Mirror;
    gs.server.sunspecSerial = stationName(opt.station);
    gs.events = para_prog.service->eventLog();
    gs.link = para_prog.link;
    std::string error;
    if (g->gateway->start(gs, para_prog.supervisor, &error) < 0) {
        *para_error = std::string("--modbus ") + opt.modbus + ": " + error;
        return -1;
    }
    journalPriority(JOURNAL_NOTICE);
    const bool v6 = opt.modbusAddress.find(':') != std::string::npos;
    fprintf(stderr, "vexa-link: modbus: serving %s%s%s:%d, unit %d, up to %d clients, watchdog %g s%s\n", v6 ? "[" : "",
        opt.modbusAddress.c_str(), v6 ? "]" : "", g->gateway->port(), opt.modbusUnit, opt.modbusClients,
        opt.modbusWatchdog, gs.server.readOnly ? ", read-only" : "");
    if (readOnlyByDefault) {
        journalPriority(JOURNAL_NOTICE);
        fprintf(stderr,
            "vexa-link: modbus: read-only: %s is not a loopback address and no --modbus-allow-write "
            "names who may write (--modbus-allow-write any: every host)\n",
            opt.modbusAddress.c_str());
    }
    if (opt.modbusSunspecBase >= 0 || opt.modbusFc3Mirror >= 0) {
        std::string plan;
        if (opt.modbusSunspecBase >= 0) {
            plan = "SunSpec at " + std::to_string(opt.modbusSunspecBase);
        }
        if (opt.modbusFc3Mirror >= 0) {
            plan += std::string(plan.empty() ? "" : ", ") + "input registers mirrored at "
                + std::to_string(opt.modbusFc3Mirror);
        }
        journalPriority(JOURNAL_NOTICE);
        fprintf(stderr, "vexa-link: modbus: function 3: holding registers at 0, %s\n", plan.c_str());
    }
    return 1;
}

int gatewayStop(void* para_ctx, LinkProgram&, std::string*)
{
    static_cast<GatewayPart*>(para_ctx)->gateway->stop();
    return 1;
}

} // namespace

LinkPart gatewayPart(LinkProgram& para_prog)
{
    LinkPart p;
    p.name = "gateway";
    if (para_prog.opt.modbus) {
        p.ctx = new GatewayPart;
        p.configure = gatewayConfigure;
        p.attach = gatewayAttach;
        p.start = gatewayStart;
        p.stop = gatewayStop;
    }
    return p;
}
