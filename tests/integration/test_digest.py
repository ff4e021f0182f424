"""Digest authentication against engine_host: real clients (curl, urllib)
with password files made by htdigest, the folder, prefix and global password
files, the PUT/DELETE gate, and the server's own nonces: a header replayed
for another request or carrying a nonce the server did not issue is refused,
an expired nonce is answered with stale=true and curl recovers by itself."""

import base64
import functools
import os
import pty
import re
import shutil
import subprocess
import time
import unittest
import urllib.error
import urllib.request

import qvdigest
import qvtest
from qvtest import EngineHost, get, header, raw_request, split_response, start_host, temp_dir, write_file

REALM = "qv.test"
CHALLENGE_RE = re.compile(
    r'^HTTP/1\.1 401 Unauthorized\r\nDate: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} GMT\r\n'
    r'Content-Length: 0\r\n'
    r'WWW-Authenticate: Digest qop="auth", realm="qv\.test", nonce="(\d+\.[0-9a-f]{32})"(, stale=true)?'
    r'\r\nConnection: close\r\n\r\n$')


password_line = functools.partial(qvdigest.password_line, realm=REALM)
authorization = functools.partial(qvdigest.authorization, realm=REALM)


def htdigest_line(workdir, user, password, realm=REALM):
    """The line that Apache's htdigest writes, typed in through a pty."""
    path = os.path.join(workdir, "htdigest-%s.txt" % user)
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execvp("htdigest", ["htdigest", "-c", path, realm, user])
        finally:
            os._exit(127)
    output, answered, deadline = b"", 0, time.time() + 10
    while time.time() < deadline:
        try:
            chunk = os.read(fd, 1024)
        except OSError:
            break
        if not chunk:
            break
        output += chunk
        # Typed only once asked: the prompt flushes earlier input.
        while answered < output.lower().count(b"password:"):
            os.write(fd, password.encode() + b"\n")
            answered += 1
    os.close(fd)
    _, status = os.waitpid(pid, 0)
    if status != 0:
        raise AssertionError("htdigest failed: %r" % output)
    with open(path) as f:
        return f.read()


def read_text(path):
    if not os.path.exists(path):
        return ""
    with open(path, encoding="latin-1") as f:
        return f.read()


def challenge_of(raw):
    """(nonce, stale) of a 401 answer, which must have exactly the challenge form."""
    match = CHALLENGE_RE.match(raw.decode("latin-1"))
    if not match:
        raise AssertionError("not a challenge: %r" % raw)
    return match.group(1), bool(match.group(2))


class DigestCase(unittest.TestCase):
    def setUp(self):
        self.base = temp_dir(self)
        self.root = os.path.join(self.base, "root")
        self.error_log = os.path.join(self.base, "error.log")
        write_file(os.path.join(self.root, "open.html"), "open")
        write_file(os.path.join(self.root, "secret", "page.html"), "page")
        write_file(os.path.join(self.root, "secret", "other.html"), "other")
        write_file(os.path.join(self.root, "secret", "a b.html"), "blank")
        write_file(os.path.join(self.root, "secret", "index.html"), "index")
        write_file(os.path.join(self.root, "secret", "sub", "inner.html"), "inner")
        self.set_folder_file(password_line("alice", "pw") + password_line("bob", "bpw"))

    def set_folder_file(self, text):
        write_file(os.path.join(self.root, "secret", ".htpasswd"), text)

    def start(self, env=None, **options):
        opts = {"document_root": self.root, "listening_ports": "127.0.0.1:0",
                "authentication_domain": REALM, "error_log_file": self.error_log}
        opts.update(options)
        self.host = start_host(self, opts, env=env)
        return self.host

    def url(self, path, port=None):
        return "http://127.0.0.1:%d%s" % (port or self.host.port, path)

    def status(self, path, headers=(), method="GET"):
        return get(self.host.port, path, extra_headers=headers, method=method)[0]

    def raw(self, path, headers=(), method="GET"):
        req = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % (method, path)
        req += "".join(h + "\r\n" for h in headers) + "\r\n"
        return raw_request(self.host.port, req.encode("latin-1"))

    def nonce(self, path="/secret/page.html"):
        nonce, stale = challenge_of(self.raw(path))
        self.assertFalse(stale)
        return nonce

    def curl(self, url, user, password, *extra):
        out = os.path.join(self.base, "curl.out")
        proc = subprocess.run(["curl", "-s", "-g", "--max-time", "20", "--digest", "-u",
                               "%s:%s" % (user, password), "-o", out, "-w", "%{http_code}"]
                              + list(extra) + [url], capture_output=True, timeout=30)
        body = b""
        if os.path.exists(out):
            with open(out, "rb") as f:
                body = f.read()
            os.remove(out)
        return int(proc.stdout or b"0"), body

    def log_text(self):
        return read_text(self.error_log)


class FolderPasswordFiles(DigestCase):
    @unittest.skipUnless(shutil.which("htdigest"), "htdigest (apache2-utils) not installed")
    def test_real_clients_get_the_file_with_a_line_made_by_htdigest(self):
        line = htdigest_line(self.base, "alice", "pw")
        self.assertEqual(line, password_line("alice", "pw"))
        self.set_folder_file(line + password_line("bob", "bpw"))
        self.start()
        self.assertEqual(self.curl(self.url("/secret/page.html"), "alice", "pw"), (200, b"page"))
        self.assertEqual(self.curl(self.url("/secret/page.html?x=1&y=%2F"), "bob", "bpw"),
                         (200, b"page"))
        self.assertEqual(self.curl(self.url("/secret/a%20b.html"), "alice", "pw"), (200, b"blank"))

        manager = urllib.request.HTTPPasswordMgrWithDefaultRealm()
        manager.add_password(None, self.url("/"), "alice", "pw")
        opener = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(manager))
        with opener.open(self.url("/secret/other.html"), timeout=10) as response:
            self.assertEqual(response.read(), b"other")
        bad = urllib.request.HTTPPasswordMgrWithDefaultRealm()
        bad.add_password(None, self.url("/"), "alice", "nope")
        opener = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(bad))
        with self.assertRaises(urllib.error.HTTPError) as caught:
            opener.open(self.url("/secret/other.html"), timeout=10)
        self.assertEqual(caught.exception.code, 401)

    def test_wrong_credentials_and_schemes_get_the_challenge(self):
        self.set_folder_file(password_line("carol", "cpw", realm="other.realm")
                             + password_line("dave", "old") + password_line("dave", "new")
                             + password_line("alice", "pw"))
        access_log = os.path.join(self.base, "access.log")
        self.start(access_log_file=access_log)
        # The answer is exactly the challenge, nothing else.
        nonce = challenge_of(self.raw("/secret/page.html"))[0]
        self.assertEqual(self.curl(self.url("/secret/page.html"), "alice", "wrong")[0], 401)
        self.assertEqual(self.curl(self.url("/secret/page.html"), "carol", "cpw")[0], 401)
        self.assertEqual(self.curl(self.url("/secret/page.html"), "dave", "new")[0], 401)
        self.assertEqual(self.curl(self.url("/secret/page.html"), "dave", "old"), (200, b"page"))
        challenge_of(self.raw("/secret/page.html", ["Authorization: Basic YWxpY2U6cHc="]))
        challenge_of(self.raw("/secret/page.html", ['Authorization: Digest realm="qv.test"']))

        # Each use of the nonce counts one up, as a client's do.
        good = authorization("alice", "pw", "GET", "/secret/page.html", nonce)
        self.assertEqual(self.status("/secret/page.html", [good]), 200)
        self.assertEqual(self.status("/secret/page.html", [authorization(
            "alice", "pw", "GET", "/secret/page.html", nonce, nc="00000002", scheme="digest")]), 200)
        self.assertEqual(self.status("/secret/page.html", [authorization(
            "alice", "pw", "GET", "/secret/page.html", nonce, nc="00000003", upper=True)]), 200)
        self.assertEqual(self.status("/secret/page.html", [authorization(
            "carol", "cpw", "GET", "/secret/page.html", nonce, realm="other.realm")]), 401)

        # A refused request is logged under the user that its header names.
        self.status("/secret/page.html", [authorization("mallory", "x", "GET", "/secret/page.html", nonce)])
        self.assertTrue(qvtest.wait_for(lambda: " - mallory [" in read_text(access_log)))
        self.assertIn('"GET /secret/page.html HTTP/1.1" 401', read_text(access_log))

    def test_folder_file_protects_everything_below_it(self):
        write_file(os.path.join(self.root, "secret", "sub", "deeper", "leaf.html"), "leaf")
        self.start()
        for path in ("/secret", "/secret/", "/secret/page.html", "/secret/missing.html",
                     "/secret/page.html?q=1", "/secret/sub/inner.html", "/secret/sub/",
                     "/secret/sub", "/secret/sub/deeper/", "/secret/sub/deeper/leaf.html",
                     "/secret/sub/missing/x.html", "/secret//sub/./inner.html"):
            self.assertEqual(self.status(path), 401, path)
        # The listing and PROPFIND of a subfolder ask as well.
        self.assertEqual(self.status("/secret/sub/deeper/", method="PROPFIND"), 401)
        self.assertEqual(self.status("/open.html"), 200)
        self.assertEqual(self.curl(self.url("/secret/"), "bob", "bpw"), (200, b"index"))
        self.assertEqual(self.curl(self.url("/secret/sub/deeper/leaf.html"), "bob", "bpw"), (200, b"leaf"))
        code, body = self.curl(self.url("/secret/sub/deeper/"), "alice", "pw")
        self.assertEqual(code, 200)
        self.assertIn(b"leaf.html", body)
        # A deeper file with other users decides for its own subtree.
        write_file(os.path.join(self.root, "secret", "sub", ".htpasswd"), password_line("erin", "epw"))
        self.assertEqual(self.curl(self.url("/secret/sub/deeper/leaf.html"), "erin", "epw"), (200, b"leaf"))
        self.assertEqual(self.curl(self.url("/secret/sub/inner.html"), "alice", "pw")[0], 401)
        self.assertEqual(self.curl(self.url("/secret/page.html"), "erin", "epw")[0], 401)
        self.assertEqual(self.curl(self.url("/secret/page.html"), "alice", "pw"), (200, b"page"))
        # Files are read for every check, so removing one opens its folder
        # to the one above, and removing that opens everything.
        os.remove(os.path.join(self.root, "secret", "sub", ".htpasswd"))
        self.assertEqual(self.curl(self.url("/secret/sub/inner.html"), "alice", "pw"), (200, b"inner"))
        os.remove(os.path.join(self.root, "secret", ".htpasswd"))
        self.assertEqual(self.status("/secret/page.html"), 200)
        self.assertEqual(self.status("/secret/sub/deeper/leaf.html"), 200)

    def test_no_file_above_the_document_root_applies(self):
        write_file(os.path.join(self.base, ".htpasswd"), password_line("alice", "pw"))
        self.start()
        self.assertEqual(self.status("/open.html"), 200)
        self.assertEqual(self.status("/"), 200)

    def test_put_and_delete_are_refused_without_their_own_file(self):
        self.start()
        upload = os.path.join(self.base, "upload.txt")
        write_file(upload, "new")
        for path in ("/secret/new.txt", "/new.txt"):
            self.assertEqual(self.curl(self.url(path), "alice", "pw", "-T", upload)[0], 401, path)
            self.assertFalse(os.path.exists(os.path.join(self.root, path.lstrip("/"))), path)
        self.assertEqual(self.curl(self.url("/secret/page.html"), "alice", "pw", "-X", "DELETE")[0], 401)
        self.assertEqual(self.curl(self.url("/open.html"), "alice", "pw", "-X", "DELETE")[0], 401)
        self.assertTrue(os.path.exists(os.path.join(self.root, "secret", "page.html")))
        self.assertTrue(os.path.exists(os.path.join(self.root, "open.html")))


class PasswordFileOptions(DigestCase):
    def test_global_file_replaces_folder_files(self):
        global_file = os.path.join(self.base, "global.pw")
        write_file(global_file, password_line("erin", "epw"))
        self.start(global_auth_file=global_file)
        self.assertEqual(self.curl(self.url("/secret/page.html"), "alice", "pw")[0], 401)
        self.assertEqual(self.curl(self.url("/secret/page.html"), "erin", "epw"), (200, b"page"))
        self.assertEqual(self.status("/open.html"), 401)
        self.assertEqual(self.curl(self.url("/open.html"), "erin", "epw"), (200, b"open"))

    def test_missing_global_file_stops_the_start(self):
        missing = os.path.join(self.base, "missing.pw")
        host = EngineHost({"document_root": self.root, "listening_ports": "127.0.0.1:0",
                           "global_auth_file": missing}, expect_failure=True)
        self.addCleanup(host.stop)
        self.assertEqual(host.first_line, "ERROR: Cannot open %s: No such file or directory" % missing)
        self.assertEqual(host.proc.wait(timeout=10), 1)

    def test_protect_uri_prefix_covers_longer_names(self):
        private_file = os.path.join(self.base, "private.pw")
        write_file(private_file, password_line("frank", "fpw"))
        write_file(os.path.join(self.root, "private2", "x.html"), "x")
        self.start(protect_uri="/private=" + private_file)
        self.assertEqual(self.status("/private2/x.html"), 401)
        self.assertEqual(self.curl(self.url("/private2/x.html"), "frank", "fpw"), (200, b"x"))
        self.assertEqual(self.curl(self.url("/private2/x.html"), "alice", "pw")[0], 401)
        self.assertEqual(self.status("/open.html"), 200)
        # Outside the prefix the folder file above still decides.
        self.assertEqual(self.status("/secret/sub/inner.html"), 401)

    def test_prefix_file_replaces_the_folder_file(self):
        private_file = os.path.join(self.base, "private.pw")
        write_file(private_file, password_line("frank", "fpw"))
        self.start(protect_uri="/nothing=/none.pw,/secret=" + private_file)
        self.assertEqual(self.curl(self.url("/secret/page.html"), "alice", "pw")[0], 401)
        self.assertEqual(self.curl(self.url("/secret/page.html"), "frank", "fpw"), (200, b"page"))

    def test_protect_uri_entry_without_file_logs_and_falls_back(self):
        self.start(protect_uri="/secret,/open")
        self.assertEqual(self.status("/open.html"), 401)
        self.assertTrue(qvtest.wait_for(lambda: "Can't open : " in self.log_text()), self.log_text())
        self.assertIn("GET /open.html: Can't open : No such file or directory\n", self.log_text())
        # The folder's own file still decides where there is one.
        self.assertEqual(self.curl(self.url("/secret/page.html"), "alice", "pw"), (200, b"page"))


class BasicOverTls(DigestCase):
    """Basic credentials are checked against the same htdigest lines, but
    only over TLS; the challenge there offers both schemes."""

    def start_tls(self, **options):
        cert = qvtest.self_signed_certificate(self.base)
        if cert is None:
            self.skipTest("no openssl command to make a certificate")
        return self.start(listening_ports="127.0.0.1:0s", ssl_certificate=cert, **options)

    def curl_basic(self, path, user, password, *extra):
        proc = subprocess.run(["curl", "-s", "-k", "--max-time", "20", "--basic", "-u",
                               "%s:%s" % (user, password), "-o", "-", "-w", "\n%{http_code}"]
                              + list(extra) + ["https://127.0.0.1:%d%s" % (self.host.port, path)],
                              capture_output=True, timeout=30)
        body, _, code = proc.stdout.rpartition(b"\n")
        return int(code or b"0"), body

    def test_basic_over_tls_reads_and_writes(self):
        writers = os.path.join(self.base, "writers.pw")
        write_file(writers, password_line("wanda", "wpw"))
        access_log = os.path.join(self.base, "access.log")
        self.set_folder_file(password_line("alice", "old") + password_line("alice", "pw")
                             + password_line("carol", "cpw", realm="other.realm"))
        self.start_tls(put_delete_auth_file=writers, access_log_file=access_log)
        self.assertEqual(self.curl_basic("/secret/page.html", "alice", "old"), (200, b"page"))
        self.assertEqual(self.curl_basic("/secret/sub/inner.html", "alice", "old"), (200, b"inner"))
        for user, password in (("alice", "pw"), ("carol", "cpw"), ("alice", ""), ("nobody", "old")):
            self.assertEqual(self.curl_basic("/secret/page.html", user, password)[0], 401, user)
        upload = os.path.join(self.base, "up.txt")
        write_file(upload, "uploaded over TLS")
        self.assertEqual(self.curl_basic("/new/up.txt", "wanda", "wpw", "-T", upload)[0], 201)
        self.assertEqual(self.curl_basic("/new/up.txt", "wanda", "wpw"), (200, b"uploaded over TLS"))
        self.assertEqual(self.curl_basic("/open.html", "wanda", "nope", "-T", upload)[0], 401)
        self.assertTrue(qvtest.wait_for(lambda: '- wanda [' in read_text(access_log)), read_text(access_log))

        # The challenge offers Digest first, then Basic with the same realm.
        proc = subprocess.run(["curl", "-s", "-k", "--http1.1", "-D", "-", "-o", "/dev/null", "--max-time", "20",
                               "https://127.0.0.1:%d/secret/page.html" % self.host.port],
                              capture_output=True, timeout=30)
        lines = [l for l in proc.stdout.decode("latin-1").split("\r\n") if l.startswith("WWW-Authenticate")]
        self.assertEqual(len(lines), 2, lines)
        self.assertRegex(lines[0], r'^WWW-Authenticate: Digest qop="auth", realm="qv\.test", nonce="[^"]+"$')
        self.assertEqual(lines[1], 'WWW-Authenticate: Basic realm="qv.test", charset="UTF-8"')
        # Digest still works over TLS.
        code, body = self.curl(self.url("/secret/page.html").replace("http:", "https:"), "alice", "old", "-k")
        self.assertEqual((code, body), (200, b"page"))

    def test_plain_connections_refuse_basic(self):
        writers = os.path.join(self.base, "writers.pw")
        write_file(writers, password_line("wanda", "wpw"))
        self.start(put_delete_auth_file=writers)
        good = "Authorization: Basic " + base64.b64encode(b"alice:pw").decode()
        challenge_of(self.raw("/secret/page.html", [good]))  # exactly the Digest challenge
        put = "Authorization: Basic " + base64.b64encode(b"wanda:wpw").decode()
        challenge_of(self.raw("/x.txt", [put, "Content-Length: 0"], method="PUT"))
        self.assertFalse(os.path.exists(os.path.join(self.root, "x.txt")))


class RelayDelayingRedirects(qvtest.LoopbackListener):
    """A loopback relay in front of the engine that holds back each 301
    answer, so that the client's next request carries an aged nonce."""

    def __init__(self, target_port, delay):
        self.target_port, self.delay = target_port, delay
        self.answers = []
        super().__init__(backlog=8)

    def handle(self, client):
        with client:
            client.settimeout(10)
            head = qvtest.recv_head(client)
            answer = raw_request(self.target_port, head)
            self.answers.append(answer)
            if answer.startswith(b"HTTP/1.1 301"):
                time.sleep(self.delay)
            client.sendall(answer)


class ServerNonces(DigestCase):
    # Left out of the quick round (ctest -LE slow): about 5 s: a nonce is left to grow stale.
    slow = True

    def test_captured_header_opens_only_its_own_request(self):
        self.start()
        nonce = self.nonce()
        captured = authorization("alice", "pw", "GET", "/secret/page.html", nonce)
        self.assertEqual(self.status("/secret/page.html", [captured]), 200)
        self.assertEqual(self.status("/secret/other.html", [captured]), 401)
        self.assertEqual(self.status("/secret/page.html?x=1", [captured]), 401)
        self.assertEqual(self.status("/secret/./page.html", [captured]), 401)
        self.assertEqual(self.status("/secret/page.html", [captured], method="HEAD"), 401)
        # The client may go on using the nonce, counting up.
        for nc, path in (("00000002", "/secret/other.html"), ("00000003", "/secret/page.html?x=1")):
            self.assertEqual(self.status(path, [authorization("alice", "pw", "GET", path, nonce, nc=nc,
                                                              cnonce="c" + nc)]), 200, path)

    def test_nonces_not_issued_by_this_process_are_refused(self):
        self.start()
        nonce = self.nonce()
        stamp, mac = nonce.split(".")
        with EngineHost({"document_root": self.root, "listening_ports": "127.0.0.1:0",
                         "authentication_domain": REALM}) as other:
            foreign = challenge_of(raw_request(other.port, b"GET /secret/ HTTP/1.1\r\nHost: localhost\r\n\r\n"))[0]
        forged = ["1234567890", str(int(time.time())), "%d.%s" % (int(stamp) + 1, mac),
                  "%s.%s" % (stamp, mac[:-1] + ("0" if mac[-1] != "0" else "1")),
                  "0%s.%s" % (stamp, mac), foreign, ""]
        for fake in forged:
            raw = self.raw("/secret/page.html", [authorization("alice", "pw", "GET", "/secret/page.html", fake)])
            self.assertFalse(challenge_of(raw)[1], fake)  # refused, and not as stale
        self.assertEqual(self.status("/secret/page.html", [authorization(
            "alice", "pw", "GET", "/secret/page.html", nonce)]), 200)

    def test_expired_nonce_is_answered_stale_and_curl_recovers(self):
        # nonce_max_age_ms stands in for the ten-minute default.
        self.start(nonce_max_age_ms="1000")
        nonce = self.nonce()
        self.assertEqual(self.status("/secret/page.html", [authorization(
            "alice", "pw", "GET", "/secret/page.html", nonce)]), 200)
        time.sleep(2.2)
        aged = lambda user, password: challenge_of(self.raw("/secret/page.html", [authorization(
            user, password, "GET", "/secret/page.html", nonce, nc="00000002")]))
        fresh, stale = aged("alice", "pw")
        self.assertTrue(stale)
        self.assertNotEqual(fresh, nonce)
        self.assertFalse(aged("alice", "wrong")[1])  # stale only for the right password
        self.assertFalse(challenge_of(self.raw("/secret/page.html"))[1])  # and only once
        self.assertEqual(self.status("/secret/page.html", [authorization(
            "alice", "pw", "GET", "/secret/page.html", fresh)]), 200)

        # curl sends its nonce again after the redirect; held back, it has aged.
        relay = RelayDelayingRedirects(self.host.port, 2.2)
        self.addCleanup(relay.stop)
        code, body = self.curl("http://127.0.0.1:%d/secret" % relay.port, "alice", "pw", "-L")
        self.assertEqual((code, body), (200, b"index"))
        statuses = [split_response(a)[0] for a in relay.answers]
        self.assertEqual(statuses, [401, 301, 401, 200])
        self.assertTrue(challenge_of(relay.answers[2])[1])


if __name__ == "__main__":
    qvtest.main()
