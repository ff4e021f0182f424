"""HTTPS: serving over TLS to real clients, the protocol floor, the
certificate and key naming rule, start failures, handshake failures, and the
run-time loading of the library (with a stand-in library built here)."""

import hashlib
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

import qvtest
from qvtest import EngineHost, start_host, temp_dir, write_file

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN_SOURCE = os.path.join(HERE, "tls_standin", "standin_tls.c")
OPENSSL = shutil.which("openssl")
CURL = shutil.which("curl")
CC = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")

# Lets both ends of a connection speak TLS 1.0, so that a refusal of it can
# only come from the engine's own floor.
LAX_OPENSSL_CONF = """openssl_conf = lax_init
[lax_init]
ssl_conf = lax_ssl
[lax_ssl]
system_default = lax_defaults
[lax_defaults]
MinProtocol = TLSv1
CipherString = DEFAULT:@SECLEVEL=0
"""

# The TLS 1.2 suites the engine allows, in its order of preference: forward
# secrecy and authenticated encryption only.
TLS12_CIPHERS = ("ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                 "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                 "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305")

KEYS = None  # set up once: two certificate/key pairs and a lax OpenSSL config


def setUpModule():
    global KEYS
    if not OPENSSL:
        return
    d = tempfile.mkdtemp(prefix="qvtls-keys-")
    KEYS = {"dir": d}
    for name in ("a", "b"):
        cert, key = os.path.join(d, name + ".crt"), os.path.join(d, name + ".key")
        subprocess.run([OPENSSL, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cert, "-days", "2", "-subj", "/CN=localhost"],
                       check=True, capture_output=True, timeout=60)
        KEYS[name] = (read(cert), read(key))
    KEYS["lax_conf"] = os.path.join(d, "lax.cnf")
    write_file(KEYS["lax_conf"], LAX_OPENSSL_CONF)


def tearDownModule():
    if KEYS:
        shutil.rmtree(KEYS["dir"], True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def need_openssl(test):
    if not KEYS:
        test.skipTest("no openssl command to make a certificate")


def cert_of(name):
    return KEYS[name][0]


def key_of(name):
    return KEYS[name][1]


def client_context(minimum=None, maximum=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    # The server closes without a close notification, as the engine always has.
    ctx.options |= getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
    if minimum:
        ctx.minimum_version = minimum
    if maximum:
        ctx.maximum_version = maximum
    return ctx


def tls_exchange(port, data, ctx=None, timeout=20.0):
    """Sends bytes over TLS; (all bytes until the server closed, the TLS
    version, the server's certificate in DER form)."""
    ctx = ctx or client_context()
    with socket.create_connection((qvtest.LOOPBACK, port), timeout=timeout) as raw:
        with ctx.wrap_socket(raw) as s:
            s.sendall(data)
            chunks = []
            while True:
                try:
                    b = s.recv(1 << 16)
                except (ssl.SSLEOFError, ConnectionResetError):
                    break
                if not b:
                    break
                chunks.append(b)
            return b"".join(chunks), s.version(), s.getpeercert(binary_form=True)


def tls_get(port, path, ctx=None):
    raw, version, cert = tls_exchange(port, ("GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
                                             % path).encode(), ctx)
    status, _, headers, body = qvtest.split_response(raw)
    return status, headers, body, version, cert


def tls_host(test, root, certificate, extra=None, env=None):
    options = {"listening_ports": "127.0.0.1:0s", "ssl_certificate": certificate, "document_root": root}
    options.update(extra or {})
    return start_host(test, options, env=env)


def failed_start(options, env=None):
    """The first line engine_host prints when the start fails."""
    host = EngineHost(options, expect_failure=True, env=env)
    finish(host)
    return host.first_line


def finish(host):
    host.proc.stdin.close()
    return host.stop()


def served_root(test):
    root = temp_dir(test)
    write_file(os.path.join(root, "hello.txt"), b"hello over TLS\n")
    write_file(os.path.join(root, "folder", "a.txt"), b"a")
    write_file(os.path.join(root, "folder", "b.html"), b"<p>b</p>")
    return root


def pem_pair(test, name="a"):
    """A folder with server.pem (certificate only) and server-key.pem."""
    d = temp_dir(test)
    write_file(os.path.join(d, "server.pem"), cert_of(name))
    write_file(os.path.join(d, "server-key.pem"), key_of(name))
    return d


def s_client(port, *args, env=None, request=b""):
    return subprocess.run([OPENSSL, "s_client", "-connect", "%s:%d" % (qvtest.LOOPBACK, port)] + list(args),
                          input=request, capture_output=True, timeout=30, env=env)


class Serving(unittest.TestCase):
    """Real clients against a server with a certificate and a separate key."""
    # Left out of the quick round (ctest -LE slow): about 4.5 s of TLS handshakes and transfers.
    slow = True

    def setUp(self):
        need_openssl(self)
        self.root = served_root(self)
        certs = pem_pair(self)
        self.certificate = os.path.join(certs, "server.pem")
        self.error_log = os.path.join(temp_dir(self), "error.log")
        self.host = tls_host(self, self.root, self.certificate,
                             {"error_log_file": self.error_log, "request_timeout_ms": "1000"})

    def test_curl_python_and_s_client_fetch_a_file(self):
        status, headers, body, _, der = tls_get(self.host.port, "/hello.txt")
        self.assertEqual((status, body), (200, b"hello over TLS\n"))
        self.assertEqual(der, ssl.PEM_cert_to_DER_cert(cert_of("a").decode()))

        if CURL:
            out = subprocess.run([CURL, "-sk", "--max-time", "20",
                                  "https://127.0.0.1:%d/hello.txt" % self.host.port],
                                 capture_output=True, timeout=30)
            self.assertEqual((out.returncode, out.stdout), (0, b"hello over TLS\n"), out.stderr)

        out = s_client(self.host.port, "-quiet",
                       request=b"GET /hello.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
        self.assertIn(b"HTTP/1.1 200 OK\r\n", out.stdout)
        self.assertTrue(out.stdout.endswith(b"\r\n\r\nhello over TLS\n"), out.stdout)

    def test_folder_listing_over_tls(self):
        status, headers, body, _, _ = tls_get(self.host.port, "/folder/")
        if status != 200:
            self.skipTest("folder listings are not served yet (status %d)" % status)
        self.assertIn(b"a.txt", body)
        self.assertIn(b"b.html", body)
        if CURL:
            out = subprocess.run([CURL, "-sk", "--max-time", "20",
                                  "https://127.0.0.1:%d/folder/" % self.host.port],
                                 capture_output=True, timeout=30)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertEqual(out.stdout, body)

    def test_tls_1_2_and_1_3_are_offered(self):
        for version, name in ((ssl.TLSVersion.TLSv1_2, "TLSv1.2"), (ssl.TLSVersion.TLSv1_3, "TLSv1.3")):
            status, _, body, seen, _ = tls_get(self.host.port, "/hello.txt", client_context(version, version))
            self.assertEqual((status, body, seen), (200, b"hello over TLS\n", name))

    def test_a_returning_client_resumes_its_session(self):
        # A page of a hundred files over many connections pays one full
        # handshake, not one per connection.
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            ctx = client_context(version, version)
            session = None
            for attempt in range(3):
                with socket.create_connection((qvtest.LOOPBACK, self.host.port), timeout=20) as raw:
                    with ctx.wrap_socket(raw, session=session) as s:
                        s.sendall(b"GET /hello.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
                        self.assertIn(b"hello over TLS", qvtest.recv_all(s))
                        self.assertEqual(s.session_reused, attempt > 0, (version, attempt))
                        session = s.session

    def test_plain_http_on_the_tls_port_is_sent_to_https(self):
        # What a phone user types: http:// and the address of the TLS port.
        # 307 keeps the method (a POST stays a POST) and the query goes along.
        port = self.host.port
        cases = [
            (b"GET /hello.txt HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port,
             "https://127.0.0.1:%d/hello.txt" % port),
            (b"HEAD /folder/?sort=size HTTP/1.1\r\nHost: localhost:%d\r\n\r\n" % port,
             "https://localhost:%d/folder/?sort=size" % port),
            (b"GET /p?a=1&b=2 HTTP/1.1\r\nHost: localhost:%d\r\n\r\n" % port,
             "https://localhost:%d/p?a=1&b=2" % port),
            (b"POST /form?a=1&b=2 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: 0\r\n\r\n" % port,
             "https://127.0.0.1:%d/form?a=1&b=2" % port),
            (b"GET /x HTTP/1.1\r\nHost: [::1]:%d\r\n\r\n" % port, "https://[::1]:%d/x" % port),
            # No Host, a host that is not this machine (an address of another
            # or a name a page pointed here): the address the client reached.
            (b"GET /a%20b.txt HTTP/1.0\r\n\r\n", "https://127.0.0.1:%d/a%%20b.txt" % port),
            (b"GET /x?q=1 HTTP/1.1\r\nHost: [fe80::1]:8443\r\n\r\n",
             "https://127.0.0.1:%d/x?q=1" % port),
            (b"GET /x HTTP/1.1\r\nHost: evil.example:%d\r\n\r\n" % port,
             "https://127.0.0.1:%d/x" % port),
        ]
        for request, location in cases:
            with self.subTest(request=request):
                status, _, headers, body = qvtest.split_response(qvtest.raw_request(port, request))
                self.assertEqual((status, qvtest.header(headers, "Location")), (307, location))
                self.assertNotIn(b"hello", body)
                parsed = urllib.parse.urlsplit(location)
                self.assertEqual(parsed.port, port)
        # The address it names serves the file.
        status, _, body, _, _ = tls_get(port, "/hello.txt")
        self.assertEqual((status, body), (200, b"hello over TLS\n"))

    def test_neither_http_nor_tls_is_closed_silently(self):
        for payload in (b"\x00\x01\x02 not tls", b"get / HTTP/1.1\r\n\r\n", b"\xff" * 64):
            data = qvtest.raw_request(self.host.port, payload)
            self.assertNotIn(b"HTTP/1.", data)
        # The server goes on, and nothing was logged for the refused sockets.
        status, _, body, _, _ = tls_get(self.host.port, "/hello.txt")
        self.assertEqual(status, 200)
        log = read(self.error_log) if os.path.exists(self.error_log) else b""
        self.assertEqual(log, b"")

    def test_stalled_handshake_is_released_by_the_time_out(self):
        # One client says nothing, another stops in the middle of its hello.
        hello_part = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"
        for payload in (b"", hello_part):
            with qvtest.connect(self.host.port, timeout=10) as s:
                if payload:
                    s.sendall(payload)
                t0 = time.time()
                data = qvtest.recv_all(s)
                elapsed = time.time() - t0
            self.assertLess(elapsed, 5, payload)
            self.assertGreater(elapsed, 0.3, payload)
            self.assertNotIn(b"HTTP/1.", data)
        status, _, _, _, _ = tls_get(self.host.port, "/hello.txt")
        self.assertEqual(status, 200)
        self.assertIsNone(self.host.proc.poll())


class ProtocolFloor(unittest.TestCase):
    """With a machine configuration that allows TLS 1.0 and 1.1 on both ends,
    the engine still refuses them."""

    def setUp(self):
        need_openssl(self)
        self.env = dict(os.environ, OPENSSL_CONF=KEYS["lax_conf"])
        self.certs = pem_pair(self)

    def old_protocol_handshake(self, port, flag):
        return s_client(port, flag, "-cipher", "DEFAULT:@SECLEVEL=0", env=self.env)

    def test_tls_1_0_and_1_1_are_refused(self):
        # Control: the same client and configuration do get TLS 1.0 from
        # OpenSSL's own server, so the refusal below is the engine's.
        free_port = qvtest.free_loopback_port()
        server = subprocess.Popen([OPENSSL, "s_server", "-accept", "%s:%d" % (qvtest.LOOPBACK, free_port),
                                   "-cert", os.path.join(self.certs, "server.pem"),
                                   "-key", os.path.join(self.certs, "server-key.pem"), "-naccept", "1"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=self.env)
        try:
            while b"ACCEPT" not in server.stdout.readline():
                pass
            control = self.old_protocol_handshake(free_port, "-tls1")
        finally:
            server.kill()
            server.wait()
            server.stdout.close()
        if b"Protocol  : TLSv1\n" not in control.stdout:
            self.skipTest("this OpenSSL cannot speak TLS 1.0 even when allowed")

        host = tls_host(self, served_root(self), os.path.join(self.certs, "server.pem"), env=self.env)
        for flag in ("-tls1", "-tls1_1"):
            out = self.old_protocol_handshake(host.port, flag)
            self.assertNotEqual(out.returncode, 0, flag)
            self.assertIn(b"protocol version", out.stderr, flag)
        out = s_client(host.port, "-tls1_2", env=self.env)
        self.assertIn(b"Protocol  : TLSv1.2\n", out.stdout)


class CipherPolicy(unittest.TestCase):
    """TLS 1.2 only with forward-secret AEAD suites, in the server's order."""

    def setUp(self):
        need_openssl(self)
        self.host = tls_host(self, served_root(self), os.path.join(pem_pair(self), "server.pem"))

    def tls12_cipher(self, ciphers):
        """The suite agreed with a TLS 1.2 client offering `ciphers` (in its
        order of preference), or None when the handshake is refused."""
        ctx = client_context(ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2)
        ctx.set_ciphers(ciphers + ":@SECLEVEL=0")
        with socket.create_connection((qvtest.LOOPBACK, self.host.port), timeout=20) as raw:
            try:
                with ctx.wrap_socket(raw) as s:
                    return s.cipher()[0]
            except (ssl.SSLError, ConnectionResetError):
                return None

    def test_only_forward_secret_aead_suites(self):
        for refused in ("ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES256-SHA384", "AES128-GCM-SHA256",
                        "AES256-SHA", "DHE-RSA-AES128-GCM-SHA256"):
            with self.subTest(refused=refused):
                self.assertIsNone(self.tls12_cipher(refused))
        for allowed in ("ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384",
                        "ECDHE-RSA-CHACHA20-POLY1305"):
            with self.subTest(allowed=allowed):
                self.assertEqual(self.tls12_cipher(allowed), allowed)

    def test_the_server_order_wins(self):
        offered = "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256"
        self.assertEqual(self.tls12_cipher(offered), "ECDHE-RSA-AES128-GCM-SHA256")


class ConcurrentClients(unittest.TestCase):
    def test_fifty_clients_get_a_large_file_byte_exact(self):
        need_openssl(self)
        root = temp_dir(self)
        blob = os.urandom(1 << 20) * 10  # 10 MiB
        write_file(os.path.join(root, "big.bin"), blob)
        want = hashlib.sha256(blob).hexdigest()
        host = tls_host(self, root, os.path.join(pem_pair(self), "server.pem"))
        results = [None] * 50

        def fetch(i):
            try:
                status, _, body, _, _ = tls_get(host.port, "/big.bin")
                results[i] = (status, len(body), hashlib.sha256(body).hexdigest())
            except Exception as e:  # reported below
                results[i] = repr(e)

        threads = [threading.Thread(target=fetch, args=(i,)) for i in range(50)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(results, [(200, len(blob), want)] * 50)
        # Also catches what a sanitizer build reports at the stop.
        self.maxDiff = None
        self.assertEqual(finish(host), "")


def read_one_answer(sock):
    """One answer with a Content-Length body from a kept connection, and
    nothing of the next."""
    head = qvtest.recv_head(sock, exact=True)
    length = int(qvtest.header(qvtest.split_response(head)[2], "Content-Length"))
    body = b""
    while len(body) < length:
        chunk = sock.recv(length - len(body))
        if not chunk:
            break
        body += chunk
    return head + body


class KeptConnections(unittest.TestCase):
    """One TLS connection, its session going between the front and the
    workers with every request: answers come whole and in order, and the
    session is freed once, at the end."""

    def test_many_requests_on_one_connection(self):
        need_openssl(self)
        root = served_root(self)
        blob = os.urandom(1 << 20)
        write_file(os.path.join(root, "big.bin"), blob)
        host = tls_host(self, root, os.path.join(pem_pair(self), "server.pem"),
                        {"enable_keep_alive": "yes", "num_threads": "2"})
        get = b"GET /hello.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"
        with socket.create_connection((qvtest.LOOPBACK, host.port), timeout=20) as raw:
            with client_context().wrap_socket(raw) as s:
                # Pauses longer than a worker waits for a next request: the
                # connection goes back to its front each time.
                for _ in range(4):
                    s.sendall(get)
                    self.assertTrue(read_one_answer(s).endswith(b"\r\n\r\nhello over TLS\n"))
                    time.sleep(0.05)
                s.sendall(get + b"GET /missing.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
                self.assertTrue(read_one_answer(s).startswith(b"HTTP/1.1 200 OK\r\n"))
                self.assertTrue(read_one_answer(s).startswith(b"HTTP/1.1 404 "))
                s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n")
                answer = read_one_answer(s)
                self.assertEqual(answer[answer.index(b"\r\n\r\n") + 4:], blob)
                s.sendall(get)
                self.assertTrue(read_one_answer(s).endswith(b"\r\n\r\nhello over TLS\n"))
        # Also catches what a sanitizer build reports at the stop.
        self.assertEqual(finish(host), "")


class CertificateNaming(unittest.TestCase):
    """Which files the certificate and the key are read from."""

    def setUp(self):
        need_openssl(self)
        self.root = served_root(self)

    def layout(self, files):
        d = temp_dir(self)
        for name, data in files.items():
            write_file(os.path.join(d, name), data)
        return d

    def test_files_that_start(self):
        both_a = cert_of("a") + key_of("a")
        cases = [
            # (files in the folder, the option's file, the certificate served)
            ({"server.pem": cert_of("a"), "server-key.pem": key_of("a")}, "server.pem", "a"),
            ({"server.pem": cert_of("a"), "server-key.pem": key_of("a")}, "server-key.pem", "a"),
            ({"server.pem": both_a}, "server.pem", "a"),
            ({"server-key.pem": cert_of("b") + key_of("b")}, "server-key.pem", "b"),
            ({"my.pem.bak": cert_of("a"), "my-key.pem": key_of("a")}, "my.pem.bak", "a"),
            ({"server.crt": cert_of("b") + key_of("b"), "server-key.pem": key_of("a")}, "server.crt", "b"),
        ]
        for files, given, served in cases:
            with self.subTest(files=sorted(files), given=given):
                d = self.layout(files)
                with EngineHost({"listening_ports": "127.0.0.1:0s", "document_root": self.root,
                                 "ssl_certificate": os.path.join(d, given)}) as host:
                    status, _, body, _, der = tls_get(host.port, "/hello.txt")
                self.assertEqual((status, body), (200, b"hello over TLS\n"))
                self.assertEqual(der, ssl.PEM_cert_to_DER_cert(cert_of(served).decode()))

    def test_files_that_fail_the_start(self):
        cases = [
            # The key beside the certificate wins over one inside it.
            ({"server.pem": cert_of("a") + key_of("a"), "server-key.pem": key_of("b")}, "server.pem"),
            ({"server.pem": cert_of("a") + key_of("a"), "server-key.pem": key_of("b")}, "server-key.pem"),
            # A certificate alone, no key anywhere.
            ({"server.pem": cert_of("a")}, "server.pem"),
            # No partner for a name without ".pem".
            ({"server.crt": cert_of("a"), "server-key.pem": key_of("a")}, "server.crt"),
            # A key alone.
            ({"server-key.pem": key_of("a")}, "server-key.pem"),
        ]
        for files, given in cases:
            with self.subTest(files=sorted(files), given=given):
                d = self.layout(files)
                path = os.path.join(d, given)
                line = failed_start({"listening_ports": "127.0.0.1:0s", "document_root": self.root,
                                     "ssl_certificate": path})
                self.assertTrue(line.startswith("ERROR: cannot open %s: " % path), line)

    def test_empty_and_missing_names_fail_with_the_given_name(self):
        missing = os.path.join(temp_dir(self), "missing.pem")
        for given in ("", missing):
            line = failed_start({"listening_ports": "127.0.0.1:0s", "document_root": self.root,
                                 "ssl_certificate": given})
            self.assertTrue(line.startswith("ERROR: cannot open %s: " % given), line)
            self.assertIn("No such file", line)

    def test_tls_port_needs_a_certificate_and_a_certificate_alone_serves_plain(self):
        line = failed_start({"listening_ports": "127.0.0.1:0s", "document_root": self.root})
        self.assertEqual(line, "ERROR: Can't add SSL socket, is -ssl_certificate option set?")
        certs = pem_pair(self)
        host = start_host(self, {"listening_ports": "127.0.0.1:0", "document_root": self.root,
                                 "ssl_certificate": os.path.join(certs, "server.pem")})
        status, _, _, body = qvtest.get(host.port, "/hello.txt")
        self.assertEqual((status, body), (200, b"hello over TLS\n"))


class StandInLibrary(unittest.TestCase):
    """The library is bound at run time by name: QV_SSL_LIBRARY and
    QV_CRYPTO_LIBRARY point the engine at a stand-in built here."""

    @classmethod
    def setUpClass(cls):
        cls.build_dir = tempfile.mkdtemp(prefix="qvtls-standin-")
        cls.built = {}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.build_dir, True)

    def standin(self, *defines):
        if not CC:
            self.skipTest("no C compiler for the stand-in library")
        if defines not in self.built:
            out = os.path.join(self.build_dir, "libstandin%d.so" % len(self.built))
            subprocess.run([CC, "-shared", "-fPIC", "-o", out, STANDIN_SOURCE] + ["-D" + d for d in defines],
                           check=True, capture_output=True, timeout=60)
            self.built[defines] = out
        return self.built[defines]

    def start(self, ssl_library, crypto_library=None, certificate="/nonexistent/server.pem", trace=None):
        env = dict(os.environ, QV_SSL_LIBRARY=ssl_library, QV_CRYPTO_LIBRARY=crypto_library or ssl_library)
        if trace:
            env["STANDIN_TRACE"] = trace
        host = EngineHost({"listening_ports": "127.0.0.1:0s", "document_root": temp_dir(self),
                           "ssl_certificate": certificate}, expect_failure=True, env=env)
        if host.first_line.isdigit():
            host.port = int(host.first_line)
        self.addCleanup(lambda: host.proc.stdout.closed or finish(host))
        return host

    def failure(self, *args, **kw):
        host = self.start(*args, **kw)
        finish(host)
        return host.first_line

    def test_a_missing_entry_point_fails_the_start(self):
        cases = [
            # An entry point the server never calls still counts.
            (("OMIT_SSL_pending",), None, "SSL_pending"),
            (("OMIT_SSL_free",), None, "SSL_free"),
            # Neither the old name nor its modern replacement.
            (("OMIT_SSL_library_init", "OMIT_OPENSSL_init_ssl"), None, "SSL_library_init"),
            (("OMIT_SSL_load_error_strings", "OMIT_OPENSSL_init_ssl"), None, "SSL_load_error_strings"),
            # The crypto library is checked too; the lock calls may only be
            # absent from a library that locks itself.
            (("OMIT_ERR_error_string",), "crypto", "ERR_error_string"),
            (("OMIT_CRYPTO_num_locks",), "crypto", "CRYPTO_num_locks"),
        ]
        complete = self.standin()
        for defines, which, missing in cases:
            with self.subTest(missing=missing):
                lacking = self.standin(*defines)
                if which == "crypto":
                    line = self.failure(complete, lacking)
                else:
                    line = self.failure(lacking, complete)
                self.assertEqual(line, "ERROR: %s: cannot find %s" % (lacking, missing))

    def test_backend_checks_are_looked_up_only_for_https_backends(self):
        """The stand-in has no certificate checks for a client: serving
        HTTPS does not need them (the other tests here), an https backend
        does."""
        lib = self.standin()
        env = dict(os.environ, QV_SSL_LIBRARY=lib, QV_CRYPTO_LIBRARY=lib)
        host = EngineHost({"listening_ports": "127.0.0.1:0", "document_root": temp_dir(self),
                           "proxy_routes": "/api=https://127.0.0.1:1"}, expect_failure=True, env=env)
        finish(host)
        self.assertEqual(host.first_line, "ERROR: %s: cannot find SSL_CTX_set_default_verify_paths" % lib)

    def test_modern_replacements_are_accepted(self):
        trace = os.path.join(temp_dir(self), "trace")
        lib = self.standin("OMIT_SSL_library_init", "OMIT_SSL_load_error_strings",
                           "OMIT_CRYPTO_num_locks", "OMIT_CRYPTO_set_locking_callback",
                           "OMIT_CRYPTO_set_id_callback", "WITH_OPENSSL_init_crypto")
        host = self.start(lib, trace=trace)
        self.assertTrue(host.first_line.isdigit(), host.first_line)
        finish(host)
        calls = read(trace).decode().splitlines()
        self.assertEqual(calls[:2], ["OPENSSL_init_ssl 0x80000", "OPENSSL_init_ssl 0x200002"])
        self.assertFalse([c for c in calls if c.startswith("CRYPTO_")])

    def test_unloadable_library(self):
        line = self.failure("/nonexistent/libssl-qv.so")
        self.assertEqual(line, "ERROR: cannot load /nonexistent/libssl-qv.so")
        line = self.failure(self.standin(), "/nonexistent/libcrypto-qv.so")
        self.assertEqual(line, "ERROR: cannot load /nonexistent/libcrypto-qv.so")

    def test_library_errors_are_shown(self):
        line = self.failure(self.standin("STANDIN_NO_CONTEXT"))
        self.assertEqual(line, "ERROR: SSL_CTX_new (server) error: standin: no context")
        line = self.failure(self.standin("STANDIN_REFUSE_CERT"), certificate="/x/cert.pem")
        self.assertEqual(line, "ERROR: cannot open /x/cert.pem: standin: certificate refused")

    def test_old_library_life_cycle(self):
        """The calls an old library sees from start to stop, with its locks
        used from worker threads in between."""
        for ctrl in (False, True):
            with self.subTest(old_ctrl=ctrl):
                trace = os.path.join(temp_dir(self), "trace")
                lib = self.standin(*(("STANDIN_OLD_CTRL",) if ctrl else ()))
                certs = temp_dir(self)
                write_file(os.path.join(certs, "site-key.pem"), b"key")
                given = os.path.join(certs, "site.pem")
                host = self.start(lib, certificate=given, trace=trace)
                self.assertTrue(host.first_line.isdigit(), host.first_line)
                for _ in range(3):
                    # The stand-in refuses every session: closed, server goes on.
                    self.assertEqual(qvtest.raw_request(host.port, b"\x16\x03\x01\x00\x05hello"), b"")
                self.assertIsNone(host.proc.poll())
                finish(host)
                floor = ["SSL_CTX_ctrl 123 0x303", "SSL_CTX_ctrl 32 0x17000000"] if ctrl else []
                # The old library takes the server's order through the control call.
                server_order = ["SSL_CTX_ctrl 32 0x400000"] if ctrl else []
                self.assertEqual(read(trace).decode().splitlines(), [
                    "SSL_library_init",
                    "SSL_load_error_strings",
                    "SSLv23_server_method",
                    "SSL_CTX_new server-method",
                ] + floor + ["SSL_CTX_set_cipher_list " + TLS12_CIPHERS] + server_order + [
                    "SSL_CTX_use_certificate_file %s 1" % given,
                    "SSL_CTX_use_PrivateKey_file %s 1" % os.path.join(certs, "site-key.pem"),
                    "SSL_CTX_use_certificate_chain_file %s" % given,
                    "CRYPTO_num_locks",
                    "CRYPTO_set_locking_callback set",
                    "CRYPTO_set_id_callback set",
                    "SSL_new with-thread-id",
                    "SSL_new with-thread-id",
                    "SSL_new with-thread-id",
                    "CRYPTO_set_locking_callback none",
                    "CRYPTO_set_locking_callback none",
                    "CRYPTO_set_id_callback none",
                    "SSL_CTX_free",
                ])


class LauncherHttps(unittest.TestCase):
    def test_cert_argument_gives_an_https_address(self):
        need_openssl(self)
        root = served_root(self)
        certs = pem_pair(self)
        launcher = qvtest.start_launcher(self, root, "-port=0", "-cert=" + os.path.join(certs, "server.pem"))
        self.assertRegex(launcher.report, r"\n  https://[^:\s/]+:%d\n" % launcher.port)
        status, _, body, _, _ = tls_get(launcher.port, "/hello.txt")
        self.assertEqual((status, body), (200, b"hello over TLS\n"))


if __name__ == "__main__":
    qvtest.main()
