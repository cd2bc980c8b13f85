// The control step in vexa-link's cycle, end to end over the simulated plant
// of a station file (config/station.xml): response latency, accuracy and
// cost.
//
// Latency. vexa-link --simulate --control --capture runs a scripted grid:
// PCC 1 (ffr's bound EAU 1) steps from 50.000 to 49.900 Hz and back every
// 0.4 s of plant time, STEPS times, the ffr hold shortened to 0.1 s so that
// each step starts the function afresh from armed; noise off, the switches
// closed. From the capture: the data reply in which EAU 1's frequency word
// (1 mHz, big endian) first reads 49.900 Hz, and the first data request
// after it whose bytes differ from the request before the step anywhere but
// where the requests of quiet cycles differ among themselves (the clock, the
// heartbeat, the checksum): the set points of the response. Cycles and ms,
// p50 / p99, against the aim of 1 + frequency_offset_difference cycles, and
// as ratios of the grid codes' figures (GB Dynamic Containment: first
// response within 0.5 s, full delivery within 1 s; European FCR: full
// activation within 30 s). The response's set points are whole from that
// request on (the step shares the whole ΔP at once).
//
// Accuracy. The same run's status document at the end of a steady 49.900 Hz
// stretch: the step's ΔP against the formula (power_regulate_ratio x
// rated_active_power x (|Δf| - frequency_frozen_zone)), within one set-point
// step (1 kW); and the simulated plant's measured station power (the sum of
// the PCS, t_pcs_active_power) against what is commanded, within 1 % of the
// rated active power. (The formula across the whole curve, 20 points, is
// control_bench's BM_ControlAccuracy table, in process.)
//
// Cost. RUNS pairs of runs of CYCLES cycles, alternating: the functions on
// and acting (ffr at 49.9 Hz, fvr at 0.97 per unit: both responses shared over every
// PCS every cycle) against the same control step with every function off
// (--control-enable ffr=0,fvr=0,fpu=0); the cycle period's p99 of each, the
// median of the ratios; and the step's mean and longest time per cycle.
//
//   control_response_bench VEXA_LINK STATION.xml [STEPS] [RUNS] [CYCLES]   (20, 3, 3000)
// Prints "response latency, N steps: p50 A cycles, p99 B cycles (aim C); p50 X ms, p99 Y ms",
// "accuracy: dP D kW against F kW; plant P M kW against commanded K kW, rated R kW",
// "cost: period p99 on P1 ms, off P0 ms, ratio Q (median of RUNS); step mean S us, max T us".
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "link_child.h"
#include <vexa/frame_capture.h>
#include <vexa/frame_replay.h>

using nlohmann::json;

namespace {

std::string slurp(const std::string& para_path)
{
    std::ifstream in(para_path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string scratchFile(const char* para_stem)
{
    std::string t = std::string("/tmp/") + para_stem + ".XXXXXX";
    std::vector<char> b(t.begin(), t.end());
    b.push_back('\0');
    const int fd = mkstemp(b.data());
    if (fd < 0) {
        perror("control_response_bench: mkstemp");
        exit(1);
    }
    close(fd);
    return b.data();
}

// The station file with settings replaced and a <simulation> section.
std::string stationWith(const std::string& para_text, const std::string& para_sim,
    const std::vector<std::pair<std::string, std::string>>& para_replace)
{
    std::string t = para_text;
    for (const auto& r : para_replace) {
        const size_t at = t.find(r.first);
        if (at == std::string::npos) {
            fprintf(stderr, "control_response_bench: the station file has no %s\n", r.first.c_str());
            exit(2);
        }
        t.replace(at, r.first.size(), r.second);
    }
    const size_t end = t.rfind("</station>");
    t.insert(end, "<simulation seed=\"3\" noise=\"0\">" + para_sim + "</simulation>\n");
    const std::string path = scratchFile("control_bench_station");
    std::ofstream(path) << t;
    return path;
}

int run(const std::vector<std::string>& para_args)
{
    LinkChild c = spawnLink(para_args);
    const int st = waitLink(&c);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        fprintf(stderr, "control_response_bench: vexa-link failed:\n%s", c.text.c_str());
        exit(1);
    }
    return 0;
}

double percentile(std::vector<double> para_v, double para_q)
{
    std::sort(para_v.begin(), para_v.end());
    const size_t i = static_cast<size_t>(para_q * static_cast<double>(para_v.size() - 1) + 0.5);
    return para_v[std::min(i, para_v.size() - 1)];
}

const char kSwitches[]
    = "<di eau=\"1\" input=\"1\" at=\"0\" value=\"1\"/><di eau=\"1\" input=\"2\" at=\"0\" value=\"1\"/>"
      "<di eau=\"2\" input=\"1\" at=\"0\" value=\"1\"/><di eau=\"2\" input=\"2\" at=\"0\" value=\"1\"/>";

struct Cycle {
    const ReplayRecord* reply = nullptr; // the first data reply
    const ReplayRecord* request = nullptr; // the first data request
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 6) {
        fprintf(stderr, "usage: control_response_bench VEXA_LINK STATION.xml [STEPS] [RUNS] [CYCLES]\n");
        return 2;
    }
    const std::string link = argv[1];
    const int steps = argc > 3 ? atoi(argv[3]) : 20;
    const int runs = argc > 4 ? atoi(argv[4]) : 3;
    const int cycles = argc > 5 ? atoi(argv[5]) : 3000;
    if (steps < 1 || runs < 1 || cycles < 500) {
        fprintf(
            stderr, "usage: control_response_bench VEXA_LINK STATION.xml [STEPS >= 1] [RUNS >= 1] [CYCLES >= 500]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const std::string text = slurp(argv[2]);
    const int debounce = 2; // config/station.xml's frequency_offset_difference
    if (text.find("frequency_offset_difference=\"2\"") == std::string::npos) {
        fprintf(stderr, "control_response_bench: expected frequency_offset_difference=\"2\" in %s\n", argv[2]);
        return 2;
    }

    // --- latency and accuracy ---------------------------------------------------------
    std::string grid = "<grid pcc=\"1\" swing=\"0\">";
    char buf[160];
    for (int k = 0; k < steps; k++) {
        snprintf(buf, sizeof buf, "<frequency at=\"%.1f\" step=\"49.9\"/><frequency at=\"%.1f\" step=\"50.0\"/>",
            0.4 + 0.4 * k, 0.6 + 0.4 * k);
        grid += buf;
    }
    grid += "</grid><grid swing=\"0\"/>";
    const std::string station = stationWith(text, kSwitches + grid, { { "hold_time=\"5.0\"", "hold_time=\"0.1\"" } });
    const std::string capture = scratchFile("control_bench_capture");
    const std::string status = scratchFile("control_bench_status");
    const int latencyCycles = 200 * steps + 300;
    run({ link, "--simulate", "--control", "--no-test-step", "--diagnostics", "/dev/null", "--cycles",
        std::to_string(latencyCycles), "--capture", capture, "--status", status, "--summary", "0.05", station });

    std::string error;
    ReplayCapture* cap = replayLoad(capture.c_str(), &error);
    if (!cap) {
        fprintf(stderr, "control_response_bench: %s\n", error.c_str());
        return 1;
    }
    std::vector<Cycle> byCycle(static_cast<size_t>(latencyCycles) + 8);
    for (size_t i = 0; i < replayRecordCount(cap); i++) {
        const ReplayRecord* r = replayRecordAt(cap, i);
        if (r->exchange != CAPTURE_EXCHANGE_DATA || r->cycle >= byCycle.size()) {
            continue;
        }
        Cycle& c = byCycle[r->cycle];
        if (r->direction == CAPTURE_TO_PEER && !c.request) {
            c.request = r;
        } else if (r->direction == CAPTURE_FROM_PEER && !c.reply) {
            c.reply = r;
        }
    }
    // The frequency word: where the first reply reading 49.900 Hz read 50.000 the cycle before.
    const uint8_t f50[2] = { 0xC3, 0x50 }, f499[2] = { 0xC2, 0xEC };
    int fAt = -1;
    for (size_t n = 2; n < byCycle.size() && fAt < 0; n++) {
        const ReplayRecord* a = byCycle[n - 1].reply;
        const ReplayRecord* b = byCycle[n].reply;
        for (int i = 0; a && b && i + 1 < std::min(a->length, b->length) && fAt < 0; i++) {
            if (memcmp(a->frame + i, f50, 2) == 0 && memcmp(b->frame + i, f499, 2) == 0) {
                fAt = i;
            }
        }
    }
    if (fAt < 0) {
        fprintf(stderr, "control_response_bench: no frequency step found in the capture\n");
        return 1;
    }
    // The request bytes that change in quiet cycles (before the first step).
    std::vector<uint8_t> volatileByte(2048, 0);
    for (size_t n = 50; n < 180; n++) {
        const ReplayRecord* a = byCycle[n - 1].request;
        const ReplayRecord* b = byCycle[n].request;
        for (int i = 0; a && b && i < std::min(a->length, b->length) && i < 2048; i++) {
            volatileByte[static_cast<size_t>(i)] |= a->frame[i] != b->frame[i];
        }
    }
    std::vector<double> lagCycles, lagMs;
    for (size_t n = 2; n + 20 < byCycle.size(); n++) {
        const ReplayRecord* a = byCycle[n - 1].reply;
        const ReplayRecord* b = byCycle[n].reply;
        if (!a || !b || memcmp(a->frame + fAt, f50, 2) != 0 || memcmp(b->frame + fAt, f499, 2) != 0) {
            continue;
        }
        const ReplayRecord* before = byCycle[n].request; // packed before the step's reply
        for (size_t m = n + 1; m < n + 20; m++) {
            const ReplayRecord* q = byCycle[m].request;
            bool differs = false;
            for (int i = 0; q && before && i < std::min(q->length, before->length) && i < 2048 && !differs; i++) {
                differs = !volatileByte[static_cast<size_t>(i)] && q->frame[i] != before->frame[i];
            }
            if (differs) {
                lagCycles.push_back(static_cast<double>(m - n));
                lagMs.push_back(static_cast<double>(q->stampNs - b->stampNs) / 1e6);
                break;
            }
        }
    }
    replayCaptureFree(cap);
    unlink(capture.c_str());
    if (lagCycles.empty()) {
        fprintf(stderr, "control_response_bench: no response found in the capture\n");
        return 1;
    }

    // Accuracy: a steady 49.9 Hz, its last status document.
    const std::string steady = stationWith(text,
        std::string(kSwitches)
            + "<grid pcc=\"1\" swing=\"0\"><frequency at=\"0.2\" step=\"49.9\"/></grid><grid swing=\"0\"/>",
        {});
    run({ link, "--simulate", "--control", "--no-test-step", "--diagnostics", "/dev/null", "--cycles", "1500",
        "--status", status, "--summary", "0.05", "--set-point", "100,0", steady });
    const json doc = json::parse(slurp(status), nullptr, false);
    if (!doc.is_object() || !doc.contains("control")) {
        fprintf(stderr, "control_response_bench: no status document\n");
        return 1;
    }
    const json& ctl = doc["control"];
    const double dp = ctl["functions"]["ffr"]["delivered"].get<double>();
    const double formula = 0.2 * 8000 * (0.1 - 0.03);
    const double plant = ctl["totals"]["activeKw"].get<double>();
    const double commanded = ctl["totals"]["activeCmdKw"].get<double>();
    const double rated = doc["ratings"]["ratedActive"].get<double>();

    // --- cost ----------------------------------------------------------------------------
    const std::string acting = stationWith(text,
        std::string(kSwitches)
            + "<grid pcc=\"1\" swing=\"0\"><frequency at=\"0\" step=\"49.9\"/><voltage at=\"0\" step=\"0.97\"/></grid>"
              "<grid swing=\"0\"/>",
        {});
    std::vector<double> ratios;
    double on99 = 0, off99 = 0, stepMean = 0, stepMax = 0;
    for (int r = 0; r < runs; r++) {
        double p99[2] = { 0, 0 };
        for (int pass = 0; pass < 2; pass++) {
            std::vector<std::string> args
                = { link, "--simulate", "--control", "--no-test-step", "--diagnostics", "/dev/null", "--cycles",
                      std::to_string(cycles), "--status", status, "--summary", "1", "--set-point", "100,0" };
            if (pass == 1) {
                args.push_back("--control-enable");
                args.push_back("ffr=0,fvr=0,fpu=0");
            }
            args.push_back(acting);
            run(args);
            const json d = json::parse(slurp(status), nullptr, false);
            p99[pass] = d["link"]["periodMs"]["p99"].get<double>();
            if (pass == 0) {
                stepMean = std::max(stepMean, d["control"]["step"]["meanUs"].get<double>());
                stepMax = std::max(stepMax, d["control"]["step"]["maxUs"].get<double>());
                if (d["control"]["functions"]["ffr"]["state"] != "acting"
                    || d["control"]["functions"]["fvr"]["state"] != "acting") {
                    fprintf(stderr, "control_response_bench: the functions did not act in the cost run\n");
                    return 1;
                }
            }
        }
        on99 += p99[0] / runs;
        off99 += p99[1] / runs;
        ratios.push_back(p99[0] / p99[1]);
    }
    unlink(station.c_str());
    unlink(steady.c_str());
    unlink(acting.c_str());
    unlink(status.c_str());

    printf("response latency, %zu steps: p50 %.0f cycles, p99 %.0f cycles (aim %d); p50 %.2f ms, p99 %.2f ms\n",
        lagCycles.size(), percentile(lagCycles, 0.5), percentile(lagCycles, 0.99), 1 + debounce, percentile(lagMs, 0.5),
        percentile(lagMs, 0.99));
    printf("accuracy: dP %.0f kW against %.0f kW; plant P %.0f kW against commanded %.0f kW, rated %.0f kW\n", dp,
        formula, plant, commanded, rated);
    printf("cost: period p99 on %.3f ms, off %.3f ms, ratio %.3f (median of %d); step mean %.2f us, max %.1f us\n",
        on99, off99, percentile(ratios, 0.5), runs, stepMean, stepMax);
    return 0;
}
