"""The launcher keeps connections open between answers: several requests
on one connection by default, one request per connection with
-keepalive=off, idle connections closed after their time, and clients
that ask for a close (HTTP/1.0 without keep-alive, Connection: close) get
it."""

import http.client
import subprocess
import os
import socket
import sys
import time
import unittest

import qvtest
from qvtest import KeptConnection, connect, start_host, start_launcher, temp_dir, write_file

# Far from the request time-out (30 s), and further under a sanitizer.
WITHIN = 5.0 if qvtest.SANITIZED else 2.0


def request(path, version="1.1", headers=()):
    lines = ["GET %s HTTP/%s" % (path, version), "Host: localhost"] + list(headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def site(test):
    root = temp_dir(test)
    write_file(os.path.join(root, "index.html"), b"<p>home</p>")
    write_file(os.path.join(root, "a.txt"), b"text a")
    write_file(os.path.join(root, "sub", "b.txt"), b"text b")
    return root


class LauncherConnections(unittest.TestCase):
    def setUp(self):
        self.root = site(self)

    def kept(self, port):
        c = KeptConnection(port)
        self.addCleanup(c.close)
        return c

    def test_one_connection_serves_request_after_request(self):
        launcher = start_launcher(self, self.root)
        c = self.kept(launcher.port)
        # A file, a page, a redirect and a missing file: each framed, each
        # leaving the connection open.
        cases = [("/a.txt", 200, b"text a"), ("/", 200, b"<p>home</p>"), ("/sub", 301, b""),
                 ("/missing.txt", 404, None), ("/sub/b.txt", 200, b"text b")]
        for path, status, body in cases:
            c.send(request(path))
            got_status, headers, got_body = c.answer()
            self.assertEqual(got_status, status, path)
            self.assertNotEqual(headers.get("connection"), "close", path)
            if body is not None:
                self.assertEqual(got_body, body, path)
        # The standard library's client reuses its one connection too.
        client = http.client.HTTPConnection(qvtest.LOOPBACK, launcher.port, timeout=10)
        self.addCleanup(client.close)
        for path in ("/a.txt", "/sub/b.txt"):
            client.request("GET", path, headers={"Host": "localhost"})
            response = client.getresponse()
            self.assertEqual(response.status, 200)
            response.read()
            self.assertFalse(response.will_close)
        # Pipelined: both answers come, in order, on the one connection.
        c = self.kept(launcher.port)
        c.send(request("/a.txt") + request("/sub/b.txt"))
        self.assertEqual([c.answer()[2], c.answer()[2]], [b"text a", b"text b"])

    def test_keepalive_off_gives_one_request_per_connection(self):
        for arg in ("-keepalive=off", "-keepalive=no"):
            launcher = start_launcher(self, self.root, arg)
            with connect(launcher.port) as s:
                s.sendall(request("/a.txt") + request("/sub/b.txt"))
                raw = qvtest.recv_all(s)
            self.assertEqual(raw.count(b"HTTP/1.1 "), 1, (arg, raw))
            status, _, headers, body = qvtest.split_response(raw)
            self.assertEqual((status, qvtest.header(headers, "Connection"), body),
                             (200, "close", b"text a"), arg)
            launcher.stop()

    def test_a_client_that_asks_for_the_close_gets_it(self):
        launcher = start_launcher(self, self.root)
        cases = [("1.0", ()), ("1.1", ("Connection: close",))]
        for version, headers in cases:
            with connect(launcher.port) as s:
                s.sendall(request("/a.txt", version, headers))
                start = time.monotonic()
                raw = qvtest.recv_all(s)
                self.assertLess(time.monotonic() - start, WITHIN, version)
            status, _, got, body = qvtest.split_response(raw)
            self.assertEqual((status, qvtest.header(got, "Connection"), body), (200, "close", b"text a"))
        # HTTP/1.0 that asks for keep-alive gets it.
        c = self.kept(launcher.port)
        for _ in range(2):
            c.send(request("/a.txt", "1.0", ("Connection: keep-alive",)))
            status, headers, body = c.answer()
            self.assertEqual((status, headers.get("connection"), body), (200, "keep-alive", b"text a"))

    def test_an_idle_kept_connection_is_closed_after_its_time(self):
        env = dict(os.environ, QV_KEEP_ALIVE_TIMEOUT_MS="400")
        launcher = start_launcher(self, self.root, env=env)
        c = self.kept(launcher.port)
        c.send(request("/a.txt"))
        self.assertEqual(c.answer()[0], 200)
        start = time.monotonic()
        self.assertTrue(c.closed())
        self.assertGreater(time.monotonic() - start, 0.3)
        self.assertLess(time.monotonic() - start, WITHIN)

    def test_the_keepalive_argument_takes_on_or_off(self):
        out = subprocess.run([qvtest.SERVER, "-root=" + self.root, "-open=no", "-keepalive=maybe"],
                                    capture_output=True, timeout=30)
        self.assertEqual((out.returncode, out.stdout),
                         (1, b'ERROR: -keepalive takes on or off, not "maybe"\n'))


class KeptIdleTime(unittest.TestCase):
    """keep_alive_timeout_ms: the idle time between requests, apart from the
    time a request head may take."""

    def test_idle_and_slow_heads_have_their_own_times(self):
        root = site(self)
        host = start_host(self, {"document_root": root, "listening_ports": "127.0.0.1:0",
                                 "enable_keep_alive": "yes", "keep_alive_timeout_ms": "300",
                                 "request_timeout_ms": "3000"})
        c = KeptConnection(host.port)
        self.addCleanup(c.close)
        c.send(request("/a.txt"))
        self.assertEqual(c.answer()[0], 200)
        start = time.monotonic()
        self.assertTrue(c.closed())
        self.assertLess(time.monotonic() - start, 2.0)
        # A head begun on a kept connection has the request's time, not the
        # idle one: its rest, sent after the idle time, is still answered.
        c = KeptConnection(host.port)
        self.addCleanup(c.close)
        c.send(request("/a.txt"))
        self.assertEqual(c.answer()[0], 200)
        c.send(b"GET /sub/b.txt HTTP/1.1\r\n")
        time.sleep(0.6)
        c.send(b"Host: localhost\r\n\r\n")
        self.assertEqual(c.answer()[2], b"text b")

    def megabyte_asked_through_a_small_window(self, idle_ms):
        """A socket that has asked a kept-connection server with this idle
        time for a megabyte, with an 8 KiB receive window."""
        root = site(self)
        write_file(os.path.join(root, "big.bin"), os.urandom(1 << 20))
        host = start_host(self, {"document_root": root, "listening_ports": "127.0.0.1:0",
                                 "enable_keep_alive": "yes", "keep_alive_timeout_ms": idle_ms})
        s = socket.socket()
        self.addCleanup(s.close)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
        s.connect(("127.0.0.1", host.port))
        s.sendall(request("/big.bin"))
        return s

    @unittest.skipUnless(sys.platform.startswith("linux"), "the send queue's count is Linux's here")
    def test_idle_time_starts_when_a_slow_client_has_taken_the_answer(self):
        # With a small receive window the system holds most of a megabyte
        # for the client after the server's last write; reading it takes
        # longer than the idle time, and the connection must still be there.
        s = self.megabyte_asked_through_a_small_window("1000")
        started = time.monotonic()
        data = b""
        while b"\r\n\r\n" not in data or len(data.partition(b"\r\n\r\n")[2]) < (1 << 20):
            chunk = s.recv(8192)
            self.assertTrue(chunk, "closed after %d bytes" % len(data))
            data += chunk
            time.sleep(0.02)
        self.assertEqual(len(data.partition(b"\r\n\r\n")[2]), 1 << 20)
        self.assertGreater(time.monotonic() - started, 1.5, "read faster than the idle time")
        s.sendall(request("/a.txt"))
        s.settimeout(5)
        self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 200 OK"))

    def test_a_client_that_takes_nothing_is_still_closed(self):
        s = self.megabyte_asked_through_a_small_window("300")
        time.sleep(0.3 + WITHIN)
        # What the system held is still read, then the close comes: a
        # client that takes nothing in an idle time gets no more of them.
        s.settimeout(5)
        while s.recv(65536):
            pass


if __name__ == "__main__":
    qvtest.main()
