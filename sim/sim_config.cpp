// The simulated network's configuration: the station's own nodes, and the
// run's (the station file's optional <simulation> section, read in
// sim_config_section.cpp and sim_config_grid.cpp, and the command line's).
#include <stddef.h>

#include <string>
#include <vector>

#include <vexa/sim_config.h>

int simConfigFromStation(const sECatData* para_data, SimConfig* para_cfg)
{
    if (!para_data || !para_cfg) {
        return -1;
    }
    std::vector<SimNodeConfig> nodes;
    const int eaus = para_data->eauIndex < ECAT_EAU_MAX ? para_data->eauIndex : ECAT_EAU_MAX;
    const int ccus = para_data->ccuIndex < ECAT_CCU_MAX ? para_data->ccuIndex : ECAT_CCU_MAX;
    for (int i = 0; i < eaus; i++) {
        const sEAU* e = para_data->eauArray[i];
        if (!e) {
            continue;
        }
        SimNodeConfig s;
        s.address = e->address;
        s.type = SIM_TYPE_EAU;
        s.aoLength = e->aoLength;
        s.aiLength = e->aiLength;
        // Which PCC it measures: the one whose EAU list holds it (bounded walk).
        const int pccs = para_data->pccIndex < ECAT_PCC_MAX ? para_data->pccIndex : ECAT_PCC_MAX;
        for (int k = 0; k < pccs && s.pccAddress < 0; k++) {
            const sPCC* pcc = para_data->pccArray[k];
            int steps = 0;
            for (const sEAU* p = pcc ? pcc->eauHead : nullptr; p && steps < ECAT_EAU_MAX; p = p->next, steps++) {
                if (p == e) {
                    s.pccAddress = pcc->cfg.address;
                    break;
                }
            }
        }
        nodes.push_back(s);
    }
    for (int j = 0; j < ccus; j++) {
        const sCCU* c = para_data->ccuArray[j];
        if (!c) {
            continue;
        }
        SimNodeConfig s;
        s.address = c->cfg.address;
        s.type = SIM_TYPE_CCU;
        s.aoLength = c->aoLength;
        s.aiLength = c->aiLength;
        s.firstCcu = j == 0;
        for (int k = 0; k < SIM_PCS_PER_CCU; k++) {
            s.pcsEnable[k] = c->cfg.pcs_enable[k] ? 1 : 0;
        }
        // Which EAU measures it: the one whose CCU list holds it (the walk is
        // bounded, so a broken list cannot loop).
        for (int i = 0, node = 0; i < eaus && s.eauIndex < 0; i++) {
            const sEAU* e = para_data->eauArray[i];
            if (!e) {
                continue;
            }
            int steps = 0;
            for (const sCCU* p = e->ccu_head; p && steps < ECAT_CCU_MAX; p = p->next, steps++) {
                if (p == c) {
                    s.eauIndex = node;
                    break;
                }
            }
            node++;
        }
        nodes.push_back(s);
    }
    if (nodes.empty()) {
        return -1;
    }
    if (nodes.size() > static_cast<size_t>(SIM_NODE_MAX)) {
        nodes.resize(SIM_NODE_MAX);
    }
    para_cfg->nodes = nodes;
    const sCCSConfig& ccs = para_data->cfg;
    if (ccs.pt_signal_ratio > 0) {
        para_cfg->ptRatio = ccs.pt_signal_ratio;
    }
    if (ccs.ct_signal_ratio > 0) {
        para_cfg->ctRatio = ccs.ct_signal_ratio;
    }
    if (ccs.pcs_rated_active_power > 0) {
        para_cfg->pcsRatedKw = ccs.pcs_rated_active_power;
    }
    if (ccs.pcs_rated_reactive_power > 0) {
        para_cfg->pcsRatedKvar = ccs.pcs_rated_reactive_power;
    }
    return 1;
}

// Gives the node marked firstCcu a new bus address and returns 1, or -1 when no node is marked.
// Only the address changes; the node's position in the list, and so every index held to it, stays
// the same.
int simMoveFirstCcu(SimConfig* para_cfg, uint16_t para_address)
{
    if (!para_cfg) {
        return -1;
    }
    for (SimNodeConfig& s : para_cfg->nodes) {
        if (s.firstCcu) {
            const uint16_t old = s.address;
            s.address = para_address;
            // Events hold an address, not an index. Without this rewrite an event written for the
            // old address would find no node once the run reaches its cycle.
            for (SimEvent& e : para_cfg->events) {
                if (e.address == old) {
                    e.address = para_address;
                }
            }
            return 1;
        }
    }
    return -1;
}

// On failure para_cfg may already hold the station's nodes, so it is not to be used after -1.
// Unlike in simLoadSection, para_error must not be null.
int simConfigForRun(const sECatData* para_data, const char* para_path, const SimRunOptions& para_run,
    SimConfig* para_cfg, std::string* para_error)
{
    if (simConfigFromStation(para_data, para_cfg) < 0) {
        *para_error = std::string(para_path) + ": the station has no EAU and no CCU: nothing to simulate";
        return -1;
    }
    if (simLoadSection(para_path, para_cfg, para_error) < 0) {
        return -1;
    }
    // A separate flag tells whether a seed was given, so 0 is usable as a seed. It wins over the
    // one in the file.
    if (para_run.seedGiven) {
        para_cfg->seed = para_run.seed;
    }
    // Added to the rules from the file, not put in their place.
    for (const SimFaultRule& f : para_run.faults) {
        para_cfg->faults.push_back(f);
    }
    if (para_run.testStep) {
        // The link's test step gives the first CCU record bus address 233
        // every cycle; the simulated CCU answers there, so the pattern reaches
        // it and the node table still matches the registry.
        simMoveFirstCcu(para_cfg, SIM_TEST_STEP_ADDRESS);
    }
    return 1;
}
