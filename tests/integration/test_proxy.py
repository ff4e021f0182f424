"""proxy_routes and -proxy: requests under a prefix go to a backend (a
Python standard-library server in a thread on 127.0.0.1) and its answers
come back, bodies streamed both ways, with the forwarding headers, the
hop-by-hop ones left out, Location and Set-Cookie made the served
origin's, WebSocket and event streams passed through, 502 for a backend
that is down, 504 for one that is too slow, and the password check of the
path in front of it all."""

import base64
import hashlib
import http.server
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import qvdigest
import qvtest
from test_browser import CHROMIUM, DevTools

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class Backend(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    release_event = None  # set per server: the event stream's second event waits for it

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def echo(self, extra=None):
        self.server.methods.append(self.command)
        seen = {"method": self.command, "path": self.path, "headers": [list(h) for h in self.headers.items()]}
        seen.update(extra or {})
        self.reply(200, json.dumps(seen).encode(), [("Content-Type", "application/json")])

    def read_body(self):
        """(bytes, sha256 hex) of the body, chunked or by length, read as it comes."""
        digest, count = hashlib.sha256(), 0
        if "chunked" in self.headers.get("Transfer-Encoding", ""):
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    break
                data = self.rfile.read(size)
                self.rfile.read(2)
                digest.update(data)
                count += len(data)
        else:
            left = int(self.headers.get("Content-Length", "0"))
            while left:
                data = self.rfile.read(min(left, 1 << 16))
                digest.update(data)
                count += len(data)
                left -= len(data)
        return count, digest.hexdigest()

    def do_OPTIONS(self):
        self.server.methods.append("OPTIONS")
        self.reply(204)

    def do_POST(self):
        count, sha = self.read_body()
        self.echo({"length": count, "sha256": sha})

    do_PUT = do_POST

    def do_GET(self):
        path = self.path
        if path.startswith("/api/chunked"):
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for part in (b"one,", b"two,", b"three"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
        elif path == "/api/empty":
            self.reply(204)
        elif path == "/api/redirect":
            port = self.server.server_address[1]
            self.reply(302, b"", [("Location", "http://127.0.0.1:%d/api/echo?from=redirect" % port)])
        elif path == "/api/cookie":
            self.reply(200, b"set", [("Set-Cookie", "sid=abc123; Domain=127.0.0.1; Path=/; HttpOnly")])
        elif path == "/api/events":
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.end_headers()
            self.wfile.write(b"data: first\n\n")
            self.wfile.flush()
            self.server.release_event.wait(10)
            self.wfile.write(b"data: second\n\n")
            self.wfile.flush()
            self.close_connection = True
        elif path == "/api/slow":
            time.sleep(2.5)
            try:
                self.reply(200, b"late")
            except OSError:  # the server gave up on it, as it should
                pass
        elif path == "/api/split":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nX-Note: a\rSet-Cookie: forged=1\r\nContent-Length: 0\r\n\r\n")
        elif path == "/api/ws":
            self.websocket_echo()
        else:
            self.echo()

    def websocket_echo(self):
        key = self.headers["Sec-WebSocket-Key"]
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.end_headers()
        self.wfile.flush()
        while True:
            head = self.rfile.read(2)
            if len(head) < 2:
                return
            length = head[1] & 0x7F
            if length == 126:
                length = struct.unpack(">H", self.rfile.read(2))[0]
            mask = self.rfile.read(4)
            data = bytes(b ^ mask[i % 4] for i, b in enumerate(self.rfile.read(length)))
            if head[0] & 0x0F == 8:
                return
            self.wfile.write(bytes([0x81, len(data)]) + data)
            self.wfile.flush()


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a handshake the proxy broke off on purpose is no fault here


def start_backend(test, tls=None):
    """The test backend on 127.0.0.1; `tls` an ssl.SSLContext to serve https."""
    server = QuietServer((qvtest.LOOPBACK, 0), Backend)
    if tls:
        # The handshake runs in the request's thread, so a refused one
        # holds up no other.
        server.socket = tls.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    server.release_event = threading.Event()
    server.methods = []
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()

    def stop():
        server.release_event.set()
        server.shutdown()
        server.server_close()
    test.addCleanup(stop)
    return server


def exchange(port, request, keep=False):
    """One request on a new connection: (status, headers, body)."""
    with qvtest.connect(port, timeout=20) as s:
        s.sendall(request)
        return qvtest.split_response(qvtest.recv_all(s))


def get_request(path, *headers):
    lines = ["GET %s HTTP/1.1" % path, "Host: 127.0.0.1"] + list(headers) + ["Connection: close"]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def websocket_echoes(test, port, texts):
    """Switches /api/ws to a WebSocket through the server on `port` and has
    the backend echo each text (shorter than 64 KiB)."""
    key = base64.b64encode(os.urandom(16)).decode()
    with qvtest.connect(port, timeout=10) as s:
        s.sendall(("GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                   % key).encode())
        head = qvtest.recv_head(s, exact=True).decode()
        test.assertTrue(head.startswith("HTTP/1.1 101 "), head)
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        test.assertIn("Sec-WebSocket-Accept: %s\r\n" % accept, head)
        test.assertIn("Upgrade: websocket\r\n", head)
        for text in texts:
            mask = os.urandom(4)
            length = bytes([0x80 | len(text)]) if len(text) < 126 else bytes([0xFE]) + struct.pack(">H", len(text))
            s.sendall(bytes([0x81]) + length + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(text)))
            echo = b""
            while len(echo) < 2 + len(text):
                chunk = s.recv(4096)
                test.assertTrue(chunk, echo)
                echo += chunk
            test.assertEqual(echo[2:], text[:255] if len(text) < 256 else text)


class ProxyCase(unittest.TestCase):
    options = {}

    def setUp(self):
        self.root = qvtest.temp_dir(self)
        qvtest.write_file(os.path.join(self.root, "index.html"), b"<p>page</p>")
        self.backend = start_backend(self)
        self.bport = self.backend.server_address[1]
        options = {"document_root": self.root, "listening_ports": "127.0.0.1:0",
                   "proxy_routes": "/api=http://127.0.0.1:%d,/api/v2=http://127.0.0.1:%d/v2base"
                                   % (self.bport, self.bport),
                   "enable_keep_alive": "yes", "request_timeout_ms": "1000"}
        options.update(self.options)
        self.host = qvtest.start_host(self, options)
        self.port = self.host.port

    def seen(self, body):
        seen = json.loads(body)
        seen["headers"] = {k.lower(): v for k, v in seen["headers"]}
        return seen


class Forwarding(ProxyCase):
    def test_get_with_forwarding_headers_and_without_hop_by_hop_ones(self):
        status, _, headers, body = exchange(self.port, get_request(
            "/api/echo?q=1", "X-Custom: yes", "X-Forwarded-For: 10.9.8.7", "Keep-Alive: 5",
            "Connection: close, X-Drop", "X-Drop: secret", "TE: trailers"))
        self.assertEqual(status, 200)
        seen = self.seen(body)
        self.assertEqual(seen["path"], "/api/echo?q=1")
        h = seen["headers"]
        self.assertEqual(h["host"], "127.0.0.1:%d" % self.bport)
        self.assertEqual(h["x-custom"], "yes")
        self.assertEqual(h["x-forwarded-for"], "10.9.8.7, 127.0.0.1")
        self.assertEqual(h["x-forwarded-proto"], "http")
        self.assertEqual(h["x-forwarded-host"], "127.0.0.1")
        for name in ("keep-alive", "x-drop", "te"):
            self.assertNotIn(name, h)
        self.assertEqual(h["connection"], "close")
        self.assertEqual(qvtest.header(headers, "Content-Type"), "application/json")

    def test_longest_prefix_wins_and_base_path_replaces_it(self):
        # A small file under the prefix, which a front would answer itself,
        # is the backend's too.
        os.makedirs(os.path.join(self.root, "api"))
        qvtest.write_file(os.path.join(self.root, "api", "echo"), b"file")
        self.assertEqual(self.seen(exchange(self.port, get_request("/api/echo"))[3])["path"], "/api/echo")
        seen = self.seen(exchange(self.port, get_request("/api/v2/items?id=3"))[3])
        self.assertEqual(seen["path"], "/v2base/items?id=3")
        seen = self.seen(exchange(self.port, get_request("/api/v2x"))[3])
        self.assertEqual(seen["path"], "/api/v2x")
        # Only whole components match; the folder serves the rest.
        self.assertEqual(exchange(self.port, get_request("/apiary"))[0], 404)
        self.assertEqual(exchange(self.port, get_request("/index.html"))[3], b"<p>page</p>")

    def test_targets_that_are_not_plain_paths_are_refused(self):
        for target in ("/api/../index.html", "/%61pi/echo", "/api/%2e%2e/secret", "/api/./echo"):
            self.assertEqual(exchange(self.port, get_request(target))[0], 400, target)
        # Whatever the folder makes of it, the backend never sees it.
        self.assertNotEqual(exchange(self.port, get_request("/x/../api/echo"))[0], 200)

    def test_post_of_ten_mebibytes_streams(self):
        body = os.urandom(10 << 20)
        request = ("POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
                   "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)).encode()
        status, _, _, answer = exchange(self.port, request + body)
        self.assertEqual(status, 200)
        seen = self.seen(answer)
        self.assertEqual((seen["length"], seen["sha256"]), (len(body), hashlib.sha256(body).hexdigest()))
        self.assertEqual(seen["headers"]["content-length"], str(len(body)))

    def test_chunked_upload_goes_on_chunked(self):
        request = (b"PUT /api/put HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                   b"Expect: 100-continue\r\nConnection: close\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")
        raw = qvtest.raw_request(self.port, request)
        self.assertTrue(raw.startswith(b"HTTP/1.1 100 Continue\r\n\r\n"), raw[:80])
        seen = self.seen(qvtest.split_response(raw[len(b"HTTP/1.1 100 Continue\r\n\r\n"):])[3])
        self.assertEqual(seen["length"], 11)
        self.assertEqual(seen["sha256"], hashlib.sha256(b"hello world").hexdigest())
        self.assertNotIn("expect", seen["headers"])

    def test_chunked_answer_and_204_keep_the_connection_in_step(self):
        with qvtest.connect(self.port, timeout=10) as s:
            s.sendall(b"GET /api/empty HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            head = qvtest.recv_head(s, exact=True)
            self.assertTrue(head.startswith(b"HTTP/1.1 204 "), head)
            s.sendall(b"GET /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            head = qvtest.recv_head(s, exact=True)
            self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
            self.assertIn(b"Connection: keep-alive", head)
            s.sendall(b"GET /api/chunked HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            rest = qvtest.recv_all(s)
        status, _, headers, body = qvtest.split_response(rest[rest.index(b"HTTP/1.1 200"):])
        self.assertEqual(qvtest.header(headers, "Transfer-Encoding"), "chunked")
        self.assertEqual(body, b"4\r\none,\r\n4\r\ntwo,\r\n5\r\nthree\r\n0\r\n\r\n")

    def test_location_and_cookie_belong_to_the_served_origin(self):
        origin = "127.0.0.1:%d" % self.port
        status, _, headers, _ = exchange(self.port, get_request("/api/redirect").replace(
            b"Host: 127.0.0.1", b"Host: " + origin.encode()))
        self.assertEqual(status, 302)
        self.assertEqual(qvtest.header(headers, "Location"), "http://%s/api/echo?from=redirect" % origin)
        status, _, headers, _ = exchange(self.port, get_request("/api/cookie"))
        cookie = qvtest.header(headers, "Set-Cookie")
        self.assertEqual(cookie, "sid=abc123; Path=/; HttpOnly")
        seen = self.seen(exchange(self.port, get_request("/api/echo", "Cookie: " + cookie.split(";")[0]))[3])
        self.assertEqual(seen["headers"]["cookie"], "sid=abc123")

    def test_event_stream_passes_each_event_as_it_comes(self):
        with qvtest.connect(self.port, timeout=10) as s:
            s.sendall(get_request("/api/events"))
            data = b""
            while b"data: first\n\n" not in data:
                chunk = s.recv(4096)
                self.assertTrue(chunk, data)
                data += chunk
            self.assertIn(b"Content-Type: text/event-stream", data)
            self.assertNotIn(b"second", data)
            self.backend.release_event.set()
            data += qvtest.recv_all(s)
        self.assertTrue(data.endswith(b"data: first\n\ndata: second\n\n"), data)

    def test_a_stream_whose_client_left_frees_its_worker(self):
        host = qvtest.start_host(self, {"document_root": self.root, "listening_ports": "127.0.0.1:0",
                                        "num_threads": "1", "front_answer_bytes": "0",
                                        "proxy_routes": "/api=http://127.0.0.1:%d" % self.bport})
        s = qvtest.connect(host.port, timeout=10)
        s.sendall(get_request("/api/events"))
        self.assertIn(b"data: first", s.recv(4096))
        s.close()
        # The one worker serves again, though the backend says nothing more.
        start = time.monotonic()
        self.assertEqual(exchange(host.port, get_request("/index.html"))[3], b"<p>page</p>")
        self.assertLess(time.monotonic() - start, 2.0)

    def test_websocket_echo_passes_both_ways(self):
        websocket_echoes(self, self.port, (b"hello", b"x" * 200))

    def test_a_header_with_a_control_byte_is_no_answer(self):
        status, _, headers, _ = exchange(self.port, get_request("/api/split"))
        self.assertEqual(status, 502)
        self.assertIsNone(qvtest.header(headers, "Set-Cookie"))

    def test_backend_down_gives_502_naming_it(self):
        dead = qvtest.free_loopback_port()
        host = qvtest.start_host(self, {"document_root": self.root, "listening_ports": "127.0.0.1:0",
                                        "proxy_routes": "/api=http://127.0.0.1:%d" % dead})
        status, _, headers, body = exchange(host.port, get_request("/api/echo"))
        self.assertEqual(status, 502)
        self.assertEqual(body.decode().count("\n"), 1)
        self.assertIn("http://127.0.0.1:%d" % dead, body.decode())

    def test_slow_backend_gives_504(self):
        start = time.monotonic()
        status, _, _, body = exchange(self.port, get_request("/api/slow"))
        self.assertEqual(status, 504)
        self.assertLess(time.monotonic() - start, 2.4)
        self.assertIn(b"Gateway Timeout", body)


class Start(unittest.TestCase):
    def test_routes_that_cannot_work_stop_the_start(self):
        root = qvtest.temp_dir(self)
        for routes, message in (
                ("/api=ftp://x", "proxy_routes: \"/api=ftp://x\" is not /PREFIX=http://HOST[:PORT][/PATH]"),
                ("api=http://127.0.0.1:1", "proxy_routes: \"api=http://127.0.0.1:1\" is not "
                                           "/PREFIX=http://HOST[:PORT][/PATH]"),
                ("/api", "proxy_routes: \"/api\" is not /PREFIX=http://HOST[:PORT][/PATH]"),
                ("/api=http://127.0.0.1:99999", "proxy_routes: \"/api=http://127.0.0.1:99999\" is not "
                                                "/PREFIX=http://HOST[:PORT][/PATH]"),
                ("/api=https://127.0.0.1:x", "proxy_routes: \"/api=https://127.0.0.1:x\" is not "
                                             "/PREFIX=http://HOST[:PORT][/PATH]")):
            host = qvtest.start_host(self, {"document_root": root, "listening_ports": "0",
                                            "proxy_routes": routes}, expect_failure=True)
            self.assertEqual(host.first_line, "ERROR: " + message)


def make_authority(folder):
    """An authority and two leaves it issued, made by openssl: server.pem for
    localhost and 127.0.0.1, other.pem for other.example only. None without
    an openssl command."""
    openssl = shutil.which("openssl")
    if not openssl:
        return None

    def run(*args):
        subprocess.run([openssl] + list(args), check=True, capture_output=True, timeout=60, cwd=folder)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca-key.pem", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=qvtest authority", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for name, names in (("server", "DNS:localhost,IP:127.0.0.1"), ("other", "DNS:other.example")):
        qvtest.write_file(os.path.join(folder, name + ".ext"),
                          ("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                           "extendedKeyUsage=serverAuth\n" % names).encode())
        run("req", *ec, "-keyout", name + "-key.pem", "-out", name + ".csr", "-subj", "/CN=" + name)
        run("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca-key.pem",
            "-CAcreateserial", "-days", "2", "-out", name + ".pem", "-extfile", name + ".ext")
    return os.path.join(folder, "ca.pem")


def backend_tls(folder, leaf, names_seen):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, leaf + ".pem"), os.path.join(folder, leaf + "-key.pem"))
    context.sni_callback = lambda sock, name, ctx: names_seen.append(name)
    return context


class HttpsBackends(unittest.TestCase):
    """Backends over https: their chain must lead to a trusted authority
    (the system's or proxy_ca_file's) and be issued for the backend's
    name, or the answer is a one-line 502 saying why."""

    def setUp(self):
        self.certs = qvtest.temp_dir(self)
        self.ca = make_authority(self.certs)
        if not self.ca:
            self.skipTest("no openssl command to make the certificates")
        self.root = qvtest.temp_dir(self)
        self.names = []
        self.backend = start_backend(self, backend_tls(self.certs, "server", self.names))
        self.bport = self.backend.server_address[1]

    def host(self, url, **options):
        options.setdefault("request_timeout_ms", "5000")
        options.update({"document_root": self.root, "listening_ports": "127.0.0.1:0",
                        "proxy_routes": "/api=" + url})
        return qvtest.start_host(self, options)

    def test_get_and_post_pass_when_the_authority_is_given(self):
        for name in ("127.0.0.1", "localhost"):
            with self.subTest(backend=name):
                del self.names[:]
                host = self.host("https://%s:%d" % (name, self.bport), proxy_ca_file=self.ca)
                status, _, _, body = exchange(host.port, get_request("/api/echo?x=1"))
                self.assertEqual(status, 200, body)
                seen = json.loads(body)
                self.assertEqual((seen["method"], seen["path"]), ("GET", "/api/echo?x=1"))
                # The name goes out for the backend to pick its certificate;
                # an address never does.
                self.assertEqual(self.names, [None] if name == "127.0.0.1" else ["localhost"])
                data = os.urandom(300000)
                request = ("POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n"
                           "Connection: close\r\n\r\n" % len(data)).encode()
                status, _, _, body = exchange(host.port, request + data)
                self.assertEqual(status, 200)
                seen = json.loads(body)
                self.assertEqual((seen["length"], seen["sha256"]), (len(data), hashlib.sha256(data).hexdigest()))

    def test_chunked_answer_and_redirect_of_an_https_backend(self):
        host = self.host("https://localhost:%d" % self.bport, proxy_ca_file=self.ca)
        status, _, headers, body = exchange(host.port, get_request("/api/chunked"))
        self.assertEqual((status, body), (200, b"4\r\none,\r\n4\r\ntwo,\r\n5\r\nthree\r\n0\r\n\r\n"))
        status, _, headers, _ = exchange(host.port, get_request("/api/redirect"))
        # The backend names itself http://127.0.0.1 there: not its https origin,
        # so the Location stays as it is.
        self.assertEqual(qvtest.header(headers, "Location"),
                         "http://127.0.0.1:%d/api/echo?from=redirect" % self.bport)

    def test_unknown_authority_gives_502_saying_why(self):
        host = self.host("https://127.0.0.1:%d" % self.bport)
        status, _, _, body = exchange(host.port, get_request("/api/echo"))
        self.assertEqual(status, 502)
        text = body.decode()
        self.assertEqual(text.count("\n"), 1, text)
        self.assertIn("https://127.0.0.1:%d" % self.bport, text)
        self.assertIn("for /api sent a certificate that was refused (unable to get local issuer "
                      "certificate)", text)
        self.assertEqual(self.backend.methods, [])

    def test_certificate_for_another_name_gives_502(self):
        other = start_backend(self, backend_tls(self.certs, "other", []))
        for name, why in (("localhost", "hostname mismatch"), ("127.0.0.1", "ip address mismatch")):
            with self.subTest(backend=name):
                host = self.host("https://%s:%d" % (name, other.server_address[1]), proxy_ca_file=self.ca)
                status, _, _, body = exchange(host.port, get_request("/api/echo"))
                self.assertEqual(status, 502)
                self.assertIn("certificate that was refused (%s)" % why, body.decode().lower())
        self.assertEqual(other.methods, [])

    def test_plain_http_backend_on_an_https_route_gives_502(self):
        plain = start_backend(self)
        host = self.host("https://127.0.0.1:%d" % plain.server_address[1], proxy_ca_file=self.ca)
        status, _, _, body = exchange(host.port, get_request("/api/echo"))
        self.assertEqual(status, 502)
        self.assertIn("failed the TLS handshake", body.decode())

    def test_backend_silent_in_the_handshake_gives_504(self):
        class Silent(qvtest.LoopbackListener):
            def __init__(self):
                self.held = []
                super().__init__()

            def handle(self, client):
                self.held.append(client)  # accepted, and never a byte back

        silent = Silent()
        self.addCleanup(silent.stop)
        self.addCleanup(lambda: [c.close() for c in silent.held])
        host = self.host("https://127.0.0.1:%d" % silent.port, proxy_ca_file=self.ca,
                         request_timeout_ms="1000")
        start = time.monotonic()
        status, _, _, body = exchange(host.port, get_request("/api/echo"))
        self.assertEqual(status, 504, body)
        self.assertLess(time.monotonic() - start, 4)

    def test_websocket_over_an_https_backend(self):
        host = self.host("https://localhost:%d" % self.bport, proxy_ca_file=self.ca)
        websocket_echoes(self, host.port, (b"hello", b"y" * 100))

    def test_authority_file_that_cannot_be_read_stops_the_start(self):
        missing = os.path.join(self.certs, "missing.pem")
        host = qvtest.start_host(self, {"document_root": self.root, "listening_ports": "0",
                                        "proxy_routes": "/api=https://127.0.0.1:%d" % self.bport,
                                        "proxy_ca_file": missing}, expect_failure=True)
        self.assertTrue(host.first_line.startswith("ERROR: cannot load the authorities of %s: " % missing),
                        host.first_line)

    def test_launcher_options(self):
        launcher = qvtest.start_launcher(self, self.root, "-proxy=/api=https://localhost:%d" % self.bport,
                                         "-proxy-ca=" + self.ca)
        status, _, _, body = exchange(launcher.port, get_request("/api/echo"))
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["path"], "/api/echo")


class RemoteHttpsBackends(unittest.TestCase):
    """An https backend elsewhere than this machine is refused at start
    unless allowed. Nothing is ever sent to it: the address is only looked
    at, and no request is made."""

    ELSEWHERE = "https://192.0.2.10:8443"  # an address kept for documentation

    def start(self, routes, expect_failure=True, **options):
        options.update({"document_root": qvtest.temp_dir(self), "listening_ports": "127.0.0.1:0",
                        "proxy_routes": routes})
        return qvtest.start_host(self, options, expect_failure=expect_failure)

    def test_refused_at_start_without_the_switch(self):
        host = self.start("/api=" + self.ELSEWHERE)
        self.assertEqual(host.first_line, "ERROR: proxy_routes: the https backend %s is not on this "
                                          "machine; allow backends elsewhere with proxy_remote_backends=yes "
                                          "(-proxy-remote=on)" % self.ELSEWHERE)
        # Loopback and the names of this machine need no switch.
        for url in ("https://127.0.0.2:8443", "https://localhost:8443"):
            self.assertTrue(self.start("/api=" + url, expect_failure=False).port, url)

    def test_allowed_with_the_switch(self):
        host = self.start("/api=" + self.ELSEWHERE, expect_failure=False, proxy_remote_backends="yes")
        self.assertTrue(host.port)

    def test_launcher_switch(self):
        root = qvtest.temp_dir(self)
        r = subprocess.run([qvtest.SERVER, "-root=" + root, "-open=no", "-port=127.0.0.1:0",
                            "-proxy=/api=" + self.ELSEWHERE], capture_output=True, timeout=20)
        self.assertIn(b"ERROR: proxy_routes: the https backend %s is not on this machine"
                      % self.ELSEWHERE.encode(), r.stdout)
        launcher = qvtest.start_launcher(self, root, "-port=127.0.0.1:0", "-proxy=/api=" + self.ELSEWHERE,
                                         "-proxy-remote=on")
        self.assertTrue(launcher.port)


class Passwords(ProxyCase):
    def test_proxied_path_under_htpasswd_asks_for_the_password(self):
        realm = "qvtest.example"
        self.host.stop()
        qvtest.write_file(os.path.join(self.root, ".htpasswd"),
                          (qvdigest.password_line("u", "p", realm) + "\n").encode())
        host = qvtest.start_host(self, {"document_root": self.root, "listening_ports": "127.0.0.1:0",
                                        "authentication_domain": realm,
                                        "proxy_routes": "/api=http://127.0.0.1:%d" % self.bport})
        for method in ("GET", "POST", "PUT", "DELETE"):
            request = ("%s /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                       "Connection: close\r\n\r\n" % method).encode()
            status, _, headers, _ = exchange(host.port, request)
            self.assertEqual(status, 401, method)
        nonce = qvtest.header(headers, "WWW-Authenticate").split('nonce="', 1)[1].split('"', 1)[0]
        auth = qvdigest.authorization("u", "p", "GET", "/api/echo", nonce, realm)
        status, _, _, body = exchange(host.port, get_request("/api/echo", auth))
        self.assertEqual(status, 200)
        # The server's own credentials stay with it.
        self.assertNotIn("authorization", self.seen(body)["headers"])


class Launcher(unittest.TestCase):
    def test_proxy_option_of_the_launcher(self):
        backend = start_backend(self)
        root = qvtest.temp_dir(self)
        launcher = qvtest.start_launcher(self, root, "-proxy=/api=http://127.0.0.1:%d" % backend.server_address[1],
                                         "-proxy=/other=http://127.0.0.1:1")
        status, _, _, body = exchange(launcher.port, get_request("/api/echo"))
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["path"], "/api/echo")
        self.assertEqual(exchange(launcher.port, get_request("/other/x"))[0], 502)
        r = qvtest.subprocess.run([qvtest.SERVER, "-root=" + root, "-open=no", "-proxy=api=http://x"],
                                  capture_output=True, timeout=10)
        self.assertEqual(r.stdout, b"ERROR: -proxy=api=http://x: not /PREFIX=http://HOST:PORT (without commas)\n")


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
class InTheBrowser(unittest.TestCase):
    def test_page_calls_its_api_with_a_custom_header_and_json_without_cors(self):
        backend = start_backend(self)
        root = qvtest.temp_dir(self)
        qvtest.write_file(os.path.join(root, "index.html"), b"<!doctype html><title>app</title><p>app</p>")
        # CORS off: a same-origin call needs none.
        launcher = qvtest.start_launcher(self, root, "-cors=false",
                                         "-proxy=/api=http://127.0.0.1:%d" % backend.server_address[1])
        profile = tempfile.mkdtemp(prefix="qvproxy-profile-")
        self.addCleanup(shutil.rmtree, profile, True)
        chrome = DevTools(profile)
        self.addCleanup(chrome.close)
        chrome.open_page()
        chrome.navigate("http://127.0.0.1:%d/" % launcher.port)
        answer = chrome.evaluate(
            "fetch('/api/items', {method: 'POST', headers: {'X-Custom': 'from-page', "
            "'Content-Type': 'application/json'}, body: JSON.stringify({name: 'cup', n: 2})})"
            ".then(r => r.json().then(j => [r.status, j]))")
        status, seen = answer
        self.assertEqual(status, 200)
        headers = {k.lower(): v for k, v in seen["headers"]}
        self.assertEqual(headers["x-custom"], "from-page")
        self.assertEqual(headers["content-type"], "application/json")
        body = json.dumps({"name": "cup", "n": 2}, separators=(",", ":")).encode()
        self.assertEqual((seen["length"], seen["sha256"]), (len(body), hashlib.sha256(body).hexdigest()))
        self.assertEqual(backend.methods, ["POST"])


if __name__ == "__main__":
    qvtest.main()
