#!/usr/bin/env python3
"""The link's state as vexa-link tells it, against the simulator's scripts:
a bus reset of three cycles is an event with its length (as JSON with its
fields, and on the journal where there is one); the flight recorder dumps on
a change into down or a node's fault, never on a refused reply, within its
budget; and vexa-linkctl against a running instance over its control socket.

    VEXA_LINK=build/bin/vexa-link VEXA_LINKCTL=build/bin/vexa-linkctl VEXA_SOURCE=. \\
        python3 tests/host/test_link_truth.py [CLASS]
"""

import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from eventually import eventually  # noqa: E402

LINK = os.environ.get("VEXA_LINK", "vexa-link")
LINKCTL = os.environ.get("VEXA_LINKCTL", "vexa-linkctl")
SOURCE = os.environ.get("VEXA_SOURCE", ".")
STATION = os.path.join(SOURCE, "config", "station.xml")
MARKER = "#### vexa-link flight recorder: cycles "


def station_with(directory, section):
    """config/station.xml with a <simulation> section of these lines."""
    with open(STATION, encoding="utf-8") as f:
        text = f.read()
    path = os.path.join(directory, "station.xml")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text.replace("</station>", f"  <simulation>\n{section}  </simulation>\n</station>"))
    return path


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vexa-truth-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def run_link(self, args, timeout=60):
        self.runs = getattr(self, "runs", 0) + 1
        events = os.path.join(self.dir, f"events.{self.runs}")
        diag = os.path.join(self.dir, f"diag.{self.runs}")
        proc = subprocess.run([LINK, "--simulate", "--events", events, "--events-format", "json",
                               "--diagnostics", diag, *args], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout)
        return proc, [json.loads(line) for line in read(events).splitlines()], read(diag)


class LinkStateTest(Case):
    def test_a_three_cycle_bus_reset_is_an_event_with_its_length_and_fields(self):
        station = station_with(self.dir, '    <event cycle="700" action="bus-reset"/>\n'
                                         '    <event cycle="900" action="pcs-fault" node="102" pcs="1"/>\n')
        proc, events, _ = self.run_link(["--cycles", "1000", station])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        resets = [e for e in events if e["kind"] == "bus-reset"]
        self.assertEqual(len(resets), 1, events)
        r = resets[0]
        self.assertEqual(r["severity"], "warning")
        self.assertEqual(r["figures"]["cycles"], 3, r)
        self.assertGreater(r["figures"]["ms"], 0, r)
        self.assertEqual((r["from"], r["to"]), ("empty", "listed"), r)
        self.assertRegex(r["text"], r"^bus reset: the node table was empty for 3 cycles \([\d.]+ ms\), "
                                    r"cycles (\d+) to \d+$")
        # A PCS's status word: the node, its slot, the old and new words.
        fault = [e for e in events if e["kind"] == "pcs" and e["severity"] == "warning"]
        self.assertEqual(len(fault), 1, events)
        f = fault[0]
        self.assertEqual((f["node"], f["address"], f["pcs"]), ("CCU", 102, 1), f)
        self.assertIn("fault", f["to"])
        self.assertNotIn("fault", f["from"])
        self.assertEqual(set(f["figures"]), {"status", "was"}, f)
        # The link's own changes carry the states.
        up = [e for e in events if e["kind"] == "link" and e.get("to") == "up"]
        self.assertEqual(up[0]["from"], "starting", events)

    def test_refused_replies_never_dump_a_fault_and_a_down_do_within_the_budget(self):
        # A noisy link (ten times the field's one refusal in a few thousand,
        # for a short run): degraded again and again, never a dump.
        proc, events, diag = self.run_link(["--fault", "crc=0.002@data", "--diagnostics-ring", "400",
                                            "--cycles", "3000", STATION])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue([e for e in events if e["kind"] == "rejections"], "the fault never hit: no test")
        self.assertTrue([e for e in events if e.get("to") == "degraded"], events)
        self.assertEqual(diag.count(MARKER), 0)
        # A fault of a node and a down: one dump each, each naming its cause.
        station = station_with(self.dir, '    <event cycle="600" action="pcs-fault" node="102" pcs="1"/>\n'
                                         '    <fault kind="no-reply" cycles="1000-1100" on="data"/>\n')
        proc, events, diag = self.run_link(["--diagnostics-ring", "50", "--cycles", "1400", station])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        heads = [line for line in diag.splitlines() if line.startswith(MARKER)]
        self.assertEqual(len(heads), 2, heads)
        self.assertRegex(heads[0], r", before: \S+Z \d+ warning pcs CCU-102 PCS 2 status 0x0010 fault \(was ")
        self.assertRegex(heads[1], r", before: \S+Z \d+ error link down: no data reply accepted for")
        # A budget too small for one dump: none written, each one told.
        proc, events, diag = self.run_link(["--diagnostics-ring", "50", "--diagnostics-budget", "0.01",
                                            "--cycles", "1400", station])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(diag.count(MARKER), 0)
        told = [e for e in events if e["kind"] == "diagnostics" and "over the budget of 0.01 MB an hour" in e["text"]]
        self.assertEqual(len(told), 2, events)


class JournalTest(Case):
    def test_events_reach_the_journal_with_their_fields(self):
        if not os.path.exists("/run/systemd/journal/socket") or not shutil.which("systemd-cat") \
                or not shutil.which("journalctl"):
            self.skipTest("no systemd journal on this machine (/run/systemd/journal/socket)")
        tag = f"vexa-truth-{os.getpid()}"
        station = station_with(self.dir, '    <event cycle="300" action="bus-reset"/>\n')
        # Standard error a journal stream, named by $JOURNAL_STREAM as systemd does.
        script = ('export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2); '
                  f'exec "{LINK}" --simulate --cycles 600 "{station}"')
        subprocess.run(["systemd-cat", "-t", tag, "sh", "-c", script], check=True, timeout=60,
                       stdout=subprocess.DEVNULL)

        def entries():
            out = subprocess.run(["journalctl", "-o", "json", "--no-pager", "SYSLOG_IDENTIFIER=vexa-link",
                                  "VEXA_KIND=bus-reset", f"--since=-120s"], capture_output=True, text=True)
            return [json.loads(line) for line in out.stdout.splitlines() if line.strip()]
        got = eventually(entries, "the bus reset's journal entry")
        e = got[-1]
        self.assertEqual(e["PRIORITY"], "4")
        self.assertEqual(e["VEXA_CYCLES"], "3")
        self.assertEqual(e["VEXA_SUBJECT"], "link")
        self.assertIn("bus reset: the node table was empty for 3 cycles", e["MESSAGE"])


class ControlTest(Case):
    """vexa-linkctl against a running vexa-link over the simulator."""

    def start(self, extra=()):
        self.sock = os.path.join(self.dir, "ctl.sock")
        self.events = os.path.join(self.dir, "events")
        self.diag = os.path.join(self.dir, "diag")
        err = open(os.path.join(self.dir, "stderr"), "wb")
        self.proc = subprocess.Popen([LINK, "--simulate", "--control-socket", self.sock, "--events", self.events,
                                      "--diagnostics", self.diag, "--diagnostics-ring", "20", *extra, STATION],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=err)
        err.close()
        self.addCleanup(lambda: self.proc.poll() is not None or (self.proc.kill(), self.proc.wait()))
        eventually(lambda: os.path.exists(self.sock), "the control socket")
        eventually(lambda: self.ctl("nodes").returncode == 0, "a first snapshot")

    def ctl(self, *words, json_out=False):
        args = [LINKCTL, "--socket", self.sock] + (["--json"] if json_out else []) + list(words)
        return subprocess.run(args, capture_output=True, text=True, timeout=30)

    def answer(self, *words):
        p = self.ctl(*words, json_out=True)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return json.loads(p.stdout)

    def test_every_request_against_a_live_instance(self):
        self.start()
        mode = os.stat(self.sock).st_mode
        self.assertTrue(stat.S_ISSOCK(mode))
        self.assertEqual(stat.S_IMODE(mode), 0o660)

        nodes = self.answer("nodes")
        self.assertEqual([(n["kind"], n["address"]) for n in nodes["nodes"][:2]], [("EAU", 1), ("EAU", 2)])
        self.assertEqual(len(nodes["nodes"]), 12)
        self.assertTrue(all(n["listed"] and n["state"] == "fresh" for n in nodes["nodes"]), nodes)
        text = self.ctl("nodes").stdout
        self.assertRegex(text, r"(?m)^CCU +108  yes +fresh +\d+ +\d+$")

        status = self.answer("status")
        self.assertEqual(status["status"]["link"]["state"], "up", status)

        sources = self.answer("sources")
        self.assertEqual([s["source"] for s in sources["sources"]][0], "command line")

        reset = self.answer("reset", "bus")
        self.assertEqual((reset["sent"], reset["accepted"]), ("ECATReset", True), reset)
        # The reset is an event naming who asked, and the bus reset it made one with its length.
        eventually(lambda: "asked by the control socket (uid " in read(self.events), "the reset's event")
        eventually(lambda: "bus reset: the node table was empty for 3 cycles" in read(self.events),
                   "the bus reset's event")
        eventually(lambda: self.answer("status")["bus_resets_asked"] == 1, "the reset counted")

        dump = self.answer("dump")
        # (The bus reset may have dumped already, had a snapshot seen its nodes leave.)
        self.assertEqual(dump["dump"], "written", dump)
        self.assertGreaterEqual(dump["dumps"], 1, dump)
        self.assertIn("before: asked through the control socket", read(self.diag))

        self.assertEqual(self.answer("verbosity")["verbosity"], "info")
        self.assertEqual(self.answer("verbosity", "error")["verbosity"], "error")
        eventually(lambda: "only error and worse from now on" in read(self.events), "the verbosity's event")

        # The errors: the instance refuses (1), the tool refuses the command line (2).
        bad = self.ctl("verbosity", "loud")
        self.assertEqual(bad.returncode, 1)
        self.assertIn("vexa-linkctl: verbosity: verbosity loud: expected info, warning or error", bad.stderr)
        self.assertEqual(self.ctl("reset", "sideways").returncode, 2)
        self.assertEqual(self.ctl("launch").returncode, 2)

        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=20), 0, read(os.path.join(self.dir, "stderr")))
        self.assertFalse(os.path.exists(self.sock))
        gone = self.ctl("nodes")
        self.assertEqual(gone.returncode, 1)
        self.assertIn("is the instance running", gone.stderr)

    def test_a_second_instance_does_not_take_a_live_socket(self):
        self.start()
        second = subprocess.run([LINK, "--simulate", "--cycles", "50", "--control-socket", self.sock, STATION],
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertIn(f"--control-socket {self.sock}: another vexa-link answers on it", second.stderr)
        self.assertEqual(self.answer("nodes")["ok"], True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
