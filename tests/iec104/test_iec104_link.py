#!/usr/bin/python3
"""vexa-link --simulate --iec104 against the tests' own controlling station
(iec104_client.py): the interrogation answer is the map iec104-map gives
for the same station file, a set point goes through the one command path
to the PCS readback (spontaneous, within the deadband rules, and in the
status document), every refusal of the control direction, the hostile
client against the real program, and tshark over a capture of the session.

    VEXA_LINK=build/bin/vexa-link IEC104_MAP=build/bin/iec104-map \\
        /usr/bin/python3 tests/iec104/test_iec104_link.py [Class]
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "common"), os.path.join(HERE, "..", "tools")]

import iec104_client as c  # noqa: E402
from iec104_client import Connection, CP56Time2a, write_pcap  # noqa: E402
from eventually import eventually  # noqa: E402
from toolharness import Program  # noqa: E402
from test_iec104_codec import tshark_fields, tshark_problems  # noqa: E402

LINK = os.environ.get("VEXA_LINK", "vexa-link")
MAP = os.environ.get("IEC104_MAP", "iec104-map")
CONFIG = os.path.join(HERE, "..", "..", "config")
STATION = os.path.join(CONFIG, "station.xml")
FULL_STATION = os.path.join(CONFIG, "full-station.xml")
HOST = "127.0.0.1"
CA = 1

# CCU 101, PCS 1 (slot 0) of config/station.xml: 8 000 000 + 101 * 100 + slot * 20 + index.
PCS_P_READBACK = 8010102
PCS_P_COMMAND = 8010116
STATION_ENABLE = 210
STATION_P_COMMAND = 200


def the_map(station):
    return json.loads(subprocess.run([MAP, "--json", station], check=True, capture_output=True, text=True).stdout)


class Link:
    """vexa-link --simulate --iec104 on loopback, a port the system picks."""

    def __init__(self, test, *options, station=STATION, listen=HOST):
        self.test = test
        self.status = os.path.join(tempfile.mkdtemp(), "status.json")
        self.program = Program([LINK, "--simulate", "--diagnostics", "/dev/null", "--status", self.status,
                                "--summary", "0.2", "--iec104", listen, "--iec104-port", "0", *options, station])
        test.addCleanup(self.program.stop)
        self.program.wait_for(lambda p: "iec104: serving" in p.stderr(), "the IEC 104 server serving")
        self.port = int(re.search(r"iec104: serving \S+:(\d+),", self.program.stderr()).group(1))

    def connect(self, source=None, start=True, **kw):
        kw.setdefault("t3", 0)
        kw.setdefault("t2", 0.5)
        conn = Connection.open(HOST, self.port, source=source, **kw)
        self.test.addCleanup(conn.close)
        if start:
            conn.startdt()
        return conn

    def document(self):
        try:
            with open(self.status) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def carrying(self, conn):
        """Until the station tells the link carries data (IOA 100)."""
        def up():
            _, data, _ = conn.interrogate(CA, qoi=21)
            return any(o.ioa == 100 and o.value == 1 for a in data for o in a.objects)
        eventually(up, "the link carrying data")


def objects(asdus):
    return [o for a in asdus for o in a.objects]


class MapTest(unittest.TestCase):
    def test_station_interrogation_is_the_map_of_the_full_station(self):
        link = Link(self, station=FULL_STATION)
        conn = link.connect()
        con, data, term = conn.interrogate(CA, timeout=30)
        self.assertFalse(con.negative)
        self.assertEqual(term.cot, c.COT_ACT_TERM)
        kinds = {"float": c.M_ME_NC_1, "single": c.M_SP_NA_1, "double": c.M_DP_NA_1}
        want = [(p["ioa"], kinds[p["kind"]]) for p in the_map(FULL_STATION)["monitor"]]
        got = [(o.ioa, a.type_id) for a in data for o in a.objects]
        self.assertEqual(got, want)
        self.assertEqual({a.cot for a in data}, {c.COT_INROGEN})

    def test_group_interrogation_answers_its_group(self):
        link = Link(self)
        conn = link.connect()
        monitor = the_map(STATION)["monitor"]
        for group in (1, 2, 3, 4):
            with self.subTest(group=group):
                _, data, term = conn.interrogate(CA, qoi=20 + group)
                self.assertEqual(term.cot, c.COT_ACT_TERM)
                self.assertEqual([o.ioa for o in objects(data)], [p["ioa"] for p in monitor if group in p["groups"]])
                self.assertEqual({a.cot for a in data}, {20 + group})

    def test_end_of_initialisation_after_start(self):
        link = Link(self)
        conn = link.connect()
        ei = conn.take(lambda a: a.type_id == c.M_EI_NA_1, what="M_EI_NA_1")
        self.assertEqual(ei.cot, c.COT_INIT)


class SetPointTest(unittest.TestCase):
    def test_a_set_point_reaches_the_readback_spontaneously_and_within_the_deadband_rules(self):
        """power=20 absolute: a 5 kW step of the readback is not spontaneous, a
        further 40 kW one is, with its CP56Time2a; the status document shows it."""
        link = Link(self, "--iec104-deadband", "power=20")
        conn = link.connect()
        link.carrying(conn)
        con, term = conn.command(c.C_SE_NC_1, CA, PCS_P_COMMAND, 5.0)
        self.assertFalse(con.negative, con)
        self.assertEqual(term.cot, c.COT_ACT_TERM)
        eventually(lambda: (link.document() or {}).get("ccu", [{}])[0].get("pcs", [{}])[0].get("raw", {})
                   .get("readback_active_power_settings") == 5, "the readback 5 in the status document")
        t0 = time.time()
        con, term = conn.command(c.C_SE_TC_1, CA, PCS_P_COMMAND, 45.0)
        self.assertFalse(con.negative, con)
        got = conn.events(until=lambda g: any(o.ioa == PCS_P_READBACK for o in objects(g)), timeout=10)
        readback = [(a, o) for a in got for o in a.objects if o.ioa == PCS_P_READBACK]
        self.assertEqual([o.value for _, o in readback], [45.0], "only the step beyond the deadband")
        a, o = readback[0]
        self.assertEqual(a.type_id, c.M_ME_TF_1)
        self.assertEqual(o.quality & 0xC0, 0)
        self.assertLess(abs(o.time.to_unix() - t0), 5.0)
        _, data, _ = conn.interrogate(CA, qoi=23)
        self.assertIn(45.0, [o.value for o in objects(data) if o.ioa == PCS_P_READBACK])

    def test_select_before_operate_then_the_station_enable(self):
        link = Link(self)
        conn = link.connect()
        link.carrying(conn)
        sel, ex, term = conn.select_execute(c.C_SC_NA_1, CA, STATION_ENABLE, 0)
        self.assertFalse(sel.negative or ex.negative)
        self.assertEqual(term.cot, c.COT_ACT_TERM)
        # Applied at a cycle boundary; the next snapshot's picture shows it.
        eventually(lambda: [o.value for o in objects(conn.interrogate(CA, qoi=21)[1]) if o.ioa == 101] == [0],
                   "the station enable 0 in the answer to group 1")


class RefusalTest(unittest.TestCase):
    def test_refusals_get_a_negative_act_con(self):
        link = Link(self, "--iec104-command-age", "2000")
        conn = link.connect()
        link.carrying(conn)
        old = CP56Time2a.from_unix(time.time() - 60)
        cases = [
            ("out of limits", dict(type_id=c.C_SE_NC_1, ioa=PCS_P_COMMAND, value=30000.0), c.COT_ACT_CON),
            ("not whole", dict(type_id=c.C_SE_NC_1, ioa=PCS_P_COMMAND, value=2.5), c.COT_ACT_CON),
            ("old time tag", dict(type_id=c.C_SE_TC_1, ioa=PCS_P_COMMAND, value=1.0, tag=old), c.COT_ACT_CON),
            ("station P outside station mode", dict(type_id=c.C_SE_NC_1, ioa=STATION_P_COMMAND, value=1.0),
             c.COT_ACT_CON),
            ("unknown IOA", dict(type_id=c.C_SE_NC_1, ioa=4242, value=1.0), c.COT_UNKNOWN_IOA),
            ("a single command to a set point", dict(type_id=c.C_SC_NA_1, ioa=PCS_P_COMMAND, value=1),
             c.COT_UNKNOWN_IOA),
        ]
        for what, kw, cot in cases:
            with self.subTest(what):
                con, term = conn.command(ca=CA, **kw)
                self.assertTrue(con.negative, con)
                self.assertEqual(con.cot, cot)
                self.assertIsNone(term)
        eventually(lambda: "iec104: refused" in link.program.stderr(), "the refusal event")

    def test_a_client_that_may_not_command(self):
        link = Link(self, "--iec104-command-allow", "127.0.0.2")
        conn = link.connect()
        link.carrying(conn)
        con, _ = conn.command(c.C_SE_NC_1, CA, PCS_P_COMMAND, 5.0)
        self.assertTrue(con.negative)
        self.assertEqual(con.cot, c.COT_ACT_CON)
        allowed = link.connect(source="127.0.0.2")
        con, term = allowed.command(c.C_SE_NC_1, CA, PCS_P_COMMAND, 5.0)
        self.assertFalse(con.negative)

    def test_link_down_set_points_are_refused_and_values_invalid(self):
        link = Link(self, "--fault", "no-reply=1@data")
        conn = link.connect()
        con, _ = conn.command(c.C_SE_NC_1, CA, PCS_P_COMMAND, 5.0)
        self.assertTrue(con.negative)
        _, data, _ = conn.interrogate(CA, qoi=23)
        self.assertTrue(all(o.quality & 0x80 for o in objects(data)), "IV on every PCS value")


class HostileTest(unittest.TestCase):
    def test_another_groups_clients_cannot_lock_out_the_dispatch_centre(self):
        link = Link(self, "--iec104-allow", "127.0.0.0/8", "--iec104-group", "127.0.0.1",
                    "--iec104-group", "127.0.9.0/24")
        held = []
        for i in range(24):
            try:
                held.append(link.connect(source=f"127.0.9.{1 + i % 12}", start=False))
            except (OSError, AssertionError):
                pass
        dispatch = link.connect()
        con, data, term = dispatch.interrogate(CA)
        self.assertEqual(term.cot, c.COT_ACT_TERM)
        eventually(lambda: "iec104: refused" in link.program.stderr(), "the refused connections told")


class CountersTest(unittest.TestCase):
    def test_the_counters_in_the_status_document_prometheus_and_the_events(self):
        prom = os.path.join(tempfile.mkdtemp(), "vexa.prom")
        link = Link(self, "--metrics-file", prom)
        conn = link.connect()
        conn.interrogate(CA)
        conn.command(c.C_SE_NC_1, CA, 4242, 1.0)  # 47
        conn.clock_sync(CA, CP56Time2a.from_unix(time.time() + 3600))

        def block():
            b = (link.document() or {}).get("iec104") or {}
            return b if b.get("interrogations") == 1 and b.get("clockSyncs") == 1 else None
        b = eventually(block, "the iec104 block with the interrogation and the clock sync")
        self.assertEqual((b["connectionsOpen"], b["groups"], b["groupsActive"]), (1, 1, 1))
        self.assertEqual(b["activeConnectionA"], 1)
        self.assertEqual(b["refusedUnknown"], 1)
        self.assertGreater(b["iFramesOut"], 1)

        def exposed():
            try:
                with open(prom) as f:
                    text = f.read()
            except OSError:
                return None
            m = re.search(r"^vexa_iec104_interrogations_total (\d+)$", text, re.M)
            return text if m and m.group(1) == "1" else None
        text = eventually(exposed, "vexa_iec104_interrogations_total 1 in the metrics file")
        self.assertRegex(text, r"(?m)^vexa_iec104_connections_open 1$")
        err = eventually(lambda: re.search(r"iec104: clock synchronisation: the client's time minus ours (\d+) ms",
                                           link.program.stderr()), "the clock offset told")
        self.assertLess(abs(int(err.group(1)) - 3600000), 5000)
        self.assertRegex(link.program.stderr(), r"iec104: connected: connection 1 from 127\.0\.0\.1 group 1")
        self.assertRegex(link.program.stderr(), r"iec104: startdt: connection 1")


class OptionsTest(unittest.TestCase):
    CASES = [
        ("not the unit's setting", ["--iec104", "127.0.0.1", "--iec104-check-address"],
         r"127\.0\.0\.1 is not unit 0's address on network A \(the station file's setting 2571: x\.x\.10\.11\)"),
        ("network B's setting", ["--iec104", "127.0.10.11,127.0.10.11", "--iec104-check-address"],
         r"127\.0\.10\.11 is not unit 0's address on network B \(the station file's setting 5131: x\.x\.20\.11\)"),
        ("the setting, not the host's", ["--iec104", "127.0.10.12", "--unit", "1", "--iec104-check-address"],
         r"127\.0\.10\.12 is not an address of this host"),
        ("IPv6", ["--iec104", "::1", "--iec104-check-address"], r"::1 is not an IPv4 address"),
        ("three addresses", ["--iec104", "127.0.0.1,127.0.0.2,127.0.0.3"], r"at most two addresses"),
        ("w above k", ["--iec104", "127.0.0.1", "--iec104-k", "4", "--iec104-w", "5"], r"--iec104-w must not be above"),
        ("without --iec104", ["--iec104-ca", "7"], r"need --iec104"),
    ]

    def test_refused_with_one_line(self):
        for what, options, line in self.CASES:
            with self.subTest(what):
                p = Program([LINK, "--simulate", "--diagnostics", "/dev/null", "--cycles", "5", *options, STATION])
                self.addCleanup(p.stop)
                self.assertNotEqual(p.wait_exit(), 0)
                self.assertRegex(p.stderr(), line)


# The control step's points and commands (iec104_map.h).
REMOTE_POINT = 106
FFR_RUNTIME = 120
FFR_TESTING = 124
FFR_ENABLE = 212
FFR_WAVE = 216
# config/station.xml's DIs (docs/grid-functions.md): 1 remote/local (EAU 1
# di_1), 2 station control, 3 ffr, 4 fvr, 5 fpu; closed from the start.
SWITCHES = "".join('<di eau="%d" input="%d" at="0" value="1"/>' % d for d in ((1, 1), (1, 2), (2, 1), (2, 2), (3, 1)))


def control_station(test, simulation):
    """config/station.xml with a <simulation> section, in a temp dir."""
    with open(STATION) as f:
        text = f.read()
    d = tempfile.mkdtemp(prefix="vexa-iec104-")
    test.addCleanup(subprocess.run, ["rm", "-rf", d])
    path = os.path.join(d, "station.xml")
    with open(path, "w") as f:
        f.write(text.replace("</station>",
                             '<simulation seed="3" noise="0">' + simulation + "</simulation>\n</station>"))
    return path


def point(conn, ioa, group=21):
    _, data, _ = conn.interrogate(CA, qoi=group)
    return next(o for o in objects(data) if o.ioa == ioa)


class ControlStepTest(unittest.TestCase):
    """vexa-link --control: the remote/local switch, the runtime enables
    and the wave tests through single commands, the function states as
    single points."""

    def test_local_refuses_every_command_with_a_negative_confirmation(self):
        link = Link(self, "--control", station=control_station(self, ""))  # DI 1 open: local
        conn = link.connect()
        link.carrying(conn)
        eventually(lambda: point(conn, REMOTE_POINT).value == 0, "the switch at local")
        for what, type_id, ioa, value in [("a PCS set point", c.C_SE_NC_1, PCS_P_COMMAND, 5.0),
                                          ("the station enable", c.C_SC_NA_1, STATION_ENABLE, 1),
                                          ("a runtime enable", c.C_SC_NA_1, FFR_ENABLE, 0),
                                          ("a wave test", c.C_SC_TA_1, FFR_WAVE, 1)]:
            with self.subTest(what):
                con, term = conn.command(type_id, CA, ioa, value)
                self.assertTrue(con.negative, con)
                self.assertEqual(con.cot, c.COT_ACT_CON)
                self.assertIsNone(term)

    def test_the_runtime_enable_and_a_wave_test_by_single_commands(self):
        link = Link(self, "--control", station=control_station(self, SWITCHES))
        conn = link.connect()
        link.carrying(conn)
        eventually(lambda: point(conn, REMOTE_POINT).value == 1, "the switch at remote")

        def runtime():
            return (link.document() or {}).get("control", {}).get("functions", {}).get("ffr", {}).get("runtimeEnable")
        for value in (0, 1):
            with self.subTest(ffr_enable=value):
                con, term = conn.command(c.C_SC_NA_1, CA, FFR_ENABLE, value)
                self.assertFalse(con.negative, con)
                self.assertEqual(term.cot, c.COT_ACT_TERM)
                eventually(lambda: runtime() == bool(value), "ffr's runtime enable in the status document")
                eventually(lambda: point(conn, FFR_RUNTIME).value == value, "IOA 120 the runtime enable")
        conn.events(timeout=0.5)  # what came so far
        # The wave test started: ffr's state goes to testing, spontaneously.
        con, term = conn.command(c.C_SC_TA_1, CA, FFR_WAVE, 1)
        self.assertFalse(con.negative, con)
        self.assertEqual(term.cot, c.COT_ACT_TERM)
        got = conn.events(until=lambda g: any(o.ioa == FFR_TESTING and o.value == 1 for o in objects(g)), timeout=10)
        testing = [(a, o) for a in got for o in a.objects if o.ioa == FFR_TESTING]
        self.assertEqual(testing[-1][0].type_id, c.M_SP_TB_1)
        eventually(lambda: (link.document() or {}).get("control", {}).get("functions", {}).get("ffr", {})
                   .get("state") == "testing", "ffr testing in the status document")
        # Stopped: back out of testing.
        con, term = conn.command(c.C_SC_NA_1, CA, FFR_WAVE, 0)
        self.assertFalse(con.negative, con)
        conn.events(until=lambda g: any(o.ioa == FFR_TESTING and o.value == 0 for o in objects(g)), timeout=10)


class CaptureTest(unittest.TestCase):
    def test_tshark_decodes_a_session_with_the_program(self):
        link = Link(self)
        conn = link.connect()
        link.carrying(conn)
        conn.testfr()
        conn.interrogate(CA)
        conn.clock_sync(CA)
        conn.command(c.C_SE_NC_1, CA, PCS_P_COMMAND, 7.0)
        conn.command(c.C_SE_TC_1, CA, PCS_P_COMMAND, 30000.0)
        conn.select_execute(c.C_SC_NA_1, CA, STATION_ENABLE, 1)
        conn.events(until=lambda g: any(o.ioa == PCS_P_READBACK for o in objects(g)), timeout=10)
        conn.stopdt()
        conn.close()
        with tempfile.TemporaryDirectory() as d:
            pcap = os.path.join(d, "session.pcap")
            write_pcap(pcap, [conn])
            rows = [r for r in tshark_fields(pcap, link.port, "iec60870_104.type", "iec60870_asdu.typeid") if r[0]]
            self.assertEqual(len(rows), len(conn.log))
            kinds = {int(r[1]) for r in rows if r[1]}
            self.assertLessEqual({c.M_ME_NC_1, c.M_SP_NA_1, c.M_DP_NA_1, c.M_ME_TF_1, c.C_SE_NC_1, c.C_SE_TC_1,
                                  c.C_SC_NA_1, c.C_IC_NA_1, c.C_CS_NA_1, c.M_EI_NA_1}, kinds)
            self.assertEqual(tshark_problems(pcap, link.port), [])


if __name__ == "__main__":
    unittest.main()
