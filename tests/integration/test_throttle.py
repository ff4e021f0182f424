"""-throttle and the network_throttle option: answers leave at the download
rate after the added latency (the small files that fronts answer and the
files sent with sendfile too), request bodies are read at the upload rate,
and the start report says the profile is on."""

import os
import shutil
import tempfile
import time
import unittest

import qvdigest
import qvtest
from test_browser import CHROMIUM, DevTools

MIB = 1 << 20


def timed_get(port, path):
    """(seconds to the first byte of the answer, seconds to its end, bytes)."""
    start = time.monotonic()
    with qvtest.connect(port, timeout=30) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" % path).encode())
        first = s.recv(65536)
        first_at = time.monotonic() - start
        rest = qvtest.recv_all(s)
        return first_at, time.monotonic() - start, first + rest


class Downloads(unittest.TestCase):
    def setUp(self):
        self.root = qvtest.temp_dir(self)
        qvtest.write_file(os.path.join(self.root, "big.bin"), os.urandom(MIB))
        qvtest.write_file(os.path.join(self.root, "page.html"), b"<p>small</p>")

    def test_a_mebibyte_under_3g(self):
        launcher = qvtest.start_launcher(self, self.root, "-throttle=3g")
        self.assertIn("\nNetwork throttled (3g): 1600 kbit/s down, 750 kbit/s up, 150 ms added\n\n"
                      "Close this window", launcher.report)
        first, total, data = timed_get(launcher.port, "/big.bin")
        _, _, _, body = qvtest.split_response(data)
        self.assertEqual(len(body), MIB)
        self.assertGreaterEqual(first, 0.15)
        # 1,048,576 bytes at 200,000 bytes a second.
        self.assertGreaterEqual(total, 5.0)
        self.assertLess(total, 6.0)
        # A small page, which a front would answer itself, waits too.
        first, total, data = timed_get(launcher.port, "/page.html")
        self.assertTrue(data.endswith(b"<p>small</p>"))
        self.assertGreaterEqual(first, 0.15)

    def test_unthrottled_by_default_and_off(self):
        for args in ((), ("-throttle=3g", "-throttle=off")):
            launcher = qvtest.start_launcher(self, self.root, *args)
            self.assertNotIn("throttled", launcher.report)
            first, total, data = timed_get(launcher.port, "/big.bin")
            self.assertEqual(len(qvtest.split_response(data)[3]), MIB)
            self.assertLess(total, 2.0)
            launcher.stop()

    def test_own_rate_and_latency(self):
        launcher = qvtest.start_launcher(self, self.root, "-throttle=4000,300")
        self.assertIn("Network throttled (custom): 4000 kbit/s down, 4000 kbit/s up, 300 ms added",
                      launcher.report)
        first, total, data = timed_get(launcher.port, "/big.bin")
        self.assertGreaterEqual(first, 0.3)
        # 500,000 bytes a second: two seconds and a little.
        self.assertGreaterEqual(total, 2.0)
        self.assertLess(total, 3.5)

    def test_values_that_are_no_profile_stop_the_start(self):
        for value in ("5g", "", "0", "-1", "100,", "100,x", "1,60001", "123456789"):
            r = qvtest.subprocess.run([qvtest.SERVER, "-root=" + self.root, "-open=no", "-throttle=" + value],
                                      capture_output=True, timeout=10)
            self.assertEqual(r.returncode, 1, value)
            self.assertEqual(r.stdout.decode(), "ERROR: -throttle=%s: not 3g, 4g, slow-wifi or KBITS[,MS]\n"
                             % value)
        for value in ("1,2", "a,b,c", "1,2,3,4", "1,,3", "1, 2,3"):
            host = qvtest.start_host(self, {"document_root": self.root, "listening_ports": "0",
                                            "network_throttle": value}, expect_failure=True)
            self.assertEqual(host.first_line,
                             "ERROR: network_throttle is not DOWN_KBITS,UP_KBITS,LATENCY_MS: " + value)


class Uploads(unittest.TestCase):
    """A PUT body of 200,000 bytes read at 750 kbit/s (93,750 bytes a second)."""

    def put_seconds(self, throttle):
        base = qvtest.temp_dir(self)
        root = os.path.join(base, "root")
        os.mkdir(root)
        passwords = os.path.join(base, "dav.passwd")
        qvtest.write_file(passwords, (qvdigest.password_line("u", "p", "r") + "\n").encode())
        host = qvtest.start_host(self, {"document_root": root, "listening_ports": "0",
                                        "put_delete_auth_file": passwords, "authentication_domain": "r",
                                        "network_throttle": throttle})
        with qvtest.connect(host.port) as s:
            s.sendall(b"PUT /up.bin HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n")
            head = qvtest.recv_head(s).decode("latin-1")
        nonce = head.split('nonce="', 1)[1].split('"', 1)[0]
        body = os.urandom(200000)
        request = ("PUT /up.bin HTTP/1.1\r\nHost: localhost\r\n%s\r\nContent-Length: %d\r\n\r\n"
                   % (qvdigest.authorization("u", "p", "PUT", "/up.bin", nonce, "r"), len(body))).encode()
        start = time.monotonic()
        with qvtest.connect(host.port, timeout=30) as s:
            s.sendall(request + body)
            answer = qvtest.recv_head(s)
        seconds = time.monotonic() - start
        self.assertIn(b" 201 ", answer.split(b"\r\n", 1)[0])
        with open(os.path.join(root, "up.bin"), "rb") as f:
            self.assertEqual(f.read(), body)
        return seconds

    def test_bodies_are_read_at_the_upload_rate(self):
        # 2.13 s for the whole body; what came in with the head (up to
        # 16 KiB) was read before the body was.
        seconds = self.put_seconds("100000,750,0")
        self.assertGreaterEqual(seconds, 1.8)
        self.assertLess(seconds, 3.5)
        self.assertLess(self.put_seconds("100000,0,0"), 1.0)


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
class InTheBrowser(unittest.TestCase):
    """A page with a 400 KB script: its load event under 3g against none
    (0.02 s and 1.3 s on the machine this was written on)."""

    def load_seconds(self, root, *args):
        launcher = qvtest.start_launcher(self, root, *args)
        profile = tempfile.mkdtemp(prefix="qvthrottle-profile-")
        self.addCleanup(shutil.rmtree, profile, True)
        chrome = DevTools(profile)
        try:
            chrome.open_page()
            chrome.navigate("http://127.0.0.1:%d/index.html" % launcher.port)
            return chrome.evaluate("performance.getEntriesByType('navigation')[0].loadEventStart") / 1000.0
        finally:
            chrome.close()
            launcher.stop()

    def test_page_load_event_with_and_without_the_profile(self):
        root = qvtest.temp_dir(self)
        qvtest.write_file(os.path.join(root, "index.html"), b'<title>t</title><script src="app.js"></script>')
        qvtest.write_file(os.path.join(root, "app.js"), b"var pad = '" + b"x" * 400000 + b"';\n")
        plain = self.load_seconds(root)
        slow = self.load_seconds(root, "-throttle=3g")
        # 400,000 bytes at 200,000 a second after two latencies of 150 ms.
        self.assertGreaterEqual(slow, 1.2, (plain, slow))
        self.assertGreaterEqual(slow - plain, 0.8, (plain, slow))


if __name__ == "__main__":
    qvtest.main()
