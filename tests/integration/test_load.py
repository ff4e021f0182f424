"""The engine under load with its default 50 workers: a thousand concurrent
clients whose every response is checked byte for byte, mixed with slow
clients, clients that vanish or reset in the middle of a download, and
header floods at the 64-header and 16 KiB limits. Afterwards the server must
answer at once, with its descriptors and memory back near where they began.

The load lasts 5 seconds by default; QV_LONG_TESTS=1 makes it 30."""

import asyncio
import collections
import os
import random
import socket
import struct
import threading
import time
import unittest

import qvtest
from qvtest import LOOPBACK, SANITIZED, open_fds, rss_kib, split_response, start_host, temp_dir, write_file

LONG = os.environ.get("QV_LONG_TESTS") == "1"
LOAD_SECONDS = 30 if LONG else 5
CLIENTS = 1000
# Sanitized builds serve an order of magnitude slower; the clients stay as
# many, but each waits longer for its turn.
STEP_TIMEOUT = 60 if SANITIZED else 30


def content(seed, size):
    """Deterministic bytes, different per file, so that a body mixed up with
    another file's never passes."""
    rnd = random.Random(seed)
    block = bytes(rnd.getrandbits(8) for _ in range(4096))
    return (block * (size // len(block) + 1))[:size]


FILES = {
    "/page.html": content(1, 1024),
    "/style.css": content(2, 7 * 1024 + 3),
    "/app.js": content(3, 100 * 1024),
    "/empty.txt": b"",
    "/dir/data.json": content(4, 33 * 1024 + 1),
}
BIG_PATH = "/big.bin"
BIG_SIZE = 32 * 1024 * 1024


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.ok = 0
        self.errors = []

    def good(self):
        with self.lock:
            self.ok += 1

    def bad(self, what):
        with self.lock:
            self.errors.append(what)


def check_file_response(raw, path):
    """None when raw is exactly the 200 answer for path, else why not."""
    head, sep, body = raw.partition(b"\r\n\r\n")
    if not sep:
        return "%s: no complete head in %d bytes" % (path, len(raw))
    status, _, headers, _ = split_response(head + b"\r\n\r\n")
    if status != 200:
        return "%s: status %d" % (path, status)
    length = qvtest.header(headers, "Content-Length")
    expected = FILES[path]
    if length is None or int(length) != len(expected):
        return "%s: Content-Length %r" % (path, length)
    if body != expected:
        return "%s: body of %d bytes differs" % (path, len(body))
    return None


async def load_client(port, deadline, tally, rnd):
    paths = sorted(FILES)
    while time.monotonic() < deadline:
        path = rnd.choice(paths)
        step = "connect"
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(LOOPBACK, port), STEP_TIMEOUT)
            step = "request"
            writer.write(("GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" % path).encode())
            raw = await asyncio.wait_for(reader.read(), STEP_TIMEOUT)
            writer.close()
        except (OSError, asyncio.TimeoutError) as e:
            tally.bad("%s: %s at %s" % (path, type(e).__name__, step))
            continue
        why = check_file_response(raw, path)
        if why:
            tally.bad(why)
        else:
            tally.good()


async def run_load(port, seconds, tally):
    deadline = time.monotonic() + seconds
    clients = [load_client(port, deadline, tally, random.Random(i)) for i in range(CLIENTS)]
    await asyncio.gather(*clients)


def exchange(port, data, timeout=STEP_TIMEOUT):
    with socket.create_connection((LOOPBACK, port), timeout=timeout) as s:
        s.sendall(data)
        return qvtest.recv_all(s)


# ------------------------------------------------------------ misbehaving peers

def slow_sender(port, tally, stop):
    """Sends its request a few bytes at a time, then reads the answer."""
    while not stop.is_set():
        request = b"GET /style.css HTTP/1.1\r\nHost: localhost\r\nX-Slow: yes\r\n\r\n"
        try:
            with socket.create_connection((LOOPBACK, port), timeout=STEP_TIMEOUT) as s:
                for i in range(0, len(request), 7):
                    s.sendall(request[i:i + 7])
                    time.sleep(0.05)
                raw = qvtest.recv_all(s)
        except OSError as e:
            tally.bad("slow sender: %r" % e)
            continue
        why = check_file_response(raw, "/style.css")
        tally.bad("slow sender: " + why) if why else tally.good()


def slow_reader(port, tally, stop):
    """Reads a 100 KiB answer through a small window, a little at a time."""
    while not stop.is_set():
        try:
            with socket.socket() as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.settimeout(STEP_TIMEOUT)
                s.connect((LOOPBACK, port))
                s.sendall(b"GET /app.js HTTP/1.1\r\nHost: localhost\r\n\r\n")
                chunks = []
                while True:
                    b = s.recv(2048)
                    if not b:
                        break
                    chunks.append(b)
                    time.sleep(0.002)
                raw = b"".join(chunks)
        except OSError as e:
            tally.bad("slow reader: %r" % e)
            continue
        why = check_file_response(raw, "/app.js")
        tally.bad("slow reader: " + why) if why else tally.good()


def vanishing_client(port, tally, stop, reset):
    """Starts the 32 MiB download, takes a little of it, and goes away: with
    a plain close, or with a reset (linger time 0)."""
    rnd = random.Random(7 if reset else 8)
    while not stop.is_set():
        try:
            s = socket.create_connection((LOOPBACK, port), timeout=STEP_TIMEOUT)
            s.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % BIG_PATH).encode())
            want, got = rnd.randint(1, 4 * 1024 * 1024), 0
            while got < want:
                b = s.recv(65536)
                if not b:
                    break
                got += len(b)
            if reset:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
            tally.good()
        except OSError as e:
            tally.bad("vanishing client: %r" % e)
        time.sleep(0.02)


def header_flood(port, tally, stop):
    """Heads at the limits: 64 fields, 65 (refused), a head that just fits
    the 16 KiB buffer, and one that does not."""
    while not stop.is_set():
        cases = []
        line = b"GET /page.html HTTP/1.1\r\nHost: localhost\r\n"
        cases.append((line + b"".join(b"X-H%02d: v\r\n" % i for i in range(63)) + b"\r\n", 200))
        cases.append((line + b"".join(b"X-H%02d: v\r\n" % i for i in range(64)) + b"\r\n", 431))
        filler = 16384 - len(line) - len(b"X-Fill: \r\n\r\n")
        cases.append((line + b"X-Fill: " + b"a" * filler + b"\r\n\r\n", 200))
        # Exactly a full buffer without the end of the head: nothing is left
        # unread, so the answer is not overtaken by a reset.
        cases.append((line + b"X-Fill: " + b"a" * (16384 - len(line) - 8), 431))
        for data, status in cases:
            try:
                raw = exchange(port, data)
            except OSError as e:
                tally.bad("header flood: %r" % e)
                continue
            if status == 200:
                why = check_file_response(raw, "/page.html")
                if why:
                    tally.bad("header flood (%d bytes): %s" % (len(data), why))
                    continue
            elif not raw.startswith(b"HTTP/1.1 431 "):
                tally.bad("header flood: oversized head answered %r" % raw[:80])
                continue
            tally.good()
        time.sleep(0.05)


class LoadTest(unittest.TestCase):
    # Left out of the quick round (ctest -LE slow): about 6 s of bounded load.
    slow = True
    # Thousands of connections: it takes turns with the other such classes.
    heavy = True

    def setUp(self):
        self.limit = qvtest.raise_open_file_limit(CLIENTS + 512)
        if self.limit < CLIENTS + 64:
            self.skipTest("open file limit %d is too low for %d clients" % (self.limit, CLIENTS))
        root = temp_dir(self)
        for path, data in FILES.items():
            write_file(root + path, data)
        with open(root + BIG_PATH, "wb") as f:
            block = content(5, 1024 * 1024)
            for _ in range(BIG_SIZE // len(block)):
                f.write(block)
        self.log = os.path.join(temp_dir(self), "error.log")
        self.host = start_host(self, {"document_root": root, "num_threads": "50",
                                      "listening_ports": "127.0.0.1:0", "error_log_file": self.log})

    def answers_at_once(self):
        start = time.monotonic()
        raw = exchange(self.host.port, b"GET /page.html HTTP/1.1\r\nHost: localhost\r\n\r\n", timeout=5)
        return check_file_response(raw, "/page.html"), time.monotonic() - start

    def test_thousand_clients_with_misbehaving_peers(self):
        port, pid = self.host.port, self.host.proc.pid
        why, _ = self.answers_at_once()
        self.assertIsNone(why)
        fds_before, rss_before = open_fds(pid), rss_kib(pid)

        load, side = Tally(), Tally()
        stop = threading.Event()
        peers = [threading.Thread(target=slow_sender, args=(port, side, stop)) for _ in range(4)]
        peers += [threading.Thread(target=slow_reader, args=(port, side, stop)) for _ in range(2)]
        peers += [threading.Thread(target=vanishing_client, args=(port, side, stop, False)) for _ in range(2)]
        peers += [threading.Thread(target=vanishing_client, args=(port, side, stop, True)) for _ in range(2)]
        peers += [threading.Thread(target=header_flood, args=(port, side, stop)) for _ in range(2)]
        for t in peers:
            t.start()
        started = time.monotonic()
        try:
            asyncio.run(run_load(port, LOAD_SECONDS, load))
        finally:
            stop.set()
            for t in peers:
                t.join(timeout=STEP_TIMEOUT * 2)
        elapsed = time.monotonic() - started
        rss_peak = rss_kib(pid)

        self.assertIsNone(self.host.proc.poll(), "the server ended during the load")
        why, took = self.answers_at_once()
        self.assertIsNone(why)
        self.assertLess(took, 2.0, "the server took %.2fs to answer after the load" % took)
        # Sockets of vanished peers may take a moment to close; then the
        # descriptor count is where it began.
        qvtest.wait_for(lambda: open_fds(pid) <= fds_before + 2, timeout=15)
        fds_after, rss_after = open_fds(pid), rss_kib(pid)

        report = ("load: %d clients, %.1fs: %d responses checked, %d errors; misbehaving peers: %d "
                  "exchanges, %d errors; fds %d -> %d; RSS %d KiB -> %d KiB (after load %d KiB)"
                  % (CLIENTS, elapsed, load.ok, len(load.errors), side.ok, len(side.errors),
                     fds_before, fds_after, rss_before, rss_after, rss_peak))
        print("\n" + report)
        kinds = collections.Counter(load.errors + side.errors).most_common(8)
        self.assertEqual(load.errors, [], "%s\n%s" % (report, kinds))
        self.assertEqual(side.errors, [], "%s\n%s" % (report, kinds))
        self.assertGreater(load.ok, CLIENTS, report)
        self.assertGreater(side.ok, 0, report)
        self.assertLessEqual(fds_after, fds_before + 2, report)
        if not SANITIZED:
            # 50 workers' stacks and buffers are touched by now; beyond that
            # nothing may stay behind.
            self.assertLess(rss_after, rss_before + 16 * 1024, report)

        stderr_text = self.host.stop()
        self.assertNotIn("Segmentation", stderr_text)
        if os.path.exists(self.log):
            with open(self.log, "rb") as f:
                logged = f.read().decode("utf-8", "replace")
            for mark in ("Segmentation", "signal", "abort", "Sanitizer"):
                self.assertNotIn(mark, logged)


if __name__ == "__main__":
    qvtest.main()
