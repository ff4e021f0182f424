"""What every answer says about itself, through engine_host and the launcher:
the Date line, Connection: close exactly when the connection ends, framing,
the 304's lines, multipart ranges and the older date forms, entity tags that
follow every save, and the types and charsets of text; with real keep-alive
clients (Python's http.client, Node's agent) and, when installed, headless
Chromium."""

import email.utils
import http.client
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import qvdigest
import qvtest
from qvtest import (DATE_LINE_RE, etag_of, get, header, raw_request, split_response, start_host,
                    start_launcher, temp_dir, write_file)

NODE = shutil.which("node")
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
REALM = "answers.test"
PREFLIGHT = ["Origin: http://127.0.0.1:9", "Access-Control-Request-Method: PUT",
             "Access-Control-Request-Headers: content-type"]


def request_bytes(method, target, lines=(), body=b""):
    text = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % (method, target)
    return (text + "".join(l + "\r\n" for l in lines) + "\r\n").encode("latin-1") + body


def unchunked(raw):
    """(the data of the chunked body at raw's start, what follows it)."""
    body = b""
    while True:
        size_line, _, raw = raw.partition(b"\r\n")
        size = int(size_line, 16)
        if size == 0:
            assert raw.startswith(b"\r\n"), raw[:40]
            return body, raw[2:]
        assert raw[size:size + 2] == b"\r\n", raw[size:size + 8]
        body, raw = body + raw[:size], raw[size + 2:]


def split_answers(raw, methods):
    """The answers in raw, one per method asked, as (head lines, body): a body
    is as long as its Content-Length says, as its chunks make it, or the rest
    without either."""
    answers = []
    for method in methods:
        if not raw:
            break
        head, _, raw = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        fields = dict((l.split(":", 1)[0].lower(), l.split(":", 1)[1].strip()) for l in lines[1:])
        if status in (204, 304) or method == "HEAD":
            body = b""
        elif "content-length" in fields:
            n = int(fields["content-length"])
            body, raw = raw[:n], raw[n:]
        elif fields.get("transfer-encoding") == "chunked":
            body, raw = unchunked(raw)
        else:
            body, raw = raw, b""
        answers.append((status, lines, fields, body))
    return answers


class Site(unittest.TestCase):
    def setUp(self):
        self.root = temp_dir(self)
        write_file(os.path.join(self.root, "a.txt"), "h\u00e9llo \u2713 w\u00f6rld\n".encode("utf-8"))
        write_file(os.path.join(self.root, "f.bin"), bytes(range(256)) * 4)
        write_file(os.path.join(self.root, "sub", "index.html"), b"<p>sub</p>")
        self.passwords = os.path.join(self.root, "..", "answers.passwd")
        write_file(self.passwords, qvdigest.password_line("ann", "secret", REALM))

    def host(self, **options):
        opts = {"document_root": self.root, "listening_ports": "127.0.0.1:0", "--cors": "1",
                "put_delete_auth_file": self.passwords, "authentication_domain": REALM,
                "enable_directory_listing": "yes"}
        opts.update(options)
        return start_host(self, opts).port


class AnswerHeaders(Site):
    """Each kind of answer, followed on the same connection by a GET: the
    first says Connection: close exactly when no second answer comes."""

    def cases(self):
        tag = etag_of(os.path.join(self.root, "a.txt"))
        return [
            ("file", "GET", "/a.txt", [], b""),
            ("HEAD", "HEAD", "/a.txt", [], b""),
            ("missing", "GET", "/missing", [], b""),
            ("folder redirect", "GET", "/sub?x=1", [], b""),
            ("OPTIONS", "OPTIONS", "/a.txt", [], b""),
            ("preflight", "OPTIONS", "/a.txt", PREFLIGHT, b""),
            ("401 PUT", "PUT", "/new.txt", ["Content-Length: 3"], b"abc"),
            ("listing", "GET", "/", [], b""),
            ("304", "GET", "/a.txt", ["If-None-Match: " + tag], b""),
            ("416", "GET", "/a.txt", ["Range: bytes=5000-"], b""),
            ("206", "GET", "/f.bin", ["Range: bytes=0-9"], b""),
            ("multipart 206", "GET", "/f.bin", ["Range: bytes=0-9,20-29"], b""),
        ]

    def check_answers(self, port, kept):
        follow = b"GET /a.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
        for label, method, target, lines, body in self.cases():
            with self.subTest(label, kept=kept):
                raw = raw_request(port, request_bytes(method, target, lines, body) + follow)
                answers = split_answers(raw, [method, "GET"])
                self.assertGreaterEqual(len(answers), 1, raw)
                status, head, fields, _ = answers[0]
                self.assertTrue(DATE_LINE_RE.search(("\r\n".join(head) + "\r\n").encode()), head)
                closes = fields.get("connection") == "close"
                self.assertEqual(len(answers), 1 if closes else 2, raw)
                if not kept:
                    self.assertTrue(closes, head)
                # An end the client can find: a length, chunks or the close.
                self.assertTrue(status in (204, 304) or "content-length" in fields or
                                fields.get("transfer-encoding") == "chunked" or closes, head)
                if status == 304:
                    self.assertNotIn("content-length", fields)
                if status >= 400 and method != "HEAD" and answers[0][3]:
                    self.assertEqual(fields.get("content-type"), "text/plain; charset=utf-8", head)
                if len(answers) == 2:
                    self.assertEqual(answers[1][0], 200)

    def test_without_keep_alive(self):
        self.check_answers(self.host(), kept=False)

    def test_with_keep_alive(self):
        self.check_answers(self.host(enable_keep_alive="yes"), kept=True)

    def test_launcher(self):
        # It keeps its connections unless told not to.
        self.check_answers(start_launcher(self, self.root, "-port=127.0.0.1:0").port, kept=True)
        launcher = start_launcher(self, self.root, "-port=127.0.0.1:0", "-keepalive=off")
        self.check_answers(launcher.port, kept=False)

    def test_date_is_now(self):
        _, _, headers, _ = get(self.host(), "/missing")
        sent = email.utils.parsedate_to_datetime(header(headers, "Date")).timestamp()
        self.assertLess(abs(sent - time.time()), 5)


class KeepAliveClients(Site):
    """OPTIONS, a preflight and a PUT that gets 401, then a GET, as clients
    that keep their connections send them."""

    def python_client(self, port):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        seen = []
        for method, path, headers, body in (
                ("OPTIONS", "/a.txt", {}, None),
                ("OPTIONS", "/a.txt", dict(h.split(": ", 1) for h in PREFLIGHT), None),
                ("PUT", "/new.txt", {"Content-Type": "text/plain"}, b"abc"),
                ("GET", "/a.txt", {}, None),
                ("GET", "/a.txt", {}, None)):
            conn.request(method, path, body=body, headers=headers)
            answer = conn.getresponse()
            answer.read()
            seen.append(answer.status)
        conn.close()
        return seen

    # Where WebDAV writes take a password, a plain OPTIONS is challenged
    # too, so that a WebDAV client asks for it before its first write.
    def test_python_http_client(self):
        for port, options in ((self.host(enable_keep_alive="yes"), 401), (self.host(), 401),
                              (start_launcher(self, self.root, "-port=127.0.0.1:0").port, 200)):
            self.assertEqual(self.python_client(port), [options, 204, 401, 200, 200])

    @unittest.skipUnless(NODE, "node is not installed")
    def test_node_keep_alive_agent(self):
        script = os.path.join(temp_dir(self), "client.js")
        with open(script, "w") as f:
            f.write("""
const http = require('http');
const agent = new http.Agent({keepAlive: true, maxSockets: 1});
const port = Number(process.argv[2]);
const steps = [
  ['OPTIONS', {}, null],
  ['OPTIONS', {'Origin': 'http://127.0.0.1:9', 'Access-Control-Request-Method': 'PUT'}, null],
  ['PUT', {'Content-Type': 'text/plain'}, 'abc'],
  ['GET', {}, null],
  ['GET', {}, null],
];
function step(i, seen) {
  if (i === steps.length) { console.log(seen.join(' ')); agent.destroy(); return; }
  const [method, headers, body] = steps[i];
  const req = http.request({host: '127.0.0.1', port, path: '/a.txt', method, headers, agent}, res => {
    res.resume();
    res.on('end', () => step(i + 1, seen.concat([res.statusCode])));
  });
  req.on('error', e => { console.error('request ' + i + ': ' + e.code); process.exit(1); });
  req.end(body === null ? undefined : body);
}
step(0, []);
""")
        for port in (self.host(enable_keep_alive="yes"), self.host()):
            out = subprocess.run([NODE, script, str(port)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 timeout=30)
            self.assertEqual((out.returncode, out.stdout.strip()), (0, b"401 204 401 200 200"), out.stderr)


class NotModified(Site):
    def test_304_has_the_lines_of_its_200(self):
        write_file(os.path.join(self.root, "app.js"), b"let x = 1;\n" * 50)
        write_file(os.path.join(self.root, "app.js.gz"), b"not really gzip")
        port = self.host(precompressed_files="yes", enable_keep_alive="yes")
        for accept in ("gzip", "identity"):
            with self.subTest(accept):
                _, _, full, _ = get(port, "/app.js", ["Accept-Encoding: " + accept])
                status, _, headers, body = get(port, "/app.js", ["Accept-Encoding: " + accept,
                                                                 "If-None-Match: " + header(full, "Etag")])
                self.assertEqual((status, body), (304, b""))
                for name in ("Etag", "Last-Modified", "Vary", "Access-Control-Allow-Origin"):
                    self.assertEqual(header(headers, name), header(full, name), name)
                self.assertIsNotNone(header(headers, "Date"))
                self.assertIsNone(header(headers, "Content-Length"))
                self.assertIsNone(header(headers, "Content-Type"))


def http_dates(t):
    """The three forms a date may come in."""
    imf = email.utils.formatdate(t, usegmt=True)
    g = time.gmtime(t)
    rfc850 = time.strftime("%A, %d-%b-%y %H:%M:%S GMT", g)
    asctime = time.strftime("%a %b ", g) + ("%2d" % g.tm_mday) + time.strftime(" %H:%M:%S %Y", g)
    return [imf, rfc850, asctime]


class Ranges(Site):
    def setUp(self):
        super().setUp()
        self.path = os.path.join(self.root, "f.bin")
        with open(self.path, "rb") as f:
            self.data = f.read()
        self.port = self.host()

    def parts_of(self, headers, body):
        kind, _, boundary = header(headers, "Content-Type").partition("; boundary=")
        self.assertEqual(kind, "multipart/byteranges")
        self.assertEqual(int(header(headers, "Content-Length")), len(body))
        self.assertTrue(body.startswith(b"\r\n--" + boundary.encode() + b"\r\n"), body[:80])
        self.assertTrue(body.endswith(b"\r\n--" + boundary.encode() + b"--\r\n"), body[-80:])
        parts = []
        for chunk in body.split(b"\r\n--" + boundary.encode())[1:-1]:
            head, _, data = chunk[2:].partition(b"\r\n\r\n")
            lines = dict(l.split(": ", 1) for l in head.decode().split("\r\n"))
            self.assertEqual(lines["Content-Type"], "application/octet-stream")
            parts.append((lines["Content-Range"], data))
        return parts

    def test_several_ranges_come_as_parts(self):
        cases = [
            ("bytes=0-9,20-29", [(0, 9), (20, 29)]),
            ("bytes=20-29,0-9", [(0, 9), (20, 29)]),
            ("bytes=0-9,5-15,30-39", [(0, 15), (30, 39)]),
            ("bytes=-10,0-0", [(0, 0), (1014, 1023)]),
            ("bytes=0-0,2-2,4-4,6-6,8-8,10-10,12-12,14-14,16-16,18-18,20-20,22-22,24-24,26-26,28-28,30-30",
             [(i, i) for i in range(0, 32, 2)]),
        ]
        for value, expected in cases:
            with self.subTest(value):
                status, _, headers, body = get(self.port, "/f.bin", ["Range: " + value])
                self.assertEqual(status, 206)
                self.assertIsNone(header(headers, "Content-Range"))
                self.assertEqual(self.parts_of(headers, body),
                                 [("bytes %d-%d/1024" % (a, b), self.data[a:b + 1]) for a, b in expected])

    def test_too_many_parts_get_the_whole_file(self):
        value = "bytes=" + ",".join("%d-%d" % (i, i) for i in range(0, 34, 2))
        status, _, headers, body = get(self.port, "/f.bin", ["Range: " + value])
        self.assertEqual((status, body), (200, self.data))

    @unittest.skipUnless(shutil.which("curl"), "curl is not installed")
    def test_curl_reads_the_parts(self):
        out = subprocess.run(["curl", "-s", "-S", "--max-time", "10", "-r", "0-3,100-103", "-D", "-",
                              "http://127.0.0.1:%d/f.bin" % self.port], stdout=subprocess.PIPE, timeout=20)
        self.assertIn(b"206 Partial Content", out.stdout)
        self.assertIn(b"Content-Range: bytes 100-103/1024\r\n\r\n" + self.data[100:104], out.stdout)

    def test_older_date_forms(self):
        mtime = int(os.stat(self.path).st_mtime)
        for since in http_dates(mtime):
            with self.subTest(since):
                self.assertEqual(get(self.port, "/f.bin", ["If-Modified-Since: " + since])[0], 304)
                self.assertEqual(get(self.port, "/f.bin", ["If-Modified-Since: " + http_dates(mtime - 10)[1]])[0],
                                 200)
                status, _, _, body = get(self.port, "/f.bin", ["Range: bytes=-4", "If-Range: " + since])
                self.assertEqual((status, body), (206, self.data[-4:]))
        stale = http_dates(mtime - 1)[2]
        self.assertEqual(get(self.port, "/f.bin", ["Range: bytes=-4", "If-Range: " + stale])[0], 200)


class EntityTags(Site):
    def test_same_size_save_within_a_second_changes_the_tag(self):
        port = self.host()
        path = os.path.join(self.root, "pic.svg")
        tags = []
        for text in (b"<svg>AAAA</svg>", b"<svg>BBBB</svg>", b"<svg>CCCC</svg>"):
            write_file(path, text)
            os.utime(path, ns=(1600000000 * 10**9 + len(tags) * 1000, 1600000000 * 10**9 + len(tags) * 1000))
            status, _, headers, body = get(port, "/pic.svg", ["If-None-Match: " + tags[-1]] if tags else [])
            self.assertEqual((status, body), (200, text))
            tags.append(header(headers, "Etag"))
        self.assertEqual(len(set(tags)), 3, tags)
        # Stable for the same file, in this run and the next.
        self.assertEqual(get(port, "/pic.svg", ["If-None-Match: " + tags[-1]])[0], 304)
        self.assertEqual(header(get(self.host(), "/pic.svg")[2], "Etag"), tags[-1])

    def test_real_saves(self):
        port = self.host()
        path = os.path.join(self.root, "note.txt")
        write_file(path, b"one")
        first = header(get(port, "/note.txt")[2], "Etag")
        write_file(path, b"two")
        status, _, headers, body = get(port, "/note.txt", ["If-None-Match: " + first])
        if os.stat(path).st_mtime_ns % 10**9 == 0:
            self.skipTest("the file system keeps whole seconds")
        self.assertEqual((status, body), (200, b"two"))
        self.assertNotEqual(header(headers, "Etag"), first)


class Types(Site):
    def test_types_and_charsets(self):
        cases = [("a.txt", "text/plain; charset=utf-8"), ("x.md", "text/markdown; charset=utf-8"),
                 ("x.csv", "text/csv; charset=utf-8"), ("x.js", "text/javascript; charset=utf-8"),
                 ("x.json", "application/json; charset=utf-8"), ("x.css", "text/css; charset=utf-8"),
                 ("x.xhtml", "application/xhtml+xml; charset=utf-8"), ("x.mp3", "audio/mpeg"),
                 ("x.glb", "model/gltf-binary"), ("x.yaml", "application/yaml"), ("x.html", "text/html"),
                 ("x.ts", "text/plain")]
        for name, _ in cases:
            if not os.path.exists(os.path.join(self.root, name)):
                write_file(os.path.join(self.root, name), b"x")
        port = self.host()
        for name, expected in cases:
            self.assertEqual(header(get(port, "/" + name)[2], "Content-Type"), expected, name)

    @unittest.skipUnless(CHROMIUM, "chromium is not installed")
    def test_chromium_reads_utf8_text(self):
        port = self.host()
        profile = tempfile.mkdtemp(prefix="qv-answers-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        args = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile, "--dump-dom", "http://127.0.0.1:%d/a.txt" % port]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        out = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
        self.assertIn("h\u00e9llo \u2713 w\u00f6rld", out.stdout.decode("utf-8", "replace"))


if __name__ == "__main__":
    qvtest.main()
