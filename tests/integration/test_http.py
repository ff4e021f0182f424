"""HTTP correctness on kept connections, against engine_host with
keep-alive on: every answer framed (redirects, OPTIONS, HEAD of error
pages), unread bodies read away, idle connections closed without an
answer, request framing (Content-Length checks, Transfer-Encoding, chunked
bodies, a request hidden in a body), and chunked uploads."""

import http.client
import os
import re
import subprocess
import time
import unittest

import qvdigest
import qvtest
from qvtest import KeptConnection, connect, start_host, temp_dir, write_file

USER, PASSWORD, REALM = "u", "p", "qvtest.example"
# A stalled answer waits for the request time-out (30 s) or a delayed
# acknowledgement (40 ms each); these bounds sit far from both, and further
# under a sanitizer.
WITHIN = 5.0 if qvtest.SANITIZED else 1.0


def request(method, path, headers=(), body=b""):
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: 127.0.0.1"] + list(headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def chunked(*pieces, trailers=""):
    out = b""
    for piece in pieces:
        out += b"%x\r\n%s\r\n" % (len(piece), piece)
    return out + b"0\r\n" + trailers.encode() + b"\r\n"


class Framing(unittest.TestCase):
    def setUp(self):
        self.root = temp_dir(self)
        write_file(os.path.join(self.root, "f.txt"), b"file text")
        write_file(os.path.join(self.root, "secret.txt"), b"never asked for")
        self.host = start_host(self, {"document_root": self.root, "listening_ports": "127.0.0.1:0",
                                      "enable_keep_alive": "yes"})

    def connection(self):
        c = KeptConnection(self.host.port)
        self.addCleanup(c.close)
        return c

    def assert_next_is_answered(self, c):
        c.send(request("GET", "/f.txt"))
        status, _, body = c.answer()
        self.assertEqual((status, body), (200, b"file text"))

    def test_refused_framing_ends_the_connection(self):
        smuggled = request("GET", "/secret.txt")
        cases = [
            ("length and chunks", ["Content-Length: %d" % len(smuggled), "Transfer-Encoding: chunked"],
             400, b"Transfer-Encoding with Content-Length"),
            ("chunks and length", ["Transfer-Encoding: chunked", "Content-Length: 3"],
             400, b"Transfer-Encoding with Content-Length"),
            ("two lengths", ["Content-Length: 0", "Content-Length: %d" % len(smuggled)],
             400, b"Conflicting Content-Length"),
            ("signed length", ["Content-Length: +%d" % len(smuggled)], 400, b"Invalid Content-Length"),
            ("hex length", ["Content-Length: 0x10"], 400, b"Invalid Content-Length"),
            ("huge length", ["Content-Length: 184467440737095516160"], 400, b"Invalid Content-Length"),
            ("blank before the colon", ["Content-Length : %d" % len(smuggled)],
             400, b"Bad header field line"),
            ("other coding", ["Transfer-Encoding: gzip"], 400, b"Transfer-Encoding not ending in chunked"),
            ("coding list", ["Transfer-Encoding: gzip, chunked"], 501, b"Unsupported Transfer-Encoding"),
        ]
        for label, headers, status, message in cases:
            with self.subTest(label):
                c = self.connection()
                c.send(request("POST", "/f.txt", headers, smuggled) + request("GET", "/f.txt"))
                got, headers_got, body = c.answer()
                reason = b"Not Implemented" if status == 501 else b"Bad Request"
                self.assertEqual((got, body), (status, b"Error %d: %s\n%s" % (status, reason, message)))
                self.assertEqual(headers_got["connection"], "close")
                self.assertTrue(c.closed(), "the connection stayed open after %s" % label)
        # Refused for another fault first, it still ends the connection.
        c = self.connection()
        c.send(request("POST", "f.txt", ["Content-Length: 1", "Content-Length: %d" % len(smuggled)], smuggled))
        status, headers_got, _ = c.answer()
        self.assertEqual((status, headers_got["connection"]), (400, "close"))
        self.assertTrue(c.closed())

    def test_a_body_is_never_parsed_as_a_request(self):
        smuggled = request("GET", "/secret.txt")
        cases = [
            ("with its length", ["Content-Length: %d" % len(smuggled)], smuggled),
            ("chunked", ["Transfer-Encoding: chunked"], chunked(smuggled[:10], smuggled[10:])),
            ("chunked with trailers", ["Transfer-Encoding: Chunked"],
             chunked(smuggled, trailers="X-T: 1\r\n")),
        ]
        for label, headers, body in cases:
            for method in ("POST", "GET"):
                with self.subTest(label, method=method):
                    c = self.connection()
                    c.send(request(method, "/f.txt", headers, body) + request("HEAD", "/f.txt"))
                    status, headers_got, got = c.answer()
                    self.assertEqual((status, got), (200, b"file text"))
                    self.assertEqual(headers_got["connection"], "keep-alive")
                    status, _, got = c.answer(head_request=True)
                    self.assertEqual(status, 200)
                    self.assert_next_is_answered(c)
                    self.assertNotIn(b"never asked for", c.pending)

    def test_broken_chunks_end_the_connection(self):
        for label, body in (("no size", b"\r\nabc\r\n0\r\n\r\n"), ("bad size", b"5z\r\nhello\r\n0\r\n\r\n"),
                            ("data past its size", b"3\r\nabcdef\r\n0\r\n\r\n")):
            with self.subTest(label):
                c = self.connection()
                c.send(request("POST", "/f.txt", ["Transfer-Encoding: chunked"], body) + request("GET", "/f.txt"))
                status, _, got = c.answer()
                self.assertEqual((status, got), (200, b"file text"))
                self.assertTrue(c.closed())


class KeepAlive(unittest.TestCase):
    def setUp(self):
        self.root = temp_dir(self)
        write_file(os.path.join(self.root, "f.txt"), b"file text")
        write_file(os.path.join(self.root, "sub", "index.html"), b"sub index")
        self.host = start_host(self, {"document_root": self.root, "listening_ports": "127.0.0.1:0",
                                      "enable_keep_alive": "yes"})

    def connection(self, port=None):
        c = KeptConnection(port or self.host.port)
        self.addCleanup(c.close)
        return c

    def test_one_connection_serves_every_kind_of_answer(self):
        c = self.connection()
        start = time.monotonic()
        c.send(request("GET", "/sub"))
        status, headers, body = c.answer()
        self.assertEqual((status, headers["location"], body), (301, "/sub/", b""))
        c.send(request("GET", headers["location"]))
        self.assertEqual(c.answer()[::2], (200, b"sub index"))
        c.send(request("OPTIONS", "*"))
        status, headers, body = c.answer()
        self.assertEqual((status, headers["dav"], body), (200, "1, 2", b""))
        c.send(request("HEAD", "/missing.txt"))
        status, headers, _ = c.answer(head_request=True)
        self.assertEqual((status, headers["content-length"], headers["connection"]), (404, "35", "keep-alive"))
        c.send(request("POST", "/f.txt", ["Content-Length: 3"], b"a=1"))
        self.assertEqual(c.answer()[::2], (200, b"file text"))
        big = b"p" * 100000
        c.send(request("POST", "/f.txt", ["Content-Length: %d" % len(big)], big))
        self.assertEqual(c.answer()[::2], (200, b"file text"))
        # The body comes after the answer to its head.
        c.send(request("POST", "/f.txt", ["Content-Length: 5"]))
        self.assertEqual(c.answer()[::2], (200, b"file text"))
        time.sleep(0.2)
        c.send(b"late!" + request("GET", "/f.txt", ["Expect: 100-continue"]))
        status, headers, body = c.answer()
        self.assertEqual((status, headers["connection"], body), (200, "keep-alive", b"file text"))
        for i in range(500):
            c.send(request("GET", "/f.txt" if i % 2 else "/sub/"))
            self.assertEqual(c.answer()[0], 200, i)
        self.assertLess(time.monotonic() - start, 0.2 + WITHIN)
        self.assertEqual(c.pending, b"")

    def test_curl_follows_the_folder_redirect_on_the_same_connection(self):
        start = time.monotonic()
        out = subprocess.run(["curl", "-s", "-S", "-v", "-L", "--max-time", "10",
                              "http://127.0.0.1:%d/sub" % self.host.port],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        self.assertEqual((out.returncode, out.stdout), (0, b"sub index"), out.stderr)
        self.assertLess(time.monotonic() - start, WITHIN)
        self.assertIn(b"Re-using existing connection", out.stderr)

    def test_bodies_that_cannot_be_read_away_end_the_connection(self):
        c = self.connection()
        c.send(request("POST", "/f.txt", ["Content-Length: %d" % (2 << 20)], b"x" * 1000))
        status, headers, body = c.answer()
        self.assertEqual((status, headers["connection"], body), (200, "close", b"file text"))
        # A client waiting for 100 Continue may never send the body: the
        # answer comes at once, and the connection ends after it.
        c = self.connection()
        start = time.monotonic()
        c.send(request("GET", "/f.txt", ["Content-Length: 5", "Expect: 100-continue"]))
        status, headers, body = c.answer()
        self.assertEqual((status, headers["connection"], body), (200, "close", b"file text"))
        self.assertLess(time.monotonic() - start, WITHIN)
        self.assertTrue(c.closed())
        # Without a length there is no telling where a POST body ends.
        c = self.connection()
        c.send(request("POST", "/f.txt", [], b"x=1"))
        self.assertEqual(c.answer()[1]["connection"], "close")

    def test_an_idle_connection_is_closed_without_an_answer(self):
        host = start_host(self, {"document_root": self.root, "listening_ports": "127.0.0.1:0",
                                 "enable_keep_alive": "yes", "request_timeout_ms": "300"})
        client = http.client.HTTPConnection("127.0.0.1", host.port, timeout=5)
        self.addCleanup(client.close)
        client.request("GET", "/f.txt")
        response = client.getresponse()
        self.assertEqual((response.status, response.read()), (200, b"file text"))
        time.sleep(0.8)
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            client.request("GET", "/f.txt")
            client.getresponse()
        # Raw: nothing at all arrives before the close.
        c = self.connection(host.port)
        c.send(request("GET", "/f.txt"))
        self.assertEqual(c.answer()[0], 200)
        self.assertTrue(c.closed())
        # A request begun and then stalled still gets its answer.
        with connect(host.port) as s:
            s.sendall(b"GET /f.txt HTTP/1.1\r\nHost: x\r\n")
            raw = qvtest.recv_all(s)
        self.assertTrue(raw.startswith(b"HTTP/1.1 500 Server Error\r\n"), raw)


class ChunkedUpload(unittest.TestCase):
    def setUp(self):
        base = temp_dir(self)
        self.root = os.path.join(base, "root")
        os.mkdir(self.root)
        passwords = os.path.join(base, "dav.passwd")
        write_file(passwords, qvdigest.password_line(USER, PASSWORD, REALM))
        self.host = start_host(self, {"document_root": self.root, "listening_ports": "127.0.0.1:0",
                                      "enable_keep_alive": "yes", "put_delete_auth_file": passwords,
                                      "authentication_domain": REALM})

    def content(self, name):
        with open(os.path.join(self.root, name), "rb") as f:
            return f.read()

    def test_curl_from_a_pipe_stores_exactly_the_bytes(self):
        data = os.urandom(300000) + b"\r\n0\r\n\r\nGET / HTTP/1.1\r\nHost: localhost\r\n\r\n"
        url = "http://127.0.0.1:%d/piped.bin" % self.host.port
        for expected in (201, 200):
            out = subprocess.run(["curl", "-s", "-S", "--max-time", "20", "--digest", "-u",
                                  "%s:%s" % (USER, PASSWORD), "-T", "-", "-o", "/dev/null", "-w",
                                  "%{http_code}", url],
                                 input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
            self.assertEqual(out.stdout, b"%d" % expected, out.stderr)
            self.assertEqual(self.content("piped.bin"), data)
        leftovers = [n for n in os.listdir(self.root) if ".qvput-" in n]
        self.assertEqual(leftovers, [])

    def test_chunks_in_pieces_with_100_continue(self):
        raw = qvtest.raw_request(self.host.port, request("DELETE", "/", ["Content-Length: 0"]))
        nonce = re.search(rb'nonce="([^"]*)"', raw).group(1).decode()
        auth = qvdigest.authorization(USER, PASSWORD, "PUT", "/c.txt", nonce, REALM)
        with connect(self.host.port) as s:
            s.sendall(request("PUT", "/c.txt", [auth, "Transfer-Encoding: chunked", "Expect: 100-continue"]))
            self.assertEqual(qvtest.recv_head(s, exact=True), b"HTTP/1.1 100 Continue\r\n\r\n")
            for piece in (b"4\r\nwi", b"ki\r\n", b"5;ext=1\r\npedia\r\n0\r\nX-Check: 1\r\n", b"\r\n"):
                s.sendall(piece)
            status = qvtest.recv_head(s).split(b" ")[1]
            self.assertEqual(status, b"201")
        self.assertEqual(self.content("c.txt"), b"wikipedia")


if __name__ == "__main__":
    qvtest.main()
