#!/usr/bin/env python3
"""Measures qorvextestingserver against nginx, lighttpd and Python's
http.server on one fixture folder, all on loopback, in one interleaved run.

Started by bench/run.sh, which builds the release binary first. Every
measurement is taken round-robin over the servers (the order rotates each
round) and repeated BENCH_ROUNDS times; the table shows medians. Before
each server's turn the run waits (up to 15 s) until no server is still
busy with the turn before. Every server and every load run is bounded in
time, and everything is stopped and removed at the end.

Environment: BENCH_SECONDS (length of one wrk run, default 5), BENCH_ROUNDS
(default 3), BENCH_WRK_THREADS (default: 12, at most the CPU count),
BENCH_SERVERS (comma list, default all four), BENCH_CANDIDATES (comma list
of name=path: further builds of the launcher measured beside the others, to
try a change), BENCH_PARTS (comma list of rps, big, listing, keepalive,
twocore, syscalls, slow, proxy; default all), BENCH_KEEP=1 keeps the temp
folder.

The proxy part starts one more nginx as a backend serving the fixture and,
for this server (-proxy=/page.html=...) and for nginx (proxy_pass), a copy
that passes /page.html to it; each opens a backend connection per request.

The keep-alive part times single requests one after the other on one kept
connection (a fresh connection every BENCH_KEEPALIVE_REQUESTS requests,
default 900, below nginx's limit of 1000 per connection), so that it shows
the latency of an answer rather than a rate. The launcher keeps its
connections and is measured itself; the engine host (--engine-host) with
enable_keep_alive=yes on the same folder gets rows of its own beside it
("through the engine host"). python's http.server closes after every
answer and is left out. With the big part too, it also downloads the
100 MiB file on eight kept connections.
"""

import argparse
import datetime
import os
import platform
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

LOOPBACK = "127.0.0.1"
MIB = 1024 * 1024
LISTING_ENTRIES = 10000

SECONDS = float(os.environ.get("BENCH_SECONDS", "5"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
CPUS = os.cpu_count() or 2
WRK_THREADS = int(os.environ.get("BENCH_WRK_THREADS", str(min(12, CPUS))))


# ------------------------------------------------------------------ fixture

def make_fixture(root):
    os.makedirs(root)
    line = b"<p>The quick brown fox jumps over the lazy dog, 0123456789.</p>\n"
    with open(os.path.join(root, "page.html"), "wb") as f:
        f.write((line * 20)[:1024])
    with open(os.path.join(root, "script.js"), "wb") as f:
        chunk = b"function f(a, b) { return a + b; } // padding padding padding\n"
        f.write((chunk * (100 * 1024 // len(chunk) + 1))[:100 * 1024])
    with open(os.path.join(root, "video.mp4"), "wb") as f:
        block = os.urandom(MIB)
        for _ in range(100):
            f.write(block)
    folder = os.path.join(root, "many")
    os.makedirs(folder)
    for i in range(LISTING_ENTRIES):
        with open(os.path.join(folder, "file%05d.txt" % i), "wb") as f:
            f.write(b"%d\n" % i)


# ------------------------------------------------------------------ servers

def free_port():
    # A port without a listener and without connections left in TIME_WAIT:
    # a plain bind without SO_REUSEADDR fails on either.
    for _ in range(200):
        s = socket.socket()
        try:
            s.bind((LOOPBACK, 0))
            port = s.getsockname()[1]
        finally:
            s.close()
        probe = socket.socket()
        try:
            probe.bind(("", port))
            return port
        except OSError:
            continue
        finally:
            probe.close()
    raise RuntimeError("no free port")


def is_root():
    return hasattr(os, "geteuid") and os.geteuid() == 0


class Server:
    """One server process (and, for nginx, its workers). keep_stdin: the
    process serves while its standard input stays open (the engine host)."""

    def __init__(self, name, argv, port, tmp, env=None, keep_stdin=False):
        self.name, self.argv, self.port, self.tmp = name, argv, port, tmp
        # The server that the keep-alive part measures for this one, and
        # the engine host measured beside it (rows of their own).
        self.keepalive = self
        self.keepalive_host = None
        self.log = open(os.path.join(tmp, name + ".log"), "wb")
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE if keep_stdin else subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT, env=env,
                                     start_new_session=True)

    def url(self, path):
        return "http://%s:%d%s" % (LOOPBACK, self.port, path)

    def pids(self):
        """The master and its direct children (nginx workers)."""
        pids = [self.proc.pid]
        try:
            with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                pids += [int(p) for p in f.read().split()]
        except OSError:
            pass
        return pids

    def wait_ready(self, timeout=20):
        end = time.time() + timeout
        while time.time() < end:
            if self.proc.poll() is not None:
                raise RuntimeError("%s exited: see %s.log" % (self.name, self.name))
            try:
                with socket.create_connection((LOOPBACK, self.port), timeout=1) as s:
                    s.sendall(b"GET /page.html HTTP/1.0\r\nHost: localhost\r\n\r\n")
                    if s.recv(64).startswith(b"HTTP/1."):
                        return
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError("%s did not answer on port %d" % (self.name, self.port))

    def stop(self):
        if self.keepalive_host is not None:
            self.keepalive_host.stop()
        if self.proc.stdin:
            self.proc.stdin.close()  # the engine host stops by itself then
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        if self.proc.poll() is None:
            try:
                self.proc.send_signal(signal.SIGTERM)
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                # Only this server's own process group, which it was started in.
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()


def memory_kib(pids, field):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith(field + ":"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def pss_kib(pids):
    """Proportional set size: pages shared between nginx's processes are
    counted once in all, where the VmRSS sum counts them per process."""
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except (OSError, IndexError):
            pass
    return total


def pinned(argv, cpus):
    return (["taskset", "-c", cpus] + argv) if cpus else argv


def start_ours(binary, fixture, tmp, name="qorvex", cpus=None, extra=()):
    port = free_port()
    # The address form of the port option keeps the listener on loopback;
    # everything else is the launcher's shipped configuration.
    return Server(name, pinned([binary, "-root=" + fixture, "-open=no", "-port=%s:%d" % (LOOPBACK, port)]
                               + list(extra), cpus), port, tmp)


def start_engine_host(engine_host, fixture, tmp, name):
    port = free_port()
    return Server(name, [engine_host, "document_root=" + fixture, "listening_ports=%s:%d" % (LOOPBACK, port),
                         "enable_keep_alive=yes"], port, tmp, keep_stdin=True)


def start_nginx(fixture, tmp, workers="auto", cpus=None, name=None, locations=""):
    port = free_port()
    name = name or ("nginx" if not cpus else "nginx-2core")
    base = os.path.join(tmp, name)
    os.makedirs(os.path.join(base, "temp"))
    user = "user %s;\n" % __import__("pwd").getpwuid(os.geteuid()).pw_name if is_root() else ""
    conf = os.path.join(base, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""%sworker_processes %s;
daemon off;
pid %s/nginx.pid;
error_log %s/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  include /etc/nginx/mime.types;
  client_body_temp_path %s/temp/body;
  proxy_temp_path %s/temp/proxy;
  fastcgi_temp_path %s/temp/fastcgi;
  uwsgi_temp_path %s/temp/uwsgi;
  scgi_temp_path %s/temp/scgi;
  server {
    listen %s:%d;
    root %s;
    autoindex on;
%s  }
}
""" % (user, workers, base, base, base, base, base, base, base, LOOPBACK, port, fixture, locations))
    return Server(name, pinned(["nginx", "-c", conf, "-p", base], cpus), port, tmp)


def start_lighttpd(fixture, tmp, cpus=None):
    port = free_port()
    name = "lighttpd" if not cpus else "lighttpd-2core"
    base = os.path.join(tmp, name)
    os.makedirs(base)
    conf = os.path.join(base, "lighttpd.conf")
    with open(conf, "w") as f:
        f.write("""server.modules = ("mod_dirlisting")
server.document-root = "%s"
server.bind = "%s"
server.port = %d
server.pid-file = "%s/lighttpd.pid"
server.errorlog = "%s/error.log"
server.max-fds = 8192
server.max-connections = 4096
dir-listing.activate = "enable"
index-file.names = ()
mimetype.assign = (".html" => "text/html", ".js" => "text/javascript",
                   ".mp4" => "video/mp4", ".txt" => "text/plain")
""" % (fixture, LOOPBACK, port, base, base))
    return Server(name, pinned(["lighttpd", "-D", "-f", conf], cpus), port, tmp)


def start_python(fixture, tmp):
    port = free_port()
    return Server("python", [sys.executable, "-m", "http.server", str(port), "--bind", LOOPBACK,
                             "--directory", fixture], port, tmp)


# ------------------------------------------------------------------ sampling

class PeakSampler:
    """Samples the summed VmRSS of a server's processes while a load runs."""

    def __init__(self, server):
        self.server, self.peak, self.done = server, 0, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        pids = self.server.pids()
        while not self.done.is_set():
            self.peak = max(self.peak, memory_kib(pids, "VmRSS"))
            self.done.wait(0.02)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()


def system_idle():
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    return fields[3] + fields[4], sum(fields)


# ------------------------------------------------------------------ load runs

UNITS = {"": 1, "K": 1e3, "M": 1e6, "G": 1e9, "B": 1, "KB": 1024, "MB": MIB, "GB": 1024 * MIB}


def parse_wrk(text):
    out = {}
    m = re.search(r"Requests/sec:\s+([\d.]+)", text)
    out["rps"] = float(m.group(1)) if m else 0.0
    m = re.search(r"Transfer/sec:\s+([\d.]+)([KMG]?B)", text)
    out["bytes_per_s"] = float(m.group(1)) * UNITS[m.group(2)] if m else 0.0
    m = re.search(r"(\d+) requests in", text)
    out["requests"] = int(m.group(1)) if m else 0
    errors = 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    if m:
        errors += sum(int(x) for x in m.groups())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    if m:
        errors += int(m.group(1))
    out["errors"] = errors
    m = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
    out["p99_ms"] = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)] if m else 0.0
    return out


class ChildCpu:
    """wrk's CPU time, from the growth of RUSAGE_CHILDREN across its run."""

    def __init__(self):
        u = resource.getrusage(resource.RUSAGE_CHILDREN)
        self.before = u.ru_utime + u.ru_stime

    def since(self):
        u = resource.getrusage(resource.RUSAGE_CHILDREN)
        return u.ru_utime + u.ru_stime - self.before


def run_wrk(server, path, connections, threads, seconds, close=True, cpus=None):
    """One wrk run; wrk's own CPU use shows whether it was the limit. With
    cpus, wrk runs on those cores only (taskset)."""
    threads = min(threads, connections)
    argv = (["taskset", "-c", cpus] if cpus else []) + [
        "wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % max(1, int(seconds)),
        "--timeout", "5s", "--latency"]
    if close:
        argv += ["-H", "Connection: close"]
    argv.append(server.url(path))
    pids = server.pids()
    cpu0 = cpu_ticks(pids)
    idle0, total0 = system_idle()
    wrk_cpu = ChildCpu()
    start = time.time()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        out, _ = proc.communicate(timeout=seconds + 30)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
    elapsed = time.time() - start
    # wrk is the only child waited for meanwhile: the growth is its CPU time.
    wrk_seconds = wrk_cpu.since()
    idle1, total1 = system_idle()
    result = parse_wrk(out.decode("utf-8", "replace"))
    result["server_cpu_s"] = (cpu_ticks(pids) - cpu0) / os.sysconf("SC_CLK_TCK")
    result["idle"] = (idle1 - idle0) / max(1, total1 - total0)
    result["wrk_threads"] = threads
    result["elapsed"] = elapsed
    result["wrk_util"] = wrk_seconds / max(0.001, elapsed * threads)
    return result


def download_seconds(server, path, expect_bytes):
    """Time for one whole GET on a new connection, the body read to its end."""
    start = time.perf_counter()
    with socket.create_connection((LOOPBACK, server.port), timeout=60) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" % path).encode())
        total = 0
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        while True:
            n = s.recv_into(view)
            if n == 0:
                break
            total += n
    elapsed = time.perf_counter() - start
    if total < expect_bytes:
        raise RuntimeError("%s: short answer for %s: %d bytes" % (server.name, path, total))
    return elapsed, total


KEEPALIVE_REQUESTS = int(os.environ.get("BENCH_KEEPALIVE_REQUESTS", "900"))


def keepalive_latencies(server, path, connections=5):
    """Seconds per request, one request at a time on kept connections (the
    first request of each connection, which pays for its set-up, is left
    out); None when the server does not keep the connection."""
    samples = []
    request = ("GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % path).encode()
    for _ in range(connections):
        with socket.create_connection((LOOPBACK, server.port), timeout=10) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            pending = b""
            for i in range(KEEPALIVE_REQUESTS + 1):
                start = time.perf_counter()
                s.sendall(request)
                while b"\r\n\r\n" not in pending:
                    chunk = s.recv(65536)
                    if not chunk:
                        return None
                    pending += chunk
                head, _, pending = pending.partition(b"\r\n\r\n")
                m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
                if not m or not re.match(rb"HTTP/1\.[01] 200 ", head):
                    raise RuntimeError("%s: no 200 answer with a length on a kept connection" % server.name)
                length = int(m.group(1))
                while len(pending) < length:
                    chunk = s.recv(65536)
                    if not chunk:
                        return None
                    pending += chunk
                pending = pending[length:]
                if i > 0:
                    samples.append(time.perf_counter() - start)
    return samples


def fetch(server, path):
    with socket.create_connection((LOOPBACK, server.port), timeout=60) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" % path).encode())
        chunks = []
        while True:
            b = s.recv(1 << 20)
            if not b:
                break
            chunks.append(b)
    return b"".join(chunks)


# ------------------------------------------------------------------ the run

MEASURES = [
    # key, label, unit, better ("high" or "low")
    ("rps_c50", "1 KiB page, new connection per request, 50 connections", "req/s", "high"),
    ("rps_c200", "1 KiB page, new connection per request, 200 connections", "req/s", "high"),
    ("rps_js", "100 KiB script, new connection per request, 50 connections", "req/s", "high"),
    ("cpu_us", "server CPU per 1 KiB request (50 connections)", "us", "low"),
    ("big_1", "100 MiB video, 1 connection", "MiB/s", "high"),
    ("big_8", "100 MiB video, 8 connections at once", "MiB/s", "high"),
    ("listing", "listing of the 10,000-entry folder", "ms", "low"),
    ("ka_median", "1 KiB page, keep-alive, one request at a time on one connection: median", "us", "low"),
    ("ka_p99", "1 KiB page, keep-alive, one request at a time on one connection: 99th percentile",
     "us", "low"),
    ("ka_c50", "1 KiB page, keep-alive, 50 connections", "req/s", "high"),
    ("big_8_ka", "100 MiB video, keep-alive, 8 connections at once", "MiB/s", "high"),
    ("ka_median_host", "1 KiB page, keep-alive, one request at a time on one connection, through the "
     "engine host: median", "us", "low"),
    ("ka_p99_host", "1 KiB page, keep-alive, one request at a time on one connection, through the "
     "engine host: 99th percentile", "us", "low"),
    ("ka_c50_host", "1 KiB page, keep-alive, 50 connections, through the engine host", "req/s", "high"),
    ("big_8_ka_host", "100 MiB video, keep-alive, 8 connections, through the engine host", "MiB/s", "high"),
    ("proxy_c50", "1 KiB page through the server as a proxy to one backend (nginx), new connection per "
     "request, 50 connections", "req/s", "high"),
    ("two_core", "1 KiB page, new connection per request, 50 connections, server on 2 cores", "req/s", "high"),
    ("syscalls", "system calls per 1 KiB request, new connection per request (strace -c)", "calls", "low"),
    ("slow_rps", "1 KiB page, 10 connections, while slowhttptest -H holds 1000 slowloris sockets",
     "req/s", "high"),
    ("slow_p99", "the same: 99th percentile latency", "ms", "low"),
    ("rss_idle", "idle resident memory (VmRSS, summed over processes)", "KiB", "low"),
    ("pss_idle", "idle proportional set size (Pss, shared pages split)", "KiB", "low"),
    ("rss_small", "peak VmRSS during the 1 KiB / 100 KiB loads", "KiB", "low"),
    ("rss_big", "peak VmRSS during the 100 MiB downloads", "KiB", "low"),
    ("hwm", "VmHWM at the end of the run", "KiB", "low"),
    ("rss_after", "VmRSS 10 s after the loads", "KiB", "low"),
]


PARTS = os.environ.get("BENCH_PARTS", "rps,big,listing,keepalive,twocore,syscalls,slow,proxy").split(",")
# The cores of the 2-core run, and those its load generator runs on.
TWO_CORES = "0,1"
OTHER_CORES = "2-%d" % (CPUS - 1) if CPUS > 3 else None


def measure_round(server, results, notes):
    r = results.setdefault(server.name, {})
    if "rps" in PARTS:
        measure_small(server, r, notes)
    if "big" in PARTS:
        measure_big(server, r, notes)
    if "listing" in PARTS:
        measure_listing(server, r)
    if "twocore" in PARTS and getattr(server, "two_core", None) is not None:
        w = run_wrk(server.two_core, "/page.html", 50, min(WRK_THREADS, 8), SECONDS, cpus=OTHER_CORES)
        add_to(r, "two_core", w["rps"])
        notes.append((server.name, "2core", w))
    if "syscalls" in PARTS and shutil.which("strace") and shutil.which("ab"):
        n = syscalls_per_request(server)
        if n:
            add_to(r, "syscalls", n)
    if "slow" in PARTS and shutil.which("slowhttptest"):
        w = during_slowloris(server)
        if w:
            add_to(r, "slow_rps", w["rps"])
            add_to(r, "slow_p99", w["p99_ms"])
            notes.append((server.name, "slow", w))
    if "keepalive" in PARTS:
        measure_kept_loads(server.keepalive, r, notes, "", server.name)
        measure_keepalive(server.keepalive, r, "")
        measure_kept_loads(server.keepalive_host, r, notes, "_host", server.name + "-host")
        measure_keepalive(server.keepalive_host, r, "_host")
    if "proxy" in PARTS and getattr(server, "proxied", None) is not None:
        w = run_wrk(server.proxied, "/page.html", 50, WRK_THREADS, SECONDS)
        add_to(r, "proxy_c50", w["rps"])
        notes.append((server.name, "proxy", w))


def add_to(r, key, value):
    r.setdefault(key, []).append(value)


def measure_small(server, r, notes):

    def add(key, value):
        add_to(r, key, value)

    with PeakSampler(server) as small:
        w = run_wrk(server, "/page.html", 50, WRK_THREADS, SECONDS)
        add("rps_c50", w["rps"])
        add("cpu_us", w["server_cpu_s"] * 1e6 / max(1, w["requests"]))
        notes.append((server.name, "c50", w))
        w = run_wrk(server, "/page.html", 200, WRK_THREADS, SECONDS)
        add("rps_c200", w["rps"])
        notes.append((server.name, "c200", w))
        w = run_wrk(server, "/script.js", 50, WRK_THREADS, SECONDS)
        add("rps_js", w["rps"])
        notes.append((server.name, "js", w))
    add("rss_small", small.peak)


def measure_big(server, r, notes):
    def add(key, value):
        add_to(r, key, value)

    with PeakSampler(server) as big:
        times = [download_seconds(server, "/video.mp4", 100 * MIB)[0] for _ in range(3)]
        add("big_1", 100 / statistics.median(times))
        w = run_wrk(server, "/video.mp4", 8, 8, SECONDS, close=False)
        add("big_8", w["bytes_per_s"] / MIB)
        notes.append((server.name, "big8", w))
    add("rss_big", big.peak)


def measure_listing(server, r):
    listing = []
    for _ in range(5):
        start = time.perf_counter()
        body = fetch(server, "/many/")
        listing.append((time.perf_counter() - start) * 1000)
    if body.count(b"file0") < LISTING_ENTRIES or not body.startswith(b"HTTP/1.") or b" 200 " not in body[:20]:
        raise RuntimeError("%s: the listing of /many/ is not a full 200 page" % server.name)
    add_to(r, "listing", statistics.median(listing))


# The keep-alive loads on one server (None: none), in the rows whose keys
# end in the suffix.
def measure_kept_loads(target, r, notes, suffix, note_name):
    if target is None:
        return
    w = run_wrk(target, "/page.html", 50, WRK_THREADS, SECONDS, close=False)
    add_to(r, "ka_c50" + suffix, w["rps"])
    notes.append((note_name, "ka50", w))
    if "big" in PARTS:
        w = run_wrk(target, "/video.mp4", 8, 8, SECONDS, close=False)
        add_to(r, "big_8_ka" + suffix, w["bytes_per_s"] / MIB)
        notes.append((note_name, "big8ka", w))


def measure_keepalive(target, r, suffix):
    if target is None:
        return
    samples = keepalive_latencies(target, "/page.html")
    if not samples:
        return
    samples.sort()
    add_to(r, "ka_median" + suffix, statistics.median(samples) * 1e6)
    add_to(r, "ka_p99" + suffix, samples[min(len(samples) - 1, int(len(samples) * 0.99))] * 1e6)


def syscalls_per_request(server, requests=2000):
    """System calls of the server's processes (all threads) over a fixed
    number of 1 KiB requests, one connection each, counted by strace -c."""
    out = os.path.join(server.tmp, server.name + ".strace")
    argv = ["strace", "-f", "-c", "-o", out]
    for pid in server.pids():
        argv += ["-p", str(pid)]
    tracer = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)  # attached to every thread
    subprocess.run(["ab", "-q", "-n", str(requests), "-c", "10", server.url("/page.html")],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    tracer.send_signal(signal.SIGINT)
    try:
        tracer.wait(timeout=30)
    except subprocess.TimeoutExpired:
        tracer.kill()
        tracer.wait()
    try:
        with open(out) as f:
            text = f.read()
    except OSError:
        return None
    m = re.search(r"^[\d.]+\s+[\d.]+\s+\d*\s+(\d+)\s+(?:\d+\s+)?total\s*$", text, re.M)
    return int(m.group(1)) / requests if m else None


def during_slowloris(server):
    """A normal wrk client while slowhttptest holds 1000 slowloris sockets."""
    slow = subprocess.Popen(["slowhttptest", "-H", "-c", "1000", "-r", "500", "-i", "10", "-l",
                             str(int(SECONDS) + 20), "-g", "-o", os.path.join(server.tmp, server.name + ".slow"),
                             "-u", server.url("/page.html")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        time.sleep(4)  # the sockets are opened at 500 a second
        return run_wrk(server, "/page.html", 10, 4, SECONDS)
    finally:
        slow.terminate()
        try:
            slow.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(slow.pid, signal.SIGKILL)
            slow.wait()


def start_proxied(binary, fixture, tmp, servers):
    """One nginx backend serving the fixture, and for ours and nginx a copy
    that passes /page.html to it; the backend (to stop at the end)."""
    backend = start_nginx(fixture, tmp, workers=2, name="backend")
    target = "http://%s:%d" % (LOOPBACK, backend.port)
    for s in servers:
        if s.name == "qorvex":
            s.proxied = start_ours(binary, fixture, tmp, "qorvex-proxy", extra=["-proxy=/page.html=" + target])
        elif s.name == "nginx":
            s.proxied = start_nginx(fixture, tmp, name="nginx-proxy",
                                    locations="    location = /page.html { proxy_pass %s; }\n" % target)
    return backend


def every_pid(servers):
    """The processes of every server, with the engine hosts and the 2-core
    copies started beside them."""
    pids = set()
    for s in servers:
        for one in (s, s.keepalive_host, getattr(s, "two_core", None), getattr(s, "proxied", None)):
            if one is not None:
                pids.update(one.pids())
    return sorted(pids)


def wait_until_quiet(servers, limit=15.0, window=0.5, busy_cores=0.2):
    """Waits, at most `limit` seconds, until the servers together use less
    than `busy_cores` of CPU: a server still busy after its own round (such
    as python's threads closing a thousand slowloris sockets, five cores
    for seconds) would otherwise load the next server's first measurement."""
    pids = every_pid(servers)
    ticks = os.sysconf("SC_CLK_TCK")
    end = time.time() + limit
    while time.time() < end:
        before = cpu_ticks(pids)
        time.sleep(window)
        if (cpu_ticks(pids) - before) / ticks / window < busy_cores:
            return


def machine_text():
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    load = os.getloadavg()

    def version(argv):
        try:
            out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=10)
            return out.stdout.decode("utf-8", "replace").strip().splitlines()[0]
        except (OSError, IndexError, subprocess.TimeoutExpired):
            return "?"

    def tree_state():
        here = os.path.dirname(os.path.abspath(__file__))
        try:
            head = subprocess.run(["git", "-C", here, "rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, timeout=10).stdout.decode().strip()
            dirty = subprocess.run(["git", "-C", here, "status", "--porcelain", "--", "../engine", "../launcher"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=10).stdout.strip()
        except (OSError, subprocess.TimeoutExpired):
            return "?"
        return head + (" with uncommitted engine or launcher changes" if dirty else "")

    return [
        "- date: %s; source: %s" % (datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), tree_state()),
        "- nproc: %d; CPU: %s; kernel: %s %s" % (CPUS, model, platform.system(), platform.release()),
        "- load average at start: %.2f %.2f %.2f" % load,
        "- nginx: %s; lighttpd: %s; python: %s; wrk: %s" % (
            version(["nginx", "-v"]), version(["lighttpd", "-v"]), platform.python_version(),
            version(["wrk", "-v"]).split(" [")[0]),
        "- wrk: -t%d (at most the connection count), %gs per run, %d rounds, medians shown"
        % (WRK_THREADS, SECONDS, ROUNDS),
    ]


def fmt(value, unit):
    if unit in ("req/s", "KiB"):
        return "%.0f" % value
    if unit == "MiB/s":
        return "%.0f" % value
    if unit in ("ms", "us"):
        return "%.1f" % value
    return "%g" % value


def check_targets(med):
    ours, ng = med.get("qorvex", {}), med.get("nginx", {})
    out = []

    def ratio(key):
        return ours[key] / ng[key]

    def compare(label, key, bound, higher_is_better, unit="x"):
        if key in ours and ng.get(key):
            r = ratio(key)
            ok = r >= bound if higher_is_better else r <= bound
            out.append((label, ok, "%.2f%s" % (r, unit)))

    compare("1 KiB rps >= 1.1x nginx at 50 connections", "rps_c50", 1.1, True)
    compare("1 KiB rps >= 1.1x nginx at 200 connections", "rps_c200", 1.1, True)
    compare("keep-alive 1 KiB rps >= 1.0x nginx at 50 connections", "ka_c50", 1.0, True)
    compare("2-core run >= 1.1x nginx with 2 workers", "two_core", 1.1, True)
    compare("100 MiB throughput >= 0.95x nginx (1 connection)", "big_1", 0.95, True)
    compare("100 MiB throughput >= 0.95x nginx (8 connections)", "big_8", 0.95, True)
    compare("10,000-entry listing <= 0.8x nginx's time", "listing", 0.8, False, "x the time")
    lt = med.get("lighttpd", {})
    if "cpu_us" in ours and lt.get("cpu_us"):
        out.append(("server CPU per 1 KiB request <= lighttpd's", ours["cpu_us"] <= lt["cpu_us"],
                    "%.1f us vs %.1f us" % (ours["cpu_us"], lt["cpu_us"])))
    if "rss_after" in ours:
        out.append(("RSS under 16 MiB 10 s after the loads", ours["rss_after"] < 16384,
                    "%.0f KiB" % ours["rss_after"]))
    if "rss_idle" in ours:
        out.append(("idle RSS under 8 MiB with 50 workers", ours["rss_idle"] < 8192,
                    "%.0f KiB" % ours["rss_idle"]))
    if "rss_big" in ours and "rss_small" in ours:
        # Bounded and independent of the file size: the 100 MiB downloads
        # may not need more than the small-file load plus a little.
        out.append(("peak RSS under load independent of file size",
                    ours["rss_big"] <= ours["rss_small"] + 1024,
                    "%.0f KiB with 100 MiB files vs %.0f KiB with small ones" % (ours["rss_big"], ours["rss_small"])))
    return out


def render(med, notes, machine):
    names = [n for n in ("qorvex", "nginx", "lighttpd", "python") if n in med]
    names += sorted(n for n in med if n not in names)
    lines = ["# Benchmark: qorvextestingserver against nginx, lighttpd and http.server", ""]
    lines += machine + [""]
    head = "| measure | unit | " + " | ".join(names) + " | " + " | ".join(
        "%s / nginx" % n for n in names if n != "nginx") + " |"
    lines.append(head)
    lines.append("|" + "---|" * (2 + len(names) + len([n for n in names if n != "nginx"])))
    for key, label, unit, better in MEASURES:
        if not any(key in med[n] for n in names):
            continue
        row = "| %s | %s%s |" % (label, unit, " (lower is better)" if better == "low" else "")
        for n in names:
            row += " %s |" % (fmt(med[n][key], unit) if key in med[n] else "-")
        for n in names:
            if n == "nginx":
                continue
            base = med.get("nginx", {}).get(key)
            row += " %s |" % ("%.2fx" % (med[n][key] / base) if base and key in med[n] else "-")
        lines.append(row)
    lines.append("")
    lines.append("Targets for qorvextestingserver (same run, shipped defaults):")
    lines.append("")
    for label, ok, shown in check_targets(med):
        lines.append("- %s: %s (%s)" % (label, "met" if ok else "MISSED", shown))
    lines.append("")
    lines.append("Load generator check (wrk CPU use per thread, system idle share, errors), medians over rounds:")
    lines.append("")
    by = {}
    for name, what, w in notes:
        by.setdefault((name, what), []).append(w)
    for (name, what), ws in sorted(by.items()):
        util = statistics.median(w["wrk_util"] for w in ws)
        idle = statistics.median(w["idle"] for w in ws)
        errors = sum(w["errors"] for w in ws)
        flag = "  <- wrk near its limit" if util > 0.9 else ""
        lines.append("- %s %s: wrk %d threads at %.0f%% each, machine %.0f%% idle, %d errors%s"
                     % (name, what, ws[0]["wrk_threads"], util * 100, idle * 100, errors, flag))
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--engine-host", help="the engine host, for the keep-alive part")
    ap.add_argument("--results", required=True)
    args = ap.parse_args()

    wanted = os.environ.get("BENCH_SERVERS", "qorvex,nginx,lighttpd,python").split(",")
    tmp = tempfile.mkdtemp(prefix="qvbench-")
    fixture = os.path.join(tmp, "site")
    servers = []
    backend = None
    try:
        print("fixture in %s ..." % fixture, flush=True)
        make_fixture(fixture)
        machine = machine_text()
        starters = {
            "qorvex": lambda: start_ours(args.binary, fixture, tmp),
            "nginx": lambda: start_nginx(fixture, tmp),
            "lighttpd": lambda: start_lighttpd(fixture, tmp),
            "python": lambda: start_python(fixture, tmp),
        }
        for name in wanted:
            if name in starters:
                servers.append(starters[name]())
        for item in filter(None, os.environ.get("BENCH_CANDIDATES", "").split(",")):
            name, _, path = item.partition("=")
            servers.append(start_ours(path, fixture, tmp, name))
        for s in servers:
            if s.name == "python":
                s.keepalive = None  # HTTP/1.0, one answer per connection
            elif s.name == "qorvex" and args.engine_host and "keepalive" in PARTS:
                s.keepalive_host = start_engine_host(args.engine_host, fixture, tmp, "qorvex-keepalive")
        if "twocore" in PARTS and OTHER_CORES and shutil.which("taskset"):
            two = {"qorvex": lambda: start_ours(args.binary, fixture, tmp, "qorvex-2core", cpus=TWO_CORES),
                   "nginx": lambda: start_nginx(fixture, tmp, workers=2, cpus=TWO_CORES),
                   "lighttpd": lambda: start_lighttpd(fixture, tmp, cpus=TWO_CORES)}
            for s in servers:
                s.two_core = two[s.name]() if s.name in two else None
        backend = start_proxied(args.binary, fixture, tmp, servers) if "proxy" in PARTS else None
        for s in servers + ([backend] if backend else []):
            s.wait_ready()
            if getattr(s, "proxied", None) is not None:
                s.proxied.wait_ready()
            if s.keepalive_host is not None:
                s.keepalive_host.wait_ready()
            if getattr(s, "two_core", None) is not None:
                s.two_core.wait_ready()
        time.sleep(0.5)
        results, notes = {}, []
        for s in servers:
            results.setdefault(s.name, {})["rss_idle"] = [memory_kib(s.pids(), "VmRSS")]
            results[s.name]["pss_idle"] = [pss_kib(s.pids())]
        # Warm the page cache so that no server pays for the first read.
        for s in servers[:1]:
            fetch(s, "/video.mp4")
            fetch(s, "/many/")
        for rnd in range(ROUNDS):
            order = servers[rnd % len(servers):] + servers[:rnd % len(servers)]
            for s in order:
                wait_until_quiet(servers)
                print("round %d/%d: %s" % (rnd + 1, ROUNDS, s.name), flush=True)
                measure_round(s, results, notes)
        for s in servers:
            results[s.name]["hwm"] = [memory_kib(s.pids(), "VmHWM")]
        time.sleep(10)
        for s in servers:
            results[s.name]["rss_after"] = [memory_kib(s.pids(), "VmRSS")]
        med = {n: {k: statistics.median(v) for k, v in r.items()} for n, r in results.items()}
        text = render(med, notes, machine)
        print()
        print(text)
        os.makedirs(os.path.dirname(args.results), exist_ok=True)
        with open(args.results, "w") as f:
            f.write(text)
        print("written to %s" % args.results)
    finally:
        for s in servers:
            if getattr(s, "two_core", None) is not None:
                s.two_core.stop()
            if getattr(s, "proxied", None) is not None:
                s.proxied.stop()
            s.stop()
        if backend:
            backend.stop()
        if os.environ.get("BENCH_KEEP") != "1":
            shutil.rmtree(tmp, True)
        else:
            print("kept %s" % tmp)


if __name__ == "__main__":
    main()
