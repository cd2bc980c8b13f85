#!/usr/bin/env python3
"""Browsers' worth of load on vexa-link --web: N clients, each holding the
event stream (/api/events, read as it comes) and polling /api/status four
times a second as the page does, plus one client that opens the stream and
never reads. Runs until killed (SIGTERM) or for --seconds.

    web_load.py URL [--clients N] [--seconds S]
"""
import argparse
import signal
import socket
import sys
import threading
import time
import urllib.parse

stop = threading.Event()


def request(host, port, path):
    s = socket.create_connection((host, port), timeout=5)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nAccept: */*\r\n\r\n".encode())
    return s


def stream(host, port):
    while not stop.is_set():
        try:
            s = request(host, port, "/api/events")
            s.settimeout(1)
            while not stop.is_set():
                try:
                    if not s.recv(65536):
                        break  # the server ended the stream: reconnect
                except socket.timeout:
                    pass
            s.close()
        except OSError:
            time.sleep(0.2)


def poll(host, port):
    while not stop.is_set():
        try:
            s = request(host, port, "/api/status")
            data = b""
            while b"\r\n\r\n" not in data:
                data += s.recv(65536)
            head, _, body = data.partition(b"\r\n\r\n")
            length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
            while len(body) < length:
                chunk = s.recv(65536)
                if not chunk:
                    break
                body += chunk
            s.close()
        except (OSError, IndexError, ValueError):
            pass
        stop.wait(0.25)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("url")
    ap.add_argument("--clients", type=int, default=20)
    ap.add_argument("--seconds", type=float, default=0)
    a = ap.parse_args()
    u = urllib.parse.urlparse(a.url)
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    threads = []
    for _ in range(a.clients):
        threads.append(threading.Thread(target=stream, args=(u.hostname, u.port), daemon=True))
        threads.append(threading.Thread(target=poll, args=(u.hostname, u.port), daemon=True))
    for t in threads:
        t.start()
    stuck = request(u.hostname, u.port, "/api/events")  # never read
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    if a.seconds:
        stop.wait(a.seconds)
    else:
        while not stop.is_set():
            stop.wait(1)
    stop.set()
    stuck.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
