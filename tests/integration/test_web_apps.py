"""What web applications need of the server, over loopback with raw
requests and curl: the fallback page for client-side routes, extra headers
on every kind of answer, precompressed copies chosen by Accept-Encoding,
and CORS preflights with the CORS line on every answer."""

import gzip
import os
import shutil
import subprocess
import unittest

import qvtest
from qvtest import get, header, raw_request, split_response, start_host, start_launcher, temp_dir, write_file

PAGE = b"<!DOCTYPE html><html><body>the app</body></html>"
SCRIPT = b"console.log('the real script');\n" * 200
BROTLI = shutil.which("brotli")
BROWSER_ACCEPT = "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"


def run_launcher(args, timeout=10):
    return subprocess.run([qvtest.SERVER, "-open=no"] + args, capture_output=True, timeout=timeout)


def head_names(headers):
    return [n for n, _ in headers]


class StartChecks(unittest.TestCase):
    """Values that would make broken answers stop the start, with the reason."""

    def setUp(self):
        self.root = temp_dir(self)
        write_file(os.path.join(self.root, "index.html"), PAGE)
        os.mkdir(os.path.join(self.root, "folder"))
        write_file(os.path.join(self.base_outside(), "outside.html"), PAGE)

    def base_outside(self):
        return os.path.dirname(self.root)

    def assert_refused(self, args, message):
        r = run_launcher(["-root=" + self.root, "-port=127.0.0.1:0"] + args)
        self.assertEqual(r.returncode, 1, (args, r.stdout))
        self.assertEqual(r.stdout.decode("utf-8", "replace"), "ERROR: %s\n" % message, args)

    def test_bad_fallback_files(self):
        for value, reason in [("missing.html", "no such file in the document root"),
                              ("../outside.html", "not a file inside the document root"),
                              ("a/../../outside.html", "not a file inside the document root"),
                              ("... /outside.html", "not a file inside the document root"),
                              ("folder", "not a file that the server sends"),
                              ("", "not a file inside the document root")]:
            self.assert_refused(["-fallback=" + value], "fallback file %s: %s" % (value, reason))

    def test_bad_headers(self):
        self.assert_refused(["-header=X-Good: 1", "-header=X Bad: 1"],
                            'extra header "X Bad: 1": the name is not an HTTP token')
        self.assert_refused(["-header=X-Bell: a\x07b"],
                            'extra header "X-Bell: a\\x07b": the value holds a control byte')
        self.assert_refused(["-header=NoColon"], 'extra header "NoColon": not of the form "Name: value"')
        self.assert_refused(["-header=Content-Length: 0"],
                            'extra header "Content-Length: 0": the server sends this header itself')
        self.assert_refused(["-header=X-%d: v" % i for i in range(33)], "more than 32 extra headers")
        self.assert_refused(["-header=X-A: 1\r\nX-B: 2"], '-header=X-A: 1\r...: not one "Name: value"')

    def test_thirty_two_headers_are_fine(self):
        launcher = start_launcher(self, self.root, "-port=127.0.0.1:0", *["-header=X-%d: v%d" % (i, i) for i in range(32)])
        _, _, headers, _ = get(launcher.port, "/index.html")
        self.assertEqual([h for h in headers if h[0].startswith("X-")], [("X-%d" % i, "v%d" % i) for i in range(32)])


class FallbackPage(unittest.TestCase):
    def setUp(self):
        self.root = temp_dir(self)
        write_file(os.path.join(self.root, "app", "index.html"), PAGE)
        write_file(os.path.join(self.root, "real.txt"), b"real")
        write_file(os.path.join(self.root, "users.htpasswd"), b"ann:x:0123\n")
        write_file(os.path.join(self.root, "old.bak"), b"old")
        write_file(os.path.join(self.root, "private", ".htpasswd"), b"ann:x:0123\n")
        write_file(os.path.join(self.root, "private", "page.html"), b"secret")
        self.log = os.path.join(temp_dir(self), "access.log")
        self.port = start_host(self, {"document_root": self.root, "listening_ports": "127.0.0.1:0",
                                      "fallback_file": "/app/index.html", "hide_files_patterns": "**.bak$",
                                      "access_log_file": self.log}).port

    def test_deep_link_of_a_page_gets_the_fallback(self):
        _, _, file_headers, _ = get(self.port, "/app/index.html")
        for target in ("/settings/profile", "/app/route/42?tab=2", "/real.txt/more"):
            status, _, headers, body = get(self.port, target, [BROWSER_ACCEPT])
            self.assertEqual((status, body), (200, PAGE), target)
            self.assertEqual(header(headers, "Content-Type"), "text/html")
            self.assertEqual(header(headers, "Etag"), header(file_headers, "Etag"))
        status, _, headers, body = get(self.port, "/settings/profile", [BROWSER_ACCEPT], method="HEAD")
        self.assertEqual((status, body, header(headers, "Content-Length")), (200, b"", str(len(PAGE))))
        with open(self.log) as f:
            self.assertIn('"GET /settings/profile HTTP/1.1" 200 %d' % len(PAGE), f.read())

    def test_everything_else_missing_stays_404(self):
        cases = [("GET", "/settings/profile", "Accept: */*"),
                 ("GET", "/settings/profile", None),
                 ("GET", "/app.js", "Accept: */*"),
                 ("GET", "/logo.png", "Accept: image/avif,image/webp,*/*"),
                 ("GET", "/settings/profile", "Accept: text/html;q=0, */*"),
                 ("POST", "/settings/profile", BROWSER_ACCEPT),
                 ("PROPFIND", "/settings/profile", BROWSER_ACCEPT),
                 ("GET", "/users.htpasswd", BROWSER_ACCEPT),
                 ("GET", "/old.bak", BROWSER_ACCEPT),
                 ("GET", "/missing.bak", BROWSER_ACCEPT)]
        for method, target, accept in cases:
            status, _, _, body = get(self.port, target, [accept] if accept else [], method=method)
            self.assertEqual(status, 404, (method, target, accept))
            self.assertNotIn(b"the app", body)

    def test_fallback_keeps_the_files_own_gate_and_answers(self):
        # A missing page below a protected folder is still behind its password.
        status, _, headers, _ = get(self.port, "/private/route", [BROWSER_ACCEPT])
        self.assertEqual(status, 401)
        self.assertIn("Digest", header(headers, "WWW-Authenticate"))
        # Existing files are untouched.
        self.assertEqual(get(self.port, "/real.txt", [BROWSER_ACCEPT])[3], b"real")


class ExtraHeaders(unittest.TestCase):
    """Both headers, in their order, last in every kind of answer."""

    WANTED = [("Content-Security-Policy", "script-src 'self'"), ("X-Test-Header", "two  words")]

    def setUp(self):
        self.root = temp_dir(self)
        write_file(os.path.join(self.root, "page.html"), PAGE)
        os.mkdir(os.path.join(self.root, "folder"))
        write_file(os.path.join(self.root, "private", ".htpasswd"), b"ann:x:0123\n")
        write_file(os.path.join(self.root, "private", "page.html"), b"secret")
        self.launcher = start_launcher(self, self.root, "-port=127.0.0.1:0", "-nocache=off",
                                       "-header=Content-Security-Policy: script-src 'self'",
                                       "-header=X-Test-Header: two  words")

    def test_on_every_kind_of_answer(self):
        port = self.launcher.port
        _, _, file_headers, _ = get(port, "/page.html")
        cases = [("file", "/page.html", [], 200), ("listing", "/", [], 200), ("404", "/missing.html", [], 404),
                 ("304", "/page.html", ["If-None-Match: " + header(file_headers, "Etag")], 304),
                 ("401", "/private/page.html", [], 401), ("301", "/folder", [], 301),
                 ("preflight", "/page.html", ["Origin: http://127.0.0.1:1", "Access-Control-Request-Method: PUT"], 204)]
        for label, target, lines, status in cases:
            method = "OPTIONS" if label == "preflight" else "GET"
            got, _, headers, _ = get(port, target, lines, method=method)
            self.assertEqual(got, status, label)
            self.assertEqual(headers[-2:], self.WANTED, label)
            self.assertEqual(head_names(headers).count("X-Test-Header"), 1, label)

    def test_not_sent_without_the_option(self):
        launcher = start_launcher(self, self.root, "-port=127.0.0.1:0")
        _, _, headers, _ = get(launcher.port, "/page.html")
        self.assertNotIn("X-Test-Header", head_names(headers))
        self.assertNotIn("Cross-Origin-Opener-Policy", head_names(headers))

    def test_isolation_pair(self):
        launcher = start_launcher(self, self.root, "-port=127.0.0.1:0", "-isolate=on")
        for target in ("/page.html", "/", "/missing"):
            _, _, headers, _ = get(launcher.port, target)
            self.assertEqual(header(headers, "Cross-Origin-Opener-Policy"), "same-origin", target)
            self.assertEqual(header(headers, "Cross-Origin-Embedder-Policy"), "require-corp", target)


class PrecompressedCopies(unittest.TestCase):
    def setUp(self):
        self.root = temp_dir(self)
        self.script = os.path.join(self.root, "app.js")
        write_file(self.script, SCRIPT)
        self.gz = gzip.compress(SCRIPT, mtime=0)
        write_file(self.script + ".gz", self.gz)
        self.br = None
        if BROTLI:
            subprocess.run([BROTLI, "-k", "-f", self.script], check=True)
            with open(self.script + ".br", "rb") as f:
                self.br = f.read()
        self.port = start_launcher(self, self.root, "-port=127.0.0.1:0", "-nocache=off").port

    def answer(self, accept_encoding, extra=(), target="/app.js", port=None):
        lines = list(extra) + (["Accept-Encoding: " + accept_encoding] if accept_encoding is not None else [])
        return get(port or self.port, target, lines)

    def test_chosen_by_accept_encoding(self):
        _, _, plain_headers, _ = self.answer(None)
        plain_tag = header(plain_headers, "Etag")
        cases = [("gzip", "gzip", self.gz), ("gzip, deflate", "gzip", self.gz), ("br;q=0, gzip", "gzip", self.gz),
                 ("gzip;q=0", None, SCRIPT), ("identity", None, SCRIPT), (None, None, SCRIPT),
                 ("*;q=0", None, SCRIPT)]
        if self.br:
            cases += [("gzip, deflate, br", "br", self.br), ("br", "br", self.br), ("br;q=0", None, SCRIPT)]
        for accept, coding, body in cases:
            status, _, headers, got = self.answer(accept)
            self.assertEqual((status, got), (200, body), accept)
            self.assertEqual(header(headers, "Content-Encoding"), coding, accept)
            self.assertEqual(header(headers, "Content-Type"), "text/javascript; charset=utf-8", accept)
            self.assertEqual(header(headers, "Content-Length"), str(len(body)), accept)
            self.assertEqual(header(headers, "Vary"), "Accept-Encoding", accept)
            tag = header(headers, "Etag")
            if coding:
                self.assertTrue(tag.endswith('-%s"' % coding), tag)
                self.assertNotEqual(tag, plain_tag)
            else:
                self.assertEqual(tag, plain_tag)

    def test_curl_compressed_gets_the_original_bytes(self):
        for extra in ([], ["-H", "Accept-Encoding: gzip"]):
            out = subprocess.run(["curl", "-s", "--compressed", "-D", "-", "--max-time", "10"] + extra +
                                 ["http://127.0.0.1:%d/app.js" % self.port], capture_output=True, timeout=20)
            head, _, body = out.stdout.partition(b"\r\n\r\n")
            self.assertEqual(body, SCRIPT, extra)
            want = b"br" if self.br and not extra else b"gzip"
            self.assertIn(b"\r\nContent-Encoding: " + want + b"\r\n", head, extra)

    def test_range_counts_in_the_compressed_bytes(self):
        status, _, headers, body = self.answer("gzip", ["Range: bytes=10-29"])
        self.assertEqual((status, body), (206, self.gz[10:30]))
        self.assertEqual(header(headers, "Content-Range"), "bytes 10-29/%d" % len(self.gz))
        self.assertEqual(header(headers, "Content-Encoding"), "gzip")
        # If-Range with the file's own tag does not fit the copy: the whole copy.
        _, _, plain_headers, _ = self.answer(None)
        status, _, _, body = self.answer("gzip", ["Range: bytes=10-29", "If-Range: " + header(plain_headers, "Etag")])
        self.assertEqual((status, body), (200, self.gz))

    def test_not_modified_uses_the_copys_tag(self):
        _, _, headers, _ = self.answer("gzip")
        copy_tag = header(headers, "Etag")
        _, _, plain_headers, _ = self.answer(None)
        self.assertEqual(self.answer("gzip", ["If-None-Match: " + copy_tag])[0], 304)
        self.assertEqual(self.answer("gzip", ["If-None-Match: " + header(plain_headers, "Etag")])[0], 200)
        self.assertEqual(self.answer(None, ["If-None-Match: " + copy_tag])[0], 200)

    def test_copy_asked_for_by_name_is_served_as_it_is(self):
        status, _, headers, body = self.answer("gzip", target="/app.js.gz")
        self.assertEqual((status, body), (200, self.gz))
        self.assertIsNone(header(headers, "Content-Encoding"))
        self.assertIsNone(header(headers, "Vary"))

    def test_older_copy_and_switched_off(self):
        old = os.path.getmtime(self.script) - 100
        os.utime(self.script + ".gz", (old, old))
        if self.br:
            os.remove(self.script + ".br")
        status, _, headers, body = self.answer("gzip, br")
        self.assertEqual((status, body, header(headers, "Content-Encoding"), header(headers, "Vary")),
                         (200, SCRIPT, None, None))
        os.utime(self.script + ".gz", None)
        off = start_launcher(self, self.root, "-port=127.0.0.1:0", "-precompressed=off").port
        status, _, headers, body = self.answer("gzip, br", port=off)
        self.assertEqual((status, body, header(headers, "Content-Encoding"), header(headers, "Vary")),
                         (200, SCRIPT, None, None))


class CorsEverywhere(unittest.TestCase):
    def setUp(self):
        self.root = temp_dir(self)
        write_file(os.path.join(self.root, "data.json"), b'{"ok": true}')
        os.mkdir(os.path.join(self.root, "folder"))
        write_file(os.path.join(self.root, "private", ".htpasswd"), b"ann:x:0123\n")

    PREFLIGHT = ["Origin: http://127.0.0.1:9", "Access-Control-Request-Method: POST",
                 "Access-Control-Request-Headers: content-type,x-custom"]

    def test_preflight_and_every_answer(self):
        port = start_launcher(self, self.root, "-port=127.0.0.1:0").port
        status, _, headers, body = get(port, "/data.json", self.PREFLIGHT, method="OPTIONS")
        self.assertEqual((status, body), (204, b""))
        self.assertEqual(header(headers, "Access-Control-Allow-Origin"), "*")
        self.assertIn("POST", header(headers, "Access-Control-Allow-Methods"))
        self.assertEqual(header(headers, "Access-Control-Allow-Headers"), "content-type,x-custom")
        self.assertEqual(header(headers, "Access-Control-Max-Age"), "600")
        # Header lists that are not plain names are not echoed.
        _, _, headers, _ = get(port, "/data.json", self.PREFLIGHT[:2] + ["Access-Control-Request-Headers: a\"b"],
                               method="OPTIONS")
        self.assertIsNone(header(headers, "Access-Control-Allow-Headers"))
        # A plain OPTIONS keeps its answer (and the line every answer has).
        raw = qvtest.without_date(raw_request(port, b"OPTIONS /data.json HTTP/1.1\r\nHost: localhost\r\n"
                                                    b"Connection: close\r\n\r\n"))
        self.assertEqual(raw, b"HTTP/1.1 200 OK\r\nAllow: GET, HEAD, POST, OPTIONS\r\n"
                              b"DAV: 1, 2\r\nContent-Length: 0\r\nConnection: close\r\n"
                              b"Access-Control-Allow-Origin: *\r\n\r\n")
        for target, status in (("/missing.json", 404), ("/folder", 301), ("/", 200), ("/private/x", 401)):
            got, _, headers, _ = get(port, target, ["Origin: http://127.0.0.1:9"])
            self.assertEqual(got, status, target)
            self.assertEqual(head_names(headers).count("Access-Control-Allow-Origin"), 1, target)

    def test_switched_off(self):
        port = start_launcher(self, self.root, "-port=127.0.0.1:0", "-cors=false").port
        status, _, headers, _ = get(port, "/data.json", self.PREFLIGHT, method="OPTIONS")
        self.assertEqual(status, 200)
        self.assertEqual(header(headers, "Allow"), "GET, HEAD, POST, OPTIONS")
        for target in ("/data.json", "/missing.json", "/"):
            self.assertNotIn("Access-Control-Allow-Origin", head_names(get(port, target)[2]), target)

    def test_engine_host_switch(self):
        plain = start_host(self, {"document_root": self.root, "listening_ports": "127.0.0.1:0"}).port
        self.assertIsNone(header(get(plain, "/missing.json")[2], "Access-Control-Allow-Origin"))
        on = start_host(self, {"document_root": self.root, "listening_ports": "127.0.0.1:0", "--cors": "1"}).port
        self.assertEqual(header(get(on, "/missing.json")[2], "Access-Control-Allow-Origin"), "*")
        self.assertEqual(get(on, "/data.json", self.PREFLIGHT, method="OPTIONS")[0], 204)


if __name__ == "__main__":
    qvtest.main()
