"""Live reload: the script in HTML answers with lengths and tags of the
bytes sent, the reserved paths, the event streams (held without workers,
dropped when their clients vanish), the fallback to polling, and pages in
headless Chromium that reload by themselves or swap their stylesheets."""

import os
import re
import shutil
import socket
import tempfile
import threading
import time
import unittest

import qvtest
from test_browser import CHROMIUM, LauncherAndChromium
from qvtest import (LOOPBACK, SANITIZED, get, open_fds, raw_request, split_response, header, start_host,
                    start_launcher, temp_dir, write_file)

TAG = b'<script src="/qorvextestingserver-reload.js"></script>'
# Reloads and events come within a second; sanitized builds are slower.
PROMPT = 3.0 if SANITIZED else 1.0


def read_events(sock, until, timeout=5.0):
    """Reads a stream until `until` (bytes) has come; returns all read."""
    data = b""
    end = time.time() + timeout
    sock.settimeout(0.2)
    while until not in data and time.time() < end:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        data += chunk
    return data


def open_stream(port):
    s = socket.create_connection((LOOPBACK, port), timeout=10)
    s.sendall(b"GET /qorvextestingserver-events HTTP/1.1\r\nHost: x\r\n\r\n")
    first = read_events(s, b"event: hello")
    return s, first


class ScriptInAnswers(unittest.TestCase):
    """What the engine sends with live_reload=on, byte for byte."""

    def setUp(self):
        self.root = temp_dir(self)
        self.page = b"<html><body><p>one</p></body>\n<!-- </body> in a comment --></BODY>\n</html>\n"
        write_file(os.path.join(self.root, "page.html"), self.page)
        write_file(os.path.join(self.root, "bare.htm"), b"<p>no end tag")
        write_file(os.path.join(self.root, "note.txt"), b"</body>")
        os.mkdir(os.path.join(self.root, "sub"))
        write_file(os.path.join(self.root, "sub", "a.txt"), b"a")
        self.host = start_host(self, {"document_root": self.root, "listening_ports": "127.0.0.1:0",
                                      "live_reload": "on"})

    def test_script_before_the_last_body_end_with_the_length_sent(self):
        status, _, headers, body = get(self.host.port, "/page.html")
        self.assertEqual(status, 200)
        at = self.page.rindex(b"</BODY>")
        self.assertEqual(body, self.page[:at] + TAG + self.page[at:])
        self.assertEqual(int(header(headers, "Content-Length")), len(body))
        self.assertEqual(header(headers, "Accept-Ranges"), "none")
        # appended to a page without an end tag; other types untouched
        body = get(self.host.port, "/bare.htm")[3]
        self.assertEqual(body, b"<p>no end tag" + TAG)
        self.assertEqual(get(self.host.port, "/note.txt")[3], b"</body>")

    def test_head_matches_get_and_the_tag_is_not_the_files(self):
        got = get(self.host.port, "/page.html")
        head = get(self.host.port, "/page.html", method="HEAD")
        self.assertEqual(head[3], b"")
        for name in ("Content-Length", "Etag", "Content-Type"):
            self.assertEqual(header(head[2], name), header(got[2], name), name)
        st = os.stat(os.path.join(self.root, "page.html"))
        plain = '"%x.%d"' % (int(st.st_mtime), st.st_size)
        self.assertNotEqual(header(got[2], "Etag"), plain)

    def test_a_range_is_answered_from_the_file(self):
        status, _, headers, body = get(self.host.port, "/page.html", ["Range: bytes=6-20"])
        self.assertEqual(status, 206)
        self.assertEqual(body, self.page[6:21])
        self.assertEqual(header(headers, "Content-Range"), "bytes 6-20/%d" % len(self.page))
        st = os.stat(os.path.join(self.root, "page.html"))
        self.assertEqual(header(headers, "Etag"), '"%x.%d"' % (int(st.st_mtime), st.st_size))

    def test_listing_carries_the_script_before_its_body_end(self):
        status, _, _, body = get(self.host.port, "/sub/")
        self.assertEqual(status, 200)
        self.assertTrue(body.endswith(b"</div>\n" + TAG + b"</body>\n</html>"), body[-120:])
        self.assertEqual(body.count(TAG), 1)

    def test_the_script_and_the_stream_are_reserved(self):
        # a real file of the script's name is shadowed
        write_file(os.path.join(self.root, "qorvextestingserver-reload.js"), b"real file")
        status, _, headers, body = get(self.host.port, "/qorvextestingserver-reload.js")
        self.assertEqual(status, 200)
        self.assertIn(b"new EventSource(\"/qorvextestingserver-events\")", body)
        self.assertEqual(int(header(headers, "Content-Length")), len(body))
        s, first = open_stream(self.host.port)
        with s:
            head, _, rest = first.partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
            self.assertIn(b"\r\nContent-Type: text/event-stream\r\n", head)
            self.assertIn(b"\r\nCache-Control: no-cache\r\n", head)
            self.assertNotIn(b"Content-Length", head)
            self.assertRegex(rest, rb'^retry: 1000\nevent: hello\ndata: \{"instance":"[0-9a-f-]+",'
                                   rb'"generation":\d+\}\n\n$')

    def test_a_change_names_its_path(self):
        s, _ = open_stream(self.host.port)
        with s:
            write_file(os.path.join(self.root, "sub", "b c.css"), b"p{}")
            data = read_events(s, b"event: change")
            m = re.search(rb'event: change\ndata: (\{.*\})\n\n', data)
            self.assertIsNotNone(m, data)
            self.assertIn(b'"css":true', m.group(1))
            self.assertIn(b'"paths":["/sub/b c.css"]', m.group(1))


class ReloadWithOtherOptions(unittest.TestCase):
    def test_a_page_with_a_compressed_copy_is_sent_itself_with_the_script(self):
        root = temp_dir(self)
        write_file(os.path.join(root, "page.html"), b"<body>plain</body>")
        write_file(os.path.join(root, "page.html.gz"), b"\x1f\x8b pretend")
        write_file(os.path.join(root, "app.js.gz"), b"\x1f\x8b pretend")
        write_file(os.path.join(root, "app.js"), b"f()")
        host = start_host(self, {"document_root": root, "listening_ports": "127.0.0.1:0",
                                 "live_reload": "on", "precompressed_files": "yes"})
        status, _, headers, body = get(host.port, "/page.html", ["Accept-Encoding: gzip"])
        self.assertEqual((status, body), (200, b"<body>plain" + TAG + b"</body>"))
        self.assertIsNone(header(headers, "Content-Encoding"))
        # other files keep their copies
        self.assertEqual(header(get(host.port, "/app.js", ["Accept-Encoding: gzip"])[2], "Content-Encoding"),
                         "gzip")

    def test_secret_files_are_not_named_in_events(self):
        root = temp_dir(self)
        auth = os.path.join(root, "auth.txt")
        write_file(auth, b"ann:realm:0123456789abcdef0123456789abcdef\n")
        host = start_host(self, {"document_root": root, "listening_ports": "127.0.0.1:0",
                                 "live_reload": "on", "put_delete_auth_file": auth})
        s, _ = open_stream(host.port)
        with s:
            write_file(auth, b"ann:realm:fedcba9876543210fedcba9876543210\n")
            time.sleep(0.3)
            os.remove(auth)
            time.sleep(0.3)
            write_file(os.path.join(root, "after.html"), b"x")
            data = read_events(s, b"after.html")
            self.assertIn(b"after.html", data)
            self.assertNotIn(b"auth.txt", data)


    def test_names_under_a_password_are_not_in_events(self):
        # Anyone may open the stream: what changed behind a password is told
        # as "something changed", never by its name.
        root = temp_dir(self)
        write_file(os.path.join(root, "members", ".htpasswd"), b"ann:realm:0123456789abcdef0123456789abcdef\n")
        auth = os.path.join(temp_dir(self), "private.passwd")
        write_file(auth, b"ann:realm:0123456789abcdef0123456789abcdef\n")
        os.mkdir(os.path.join(root, "private"))
        host = start_host(self, {"document_root": root, "listening_ports": "127.0.0.1:0",
                                 "live_reload": "on", "protect_uri": "/private=" + auth})
        s, _ = open_stream(host.port)
        with s:
            events = b""
            for name in ("members/board-minutes.html", "members/deep/er/salaries.txt", "private/merger-plan.html"):
                write_file(os.path.join(root, name), b"x")
                events += read_events(s, b"event: change")
                time.sleep(0.3)
            write_file(os.path.join(root, "public.html"), b"x")
            events += read_events(s, b"public.html")
        self.assertIn(b'"paths":["/public.html"]', events)
        for secret in (b"board-minutes", b"salaries", b"merger-plan", b"/deep"):
            self.assertNotIn(secret, events)
        self.assertIn(b'"all":true', events)


class ReloadOff(unittest.TestCase):
    def test_without_the_option_answers_are_as_before(self):
        root = temp_dir(self)
        write_file(os.path.join(root, "page.html"), b"<html><body>x</body></html>")
        launcher = start_launcher(self, root)
        status, _, headers, body = get(launcher.port, "/page.html")
        self.assertEqual((status, body), (200, b"<html><body>x</body></html>"))
        self.assertEqual(header(headers, "Accept-Ranges"), "bytes")
        self.assertNotIn(TAG, get(launcher.port, "/")[3])
        self.assertEqual(get(launcher.port, "/qorvextestingserver-events")[0], 404)
        self.assertEqual(get(launcher.port, "/qorvextestingserver-reload.js")[0], 404)
        # and -reload=off says the same
        off = start_launcher(self, root, "-reload=off")
        self.assertEqual(get(off.port, "/page.html")[3], b"<html><body>x</body></html>")

    def test_an_unknown_value_fails_the_start(self):
        host = qvtest.EngineHost({"live_reload": "sometimes", "listening_ports": "127.0.0.1:0"},
                                 expect_failure=True)
        host.stop()
        self.assertEqual(host.first_line, "ERROR: live_reload: sometimes: must be on, full or off")


class EventStreams(unittest.TestCase):
    def setUp(self):
        self.root = temp_dir(self)
        self.files = {"/f%d.bin" % i: os.urandom(20000 + i) for i in range(20)}
        for name, data in self.files.items():
            write_file(os.path.join(self.root, name[1:]), data)
        self.host = start_host(self, {"document_root": self.root, "listening_ports": "127.0.0.1:0",
                                      "live_reload": "on", "num_threads": "8"})

    def test_two_hundred_streams_hold_no_worker(self):
        # More streams than workers: each must have been handed over.
        streams = [open_stream(self.host.port)[0] for _ in range(200)]
        try:
            failures = []

            def fetch(name):
                for _ in range(10):
                    status, _, _, body = get(self.host.port, name)
                    if status != 200 or body != self.files[name]:
                        failures.append(name)

            clients = [threading.Thread(target=fetch, args=(n,)) for n in self.files]
            for c in clients:
                c.start()
            for c in clients:
                c.join(60)
            self.assertEqual(failures, [])
            write_file(os.path.join(self.root, "changed.html"), b"x")
            for s in streams:
                self.assertIn(b'"paths":["/changed.html"]', read_events(s, b"changed.html"))
        finally:
            for s in streams:
                s.close()

    def test_streams_of_vanished_clients_are_dropped(self):
        pid = self.host.proc.pid
        s, _ = open_stream(self.host.port)
        s.close()
        time.sleep(0.3)
        before = open_fds(pid)
        for _ in range(1000):
            s, first = open_stream(self.host.port)
            self.assertIn(b"event: hello", first)
            s.close()
        # The holder looks at its streams every 50 ms.
        self.assertTrue(qvtest.wait_for(lambda: open_fds(pid) <= before, timeout=5), (open_fds(pid), before))

    def test_a_stream_gets_events_until_the_server_stops(self):
        s, _ = open_stream(self.host.port)
        with s:
            self.host.stop()
            self.assertEqual(read_events(s, b"never comes", timeout=5), b"")


class BoundedStreams(unittest.TestCase):
    """Streams that never read, by the thousand, while a build writes
    files: the server holds a bounded number of them, in bounded memory,
    and serves other clients all the while."""

    def setUp(self):
        self.limit = qvtest.raise_open_file_limit(12000)
        if self.limit < 1200:
            self.skipTest("the open-file limit stays at %d" % self.limit)
        self.root = temp_dir(self)
        write_file(os.path.join(self.root, "page.html"), b"<html><body>page</body></html>")
        self.host = start_host(self, {"document_root": self.root, "listening_ports": "127.0.0.1:0",
                                      "live_reload": "on"})
        self.sockets = []
        self.addCleanup(self.close_all)

    def close_all(self):
        for s in self.sockets:
            s.close()
        self.sockets = []

    def open_streams(self, count):
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(10)
            s.connect((LOOPBACK, self.host.port))
            s.sendall(b"GET /qorvextestingserver-events HTTP/1.1\r\nHost: x\r\n\r\n")
            self.sockets.append(s)

    def assert_served_promptly(self):
        started = time.time()
        status, _, _, body = get(self.host.port, "/page.html")
        self.assertEqual(status, 200)
        self.assertIn(b"page", body)
        self.assertLess(time.time() - started, PROMPT)

    def build_writes(self, rounds):
        # Events of many names, as a build's: each near the largest an event carries.
        for r in range(rounds):
            for i in range(30):
                write_file(os.path.join(self.root, "build", "%s-%02d-%d.js" % ("x" * 200, i, r)), b"x")
            time.sleep(0.15)

    def test_thousands_of_streams_are_bounded(self):
        pid = self.host.proc.pid
        time.sleep(0.3)
        idle = qvtest.rss_kib(pid)
        counts = [1000] + ([10000] if self.limit >= 10500 else [])
        for count in counts:
            self.open_streams(count)
            self.build_writes(5)
            self.assert_served_promptly()
            # The oldest went as more came: about the bound of 256 are held.
            self.assertTrue(qvtest.wait_for(lambda: open_fds(pid) < 400, timeout=10), (count, open_fds(pid)))
            if not SANITIZED:  # a sanitizer's own memory would count
                self.assertLess(qvtest.rss_kib(pid), 64 * 1024, count)
            self.close_all()
            self.assert_served_promptly()
        # The memory the streams took is given back once they are gone.
        if not SANITIZED:
            self.assertTrue(qvtest.wait_for(lambda: qvtest.rss_kib(pid) < idle + 16 * 1024, timeout=10),
                            (idle, qvtest.rss_kib(pid)))

    def test_max_event_streams_sets_the_bound(self):
        self.host.stop()
        self.host = start_host(self, {"document_root": self.root, "listening_ports": "127.0.0.1:0",
                                      "live_reload": "on", "max_event_streams": "3"})
        streams = [open_stream(self.host.port)[0] for _ in range(5)]
        self.sockets.extend(streams)
        # The two oldest were closed to make room.
        for s in streams[:2]:
            self.assertEqual(read_events(s, b"never comes", timeout=3).count(b"event: change"), 0)
        write_file(os.path.join(self.root, "changed.html"), b"x")
        for s in streams[2:]:
            self.assertIn(b"changed.html", read_events(s, b"changed.html"))


@unittest.skipUnless(shutil.which("openssl"), "no openssl command to make a certificate")
class StreamsOverTls(unittest.TestCase):
    def test_a_tls_stream_gets_events_and_is_dropped_when_its_client_goes(self):
        import ssl
        import subprocess
        root = temp_dir(self)
        pem = os.path.join(temp_dir(self), "server.pem")
        key = pem + ".key"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", key, "-out", pem, "-days", "2", "-subj", "/CN=localhost"],
                       check=True, capture_output=True, timeout=60)
        with open(pem, "ab") as f, open(key, "rb") as k:
            f.write(k.read())
        host = start_host(self, {"document_root": root, "listening_ports": "127.0.0.1:0s",
                                 "ssl_certificate": pem, "live_reload": "on"})
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE

        def tls_stream():
            raw = socket.create_connection((LOOPBACK, host.port), timeout=10)
            s = ctx.wrap_socket(raw)
            s.sendall(b"GET /qorvextestingserver-events HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertIn(b"event: hello", read_events(s, b"event: hello"))
            return s

        s = tls_stream()
        write_file(os.path.join(root, "page.html"), b"x")
        self.assertIn(b'"paths":["/page.html"]', read_events(s, b"page.html"))
        s.close()
        time.sleep(0.3)
        before = open_fds(host.proc.pid)
        for _ in range(50):
            tls_stream().close()
        self.assertTrue(qvtest.wait_for(lambda: open_fds(host.proc.pid) <= before, timeout=5))


class PollingFallback(unittest.TestCase):
    """A tree larger than the watches the system allows is polled, and the
    launcher says so once, after its report."""

    def test_limit_reached_polls_and_says_so_once(self):
        root = temp_dir(self)
        for i in range(5):
            os.makedirs(os.path.join(root, "d%d" % i, "inner"))
        env = dict(os.environ, QV_RELOAD_WATCH_LIMIT="3")
        launcher = start_launcher(self, root, "-qr=off", "-reload=on", env=env)
        s, _ = open_stream(launcher.port)
        with s:
            time.sleep(0.6)  # the poller's first look learns the tree
            write_file(os.path.join(root, "d4", "inner", "page.html"), b"x")
            self.assertIn(b'"/d4/inner/page.html"', read_events(s, b"page.html", timeout=5))
        launcher.stop()
        self.assertNotIn("Live reload:", launcher.report)
        notices = [line for line in launcher.later.splitlines() if line.startswith("Live reload:")]
        self.assertEqual(notices, ["Live reload: the system's limit of folder watches is reached, so the "
                                   "folder is polled instead (changes show after a few seconds in a large "
                                   "folder)."])


COUNTER_PAGE = (b'<!DOCTYPE html><html><head><link rel="stylesheet" href="%s">'
                b'<script>sessionStorage.setItem("loads", +(sessionStorage.getItem("loads") || 0) + 1);</script>'
                b'</head><body><p id="p">%s</p></body></html>')
RED_SHEET = b"#p { color: rgb(200, 0, 0); }"
BLUE_SHEET = b"#p { color: rgb(0, 0, 200); }"


class ChromiumPages(LauncherAndChromium):
    """The launcher with MODE and a headless Chromium; each test opens its
    page in a tab of its own (so a sessionStorage of its own) that counts
    its loads."""

    MODE = None

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="qvreload-")
        os.mkdir(os.path.join(cls.root, "sub"))
        write_file(os.path.join(cls.root, "sub", "a.txt"), b"a")
        cls.launcher = qvtest.Launcher(cls.root, "-qr=off", cls.MODE)
        cls.start_chromium("qvreload-profile-")

    def setUp(self):
        self.chrome.open_page()
        self.target = self.chrome.call("Target.getTargetInfo", {})["targetInfo"]["targetId"]
        self.addCleanup(lambda: self.chrome.call("Target.closeTarget", {"targetId": self.target},
                                                 session=False))

    def path(self, name):
        return os.path.join(self.root, name)

    def open(self, name, sheet="style.css", text=b"text"):
        write_file(self.path(sheet), RED_SHEET)
        write_file(self.path(name), COUNTER_PAGE % (sheet.encode(), text))
        time.sleep(0.5)  # the burst of these writes is over before the page opens
        self.chrome.navigate(self.base + name)
        self.wait_for_stream()
        self.assertEqual(self.loads(), 1)

    def wait_for_stream(self):
        ok = qvtest.wait_for(lambda: self.value("window.qorvextestingserverReload && "
                                                "window.qorvextestingserverReload.readyState") == 1,
                             timeout=10, step=0.02)
        self.assertTrue(ok, "the page's event stream did not open")

    def value(self, expression):
        """The expression's value, or None while the page is between loads."""
        try:
            return self.chrome.evaluate(expression)
        except AssertionError:
            return None

    def loads(self):
        n = self.value("sessionStorage.getItem('loads')")
        return int(n) if n is not None else None

    def wait_loads(self, n, timeout):
        start = time.time()
        reached = qvtest.wait_for(lambda: self.loads() == n, timeout=timeout, step=0.02)
        return reached, time.time() - start

    def settle(self):
        """Lets the bursts of what a test wrote end before the next step."""
        time.sleep(0.8)
        self.wait_for_stream()



@unittest.skipUnless(CHROMIUM, "chromium is not installed")
class PagesInChromium(ChromiumPages, unittest.TestCase):
    MODE = "-reload=on"

    def test_rewritten_page_reloads_once_within_a_second(self):
        self.open("rewrite.html")
        write_file(self.path("rewrite.html"), COUNTER_PAGE % (b"style.css", b"second"))
        reached, took = self.wait_loads(2, timeout=5)
        self.assertTrue(reached, self.loads())
        self.assertLessEqual(took, PROMPT)
        time.sleep(1.0)
        self.assertEqual(self.loads(), 2)
        self.assertEqual(self.value("document.getElementById('p').textContent"), "second")

    def test_rewritten_stylesheet_is_swapped_without_reload(self):
        self.open("styled.html", sheet="swap.css")
        colour = "getComputedStyle(document.getElementById('p')).color"
        self.assertEqual(self.value(colour), "rgb(200, 0, 0)")
        write_file(self.path("swap.css"), BLUE_SHEET)
        self.assertTrue(qvtest.wait_for(lambda: self.value(colour) == "rgb(0, 0, 200)", timeout=5, step=0.02),
                        self.value(colour))
        time.sleep(0.5)
        self.assertEqual(self.loads(), 1)
        self.assertIn("qorvextestingserver-reload=", self.value(
            "document.querySelector('link[rel=stylesheet]').href"))
        self.assertEqual(self.value("document.querySelectorAll('link[rel=stylesheet]').length"), 1)

    def test_save_through_temporary_file_and_rename_reloads_once(self):
        self.open("saved.html")
        temporary = self.path("saved.html.tmp")
        write_file(temporary, COUNTER_PAGE % (b"style.css", b"saved"))
        os.chmod(temporary, 0o644)
        os.replace(temporary, self.path("saved.html"))
        reached, _ = self.wait_loads(2, timeout=5)
        self.assertTrue(reached, self.loads())
        time.sleep(1.5)
        self.assertEqual(self.loads(), 2)

    def test_hundred_writes_in_a_second_give_at_most_five_reloads(self):
        self.open("busy.html")
        start = time.time()
        for i in range(100):
            write_file(self.path("busy.html"), COUNTER_PAGE % (b"style.css", b"write %d" % i))
            time.sleep(max(0, start + (i + 1) / 100.0 - time.time()))
        self.assertLess(time.time() - start, 1.5)
        # The page ends up with the last write (a slow machine may take a
        # while), and no reload comes after that.
        last = "document.getElementById('p') && document.getElementById('p').textContent"
        self.assertTrue(qvtest.wait_for(lambda: self.value(last) == "write 99", timeout=10, step=0.05),
                        (self.value("location.href"), self.value("document.documentElement.outerHTML")))
        time.sleep(1.0)
        loads = self.loads()
        self.assertGreaterEqual(loads - 1, 1)
        self.assertLessEqual(loads - 1, 5)

    def test_files_of_a_new_subfolder_are_watched(self):
        self.open("folders.html")
        os.makedirs(self.path("fresh/deeper"))
        self.settle()
        before = self.loads()
        write_file(self.path("fresh/deeper/data.txt"), b"new")
        reached, _ = self.wait_loads(before + 1, timeout=5)
        self.assertTrue(reached, (before, self.loads()))

    def test_changes_under_dot_folders_and_to_hidden_files_give_none(self):
        self.open("quiet.html")
        os.makedirs(self.path(".git/objects/ab"), exist_ok=True)
        write_file(self.path(".git/HEAD"), b"ref: refs/heads/main")
        write_file(self.path(".git/objects/ab/cdef"), b"blob")
        write_file(self.path(".hidden.html"), b"x")
        write_file(self.path("sub/users.htpasswd"), b"ann:realm:0123")
        time.sleep(1.5)
        self.assertEqual(self.loads(), 1)

    def test_listing_reloads_when_its_folder_changes(self):
        self.chrome.navigate(self.base + "sub/")
        self.wait_for_stream()
        self.chrome.evaluate("window.stillHere = 1")
        write_file(self.path("elsewhere.txt"), b"x")
        time.sleep(1.0)
        self.assertEqual(self.value("window.stillHere"), 1)
        write_file(self.path("sub/listed.css"), b"p{}")
        self.assertTrue(qvtest.wait_for(lambda: self.value("window.stillHere") is None and
                                        self.value("document.readyState") == "complete", timeout=5, step=0.02))
        names = self.value("Array.from(document.querySelectorAll('td.td_name')).map(t => t.textContent)")
        self.assertIn("listed.css", names)


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
class FullReloadInChromium(ChromiumPages, unittest.TestCase):
    """-reload=full: a stylesheet change reloads the page too."""

    MODE = "-reload=full"

    def test_rewritten_stylesheet_reloads_the_page(self):
        self.open("styled.html", sheet="full.css")
        write_file(self.path("full.css"), BLUE_SHEET)
        reached, _ = self.wait_loads(2, timeout=5)
        self.assertTrue(reached, self.loads())
        self.assertEqual(self.value("getComputedStyle(document.getElementById('p')).color"), "rgb(0, 0, 200)")


if __name__ == "__main__":
    qvtest.main()
