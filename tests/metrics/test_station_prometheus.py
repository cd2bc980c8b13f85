#!/usr/bin/env python3
"""vexa-link's Prometheus metrics against the real tools: a Prometheus server
scrapes a simulated station with faults (refused replies, a node that leaves,
a data outage) and its query API gives, scrape by scrape, what the status
document (--status) showed for the same snapshot; promtool finds the
exposition clean for the example and the full station; --metrics-file is
never seen torn and refuses what it would replace.

VEXA_LINK: the program; VEXA_STATION: config/station.xml (4 EAUs at 1..4, 8
CCUs at 101..108). Prometheus runs on loopback with its own data directory
(test_prometheus_scrape.py); every process is stopped by its id."""

import calendar
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_prometheus_scrape import query, start_prometheus, stop  # noqa: E402
from eventually import eventually  # noqa: E402

LINK = os.environ.get("VEXA_LINK", "vexa-link")
STATION = os.environ.get("VEXA_STATION", "config/station.xml")
FULL_STATION = os.path.join(os.path.dirname(STATION), "full-station.xml")

# CRC faults on 5 % of the data replies throughout; EAU 2 leaves at cycle
# 2000 and stays away; from cycle 7000 on no data reply comes: the link goes
# down (about 15 s in at the link's 2 ms cycle, then 9 s down).
SIMULATION = """
  <simulation seed="7">
    <fault kind="crc" rate="0.05" on="data"/>
    <event cycle="2000" action="leave" node="2"/>
    <fault kind="no-reply" on="data" cycles="7000-1000000"/>
  </simulation>
"""
CYCLES = 11500


def faulty_station(directory):
    with open(STATION) as f:
        text = f.read()
    path = os.path.join(directory, "faulty-station.xml")
    with open(path, "w") as f:
        f.write(text.replace("</station>", SIMULATION + "</station>"))
    return path


def api(port, path, **params):
    q = urllib.parse.urlencode(params)
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/v1/{path}?{q}", timeout=10) as r:
        body = json.load(r)
    assert body["status"] == "success", body
    return body["data"]["result"]


def raw_samples(port, selector, at):
    """Every sample of the one series SELECTOR stored up to AT: {timestamp: value}."""
    result = api(port, "query", query=f"{selector}[10m]", time=f"{at:.3f}")
    assert len(result) == 1, (selector, result)
    return {round(float(t), 3): float(v) for t, v in result[0]["values"]}


def served_port(directory):
    """The port vexa-link names on standard error once its HTTP server listens."""
    return eventually(lambda: (m := re.search(r"http: serving 127\.0\.0\.1:(\d+)", link_err(directory)))
                      and int(m.group(1)), "the HTTP server's port", 20)


def run_link(test, directory, *options, station=STATION):
    err = open(os.path.join(directory, "link.err"), "w")
    proc = subprocess.Popen([LINK, "--simulate", *options, station], stdout=subprocess.DEVNULL, stderr=err)
    err.close()
    test.addCleanup(stop, proc)
    return proc


def link_err(directory):
    with open(os.path.join(directory, "link.err")) as f:
        return f.read()


class StationScrape(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vexa-prom-station-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def test_prometheus_sees_what_the_status_document_shows(self):
        # Prometheus first, its target given by file discovery once the
        # program has named its port.
        targets = os.path.join(self.dir, "targets.json")
        with open(targets, "w") as f:
            f.write("[]")
        prom = start_prometheus(self, self.dir, [], file_sd=targets)
        status = os.path.join(self.dir, "status.json")
        link = run_link(self, self.dir, "--cycles", str(CYCLES), "--status", status, "--metrics", "127.0.0.1:0",
                        station=faulty_station(self.dir))
        port = served_port(self.dir)
        with open(targets + ".new", "w") as f:
            json.dump([{"targets": [f"127.0.0.1:{port}"]}], f)
        os.rename(targets + ".new", targets)

        # Every status document the program writes, by its cycle count.
        docs = {}
        deadline = time.monotonic() + 120
        while link.poll() is None and time.monotonic() < deadline:
            try:
                with open(status) as f:
                    doc = json.load(f)
                docs[doc["link"]["cycles"]] = doc
            except (OSError, ValueError):
                pass
            time.sleep(0.05)
        self.assertIsNotNone(link.poll(), "vexa-link did not end")
        # The last scrape of the running program (of its final snapshot,
        # perhaps) is stored once Prometheus has scraped the target and found
        # it gone: `up` 0. Every sample up to then is in.
        eventually(lambda: (u := query(prom, "up")) is not None and u["value"][1] == "0",
                   "Prometheus finding the program gone", 30)
        end = time.time()

        # Scrape by scrape: each one's cycle count names the snapshot, and
        # the status document of that snapshot tells the same.
        cycles = raw_samples(prom, "vexa_link_cycles_total", end)
        crc = raw_samples(prom, 'vexa_link_frames_refused_total{exchange="data",check="crc"}', end)
        head = raw_samples(prom, 'vexa_link_frames_refused_total{exchange="data",check="head"}', end)
        eau2 = raw_samples(prom, 'vexa_node_present{kind="eau",address="2"}', end)
        eau1 = raw_samples(prom, 'vexa_node_present{kind="eau",address="1"}', end)
        down = raw_samples(prom, 'vexa_link_state{state="down"}', end)
        matched, gone, was_down = 0, 0, 0
        for ts, n in sorted(cycles.items()):
            doc = docs.get(int(n))
            if doc is None:
                continue
            matched += 1
            link_doc = doc["link"]
            self.assertEqual(crc[ts], link_doc["frames"]["data"]["rejected"]["crc"], (ts, n))
            self.assertEqual(head[ts], link_doc["frames"]["data"]["rejected"]["head"], (ts, n))
            self.assertEqual(eau2[ts], 1.0 if doc["eau"][1]["listed"] else 0.0, (ts, n))
            self.assertEqual(eau1[ts], 1.0 if doc["eau"][0]["listed"] else 0.0, (ts, n))
            self.assertEqual(down[ts], 1.0 if link_doc["state"] == "down" else 0.0, (ts, n))
            gone += eau2[ts] == 0 and down[ts] == 0
            was_down += down[ts] == 1
        self.assertGreaterEqual(matched, 0.75 * len(cycles), (len(cycles), sorted(docs)))
        self.assertGreater(gone, 0, "no scrape saw EAU 2 gone before the outage")
        self.assertGreater(was_down, 2, "no scrape saw the link down")

        # The refused-frame rate: CRC refusals while they are injected, none
        # (and no-reply refusals at the head check) deep in the outage, in
        # PromQL as in the status document's rates.
        by_time = sorted((d["time"], d) for d in docs.values())
        first = min(cycles)

        def unix(rfc3339):
            return calendar.timegm(time.strptime(rfc3339[:19], "%Y-%m-%dT%H:%M:%S")) + float(rfc3339[19:23])

        def crc_rate(at):
            got = query(prom, 'sum(rate(vexa_link_frames_refused_total{check="crc"}[5s]))', at=at)
            return None if got is None else float(got["value"][1])

        up_docs = [(unix(t), d) for t, d in by_time if d["link"]["state"] in ("up", "degraded")
                   and unix(t) > first + 3 and not d["final"]]
        self.assertTrue(up_docs, "no status document of the faulty phase after Prometheus' first scrapes")
        at, doc = up_docs[-1]
        self.assertGreater(doc["link"]["rates"]["rejectionsPerSecondByCheck"]["crc"], 0)
        self.assertGreater(crc_rate(at), 0)
        down_since = min((unix(t) for t, d in by_time if d["link"]["state"] == "down"), default=None)
        self.assertIsNotNone(down_since, "the status document never showed the link down")
        deep = [(unix(t), d) for t, d in by_time if d["link"]["state"] == "down" and unix(t) > down_since + 6]
        self.assertTrue(deep, "the outage was not long enough to look at")
        at, doc = deep[-1]
        self.assertEqual(doc["link"]["rates"]["rejectionsPerSecondByCheck"]["crc"], 0)
        self.assertGreater(doc["link"]["rates"]["rejectionsPerSecondByCheck"]["head"], 0)
        self.assertEqual(crc_rate(at), 0)


class MetricsFile(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vexa-prom-file-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def promtool(self, text):
        r = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout + r.stderr, "", "promtool has a remark")

    def test_the_file_is_never_torn_and_promtool_finds_it_clean(self):
        for station in (STATION, FULL_STATION):
            with self.subTest(station=os.path.basename(station)):
                path = os.path.join(self.dir, "station.prom")
                # Rewritten every 20 ms (the view's interval) while read.
                link = run_link(self, self.dir, "--seconds", "3", "--summary", "0.02", "--metrics-file", path,
                                station=station)
                eventually(lambda: os.path.exists(path), "the metrics file", 10)
                reads, last = 0, ""
                while link.poll() is None:
                    with open(path) as f:
                        text = f.read()
                    self.assertTrue(text.startswith("# HELP vexa_build_info "), text[:200])
                    self.assertTrue(text.endswith('vexa_simulator_faults_injected_total{kind="other-type"} 0\n'),
                                    text[-200:])
                    reads, last = reads + 1, text
                self.assertEqual(link.wait(), 0, link_err(self.dir))
                self.assertGreater(reads, 20)
                self.promtool(last)
                with open(path) as f:
                    final = f.read()
                self.promtool(final)
                self.assertIn('vexa_link_state{state="stopped"} 1', final)
                # Every output under the one rule, the file itself among them.
                self.assertIn('vexa_output_failing{output="metrics"} 0', final)
                self.assertIn('vexa_output_lost_total{output="metrics"} 0', final)
                self.assertIn('vexa_output_failing{output="stderr"} 0', final)
                nodes = len(re.findall(r"^vexa_node_present\{", final, re.M))
                self.assertEqual(nodes, 12 if station == STATION else 80)
                # Nothing left beside it: the temporary files were renamed.
                self.assertEqual(sorted(os.listdir(self.dir)), ["link.err", "station.prom"])
                os.unlink(path)

    def test_refuses_what_it_would_replace(self):
        fifo = os.path.join(self.dir, "fifo.prom")
        os.mkfifo(fifo)
        cases = [(fifo, "a FIFO"), (self.dir, "a directory")]
        if os.geteuid() == 0:
            node = os.path.join(self.dir, "node.prom")
            os.mknod(node, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
            cases.append((node, "a character device"))
        for path, what in cases:
            with self.subTest(what=what):
                before = os.lstat(path)
                r = subprocess.run([LINK, "--simulate", "--cycles", "10", "--metrics-file", path, STATION], capture_output=True,
                                   text=True, timeout=30)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(f"--metrics-file {path}: {what}", r.stderr)
                after = os.lstat(path)
                self.assertEqual((before.st_mode, before.st_rdev, before.st_ino),
                                 (after.st_mode, after.st_rdev, after.st_ino))

    def test_served_and_written_alike_loopback_only_by_default(self):
        path = os.path.join(self.dir, "station.prom")
        link = run_link(self, self.dir, "--seconds", "30", "--metrics", "127.0.0.1:0", "--metrics-file", path)
        port = served_port(self.dir)

        def scrape():
            # 503 until the first snapshot is published, within a second.
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
                    self.assertEqual(r.headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
                    return r.read().decode()
            except urllib.error.HTTPError as e:
                self.assertEqual(e.code, 503)
                return None

        served = eventually(scrape, "the first exposition served", 10)
        self.promtool(served)
        self.assertIn("vexa_link_cycles_total ", served)
        stop(link)
        self.assertEqual(link.returncode, 0, link_err(self.dir))
        # A usage error for an address that is none, and for an allow list
        # without the server.
        for options, said in ((["--metrics", "localhost:9100"], "--metrics localhost:9100: "),
                              (["--metrics-allow", "10.0.0.0/8"], "--metrics-allow needs --metrics")):
            r = subprocess.run([LINK, "--simulate", "--cycles", "10", *options, STATION], capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn(said, r.stderr)


if __name__ == "__main__":
    unittest.main()
