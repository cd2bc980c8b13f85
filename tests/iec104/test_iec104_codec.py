#!/usr/bin/python3
"""The test client's own codec and frame rules, before it is trusted against
the server: ASDUs and APCI frames against octet strings written out by hand
from the standard's layouts (type, VSQ, COT with P/N and T and the originator
address, CA 2 octets little-endian, IOA 3 octets, the elements, CP56Time2a),
the controlling station's k/w/t1/t2/t3 rules against a hand-driven loopback
peer, and the capture writer read back by tshark's IEC 104 dissector.

    /usr/bin/python3 test_iec104_codec.py [Class]   (or pytest)
"""

import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "common")]

from iec104_client import (  # noqa: E402
    Asdu, CP56Time2a, Connection, InfoObject, ProtocolViolation, asdu, decode_asdu, encode_asdu, i_frame,
    parse_apdu, s_frame, u_frame, write_pcap)
import iec104_client as c  # noqa: E402

H = bytes.fromhex
# 2024-03-15 13:45:30.250 UTC, a Friday (day of week 5): ms 30250 = 0x762A,
# minute 45 = 0x2D, hour 13 = 0x0D, day 15 | 5 << 5 = 0xAF, month 3, year 24 = 0x18.
T = CP56Time2a(ms=30250, minute=45, hour=13, day=15, weekday=5, month=3, year=24)
T_OCTETS = "2a 76 2d 0d af 03 18"


class CodecTest(unittest.TestCase):
    # (what, Asdu, octets by hand)
    CASES = [
        ("station interrogation act, CA 1",
         asdu(c.C_IC_NA_1, c.COT_ACT, 1, 0, 20),
         "64 01 06 00 01 00  00 00 00  14"),
        ("group 3 interrogation act con, originator 7, CA 0x1234",
         asdu(c.C_IC_NA_1, c.COT_ACT_CON, 0x1234, 0, 23, originator=7),
         "64 01 07 07 34 12  00 00 00  17"),
        ("M_SP_NA_1 on, BL, IOA 0x030201, background",
         asdu(c.M_SP_NA_1, c.COT_BACKGROUND, 1, 0x030201, 1, quality=c.BL),
         "01 01 02 00 01 00  01 02 03  11"),
        ("M_SP_NA_1 sequence of three from IOA 100 (SQ=1), station interrogation",
         Asdu(c.M_SP_NA_1, c.COT_INROGEN, 1, [InfoObject(100, 1), InfoObject(101, 0, quality=c.IV),
                                                InfoObject(102, 1, quality=c.NT)], sq=True),
         "01 83 14 00 01 00  64 00 00  01 80 41"),
        ("M_DP_NA_1 two objects, off and on with SB",
         Asdu(c.M_DP_NA_1, c.COT_INROGEN, 1, [InfoObject(7, 1), InfoObject(9, 2, quality=c.SB)]),
         "03 02 14 00 01 00  07 00 00 01  09 00 00 22"),
        ("M_ME_NC_1 1.5, IV and OV, IOA 0x010203",
         asdu(c.M_ME_NC_1, c.COT_INROGEN, 1, 0x010203, 1.5, quality=c.IV | c.OV),
         "0d 01 14 00 01 00  03 02 01  00 00 c0 3f 81"),
        ("M_SP_TB_1 on, NT, spontaneous, IOA 1000",
         asdu(c.M_SP_TB_1, c.COT_SPONTANEOUS, 1, 1000, 1, quality=c.NT, time=T),
         "1e 01 03 00 01 00  e8 03 00  41 " + T_OCTETS),
        ("M_DP_TB_1 on, IV",
         asdu(c.M_DP_TB_1, c.COT_SPONTANEOUS, 1, 2000, 2, quality=c.IV, time=T),
         "1f 01 03 00 01 00  d0 07 00  82 " + T_OCTETS),
        ("M_ME_TF_1 -250.0, good",
         asdu(c.M_ME_TF_1, c.COT_SPONTANEOUS, 1, 3000, -250.0, time=T),
         "24 01 03 00 01 00  b8 0b 00  00 00 7a c3 00 " + T_OCTETS),
        ("M_EI_NA_1 local power on",
         asdu(c.M_EI_NA_1, c.COT_INIT, 1, 0, 0),
         "46 01 04 00 01 00  00 00 00  00"),
        ("C_SC_NA_1 select on, QU 0",
         asdu(c.C_SC_NA_1, c.COT_ACT, 1, 5000, 1, select=True),
         "2d 01 06 00 01 00  88 13 00  81"),
        ("C_SC_NA_1 execute off, QU 1 (short pulse), negative act con",
         asdu(c.C_SC_NA_1, c.COT_ACT_CON, 1, 5000, 0, qualifier=1, negative=True),
         "2d 01 47 00 01 00  88 13 00  04"),
        ("C_SE_NC_1 select 49.95, QL 0",
         asdu(c.C_SE_NC_1, c.COT_ACT, 1, 6000, 49.95, select=True),
         "32 01 06 00 01 00  70 17 00  cd cc 47 42 80"),
        ("C_SC_TA_1 execute on, test bit",
         asdu(c.C_SC_TA_1, c.COT_ACT, 1, 5000, 1, time=T, test=True),
         "3a 01 86 00 01 00  88 13 00  01 " + T_OCTETS),
        ("C_SE_TC_1 execute -250.0, QL 5",
         asdu(c.C_SE_TC_1, c.COT_ACT, 1, 6000, -250.0, qualifier=5, time=T),
         "3f 01 06 00 01 00  70 17 00  00 00 7a c3 05 " + T_OCTETS),
        ("C_CS_NA_1 act to the broadcast address",
         Asdu(c.C_CS_NA_1, c.COT_ACT, 0xFFFF, [InfoObject(0, time=T)]),
         "67 01 06 00 ff ff  00 00 00 " + T_OCTETS),
        ("C_IC_NA_1 refused: unknown common address, negative",
         asdu(c.C_IC_NA_1, c.COT_UNKNOWN_CA, 9, 0, 20, negative=True),
         "64 01 6e 00 09 00  00 00 00  14"),
    ]

    def test_encode_matches_the_hand_written_octets(self):
        for what, a, octets in self.CASES:
            with self.subTest(what):
                self.assertEqual(encode_asdu(a).hex(" "), H(octets).hex(" "))

    def test_decode_gives_back_the_same_asdu(self):
        for what, a, octets in self.CASES:
            with self.subTest(what):
                got = decode_asdu(H(octets))
                for name in ("type_id", "cot", "ca", "negative", "test", "originator", "sq"):
                    self.assertEqual(getattr(got, name), getattr(a, name), name)
                self.assertEqual(len(got.objects), len(a.objects))
                for g, w in zip(got.objects, a.objects):
                    self.assertEqual(g.ioa, w.ioa)
                    if isinstance(w.value, float):
                        self.assertAlmostEqual(g.value, w.value, places=5)
                    else:
                        self.assertEqual(g.value, w.value)
                    self.assertEqual((g.quality, g.qualifier, g.select, g.time),
                                     (w.quality, w.qualifier, w.select, w.time))

    def test_cp56time2a_fields_and_unix_time(self):
        self.assertEqual(CP56Time2a.decode(H(T_OCTETS)), T)
        self.assertEqual(CP56Time2a.from_unix(1710510330.25), T)
        self.assertEqual(T.to_unix(), 1710510330.25)
        # IV (minute octet bit 7) and SU (hour octet bit 7); 59999 ms = 0xEA5F.
        t = CP56Time2a(ms=59999, minute=59, hour=23, day=31, weekday=7, month=12, year=99, invalid=True,
                       summer=True)
        self.assertEqual(t.encode().hex(" "), "5f ea bb 97 ff 0c 63")
        self.assertEqual(CP56Time2a.decode(t.encode()), t)

    def test_a_body_that_does_not_fit_its_type_is_refused(self):
        for what, octets in [("header only 5 octets", "64 01 06 00 01"),
                             ("interrogation without its QOI", "64 01 06 00 01 00 00 00 00"),
                             ("two floats announced, one sent", "0d 02 14 00 01 00 01 00 00 00 00 c0 3f 00"),
                             ("time tag one octet short", "1e 01 03 00 01 00 e8 03 00 41 2a 76 2d 0d af 03")]:
            with self.subTest(what), self.assertRaises(ValueError):
                decode_asdu(H(octets))

    def test_an_unknown_type_decodes_to_its_header(self):
        a = decode_asdu(H("7f 01 06 00 01 00 00 00 00 01"))
        self.assertEqual((a.type_id, a.cot, a.ca, a.objects), (127, 6, 1, []))


class ApciTest(unittest.TestCase):
    def test_frames_match_the_hand_written_octets(self):
        for what, frame, octets in [
                ("STARTDT act", u_frame(c.STARTDT_ACT), "68 04 07 00 00 00"),
                ("STARTDT con", u_frame(c.STARTDT_CON), "68 04 0b 00 00 00"),
                ("STOPDT act", u_frame(c.STOPDT_ACT), "68 04 13 00 00 00"),
                ("STOPDT con", u_frame(c.STOPDT_CON), "68 04 23 00 00 00"),
                ("TESTFR act", u_frame(c.TESTFR_ACT), "68 04 43 00 00 00"),
                ("TESTFR con", u_frame(c.TESTFR_CON), "68 04 83 00 00 00"),
                ("S N(R)=5", s_frame(5), "68 04 01 00 0a 00"),
                ("S N(R)=32767", s_frame(32767), "68 04 01 00 fe ff"),
                ("I N(S)=0 N(R)=0", i_frame(0, 0, H("64 01 06 00 01 00 00 00 00 14")),
                 "68 0e 00 00 00 00 64 01 06 00 01 00 00 00 00 14"),
                # N(S) 32767 = 0x7FFF -> 0xFFFE; N(R) 0x1234 -> 0x2468.
                ("I N(S)=32767 N(R)=0x1234", i_frame(32767, 0x1234, H("46 01 04 00 01 00 00 00 00 00")),
                 "68 0e fe ff 68 24 46 01 04 00 01 00 00 00 00 00"),
                ("I N(S)=32768 wraps to 0", i_frame(32768, 1, H("46 01 04 00 01 00 00 00 00 00")),
                 "68 0e 00 00 02 00 46 01 04 00 01 00 00 00 00 00")]:
            with self.subTest(what):
                self.assertEqual(frame.hex(" "), H(octets).hex(" "))

    def test_parse(self):
        i = parse_apdu(H("68 0e fe ff 68 24 46 01 04 00 01 00 00 00 00 00"))
        self.assertEqual((i.kind, i.ns, i.nr, i.asdu.type_id), ("I", 32767, 0x1234, c.M_EI_NA_1))
        s = parse_apdu(H("68 04 01 00 fe ff"))
        self.assertEqual((s.kind, s.nr), ("S", 32767))
        u = parse_apdu(H("68 04 43 00 00 00"))
        self.assertEqual((u.kind, u.function), ("U", c.TESTFR_ACT))

    def test_bad_frames_are_protocol_violations(self):
        for what, octets in [("start octet 0x69", "69 04 07 00 00 00"),
                             ("length 3", "68 03 07 00 00"),
                             ("length disagrees with the octets", "68 05 07 00 00 00"),
                             ("two U functions at once", "68 04 0f 00 00 00"),
                             ("U-frame with a body", "68 05 07 00 00 00 00"),
                             ("S-frame with bits in control field 2", "68 04 01 01 00 00")]:
            with self.subTest(what), self.assertRaises(ProtocolViolation):
                parse_apdu(H(octets))
        with self.assertRaises(ValueError):
            i_frame(0, 0, bytes(250))  # 254 octets after the length octet


class Peer:
    """The far end of a loopback connection, driven by hand."""

    def __init__(self, test, **kw):
        listener = socket.create_server(("127.0.0.1", 0))
        test.addCleanup(listener.close)
        self.conn = Connection.open("127.0.0.1", listener.getsockname()[1], **kw)
        test.addCleanup(self.conn.close)
        self.sock, _ = listener.accept()
        self.sock.settimeout(5)
        test.addCleanup(self.sock.close)
        self.buf = b""

    def send(self, octets):
        self.sock.sendall(octets)

    def frame(self):
        """The next frame the client sent, while the client pumps."""
        deadline = time.monotonic() + 5
        while True:
            if len(self.buf) >= 2 and len(self.buf) >= self.buf[1] + 2:
                n = self.buf[1] + 2
                out, self.buf = self.buf[:n], self.buf[n:]
                return out
            if time.monotonic() > deadline:
                raise AssertionError("no frame from the client")
            self.conn.pump(0.05)
            self.sock.settimeout(0.05)
            try:
                self.buf += self.sock.recv(4096)
            except socket.timeout:
                pass

    def nothing(self, within):
        self.conn.pump(within)
        self.sock.settimeout(0.05)
        try:
            data = self.sock.recv(4096)
        except socket.timeout:
            return True
        self.buf += data
        return not data


EI = H("46 01 04 00 01 00 00 00 00 00")


class ConnectionRulesTest(unittest.TestCase):
    def test_acknowledges_after_w_frames(self):
        p = Peer(self, w=3, t2=0, t3=0)
        for ns in range(2):
            p.send(i_frame(ns, 0, EI))
        self.assertTrue(p.nothing(0.2))
        p.send(i_frame(2, 0, EI))
        self.assertEqual(p.frame().hex(" "), "68 04 01 00 06 00")  # S N(R)=3
        self.assertEqual(len(p.conn.inbox), 3)

    def test_acknowledges_after_t2(self):
        p = Peer(self, w=8, t2=0.3, t3=0)
        p.send(i_frame(0, 0, EI))
        start = time.monotonic()
        self.assertEqual(p.frame().hex(" "), "68 04 01 00 02 00")
        self.assertGreaterEqual(time.monotonic() - start, 0.25)

    def test_withheld_acknowledgements_are_withheld(self):
        p = Peer(self, w=1, t2=0.1, t3=0, auto_ack=False)
        p.send(i_frame(0, 0, EI))
        self.assertTrue(p.nothing(0.4))
        p.conn.ack()
        self.assertEqual(p.frame().hex(" "), "68 04 01 00 02 00")

    def test_answers_testfr_and_sends_its_own_after_t3(self):
        p = Peer(self, t3=0.3)
        p.send(u_frame(c.TESTFR_ACT))
        self.assertEqual(p.frame(), u_frame(c.TESTFR_CON))
        self.assertEqual(p.frame(), u_frame(c.TESTFR_ACT))

    def test_k_frames_unacknowledged_stop_sending_until_the_peer_acknowledges(self):
        p = Peer(self, k=2, t3=0)
        for _ in range(2):
            p.conn.send_asdu(EI)
            p.frame()
        with self.assertRaises(AssertionError):
            p.conn.send_asdu(EI, timeout=0.3)
        p.send(s_frame(1))
        p.conn.send_asdu(EI)
        self.assertEqual(p.frame()[:6].hex(" "), "68 0e 04 00 00 00")  # N(S)=2

    def test_t1_closes_when_a_con_does_not_come(self):
        p = Peer(self, t1=0.3, t3=0)
        p.conn.send_u(c.STARTDT_ACT)
        self.assertLess(p.conn.wait_closed(3), 1.0)
        self.assertEqual(p.conn.close_reason, "t1 expired")

    def test_a_wrong_n_s_from_the_peer_raises(self):
        p = Peer(self, t3=0)
        p.send(i_frame(1, 0, EI))
        with self.assertRaises(ProtocolViolation):
            p.conn.pump_until(lambda: False, "nothing", 2)

    def test_an_n_r_for_frames_never_sent_raises(self):
        p = Peer(self, t3=0)
        p.send(s_frame(1))
        with self.assertRaises(ProtocolViolation):
            p.conn.pump_until(lambda: False, "nothing", 2)

    def test_interrogation_collects_until_act_term(self):
        p = Peer(self, t3=0)
        p.conn.send_asdu = lambda a, **kw: None  # the request itself is CodecTest's
        answers = [asdu(c.C_IC_NA_1, c.COT_ACT_CON, 1, 0, 20),
                   asdu(c.M_ME_TF_1, c.COT_SPONTANEOUS, 1, 3000, 1.0, time=T),  # not part of it
                   asdu(c.M_ME_NC_1, c.COT_INROGEN, 1, 3000, 2.0),
                   asdu(c.M_SP_NA_1, c.COT_INROGEN, 1, 1000, 1),
                   asdu(c.C_IC_NA_1, c.COT_ACT_TERM, 1, 0, 20)]
        for ns, a in enumerate(answers):
            p.send(i_frame(ns, 0, encode_asdu(a)))
        con, data, term = p.conn.interrogate(1)
        self.assertEqual((con.cot, term.cot), (c.COT_ACT_CON, c.COT_ACT_TERM))
        self.assertEqual([(a.type_id, a.obj.ioa) for a in data], [(c.M_ME_NC_1, 3000), (c.M_SP_NA_1, 1000)])
        self.assertEqual([a.type_id for a in p.conn.events(count=1)], [c.M_ME_TF_1])


def tshark_fields(pcap, port, *fields):
    out = subprocess.run(["tshark", "-r", pcap, "-d", f"tcp.port=={port},iec60870_104", "-T", "fields",
                          "-E", "separator=|", "-E", "occurrence=a", "-E", "aggregator=,"]
                         + [x for f in fields for x in ("-e", f)],
                         capture_output=True, text=True, timeout=60, check=True)
    return [line.split("|") for line in out.stdout.splitlines()]


def tshark_problems(pcap, port):
    """The packets tshark finds malformed or with an expert note of warning
    or error severity, as its one-line summaries."""
    out = subprocess.run(["tshark", "-r", pcap, "-d", f"tcp.port=={port},iec60870_104",
                          "-Y", "_ws.malformed || _ws.expert.severity >= 0x00600000"],
                         capture_output=True, text=True, timeout=60, check=True)
    return out.stdout.splitlines()


class CaptureTest(unittest.TestCase):
    def test_the_pcap_writer_is_read_by_tshark(self):
        """A log of hand-made frames, written out and dissected: every APDU
        is found, with its type and cause, and nothing is malformed."""
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        port = listener.getsockname()[1]
        conn = Connection.open("127.0.0.1", port, t3=0)
        self.addCleanup(conn.close)
        now = time.time()
        conn.log = [(now, "tx", u_frame(c.STARTDT_ACT)), (now + 0.001, "rx", u_frame(c.STARTDT_CON)),
                    (now + 0.002, "tx", i_frame(0, 0, encode_asdu(asdu(c.C_IC_NA_1, c.COT_ACT, 1, 0, 20)))),
                    (now + 0.003, "rx", i_frame(0, 1, encode_asdu(asdu(c.M_ME_TF_1, c.COT_SPONTANEOUS, 1, 3000,
                                                                       1.0, time=T)))),
                    (now + 0.004, "tx", s_frame(1))]
        with tempfile.TemporaryDirectory() as d:
            pcap = os.path.join(d, "hand.pcap")
            write_pcap(pcap, [conn])
            rows = tshark_fields(pcap, port, "iec60870_104.type", "iec60870_104.utype", "iec60870_104.tx",
                                "iec60870_104.rx", "iec60870_asdu.typeid", "iec60870_asdu.causetx")
            # Type 0 I, 1 S, 3 U; U types 0x01 STARTDT act, 0x02 con.
            self.assertEqual([r for r in rows if r[0]],
                             [["0x00000003", "0x00000001", "", "", "", ""],
                              ["0x00000003", "0x00000002", "", "", "", ""],
                              ["0x00000000", "", "0", "0", "100", "6"],
                              ["0x00000000", "", "0", "1", "36", "3"],
                              ["0x00000001", "", "", "1", "", ""]])
            self.assertEqual(tshark_problems(pcap, port), [])


if __name__ == "__main__":
    unittest.main()
