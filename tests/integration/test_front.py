"""Connections that cost no worker until they carry a request: while many
misbehaving clients are held (half-sent heads, clients that do not read,
idle connections, stalled TLS handshakes; each kind in turn), a normal
client still gets every file at once; a head trickled a byte at a time ends
at its deadline; the server stops at once with all of them open.

Every hold is bounded in count and time, and only loopback is used."""

import os
import resource
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import qvtest
from qvtest import LOOPBACK, SANITIZED, split_response, start_host, temp_dir, write_file

OPENSSL = shutil.which("openssl")
# A normal client's every fetch must be answered within this while the
# server holds the others; sanitized builds are an order of magnitude slower.
ANSWER_SECONDS = 5.0 if SANITIZED else 1.0
FILES = {"/page.html": b"<p>page</p>\n" * 80, "/app.js": b"var x = 1;\n" * 3000,
         "/data.json": b'{"a": 1}\n' * 500}
BIG = "/big.bin"
BIG_SIZE = 8 << 20


def fetch(port, path, timeout):
    with socket.create_connection((LOOPBACK, port), timeout=timeout) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" % path).encode())
        return split_response(qvtest.recv_all(s))


class HeldConnections(unittest.TestCase):
    # Left out of the quick round (ctest -LE slow): about 10 s: rounds of slow clients against a small pool.
    slow = True
    # Thousands of connections: it takes turns with the other such classes.
    heavy = True

    def setUp(self):
        self.limit = qvtest.raise_open_file_limit(12000)
        self.root = temp_dir(self)
        for path, data in FILES.items():
            write_file(self.root + path, data)
        with open(self.root + BIG, "wb") as f:
            f.truncate(BIG_SIZE)
        self.held = []
        self.addCleanup(self.let_go)

    def let_go(self):
        for s in self.held:
            try:
                s.close()
            except OSError:
                pass
        self.held = []

    def count(self, wanted):
        # Two descriptors per held connection (ours and the server's), and
        # some room for everything else.
        n = min(wanted, (self.limit - 200) // 2)
        if n < wanted // 4:
            self.skipTest("open file limit %d is too low to hold %d connections" % (self.limit, wanted))
        return n

    def host(self, extra=None):
        options = {"document_root": self.root, "listening_ports": "127.0.0.1:0"}
        options.update(extra or {})
        return start_host(self, options)

    def hold(self, port, n, first_bytes=b"", rcvbuf=None):
        for _ in range(n):
            s = socket.socket()
            if rcvbuf:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            s.settimeout(10)
            s.connect((LOOPBACK, port))
            if first_bytes:
                s.sendall(first_bytes)
            self.held.append(s)

    def assert_normal_client_served(self, port, what):
        for path, data in FILES.items():
            started = time.monotonic()
            status, _, _, body = fetch(port, path, timeout=10)
            took = time.monotonic() - started
            self.assertEqual((status, body), (200, data), "%s: %s" % (what, path))
            self.assertLess(took, ANSWER_SECONDS, "%s: %s took %.2fs" % (what, path, took))

    def test_half_sent_heads_hold_no_worker(self):
        host = self.host()
        self.hold(host.port, self.count(1000), b"GET /page.html HTTP/1.1\r\nHost: localhost\r\nX-a: ")
        time.sleep(0.5)
        # The heads go on trickling, a byte to each between the normal
        # client's fetches, and none of them is ever finished.
        for round in range(3):
            for s in self.held:
                s.sendall(b"y")
            self.assert_normal_client_served(host.port, "slowloris, round %d" % round)
        for s in self.held[:50]:
            s.setblocking(False)
            with self.assertRaises(BlockingIOError):
                s.recv(1)

    def test_clients_that_do_not_read_hold_no_worker(self):
        host = self.host()
        n = self.count(1000)
        self.hold(host.port, n, ("GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % BIG).encode(), rcvbuf=4096)
        # Each answer fills its socket, waits a moment for the client and
        # goes to the front; after that no worker is left with any of them.
        time.sleep(3.0 if not SANITIZED else 10.0)
        self.assert_normal_client_served(host.port, "slow readers")
        # The held answers are still there to be read.
        s = self.held[0]
        s.settimeout(10)
        self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 200 OK\r\n"))

    def test_clients_that_do_not_read_small_files_hold_up_nobody(self):
        # Files up to this size are answered by the fronts themselves, which
        # must never wait for a client that does not read.
        small = b"s" * (1 << 20)
        write_file(self.root + "/small.bin", small)
        host = self.host()
        n = self.count(1000)
        self.hold(host.port, n, b"GET /small.bin HTTP/1.1\r\nHost: localhost\r\n\r\n", rcvbuf=1024)
        time.sleep(1.0 if not SANITIZED else 5.0)
        self.assert_normal_client_served(host.port, "slow readers of small files")
        for s in self.held[:20]:
            s.settimeout(10)
            answer = b""
            while not answer.endswith(small):
                chunk = s.recv(65536)
                self.assertTrue(chunk, "an answer was cut short")
                answer += chunk
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"))

    def test_idle_connections_hold_no_worker(self):
        host = self.host()
        self.hold(host.port, self.count(5000))
        time.sleep(0.5)
        self.assert_normal_client_served(host.port, "idle connections")
        # None of them has been answered or closed.
        for s in self.held[:50]:
            s.setblocking(False)
            with self.assertRaises(BlockingIOError):
                s.recv(1)

    @unittest.skipUnless(OPENSSL, "no openssl command to make a certificate")
    def test_stalled_handshakes_hold_no_worker(self):
        keys = tempfile.mkdtemp(prefix="qvfront-keys-")
        self.addCleanup(shutil.rmtree, keys, True)
        pem = os.path.join(keys, "server.pem")
        subprocess.run([OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", pem, "-out", pem, "-days", "2", "-subj", "/CN=localhost"],
                       check=True, capture_output=True, timeout=60)
        tls = start_host(self, {"document_root": self.root, "listening_ports": "127.0.0.1:0s",
                                "ssl_certificate": pem})
        n = self.count(1000)
        # Half send nothing, half the start of a ClientHello record.
        self.hold(tls.port, n // 2)
        self.hold(tls.port, n - n // 2, b"\x16\x03\x01\x02\x00\x01")
        time.sleep(0.5)
        import ssl
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        for path, data in FILES.items():
            started = time.monotonic()
            with socket.create_connection((LOOPBACK, tls.port), timeout=10) as raw:
                with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                    s.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
                               % path).encode())
                    status, _, _, body = split_response(qvtest.recv_all(s))
            took = time.monotonic() - started
            self.assertEqual((status, body), (200, data), path)
            self.assertLess(took, ANSWER_SECONDS, "stalled handshakes: %s took %.2fs" % (path, took))


def host_serving_a(test, options):
    """An engine host on loopback whose folder holds a.txt ("A"), with the
    options given on top; also returns the folder."""
    root = temp_dir(test)
    write_file(os.path.join(root, "a.txt"), b"A")
    settings = {"document_root": root, "listening_ports": "127.0.0.1:0"}
    settings.update(options)
    return start_host(test, settings), root


def trickle(s, data, gap):
    """Sends data a byte at a time, waiting up to gap seconds for an
    answer after each; returns the whole answer and the seconds until it
    began to come, sending failed or the last byte's wait ended."""
    started = time.monotonic()
    answer = b""
    for byte in data:
        try:
            s.sendall(bytes([byte]))
        except OSError:
            break
        s.settimeout(gap)
        try:
            answer = s.recv(4096)
            break
        except socket.timeout:
            continue
    took = time.monotonic() - started
    s.settimeout(5)
    answer += qvtest.recv_all(s)
    return answer, took


def fetch_a_kept(test, s, msg=None):
    """Asks for /a.txt on a kept connection and reads its whole answer,
    leaving the connection idle after it."""
    s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
    answer = b""
    while not answer.endswith(b"\r\n\r\nA"):
        chunk = s.recv(4096)
        test.assertTrue(chunk, msg)
        answer += chunk


class Deadlines(unittest.TestCase):
    # Left out of the quick round (ctest -LE slow): about 10 s: each case waits for a deadline to run out.
    slow = True

    def test_a_trickled_head_ends_at_its_deadline(self):
        host, _ = host_serving_a(self, {"request_timeout_ms": "2000"})
        with qvtest.connect(host.port, timeout=15) as s:
            head = b"GET /a.txt HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + b"y" * 100
            # A byte every 0.7 s, each well within the time-out on its own.
            answer, took = trickle(s, head, 0.7)
        status, _, _, body = split_response(answer)
        self.assertEqual((status, body), (500, b"Error 500: Server Error\nClient closed connection"))
        self.assertGreater(took, 1.5)
        self.assertLess(took, 3.5 if not SANITIZED else 6.0)

    def test_header_bytes_seconds_apart_end_at_the_head_deadline(self):
        # Each byte comes well within the time-out after the one before, and
        # the gaps are longer than any step the server waits in (at most a
        # second), so no wake-up between bytes can pass for progress. A
        # byte every 10 s against 15 s tests the same and takes 15 s.
        host, _ = host_serving_a(self, {"request_timeout_ms": "4000"})
        with qvtest.connect(host.port, timeout=30) as s:
            answer, took = trickle(s, b"GET /a.txt HTTP/1.1\r\nHost: localhost\r\n", 2.5)
        status, _, _, _ = split_response(answer)
        self.assertEqual(status, 500)
        self.assertGreater(took, 3.6)
        self.assertLess(took, 6.0 if not SANITIZED else 9.0)

    def test_a_connection_that_sends_nothing_ends_at_the_deadline(self):
        host, _ = host_serving_a(self, {"request_timeout_ms": "1000", "enable_keep_alive": "yes"})
        limit = 3.0 if not SANITIZED else 6.0
        # A new connection that never sends a byte is answered as a request
        # that never came, as a worker's own read would have.
        with qvtest.connect(host.port, timeout=10) as s:
            started = time.monotonic()
            answer = qvtest.recv_all(s)
            took = time.monotonic() - started
        self.assertEqual(split_response(answer)[0], 500)
        self.assertGreater(took, 0.8)
        self.assertLess(took, limit)
        # A kept connection idle after its answer is closed without one.
        with qvtest.connect(host.port, timeout=10) as s:
            fetch_a_kept(self, s)
            started = time.monotonic()
            self.assertEqual(qvtest.recv_all(s), b"")
            took = time.monotonic() - started
        self.assertGreater(took, 0.8)
        self.assertLess(took, limit)

    def test_at_the_descriptor_limit_the_oldest_idle_connections_make_room(self):
        root = temp_dir(self)
        write_file(os.path.join(root, "a.txt"), b"A")
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        server_limit = 256
        if hard != resource.RLIM_INFINITY and hard < 2 * server_limit + 100:
            self.skipTest("open file limit %d is too low" % hard)
        qvtest.raise_open_file_limit(2 * server_limit + 100)
        soft_now = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        # The server inherits the lower limit; this process keeps its own.
        resource.setrlimit(resource.RLIMIT_NOFILE, (server_limit, hard))
        try:
            # A worker that has just answered waits a moment for the next
            # request before the connection goes back to its front, and
            # until then it is not idle; on a loaded machine that moment
            # can end late. Without the wait every connection is idle, and
            # can make room, from its answer on.
            host = start_host(self, {"document_root": root, "listening_ports": "127.0.0.1:0",
                                     "num_threads": "4", "enable_keep_alive": "yes",
                                     "keep_alive_linger_ms": "0"})
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft_now, hard))
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        # More kept connections than the server has descriptors for, each
        # idle after its answer, the oldest first. The server stamps them
        # in milliseconds, after the answer has gone out: a few apart, the
        # stamps keep their order even where a thread is held up a moment
        # after an answer, as on a loaded machine.
        for _ in range(server_limit + 20):
            s = qvtest.connect(host.port, timeout=10)
            fetch_a_kept(self, s, "connection %d closed before its answer" % len(held))
            held.append(s)
            time.sleep(0.003)
        status, _, _, body = fetch(host.port, "/a.txt", timeout=10)
        self.assertEqual((status, body), (200, b"A"))

        def closed(s):
            s.setblocking(False)
            try:
                return s.recv(1) == b""
            except BlockingIOError:
                return False
            except ConnectionResetError:
                return True
        states = [closed(s) for s in held]
        first_open = states.index(False)
        self.assertGreater(first_open, 0, "no connection made room")
        # The fronts compare their oldest by millisecond stamps, and a front
        # short of descriptors closes its own oldest: among connections of
        # nearly the same moment the order may differ, never beyond that.
        closed_later = [i for i, c in enumerate(states) if c and i > first_open]
        self.assertTrue(all(i < first_open + 16 for i in closed_later),
                        ("only the oldest are closed", first_open, closed_later))

    def test_the_access_list_refuses_before_a_byte_is_read(self):
        root = temp_dir(self)
        log = os.path.join(root, "error.log")
        host = start_host(self, {"document_root": root, "listening_ports": "127.0.0.1:0",
                                 "access_control_list": "-0.0.0.0/0", "error_log_file": log})
        with qvtest.connect(host.port, timeout=5) as s:
            try:
                self.assertEqual(s.recv(1), b"")
            except ConnectionResetError:
                pass
        def records():
            with open(log, encoding="latin-1") as f:
                return f.read().count("] 127.0.0.1 is not allowed to connect\n")
        self.assertTrue(qvtest.wait_for(lambda: os.path.exists(log) and records() == 1))
        time.sleep(0.3)
        self.assertEqual(records(), 1)

    def test_stop_is_prompt_with_connections_held(self):
        host, _ = host_serving_a(self, {"num_threads": "4", "enable_keep_alive": "yes"})
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        for i in range(300):
            s = qvtest.connect(host.port)
            if i % 3 == 1:
                s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: localhost\r\nX-a: ")
            elif i % 3 == 2 and i < 30:
                # A body that never comes holds a worker after its answer.
                s.sendall(b"POST /a.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n")
            held.append(s)
        time.sleep(0.5)
        started = time.monotonic()
        host.proc.stdin.close()
        host.proc.wait(timeout=20)
        took = time.monotonic() - started
        self.assertLess(took, 1.0 if not SANITIZED else 5.0, "the stop took %.2fs" % took)
        for s in held[:30]:
            s.settimeout(5)
            self.assertIsInstance(qvtest.recv_all(s), bytes)  # closed, not left hanging


class LingeringWorkers(unittest.TestCase):
    """A worker that has answered on a kept connection may wait there for
    the next request, but never as the last free worker, and never for
    longer than a head takes to begin."""

    def start(self, threads, timeout_ms="30000"):
        return host_serving_a(self, {"enable_keep_alive": "yes", "num_threads": str(threads),
                                     "keep_alive_linger_ms": "20000",
                                     "request_timeout_ms": timeout_ms})[0]

    def test_the_last_free_worker_does_not_wait_on_a_kept_connection(self):
        host = self.start(1)
        with qvtest.connect(host.port, timeout=10) as kept:
            fetch_a_kept(self, kept)
            for _ in range(3):
                started = time.monotonic()
                status, _, _, body = fetch(host.port, "/a.txt", timeout=10)
                took = time.monotonic() - started
                self.assertEqual((status, body), (200, b"A"))
                self.assertLess(took, ANSWER_SECONDS, "a new client waited %.2fs" % took)
            # The kept connection still serves its next request.
            fetch_a_kept(self, kept)

    def test_hundreds_of_pipelined_requests_for_a_small_file_are_all_answered(self):
        host = self.start(2)
        n = 600  # a buffer's worth: they arrive together and are answered one by one
        with qvtest.connect(host.port, timeout=20) as s:
            s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n" * (n - 1) +
                      b"GET /a.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            data = qvtest.recv_all(s)
        self.assertEqual(data.count(b"HTTP/1.1 200 OK\r\n"), n)
        self.assertTrue(data.endswith(b"\r\n\r\nA"))

    def test_a_next_head_trickled_while_a_worker_waits_ends_at_the_head_deadline(self):
        host = self.start(2, timeout_ms="2000")
        with qvtest.connect(host.port, timeout=15) as kept:
            fetch_a_kept(self, kept)
            head = b"GET /a.txt HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + b"y" * 100
            # A byte every 0.3 s: the waiting worker sees the first of them.
            answer, took = trickle(kept, head, 0.3)
        status, _, _, _ = split_response(answer)
        self.assertEqual(status, 500)
        self.assertGreater(took, 1.5)
        self.assertLess(took, 3.5 if not SANITIZED else 6.0)


class FrontAnswers(unittest.TestCase):
    """Small files are answered by the fronts, not the workers, unless
    front_answer_bytes says otherwise."""

    def start_with_the_worker_held(self, extra):
        log = os.path.join(temp_dir(self), "access.log")
        options = {"num_threads": "1", "enable_keep_alive": "yes", "access_log_file": log}
        options.update(extra)
        host, _ = host_serving_a(self, options)
        # A declared body that never comes holds the one worker after its
        # answer, while the body is read away.
        held = qvtest.connect(host.port)
        self.addCleanup(held.close)
        held.sendall(b"POST /held HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n")
        self.assertTrue(qvtest.wait_for(lambda: os.path.exists(log) and b"/held" in open(log, "rb").read()))
        return host

    def test_a_small_file_is_answered_while_every_worker_is_busy(self):
        host = self.start_with_the_worker_held({})
        status, _, _, body = fetch(host.port, "/a.txt", timeout=ANSWER_SECONDS)
        self.assertEqual((status, body), (200, b"A"))

    def test_with_front_answer_bytes_0_the_workers_answer_everything(self):
        host = self.start_with_the_worker_held({"front_answer_bytes": "0"})
        with qvtest.connect(host.port, timeout=10) as s:
            s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            s.settimeout(0.5)
            with self.assertRaises(socket.timeout):
                s.recv(1)


class SharedPort(unittest.TestCase):
    """Where each front has a listener of its own on the port, the port is
    still the server's alone: a second server, or anyone else's listener
    that would share the port, makes the start fail as before."""

    def start_second(self, port):
        return subprocess.run([qvtest.ENGINE_HOST, "document_root=" + temp_dir(self),
                               "listening_ports=%s:%d" % (LOOPBACK, port)],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=10)

    def assert_bind_refused(self, port):
        r = self.start_second(port)
        self.assertEqual((r.returncode, r.stdout),
                         (1, b"ERROR: Can't bind to port %s:%d! Try finding another free port!\n"
                          % (LOOPBACK.encode(), port)))

    def test_a_second_server_on_the_port_fails_to_bind(self):
        host, _ = host_serving_a(self, {})
        self.assert_bind_refused(host.port)
        status, _, _, body = fetch(host.port, "/a.txt", timeout=5)
        self.assertEqual((status, body), (200, b"A"))

    @unittest.skipUnless(hasattr(socket, "SO_REUSEPORT"), "no SO_REUSEPORT here")
    def test_a_listener_that_would_share_its_port_keeps_it(self):
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        holder.bind((LOOPBACK, 0))
        holder.listen(5)
        self.assert_bind_refused(holder.getsockname()[1])


if __name__ == "__main__":
    qvtest.main()
