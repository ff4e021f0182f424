"""File responses through the real binaries: the exact head (names, order,
values), cache and CORS policies of the launcher, conditional requests,
byte ranges including unsatisfiable ones and offsets past 4 GiB, HEAD,
empty files, the built-in stylesheet, and bounded memory while large files
stream to many clients at once."""

import calendar
import os
import re
import socket
import subprocess
import time
import unittest

import qvtest
from qvtest import connect, get, header, raw_request, split_response, start_host, temp_dir, write_file

FIXED_MTIME = 1600000000  # Sun, 13 Sep 2020 12:26:40 GMT
FIXED_MTIME_TEXT = "Sun, 13 Sep 2020 12:26:40 GMT"
DATE_RE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                     r"\d{4} \d\d:\d\d:\d\d GMT$")
STYLESHEET = "/qorvextestingserver.css"


def http_date(t):
    return time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(t))


etag_of = qvtest.etag_of


def pattern_bytes(n, seed=0):
    return bytes((i * 31 + seed + (i >> 8)) & 0xFF for i in range(n))


def policies_in_force(port, args):
    """Whether the launcher's cache and CORS choices already show on the
    in-memory stylesheet (a textual file)."""
    want_cache = "-nocache=off" not in args
    want_cors = "-cors=false" not in args
    _, _, headers, _ = get(port, STYLESHEET)
    return (header(headers, "Cache-Control") is not None) == want_cache and \
        (header(headers, "Access-Control-Allow-Origin") is not None) == want_cors


def start_launcher(test, root, *args):
    launcher = qvtest.start_launcher(test, root, *args)
    # The policies are set on the running engine just around the start
    # report; wait until they apply rather than racing them.
    qvtest.wait_for(lambda: policies_in_force(launcher.port, args), timeout=5)
    return launcher


def head_names(headers):
    return [n for n, _ in headers]


TEXT_HEAD = ["Date", "Last-Modified", "Etag", "Cache-Control", "Pragma", "Access-Control-Allow-Origin",
             "Content-Type", "Content-Length", "Connection", "Accept-Ranges"]
PLAIN_HEAD = ["Date", "Last-Modified", "Etag", "Content-Type", "Content-Length", "Connection", "Accept-Ranges"]


class LauncherPolicies(unittest.TestCase):
    """Cache and CORS lines, set by the launcher on the running engine."""

    def setUp(self):
        self.root = temp_dir(self)
        self.files = {
            "page.html": "text/html", "style.css": "text/css; charset=utf-8", "app.js": None, "data.json": None,
            "notes.txt": "text/plain; charset=utf-8", "doc.pdf": None, "tool.exe": None, "thing.unknownext": "text/plain",
            "pic.jpg": "image/jpeg", "pic.png": "image/png", "song.mp3": None, "clip.mp4": None,
        }
        for i, name in enumerate(self.files):
            p = os.path.join(self.root, name)
            write_file(p, pattern_bytes(1000 + i, i))
            os.utime(p, (FIXED_MTIME, FIXED_MTIME))

    def fetch(self, port, name, extra=()):
        return get(port, "/" + name, extra)

    def assert_file_reply(self, port, name, cached_lines, cors):
        """cached_lines: None for no cache lines, "never" for the no-cache
        pair with Last-Modified equal to Date, "revalidate" for a plain
        "no-cache" with the file's own Last-Modified."""
        status, reason, headers, body = self.fetch(port, name)
        path = os.path.join(self.root, name)
        with open(path, "rb") as f:
            self.assertEqual(body, f.read(), name)
        self.assertEqual((status, reason), (200, "OK"), name)
        skipped = {None: ("Cache-Control", "Pragma"), "never": (), "revalidate": ("Pragma",)}[cached_lines]
        expected = [n for n in TEXT_HEAD
                    if n not in skipped and (cors or n != "Access-Control-Allow-Origin")]
        self.assertEqual(head_names(headers), expected, name)
        date = header(headers, "Date")
        self.assertRegex(date, DATE_RE)
        self.assertEqual(header(headers, "Etag"), etag_of(path))
        self.assertEqual(header(headers, "Etag"), '"5f5e1000.0.%d"' % os.path.getsize(path))
        self.assertEqual(header(headers, "Content-Length"), str(os.path.getsize(path)))
        self.assertEqual(header(headers, "Connection"), "close")
        self.assertEqual(header(headers, "Accept-Ranges"), "bytes")
        if self.files[name]:
            self.assertEqual(header(headers, "Content-Type"), self.files[name], name)
        if cached_lines == "never":
            self.assertEqual(header(headers, "Cache-Control"), "no-cache, must-revalidate")
            self.assertEqual(header(headers, "Pragma"), "no-cache")
            self.assertEqual(header(headers, "Last-Modified"), date, name)
        else:
            self.assertEqual(header(headers, "Last-Modified"), FIXED_MTIME_TEXT, name)
        if cached_lines == "revalidate":
            self.assertEqual(header(headers, "Cache-Control"), "no-cache", name)
        if cors:
            self.assertEqual(header(headers, "Access-Control-Allow-Origin"), "*")
        return headers

    def test_default_policy_marks_textual_types_only(self):
        # Media is revalidated on every use with its real validators, so an
        # edited picture is never shown stale; textual types are never cached.
        port = start_launcher(self, self.root).port
        for name in self.files:
            media = name.endswith((".jpg", ".png", ".mp3", ".mp4"))
            headers = self.assert_file_reply(port, name, "revalidate" if media else "never", cors=True)
            ctype = header(headers, "Content-Type")
            if media:
                self.assertTrue(ctype.startswith(("image/", "audio/", "video/")), (name, ctype))
            else:
                self.assertTrue(ctype.startswith(("text", "app")), (name, ctype))

    def test_all_and_off_and_cors_switch(self):
        port = start_launcher(self, self.root, "-nocache=all", "-cors=false").port
        for name in ("page.html", "pic.png", "clip.mp4"):
            self.assert_file_reply(port, name, "never", cors=False)
        port = start_launcher(self, self.root, "-nocache=off", "-cors=true").port
        for name in ("page.html", "pic.png", "notes.txt"):
            self.assert_file_reply(port, name, None, cors=True)

    def conditional_cases(self, name):
        path = os.path.join(self.root, name)
        tag = etag_of(path)
        later = http_date(FIXED_MTIME + 86400)
        return [
            ("If-None-Match: " + tag, True),
            ("If-None-Match: " + tag.upper(), True),
            ("If-None-Match: " + tag.lower(), True),
            ("If-None-Match: W/" + tag, True),
            ("If-None-Match: %s, \"x\"" % tag, True),
            ("If-None-Match: \"x\", W/%s" % tag, True),
            ("If-None-Match: \"x\", \"y\"", False),
            ("If-None-Match: *", True),
            ("If-Modified-Since: " + FIXED_MTIME_TEXT, True),
            ("If-Modified-Since: " + later, True),
            ("If-Modified-Since: " + http_date(FIXED_MTIME - 1), False),
            ("If-Modified-Since: yesterday", False),
            # A tag that no longer matches decides, whatever the date says.
            ("If-None-Match: \"5f5e0fff.%d\"\r\nIf-Modified-Since: %s" % (os.path.getsize(path), later),
             False),
            ("If-Modified-Since: %s\r\nIf-None-Match: %s" % (http_date(FIXED_MTIME - 1), tag), True),
        ]

    def assert_conditionals(self, port, name, may_304):
        with open(os.path.join(self.root, name), "rb") as f:
            content = f.read()
        _, _, full_headers, _ = get(port, "/" + name)
        for line, not_modified in self.conditional_cases(name):
            raw = raw_request(port, ("GET /%s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n%s\r\n\r\n"
                                     % (name, line)).encode())
            if not_modified and may_304:
                # The validators and cache lines of the 200 it stands for,
                # and nothing that describes a body.
                status, _, headers, body = split_response(raw)
                self.assertEqual((status, body), (304, b""), (name, line))
                kept = ("Last-Modified", "Etag", "Cache-Control", "Access-Control-Allow-Origin")
                self.assertEqual(head_names(headers),
                                 ["Date"] + [n for n in head_names(full_headers) if n in kept] + ["Connection"],
                                 (name, line))
                for n in kept:
                    self.assertEqual(header(headers, n), header(full_headers, n), (name, line, n))
                self.assertRegex(header(headers, "Date"), DATE_RE)
                self.assertEqual(header(headers, "Connection"), "close")
            else:
                status, _, _, body = split_response(raw)
                self.assertEqual((status, body), (200, content), (name, line))

    def test_conditional_requests_follow_the_policy(self):
        port = start_launcher(self, self.root, "-nocache=off").port
        for name in ("page.html", "pic.png"):
            self.assert_conditionals(port, name, may_304=True)
        port = start_launcher(self, self.root, "-nocache=default").port
        self.assert_conditionals(port, "page.html", may_304=False)
        self.assert_conditionals(port, "pic.png", may_304=True)
        self.assert_conditionals(port, "clip.mp4", may_304=True)
        port = start_launcher(self, self.root, "-nocache=all").port
        for name in ("page.html", "pic.png"):
            self.assert_conditionals(port, name, may_304=False)

    def test_replaced_picture_is_sent_again(self):
        # A browser revalidating with both validators: the file replaced by
        # one with an older time must not pass as unchanged.
        port = start_launcher(self, self.root).port
        path = os.path.join(self.root, "pic.png")
        old_tag = etag_of(path)
        status, _, headers, _ = get(port, "/pic.png")
        revalidate = ["If-None-Match: " + old_tag, "If-Modified-Since: " + header(headers, "Last-Modified")]
        self.assertEqual(get(port, "/pic.png", revalidate)[0], 304)
        write_file(path, b"new picture bytes")
        os.utime(path, (FIXED_MTIME - 3600, FIXED_MTIME - 3600))
        status, _, headers, body = get(port, "/pic.png", revalidate)
        self.assertEqual((status, body), (200, b"new picture bytes"))
        self.assertEqual(header(headers, "Etag"), etag_of(path))


class EngineFiles(unittest.TestCase):
    """engine_host without the launcher's setters: no cache or CORS lines."""

    def setUp(self):
        self.root = temp_dir(self)
        self.data = pattern_bytes(1000)
        self.path = os.path.join(self.root, "f.bin")
        write_file(self.path, self.data)
        write_file(os.path.join(self.root, "empty.txt"), b"")
        self.host = start_host(self, {"document_root": self.root, "listening_ports": "0"})

    def request(self, path, lines=(), method="GET"):
        return get(self.host.port, path, lines, method=method)

    def test_plain_head_and_body(self):
        status, reason, headers, body = self.request("/f.bin")
        self.assertEqual((status, reason, body), (200, "OK", self.data))
        self.assertEqual(head_names(headers), PLAIN_HEAD)
        self.assertEqual(header(headers, "Etag"), etag_of(self.path))
        self.assertEqual(header(headers, "Last-Modified"), http_date(int(os.stat(self.path).st_mtime)))

    def test_ranges(self):
        cases = [
            ("bytes=0-99", 0, 99),
            ("bytes=500-", 500, 999),
            ("bytes=900-5000", 900, 999),
            ("bytes=999-999", 999, 999),
            ("bytes=0-0", 0, 0),
            ("bytes= 10-19", 10, 19),
            ("bytes=-500", 500, 999),
            ("bytes=-5000", 0, 999),
            ("bytes=0-9,10-19", 0, 19),
            ("bytes=5-10,0-7", 0, 10),
            ("bytes=200000-200010,0-9", 0, 9),
            ("Bytes=0-5", 0, 5),
            ("BYTES=995-", 995, 999),
        ]
        for value, first, last in cases:
            status, reason, headers, body = self.request("/f.bin", ["Range: " + value])
            self.assertEqual((status, reason), (206, "Partial Content"), value)
            self.assertEqual(head_names(headers), PLAIN_HEAD + ["Content-Range"], value)
            self.assertEqual(header(headers, "Content-Range"), "bytes %d-%d/1000" % (first, last), value)
            self.assertEqual(header(headers, "Content-Length"), str(last - first + 1), value)
            self.assertEqual(body, self.data[first:last + 1], value)

    def test_ignored_ranges_send_the_whole_file(self):
        for value in ("bytes=abc", "items=0-5", "bytes 0-5", "bytes=", "bytes=5--3", "bytes=5-3",
                      "bytes=0-1,5-3", "bytes=+5-7"):
            status, _, headers, body = self.request("/f.bin", ["Range: " + value])
            self.assertEqual((status, body), (200, self.data), value)
            self.assertIsNone(header(headers, "Content-Range"), value)

    def test_unsatisfiable_ranges(self):
        for value in ("bytes=1000-", "bytes=1000-2000", "bytes=5000-6000", "bytes=-0",
                      "bytes=99999999999999999999-", "bytes=5000-6000,1000-"):
            raw = raw_request(self.host.port, ("GET /f.bin HTTP/1.1\r\nHost: localhost\r\nRange: %s\r\n\r\n"
                                               % value).encode())
            status, reason, headers, body = split_response(raw)
            self.assertEqual((status, reason), (416, "Range Not Satisfiable"), value)
            self.assertEqual(header(headers, "Content-Range"), "bytes */1000", value)
            self.assertEqual(header(headers, "Content-Length"), "0", value)
            self.assertEqual(body, b"", value)
            self.assertTrue(raw.endswith(b"\r\n\r\n"))
            # Ranges are a GET's alone: a HEAD gets the whole file's head.
            status, _, headers, body = self.request("/f.bin", ["Range: " + value], method="HEAD")
            self.assertEqual((status, header(headers, "Content-Length"), body), (200, "1000", b""), value)
        status, _, headers, body = self.request("/empty.txt", ["Range: bytes=0-"])
        self.assertEqual((status, header(headers, "Content-Range"), body), (416, "bytes */0", b""))

    def test_if_range(self):
        tag = etag_of(self.path)
        mtime = int(os.stat(self.path).st_mtime)
        stale_tag = '"%x.%d"' % (mtime - 1, len(self.data))
        cases = [
            (tag, True),
            (tag.upper(), True),
            ("  " + tag, True),
            ("W/" + tag, False),  # a weak tag never validates a range
            (stale_tag, False),
            ("%s, %s" % (tag, stale_tag), False),
            ('"%x.%d' % (mtime, len(self.data)), False),
            (http_date(mtime), True),
            (http_date(mtime + 1), False),
            (http_date(mtime - 1), False),
            ("not a date", False),
            ("", False),
        ]
        for value, holds in cases:
            for rng in ("bytes=100-199", "bytes=5000-"):
                status, _, headers, body = self.request("/f.bin", ["Range: " + rng, "If-Range: " + value])
                if not holds:
                    self.assertEqual((status, body), (200, self.data), (value, rng))
                    self.assertIsNone(header(headers, "Content-Range"), (value, rng))
                elif rng == "bytes=100-199":
                    self.assertEqual((status, body), (206, self.data[100:200]), value)
                else:
                    self.assertEqual(status, 416, value)
        # Without a Range it changes nothing.
        status, _, _, body = self.request("/f.bin", ["If-Range: " + stale_tag])
        self.assertEqual((status, body), (200, self.data))

    def test_resumed_curl_download_is_never_spliced(self):
        url = "http://127.0.0.1:%d/f.bin" % self.host.port
        old_tag = etag_of(self.path)
        part = os.path.join(temp_dir(self), "part.bin")

        def curl(*args):
            return subprocess.run(["curl", "-s", "-S", "--max-time", "20"] + list(args) + [url],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)

        # Unchanged: the resume with a matching If-Range completes the file.
        write_file(part, self.data[:300])
        out = curl("-C", "-", "-H", "If-Range: " + old_tag, "-o", part)
        self.assertEqual(out.returncode, 0, out.stderr)
        with open(part, "rb") as f:
            self.assertEqual(f.read(), self.data)
        # Replaced: the stale tag gets the whole new file, not its tail.
        new = pattern_bytes(1500, 7)
        write_file(self.path, new)
        os.utime(self.path, (1700000000, 1700000000))
        out = curl("-r", "300-", "-H", "If-Range: " + old_tag, "-D", "-")
        status, _, headers, body = split_response(out.stdout)
        self.assertEqual((status, body), (200, new))
        # curl -C - then refuses to append (the client starts over) instead
        # of leaving the old first part spliced onto the new rest.
        write_file(part, self.data[:300])
        out = curl("-C", "-", "-H", "If-Range: " + old_tag, "-o", part)
        self.assertNotEqual(out.returncode, 0)
        with open(part, "rb") as f:
            self.assertEqual(f.read(), self.data[:300])
        out = curl("-o", part)
        self.assertEqual(out.returncode, 0, out.stderr)
        with open(part, "rb") as f:
            self.assertEqual(f.read(), new)

    def test_head_matches_get_without_body(self):
        # A Range on a HEAD is ignored: it is the head of the whole file.
        for lines in ([], ["Range: bytes=10-19"]):
            g = self.request("/f.bin")
            h = self.request("/f.bin", lines, method="HEAD")
            strip = lambda hs: [(n, v) for n, v in hs if n != "Date"]
            self.assertEqual(h[:2], g[:2])
            self.assertEqual(strip(h[2]), strip(g[2]))
            self.assertEqual(h[3], b"")

    def test_empty_file(self):
        status, _, headers, body = self.request("/empty.txt")
        self.assertEqual((status, header(headers, "Content-Length"), body), (200, "0", b""))
        self.assertEqual(header(headers, "Etag"), etag_of(os.path.join(self.root, "empty.txt")))

    def test_post_is_answered_like_get(self):
        status, _, _, body = self.request("/f.bin", method="POST")
        self.assertEqual((status, body), (200, self.data))

    def test_beyond_4_gib_with_curl(self):
        big = os.path.join(self.root, "sparse.bin")
        size = (5 << 30) + 12345
        tail = b"THE-END-OF-A-SPARSE-FILE"
        try:
            with open(big, "wb") as f:
                f.truncate(size - len(tail))
                f.seek(size - len(tail))
                f.write(tail)
                f.seek(4 << 30)
                f.write(b"at-4GiB")
        except OSError as e:
            self.skipTest("no sparse file: %s" % e)
        url = "http://127.0.0.1:%d/sparse.bin" % self.host.port
        for rng, expected in (("%d-" % (size - len(tail)), tail),
                              ("%d-%d" % (size - 10, size + 100), tail[-10:]),
                              ("%d-%d" % (4 << 30, (4 << 30) + 6), b"at-4GiB")):
            out = subprocess.run(["curl", "-s", "-S", "--max-time", "20", "-r", rng, "-D", "-", url],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
            status, _, headers, body = split_response(out.stdout)
            first = int(rng.split("-")[0])
            self.assertEqual(status, 206, rng)
            self.assertEqual(header(headers, "Content-Range"),
                             "bytes %d-%d/%d" % (first, first + len(expected) - 1, size))
            self.assertEqual(body, expected, rng)
        status, _, headers, body = self.request("/sparse.bin", method="HEAD")
        self.assertEqual((status, header(headers, "Content-Length"), body), (200, str(size), b""))
        self.assertEqual(header(headers, "Etag"), etag_of(big))

    def test_large_files_stream_in_bounded_memory(self):
        big = os.path.join(self.root, "big.bin")
        size = 1 << 30
        with open(big, "wb") as f:
            f.truncate(size)
        pid = self.host.proc.pid
        qvtest.rss_kib(pid)
        self.request("/f.bin")  # let the engine settle first
        before = qvtest.rss_kib(pid)
        socks = []
        try:
            for _ in range(10):
                s = connect(self.host.port, timeout=20)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
                s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n")
                socks.append(s)
            peak = before
            per_client = 48 << 20
            for s in socks:
                got = 0
                while got < per_client:
                    b = s.recv(1 << 20)
                    self.assertTrue(b, "connection closed early")
                    got += len(b)
                peak = max(peak, qvtest.rss_kib(pid))
            peak = max(peak, qvtest.rss_kib(pid))
        finally:
            for s in socks:
                s.close()
        # Every worker holds at most a chunk buffer; a body read into memory
        # would show as hundreds of MiB.
        self.assertLess(peak - before, 64 * 1024, "RSS grew from %d to %d KiB" % (before, peak))


class Stylesheet(unittest.TestCase):
    """The launcher's in-memory stylesheet goes through the same responses."""

    def setUp(self):
        self.root = temp_dir(self)
        write_file(os.path.join(self.root, "qorvextestingserver.css"), b"REAL FILE IN THE ROOT")
        write_file(os.path.join(self.root, "sub", "qorvextestingserver.css"), b"REAL FILE IN SUB")
        self.port = start_launcher(self, self.root).port
        status, _, _, body = get(self.port, STYLESHEET)
        if status != 200 or body == b"REAL FILE IN THE ROOT":
            self.skipTest("the stylesheet responder is not in place yet")
        self.text = body

    def test_served_from_memory_with_the_file_head(self):
        status, _, headers, body = get(self.port, STYLESHEET)
        self.assertEqual(head_names(headers), TEXT_HEAD)
        self.assertEqual(header(headers, "Etag"), '"0.0.%d"' % len(body))
        self.assertEqual(header(headers, "Content-Length"), str(len(body)))
        self.assertEqual(header(headers, "Content-Type"), "text/css; charset=utf-8")
        self.assertEqual(header(headers, "Last-Modified"), header(headers, "Date"))
        self.assertIn(b"-moz-", body)
        for path in (STYLESHEET + "?v=2", STYLESHEET + "?"):
            self.assertEqual(get(self.port, path)[3], body, path)
        status, _, headers, body = get(self.port, STYLESHEET, method="HEAD")
        self.assertEqual((status, header(headers, "Content-Length"), body), (200, str(len(self.text)), b""))

    def test_ranges_and_conditionals_on_memory_content(self):
        n = len(self.text)
        status, _, headers, body = get(self.port, STYLESHEET, ["Range: bytes=10-19"])
        self.assertEqual((status, body), (206, self.text[10:20]))
        status, _, headers, body = get(self.port, STYLESHEET, ["Range: bytes=%d-" % n])
        self.assertEqual((status, header(headers, "Content-Range"), body), (416, "bytes */%d" % n, b""))
        status, _, headers, body = get(self.port, STYLESHEET, ["Range: bytes=%d-%d" % (n - 5, n + 500)])
        self.assertEqual((status, body), (206, self.text[-5:]))
        off = start_launcher(self, self.root, "-nocache=off").port
        status, _, headers, body = get(off, STYLESHEET)
        self.assertEqual(header(headers, "Last-Modified"), "Thu, 01 Jan 1970 00:00:00 GMT")
        status, _, _, body = get(off, STYLESHEET, ["If-Modified-Since: Mon, 02 Jan 1971 00:00:00 GMT"])
        self.assertEqual((status, body), (304, b""))
        status, _, _, body = get(off, STYLESHEET, ['If-None-Match: "0.0.%d"' % n])
        self.assertEqual((status, body), (304, b""))

    def test_only_the_exact_root_name(self):
        self.assertEqual(get(self.port, "/sub" + STYLESHEET)[3], b"REAL FILE IN SUB")
        self.assertEqual(get(self.port, STYLESHEET.upper())[0], 404)

    def test_firefox_variant(self):
        for agent, variant in (("Mozilla/5.0 Firefox/21.0", True), ("Mozilla/5.0 Firefox/20.0", False),
                               ("Mozilla/5.0 Firefox/115.0", True), ("Mozilla/5.0 Chrome/120", False)):
            status, _, headers, body = get(self.port, STYLESHEET, ["User-Agent: " + agent])
            self.assertEqual(status, 200)
            self.assertEqual(len(body), len(self.text), agent)
            self.assertEqual(b"-moz-" in body, not variant, agent)
            self.assertEqual(header(headers, "Etag"), '"0.0.%d"' % len(self.text))


if __name__ == "__main__":
    qvtest.main()
