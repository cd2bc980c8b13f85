#!/usr/bin/env python3
"""vexa-link's metrics as a fleet takes them, against Debian's prometheus:

- the cycle histogram's quantiles, by Prometheus' own interpolation over the
  exposition's buckets, within 2 % of the status document's p50 and p99
  (the example and the full station);
- the shipped rules (config/prometheus/) in a real Prometheus: the PCS fault
  alert stays firing through a link outage, the station's power is kept as
  its last value marked stale;
- /metrics over TLS with basic authentication, scraped by Prometheus;
- the push path: a site Prometheus in agent mode scrapes vexa-link and
  remote-writes through a link to a receiver; the receiver's PromQL gives
  what the status document shows, and a cut of the link
  (VEXA_PUSH_CUT_SECONDS, 10 s here; a site's real cut is longer) leaves no
  gap: the agent's WAL carries it.

VEXA_LINK, VEXA_STATION as for test_station_prometheus.py; VEXA_RULES: the
rule file. Every process is stopped by its id; everything listens on
loopback."""

import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # the standard library's crypt(3), for bcrypt and SHA-crypt hashes
import json
import math
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
import base64

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_prometheus_scrape import free_port, query, start_prometheus, stop  # noqa: E402
from test_station_prometheus import (FULL_STATION, LINK, STATION, api, link_err, run_link,  # noqa: E402
                                     served_port)
from eventually import eventually  # noqa: E402

RULES = os.environ.get("VEXA_RULES", "config/prometheus/vexa-link.rules.yml")
CUT_SECONDS = float(os.environ.get("VEXA_PUSH_CUT_SECONDS", "10"))


def histogram_quantile(q, buckets):
    """Prometheus' histogram_quantile over [(le, cumulative count)], sorted,
    the last +Inf: linear within the bucket the rank falls in, the first
    bucket's lower bound 0, the upper bound of the last finite bucket when
    the rank falls in +Inf (promql/quantile.go's rules)."""
    total = buckets[-1][1]
    rank = q * total
    b = next(i for i, (_, c) in enumerate(buckets) if c >= rank)
    if math.isinf(buckets[b][0]):
        return buckets[-2][0]
    if b == 0 and buckets[0][0] <= 0:
        return buckets[0][0]
    start, count_before = (0.0, 0) if b == 0 else buckets[b - 1]
    end, count = buckets[b]
    return start + (end - start) * (rank - count_before) / (count - count_before)


def exposition_buckets(text, name):
    got = []
    for m in re.finditer(rf'^{name}_bucket\{{le="([^"]+)"\}} (\d+)$', text, re.M):
        got.append((float(m.group(1)), int(m.group(2))))
    return got


def station_with(directory, simulation, station=STATION):
    with open(station) as f:
        text = f.read()
    path = os.path.join(directory, os.path.basename(station))
    with open(path, "w") as f:
        f.write(text.replace("</station>", simulation + "</station>"))
    return path


def query_range(port, expr, start, end, step=1):
    return api(port, "query_range", query=expr, start=f"{start:.3f}", end=f"{end:.3f}", step=str(step))


class HistogramQuantile(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vexa-prom-quantile-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def test_quantiles_from_the_buckets_within_2_percent_of_the_status_document(self):
        for station in (STATION, FULL_STATION):
            with self.subTest(station=os.path.basename(station)):
                prom = os.path.join(self.dir, "station.prom")
                status = os.path.join(self.dir, "status.json")
                link = run_link(self, self.dir, "--seconds", "4", "--metrics-file", prom, "--status", status,
                                station=station)
                self.assertEqual(link.wait(60), 0, link_err(self.dir))
                # Both of the final snapshot.
                with open(prom) as f:
                    text = f.read()
                with open(status) as f:
                    doc = json.load(f)
                buckets = exposition_buckets(text, "vexa_link_cycle_period_seconds")
                self.assertGreater(len(buckets), 100)
                for q, key in ((0.5, "p50"), (0.99, "p99")):
                    want = doc["link"]["periodMs"][key] / 1e3
                    got = histogram_quantile(q, buckets)
                    self.assertLess(abs(got - want) / want, 0.02, (key, got, want))


class OutageAlert(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vexa-prom-outage-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def test_the_pcs_fault_alert_stays_firing_through_a_link_outage(self):
        # A PCS fault from cycle 100 on, never cleared; from cycle 6000 (12 s
        # at the 2 ms cycle: Prometheus scraping, the alert past its 5 s
        # `for`) no data reply for 4000 cycles (8 s): the link goes down,
        # then up again.
        station = station_with(self.dir, """
  <simulation seed="3">
    <event cycle="100" action="pcs-fault" node="102" pcs="1"/>
    <fault kind="no-reply" on="data" cycles="6000-10000"/>
  </simulation>
""")
        targets = os.path.join(self.dir, "targets.json")
        with open(targets, "w") as f:
            f.write("[]")
        prom = start_prometheus(self, self.dir, [], file_sd=targets,
                                extra=f"rule_files: ['{os.path.abspath(RULES)}']\n")
        status = os.path.join(self.dir, "status.json")
        link = run_link(self, self.dir, "--cycles", "13000", "--metrics", "127.0.0.1:0", "--status", status,
                        station=station)
        port = served_port(self.dir)
        with open(targets + ".new", "w") as f:
            json.dump([{"targets": [f"127.0.0.1:{port}"]}], f)
        os.rename(targets + ".new", targets)
        self.assertEqual(link.wait(90), 0, link_err(self.dir))
        eventually(lambda: (u := query(prom, "up")) is not None and u["value"][1] == "0",
                   "Prometheus finding the program gone", 30)
        end = time.time()

        down = query_range(prom, 'vexa_link_state{state="down"} == 1', end - 60, end)
        self.assertEqual(len(down), 1, "the link was never seen down")
        down_times = [float(t) for t, _ in down[0]["values"]]
        self.assertGreater(len(down_times), 2, down_times)
        # Firing from before the outage to after it, at every evaluation.
        firing = query_range(prom, 'ALERTS{alertname="VexaPcsFault",alertstate="firing"}', end - 60, end)
        self.assertEqual(len(firing), 1, firing)
        self.assertEqual(firing[0]["metric"]["ccu"], "102")
        times = [float(t) for t, _ in firing[0]["values"]]
        self.assertLess(times[0], down_times[0])
        self.assertGreater(times[-1], down_times[-1])
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertLessEqual(max(gaps), 1.0, "the alert resolved on the way")
        # The station's power through the outage: its last value, marked
        # stale, never missing and never a made-up 0 beside it.
        for at in down_times[1:]:
            power = api(prom, "query", query="vexa_station_active_power_watts", time=f"{at:.3f}")
            self.assertEqual([p["metric"]["quality"] for p in power], ["stale"], (at, power))
        last_fresh = api(prom, "query", query='last_over_time(vexa_station_active_power_watts{quality="fresh"}[1m])',
                         time=f"{down_times[0] - 1:.3f}")
        stale = api(prom, "query", query='vexa_station_active_power_watts{quality="stale"}',
                    time=f"{down_times[-1]:.3f}")
        self.assertEqual(stale[0]["value"][1], last_fresh[0]["value"][1])


def make_certificate(directory):
    key, cert = os.path.join(directory, "key.pem"), os.path.join(directory, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    return cert, key


class SecuredScrape(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vexa-prom-tls-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def test_tls_and_basic_auth_scraped_by_prometheus(self):
        cert, key = make_certificate(self.dir)
        users = os.path.join(self.dir, "users")
        with open(users, "w") as f:
            f.write("# who may scrape\n")
            f.write("prometheus:" + crypt.crypt("s3cret", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 8)) + "\n")
            f.write("ops:" + crypt.crypt("other", crypt.mksalt(crypt.METHOD_SHA512)) + "\n")
        link = run_link(self, self.dir, "--seconds", "60", "--metrics", "127.0.0.1:0", "--metrics-tls-cert", cert,
                        "--metrics-tls-key", key, "--metrics-basic-auth-file", users)
        port = served_port(self.dir)
        self.assertIn("(TLS)", link_err(self.dir))
        context = ssl.create_default_context(cafile=cert)

        def get(user=None, password=None):
            request = urllib.request.Request(f"https://127.0.0.1:{port}/metrics")
            if user is not None:
                token = base64.b64encode(f"{user}:{password}".encode()).decode()
                request.add_header("Authorization", f"Basic {token}")
            try:
                with urllib.request.urlopen(request, timeout=5, context=context) as r:
                    return r.status, r.read().decode()
            except urllib.error.HTTPError as e:
                return e.code, e.headers.get("WWW-Authenticate")

        status, body = eventually(lambda: (r := get("prometheus", "s3cret"))[0] != 503 and r,
                                  "the first exposition", 10)
        self.assertEqual(status, 200)
        self.assertIn("vexa_station_info{", body)
        self.assertEqual(get("ops", "other")[0], 200)
        for user, password in ((None, None), ("prometheus", "wrong"), ("nobody", "s3cret"), ("ops", "s3cret")):
            with self.subTest(user=user, password=password):
                status, challenge = get(user, password)
                self.assertEqual(status, 401)
                self.assertEqual(challenge, 'Basic realm="vexa-link", charset="UTF-8"')
        # Plain HTTP to the TLS port is no exposition.
        with self.assertRaises((OSError, urllib.error.URLError)):
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
                r.read()
        # Prometheus, as a site's configuration has it.
        password_file = os.path.join(self.dir, "password")
        with open(password_file, "w") as f:
            f.write("s3cret")
        prom = start_prometheus(self, self.dir, [f"127.0.0.1:{port}"], job_extra=(
            "    scheme: https\n"
            f"    tls_config:\n      ca_file: {cert}\n"
            f"    basic_auth:\n      username: prometheus\n      password_file: {password_file}\n"))
        got = eventually(lambda: query(prom, "vexa_station_info"), "vexa_station_info scraped over TLS", 30)
        self.assertEqual(got["metric"]["station"], "station")
        self.assertEqual(query(prom, "up")["value"][1], "1")
        stop(link)
        self.assertEqual(link.returncode, 0, link_err(self.dir))

    def test_bad_files_refused_in_one_line(self):
        cert, key = make_certificate(self.dir)
        clear = os.path.join(self.dir, "clear")
        with open(clear, "w") as f:
            f.write("prometheus:s3cret\n")
        cases = [
            (["--metrics-basic-auth-file", clear], f"--metrics-basic-auth-file {clear}: line 1: the hash is not"),
            (["--metrics-basic-auth-file", os.path.join(self.dir, "none")], "No such file"),
            (["--metrics-tls-cert", cert], "--metrics-tls-cert and --metrics-tls-key go together"),
            (["--metrics-tls-cert", key, "--metrics-tls-key", cert], "--metrics 127.0.0.1:0: cannot listen"),
        ]
        for options, said in cases:
            with self.subTest(said=said):
                r = subprocess.run([LINK, "--simulate", "--cycles", "10", "--metrics", "127.0.0.1:0", *options,
                                    STATION], capture_output=True, text=True, timeout=30)
                self.assertNotEqual(r.returncode, 0, r.stderr)
                self.assertIn(said, r.stderr)
        r = subprocess.run([LINK, "--simulate", "--cycles", "10", "--metrics-tls-key", key, STATION],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("--metrics-tls-key needs --metrics", r.stderr)


class Cuttable:
    """A TCP relay on loopback from a port of its own to TARGET_PORT, whose
    link can be cut (every connection closed, new ones closed at once) and
    restored."""

    def __init__(self, target_port):
        self.target = target_port
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.cut = threading.Event()
        self.lock = threading.Lock()
        self.open = []
        self.done = False
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while not self.done:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            if self.cut.is_set():
                client.close()
                continue
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target), timeout=5)
            except OSError:
                client.close()
                continue
            with self.lock:
                self.open += [client, upstream]
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self.pipe, args=(a, b), daemon=True).start()

    def pipe(self, a, b):
        try:
            while data := a.recv(65536):
                if self.cut.is_set():
                    break
                b.sendall(data)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut_now(self):
        self.cut.set()
        with self.lock:
            for s in self.open:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
            self.open = []

    def restore(self):
        self.cut.clear()

    def close(self):
        self.done = True
        self.cut_now()
        self.server.close()


class PushPath(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vexa-prom-push-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def test_agent_remote_writes_through_a_cut_without_a_gap(self):
        # The centre: a receiver of remote writes, scraping nothing itself.
        centre = start_prometheus(self, self.dir, [], name="centre", flags=["--web.enable-remote-write-receiver"])
        relay = Cuttable(centre)
        self.addCleanup(relay.close)
        status = os.path.join(self.dir, "status.json")
        link = run_link(self, self.dir, "--seconds", str(int(CUT_SECONDS + 60)), "--metrics", "127.0.0.1:0",
                        "--status", status, "--site", "north-7")
        port = served_port(self.dir)
        # The site: an agent scraping vexa-link every second, writing to the
        # centre through the relay, its external label naming the site.
        start_prometheus(self, self.dir, [f"127.0.0.1:{port}"], name="agent", agent=True, extra=(
            "remote_write:\n"
            f"  - url: http://127.0.0.1:{relay.port}/api/v1/write\n"
            "    queue_config:\n      min_backoff: 100ms\n      max_backoff: 1s\n"
        ))
        # The status document and the receiver's PromQL of the same
        # snapshot (the cycle count names it) agree on what the link counts.
        docs = {}

        def matched():
            try:
                with open(status) as f:
                    doc = json.load(f)
                docs[doc["link"]["cycles"]] = doc
            except (OSError, ValueError):
                pass
            got = api(centre, "query", query='vexa_link_cycles_total{job="vexa"}[1m]')
            for t, v in (got[0]["values"] if got else []):
                if int(v) in docs:
                    return float(t), docs[int(v)]
            return None

        at, doc = eventually(matched, "a sample at the centre matching a status document", 30)
        crc = api(centre, "query", query='vexa_link_frames_refused_total{check="crc",exchange="data"}',
                  time=f"{at:.3f}")
        self.assertEqual(float(crc[0]["value"][1]), doc["link"]["frames"]["data"]["rejected"]["crc"])
        info = api(centre, "query", query="vexa_station_info", time=f"{at:.3f}")
        self.assertEqual((info[0]["metric"]["site"], info[0]["metric"]["station"]), ("north-7", "station"))

        # The cut: nothing reaches the centre, then everything does.
        cut_at = time.time()
        relay.cut_now()
        time.sleep(CUT_SECONDS)  # the cut's length is the point here, not a wait for readiness
        restored_at = time.time()
        relay.restore()

        def caught_up():
            got = api(centre, "query", query='timestamp(vexa_link_cycles_total{job="vexa"})')
            return got and float(got[0]["value"][1]) > restored_at + 2 and float(got[0]["value"][1])

        last = eventually(caught_up, "the centre receiving what the agent kept through the cut", 60)
        window = int(last - cut_at + 6)
        got = api(centre, "query", query=f'vexa_link_cycles_total{{job="vexa"}}[{window}s]', time=f"{last:.3f}")
        times = [float(t) for t, _ in got[0]["values"]]
        cycles = [int(v) for _, v in got[0]["values"]]
        self.assertLess(times[0], cut_at)
        self.assertGreater(times[-1], restored_at)
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertLess(max(gaps), 1.6, ("a gap in the samples", gaps))
        self.assertEqual(cycles, sorted(cycles))
        self.assertIsNone(link.poll(), link_err(self.dir))


if __name__ == "__main__":
    unittest.main()
