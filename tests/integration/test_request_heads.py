"""Strict request heads and methods over raw sockets, against engine_host
with keep-alive on and against the launcher: what a reader in front of the
server could take differently is refused with 400 (431 and 414 past the
limits) and ends the connection, heads that are merely unusual are served,
unknown methods get 501, TRACE and PATCH 405 with the Allow list, and OPTIONS
and the CORS preflight name the same methods."""

import os
import shutil
import subprocess
import unittest

import qvdigest
import qvtest
from qvtest import raw_request, split_response, start_host, start_launcher, temp_dir, write_file
from test_http import KeptConnection

FILE = b"file text\n"
PLAIN_ALLOW = "GET, HEAD, POST, OPTIONS"
DAV_ALLOW = PLAIN_ALLOW + ", PUT, DELETE, PROPFIND, PROPPATCH, MKCOL, COPY, MOVE, LOCK, UNLOCK"
FOLLOWING = b"GET /f.txt HTTP/1.1\r\nHost: a\r\n\r\n"

# A request, the status it gets and the message of its page. Each was
# answered otherwise before (served, a 500, or a request smuggled behind).
REFUSED = [
    ("lone CR hides a length", b"POST /f.txt HTTP/1.1\r\nHost: a\r\nX: a\rContent-Length: 5\r\n\r\nhello",
     400, b"Control byte or lone CR in the head"),
    ("empty name ends nothing", b"POST /f.txt HTTP/1.1\r\nHost: a\r\n: x\r\nContent-Length: 5\r\n\r\nhello",
     400, b"Bad header field line"),
    ("line without a colon", b"GET /f.txt HTTP/1.1\r\nHost: a\r\nX-A\r\nB: c\r\n\r\n", 400,
     b"Bad header field line"),
    ("folded line", b"GET /f.txt HTTP/1.1\r\nHost: a\r\nX-A: b\r\n c\r\n\r\n", 400, b"Bad header field line"),
    ("blank before the colon", b"GET /f.txt HTTP/1.1\r\nHost : a\r\n\r\n", 400, b"Bad header field line"),
    ("NUL in a value", b"GET /f.txt HTTP/1.1\r\nHost: a\r\nX: a\x00b\r\n\r\n", 400,
     b"Control byte or lone CR in the head"),
    ("escape in the target", b"GET /f\x1b.txt HTTP/1.1\r\nHost: a\r\n\r\n", 400,
     b"Control byte or lone CR in the head"),
    ("no Host", b"GET /f.txt HTTP/1.1\r\n\r\n", 400, b"No Host"),
    ("two Hosts", b"GET /f.txt HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, b"More than one Host"),
    ("invalid Host", b"GET /f.txt HTTP/1.1\r\nHost: a b\r\n\r\n", 400, b"Invalid Host"),
    ("no version", b"GET /f.txt\r\n\r\n", 400, b"Request line without a version"),
    ("65 fields", b"GET /f.txt HTTP/1.1\r\nHost: a\r\n" + b"".join(b"X-%02d: v\r\n" % i for i in range(64))
     + b"\r\n", 431, b"Too many header fields"),
    ("target past the buffer", b"GET /" + b"a" * 16379, 414, b"Request target too long"),
    ("head past the buffer", b"GET / HTTP/1.1\r\nHost: a\r\nX: " + b"a" * 16356, 431,
     b"Request head too large"),
    ("coding after chunked", b"POST /f.txt HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
     400, b"Transfer-Encoding not ending in chunked"),
    ("chunked on HTTP/1.0", b"POST /f.txt HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     400, b"Transfer-Encoding on HTTP/1.0"),
    ("authority with a user", b"GET http://u@a/f.txt HTTP/1.1\r\nHost: a\r\n\r\n", 400,
     b"Invalid authority in the target"),
]

# Unusual but well-formed: served.
# Hosts name this machine, so that the launcher, which answers only its
# own names, serves them as the engine does.
SERVED = [
    ("tab after the colon", b"GET /f.txt HTTP/1.1\r\nHost:\tlocalhost\r\nX-A:\tb\t\r\n\r\n"),
    ("bare LF line ends", b"GET /f.txt HTTP/1.1\nHost: localhost\nX: b\n\n"),
    ("empty line first", b"\r\nGET /f.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"),
    ("absolute form", b"GET http://127.0.0.1:9/f.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"),
    ("absolute form in capitals", b"GET HTTP://LOCALHOST/f.txt?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n"),
    ("bracketed Host", b"GET /f.txt HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n"),
    ("empty Host", b"GET /f.txt HTTP/1.1\r\nHost:\r\n\r\n"),
]

# Method, status, Allow; the connection goes on after each.
METHODS = [
    ("TRACE", 405, PLAIN_ALLOW), ("PATCH", 405, PLAIN_ALLOW), ("BREW", 501, None), ("get", 501, None),
    ("CONNECT", 501, None), ("Get", 501, None),
]

REASONS = {400: b"Bad Request", 405: b"Method Not Allowed", 414: b"URI Too Long",
           431: b"Request Header Fields Too Large", 501: b"Not Implemented"}


def page(status, message):
    return b"Error %d: %s\n%s" % (status, REASONS[status], message)


class HeadsOnKeptConnections(unittest.TestCase):
    def setUp(self):
        self.root = temp_dir(self)
        write_file(os.path.join(self.root, "f.txt"), FILE)
        self.host = start_host(self, {"document_root": self.root, "listening_ports": "127.0.0.1:0",
                                      "enable_keep_alive": "yes", "request_timeout_ms": "2000"})

    def test_refused_heads_end_the_connection(self):
        for label, data, status, message in REFUSED:
            with self.subTest(label):
                c = KeptConnection(self.host.port)
                self.addCleanup(c.close)
                # A full buffer is refused as it stands; anything sent after
                # it would only reset the connection under the answer.
                c.send(data if len(data) >= 16384 else data + FOLLOWING)
                got, headers, body = c.answer()
                self.assertEqual((got, body), (status, page(status, message)))
                self.assertEqual(headers["connection"], "close")
                self.assertTrue(c.closed(), "the connection went on after: %s" % label)

    def test_unusual_heads_are_served_and_kept(self):
        for label, data in SERVED:
            with self.subTest(label):
                c = KeptConnection(self.host.port)
                self.addCleanup(c.close)
                c.send(data + FOLLOWING)
                self.assertEqual(c.answer()[::2], (200, FILE))
                self.assertEqual(c.answer()[::2], (200, FILE))

    def test_methods(self):
        c = KeptConnection(self.host.port)
        self.addCleanup(c.close)
        for method, status, allow in METHODS:
            with self.subTest(method):
                c.send(b"%s /f.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nab" % method.encode())
                got, headers, body = c.answer()
                self.assertEqual(got, status)
                self.assertEqual(headers.get("allow"), allow)
                word = b"allowed" if status == 405 else b"implemented"
                self.assertEqual(body, page(status, b"Method not %s: [%s]" % (word, method.encode())))
        # The bodies were read away: the same connection still serves.
        c.send(FOLLOWING)
        self.assertEqual(c.answer()[::2], (200, FILE))

    @unittest.skipIf(shutil.which("curl") is None, "curl is not installed")
    def test_served_to_a_client_that_takes_it_for_its_proxy(self):
        # curl sends the absolute form to its proxy; the name in it is never
        # looked up, as only the proxy is connected to.
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        out = subprocess.run(["curl", "-s", "-S", "--max-time", "10", "--proxy",
                              "http://127.0.0.1:%d" % self.host.port, "http://files.invalid/f.txt"],
                             capture_output=True, env=env, timeout=30)
        self.assertEqual((out.returncode, out.stdout), (0, FILE), out.stderr)

    def test_options_lists_what_is_answered(self):
        status, _, headers, _ = qvtest.get(self.host.port, "/f.txt", method="OPTIONS")
        self.assertEqual((status, qvtest.header(headers, "Allow")), (200, PLAIN_ALLOW))


class MethodsWithWebdav(unittest.TestCase):
    def test_allow_names_the_webdav_methods_where_they_are_reachable(self):
        base = temp_dir(self)
        root = os.path.join(base, "root")
        os.mkdir(root)
        passwords = os.path.join(base, "dav.passwd")
        write_file(passwords, qvdigest.password_line("u", "p", "heads.test"))
        port = start_host(self, {"document_root": root, "listening_ports": "127.0.0.1:0",
                                 "put_delete_auth_file": passwords, "authentication_domain": "heads.test",
                                 "--cors": "1"}).port
        # A plain OPTIONS is challenged where writes take a password, so that
        # a WebDAV client asks for it before it writes.
        status, _, headers, _ = qvtest.get(port, "/", method="OPTIONS")
        self.assertEqual(status, 401)
        self.assertIsNotNone(qvtest.header(headers, "WWW-Authenticate"))
        status, _, headers, _ = qvtest.get(port, "/", method="TRACE")
        self.assertEqual((status, qvtest.header(headers, "Allow")), (405, DAV_ALLOW))
        preflight = ["Origin: http://127.0.0.1:9", "Access-Control-Request-Method: PUT"]
        status, _, headers, _ = qvtest.get(port, "/", preflight, method="OPTIONS")
        self.assertEqual((status, qvtest.header(headers, "Access-Control-Allow-Methods")), (204, DAV_ALLOW))


class LauncherHeads(unittest.TestCase):
    def test_launcher_refuses_and_serves_alike(self):
        root = temp_dir(self)
        write_file(os.path.join(root, "f.txt"), FILE)
        port = start_launcher(self, root, "-port=127.0.0.1:0").port
        for label, data, status, message in REFUSED[:11]:
            with self.subTest(label):
                got, _, headers, body = split_response(raw_request(port, data))
                self.assertEqual((got, body), (status, page(status, message)))
                self.assertEqual(qvtest.header(headers, "Connection"), "close")
        for label, data in SERVED:
            with self.subTest(label):
                c = KeptConnection(port)
                self.addCleanup(c.close)
                c.send(data)
                self.assertEqual(c.answer()[::2], (200, FILE))
        status, _, headers, _ = qvtest.get(port, "/f.txt", ["Origin: http://127.0.0.1:9",
                                                            "Access-Control-Request-Method: POST"], method="OPTIONS")
        self.assertEqual((status, qvtest.header(headers, "Access-Control-Allow-Methods")), (204, PLAIN_ALLOW))
        status, _, headers, _ = qvtest.get(port, "/f.txt", method="PATCH")
        self.assertEqual((status, qvtest.header(headers, "Allow")), (405, PLAIN_ALLOW))


if __name__ == "__main__":
    qvtest.main()
