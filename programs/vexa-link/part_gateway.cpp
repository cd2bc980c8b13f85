// The Modbus TCP gateway (--modbus ADDR:PORT, gateway_link.h): its counters
// into every snapshot, its register image filled by a consumer, its server
// started once the cycle thread runs and stopped at the stop. Built only with
// the gateway library; part_gateway_none.cpp stands in without it.
#include <stdio.h>

#include <string>

#include "gateway_link.h"
#include <vexa/journal_stream.h>
#include "link_program.h"

namespace {

struct GatewayPart {
    GatewayLink* gateway = nullptr;
};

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
    gs.server.maxClients = opt.modbusClients;
    gs.server.watchdogSeconds = opt.modbusWatchdog;
    gs.server.unitId = opt.modbusUnit;
    gs.server.readOnly = opt.modbusReadOnly;
    gs.server.allow = opt.modbusAllow;
    gs.server.allowWrite = opt.modbusAllowWrite;
    gs.events = para_prog.service->eventLog();
    gs.link = para_prog.link;
    std::string error;
    if (g->gateway->start(gs, para_prog.supervisor, &error) < 0) {
        *para_error = std::string("--modbus ") + opt.modbus + ": " + error;
        return -1;
    }
    journalPriority(JOURNAL_NOTICE);
    fprintf(stderr, "vexa-link: modbus: serving %s:%d, unit %d, up to %d clients, watchdog %g s%s\n",
            opt.modbusAddress.c_str(), g->gateway->port(), opt.modbusUnit, opt.modbusClients, opt.modbusWatchdog,
            opt.modbusReadOnly ? ", read-only" : "");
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
