"""HTTP/2 over TLS: offered by ALPN where libnghttp2 is found, with every
feature answering as over HTTP/1.1, answers streamed within bounded memory,
event streams sharing one connection, and the limits against clients that
flood the server with frames that cost them nothing."""

import gzip
import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import h2frames
import qvtest
import qvdigest
from h2frames import RawH2, frame, literal, request_block
from qvtest import temp_dir, write_file

CURL = shutil.which("curl")
NGHTTP = shutil.which("nghttp")
H2LOAD = shutil.which("h2load")


def library_present():
    for folder in ("/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib", "/lib",
                   "/usr/local/lib", "/opt/homebrew/lib"):
        for name in ("libnghttp2.so.14", "libnghttp2.14.dylib"):
            if os.path.exists(os.path.join(folder, name)):
                return True
    return False


def curl_speaks_h2():
    if not CURL:
        return False
    out = subprocess.run([CURL, "--version"], capture_output=True, text=True).stdout
    return "HTTP2" in out


NEEDS = library_present() and curl_speaks_h2()
WHY = "libnghttp2 or a curl with HTTP/2 is missing"


def alpn_of(port):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["h2", "http/1.1"])
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        with context.wrap_socket(sock, server_hostname="localhost") as tls:
            return tls.selected_alpn_protocol()


class Answer:
    def __init__(self, version, status, headers, body):
        self.version, self.status, self.headers, self.body = version, status, headers, body


def curl(port, path, *extra, protocol="--http2", host="127.0.0.1"):
    """One request with curl; the last answer's head (after a Digest
    challenge, say) and body."""
    folder = tempfile.mkdtemp(prefix="qvh2-")
    try:
        heads, body = os.path.join(folder, "heads"), os.path.join(folder, "body")
        url = "https://%s:%d%s" % (host, port, path)
        subprocess.run([CURL, "-sk", protocol, "--max-time", "30", "-D", heads, "-o", body] + list(extra) + [url],
                       timeout=60, check=False)
        with open(heads, "rb") as f:
            blocks = [b for b in f.read().decode("latin-1").split("\r\n\r\n") if b.strip()]
        content = b""
        if os.path.exists(body):
            with open(body, "rb") as f:
                content = f.read()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    lines = blocks[-1].split("\r\n")
    version, status = lines[0].split()[0], int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), value.strip())
    return Answer(version, status, headers, content)


class TlsHost:
    """engine_host on a TLS port with a test certificate, for a class."""

    @classmethod
    def start(cls, options=None, env=None):
        cls.folder = tempfile.mkdtemp(prefix="qvh2-class-")
        cls.root = os.path.join(cls.folder, "root")
        os.makedirs(cls.root)
        cls.certificate = qvtest.self_signed_certificate(cls.folder)
        cls.log = os.path.join(cls.folder, "access.log")
        opts = {"listening_ports": "127.0.0.1:0s", "ssl_certificate": cls.certificate,
                "document_root": cls.root, "access_log_file": cls.log}
        opts.update(options or {})
        cls.host = qvtest.EngineHost(opts, env=env)
        cls.port = cls.host.port

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.root, *parts)


@unittest.skipUnless(NEEDS, WHY)
class Http2Features(TlsHost, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start({"precompressed_files": "yes", "extra_headers": "X-Site: h2test",
                   "protect_uri": "/private=" + os.path.join(tempfile.gettempdir(), "unused"),
                   "--cors": "1"})

    def setUp(self):
        write_file(self.path("index.html"), b"<p>home</p>")
        write_file(self.path("app.js"), b"console.log('plain');" * 50)
        with open(self.path("app.js.gz"), "wb") as f:
            f.write(gzip.compress(b"console.log('plain');" * 50))
        os.makedirs(self.path("folder"), exist_ok=True)
        write_file(self.path("folder", "one.txt"), b"1")
        write_file(self.path("folder", "two.txt"), b"22")
        write_file(self.path("digits.txt"), bytes(range(48, 58)) * 100)

    def test_alpn_chooses_h2_and_a_file_comes_whole(self):
        self.assertEqual(alpn_of(self.port), "h2")
        a = curl(self.port, "/index.html")
        self.assertEqual((a.version, a.status, a.body), ("HTTP/2", 200, b"<p>home</p>"))
        self.assertEqual(a.headers["content-length"], "11")
        self.assertEqual(a.headers["x-site"], "h2test")
        # Fields of the HTTP/1.1 connection have no place in HTTP/2.
        for name in ("connection", "keep-alive", "transfer-encoding"):
            self.assertNotIn(name, a.headers)

    def test_ranges_conditionals_and_head(self):
        a = curl(self.port, "/digits.txt", "-r", "5-14")
        self.assertEqual((a.status, a.body), (206, b"5678901234"))
        self.assertEqual(a.headers["content-range"], "bytes 5-14/1000")
        tag = curl(self.port, "/digits.txt").headers["etag"]
        a = curl(self.port, "/digits.txt", "-H", "If-None-Match: " + tag)
        self.assertEqual((a.status, a.body), (304, b""))
        a = curl(self.port, "/digits.txt", "-I")
        self.assertEqual((a.status, a.headers["content-length"]), (200, "1000"))
        self.assertEqual(curl(self.port, "/missing.html").status, 404)

    def test_listing_cors_and_precompressed_copy(self):
        a = curl(self.port, "/folder/")
        self.assertEqual(a.status, 200)
        self.assertIn(b"one.txt", a.body)
        self.assertIn(b"two.txt", a.body)
        a = curl(self.port, "/index.html", "-H", "Origin: https://example.test")
        self.assertEqual(a.headers.get("access-control-allow-origin"), "*")
        a = curl(self.port, "/app.js", "-H", "Accept-Encoding: gzip")
        self.assertEqual(a.headers.get("content-encoding"), "gzip")
        self.assertEqual(gzip.decompress(a.body), b"console.log('plain');" * 50)

    def test_the_access_log_names_http2(self):
        curl(self.port, "/index.html", "-A", "log-two")
        curl(self.port, "/index.html", "-A", "log-one", protocol="--http1.1")
        qvtest.wait_for(lambda: "log-one" in open(self.log).read())
        lines = [line for line in open(self.log).read().splitlines() if "log-" in line]
        self.assertEqual(len(lines), 2)
        self.assertIn('"GET /index.html HTTP/2.0" 200 11 - "log-two"', lines[0])
        self.assertIn('"GET /index.html HTTP/1.1" 200 11 - "log-one"', lines[1])

    def test_many_streams_on_one_connection(self):
        if not H2LOAD:
            self.skipTest("h2load (nghttp2-client) is not installed")
        out = subprocess.run([H2LOAD, "-n", "600", "-c", "1", "-m", "100",
                              "https://127.0.0.1:%d/digits.txt" % self.port],
                             capture_output=True, text=True, timeout=60).stdout
        self.assertIn("600 succeeded, 0 failed, 0 errored", out)
        self.assertIn("status codes: 600 2xx", out)

    def test_a_body_without_length_reaches_the_request_path(self):
        # No content-length: the body comes in DATA frames alone, which the
        # request path gets chunked. Unauthorised writes are refused whole.
        h = RawH2(self.port)
        self.addCleanup(h.close)
        h.send(frame(h2frames.HEADERS, h2frames.END_HEADERS, 1, request_block("/new.txt", "PUT")))
        h.send(frame(h2frames.DATA, h2frames.END_STREAM, 1, b"x" * 100))
        frames = h.frames_until(lambda f: f[0] == h2frames.HEADERS and f[2] == 1)
        self.assertTrue(frames and frames[-1][0] == h2frames.HEADERS)
        self.assertFalse(os.path.exists(self.path("new.txt")))


@unittest.skipUnless(NEEDS, WHY)
class Http2DigestAndWebDav(unittest.TestCase):
    def setUp(self):
        folder = temp_dir(self)
        self.root = os.path.join(folder, "root")
        os.makedirs(os.path.join(self.root, "private"))
        write_file(os.path.join(self.root, "private", "secret.txt"), b"hidden")
        passwords = os.path.join(folder, "passwords")
        write_file(passwords, qvdigest.password_line("ann", "pw", "localhost.localdomain").encode())
        cert = qvtest.self_signed_certificate(folder)
        self.host = qvtest.start_host(self, {"listening_ports": "127.0.0.1:0s", "ssl_certificate": cert,
                                             "document_root": self.root, "put_delete_auth_file": passwords,
                                             "protect_uri": "/private=" + passwords})

    def test_digest_guards_a_folder(self):
        self.assertEqual(curl(self.host.port, "/private/secret.txt").status, 401)
        a = curl(self.host.port, "/private/secret.txt", "--digest", "-u", "ann:wrong")
        self.assertEqual(a.status, 401)
        a = curl(self.host.port, "/private/secret.txt", "--digest", "-u", "ann:pw")
        self.assertEqual((a.version, a.status, a.body), ("HTTP/2", 200, b"hidden"))

    def auth(self, method, path):
        # curl does not answer a challenge to an upload over HTTP/2 by
        # itself: the header is made from a challenge of our own asking.
        challenge = curl(self.host.port, path, "-X", method).headers["www-authenticate"]
        nonce = re.search(r'nonce="([^"]+)"', challenge).group(1)
        return ["-H", qvdigest.authorization("ann", "pw", method, path, nonce, "localhost.localdomain")]

    def test_webdav_methods(self):
        port = self.host.port
        upload = os.path.join(temp_dir(self), "up.bin")
        data = os.urandom(3 * 1024 * 1024 + 17)  # several windows' worth
        write_file(upload, data)
        self.assertEqual(curl(port, "/dav/", "-X", "MKCOL", *self.auth("MKCOL", "/dav/")).status, 201)
        self.assertEqual(curl(port, "/dav/up.bin", "-T", upload, *self.auth("PUT", "/dav/up.bin")).status, 201)
        with open(os.path.join(self.root, "dav", "up.bin"), "rb") as f:
            self.assertEqual(f.read(), data)
        a = curl(port, "/dav/", "-X", "PROPFIND", "-H", "Depth: 1")
        self.assertEqual(a.status, 207)
        self.assertIn(b"/dav/up.bin", a.body)
        a = curl(port, "/dav/up.bin", "-X", "MOVE", "-H", "Destination: https://127.0.0.1:%d/dav/moved.bin" % port,
                 *self.auth("MOVE", "/dav/up.bin"))
        self.assertEqual(a.status, 201)
        self.assertEqual(curl(port, "/dav/moved.bin", "-X", "DELETE", *self.auth("DELETE", "/dav/moved.bin")).status,
                         200)
        self.assertEqual(os.listdir(os.path.join(self.root, "dav")), [])


@unittest.skipUnless(NEEDS, WHY)
class Http2LargeAnswers(TlsHost, unittest.TestCase):
    SIZE = 100 * 1024 * 1024

    @classmethod
    def setUpClass(cls):
        cls.start()
        with open(os.path.join(cls.root, "huge.bin"), "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(cls.SIZE >> 20):
                f.write(block)

    def fetch(self, protocol):
        start = time.time()
        out = subprocess.run([CURL, "-sk", protocol, "--max-time", "60", "-o", "/dev/null", "-w",
                              "%{http_version} %{size_download}",
                              "https://127.0.0.1:%d/huge.bin" % self.port],
                             capture_output=True, text=True, timeout=90).stdout
        return out, time.time() - start

    def test_100_mib_streams_in_bounded_memory_near_http11_speed(self):
        before = qvtest.rss_kib(self.host.proc.pid)
        peak = [before]
        done = threading.Event()

        def watch():
            while not done.is_set():
                peak[0] = max(peak[0], qvtest.rss_kib(self.host.proc.pid))
                time.sleep(0.02)
        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        out2, seconds2 = self.fetch("--http2")
        done.set()
        watcher.join()
        out1, seconds1 = self.fetch("--http1.1")
        self.assertEqual(out2, "2 %d" % self.SIZE)
        self.assertEqual(out1, "1.1 %d" % self.SIZE)
        # The file is never held whole: a few windows' worth at most.
        self.assertLess(peak[0] - before, 40 * 1024, "RSS grew by %d KiB" % (peak[0] - before))
        # Loose, for a shared machine: HTTP/2 must not crawl behind HTTP/1.1.
        self.assertLess(seconds2, max(3 * seconds1, 2.0), "h2 %.2fs, http/1.1 %.2fs" % (seconds2, seconds1))
        print("100 MiB over TLS: HTTP/2 %.2f s, HTTP/1.1 %.2f s" % (seconds2, seconds1))


def streams_with(h, count, *texts):
    """The streams whose DATA held every text, read until `count` of them
    had, or for ten seconds."""
    found = set()

    def note(f):
        if f[0] == h2frames.DATA and all(t in f[3] for t in texts):
            found.add(f[2])
        return len(found) == count

    h.frames_until(note, 10)
    return found


@unittest.skipUnless(NEEDS, WHY)
class Http2EventStreams(TlsHost, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start({"live_reload": "on"})
        write_file(os.path.join(cls.root, "index.html"), b"<p>v1</p>")

    def test_two_tabs_streams_and_a_file_share_one_connection(self):
        h = RawH2(self.port)
        self.addCleanup(h.close)
        self.assertEqual(h.alpn, "h2")
        # A window large enough for every answer below.
        h.send(frame(h2frames.WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 24)))
        for stream in (1, 3):
            open_event_stream(h, stream)
        hellos = streams_with(h, 2, b"event: hello")
        self.assertEqual(sorted(hellos), [1, 3])
        # The streams hold no thread: a page comes while both are open.
        h.send(frame(h2frames.HEADERS, h2frames.END_HEADERS | h2frames.END_STREAM, 5, request_block("/index.html")))
        got = h.frames_until(lambda f: f[0] == h2frames.DATA and f[2] == 5, 10)
        self.assertIn(b"<p>v1</p>", got[-1][3])
        time.sleep(0.3)
        write_file(os.path.join(self.root, "index.html"), b"<p>v2</p>")
        changes = streams_with(h, 2, b"event: change", b"/index.html")
        self.assertEqual(changes, {1, 3})


def open_event_stream(h, stream):
    h.send(frame(h2frames.HEADERS, h2frames.END_HEADERS | h2frames.END_STREAM, stream,
                 request_block("/qorvextestingserver-events")))


def stream_ended(f, stream):
    """The stream was reset, or its answer ended."""
    return f[2] == stream and (f[0] == h2frames.RST_STREAM or
                               (f[0] == h2frames.DATA and f[1] & h2frames.END_STREAM))


class Http11EventStream:
    """An event stream over HTTP/1.1 on the TLS port."""

    def __init__(self, port):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["http/1.1"])
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock = context.wrap_socket(sock, server_hostname="localhost")
        self.sock.sendall(b"GET /qorvextestingserver-events HTTP/1.1\r\nHost: localhost\r\n\r\n")
        self.seen = b""

    def read(self, enough, timeout):
        """Reads until enough() holds or the time is up; True when the
        server closed the stream first."""
        deadline = time.time() + timeout
        while not enough() and time.time() < deadline:
            self.sock.settimeout(max(0.05, deadline - time.time()))
            try:
                chunk = self.sock.recv(65536)
            except (socket.timeout, TimeoutError):
                continue
            except (OSError, ssl.SSLError):
                return True
            if not chunk:
                return True
            self.seen += chunk
        return False

    def read_until(self, text, timeout=10):
        self.read(lambda: text in self.seen, timeout)
        return text in self.seen

    def closed_within(self, timeout):
        return self.read(lambda: False, timeout)

    def close(self):
        self.sock.close()


@unittest.skipUnless(NEEDS, WHY)
class Http2BoundedEventStreams(TlsHost, unittest.TestCase):
    """HTTP/2 event streams count in the server's bound with HTTP/1.1's:
    past it the oldest of all goes, whichever protocol carries it."""

    @classmethod
    def setUpClass(cls):
        cls.start({"live_reload": "on", "max_event_streams": "3", "num_threads": "8"})
        write_file(os.path.join(cls.root, "index.html"), b"<p>v1</p>")

    def connect(self):
        h = RawH2(self.port)
        self.addCleanup(h.close)
        self.assertEqual(h.alpn, "h2")
        h.send(frame(h2frames.WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 24)))
        return h

    def assert_hello(self, h, stream):
        open_event_stream(h, stream)
        self.assertEqual(streams_with(h, 1, b"event: hello"), {stream})

    def test_the_oldest_stream_of_either_protocol_goes_first(self):
        old = Http11EventStream(self.port)
        self.addCleanup(old.close)
        self.assertTrue(old.read_until(b"event: hello"))
        a, b = self.connect(), self.connect()
        self.assert_hello(a, 1)
        self.assert_hello(a, 3)
        self.assert_hello(b, 1)
        # Four streams for three places: the HTTP/1.1 one, held longest, goes.
        self.assertTrue(old.closed_within(5))
        open_event_stream(b, 3)
        # And now the first of the HTTP/2 ones, on the other connection.
        ended = a.frames_until(lambda f: stream_ended(f, 1), 5)
        self.assertTrue(ended and stream_ended(ended[-1], 1), ended)
        self.assertIn(b"<p>v1</p>", curl(self.port, "/index.html").body)
        time.sleep(0.3)
        write_file(os.path.join(self.root, "index.html"), b"<p>v2</p>")
        self.assertEqual(streams_with(a, 1, b"event: change"), {3})
        self.assertEqual(streams_with(b, 2, b"event: change"), {1, 3})
        # The HTTP/2 streams that went make room for an HTTP/1.1 one, which
        # then takes the place of the oldest left (a's stream 3).
        newer = Http11EventStream(self.port)
        self.addCleanup(newer.close)
        self.assertTrue(newer.read_until(b"event: hello"))
        ended = a.frames_until(lambda f: stream_ended(f, 3), 5)
        self.assertTrue(ended and stream_ended(ended[-1], 3), ended)


@unittest.skipUnless(NEEDS, WHY)
class Http2StreamsThatNeverRead(TlsHost, unittest.TestCase):
    """Event streams whose client opens no window: each holds what its
    limit allows and is reset past it, and the memory stays bounded."""

    @classmethod
    def setUpClass(cls):
        cls.start({"live_reload": "on", "num_threads": "8"})
        write_file(os.path.join(cls.root, "index.html"), b"<p>v1</p>")

    def test_a_stream_that_never_reads_is_reset_past_its_limit(self):
        pid = self.host.proc.pid
        connections = []
        for _ in range(2):
            h = RawH2(self.port)
            self.addCleanup(h.close)
            # No window for any stream's answer.
            h.send(frame(h2frames.SETTINGS, 0, 0, struct.pack(">HI", 4, 0)))
            for stream in range(1, 200, 2):
                open_event_stream(h, stream)
            connections.append(h)
        time.sleep(0.5)
        before = qvtest.rss_kib(pid)
        peak = before
        # Events of long names, as a build's, far past every stream's limit.
        for r in range(20):
            for i in range(30):
                write_file(os.path.join(self.root, "build", "%s-%02d-%d.js" % ("x" * 200, i, r)), b"x")
            time.sleep(0.15)
            peak = max(peak, qvtest.rss_kib(pid))
        for h in connections:
            reset = set()
            h.frames_until(lambda f: (f[0] == h2frames.RST_STREAM and reset.add(f[2])) or len(reset) == 100, 10)
            self.assertEqual(len(reset), 100)
        self.assertIn(b"<p>v1</p>", curl(self.port, "/index.html").body)
        # 200 streams at 64 KiB each would be 12.5 MiB: none holds more.
        if not qvtest.SANITIZED:
            self.assertLess(peak - before, 24 * 1024, "RSS grew by %d KiB" % (peak - before))


@unittest.skipUnless(NEEDS, WHY)
class Http2Limits(TlsHost, unittest.TestCase):
    """Each flood ends the connection with GOAWAY (ENHANCE_YOUR_CALM); a
    client within the limits is served as usual."""

    @classmethod
    def setUpClass(cls):
        cls.start()
        write_file(os.path.join(cls.root, "index.html"), b"<p>home</p>")

    def connect(self):
        h = RawH2(self.port)
        self.addCleanup(h.close)
        self.assertEqual(h.alpn, "h2")
        return h

    def assert_still_serving(self):
        self.assertEqual(curl(self.port, "/index.html").status, 200)

    def test_rapid_reset(self):
        h = self.connect()
        burst = b""
        for i in range(600):
            stream = 2 * i + 1
            burst += frame(h2frames.HEADERS, h2frames.END_HEADERS | h2frames.END_STREAM, stream, request_block("/index.html"))
            burst += frame(h2frames.RST_STREAM, 0, stream, struct.pack(">I", 8))
        h.send_flood(burst)
        self.assertEqual(h.goaway_code(), h2frames.ENHANCE_YOUR_CALM)
        self.assert_still_serving()

    def test_continuation_flood(self):
        h = self.connect()
        burst = frame(h2frames.HEADERS, 0, 1, request_block("/index.html"))
        for i in range(200):
            burst += frame(h2frames.CONTINUATION, 0, 1, literal("x-more-%d" % i, "y" * 50))
        h.send_flood(burst)
        self.assertEqual(h.goaway_code(), h2frames.ENHANCE_YOUR_CALM)
        self.assert_still_serving()

    def test_settings_flood(self):
        h = self.connect()
        h.send_flood(frame(h2frames.SETTINGS, 0, 0) * 400)
        self.assertEqual(h.goaway_code(), h2frames.ENHANCE_YOUR_CALM)

    def test_ping_flood(self):
        h = self.connect()
        h.send_flood(frame(h2frames.PING, 0, 0, b"12345678") * 1000)
        self.assertEqual(h.goaway_code(), h2frames.ENHANCE_YOUR_CALM)

    def test_hpack_bomb(self):
        # One large field in the dynamic table, then referred to again and
        # again, one byte each: a few KiB that decode to a megabyte.
        h = self.connect()
        block = request_block("/index.html") + literal("x-bomb", "b" * 4000, indexed=True) + b"\xbe" * 250
        h.send_flood(frame(h2frames.HEADERS, h2frames.END_HEADERS | h2frames.END_STREAM, 1, block))
        self.assertEqual(h.goaway_code(), h2frames.ENHANCE_YOUR_CALM)
        self.assert_still_serving()

    def test_within_the_limits_nothing_ends(self):
        h = self.connect()
        h.send(frame(h2frames.PING, 0, 0, b"abcdefgh") * 20 + frame(h2frames.SETTINGS, 0, 0) * 5)
        h.send(frame(h2frames.HEADERS, h2frames.END_HEADERS, 1, request_block("/index.html")))
        h.send(frame(h2frames.CONTINUATION, 0, 1, literal("x-a", "1")) if False else b"")
        h.send(frame(h2frames.HEADERS, h2frames.END_HEADERS | h2frames.END_STREAM, 3, request_block("/index.html")))
        for i in range(50):
            h.send(frame(h2frames.HEADERS, h2frames.END_HEADERS | h2frames.END_STREAM, 5 + 2 * i,
                         request_block("/index.html")))
            h.send(frame(h2frames.RST_STREAM, 0, 5 + 2 * i, struct.pack(">I", 8)))
        frames = h.frames_until(lambda f: f[0] == h2frames.DATA and f[2] == 3, 10)
        kinds = [f[0] for f in frames]
        self.assertNotIn(h2frames.GOAWAY, kinds)
        self.assertEqual(sum(1 for f in frames if f[0] == h2frames.PING and f[1] & h2frames.ACK), 20)
        self.assertIn(b"<p>home</p>", frames[-1][3])


@unittest.skipUnless(NEEDS, WHY)
class Http2Offered(unittest.TestCase):
    """HTTP/2 only where it is wanted and possible; otherwise the TLS port
    is as it always was."""

    def host(self, options=None, env=None):
        folder = temp_dir(self)
        write_file(os.path.join(folder, "index.html"), b"x")
        opts = {"listening_ports": "127.0.0.1:0s", "ssl_certificate": qvtest.self_signed_certificate(folder),
                "document_root": folder}
        opts.update(options or {})
        return qvtest.start_host(self, opts, env=env)

    def test_the_option_turns_it_off(self):
        host = self.host({"enable_http2": "no"})
        self.assertEqual(alpn_of(host.port), None)
        self.assertEqual(curl(host.port, "/index.html").version, "HTTP/1.1")

    def test_without_the_library_tls_speaks_http11(self):
        env = dict(os.environ, QV_NGHTTP2_LIBRARY="/nonexistent/libnghttp2.so.14")
        host = self.host(env=env)
        self.assertEqual(alpn_of(host.port), None)
        self.assertEqual(curl(host.port, "/index.html").version, "HTTP/1.1")

    def test_a_client_that_offers_only_http11_gets_it(self):
        host = self.host()
        self.assertEqual(curl(host.port, "/index.html", protocol="--http1.1").version, "HTTP/1.1")
        self.assertEqual(curl(host.port, "/index.html").version, "HTTP/2")

    def test_the_fallback_page_and_the_access_list(self):
        host = self.host({"fallback_file": "index.html", "access_control_list": "-0.0.0.0/0,+127.0.0.1/32"})
        a = curl(host.port, "/app/route", "-H", "Accept: text/html")
        self.assertEqual((a.version, a.status, a.body), ("HTTP/2", 200, b"x"))
        # A client the list excludes (from 127.0.0.2) is refused before any protocol.
        out = subprocess.run([CURL, "-sk", "--http2", "--interface", "127.0.0.2", "-o", "/dev/null", "-w",
                              "%{http_code}", "https://127.0.0.1:%d/index.html" % host.port], capture_output=True,
                             text=True, timeout=30).stdout
        self.assertEqual(out, "000")

    def test_connections_are_bounded_by_the_workers(self):
        # Each HTTP/2 connection holds a worker: with two, one at a time.
        host = self.host({"num_threads": "2"})
        h = RawH2(host.port)
        self.addCleanup(h.close)
        self.assertEqual(h.alpn, "h2")
        self.assertEqual(alpn_of(host.port), "http/1.1")
        h.close()
        self.assertTrue(qvtest.wait_for(lambda: alpn_of(host.port) == "h2"))

    def test_idle_connections_and_stalled_streams_end_by_the_time_out(self):
        host = self.host({"request_timeout_ms": "800"})
        idle = RawH2(host.port)
        self.addCleanup(idle.close)
        start = time.time()
        self.assertEqual(idle.goaway_code(timeout=10), 0)
        self.assertGreater(time.time() - start, 0.5)
        # A body announced and never sent: the stream is reset, and the
        # connection goes on serving.
        h = RawH2(host.port)
        self.addCleanup(h.close)
        h.send(frame(h2frames.HEADERS, h2frames.END_HEADERS, 1,
                     request_block("/", "PROPFIND", [("content-length", "100"), ("depth", "0")])))
        start = time.time()
        frames = h.frames_until(lambda f: f[0] == h2frames.RST_STREAM and f[2] == 1, 10)
        self.assertEqual(frames[-1][0], h2frames.RST_STREAM)
        self.assertLess(time.time() - start, 5)
        h.send(frame(h2frames.HEADERS, h2frames.END_HEADERS | h2frames.END_STREAM, 3, request_block("/index.html")))
        frames = h.frames_until(lambda f: f[0] == h2frames.DATA and f[2] == 3, 10)
        self.assertEqual(frames[-1][3], b"x")

    def test_a_stop_ends_open_connections_at_once(self):
        host = self.host({"live_reload": "on"})
        h = RawH2(host.port)
        self.addCleanup(h.close)
        h.send(frame(h2frames.HEADERS, h2frames.END_HEADERS | h2frames.END_STREAM, 1,
                     request_block("/qorvextestingserver-events")))
        h.frames_until(lambda f: f[0] == h2frames.DATA and b"hello" in f[3])
        start = time.time()
        host.stop()
        self.assertLess(time.time() - start, 5)
        self.assertEqual(host.proc.returncode, 0)
        self.assertEqual(h.goaway_code(), 0)

    def test_plain_http_stays_http11(self):
        folder = temp_dir(self)
        write_file(os.path.join(folder, "index.html"), b"x")
        host = qvtest.start_host(self, {"listening_ports": "127.0.0.1:0", "document_root": folder})
        out = subprocess.run([CURL, "-s", "--http2", "-o", "/dev/null", "-w", "%{http_version}",
                              "http://127.0.0.1:%d/index.html" % host.port], capture_output=True, text=True,
                             timeout=30).stdout
        self.assertEqual(out, "1.1")


@unittest.skipUnless(NEEDS, WHY)
class Http2Launcher(unittest.TestCase):
    def test_the_launcher_with_a_certificate_speaks_h2(self):
        folder = temp_dir(self)
        root = os.path.join(folder, "site")
        os.makedirs(root)
        write_file(os.path.join(root, "page.html"), b"<p>page</p>")
        cert = qvtest.self_signed_certificate(folder)
        launcher = qvtest.start_launcher(self, root, "-cert=" + cert, "-port=127.0.0.1:0", "-reload=on")
        self.assertNotIn("HTTP/2", launcher.report)
        a = curl(launcher.port, "/page.html", host="localhost")
        self.assertEqual((a.version, a.status), ("HTTP/2", 200))
        self.assertIn(b"<p>page</p>", a.body)
        self.assertIn(b"qorvextestingserver-reload.js", a.body)
        a = curl(launcher.port, "/", host="localhost")
        self.assertEqual(a.status, 200)
        self.assertIn(b"page.html", a.body)



CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


@unittest.skipUnless(NEEDS and CHROMIUM, "chromium, libnghttp2 or an HTTP/2 curl is missing")
class Http2InChromium(unittest.TestCase):
    """A page of many files over HTTP/2 in headless Chromium, and live
    reload's event stream on the same connection."""

    FILES = 60

    def setUp(self):
        from test_browser import DevTools
        folder = temp_dir(self)
        self.root = os.path.join(folder, "site")
        os.makedirs(self.root)
        for i in range(self.FILES):
            write_file(os.path.join(self.root, "m%d.js" % i), b"window.loaded = (window.loaded || 0) + 1;\n")
        self.write_page("v1")
        cert = qvtest.self_signed_certificate(folder)
        self.launcher = qvtest.start_launcher(self, self.root, "-cert=" + cert, "-port=127.0.0.1:0", "-reload=on")
        self.devtools = DevTools
        self.profile = folder

    def write_page(self, text):
        scripts = "".join('<script src="m%d.js"></script>' % i for i in range(self.FILES))
        write_file(os.path.join(self.root, "page.html"),
                   ("<!doctype html><title>t</title><p id=t>%s</p>%s" % (text, scripts)).encode())

    def browser(self, *args):
        chrome = self.devtools(tempfile.mkdtemp(dir=self.profile), ["--ignore-certificate-errors"] + list(args))
        self.addCleanup(chrome.close)
        chrome.open_page()
        return chrome

    def load_ms(self, chrome):
        return chrome.evaluate("performance.getEntriesByType('navigation')[0].loadEventStart")

    def test_a_page_loads_over_h2_and_reloads_when_it_changes(self):
        url = "https://localhost:%d/page.html" % self.launcher.port
        chrome = self.browser()
        chrome.navigate(url)
        self.assertEqual(chrome.evaluate("window.loaded"), self.FILES)
        protocols = chrome.evaluate("[performance.getEntriesByType('navigation')[0].nextHopProtocol]"
                                    ".concat(performance.getEntriesByType('resource').map(e => e.nextHopProtocol))")
        self.assertEqual(set(protocols), {"h2"}, protocols)
        h2_ms = self.load_ms(chrome)
        time.sleep(0.5)  # for the script's event stream to open
        self.write_page("v2")
        qvtest.wait_for(lambda: chrome.evaluate("document.getElementById('t') && "
                                                "document.getElementById('t').textContent") == "v2",
                        timeout=15)
        old = self.browser("--disable-http2")
        old.navigate(url)
        self.assertEqual(old.evaluate("performance.getEntriesByType('navigation')[0].nextHopProtocol"),
                         "http/1.1")
        print("%d-file page, load event: HTTP/2 %.0f ms, HTTP/1.1 over TLS %.0f ms"
              % (self.FILES + 1, h2_ms, self.load_ms(old)))

    def test_a_websocket_beside_an_h2_page(self):
        # The server offers no WebSocket over HTTP/2: the browser opens an
        # HTTP/1.1 connection of its own for it, through the proxy.
        from test_proxy import start_backend
        backend = start_backend(self)
        folder = temp_dir(self)
        write_file(os.path.join(folder, "ws.html"), b"<!doctype html><title>ws</title>")
        launcher = qvtest.start_launcher(self, folder, "-cert=" + qvtest.self_signed_certificate(folder),
                                         "-port=127.0.0.1:0", "-proxy=/api=http://127.0.0.1:%d" % backend.server_port)
        chrome = self.browser()
        chrome.navigate("https://localhost:%d/ws.html" % launcher.port)
        self.assertEqual(chrome.evaluate("performance.getEntriesByType('navigation')[0].nextHopProtocol"), "h2")
        echoed = chrome.evaluate("""new Promise((done) => {
            const ws = new WebSocket('wss://' + location.host + '/api/ws');
            ws.onopen = () => ws.send('over h1');
            ws.onmessage = (e) => { done(e.data); ws.close(); };
            ws.onerror = () => done('error');
            setTimeout(() => done('timeout'), 8000);
        })""")
        self.assertEqual(echoed, "over h1")


if __name__ == "__main__":
    unittest.main()
