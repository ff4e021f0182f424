#!/usr/bin/env python3
"""File throughput with live reload's event streams open: the server with
-reload=on, 20 wrk connections fetching a file, measured without streams,
with 200 idle streams, and with 200 streams that get an event every 250 ms
(a file elsewhere in the tree rewritten). The rounds are interleaved and the
table shows medians. Everything runs on loopback and stops by itself.

    python3 bench/reload_streams.py --binary build-bench/qorvextestingserver

(bench/run.sh builds that binary.) Environment: BENCH_SECONDS (one wrk run,
default 5), BENCH_ROUNDS (default 3)."""

import argparse
import datetime
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

LOOPBACK = "127.0.0.1"
SECONDS = float(os.environ.get("BENCH_SECONDS", "5"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
STREAMS = 200
CLIENTS = 20


def make_fixture(root):
    os.makedirs(os.path.join(root, "busy"))
    with open(os.path.join(root, "page.txt"), "wb") as f:
        f.write(b"x" * 1024)
    with open(os.path.join(root, "script.js"), "wb") as f:
        f.write(b"function f(a, b) { return a + b; }\n" * 2900)


def start_server(binary, root):
    proc = subprocess.Popen([binary, "-root=" + root, "-open=no", "-qr=off", "-reload=on",
                             "-port=127.0.0.1:0"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    text = b""
    while b"Close this window" not in text:
        line = proc.stdout.readline()
        if not line:
            raise SystemExit("the server did not start: %r" % text)
        text += line
    port = int(re.search(rb":(\d+)", text.split(b"Server address")[1]).group(1))
    threading.Thread(target=lambda: proc.stdout.read(), daemon=True).start()
    return proc, port


def open_streams(port, count):
    streams = []
    for _ in range(count):
        s = socket.create_connection((LOOPBACK, port), timeout=10)
        s.sendall(b"GET /qorvextestingserver-events HTTP/1.1\r\nHost: localhost\r\n\r\n")
        data = b""
        while b"event: hello" not in data:
            chunk = s.recv(4096)
            if not chunk:
                raise SystemExit("a stream closed at once")
            data += chunk
        s.setblocking(False)
        streams.append(s)
    return streams


def drain(streams, stop):
    """Reads what the streams get, as browsers would."""
    while not stop.is_set():
        for s in streams:
            try:
                while s.recv(65536):
                    pass
            except (BlockingIOError, OSError):
                pass
        time.sleep(0.02)


def rewrite(root, stop):
    n = 0
    while not stop.is_set():
        with open(os.path.join(root, "busy", "changing.html"), "wb") as f:
            f.write(b"<p>%d</p>" % n)
        n += 1
        stop.wait(0.25)


def wrk(port, path):
    out = subprocess.run(["wrk", "-t4", "-c%d" % CLIENTS, "-d%ds" % max(1, int(SECONDS)), "--timeout", "5s",
                          "-H", "Connection: close", "http://%s:%d%s" % (LOOPBACK, port, path)],
                         capture_output=True, timeout=SECONDS + 60).stdout.decode()
    rps = float(re.search(r"Requests/sec:\s+([0-9.]+)", out).group(1))
    errors = re.search(r"Socket errors: (.*)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors or non2xx:
        print("  wrk reported: %s %s" % (errors.group(0) if errors else "", non2xx.group(0) if non2xx else ""))
    return rps


def measure(port, root, path, setting):
    streams, stop, threads = [], threading.Event(), []
    if setting != "no streams":
        streams = open_streams(port, STREAMS)
        threads.append(threading.Thread(target=drain, args=(streams, stop), daemon=True))
    if setting == "200 streams, an event every 250 ms":
        threads.append(threading.Thread(target=rewrite, args=(root, stop), daemon=True))
    for t in threads:
        t.start()
    try:
        return wrk(port, path)
    finally:
        stop.set()
        for t in threads:
            t.join(5)
        for s in streams:
            s.close()
        time.sleep(0.3)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--results", default=os.path.join(os.path.dirname(__file__), "results",
                                                          "reload_streams.md"))
    args = parser.parse_args()
    if not shutil.which("wrk"):
        raise SystemExit("wrk is missing: apt-get install -y wrk")
    tmp = tempfile.mkdtemp(prefix="qvbench-reload-")
    root = os.path.join(tmp, "site")
    make_fixture(root)
    proc, port = start_server(os.path.abspath(args.binary), root)
    settings = ["no streams", "200 idle streams", "200 streams, an event every 250 ms"]
    files = [("/page.txt", "1 KiB file"), ("/script.js", "100 KiB file")]
    results = {(f, s): [] for f, _ in files for s in settings}
    try:
        for round_number in range(ROUNDS):
            order = settings[round_number % len(settings):] + settings[:round_number % len(settings)]
            for path, _ in files:
                for setting in order:
                    rps = measure(port, root, path, setting)
                    results[(path, setting)].append(rps)
                    print("round %d %-12s %-36s %9.0f req/s" % (round_number + 1, path, setting, rps))
    finally:
        proc.terminate()
        proc.wait(10)
        shutil.rmtree(tmp, True)

    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True,
                            cwd=os.path.dirname(os.path.abspath(__file__))).stdout.decode().strip()
    lines = ["# File throughput with live-reload event streams open", "",
             "- date: %s; source: %s; nproc: %d" % (datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), commit,
                                                     os.cpu_count() or 0),
             "- wrk -t4 -c%d, Connection: close, %ds per run, %d rounds interleaved, medians" % (
                 CLIENTS, int(SECONDS), ROUNDS), "",
             "| file | setting | req/s | vs. no streams |", "|---|---|---|---|"]
    for path, label in files:
        base = statistics.median(results[(path, "no streams")])
        for setting in settings:
            value = statistics.median(results[(path, setting)])
            lines.append("| %s | %s | %.0f | %.2fx |" % (label, setting, value, value / base))
    text = "\n".join(lines) + "\n"
    print("\n" + text)
    os.makedirs(os.path.dirname(args.results), exist_ok=True)
    with open(args.results, "w") as f:
        f.write(text)


if __name__ == "__main__":
    sys.exit(main())
