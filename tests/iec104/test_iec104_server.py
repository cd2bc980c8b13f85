#!/usr/bin/python3
"""The IEC 60870-5-104 controlled station (the iec104 library, as the test
server iec104_serve runs it) against the tests' own controlling station
(iec104_client.py): the frame layer's k/w, t1 and t3, every refusal cause,
select-before-operate and its timeout, interrogation, a switchover in a
redundancy group while events flow, malformed frames, a hostile client, and
tshark's dissector over a capture of a whole session.

Each test starts iec104_serve on a loopback port the system chooses, waits
for its readiness line with a bound, and stops it by its process id. The
timers are short (1 s, the standard's minimum, where a test waits for one).

    IEC104_SERVE=build/bin/iec104_serve /usr/bin/python3 test_iec104_server.py [Class]
"""

import os
import re
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "common"), os.path.join(HERE, "..", "tools")]

import iec104_client as c  # noqa: E402
from iec104_client import Connection, CP56Time2a, write_pcap  # noqa: E402
from eventually import WAIT, eventually  # noqa: E402
from toolharness import Program  # noqa: E402
from test_iec104_codec import tshark_fields, tshark_problems  # noqa: E402

SERVE = os.environ.get("IEC104_SERVE", "iec104_serve")
HOST = "127.0.0.1"
CA = 1
READY = re.compile(r"^listening 0 \S+ (\d+)$", re.M)

# The station's point table (iec104_serve.cpp): IOA -> (interrogation type, value, group).
POINTS = {**{1001 + i: (c.M_ME_NC_1, 100.0 + i, 1) for i in range(8)},
          **{2001 + i: (c.M_SP_NA_1, i % 2, 2) for i in range(4)},
          3001: (c.M_DP_NA_1, 2, 2), 3002: (c.M_DP_NA_1, 1, 3)}


class Serve:
    """iec104_serve started with these options, its standard input a pipe
    for its commands, its output collected; stopped by its own pid."""

    def __init__(self, test, *options, listen=f"{HOST}:0"):
        self.test = test
        self.program = Program([SERVE, "--listen", listen, *options], stdin=True)
        test.addCleanup(self.stop)
        self.program.wait_for(lambda p: re.search(r"^ready$", p.stdout(), re.M), "the server's ready line")
        self.port = int(READY.search(self.program.stdout()).group(1))

    def stop(self):
        if self.program.proc.poll() is None:
            self.program.proc.terminate()
            self.test.assertEqual(self.program.wait_exit(WAIT), 0, self.program.stderr()[-600:])

    def tell(self, line):
        self.program.proc.stdin.write((line + "\n").encode())
        self.program.proc.stdin.flush()

    def counters(self):
        """The counters line it prints in answer to `counters`, as a dict."""
        before = self.program.stdout().count("\ncounters ")
        self.tell("counters")
        self.program.wait_for(lambda p: p.stdout().count("\ncounters ") > before, "the counters line")
        last = self.program.stdout().rsplit("\ncounters ", 1)[1].split("\n", 1)[0]
        return {k: v for k, v in (kv.split("=", 1) for kv in last.split())}

    def events(self, kind):
        return re.findall(rf"^event {kind} .*$", self.program.stdout(), re.M)

    def connect(self, source=None, start=True, **kw):
        """A controlling station's connection, started unless start=False. Its
        own t3 is off and its t1 long unless given, so that the server's timers
        are the ones that show; it acknowledges within half a second."""
        kw.setdefault("t3", 0)
        kw.setdefault("t1", 10)
        kw.setdefault("t2", 0.5)  # within the station's t1 of 2 s
        conn = Connection.open(HOST, self.port, source=source, **kw)
        self.test.addCleanup(conn.close)
        if start:
            conn.startdt()
        return conn


def values(asdus, ioa):
    """The values of IOA in these ASDUs (or I-frames), in order."""
    return [o.value for a in asdus for o in getattr(a, "asdu", a).objects if o.ioa == ioa]


def i_frames(conn):
    return [f for f in conn.frames if f.kind == "I"]


class WindowTest(unittest.TestCase):
    """k and w: the station stops at k unacknowledged I-frames, resumes after
    an S-frame, and still acknowledges what it receives while blocked."""

    def test_stops_at_k_and_resumes_after_each_s_frame(self):
        serve = Serve(self, "--k", "4", "--w", "3", "--t1", "10", "--t2", "5")
        conn = serve.connect(auto_ack=False)
        conn.drain()  # the end of initialisation, acknowledged below with the rest
        conn.ack()
        # Enough events for several windows, however many go into one ASDU.
        serve.tell("burst 400")
        rounds = []
        while len(values(i_frames(conn), 1002)) < 400:
            before = len(i_frames(conn))
            conn.pump_until(lambda: len(i_frames(conn)) - before >= 4 or
                            len(values(i_frames(conn), 1002)) >= 400, "the next window of I-frames")
            conn.pump(0.3)
            rounds.append(len(i_frames(conn)) - before)
            conn.ack()
            self.assertLess(len(rounds), 120)
        self.assertGreaterEqual(len(rounds), 3, "400 events in fewer than 9 I-frames")
        self.assertEqual(rounds[:-1], [4] * (len(rounds) - 1), "I-frames sent per acknowledgement")
        self.assertLessEqual(rounds[-1], 4)
        got = values(i_frames(conn), 1002)
        self.assertEqual(got, [got[0] + i for i in range(400)])

    def test_blocked_at_k_it_still_acknowledges_within_t2(self):
        serve = Serve(self, "--k", "2", "--w", "2", "--t2", "1", "--t1", "10")
        conn = serve.connect(auto_ack=False)
        conn.drain()
        conn.ack()
        serve.tell("burst 400")
        conn.pump_until(lambda: len(conn.inbox) >= 2, "2 I-frames")
        conn.send_asdu(Asdu_cs())
        start = time.monotonic()
        conn.pump_until(lambda: conn.acked_by_peer == conn.vs, "the station's acknowledgement of our frame")
        self.assertLess(time.monotonic() - start, 2.5)
        self.assertEqual(len(conn.inbox), 2, "I-frames past k unacknowledged")

    def test_acknowledges_after_w_frames_well_before_t2(self):
        serve = Serve(self, "--w", "2", "--t2", "20", "--t1", "30")
        conn = serve.connect(k=12)
        conn.drain()
        for _ in range(2):
            conn.send_asdu(Asdu_cs())
        conn.pump_until(lambda: conn.acked_by_peer == 2, "an acknowledgement of 2 frames", timeout=3)


def Asdu_cs(ca=CA):
    return c.Asdu(c.C_CS_NA_1, c.COT_ACT, ca, [c.InfoObject(0, time=CP56Time2a.from_unix(time.time()))])


class TimerTest(unittest.TestCase):
    def test_t1_an_unacknowledged_i_frame_closes_the_connection(self):
        serve = Serve(self, "--t1", "2", "--t2", "1")
        conn = serve.connect(auto_ack=False)
        conn.pump_until(lambda: i_frames(conn), "the end of initialisation")
        took = conn.wait_closed(5)
        self.assertGreater(took, 0.5)
        # The close reaches us before the station's line about it: asked again within a bound.
        eventually(lambda: any("reason=" in e for e in serve.events("protocol-error")), "the protocol-error event")
        eventually(lambda: serve.counters().get("error_t1") == "1", "error_t1 counted")
        serve.connect().testfr()  # and the next connection works

    def test_t1_an_unanswered_testfr_closes_the_connection(self):
        serve = Serve(self, "--t1", "2", "--t2", "1", "--t3", "1")
        conn = serve.connect(start=False, answer_testfr=False)
        conn.expect_u(c.TESTFR_ACT, timeout=4)
        seen = conn.u_received[-1][0]
        conn.wait_closed(4)
        self.assertGreater(conn.closed_at - seen, 0.5)

    def test_t3_testfr_act_after_an_idle_t3_and_not_while_frames_come(self):
        serve = Serve(self, "--t3", "1", "--t1", "2", "--t2", "1")
        conn = serve.connect()
        conn.drain()
        # Our TESTFR act every 0.4 s restarts its t3: no TESTFR act of its own.
        mark = len(conn.u_received)
        for _ in range(5):
            conn.testfr()
            conn.pump(0.4)
        self.assertNotIn(c.TESTFR_ACT, [f for _, f in conn.u_received[mark:]])
        last_tx = max(t for t, d, _ in conn.log if d == "tx")
        conn.expect_u(c.TESTFR_ACT, timeout=4, since=len(conn.u_received))
        testfr_rx = [t for t, d, f in conn.log if d == "rx" and f == c.u_frame(c.TESTFR_ACT)][-1]
        self.assertGreater(testfr_rx - last_tx, 0.9, "t3 counted from our last frame")
        conn.pump(1.5)  # answered: the connection stays
        self.assertFalse(conn.closed)

    def test_testfr_is_answered_before_startdt_and_no_i_frame_comes(self):
        serve = Serve(self)
        conn = serve.connect(start=False)
        conn.testfr()
        serve.tell("burst 3")
        conn.pump(0.5)
        self.assertEqual(i_frames(conn), [])


# (what, options, ASDU octets or Asdu, expected type, cause, negative)
def refusal_cases():
    tag_old = CP56Time2a.from_unix(time.time() - 60)
    return [
        ("unknown type: C_SE_NA_1 (48) to a set point", "30 01 06 00 01 00 8a 13 00 00 40 00", 48, 44, True),
        ("unknown cause: a single command with COT 3", c.asdu(c.C_SC_NA_1, c.COT_SPONTANEOUS, CA, 5001, 1),
         c.C_SC_NA_1, 45, True),
        ("unknown common address", c.asdu(c.C_SC_NA_1, c.COT_ACT, CA + 6, 5001, 1), c.C_SC_NA_1, 46, True),
        ("unknown common address of an interrogation", c.asdu(c.C_IC_NA_1, c.COT_ACT, CA + 6, 0, 20),
         c.C_IC_NA_1, 46, True),
        ("unknown IOA", c.asdu(c.C_SC_NA_1, c.COT_ACT, CA, 5999, 1), c.C_SC_NA_1, 47, True),
        ("set point outside limits", c.asdu(c.C_SE_NC_1, c.COT_ACT, CA, 5002, 5000.0), c.C_SE_NC_1, 7, True),
        ("station in local", c.asdu(c.C_SE_NC_1, c.COT_ACT, CA, 5003, 10.0), c.C_SE_NC_1, 7, True),
        ("link down", c.asdu(c.C_SE_NC_1, c.COT_ACT, CA, 5004, 10.0), c.C_SE_NC_1, 7, True),
        ("time tag older than the allowed age",
         c.asdu(c.C_SE_TC_1, c.COT_ACT, CA, 5002, 10.0, time=tag_old), c.C_SE_TC_1, 7, True),
        ("the wrong type for a known IOA", c.asdu(c.C_SE_NC_1, c.COT_ACT, CA, 5001, 1.0), c.C_SE_NC_1, 7, True),
    ]


class RefusalTest(unittest.TestCase):
    def test_every_refusal_mirrors_the_asdu_with_its_cause(self):
        serve = Serve(self, "--max-command-age", "10000")
        conn = serve.connect()
        conn.drain()
        for what, request, type_id, cot, negative in refusal_cases():
            with self.subTest(what):
                octets = bytes.fromhex(request) if isinstance(request, str) else c.encode_asdu(request)
                conn.send_asdu(octets)
                got = conn.take(lambda a: a.type_id == type_id, what=what)
                self.assertEqual((got.cot, got.negative), (cot, negative), str(got))
                # Mirrored: the same type, CA and information object octets.
                self.assertEqual(got.raw[4:], octets[4:], got.raw.hex(" "))
                self.assertEqual(got.raw[0], octets[0])
        conn.pump(0.3)
        self.assertEqual([a for a in conn.inbox if a.cot == c.COT_ACT_TERM], [], "ACT_TERM after a refusal")
        refused = serve.counters()
        for kind in ("unknown-type", "unknown-cause", "unknown-common-address", "unknown-ioa", "out-of-limits",
                     "local", "link-down", "time-tag"):
            self.assertNotEqual(refused.get(f"refused_{kind}", "0"), "0", kind)

    def test_a_client_that_may_not_command_gets_a_negative_act_con(self):
        serve = Serve(self, "--command-allow", "127.0.0.2")
        conn = serve.connect()
        con, term = conn.command(c.C_SC_NA_1, CA, 5001, 1)
        self.assertEqual((con.cot, con.negative, term), (c.COT_ACT_CON, True, None))
        allowed = serve.connect(source="127.0.0.2")
        con, term = allowed.command(c.C_SC_NA_1, CA, 5001, 1)
        self.assertEqual((con.cot, con.negative, term.cot), (c.COT_ACT_CON, False, c.COT_ACT_TERM))

    def test_a_set_point_is_confirmed_terminated_and_read_back(self):
        serve = Serve(self)
        conn = serve.connect()
        conn.drain()
        for type_id in (c.C_SE_NC_1, c.C_SE_TC_1):
            with self.subTest(type_id=type_id):
                con, term = conn.command(type_id, CA, 5002, -125.5)
                self.assertEqual((con.cot, con.negative, con.obj.value), (c.COT_ACT_CON, False, -125.5))
                self.assertEqual((term.cot, term.negative), (c.COT_ACT_TERM, False))
                back = conn.events(until=lambda got: values(got, 1001))
                self.assertEqual(values(back, 1001), [-125.5])
                self.assertIn(back[0].type_id, (c.M_ME_TF_1, c.M_ME_NC_1))
                conn.command(type_id, CA, 5002, 0.0)
                conn.events(until=lambda got: values(got, 1001))


class SelectTest(unittest.TestCase):
    def test_select_then_execute_within_the_select_timeout(self):
        serve = Serve(self, "--select-timeout", "1000", "--require-select")
        conn = serve.connect()
        conn.drain()
        sel, con, term = conn.select_execute(c.C_SC_NA_1, CA, 5001, 1)
        self.assertEqual((sel.cot, sel.negative, sel.obj.select), (c.COT_ACT_CON, False, True))
        self.assertEqual((con.cot, con.negative, con.obj.select), (c.COT_ACT_CON, False, False))
        self.assertEqual(term.cot, c.COT_ACT_TERM)
        self.assertEqual(values(conn.events(until=lambda got: values(got, 2001)), 2001), [1])

    def test_an_execute_after_the_select_timeout_is_refused(self):
        serve = Serve(self, "--select-timeout", "1000")
        conn = serve.connect()
        sel, _ = conn.command(c.C_SE_NC_1, CA, 5002, 42.0, select=True)
        self.assertFalse(sel.negative)
        conn.pump(1.5)
        con, term = conn.command(c.C_SE_NC_1, CA, 5002, 42.0)
        self.assertEqual((con.cot, con.negative, term), (c.COT_ACT_CON, True, None))
        self.assertNotEqual(serve.counters().get("refused_not-selected", "0"), "0")

    def test_direct_execute_is_refused_when_select_is_required(self):
        serve = Serve(self, "--require-select")
        conn = serve.connect()
        con, term = conn.command(c.C_SE_NC_1, CA, 5002, 42.0)
        self.assertEqual((con.cot, con.negative, term), (c.COT_ACT_CON, True, None))


class InterrogationTest(unittest.TestCase):
    def test_station_interrogation_act_con_all_points_act_term(self):
        serve = Serve(self)
        conn = serve.connect()
        con, data, term = conn.interrogate(CA)
        for a, cot in ((con, c.COT_ACT_CON), (term, c.COT_ACT_TERM)):
            self.assertEqual((a.type_id, a.cot, a.negative, a.ca, a.obj.ioa, a.obj.value),
                             (c.C_IC_NA_1, cot, False, CA, 0, 20))
        got = {o.ioa: (a.type_id, o.value, o.quality) for a in data for o in a.objects}
        self.assertEqual(got, {ioa: (t, v, 0) for ioa, (t, v, _) in POINTS.items()})
        self.assertEqual({a.cot for a in data}, {c.COT_INROGEN})
        self.assertEqual(sum(len(a.objects) for a in data), len(POINTS), "a point sent twice")
        conn.pump(0.3)
        self.assertEqual([a for a in conn.inbox if a.type_id == c.C_IC_NA_1], [], "a second ACT_CON or ACT_TERM")

    def test_group_interrogation_answers_its_group_with_its_cause(self):
        serve = Serve(self)
        conn = serve.connect()
        for group in (1, 2, 3, 16):
            with self.subTest(group=group):
                con, data, term = conn.interrogate(CA, qoi=20 + group)
                self.assertEqual((con.cot, con.negative, term.cot, term.obj.value),
                                 (c.COT_ACT_CON, False, c.COT_ACT_TERM, 20 + group))
                self.assertEqual(sorted(o.ioa for a in data for o in a.objects),
                                 sorted(ioa for ioa, (_, _, g) in POINTS.items() if g == group))
                self.assertEqual({a.cot for a in data} | {20 + group}, {20 + group})

    def test_end_of_initialisation_after_start_and_after_a_reset(self):
        serve = Serve(self)
        conn = serve.connect()
        ei = conn.take(lambda a: a.type_id == c.M_EI_NA_1, what="M_EI_NA_1 after start")
        self.assertEqual((ei.cot, ei.obj.ioa, ei.obj.value & 0x7F), (c.COT_INIT, 0, 0))
        serve.tell("reset")
        ei = conn.take(lambda a: a.type_id == c.M_EI_NA_1, what="M_EI_NA_1 after a reset")
        self.assertEqual((ei.cot, ei.obj.value & 0x7F), (c.COT_INIT, 2))

    def test_clock_synchronisation_is_confirmed_with_the_station_time_and_its_offset_reported(self):
        serve = Serve(self)
        conn = serve.connect()
        con = conn.clock_sync(CA, time.time() - 3600)
        self.assertEqual((con.cot, con.negative), (c.COT_ACT_CON, False))
        self.assertLess(abs(con.obj.time.to_unix() - time.time()), 5, "ACT_CON carries the station's time")
        counters = serve.counters()
        self.assertEqual(counters["clock_syncs"], "1")
        self.assertLess(abs(abs(int(counters["clock_offset_ms"])) - 3600000), 5000, counters["clock_offset_ms"])


class RedundancyTest(unittest.TestCase):
    def test_switchover_within_a_group_while_events_flow_loses_and_repeats_none(self):
        """IOA 1003 steps by 0.5 every 20 ms; a switches over to b (STOPDT on
        a, then STARTDT on b) in the middle of it."""
        serve = Serve(self, "--change-every", "20")
        a = serve.connect()
        b = serve.connect(start=False)  # standby: TESTFR only
        a.pump_until(lambda: len(values(i_frames(a), 1003)) >= 20, "20 changes on a")
        a.stopdt()
        a.pump(0.3)
        on_a = values([f for f in i_frames(a) if f.asdu.cot == c.COT_SPONTANEOUS], 1003)
        b.testfr()
        self.assertEqual(i_frames(b), [], "the standby connection got I-frames")
        # Changes go on meanwhile, queued for the group.
        eventually(lambda: int(serve.counters()["g0_buffered"]) >= 3, "changes queued for the group")
        b.startdt()
        b.pump_until(lambda: len(values(i_frames(b), 1003)) >= 30, "30 changes on b")
        on_b = values([f for f in i_frames(b) if f.asdu.cot == c.COT_SPONTANEOUS], 1003)
        both = on_a + on_b
        self.assertEqual(both, [both[0] + 0.5 * i for i in range(len(both))], "lost, repeated or reordered events")
        eventually(lambda: serve.events("stopdt") and serve.events("startdt"), "the stopdt and startdt events")

    def test_forced_switchover_while_events_flow_loses_none_and_resends_only_the_unacknowledged(self):
        """STARTDT on the standby b while a is still active: a acknowledges its
        first events, then stops acknowledging; b gets, once each, exactly the
        events a had not acknowledged (with their original time tags, so that
        the dispatch centre can tell them again) and then the new ones."""
        serve = Serve(self, "--change-every", "20")
        a = serve.connect(auto_ack=False)
        b = serve.connect(start=False)
        a.pump_until(lambda: len(values(i_frames(a), 1003)) >= 4, "4 changes on a")
        a.ack()
        acked = len(i_frames(a))
        a.pump_until(lambda: len(i_frames(a)) >= acked + 6, "6 unacknowledged I-frames on a")
        b.startdt()
        b.pump_until(lambda: len(values(i_frames(b), 1003)) >= 30, "30 changes on b")
        a.pump(0.2)
        eventually(lambda: serve.events("switchover"), "the switchover event")

        def spont(frames):
            return [(o.value, o.time.to_unix()) for f in frames if f.asdu.cot == c.COT_SPONTANEOUS
                    for o in f.asdu.objects if o.ioa == 1003]

        on_a, on_b = spont(i_frames(a)), spont(i_frames(b))
        acked_on_a = spont(i_frames(a)[:acked])
        unacked_on_a = on_a[len(acked_on_a):]
        self.assertTrue(unacked_on_a, "a had unacknowledged events at the switchover")
        self.assertEqual(on_b[:len(unacked_on_a)], unacked_on_a,
                         "b starts with a's unacknowledged events, original time tags")
        merged = acked_on_a + on_b
        vals = [v for v, _ in merged]
        self.assertEqual(vals, [vals[0] + 0.5 * i for i in range(len(vals))],
                         "lost, repeated on b or reordered events")

    def test_events_queued_while_no_connection_is_active_arrive_with_their_tags(self):
        serve = Serve(self, "--buffer", "3")
        a = serve.connect()
        a.drain()
        a.ack()  # an unacknowledged end of initialisation would be queued again
        a.close()
        eventually(lambda: serve.counters().get("g0_connections") == "0", "the station seeing the close")
        self.assertEqual(serve.counters()["g0_buffered"], "0")
        t0 = time.time()
        serve.tell("burst 5")
        eventually(lambda: serve.counters().get("g0_buffered") == "3", "3 events buffered")
        b = serve.connect()
        got = b.events(until=lambda g: len(values(g, 1002)) >= 3)
        b.pump(0.3)
        got += b.events()
        vals = values(got, 1002)
        self.assertEqual(vals, [vals[0] + i for i in range(3)], "the newest 3 of 5, the oldest dropped")
        for x in got:
            self.assertEqual(x.type_id, c.M_ME_TF_1)
            for o in x.objects:
                self.assertLess(abs(o.time.to_unix() - t0), 1.0, "the original time tag")
        self.assertEqual(serve.counters().get("g0_dropped"), "2")


class MalformedTest(unittest.TestCase):
    CASES = [
        ("start octet 0x69", lambda conn: bytes.fromhex("69 04 43 00 00 00")),
        ("APDU length 3", lambda conn: bytes.fromhex("68 03 43 00 00")),
        ("APDU length 254", lambda conn: bytes([0x68, 254]) + bytes(254)),
        ("a wrong N(S)", lambda conn: c.i_frame(conn.vs + 5, conn.vr, Asdu_cs().encode())),
        ("an N(R) of frames never sent", lambda conn: c.s_frame(conn.vr + 5)),
        ("an unknown U function", lambda conn: bytes.fromhex("68 04 0f 00 00 00")),
    ]

    def test_a_malformed_frame_closes_the_connection_and_the_next_one_works(self):
        serve = Serve(self)
        for n, (what, frame) in enumerate(self.CASES, 1):
            with self.subTest(what):
                conn = serve.connect(strict=False)
                conn.drain()
                conn.send_raw(frame(conn))
                conn.wait_closed(3)
                after = serve.connect()
                after.testfr()
                after.interrogate(CA)
                after.close()
                eventually(lambda: len(serve.events("protocol-error")) >= n, f"protocol-error event {n}")


class HostileTest(unittest.TestCase):
    def hold(self, serve, sources, count):
        held = []
        for i in range(count):
            try:
                held.append(serve.connect(source=sources[i % len(sources)], start=False))
            except (OSError, AssertionError):
                pass
        return held

    def test_a_client_holding_connections_does_not_lock_out_the_dispatch_centre(self):
        serve = Serve(self, "--group", "127.0.0.1", "--group", "127.0.9.0/24", "--max-connections", "8")
        held = self.hold(serve, ["127.0.9.1"], 10)
        for conn in held:
            conn.send_u(c.STARTDT_ACT)
        dispatch = serve.connect()
        con, data, term = dispatch.interrogate(CA)
        self.assertEqual(len(data) and term.cot, c.COT_ACT_TERM)

    # --max-connections is shared by the groups, but each group keeps its
    # share of the places: another group's clients from ten addresses cannot
    # take the dispatch centre's.
    def test_many_addresses_of_another_group_do_not_fill_the_dispatch_centres_places(self):
        serve = Serve(self, "--group", "127.0.0.1", "--group", "127.0.9.0/24", "--max-connections", "8")
        self.hold(serve, [f"127.0.9.{i}" for i in range(1, 11)], 20)
        dispatch = serve.connect()
        con, data, term = dispatch.interrogate(CA)
        self.assertEqual(term.cot, c.COT_ACT_TERM)

    def test_a_client_in_no_group_is_refused(self):
        serve = Serve(self, "--group", "127.0.0.1")
        conn = Connection.open(HOST, serve.port, source="127.0.0.77", t3=0)
        self.addCleanup(conn.close)
        conn.wait_closed(3)
        eventually(lambda: serve.events("refused"), "the refused event")


class CaptureTest(unittest.TestCase):
    def test_tshark_decodes_every_frame_of_a_session(self):
        serve = Serve(self, "--select-timeout", "2000")
        conn = serve.connect()
        conn.testfr()
        conn.interrogate(CA)
        conn.interrogate(CA, qoi=22)
        conn.clock_sync(CA)
        conn.select_execute(c.C_SC_NA_1, CA, 5001, 1)
        conn.command(c.C_SC_TA_1, CA, 5001, 0)
        conn.command(c.C_SE_NC_1, CA, 5002, 12.5)
        conn.command(c.C_SE_TC_1, CA, 5002, 25.0)
        conn.command(c.C_SC_NA_1, CA, 5999, 1)  # refused 47
        conn.command(c.C_SE_NC_1, CA, 5002, 5000.0)  # negative ACT_CON
        serve.tell("burst 20")
        conn.events(until=lambda got: len(values(got, 1002)) >= 20)
        serve.tell("reset")
        conn.take(lambda a: a.type_id == c.M_EI_NA_1)
        conn.stopdt()
        conn.close()
        with tempfile.TemporaryDirectory() as d:
            pcap = os.path.join(d, "session.pcap")
            write_pcap(pcap, [conn])
            rows = [r for r in tshark_fields(pcap, serve.port, "iec60870_104.type", "iec60870_asdu.typeid")
                    if r[0]]
            frames = [c.parse_apdu(octets) for _, _, octets in conn.log]
            self.assertEqual(len(rows), len(frames), "APDUs tshark found")
            self.assertEqual([r[1] for r in rows], [str(f.asdu.type_id) if f.kind == "I" else "" for f in frames])
            kinds = {f.asdu.type_id for f in frames if f.kind == "I"}
            self.assertLessEqual({c.C_IC_NA_1, c.C_CS_NA_1, c.C_SC_NA_1, c.C_SC_TA_1, c.C_SE_NC_1, c.C_SE_TC_1,
                                  c.M_ME_NC_1, c.M_SP_NA_1, c.M_DP_NA_1, c.M_EI_NA_1}, kinds)
            self.assertEqual(tshark_problems(pcap, serve.port), [])


if __name__ == "__main__":
    unittest.main()
