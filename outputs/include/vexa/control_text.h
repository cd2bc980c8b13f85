// The control step's state as the outputs write it: the status document's
// "control" object (docs/status-json.md), the wave test's report as JSON
// (also vexa-link --control-report) and as a table (the view and the end of
// a run), and the view's one line. From the station picture's copy only.
#ifndef VEXA_OUTPUTS_CONTROL_TEXT_H
#define VEXA_OUTPUTS_CONTROL_TEXT_H

#include <stdio.h>

#include <string>

#include <nlohmann/json.hpp>
#include <vexa/snapshot_control.h>

nlohmann::json controlStatusJson(const SnapshotControl& para_control);
nlohmann::json controlWaveJson(const SnapshotWave& para_wave);
// The table: a title line, a heading, a line per step (each with a newline).
std::string controlWaveTable(const SnapshotWave& para_wave);
// "control task ffr  ffr acting f 49.900 Hz dP +896 kW  fvr armed U 10000 V dQ +0 kvar  fpu off  step 5.1/9.8 us"
std::string controlViewLine(const SnapshotControl& para_control);

#endif
