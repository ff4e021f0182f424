"""The launcher's QR code encoder held against a real decoder (zbarimg, from
zbar-tools) and a reference encoder (qrencode): every code decodes to its
exact text, and every matrix equals the reference's module for module at the
same version, level and mask. Both tools are test oracles only."""

import fcntl
import os
import pty
import re
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import termios
import time
import unittest
import zlib

import qvtest

QR_MATRIX = os.environ.get("QV_QR_MATRIX") or os.path.join(qvtest.BUILD_DIR, "tests", "qr_matrix")
ZBARIMG = shutil.which("zbarimg")
QRENCODE = shutil.which("qrencode")

PAGE = "/demo/page.html"
TEXTS = [
    "http://h:1/",
    "http://localhost:8080",
    "http://192.168.1.23:41235",
    "http://192.168.1.23:41235/tour.html",
    "https://10.0.0.5:49152/",
    "http://172.16.254.1:65535/demo/page.html?a=1&b=2#top",
    "http://192.168.1.23:41235/folder%20with%20blanks/%C3%A9t%C3%A9.html",
    "https://192.168.178.100:8443/~ann/" + "x" * 60,
    # Long enough for the versions with several blocks and version bits.
    "http://10.11.12.13:50000" + PAGE * 6,
    "http://10.11.12.13:50000" + PAGE * 8,
    "http://10.11.12.13:50000" + PAGE * 9,
    "http://10.11.12.13:50000/" + "Ab-9_.~" * 26,
    "http://10.11.12.13:50000/" + "q" * 188,  # 213 bytes: the most that fits
]


def qr_matrix(text, version=None, mask=None):
    """(version, mask, rows of 0/1) from our encoder, or None when it refuses."""
    args = [QR_MATRIX, text, str(version or -1), str(-1 if mask is None else mask)]
    out = subprocess.run(args, capture_output=True, timeout=30)
    if out.returncode == 1:
        return None
    if out.returncode != 0:
        raise AssertionError("qr_matrix failed: %r" % out.stderr)
    lines = out.stdout.decode().split("\n")
    v, m = (int(x) for x in lines[0].split())
    return v, m, [[int(c) for c in line] for line in lines[1:] if line]


def png_bytes(rows, scale=4, quiet=4):
    """A greyscale PNG of the matrix with its quiet zone."""
    n = len(rows) + 2 * quiet
    raw = b""
    for r in range(n):
        line = bytes(0 if 0 <= r - quiet < len(rows) and 0 <= c - quiet < len(rows)
                     and rows[r - quiet][c - quiet] else 255
                     for c in range(n) for _ in range(scale))
        raw += (b"\x00" + line) * scale

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    width = n * scale
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, width, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def zbar_decode(test, rows):
    path = os.path.join(qvtest.temp_dir(test), "code.png")
    with open(path, "wb") as f:
        f.write(png_bytes(rows))
    out = subprocess.run([ZBARIMG, "--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", path],
                         capture_output=True, timeout=30)
    test.assertEqual(out.returncode, 0, out.stderr)
    return out.stdout.decode("utf-8").rstrip("\n")


def reference_matrix(text, version):
    """qrencode's matrix in byte mode at level M, from the given version."""
    out = subprocess.run([QRENCODE, "-t", "ASCII", "-m", "0", "-l", "M", "-8", "-v", str(version), text],
                         capture_output=True, timeout=30)
    if out.returncode != 0:
        raise AssertionError("qrencode failed: %r" % out.stderr)
    return [[1 if line[2 * i] == "#" else 0 for i in range(len(line) // 2)]
            for line in out.stdout.decode().split("\n") if line]


def format_level_and_mask(rows):
    """Level bits and mask of a symbol, from its format bits around the
    top-left finder."""
    bits = 0
    for i in range(15):
        if i < 6:
            dark = rows[i][8]
        elif i < 8:
            dark = rows[i + 1][8]
        elif i == 8:
            dark = rows[8][7]
        else:
            dark = rows[8][14 - i]
        bits |= dark << i
    bits ^= 0x5412
    return bits >> 13, (bits >> 10) & 7


def need(test, *tools):
    if not os.access(QR_MATRIX, os.X_OK):
        raise AssertionError("not built: %s" % QR_MATRIX)
    for name, path in tools:
        if not path:
            test.skipTest("%s is not installed (tests/install_test_tools.sh)" % name)


class Decoding(unittest.TestCase):
    def test_every_code_decodes_to_its_text(self):
        need(self, ("zbarimg", ZBARIMG))
        versions = set()
        for text in TEXTS:
            with self.subTest(text=text):
                version, _, rows = qr_matrix(text)
                versions.add(version)
                self.assertEqual(len(rows), 17 + 4 * version)
                self.assertEqual(zbar_decode(self, rows), text)
        self.assertEqual(versions, set(range(1, 11)))

    def test_every_mask_decodes(self):
        need(self, ("zbarimg", ZBARIMG))
        text = TEXTS[10]
        for mask in range(8):
            with self.subTest(mask=mask):
                version, seen_mask, rows = qr_matrix(text, mask=mask)
                self.assertEqual(seen_mask, mask)
                self.assertGreaterEqual(version, 7)
                self.assertEqual(zbar_decode(self, rows), text)

    def test_a_text_longer_than_version_10_holds_gets_no_code(self):
        need(self)
        self.assertIsNone(qr_matrix("http://10.11.12.13:50000/" + "q" * 189))


class ReferenceEncoder(unittest.TestCase):
    def test_matrices_equal_the_reference_at_the_same_version_and_mask(self):
        need(self, ("qrencode", QRENCODE))
        masks = set()
        for text in TEXTS:
            with self.subTest(text=text):
                version, _, _ = qr_matrix(text)
                theirs = reference_matrix(text, version)
                # The reference picks the same, smallest, version...
                self.assertEqual(len(theirs), 17 + 4 * version)
                level, mask = format_level_and_mask(theirs)
                self.assertEqual(level, 0)  # M
                masks.add(mask)
                # ...and with its mask ours is the same symbol.
                _, _, ours = qr_matrix(text, version, mask)
                self.assertEqual(ours, theirs)
        self.assertGreaterEqual(len(masks), 2, masks)


LINE_START = "\x1b[30;107m"
LINE_END = "\x1b[0m"
HALF_BLOCKS = {" ": (0, 0), "\u2580": (1, 0), "\u2584": (0, 1), "\u2588": (1, 1)}
REPORT_END = "Close this window to stop the server!\n\n\n"


class OnATerminal:
    """The launcher with its standard output on a pseudo-terminal (output
    processing off, so the bytes arrive as written)."""

    def __init__(self, test, *args, columns=0, env=None):
        qvtest.need_binary(qvtest.SERVER)
        self.master, slave = pty.openpty()
        attributes = termios.tcgetattr(slave)
        attributes[1] &= ~termios.OPOST
        termios.tcsetattr(slave, termios.TCSANOW, attributes)
        if columns:
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        # A terminal that shows UTF-8 and colours unless a test says otherwise.
        environment = dict(os.environ, TERM="xterm", LANG="C.UTF-8")
        for name in ("LC_ALL", "LC_CTYPE"):
            environment.pop(name, None)
        environment.update(env or {})
        self.stderr_file = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([qvtest.SERVER, "-open=no"] + list(args), stdin=subprocess.DEVNULL,
                                     stdout=slave, stderr=self.stderr_file, env=environment)
        os.close(slave)
        test.addCleanup(self.stop)

    def read(self, until=None, seconds=10):
        """What arrived until the text `until` (or for `seconds`)."""
        data = b""
        end = time.time() + (60 if qvtest.SANITIZED else seconds)
        while time.time() < end and not (until and until.encode() in data):
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:  # the other side is gone
                    break
                if not chunk:
                    break
                data += chunk
        return data.decode("utf-8")

    def stop(self):
        if self.master is None:
            return
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        os.close(self.master)
        self.master = None
        self.stderr_file.seek(0)
        qvtest.check_sanitizer_report(self.stderr_file.read().decode("utf-8", "replace"), "launcher")
        self.stderr_file.close()


def split_report(report):
    """(the report without its code, the code's module rows or None)."""
    lines = report.split("\n")
    drawn = [i for i, line in enumerate(lines) if line.startswith(LINE_START)]
    if not drawn:
        return report, None
    first, last = drawn[0], drawn[-1]
    rows = []
    for line in lines[first:last + 1]:
        assert line.startswith(LINE_START) and line.endswith(LINE_END), repr(line)
        cells = [HALF_BLOCKS[c] for c in line[len(LINE_START):-len(LINE_END)]]
        rows.append([upper for upper, _ in cells])
        rows.append([lower for _, lower in cells])
    # One empty line follows the code, then the address block again (so that
    # a small window's last lines show it) and another empty line.
    assert lines[last + 1] == "", repr(lines[last + 1])
    above = "\n".join(lines[:first])
    m = re.search(r"Server address for [^\n]*:\n  \S+\n(Certificate fingerprint[^\n]*\n  [^\n]*\n  [^\n]*\n)?",
                  above)
    assert m, above
    block = m.group(0).split("\n")[:-1]
    after = lines[last + 2:]
    assert after[:len(block)] == block and after[len(block)] == "", repr(after)
    rest = "\n".join(lines[:first] + after[len(block) + 1:])
    return rest, rows


def plain_report(root, report):
    """Today's report for the address the report shows."""
    m = re.search(r"Server address for (the local network|this computer):\n  (\S+)\n", report)
    assert m, report
    gap = "\n\n\n" if m.group(1) == "the local network" else "\n\n"
    return ("\nRunning localhost server...\n\nLocal folder:\n  %s\n\nServer address for %s:\n  %s%s%s"
            % (root, m.group(1), m.group(2), gap, REPORT_END)), m.group(2)


class StartReport(unittest.TestCase):
    def setUp(self):
        self.root = qvtest.temp_dir(self)

    def code_of(self, report):
        """The address the report shows, and the text its code decodes to
        (after checking the drawing's quiet zone and matrix)."""
        rest, rows = split_report(report)
        self.assertIsNotNone(rows, report)
        expected, address = plain_report(self.root, rest)
        self.assertEqual(rest, expected)
        n = len(rows[0])
        self.assertTrue(all(len(r) == n for r in rows))
        inner = [r[4:n - 4] for r in rows[4:4 + n - 8]]
        self.assertFalse(any(any(r) for r in rows[:4] + rows[4 + n - 8:]))
        self.assertFalse(any(r[:4] != [0] * 4 or r[n - 4:] != [0] * 4 for r in rows))
        return address, inner

    def test_on_a_terminal_the_report_carries_the_code_of_the_address(self):
        for args in ([], ["-qr=auto"], ["-qr=on"]):
            with self.subTest(args=args):
                term = OnATerminal(self, "-root=" + self.root, "-port=0", *args)
                address, rows = self.code_of(term.read(REPORT_END))
                _, _, expected = qr_matrix(address)
                self.assertEqual(rows, expected)
                if ZBARIMG:
                    self.assertEqual(zbar_decode(self, rows), address)
                term.stop()

    def test_the_code_carries_the_page_to_open(self):
        term = OnATerminal(self, "-root=" + self.root, "-port=0", "-url=my page.html?x=1")
        address, rows = self.code_of(term.read(REPORT_END))
        _, _, expected = qr_matrix(address + "/my%20page.html?x=1")
        self.assertEqual(rows, expected)

    def test_off_on_a_terminal_and_auto_into_a_pipe_give_todays_report(self):
        term = OnATerminal(self, "-root=" + self.root, "-port=0", "-qr=off")
        report = term.read(REPORT_END)
        self.assertEqual(report, plain_report(self.root, report)[0])
        for args in ([], ["-qr=auto"], ["-qr=off"]):
            launcher = qvtest.start_launcher(self, self.root, "-port=0", *args)
            self.assertEqual(launcher.report, plain_report(self.root, launcher.report)[0])

    def test_on_into_a_pipe_prints_the_code(self):
        launcher = qvtest.start_launcher(self, self.root, "-port=0", "-qr=on")
        address, rows = self.code_of(launcher.report)
        self.assertEqual(rows, qr_matrix(address)[2])

    def test_quiet_prints_no_code(self):
        port = qvtest.free_loopback_port()
        term = OnATerminal(self, "-root=" + self.root, "-port=127.0.0.1:%d" % port, "-qr=on", "-q")
        self.assertTrue(qvtest.wait_for(lambda: port_open(port)))
        self.assertEqual(term.read(seconds=1), "")

    def test_an_address_too_long_for_a_code_prints_none(self):
        term = OnATerminal(self, "-root=" + self.root, "-port=0", "-qr=on", "-url=" + "p" * 200)
        report = term.read(REPORT_END)
        self.assertEqual(report, plain_report(self.root, report)[0])


def report_address(report):
    return re.search(r"Server address for [^\n]*:\n  (\S+)\n", report).group(1)


class FitsTheTerminal(unittest.TestCase):
    """A code that would wrap, or a terminal that cannot show it, gets one
    line that says so in its place."""

    def setUp(self):
        self.root = qvtest.temp_dir(self)

    def needed_columns(self, text):
        return len(qr_matrix(text)[2]) + 8  # the quiet zone on both sides

    def test_a_narrow_window_is_told_how_wide_to_be(self):
        for url, columns in (([], 30), (["-url=tour.html"], 30), (["-url=tour.html"], 36)):
            with self.subTest(url=url, columns=columns):
                term = OnATerminal(self, "-root=" + self.root, "-port=0", *url, columns=columns)
                report = term.read(REPORT_END)
                address = report_address(report) + ("/tour.html" if url else "")
                needed = self.needed_columns(address)
                self.assertGreater(needed, columns)
                self.assertIn("\n\n\nwiden the window to %d columns to show the QR code\n\n%s" % (needed, REPORT_END),
                              report)
                self.assertNotIn("\x1b", report)
                term.stop()

    def test_a_window_just_wide_enough_shows_the_code(self):
        term = OnATerminal(self, "-root=" + self.root, "-port=0", columns=80)
        address = report_address(term.read(REPORT_END))
        term.stop()
        needed = self.needed_columns(address)
        term = OnATerminal(self, "-root=" + self.root, "-port=0", columns=needed)
        _, rows = split_report(term.read(REPORT_END))
        self.assertEqual(len(rows[0]), needed)

    def test_a_dumb_terminal_or_another_locale_gets_no_colours_or_blocks(self):
        cases = [({"TERM": "dumb"}, "no QR code: the terminal is dumb (TERM=dumb)"),
                 ({"LANG": "C"}, "no QR code: the locale is not UTF-8 (LANG=C.UTF-8 would do)"),
                 ({"LC_ALL": "en_US.ISO-8859-1"}, "no QR code: the locale is not UTF-8 (LANG=C.UTF-8 would do)"),
                 ({"LANG": "", "LC_ALL": ""}, "no QR code: the locale is not UTF-8 (LANG=C.UTF-8 would do)")]
        for env, line in cases:
            with self.subTest(env=env):
                term = OnATerminal(self, "-root=" + self.root, "-port=0", "-qr=on", env=env)
                report = term.read(REPORT_END)
                self.assertIn("\n%s\n\n%s" % (line, REPORT_END), report)
                self.assertFalse(any(ord(c) > 126 or c == "\x1b" for c in report), report)
                term.stop()
        # A UTF-8 locale in LC_CTYPE is enough.
        term = OnATerminal(self, "-root=" + self.root, "-port=0", env={"LANG": "C", "LC_CTYPE": "en_US.utf8"})
        self.assertIsNotNone(split_report(term.read(REPORT_END))[1])

    def test_a_loopback_listener_prints_localhost_and_no_code(self):
        port = qvtest.free_loopback_port()
        term = OnATerminal(self, "-root=" + self.root, "-port=127.0.0.1:%d" % port, "-qr=on")
        report = term.read(REPORT_END)
        self.assertEqual(report, "\nRunning localhost server...\n\nLocal folder:\n  %s\n\n"
                                 "Server address for this computer:\n  http://localhost:%d\n\n%s"
                         % (self.root, port, REPORT_END))


def port_open(port):
    try:
        socket.create_connection((qvtest.LOOPBACK, port), timeout=1).close()
        return True
    except OSError:
        return False


if __name__ == "__main__":
    qvtest.main()
