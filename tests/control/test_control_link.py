#!/usr/bin/python3
"""The control step in vexa-link's cycle (vexa-link --simulate --control)
over scripted grids: the simulated plant of config/station.xml with a
<simulation> section (frequency steps at PCC 1, whose EAU 1 is ffr's bound
EAU, voltage steps, digital inputs, nodes that leave), read back from the
status document's "control" object, the events and the wave test's report.

config/station.xml's figures: ffr gain 0.2 x 8000 kW = 1600 kW per Hz beyond
the 0.03 Hz dead band, limit 800 kW, return band 0.02 Hz, debounce 2 cycles;
fvr at PCC 1: 0.5 x 2000 kvar / 100 V = 10 kvar per V beyond the 100 V band,
limit 600 kvar. DIs (docs/grid-functions.md, the DI rule): 1 remote/local
(EAU 1 di_1), 2 station control (EAU 1 di_2), 3 ffr (EAU 2 di_1), 4 fvr
(EAU 2 di_2), 5 fpu (EAU 3 di_1), 6 and 7 fpu's start signals (EAU 3 di_2,
EAU 4 di_1). The plant's time is the cycles' (2 ms each).

    VEXA_LINK=build/bin/vexa-link CONTROL_STATION=config/station.xml \\
        /usr/bin/python3 test_control_link.py [Class]
"""

import json
import logging
import math
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tools"), os.path.join(HERE, "..", "common")]

from pymodbus.client import ModbusTcpClient  # noqa: E402

from eventually import WAIT, eventually  # noqa: E402
from toolharness import Program  # noqa: E402
from modbusmap import (REG_ENABLE, REG_STATION_ACTIVE, ST_LINK_STATE, exception_code, ok, setpoint,  # noqa: E402
                       float_at, GRID_BASE, GRID_SIZE, G_PRESENT, G_TASK, G_REMOTE, G_FFR_STATE, G_FVR_STATE,
                       G_FFR_ALARMS,
                       G_FPU_STATE, G_RUNTIME, G_FFR_HZ, G_FFR_RESPONSE, G_FFR_DELIVERED, G_WAVE_STATE,
                       G_WAVE_FUNCTION, G_WAVE_STEP, G_WAVE_STEPS, G_WAVE_VALUE, REG_FFR_ENABLE, REG_FVR_ENABLE,
                       REG_WAVE)

LINK = os.environ.get("VEXA_LINK", "vexa-link")
STATION = os.environ.get("CONTROL_STATION", "config/station.xml")

logging.getLogger("pymodbus").setLevel(logging.CRITICAL)

# The switches closed: remote, station control, ffr, fvr, fpu.
REMOTE = '<di eau="1" input="1" at="0" value="1"/>'
SWITCHES = REMOTE + ('<di eau="1" input="2" at="0" value="1"/><di eau="2" input="1" at="0" value="1"/>'
                     '<di eau="2" input="2" at="0" value="1"/><di eau="3" input="1" at="0" value="1"/>')


def station(test, simulation, settings=()):
    """config/station.xml with settings replaced (pairs of old, new text)
    and a <simulation> section, in a temp dir removed after the test."""
    with open(STATION) as f:
        text = f.read()
    for old, new in settings:
        test.assertIn(old, text)
        text = text.replace(old, new, 1)
    directory = tempfile.mkdtemp(prefix="vexa-control-")
    test.addCleanup(shutil.rmtree, directory, True)
    path = os.path.join(directory, "station.xml")
    with open(path, "w") as f:
        f.write(text.replace("</station>", '<simulation seed="3" noise="0">' + simulation
                             + '</simulation>\n</station>'))
    return path, directory


# The safe stop's overrun bounds made wide: a sanitized or loaded test
# build's steps take longer than a station controller's (the overrun itself
# is the control library's unit tests').
TOLERANT = ("--control-step-budget", "50000", "--control-late", "2000")


class Run:
    """vexa-link --simulate --control for a number of cycles, its status
    document read as it is written: every distinct control object seen."""

    def __init__(self, test, path, directory, cycles, *options):
        self.status = os.path.join(directory, "status.json")
        self.program = Program([LINK, "--simulate", "--control", *TOLERANT, "--cycles", str(cycles), "--no-test-step",
                                "--diagnostics", "/dev/null", "--summary", "0.02", "--status", self.status,
                                *options, path])
        test.addCleanup(self.program.stop)
        self.seen = []
        deadline = time.monotonic() + WAIT + cycles * 0.01
        while self.program.proc.poll() is None:
            self._look()
            if time.monotonic() > deadline:
                raise AssertionError("vexa-link did not end:\n" + self.program.stderr())
            time.sleep(0.01)
        self.exit = self.program.wait_exit()
        self._look()
        # The final document (written at the stop) tells the task at exit;
        # the last cycle's control object is the one before it.
        with open(self.status) as f:
            self.closing = json.load(f).get("control")
        self.seen = [c for c in self.seen if c["task"] != "exit"]
        self.final = self.seen[-1] if self.seen else None
        test.assertEqual(self.exit, 0, self.program.stderr())
        test.assertTrue(self.seen, "no status document with a control object")

    def _look(self):
        try:
            with open(self.status) as f:
                doc = json.load(f)
        except (OSError, ValueError):
            return
        c = doc.get("control")
        if c is not None and (not self.seen or self.seen[-1]["step"]["count"] != c["step"]["count"]):
            c["alarms"] = doc["link"].get("alarms", [])
            c["cycles"] = doc["link"]["cycles"]
            # A step that overran since the document before (a loaded or
            # sanitized build) blocks the functions for a cycle and re-arms
            # them, the safe stop: such documents are not the scripted grid's.
            c["overran"] = bool(self.seen) and c["step"]["overruns"] != self.seen[-1]["step"]["overruns"]
            self.seen.append(c)

    def states(self, function):
        """The function's states in the order seen, repeats folded."""
        out = []
        for c in self.seen:
            if c["overran"]:
                continue
            s = c["functions"][function]["state"]
            if not out or out[-1] != s:
                out.append(s)
        return out

    def where(self, predicate):
        return [c for c in self.seen if not c["overran"] and predicate(c)]


def ffr(c):
    return c["functions"]["ffr"]


class FrequencyResponseTest(unittest.TestCase):
    def test_a_step_in_and_out_of_the_dead_band_with_hysteresis_and_hold(self):
        # 49.9 Hz at 1 s, 49.975 Hz (inside the dead band, outside the
        # return band) at 2 s, 50.0 Hz at 3 s; hold 1 s.
        path, d = station(self, SWITCHES + '<grid pcc="1" swing="0"><frequency at="1" step="49.9"/>'
                          '<frequency at="2" step="49.975"/><frequency at="3" step="50.0"/></grid><grid swing="0"/>',
                          [('hold_time="5.0"', 'hold_time="1.0"')])
        run = Run(self, path, d, 2600, "--set-point", "10,0")
        # From the first document after the first step (before it, the
        # function is off: the step has not run yet).
        states = run.states("ffr")
        self.assertIn("armed", states)
        states = states[states.index("armed"):]
        self.assertIn("acting", states)
        self.assertEqual(states[states.index("acting"):], ["acting", "held", "armed"], states)
        # Acting at 49.9 Hz: +1600 x 0.07 = +112 kW on top of the 32 x 10 kW base.
        acting = run.where(lambda c: ffr(c)["state"] == "acting" and abs(ffr(c)["value"] - 49.9) < 1e-4)
        self.assertTrue(acting)
        self.assertAlmostEqual(acting[-1]["deltaPKw"], 112, delta=0.5)
        self.assertEqual(acting[-1]["totals"]["activeCmdKw"], 320 + 112)
        self.assertEqual(acting[-1]["task"], "ffr")
        # Between the return band and the dead band's edge: still in force, no response.
        hyst = run.where(lambda c: abs(ffr(c)["value"] - 49.975) < 1e-4)
        self.assertTrue(hyst)
        self.assertTrue(all(ffr(c)["state"] == "acting" and ffr(c)["response"] == 0 for c in hyst))
        # Held at 50.0 Hz, then armed: the task back to the base's.
        self.assertTrue(all(c["task"] == "ffr" for c in run.where(lambda c: ffr(c)["state"] == "held")))
        self.assertEqual(run.final["task"], "ems")
        self.assertEqual(run.final["totals"]["activeCmdKw"], 320)
        # At the stop, the station record's task_status T_EXIT, in the final document.
        self.assertEqual(run.closing["task"], "exit")
        err = run.program.stderr()
        self.assertRegex(err, r"ffr start \(acting\): f 49\.900, deviation -0\.100, response \+112 kW")
        self.assertRegex(err, r"ffr end \(armed\)")

    def test_the_limit_and_the_debounce(self):
        # 49.0 Hz: 1600 x 0.97 = 1552 kW, limited to 800 kW. A one-cycle
        # spike to 49.5 Hz at 0.5 s is not answered (debounce 2 cycles).
        path, d = station(self, SWITCHES + '<grid pcc="1" swing="0"><frequency at="0.5" step="49.5"/>'
                          '<frequency at="0.502" step="50.0"/><frequency at="1" step="49.0"/></grid>'
                          '<grid swing="0"/>')
        run = Run(self, path, d, 1000)
        self.assertFalse(run.where(lambda c: c["cycles"] < 480 and ffr(c)["state"] == "acting"))
        self.assertEqual(ffr(run.final)["state"], "acting")
        self.assertAlmostEqual(ffr(run.final)["response"], 800, delta=0.5)
        self.assertAlmostEqual(ffr(run.final)["delivered"], 800, delta=0.5)
        self.assertEqual(run.final["totals"]["activeCmdKw"], 800)


class SafeStopTest(unittest.TestCase):
    """A stale or implausible bound EAU: the function blocked, its response
    ramping to the base, an alarm while it lasts."""

    CASES = [
        # name, what happens at 2 s (cycle 1000), alarm bit
        ("implausible", '<grid pcc="1" swing="0"><frequency at="1" step="49.9"/><frequency at="2" step="44.0"/>'
                        '</grid><grid swing="0"/>', 2),
        ("stale", '<grid pcc="1" swing="0"><frequency at="1" step="49.9"/></grid><grid swing="0"/>'
                  '<event cycle="1000" action="leave" node="1"/>', 1),
    ]

    def test_the_response_stops_safely(self):
        for name, sim, bit in self.CASES:
            with self.subTest(name):
                path, d = station(self, SWITCHES + sim)
                run = Run(self, path, d, 2000)
                before = run.where(lambda c: c["cycles"] < 1000 and ffr(c)["state"] == "acting")
                self.assertTrue(before, run.states("ffr"))
                self.assertAlmostEqual(ffr(before[-1])["response"], 112, delta=0.5)
                f = ffr(run.final)
                self.assertEqual(f["state"], "blocked")
                self.assertTrue(f["alarms"] & bit, f)
                self.assertEqual(f["response"], 0)  # 112 kW at 800 kW/s: gone well within 2 s
                self.assertEqual(run.final["totals"]["activeCmdKw"], 0)
                self.assertIn("total", " ".join(run.final["sysStatusBits"]).replace("vexa_total_error", "total"))
                self.assertRegex(run.program.stderr(), r"error ffr stopped: alarms 0x0%d" % bit)
                self.assertTrue(any(a.get("what") == "control" for a in run.final["alarms"]), run.final["alarms"])


class LocalModeTest(unittest.TestCase):
    """The remote/local switch at local (DI 1 open): a Modbus master's
    writes refused with exception 4, the command line's taken."""

    def test_local_refuses_the_master_and_takes_the_command_line(self):
        path, d = station(self, "")
        status = os.path.join(d, "status.json")
        program = Program([LINK, "--simulate", "--control", *TOLERANT, "--diagnostics", "/dev/null", "--modbus",
                           "127.0.51.60:0", "--set-point", "20,0", "--summary", "0.02", "--status", status, path])
        self.addCleanup(program.stop)
        program.wait_for(lambda p: "modbus: serving" in p.stderr(), "the gateway serving")
        port = int(re.search(r"modbus: serving \S+:(\d+), unit", program.stderr()).group(1))
        client = ModbusTcpClient("127.0.51.60", port=port, timeout=5, retries=0)
        self.assertTrue(client.connect())
        self.addCleanup(client.close)

        def document():
            try:
                with open(status) as f:
                    return json.load(f)
            except (OSError, ValueError):
                return None

        # The command line's request applied (the rule takes a local source), the switch read.
        program.wait_for(lambda p: (document() or {}).get("setPoints", {}).get("applied", 0) >= 1
                         and document()["link"]["cycles"] > 100, "the command line's set points applied")
        doc = document()
        self.assertEqual(doc["setPoints"]["lastSource"], "command line")
        self.assertFalse(doc["control"]["remote"])
        self.assertEqual(ok(client.read_input_registers(ST_LINK_STATE, 1, slave=1)).registers[0], 1)
        # Every write of the master: the set points, the enable, the station set point.
        self.assertEqual(exception_code(client.write_register(setpoint(0, 0), 10, slave=1)), 4)
        self.assertEqual(exception_code(client.write_register(REG_ENABLE, 1, slave=1)), 4)
        self.assertEqual(exception_code(client.write_registers(REG_STATION_ACTIVE, [0, 100], slave=1)), 4)
        # The control step's commands too; the grid block shows the switch.
        self.assertEqual(exception_code(client.write_register(REG_FFR_ENABLE, 0, slave=1)), 4)
        self.assertEqual(exception_code(client.write_register(REG_WAVE, 1, slave=1)), 4)
        grid = ok(client.read_input_registers(GRID_BASE, GRID_SIZE, slave=1)).registers
        self.assertEqual((grid[G_PRESENT], grid[G_REMOTE]), (1, 0))
        program.proc.terminate()
        program.wait_exit()
        self.assertRegex(program.stderr(), r"CONTROL  task \S+  local")


def serve(test, path, address, control=True):
    """vexa-link --simulate --modbus ADDRESS:0 (--control with control) on
    the station file at path, and a pymodbus master connected to it."""
    step = ["--control", *TOLERANT] if control else []
    program = Program([LINK, "--simulate", *step, "--diagnostics", "/dev/null", "--modbus", address + ":0",
                       "--modbus-watchdog", "600", path])
    test.addCleanup(program.stop)
    program.wait_for(lambda p: "modbus: serving" in p.stderr(), "the gateway serving")
    port = int(re.search(r"modbus: serving \S+:(\d+), unit", program.stderr()).group(1))
    client = ModbusTcpClient(address, port=port, timeout=5, retries=0)
    test.assertTrue(client.connect())
    test.addCleanup(client.close)
    return program, client


def grid_block(client):
    return ok(client.read_input_registers(GRID_BASE, GRID_SIZE, slave=1)).registers


def sunspec_model(client, model):
    """The registers of a SunSpec model of the view at 40000 (ID and L
    first), found as a SunSpec client walks the models."""
    address = 40002
    for _ in range(16):
        head = ok(client.read_holding_registers(address, 2, slave=1)).registers
        if head[0] == model:
            return address, ok(client.read_holding_registers(address, head[1] + 2, slave=1)).registers
        address += head[1] + 2
    raise AssertionError("no SunSpec model %d" % model)


class ModbusTest(unittest.TestCase):
    """The control step through the gateway: the grid block (input
    registers 612..) and the functions block (holding registers 528..),
    written by a pymodbus master through the one command path; SunSpec's
    702 from the station file."""

    def test_the_grid_block_while_ffr_acts_and_the_runtime_enable(self):
        # 49.9 Hz from 0.5 s: ffr acts with +1600 x 0.07 = +112 kW.
        path, _ = station(self, SWITCHES + '<grid pcc="1" swing="0"><frequency at="0.5" step="49.9"/></grid>'
                          '<grid swing="0"/>')
        program, client = serve(self, path, "127.0.51.61")
        g = eventually(lambda: (lambda r: r if r[G_FFR_STATE] == 2 else None)(grid_block(client)), "ffr acting")
        self.assertEqual((g[G_PRESENT], g[G_TASK], g[G_REMOTE], g[G_FVR_STATE]), (1, 2, 1, 1))
        self.assertEqual(g[G_FPU_STATE], 0)        # fpu not enabled in the station file: off
        self.assertEqual(g[G_RUNTIME], 0b1111)
        self.assertAlmostEqual(float_at(g, G_FFR_HZ), 49.9, places=3)
        self.assertAlmostEqual(float_at(g, G_FFR_RESPONSE), 112, delta=0.5)
        self.assertAlmostEqual(float_at(g, G_FFR_DELIVERED), 112, delta=0.5)
        self.assertEqual(g[G_WAVE_STATE], 0)
        # The runtime enable off: ffr off, its response gone, the task back.
        ok(client.write_register(REG_FFR_ENABLE, 0, slave=1))
        g = eventually(lambda: (lambda r: r if r[G_FFR_STATE] == 0 else None)(grid_block(client)), "ffr off")
        self.assertEqual(g[G_RUNTIME], 0b1110)
        self.assertEqual(float_at(g, G_FFR_RESPONSE), 0)
        self.assertNotEqual(g[G_TASK], 2)
        self.assertEqual(ok(client.read_holding_registers(REG_FFR_ENABLE, 1, slave=1)).registers, [0])
        # And on again: acting at once (the frequency is still beyond the band).
        ok(client.write_register(REG_FFR_ENABLE, 1, slave=1))
        eventually(lambda: grid_block(client)[G_FFR_STATE] == 2, "ffr acting again")
        # Values outside their range, and the block's unnamed registers.
        for address, value, code in [(REG_FFR_ENABLE, 2, 3), (REG_FVR_ENABLE, 0xFFFF, 3), (REG_WAVE, 0, 3),
                                     (REG_WAVE, 4, 3), (REG_WAVE + 1, 1, 2), (REG_WAVE + 3, 0, 2)]:
            with self.subTest(address=address, value=value):
                self.assertEqual(exception_code(client.write_register(address, value, slave=1)), code)
        self.assertEqual(grid_block(client)[G_RUNTIME], 0b1111)
        # A wave test started and stopped by the master: the block follows.
        ok(client.write_register(REG_WAVE, 1, slave=1))
        g = eventually(lambda: (lambda r: r if r[G_WAVE_STATE] == 1 else None)(grid_block(client)), "a wave test")
        self.assertEqual((g[G_FFR_STATE], g[G_WAVE_FUNCTION], g[G_WAVE_STEP], g[G_WAVE_STEPS]), (4, 0, 1, 9))
        self.assertAlmostEqual(float_at(g, G_WAVE_VALUE), 49.8, places=3)
        self.assertAlmostEqual(float_at(g, G_FFR_HZ), 49.8, places=3)  # the simulated frequency, as ffr uses it
        ok(client.write_register(REG_WAVE, 3, slave=1))
        eventually(lambda: grid_block(client)[G_WAVE_STATE] == 4, "the wave test stopped")
        program.proc.terminate()
        self.assertEqual(program.wait_exit(), 0, program.stderr())

    def test_a_stale_bound_eau_reads_nan(self):
        # ffr acting at 49.9 Hz from 0.2 s, then its bound EAU (1) leaves at cycle 500:
        # blocked, its frequency NaN (the map's stale rule), its response
        # ramping to 0 (112 kW at 800 kW/s: gone within 0.2 s).
        path, _ = station(self, SWITCHES + '<grid pcc="1" swing="0"><frequency at="0.2" step="49.9"/></grid>'
                          '<grid swing="0"/><event cycle="500" action="leave" node="1"/>')
        program, client = serve(self, path, "127.0.51.65")
        g = eventually(lambda: (lambda r: r if r[G_FFR_STATE] == 5 and float_at(r, G_FFR_RESPONSE) == 0 else None)(
            grid_block(client)), "ffr blocked, its response gone")
        self.assertTrue(math.isnan(float_at(g, G_FFR_HZ)))
        self.assertTrue(g[G_FFR_ALARMS] & 1, g[G_FFR_ALARMS])  # stale

    def test_sunspec_702_and_704_from_the_station_file(self):
        path, _ = station(self, SWITCHES)
        program, client = serve(self, path, "127.0.51.62")
        eventually(lambda: grid_block(client)[G_PRESENT] == 1, "a picture with the control step")
        base, m = sunspec_model(client, 702)
        self.assertEqual(m[45], 3)                 # W_SF: 1 kW
        # WMaxRtg, WChaRteMaxRtg, WDisChaRteMaxRtg and the settings WMax,
        # WChaRteMax, WDisChaRteMax: the station's rated_active_power, 8000 kW.
        self.assertEqual([m[i] for i in (2, 10, 11, 26, 34, 35)], [8000] * 6)
        self.assertEqual([m[i] for i in (8, 9, 32, 33)], [4000] * 4)      # rated_reactive_power
        self.assertEqual((m[14], m[38]), (10000, 10000))                  # fvr's rated_voltage, V_SF 0
        # CtrlModes: FIXED_W, FIXED_VAR, VOLT_VAR (fvr enabled), FREQ_WATT (ffr enabled).
        self.assertEqual((m[23] << 16) | m[24], (1 << 1) | (1 << 2) | (1 << 4) | (1 << 5))
        self.assertEqual((m[15], m[16]), (0xFFFF, 0xFFFF))                # VMaxRtg, VMinRtg: not in the file
        # The settings are read-only here: exception 2, as every point but 704's controls.
        self.assertEqual(exception_code(client.write_register(base + 26, 7000, slave=1)), 2)
        self.assertEqual(exception_code(client.write_register(base + 34, 7000, slave=1)), 2)
        self.assertEqual(sunspec_model(client, 702)[1][26], 8000)
        base704, c = sunspec_model(client, 704)
        self.assertEqual((c[50], c[55]), (1, 3))                          # WRmpRef W_MAX, WSet_SF
        self.assertEqual(exception_code(client.write_register(base704 + 52, 1, slave=1)), 2)  # AntiIslEna

    def test_wave_start_refused_without_data(self):
        # Every data request unanswered: the link never carries data. The
        # remote/local switch not wired (remote), so that it is the link
        # that refuses, not a switch on an EAU never heard from.
        path, _ = station(self, '<fault kind="no-reply" cycles="1-100000" on="data"/>',
                          [('remote_local_switch_related_di_address="1"',
                            'remote_local_switch_related_di_address="0"')])
        program, client = serve(self, path, "127.0.51.63")
        eventually(lambda: grid_block(client)[G_PRESENT] == 1, "a picture with the control step")
        self.assertNotEqual(ok(client.read_input_registers(ST_LINK_STATE, 1, slave=1)).registers[0], 1)
        self.assertEqual(grid_block(client)[G_REMOTE], 1)
        self.assertEqual(exception_code(client.write_register(REG_WAVE, 1, slave=1)), 4)
        self.assertEqual(exception_code(client.write_register(REG_WAVE, 2, slave=1)), 4)
        # The runtime enables are intent, taken while the link is down.
        ok(client.write_register(REG_FVR_ENABLE, 0, slave=1))
        eventually(lambda: grid_block(client)[G_RUNTIME] == 0b1101, "fvr's runtime enable off")

    def test_without_the_control_step(self):
        path, _ = station(self, SWITCHES)
        program, client = serve(self, path, "127.0.51.64", control=False)
        eventually(lambda: ok(client.read_input_registers(ST_LINK_STATE, 1, slave=1)).registers[0] == 1, "link up")
        g = grid_block(client)
        self.assertEqual(g[G_PRESENT], 0)
        self.assertEqual([g[i] for i in (G_TASK, G_REMOTE, G_FFR_STATE, G_FVR_STATE, G_FPU_STATE,
                                         G_WAVE_FUNCTION)], [0xFFFF] * 6)
        self.assertTrue(math.isnan(float_at(g, G_FFR_HZ)) and math.isnan(float_at(g, G_FFR_RESPONSE)))
        self.assertEqual((g[G_RUNTIME], g[G_WAVE_STATE]), (0, 0))
        for address, value in [(REG_FFR_ENABLE, 1), (REG_WAVE, 1), (REG_WAVE, 3)]:
            with self.subTest(address=address, value=value):
                self.assertEqual(exception_code(client.write_register(address, value, slave=1)), 1)
        self.assertEqual(ok(client.read_holding_registers(REG_FFR_ENABLE, 5, slave=1)).registers, [0] * 5)
        # 702's control modes: the station set point only.
        self.assertEqual(sunspec_model(client, 702)[1][24], (1 << 1) | (1 << 2))


class WaveTestReportTest(unittest.TestCase):
    CASES = [
        # function, its switch's DI, the wave settings replaced, the ΔP / ΔQ expected per step
        ("ffr", [('wavetest_start_frequency="49.8" wavetest_end_frequency="50.2"',
                  'wavetest_start_frequency="49.9" wavetest_end_frequency="50.1"'),
                 ('wavetest_step_time="10"/>\n    <fvr', 'wavetest_step_time="1"/>\n    <fvr'),
                 ('hold_time="5.0"', 'hold_time="0.2"')],
         [112, 32, 0, -32, -112]),
        ("fvr", [('wavetest_start_voltage="9500" wavetest_end_voltage="10500"',
                  'wavetest_start_voltage="9800" wavetest_end_voltage="10200"'),
                 ('wavetest_step_voltage="100" wavetest_step_time="10"', 'wavetest_step_voltage="100" '
                  'wavetest_step_time="1"'), ('hold_time="10"', 'hold_time="1"')],
         [600, 0, 0, 0, -600]),
    ]

    def test_each_wave_tests_report(self):
        for function, settings, expected in self.CASES:
            with self.subTest(function):
                path, d = station(self, SWITCHES, settings)
                report = os.path.join(d, "report.json")
                run = Run(self, path, d, 500 * len(expected) + 500, "--control-wave", function,
                          "--control-report", report)
                self.assertTrue(run.where(lambda c: c["functions"][function]["state"] == "testing"))
                with open(report) as f:
                    r = json.load(f)
                self.assertEqual(r["function"], function)
                self.assertEqual(r["end"], "done")
                self.assertEqual(r["steps"], len(expected))
                commanded = [round(s["commanded"]) for s in r["step"]]
                if run.final["step"]["overruns"] == 0:
                    self.assertEqual(commanded, expected)
                else:
                    # A step that overran (a loaded or sanitized build) stops
                    # the response safely for a moment: never more, never the
                    # other way.
                    self.assertTrue(all(c * e >= 0 and abs(c) <= abs(e) for c, e in zip(commanded, expected)),
                                    (commanded, expected))
                self.assertTrue(all(s["samples"] > 0 for s in r["step"]))
                err = run.program.stderr()
                self.assertIn("%s wave test: %d of %d steps, done" % (function, len(expected), len(expected)), err)


class FpuTest(unittest.TestCase):
    """fpu started by the DIs in both modes; its priority over ffr."""

    CASES = [
        # start_signal_mode, the start signals closed at 1 s, fpu expected
        ("1", ['<di eau="3" input="2" at="1" value="1"/>'], True),
        ("2", ['<di eau="3" input="2" at="1" value="1"/>'], False),
        ("2", ['<di eau="3" input="2" at="1" value="1"/>', '<di eau="4" input="1" at="1" value="1"/>'], True),
    ]

    def test_the_start_signals_in_both_modes(self):
        for mode, signals, starts in self.CASES:
            with self.subTest(mode=mode, signals=len(signals)):
                # Under-frequency too, from 0.5 s: ffr acts, fpu takes the task.
                path, d = station(self, SWITCHES + "".join(signals)
                                  + '<grid pcc="1" swing="0"><frequency at="0.5" step="49.9"/></grid>'
                                  '<grid swing="0"/>',
                                  [('<fpu enable="false" start_signal_mode="1" hold_time="30"/>',
                                    '<fpu enable="true" start_signal_mode="%s" hold_time="30"/>' % mode)])
                run = Run(self, path, d, 1000)
                f = run.final
                self.assertEqual(ffr(f)["state"], "acting")
                if starts:
                    self.assertEqual(f["functions"]["fpu"]["state"], "acting")
                    self.assertEqual(f["task"], "fpu")
                    self.assertEqual(f["totals"]["activeCmdKw"], 32 * 250)  # the full available discharge
                else:
                    self.assertEqual(f["functions"]["fpu"]["state"], "armed")
                    self.assertEqual(f["task"], "ffr")


class StatusBitsTest(unittest.TestCase):
    def test_the_status_bits_follow_the_station(self):
        path, d = station(self, SWITCHES + '<event cycle="600" action="leave" node="102"/>')
        run = Run(self, path, d, 1000)
        early = run.where(lambda c: c["linkUp"] and c["cycles"] < 550)
        self.assertTrue(early)
        bits = set(early[-1]["sysStatusBits"])
        self.assertTrue({"vexa_is_host", "ccs_enable", "ccs_is_ready", "vexa_hard_enable"} <= bits, bits)
        self.assertFalse(bits & {"ccu_connect_error", "pcs_connect_error", "vexa_total_error"}, bits)
        late = set(run.final["sysStatusBits"])
        self.assertTrue({"ccu_connect_error", "pcs_connect_error", "vexa_total_error"} <= late, late)
        self.assertNotIn("ccs_is_ready", late)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:2], verbosity=2)
