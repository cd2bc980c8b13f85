#!/usr/bin/env python3
"""A real Prometheus server scrapes /metrics from metrics_serve (the HTTP
library serving a PromText exposition) and its query API returns the value
the program published.

METRICS_SERVE: the test program. Prometheus runs on loopback with its own
data directory in a temporary directory, on a free port, scraping every
second; both processes are stopped by their ids."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))

from eventually import eventually  # noqa: E402


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def start_prometheus(test, directory, targets, scrape_interval="1s", file_sd=None, job_extra="", extra="",
                     flags=(), agent=False, name="prometheus"):
    """Prometheus on loopback with its data directory in DIRECTORY, scraping
    TARGETS ("127.0.0.1:PORT", ...) as job vexa, and those that the file
    FILE_SD names (file-based discovery, read again when it changes); stopped
    at the test's end. JOB_EXTRA: more of the job's settings (scheme,
    tls_config, basic_auth), indented under it; EXTRA: more top-level
    settings (rule_files, remote_write); FLAGS: more command-line flags;
    AGENT: in agent mode (no queries; its WAL in NAME's folder). Returns its
    port."""
    os.makedirs(os.path.join(directory, name), exist_ok=True)
    config = os.path.join(directory, name, "prometheus.yml")
    with open(config, "w") as f:
        evaluation = "" if agent else f"  evaluation_interval: {scrape_interval}\n"
        f.write(
            f"global:\n  scrape_interval: {scrape_interval}\n{evaluation}"
            "scrape_configs:\n  - job_name: vexa\n    static_configs:\n"
            f"      - targets: {list(targets)!r}\n"
        )
        if file_sd:
            f.write(f"    file_sd_configs:\n      - files: ['{file_sd}']\n        refresh_interval: 1s\n")
        f.write(job_extra)
        f.write(extra)
    data = os.path.join(directory, name, "data")
    storage = ["--enable-feature=agent", f"--storage.agent.path={data}"] if agent else [f"--storage.tsdb.path={data}"]
    log_path = os.path.join(directory, name, "prometheus.log")
    # The port is free a moment before Prometheus takes it; another
    # program may take it first, and then Prometheus ends: try again.
    for _ in range(5):
        port = free_port()
        log = open(log_path, "w")
        proc = subprocess.Popen(
            ["prometheus", f"--config.file={config}", *storage,
             f"--web.listen-address=127.0.0.1:{port}", *flags],
            stdout=log, stderr=subprocess.STDOUT)
        log.close()
        test.addCleanup(stop, proc)

        def ready():
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/-/ready", timeout=2) as r:
                    return r.status == 200
            except OSError:
                return False

        # Ready, or ended (its port taken): whichever comes first.
        eventually(lambda: proc.poll() is not None or ready(), "prometheus ready", 30)
        if proc.poll() is None:
            return port
        stop(proc)
    with open(log_path) as f:
        test.fail("prometheus did not start:\n" + f.read()[-2000:])


def query(port, expr, at=None):
    """The instant query's first result (at Unix time AT, or now), or None."""
    params = {"query": expr}
    if at is not None:
        params["time"] = f"{at:.3f}"
    q = urllib.parse.urlencode(params)
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/v1/query?{q}", timeout=5) as r:
            body = json.load(r)
    except OSError:
        return None
    if body.get("status") != "success" or not body["data"]["result"]:
        return None
    return body["data"]["result"][0]


class PrometheusScrape(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vexa-prom-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        port_file = os.path.join(self.dir, "port")
        serve = subprocess.Popen([os.environ["METRICS_SERVE"], port_file, "42.5"])
        self.addCleanup(stop, serve)

        def port():
            try:
                with open(port_file) as f:
                    return int(f.read())
            except (OSError, ValueError):
                self.assertIsNone(serve.poll(), "metrics_serve ended")
                return None

        self.target = eventually(port, "metrics_serve's port", 10)

    def test_query_returns_what_was_published(self):
        port = start_prometheus(self, self.dir, [f"127.0.0.1:{self.target}"])
        got = eventually(lambda: query(port, "vexa_test_value"), "a sample of vexa_test_value scraped", 60)
        self.assertEqual(got["value"][1], "42.5")
        self.assertEqual(got["metric"]["source"], "metrics_serve")
        self.assertEqual(got["metric"]["job"], "vexa")
        # The histogram is read as one: its median lies in the (0.001, 0.002] bucket.
        median = eventually(lambda: query(port, "histogram_quantile(0.5, vexa_test_cycle_period_seconds_bucket)"),
                            "the histogram's median", 10)
        self.assertTrue(0.001 < float(median["value"][1]) <= 0.002, median)
        up = query(port, "up")
        self.assertEqual(up["value"][1], "1")


if __name__ == "__main__":
    unittest.main()
