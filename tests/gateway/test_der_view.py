#!/usr/bin/python3
"""The gateway's SunSpec view, function 3 mirror and function 23 against a
real master (pymodbus), as vexa-link --modbus serves them over the simulated
station of config/station.xml.

The SunSpec walk is a client's: "SunS" at the base, then each model's ID and
L, up to the end model. Every model it finds is checked against the SunSpec
Alliance's JSON definitions (gateway/der_models/), read here on their own: the
length, every point's offset and size, the not-implemented value of each
point the map's JSON (docs/modbus-map.json) says the station does not fill,
the values of those it does, and that no point but 704's controls can be
written (exception 2). The controls are written as an EMS does and read back
in the native dispatch block and the PCS sub-blocks.

    VEXA_LINK=build/bin/vexa-link GATEWAY_STATION=config/station.xml \\
        /usr/bin/python3 test_der_view.py [Class]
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
ROOT = os.path.join(HERE, "..", "..")
sys.path[:0] = [os.path.join(HERE, "..", "tools"), os.path.join(HERE, "..", "common")]

from pymodbus.client import ModbusTcpClient  # noqa: E402

from eventually import eventually  # noqa: E402
from toolharness import Program  # noqa: E402
from modbusmap import (  # noqa: E402
    D_MODE, D_STATION_ACTIVE, D_WATCHDOG_MS, DISPATCH_BASE, EAU_BASE, REG_ENABLE, S_RATED, S_SOC, S_SOH, S_SOURCE,
    S_TO_CHARGE, S_TO_DISCHARGE, SET_ACTIVE, ST_ENABLE, ST_LINK_STATE, STORAGE_BASE, exception_code, float_at, i32_at,
    i32_words, ok, pcs_register, s16, setpoint)

LINK = os.environ.get("VEXA_LINK", "vexa-link")
STATION = os.environ.get("GATEWAY_STATION", "config/station.xml")
logging.getLogger("pymodbus").setLevel(logging.CRITICAL)

ILLEGAL_ADDRESS, ILLEGAL_VALUE, LINK_NOT_UP = 2, 3, 4
NOT_IMPLEMENTED = {   # per type, as whole values
    "int16": 0x8000, "sunssf": 0x8000, "pad": 0x8000, "uint16": 0xFFFF, "enum16": 0xFFFF,
    "bitfield16": 0xFFFF, "uint32": 0xFFFFFFFF, "bitfield32": 0xFFFFFFFF, "int32": 0x80000000,
    "uint64": 0xFFFFFFFFFFFFFFFF, "acc32": 0, "acc64": 0, "float32": 0x7FC00000, "string": 0}


def definitions():
    """Model id -> its points in register order, offsets from ID, from the JSON."""
    out = {}
    for name in sorted(os.listdir(os.path.join(ROOT, "gateway", "der_models"))):
        if not re.match(r"model_\d+\.json$", name):
            continue
        with open(os.path.join(ROOT, "gateway", "der_models", name), encoding="utf-8") as f:
            d = json.load(f)
        points, offset = [], 0
        groups = [(d["group"], "")] + [(g, g["name"] + ".") for g in d["group"].get("groups", [])]
        for group, prefix in groups:
            for p in group["points"]:
                points.append(dict(p, name=prefix + p["name"], offset=offset))
                offset += p["size"]
        out[d["id"]] = points
    return out


def type_fault(point, regs, model):
    """What is wrong with an implemented point's value for its type, as a
    SunSpec client decodes it (pysunspec2's rules), or None: a scale factor
    within -10..10 whose point exists in the model, an enum16 one of its
    symbols, a bitfield only its symbols' bits, a string ASCII."""
    v, t = value(regs), point["type"]
    symbols = {s["value"] for s in point.get("symbols", [])}
    if t == "sunssf" and not -10 <= s16(v) <= 10:
        return f"scale factor {s16(v)}"
    if point.get("sf") and not isinstance(point["sf"], int) and point["sf"] not in {p["name"] for p in model}:
        return f"its scale factor {point['sf']} is not a point of the model"
    if t == "enum16" and symbols and v not in symbols:
        return f"enum value {v} not among {sorted(symbols)}"
    if t.startswith("bitfield") and symbols and v & ~sum(1 << b for b in symbols):
        return f"bits {v:#x} beyond {sorted(symbols)}"
    if t == "string" and any(b > 0x7E or (b < 0x20 and b != 0) for r in regs for b in r.to_bytes(2, "big")):
        return "not ASCII"
    return None


def scaled(m, point, sf_point):
    """An unsigned point's value times ten to its scale factor."""
    return value(m[point]) * 10 ** s16(m[sf_point][0])


def documented():
    with open(os.path.join(ROOT, "docs", "modbus-map.json"), encoding="utf-8") as f:
        return {m["id"]: {p["name"]: p for p in m["points"]} for m in json.load(f)["sunspec"]["models"]}


def value(regs):
    v = 0
    for r in regs:
        v = (v << 16) | r
    return v


def text(regs):
    return b"".join(r.to_bytes(2, "big") for r in regs).rstrip(b"\0").decode()


def sf(word):
    return s16(word)


class Gateway:
    def __init__(self, test, address, *options):
        self.program = Program([LINK, "--simulate", "--diagnostics", "/dev/null",
                                "--modbus", f"{address}:0", *options, STATION])
        test.addCleanup(self.program.stop)
        self.program.wait_for(lambda p: "modbus: serving" in p.stderr(), "the gateway serving")
        port = int(re.search(r"modbus: serving [\d.]+:(\d+)", self.program.stderr()).group(1))
        self.client = ModbusTcpClient(address, port=port, timeout=5, retries=0)
        test.assertTrue(self.client.connect())
        test.addCleanup(self.client.close)
        eventually(lambda: ok(self.client.read_input_registers(0, 28, slave=1)).registers[10] == 12,
                   "all 12 nodes present")

    def holding(self, address, count):
        regs = []
        while count > 0:
            n = min(count, 125)
            regs += ok(self.client.read_holding_registers(address, n, slave=1)).registers
            address, count = address + n, count - n
        return regs


class SunSpecWalkTest(unittest.TestCase):
    def walk(self, gw, base):
        """Model id -> (its first register, its registers from ID on), as a client finds them."""
        self.assertEqual(gw.holding(base, 2), [0x5375, 0x6E53])
        at, models = base + 2, {}
        while True:
            mid, length = gw.holding(at, 2)
            if mid == 0xFFFF:
                self.assertEqual(length, 0)
                return models
            models[mid] = (at, gw.holding(at, 2 + length))
            at += 2 + length

    def check_models(self, gw, base):
        defs, docs = definitions(), documented()
        models = self.walk(gw, base)
        self.assertEqual(list(models), [1, 701, 702, 704, 713, 802])
        for mid, (start, regs) in models.items():
            points = defs[mid]
            with self.subTest(model=mid):
                self.assertEqual(len(regs), sum(p["size"] for p in points))
                self.assertEqual(regs[1], len(regs) - 2)
            for p in points:
                got = regs[p["offset"]:p["offset"] + p["size"]]
                doc = docs[mid][p["name"]]
                with self.subTest(model=mid, point=p["name"]):
                    self.assertEqual((doc["offset"], doc["size"], doc["type"]), (p["offset"], p["size"], p["type"]))
                    if not doc["implemented"]:
                        self.assertEqual(value(got), NOT_IMPLEMENTED[p["type"]])
                    elif p["type"] != "string" and "not implemented" not in doc["meaning"]:
                        self.assertNotEqual(value(got), NOT_IMPLEMENTED[p["type"]])
                    if doc["implemented"] and value(got) != NOT_IMPLEMENTED[p["type"]]:
                        self.assertIsNone(type_fault(p, got, points))
                    # No point of the view is writable, R or RW in the definition,
                    # but 704's controls (SunSpecControlTest), and no point half written.
                    if doc["access"] == "ro" or p["size"] > 1:
                        self.assertEqual(exception_code(gw.client.write_register(start + p["offset"], got[0],
                                                                                 slave=1)), ILLEGAL_ADDRESS)
        return {mid: {p["name"]: regs[p["offset"]:p["offset"] + p["size"]] for p in defs[mid]}
                for mid, (start, regs) in models.items()}

    def test_walk_at_the_default_base(self):
        gw = Gateway(self, "127.0.51.20")
        m = self.check_models(gw, 40000)
        common = m[1]
        self.assertEqual(text(common["Mn"]), "VEXA Fieldbus Developers")
        self.assertEqual(text(common["Md"]), "vexa-link")
        self.assertEqual(text(common["SN"]), "station")
        self.assertRegex(text(common["Vr"]), r"^\d+\.\d+\.\d+\+")
        self.assertEqual(common["DA"], [1])

        # 701 is the station: the sum over the PCC meters (the two PCCs'
        # EAUs, blocks 0..3), scaled as the native map's floats of the same
        # picture... read one after the other, so compare with the picture's
        # own resolution.
        ac = m[701]
        w_sf, v_sf, hz_sf = sf(ac["W_SF"][0]), sf(ac["V_SF"][0]), sf(ac["Hz_SF"][0])
        self.assertEqual((w_sf, v_sf, hz_sf), (3, 0, -3))   # 8000 kW, 10 kV rated
        self.assertEqual(ac["ACType"], [2])
        eaus = [ok(gw.client.read_input_registers(EAU_BASE + i * 32, 32, slave=1)).registers for i in range(4)]
        self.assertEqual([e[0] for e in eaus], [1, 2, 3, 4])
        eau = eaus[0]
        kw, hz = sum(float_at(e, 14) for e in eaus), float_at(eau, 18)
        ua = sum(float_at(e, 22) for e in eaus) / 4
        self.assertAlmostEqual(s16(ac["W"][0]) * 10 ** w_sf, kw * 1000, delta=0.05 * abs(kw * 1000) + 1000)
        # Off (standby, disconnected) until a master enables the station.
        self.assertEqual((ac["St"], ac["InvSt"], ac["ConnSt"]), ([0], [7], [0]))
        self.assertAlmostEqual(value(ac["Hz"]) * 10 ** hz_sf, hz, delta=0.5)
        self.assertAlmostEqual(ac["VL1"][0] * 10 ** v_sf, ua * 1000, delta=0.05 * ua * 1000 + 1)
        vs = [ac[n][0] for n in ("VL1", "VL2", "VL3")]
        self.assertLessEqual(abs(ac["LNV"][0] - sum(vs) / 3), 1)

        cap = m[702]
        self.assertEqual(cap["WMaxRtg"][0] * 10 ** sf(cap["W_SF"][0]), 8000 * 1000)
        self.assertEqual(cap["VarMaxInjRtg"][0] * 10 ** sf(cap["Var_SF"][0]), 4000 * 1000)
        self.assertEqual(cap["VNomRtg"][0] * 10 ** sf(cap["V_SF"][0]), 10000)

    def test_storage_models(self):
        """713 and 802 from the simulator's battery (32 PCS x 250 kW x 2 h
        at 60 %), the same as the native storage block."""
        gw = Gateway(self, "127.0.51.28")
        m = self.check_models(gw, 40000)
        sto = ok(gw.client.read_input_registers(STORAGE_BASE, 23, slave=1)).registers
        self.assertEqual(sto[S_SOURCE], 1)
        self.assertEqual(value(sto[S_RATED:S_RATED + 2]), 16000 * 1000)
        self.assertEqual(scaled(m[713], "WHRtg", "WH_SF"), 16000 * 1000)
        self.assertEqual(scaled(m[802], "WHRtg", "WHRtg_SF"), 16000 * 1000)
        self.assertAlmostEqual(sto[S_SOC] / 10, 60, delta=0.2)
        self.assertAlmostEqual(scaled(m[713], "SoC", "Pct_SF"), 60, delta=0.2)
        self.assertAlmostEqual(scaled(m[802], "SoC", "SoC_SF"), 60, delta=0.2)
        self.assertEqual((scaled(m[713], "SoH", "Pct_SF"), sto[S_SOH]), (100, 1000))
        # Available to discharge: 60 % down to 5 %, 55 % of 16 MWh.
        self.assertAlmostEqual(scaled(m[713], "WHAvail", "WH_SF"), 0.55 * 16e6, delta=0.01 * 16e6)
        self.assertAlmostEqual(value(sto[S_TO_DISCHARGE:S_TO_DISCHARGE + 2]), 0.55 * 16e6, delta=0.01 * 16e6)
        self.assertAlmostEqual(value(sto[S_TO_CHARGE:S_TO_CHARGE + 2]), 0.38 * 16e6, delta=0.01 * 16e6)
        self.assertEqual((m[713]["Sta"], m[802]["ChaSt"], m[802]["State"]), ([0], [6], [4]))   # ok, holding, standby
        self.assertEqual((m[802]["SoCMin"], m[802]["SoCMax"]), ([50], [980]))

    def test_walk_at_50000(self):
        gw = Gateway(self, "127.0.51.21", "--modbus-sunspec-base", "50000")
        self.check_models(gw, 50000)
        self.assertEqual(exception_code(gw.client.read_holding_registers(40000, 2, slave=1)), ILLEGAL_ADDRESS)


def ctl(name, base=40000):
    """The register of one of model 704's points."""
    with open(os.path.join(ROOT, "docs", "modbus-map.json"), encoding="utf-8") as f:
        model = next(m for m in json.load(f)["sunspec"]["models"] if m["id"] == 704)
    return base + model["start"] + next(p["offset"] for p in model["points"] if p["name"] == name)


class SunSpecControlTest(unittest.TestCase):
    """704's controls onto the station set point and the watchdog, through
    the same checks as the native control block."""

    def setUp(self):
        self.gw = Gateway(self, "127.0.51.26", "--modbus-watchdog", "120")
        self.c = self.gw.client

    def dispatch(self):
        return ok(self.c.read_input_registers(DISPATCH_BASE, 28, slave=1)).registers

    def read(self, name, count):
        return ok(self.c.read_holding_registers(ctl(name), count, slave=1)).registers

    def shares(self):
        return [s16(ok(self.c.read_input_registers(pcs_register(j, k, SET_ACTIVE), 1, slave=1)).registers[0])
                for j in range(8) for k in range(4)]

    def test_set_points_in_force_and_read_back(self):
        c = self.c
        # Before a write: the supervisor's state (enabled, per-PCS, 0 kW).
        self.assertEqual(self.read("WSetEna", 1), [0])
        self.assertEqual(self.read("WSetMod", 1), [1])
        self.assertEqual(self.read("VarSetMod", 1), [4])
        self.assertEqual(s16(self.read("WSet_SF", 1)[0]), 3)
        # WSetEna 1, WSetMod W, WSet 800 kW in one function 16 write: the
        # station enabled, in station mode, the share at every PCS.
        ok(c.write_registers(ctl("WSetEna"), [1, 1] + i32_words(800), slave=1))
        eventually(lambda: self.shares() == [25] * 32, "WSet shared across the PCS")
        b = self.dispatch()
        self.assertEqual((b[D_MODE], i32_at(b, D_STATION_ACTIVE)), (1, 800))
        self.assertEqual(ok(c.read_input_registers(ST_ENABLE, 1, slave=1)).registers, [1])
        eventually(lambda: self.read("WSetEna", 1) == [1] and i32_at(self.read("WSet", 2), 0) == 800,
                   "WSet read back")
        self.assertEqual(self.read("VarSetEna", 1), [1])
        # VarSet likewise, with function 23: the station reactive set point.
        ok(c.readwrite_registers(read_address=ctl("VarSet"), read_count=2, write_address=ctl("VarSet"),
                                 write_registers=i32_words(-320), unit=1))
        eventually(lambda: i32_at(self.dispatch(), D_STATION_ACTIVE + 2) == -320, "VarSet in force")
        eventually(lambda: i32_at(self.read("VarSet", 2), 0) == -320, "VarSet read back")
        self.assertEqual(i32_at(ok(c.read_holding_registers(7, 2, slave=1)).registers, 0), -320)
        # WSetEna 0: the station disabled, every PCS at 0.
        ok(c.write_register(ctl("WSetEna"), 0, slave=1))
        eventually(lambda: self.shares() == [0] * 32, "the station disabled")
        eventually(lambda: self.read("WSetEna", 1) == [0], "WSetEna read back")

    def test_p_and_q_in_one_write_across_704(self):
        """One function 16 over WSetEna..VarSet (offsets 22..39), writing
        back what it read in the points the station does not implement
        (WSetPct, WSetPctRvrt, VarSetPri) and the read-only WSetRvrtRem: one
        request, P and Q in force at one boundary; then 701 is the station."""
        c = self.c
        first, last = ctl("WSetEna"), ctl("VarSet") + 2
        regs = ok(c.read_holding_registers(first, last - first, slave=1)).registers
        at = lambda name: ctl(name) - first
        regs[at("WSetEna")] = regs[at("VarSetEna")] = 1
        regs[at("WSet"):at("WSet") + 2] = i32_words(800)
        regs[at("VarSet"):at("VarSet") + 2] = i32_words(-200)
        ok(c.write_registers(first, regs, slave=1))
        seen = set()

        def both():
            b = self.dispatch()
            seen.add((i32_at(b, D_STATION_ACTIVE), i32_at(b, D_STATION_ACTIVE + 2)))
            return (800, -200) in seen
        eventually(both, "P and Q in force")
        self.assertEqual(seen - {(0, 0), (800, -200)}, set())   # never one without the other
        # Not implemented values are taken as well as the read-back ones.
        regs[at("WSetPct")] = regs[at("WSetPctRvrt")] = 0x8000
        regs[at("VarSetPri")] = 0xFFFF
        ok(c.write_registers(first, regs, slave=1))
        regs[at("WSetPct")] = 10   # but a value of its own is not
        self.assertEqual(exception_code(c.write_registers(first, regs, slave=1)), ILLEGAL_ADDRESS)

        # 701 W is the station: the sum of the PCCs' four meters, about the
        # 800 kW set point, not one meter's quarter.
        def station_w():
            regs701 = self.gw.holding(40000 + 2 + 68, 155)
            return s16(regs701[10]) * 10 ** s16(regs701[116])
        eventually(lambda: abs(station_w() - 800000) <= 20000, "701 W the station's 800 kW")
        meters = [float_at(ok(c.read_input_registers(EAU_BASE + i * 32, 32, slave=1)).registers, 14)
                  for i in range(4)]
        self.assertAlmostEqual(sum(meters) * 1000, station_w(), delta=20000)
        self.assertTrue(all(150 < kw < 250 for kw in meters), meters)

    def test_ramp_limits_the_station_set_point(self):
        """1000 kW/s: the share climbs from 0 to 2000 kW over about 2 s, one
        step per boundary, the dispatch block saying so; 704's WRmp is the
        same limit in percent of WMaxRtg per second; a disable is not ramped."""
        c = self.c
        ramp = lambda: ok(c.read_input_registers(DISPATCH_BASE + 28, 3, slave=1)).registers
        ok(c.write_registers(9, [1000, 0], slave=1))
        eventually(lambda: ramp() == [1000, 0, 0], "the ramp limit in force")
        self.assertEqual(self.read("WRmp", 1), [13])   # 1000 of 8000 kW: 12.5 % per second, rounded
        ok(c.write_registers(0, [1, 1] + i32_words(120000) + [1] + i32_words(2000) + i32_words(0), slave=1))
        samples = []

        def climbed():
            b = ok(c.read_input_registers(DISPATCH_BASE, 31, slave=1)).registers
            samples.append((time.monotonic(), i32_at(b, 8), b[30]))
            return samples[-1][1] == 2000 and b[30] == 0
        eventually(climbed, "the share at 2000 kW")
        self.assertTrue(any(r == 1 and 0 < kw < 2000 for _, kw, r in samples), samples[:5])
        for (t0, kw0, _), (t1, kw1, _) in zip(samples, samples[1:]):
            self.assertLessEqual(kw1 - kw0, 1000 * (t1 - t0) + 150, (t0, kw0, t1, kw1))
        moving = [t for t, kw, _ in samples if 0 < kw < 2000]
        self.assertGreater(moving[-1] - moving[0], 1.0)
        # WRmp 25: 2000 kW/s; read back in both.
        ok(c.write_register(ctl("WRmp"), 25, slave=1))
        eventually(lambda: ramp()[0] == 2000 and self.read("WRmp", 1) == [25], "WRmp in force")
        self.assertEqual(exception_code(c.write_register(ctl("WRmp"), 60000, slave=1)), ILLEGAL_VALUE)
        # A disable: every PCS at 0 at once, no ramp down (no picture in between).
        ok(c.write_register(REG_ENABLE, 0, slave=1))
        seen = []

        def stopped():
            seen.append(i32_at(ok(c.read_input_registers(DISPATCH_BASE, 10, slave=1)).registers, 8))
            return seen[-1] == 0
        eventually(stopped, "the share at 0")
        self.assertEqual(set(seen) - {0, 2000}, set())
        self.assertEqual(self.shares(), [0] * 32)

    def test_function_23_reads_its_own_write(self):
        r = ok(self.c.readwrite_registers(read_address=ctl("WSetEna"), read_count=4, write_address=ctl("WSetEna"),
                                          write_registers=[1, 1, 0, 260], unit=1))
        self.assertEqual(r.registers, [1, 1, 0, 260])

    def test_revert_timer_is_the_watchdog_period(self):
        c = self.c
        self.assertEqual(value(self.read("WSetRvrtTms", 2)), 120)
        ok(c.write_registers(ctl("WSetRvrtTms"), [0, 45], slave=1))
        self.assertEqual(i32_at(self.dispatch(), D_WATCHDOG_MS), 45000)
        self.assertEqual(value(ok(c.read_holding_registers(2, 2, slave=1)).registers), 45000)
        for name in ("WSetRvrtTms", "VarSetRvrtTms"):
            self.assertEqual(value(self.read(name, 2)), 45)
        self.assertTrue(0 < value(self.read("WSetRvrtRem", 2)) <= 45)
        ok(c.write_registers(ctl("WSetRvrt"), [0, 0], slave=1))   # the watchdog's 0: taken

    def test_refused_writes_change_nothing(self):
        c = self.c
        cases = [   # point, values, exception
            ("WSetMod", [0], ILLEGAL_VALUE),                   # W_MAX_PCT: only W
            ("VarSetMod", [1], ILLEGAL_VALUE),                 # VAR_MAX_PCT: only var
            ("WSetRvrt", i32_words(100), ILLEGAL_VALUE),       # the revert value is 0
            ("VarSetRvrt", i32_words(-5), ILLEGAL_VALUE),
            ("WSetEnaRvrt", [1], ILLEGAL_VALUE),
            ("WSetEna", [2], ILLEGAL_VALUE),
            ("WSetRvrtTms", [0, 0], ILLEGAL_VALUE),            # the watchdog needs a period
            ("WSetRvrtTms", [1, 0x5181], ILLEGAL_VALUE),       # 86401 s: beyond a day
            ("VarSetRvrtTms", [0xFFFF, 0xFFFF], ILLEGAL_VALUE), # its milliseconds beyond a uint32
            ("WSet", i32_words(9000), ILLEGAL_VALUE),          # beyond what the PCS can take
            ("WSet", [0], ILLEGAL_ADDRESS),                    # half of an int32
            ("WSetPct", [10], ILLEGAL_ADDRESS),                # not implemented
            ("WSetPct", [0x8000], ILLEGAL_ADDRESS),            # ... and alone: no control written
            ("VarSetPri", [1], ILLEGAL_ADDRESS),
            ("WSetRvrtRem", [0, 5], ILLEGAL_ADDRESS),          # read-only
            ("WSet_SF", [3], ILLEGAL_ADDRESS),
        ]
        controls = ok(c.read_holding_registers(0, 9, slave=1)).registers
        for name, values, code in cases:
            with self.subTest(point=name, values=values):
                self.assertEqual(exception_code(c.write_registers(ctl(name), values, slave=1)), code)
                self.assertEqual(ok(c.read_holding_registers(0, 9, slave=1)).registers, controls)
        self.assertEqual(self.dispatch()[D_MODE], 0)


class SunSpecLinkDownTest(unittest.TestCase):
    def test_set_points_refused_while_the_link_is_not_up(self):
        with open(STATION) as f:
            text = f.read()
        directory = tempfile.mkdtemp(prefix="vexa-ss-")
        self.addCleanup(shutil.rmtree, directory, True)
        path = os.path.join(directory, "station.xml")
        with open(path, "w") as f:
            f.write(text.replace("</station>", '<simulation><fault kind="no-reply" cycles="1-100000" on="data"/>'
                                 "</simulation>\n</station>"))
        p = Program([LINK, "--simulate", "--diagnostics", "/dev/null", "--modbus", "127.0.51.27:0", path])
        self.addCleanup(p.stop)
        p.wait_for(lambda q: "modbus: serving" in q.stderr(), "the gateway serving")
        port = int(re.search(r"modbus: serving [\d.]+:(\d+)", p.stderr()).group(1))
        c = ModbusTcpClient("127.0.51.27", port=port, timeout=5, retries=0)
        self.assertTrue(c.connect())
        self.addCleanup(c.close)
        self.assertNotEqual(ok(c.read_input_registers(ST_LINK_STATE, 1, slave=1)).registers[0], 1)
        self.assertEqual(exception_code(c.write_registers(ctl("WSet"), i32_words(100), slave=1)), LINK_NOT_UP)
        self.assertEqual(exception_code(c.write_registers(ctl("VarSet"), i32_words(10), slave=1)), LINK_NOT_UP)
        # The enable and the revert timer are the EMS's intent: taken.
        ok(c.write_register(ctl("WSetEna"), 1, slave=1))
        ok(c.write_registers(ctl("WSetRvrtTms"), [0, 30], slave=1))


class AddressPlanTest(unittest.TestCase):
    def refused(self, *options):
        p = Program([LINK, "--simulate", "--diagnostics", "/dev/null", "--modbus", "127.0.51.22:0",
                     *options, STATION])
        self.addCleanup(p.stop)
        self.assertNotEqual(p.wait_exit(), 0)
        return p.stderr()

    def test_overlaps_are_refused(self):
        cases = [
            (["--modbus-sunspec-base", "0"], "overlaps the holding registers 0..535"),
            (["--modbus-fc3-mirror", "100"], "overlaps the holding registers 0..535"),
            (["--modbus-fc3-mirror", "38000"], "overlaps the SunSpec view at 40000..40418"),
            (["--modbus-sunspec-base", "65200"], "--modbus-sunspec-base 65200: expected an address"),
        ]
        for options, line in cases:
            with self.subTest(options=options):
                self.assertIn(line, self.refused(*options))

    def test_mirror_reads_the_input_registers_with_function_3(self):
        gw = Gateway(self, "127.0.51.23", "--modbus-fc3-mirror", "10000", "--modbus-sunspec-base", "off")
        # Registers that do not change between two pictures: the block
        # layout, the node addresses.
        for first, count in [(0, 1), (24, 4), (100, 1), (1000, 6), (4071 - 124, 125)]:
            with self.subTest(first=first):
                want = ok(gw.client.read_input_registers(first, count, slave=1)).registers
                got = ok(gw.client.read_holding_registers(10000 + first, count, slave=1)).registers
                if first in (0, 24, 100):
                    self.assertEqual(got, want)
                else:
                    self.assertEqual(got[0], want[0])
        for first, count in [(10000 + 4072 - 1, 2), (600, 1), (40000, 2)]:
            with self.subTest(outside=first):
                self.assertEqual(exception_code(gw.client.read_holding_registers(first, count, slave=1)),
                                 ILLEGAL_ADDRESS)


class WriteReadTest(unittest.TestCase):
    def test_the_write_comes_before_the_read_and_goes_to_the_link(self):
        gw = Gateway(self, "127.0.51.24")
        c = gw.client
        r = ok(c.readwrite_registers(read_address=REG_ENABLE, read_count=1, write_address=REG_ENABLE,
                                     write_registers=[1], unit=1))
        self.assertEqual(r.registers, [1])
        r = ok(c.readwrite_registers(read_address=setpoint(0, 0), read_count=2, write_address=setpoint(0, 0),
                                     write_registers=[40, 10], unit=1))
        self.assertEqual(r.registers, [40, 10])
        sent = lambda: [s16(x) for x in ok(c.read_input_registers(1000 + 8 + 5, 2, slave=1)).registers]
        eventually(lambda: sent() == [40, 10], "the set point applied")
        # The read may come from any function 3 area: the SunSpec marker.
        r = ok(c.readwrite_registers(read_address=40000, read_count=2, write_address=setpoint(0, 1),
                                     write_registers=[5], unit=1))
        self.assertEqual(r.registers, [0x5375, 0x6E53])

    def test_all_or_nothing(self):
        gw = Gateway(self, "127.0.51.25")
        c = gw.client
        cases = [   # read address, write address, values, exception
            (setpoint(0, 0), setpoint(0, 0), [30000], ILLEGAL_VALUE),     # beyond the PCS limit
            (setpoint(0, 0), 2, [1], ILLEGAL_ADDRESS),                    # watchdog_state is read-only
            (600, setpoint(0, 0), [20], ILLEGAL_ADDRESS),                 # the read is outside every area
            (setpoint(0, 0), 40000, [1], ILLEGAL_ADDRESS),                # the marker is not writable
            (setpoint(0, 0), ctl("WSetMod"), [0], ILLEGAL_VALUE),         # 704: only W mode
        ]
        for raddr, waddr, values, code in cases:
            with self.subTest(read=raddr, write=waddr):
                r = c.readwrite_registers(read_address=raddr, read_count=1, write_address=waddr,
                                          write_registers=values, unit=1)
                self.assertEqual(exception_code(r), code)
                self.assertEqual(ok(c.read_holding_registers(setpoint(0, 0), 1, slave=1)).registers, [0])


if __name__ == "__main__":
    unittest.main()
