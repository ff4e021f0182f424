"""Attacks a neighbour on the same network could try, from 127.0.0.1:
spellings of a path that must meet the same gate, secrets that must never
be served, writes that must stay inside the root, costly patterns, Digest
replays and guessing, and request heads meant to break the engine."""

import os
import resource
import socket
import subprocess
import time
import unittest

import qvdigest
import qvtest
from qvtest import connect, raw_request, recv_all, split_response, start_host, temp_dir, write_file

REALM = "security.test"
USER, PASSWORD = "ann", "secret"


def request(method, target, lines=(), body=b""):
    text = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % (method, target)
    return (text + "".join(l + "\r\n" for l in lines) + "\r\n").encode("latin-1") + body


def read_or_empty(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


class SecurityCase(unittest.TestCase):
    def setUp(self):
        self.base = temp_dir(self)
        self.root = os.path.join(self.base, "root")
        os.mkdir(self.root)

    def put_file(self, rel, data):
        write_file(os.path.join(self.root, rel), data)

    def host(self, **options):
        opts = {"document_root": self.root, "listening_ports": "0"}
        opts.update(options)
        self.engine = start_host(self, opts)
        return self.engine.port

    def fetch(self, port, method, target, lines=(), body=b""):
        return split_response(raw_request(port, request(method, target, lines, body)))


class Spellings(SecurityCase):
    """Every spelling of one file meets the gate of that file."""

    DOT_SPELLINGS = ["/./members/report.txt", "/%2e/members/report.txt", "/.//members/report.txt",
                     "/members/./report.txt", "/members/%2E/report.txt", "/./././members/report.txt"]

    def setUp(self):
        super().setUp()
        self.put_file("members/report.txt", b"MEMBERS-ONLY")
        self.put_file("open.txt", b"OPEN")

    def test_dot_components_meet_protect_uri(self):
        password_file = os.path.join(self.base, "members.htpasswd")
        write_file(password_file, qvdigest.password_line(USER, PASSWORD, REALM))
        port = self.host(protect_uri="/members=" + password_file, authentication_domain=REALM)
        for target in ["/members/report.txt"] + self.DOT_SPELLINGS:
            status, _, _, body = self.fetch(port, "GET", target)
            self.assertEqual(status, 401, target)
            self.assertNotIn(b"MEMBERS-ONLY", body, target)
        self.assertEqual(self.fetch(port, "GET", "/./open.txt")[3], b"OPEN")

    def test_dot_components_meet_path_hide_patterns(self):
        port = self.host(hide_files_patterns=self.root + "/members/**")
        for target in ["/members/report.txt"] + self.DOT_SPELLINGS:
            status, _, _, body = self.fetch(port, "GET", target)
            self.assertEqual(status, 404, target)
            self.assertNotIn(b"MEMBERS-ONLY", body, target)
        # Nor does the listing of the folder show what it hides.
        status, _, _, body = self.fetch(port, "GET", "/members/")
        self.assertNotIn(b"report.txt", body)
        self.assertEqual(self.fetch(port, "GET", "/open.txt")[3], b"OPEN")


class Patterns(SecurityCase):
    def test_rewrite_cannot_climb_out_of_its_folder(self):
        shared = os.path.join(self.base, "shared", "assets")
        write_file(os.path.join(shared, "logo.txt"), b"LOGO")
        write_file(os.path.join(self.base, "shared", "outside", "secret.txt"), b"OUTSIDE-SECRET")
        port = self.host(url_rewrite_patterns="/assets=" + shared + "/")
        self.assertEqual(self.fetch(port, "GET", "/assets/logo.txt")[3], b"LOGO")
        for target in ("/assets../outside/secret.txt", "/assets%2e%2e/outside/secret.txt",
                       "/assets..%2foutside/secret.txt", "/assets./../outside/secret.txt"):
            status, _, _, body = self.fetch(port, "GET", target)
            self.assertEqual(status, 404, target)
            self.assertNotIn(b"OUTSIDE-SECRET", body, target)

    def test_many_stars_answer_at_once(self):
        # Backtracking took 7 s on a 455-byte path with this pattern and over
        # 30 s on 957 bytes; the rewrite patterns run for every request.
        pattern = "**a**a**a**b$"
        port = self.host(hide_files_patterns=pattern, url_rewrite_patterns=pattern + "=/nowhere/")
        for length in (455, 957, 4000):
            target = "/" + "a" * length
            started = time.time()
            status, _, _, _ = split_response(raw_request(port, request("GET", target), timeout=20))
            self.assertEqual(status, 404)
            self.assertLess(time.time() - started, 5, length)


class RequestHeads(SecurityCase):
    def test_unusable_content_length_is_400(self):
        self.put_file("a.txt", b"A")
        port = self.host()
        for value in ("99999999999999999999", "9223372036854775808", "-5", "+5", "5x", "1 2", ""):
            for method in ("GET", "POST", "PUT"):
                with self.subTest(value=value, method=method):
                    status, reason, _, _ = self.fetch(port, method, "/a.txt",
                                                      ["Content-Length: " + value], b"xxxxx")
                    self.assertEqual((status, reason), (400, "Bad Request"))
        # The largest length that fits is a length like any other.
        with connect(port) as s:
            s.sendall(request("GET", "/a.txt", ["Content-Length: 9223372036854775807"]))
            s.shutdown(socket.SHUT_WR)
            status, _, _, body = split_response(recv_all(s))
        self.assertEqual((status, body), (200, b"A"))


    def test_no_spin_at_the_descriptor_limit(self):
        self.put_file("a.txt", b"A")
        log = os.path.join(self.base, "error.log")
        limit = 24

        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        qvtest.need_binary(qvtest.ENGINE_HOST)
        args = [qvtest.ENGINE_HOST, "document_root=" + self.root, "listening_ports=0",
                "num_threads=2", "request_timeout_ms=20000", "error_log_file=" + log]
        proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, preexec_fn=low_limit)
        self.addCleanup(proc.wait, 10)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.stdin.close)
        port = int(proc.stdout.readline())
        # Two workers hold one connection each and the queue takes twenty, so
        # the descriptors run out first and later clients wait in the backlog.
        clients = [connect(port) for _ in range(limit + 4)]
        self.addCleanup(lambda: [c.close() for c in clients])
        self.assertTrue(qvtest.wait_for(lambda: b"accept:" in read_or_empty(log)))

        def cpu_seconds():
            with open("/proc/%d/stat" % proc.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

        before, started = cpu_seconds(), time.time()
        time.sleep(1.5)
        used = cpu_seconds() - before
        self.assertLess(used / (time.time() - started), 0.3, "the accept loop spins")
        self.assertEqual(read_or_empty(log).count(b"accept:"), 1)
        # Once descriptors are free again, waiting clients are served.
        for c in clients:
            c.close()
        status, _, _, body = self.fetch(port, "GET", "/a.txt")
        self.assertEqual((status, body), (200, b"A"))


if __name__ == "__main__":
    qvtest.main()
