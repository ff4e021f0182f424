"""The launcher's QR code encoder held against a real decoder (zbarimg, from
zbar-tools) and a reference encoder (qrencode): every code decodes to its
exact text, and every matrix equals the reference's module for module at the
same version, level and mask. Both tools are test oracles only."""

import os
import shutil
import struct
import subprocess
import tempfile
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


if __name__ == "__main__":
    qvtest.main()
