// The station as the metrics of a Sparkplug B edge node: the mapping of one
// snapshot, and its station picture, onto the node's own metrics and one
// device per EAU and CCU of the station file ("EAU-1", "CCU-101": the
// addresses as the file writes them).
//
// define() lays out the metrics once, before the node starts; set() gives
// them their values from each snapshot; the rest tells a command which
// metric it wrote. Nothing here connects, publishes or judges a command:
// that is the node's (sparkplug_node.h) and the program's. A value that is
// not fresh goes with the stale quality property, the one stale rule's
// Sparkplug form. The metric names, types and deadbands are in
// docs/sparkplug.md.
#ifndef VEXA_SPARKPLUG_STATION_SPARKPLUG_H
#define VEXA_SPARKPLUG_STATION_SPARKPLUG_H

#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

#include <vexa/ECatMain.h>
#include <vexa/change_detect.h>
#include <vexa/snapshot.h>
#include <vexa/sparkplug_metrics.h>

class SparkplugNode;

struct StationSparkplugSetup {
    bool gateway = false; // the gateway's two node metrics (--modbus)
    bool writable = false; // the set points accept writes (--mqtt-commands)
    bool control = false; // the control step's node metrics (--control)
    ChangeRules rules; // the measurements' deadbands and maximum intervals
};

class StationSparkplug {
public:
    // The node's own metrics, in this order (the gateway's two only with it).
    enum NodeMetric {
        N_LINK_STATE = 0,
        N_LINK_STATE_CODE,
        N_LINK_REASON,
        N_CYCLES,
        N_PERIOD_P50,
        N_PERIOD_P99,
        N_NODES_LISTED,
        N_NODES_PRESENT,
        N_NODES_STALE,
        N_ALARMS_ERROR,
        N_ALARMS_WARNING,
        N_ALARMS_INFO,
        N_ALARM_NEWEST,
        N_REFUSED_HEAD, // ... one per check, STAT_HEAD .. STAT_CRC
        N_COMMAND_RESULT = N_REFUSED_HEAD + STAT_CHECKS,
        N_VERSION,
        N_COMMIT,
        N_ST_ENABLE, // the supervisor's set-point state and the station's totals
        N_ST_MODE,
        N_ST_ACTIVE_SET,
        N_ST_REACTIVE_SET,
        N_ST_ACTIVE,
        N_ST_REACTIVE,
        N_ST_DISCHARGE,
        N_ST_CHARGE,
        N_GW_CLIENTS,
        N_GW_WATCHDOG,
        N_METRICS,
    };

    // The control step's node metrics (with --control), after the others;
    // controlMetric() tells which of them a node metric is. The enables and
    // the wave test are writable with --mqtt-commands.
    enum ControlMetric {
        K_TASK = 0,
        K_REMOTE,
        K_FFR_STATE,
        K_FVR_STATE,
        K_FPU_STATE,
        K_FREQUENCY,
        K_VOLTAGE,
        K_DELTA_P,
        K_DELTA_Q,
        K_FFR_ENABLE, // writable
        K_FVR_ENABLE,
        K_FPU_ENABLE,
        K_WAVE, // writable: "ffr", "fvr" start, "stop"; reads "none", "ffr", "fvr"
        K_METRICS,
    };

    // The node's metrics and a device per EAU and CCU of para_data, defined
    // on para_node (configured, not started). 1, or -1 with the node's
    // refusal in para_error.
    int define(SparkplugNode& para_node, const sECatData& para_data, const StationSparkplugSetup& para_setup,
        std::string* para_error);

    // Every metric the snapshot gives a value, from it and its picture.
    void set(SparkplugNode& para_node, const LinkSnapshot& para_snap) const;

    // The build, which never changes: once the node is started.
    void setConstants(SparkplugNode& para_node) const;

    // "Commands/Last Result".
    void setCommandResult(SparkplugNode& para_node, const char* para_text) const;

    int eauCount() const { return eauCount_; }
    int ccuCount() const { return ccuCount_; }
    // The ControlMetric that node metric para_metric is, or -1 (none, or
    // no control step).
    int controlMetric(int para_metric) const;
    int eauDevice(int para_i) const { return eau_[para_i].device; }
    int ccuDevice(int para_j) const { return ccu_[para_j].device; }
    uint16_t ccuAddress(int para_j) const { return ccu_[para_j].address; }
    // The CCU (index in the station) whose device para_device is, or -1.
    int ccuOfDevice(int para_device) const;
    // The enabled PCS slot of CCU para_j whose set point para_metric is (its
    // active one: *para_active true), or -1.
    int pcsSetPoint(int para_j, int para_metric, bool* para_active) const;

private:
    struct EauDevice {
        int device = -1;
    };
    struct CcuDevice {
        int device = -1;
        uint16_t address = 0; // as the station file gives it
        int slotBase[CCU_PCS_NUMBER] = { -1, -1, -1, -1 }; // first metric of the slot's block, -1: none
        bool slotEnabled[CCU_PCS_NUMBER] = {};
    };

    const char* keep(const std::string& para_name);
    void defineNode(bool para_gateway, bool para_writable, bool para_control);
    std::vector<SparkplugMetricDef> eauDefs(const ChangeRules& para_rules);
    std::vector<SparkplugMetricDef> ccuDefs(const sCCU& para_ccu, CcuDevice* para_dev, bool para_writable);
    void setNode(SparkplugNode& para_node, const LinkSnapshot& para_snap, const StationPicture& para_pic) const;
    void setEau(
        SparkplugNode& para_node, const LinkSnapshot& para_snap, int para_i, const StationPicture& para_pic) const;
    void setCcu(
        SparkplugNode& para_node, const LinkSnapshot& para_snap, int para_j, const StationPicture& para_pic) const;

    std::deque<std::string> names_; // the metric names the definitions point at
    std::vector<SparkplugMetricDef> nodeDefs_;
    int nodeCount_ = 0;
    int controlBase_ = -1; // the first ControlMetric, -1 without --control
    EauDevice eau_[ECAT_EAU_MAX];
    CcuDevice ccu_[ECAT_CCU_MAX];
    int eauCount_ = 0;
    int ccuCount_ = 0;
};

#endif
