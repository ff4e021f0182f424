"""-log: a console line per request after the start report, marked for
4xx and 5xx and coloured only on a terminal; the server's own script,
stylesheet and event stream are left out; nothing without -log, and
nothing at all with -q."""

import os
import re
import subprocess
import time
import unittest

import qvtest
from test_qr_code import OnATerminal, port_open

REPORT_END = "Close this window to stop the server!\n\n\n"
LINE = re.compile(r"^(\d\d:\d\d:\d\d)  127\.0\.0\.1  (?:\x1b\[\d+m)?(\d{3})([ !])(?:\x1b\[0m)?  "
                  r"(\S+) (\S+)  (\d+) B  (\d+) ms$")


def page_load(port):
    """What a browser asks for a page whose script is missing."""
    assert qvtest.get(port, "/")[0] == 200
    assert qvtest.get(port, "/gone.js")[0] == 404
    assert qvtest.get(port, "/app.css?v=2")[0] == 200


def port_of(report):
    return int(re.search(r"https?://[^\s/]+:(\d+)", report).group(1))


class RequestLog(unittest.TestCase):
    def setUp(self):
        self.root = qvtest.temp_dir(self)
        qvtest.write_file(os.path.join(self.root, "index.html"),
                          b'<link rel="stylesheet" href="app.css"><script src="gone.js"></script>')
        qvtest.write_file(os.path.join(self.root, "app.css"), b"body{}")

    def lines_after(self, text, count):
        self.assertIn(REPORT_END, text)
        lines = text.split(REPORT_END, 1)[1].replace("\r", "").split("\n")
        lines = [line for line in lines if line]
        self.assertEqual(len(lines), count, lines)
        return [LINE.match(line) for line in lines]

    def test_page_load_on_a_terminal(self):
        term = OnATerminal(self, "-root=" + self.root, "-log=on", "-reload=on", "-qr=off")
        port = port_of(term.read(until=REPORT_END))
        page_load(port)
        # The server's own parts of the page leave no line.
        self.assertEqual(qvtest.get(port, "/qorvextestingserver-reload.js")[0], 200)
        self.assertEqual(qvtest.get(port, "/qorvextestingserver.css")[0], 200)
        stream = qvtest.connect(port)
        stream.sendall(b"GET /qorvextestingserver-events HTTP/1.1\r\nHost: localhost\r\n\r\n")
        self.assertIn(b"200", qvtest.recv_head(stream))
        stream.close()
        self.assertEqual(qvtest.get(port, "/last.txt")[0], 404)
        text = REPORT_END + term.read(until="/last.txt", seconds=10)
        found = self.lines_after(text + term.read(seconds=0.5), 4)
        self.assertTrue(all(found), text)
        self.assertEqual([(m.group(2), m.group(3), m.group(4), m.group(5)) for m in found],
                         [("200", " ", "GET", "/"), ("404", "!", "GET", "/gone.js"),
                          ("200", " ", "GET", "/app.css?v=2"), ("404", "!", "GET", "/last.txt")])
        self.assertEqual(found[2].group(6), "6")
        # Coloured on a terminal: yellow for a 404, green for a 200.
        self.assertIn("\x1b[33m404!\x1b[0m", text)
        self.assertIn("\x1b[32m200 \x1b[0m", text)

    def test_errors_only_and_no_colour_in_a_pipe(self):
        launcher = qvtest.start_launcher(self, self.root, "-log=errors")
        page_load(launcher.port)
        time.sleep(0.3)
        launcher.stop()
        found = self.lines_after(REPORT_END + launcher.later, 1)
        self.assertIsNotNone(found[0], launcher.later)
        self.assertEqual(found[0].group(2, 3, 5), ("404", "!", "/gone.js"))
        self.assertNotIn("\x1b", launcher.later)

    def test_off_by_default_and_quiet_wins(self):
        launcher = qvtest.start_launcher(self, self.root)
        page_load(launcher.port)
        time.sleep(0.3)
        launcher.stop()
        self.assertEqual(launcher.later, "")
        self.assertNotIn("gone.js", launcher.report)

        port = qvtest.free_loopback_port()
        proc = subprocess.Popen([qvtest.SERVER, "-root=" + self.root, "-open=no", "-log=on", "-q",
                                 "-port=127.0.0.1:%d" % port], stdout=subprocess.PIPE)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        self.assertTrue(qvtest.wait_for(lambda: port_open(port)))
        page_load(port)
        time.sleep(0.3)
        proc.kill()
        self.assertEqual(proc.stdout.read(), b"")
        proc.stdout.close()


if __name__ == "__main__":
    qvtest.main()
