"""The listing as a person sees it: the launcher's page and stylesheet in
headless Chromium, driven over the DevTools protocol on a pipe (standard
library only). Skipped when Chromium is not installed."""

import base64
import json
import os
import select
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
import zlib

import qvtest
from qvtest import temp_dir, write_file

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
ICON_CLASSES = ["dir", "pdir", "html", "css", "js", "xml", "txt", "key", "zip", "img", "pic", "mov",
                "snd", "pdf", "doc", "swf", "def"]
# One file of each kind, with sizes that all differ.
FILES = [("page.html", 700), ("style.css", 1536), ("app.js", 90), ("data.xml", 3000), ("notes.txt", 12),
         ("terms.license", 40), ("site.zip", 250000), ("photo.jpg", 5000), ("logo.png", 333),
         ("clip.mp4", 2000000), ("song.mp3", 64000), ("paper.pdf", 8192), ("letter.doc", 1100),
         ("movie.swf", 20), ("tool.bin", 1)]


class DevTools:
    """Chromium with --remote-debugging-pipe: JSON messages ended by a zero
    byte, read from its fd 4 and written to its fd 3."""

    def __init__(self, profile, extra_args=(), env=None):
        to_chrome_r, self.to_chrome = os.pipe()
        self.from_chrome, from_chrome_w = os.pipe()

        def wire_pipes():
            a, b = os.dup(to_chrome_r), os.dup(from_chrome_w)
            os.dup2(a, 3)
            os.dup2(b, 4)

        args = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile, "--remote-debugging-pipe", "--hide-scrollbars",
                "--window-size=1000,900"] + list(extra_args)
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # the sandbox refuses to run as root
        args.append("about:blank")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, preexec_fn=wire_pipes, close_fds=False,
                                     env=env)
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        self.buffer = b""
        self.events = []
        self.next_id = 0
        self.session = None

    def close(self):
        try:
            self.call("Browser.close", session=False, timeout=5)
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.to_chrome)
        os.close(self.from_chrome)

    def _read_message(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.time()
            if left <= 0 or not select.select([self.from_chrome], [], [], left)[0]:
                raise AssertionError("Chromium did not answer in time")
            chunk = os.read(self.from_chrome, 1 << 20)
            if not chunk:
                raise AssertionError("Chromium closed its pipe")
            self.buffer += chunk
        message, _, self.buffer = self.buffer.partition(b"\0")
        return json.loads(message)

    def call(self, method, params=None, session=True, timeout=20):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.to_chrome, json.dumps(message).encode() + b"\0")
        deadline = time.time() + timeout
        while True:
            reply = self._read_message(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise AssertionError("%s failed: %r" % (method, reply["error"]))
                return reply.get("result", {})
            self.events.append(reply)

    def wait_event(self, method, timeout=20):
        deadline = time.time() + timeout
        while True:
            for i, e in enumerate(self.events):
                if e.get("method") == method:
                    del self.events[i]
                    return e
            self.events.append(self._read_message(deadline))

    def open_page(self):
        target = self.call("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True},
                                 session=False)["sessionId"]
        self.call("Page.enable")
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": 1000, "height": 900, "deviceScaleFactor": 1, "mobile": False})

    def navigate(self, url):
        self.events = [e for e in self.events if e.get("method") != "Page.loadEventFired"]
        self.call("Page.navigate", {"url": url})
        self.wait_event("Page.loadEventFired")

    def reload(self):
        """What F5 does: the page again, its pictures by their cache rules."""
        self.events = [e for e in self.events if e.get("method") != "Page.loadEventFired"]
        self.call("Page.reload", {"ignoreCache": False})
        self.wait_event("Page.loadEventFired")

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                "returnByValue": True})
        if "exceptionDetails" in result:
            raise AssertionError("script failed: %r" % result["exceptionDetails"])
        return result["result"].get("value")

    def click(self, selector):
        """A real mouse click in the middle of the element; waits for the page
        that the click loads."""
        box = self.evaluate("(() => { const r = document.querySelector(%s).getBoundingClientRect();"
                            " return [r.left + r.width / 2, r.top + r.height / 2]; })()" % json.dumps(selector))
        self.events = [e for e in self.events if e.get("method") != "Page.loadEventFired"]
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", {"type": kind, "x": box[0], "y": box[1],
                                                   "button": "left", "clickCount": 1})
        self.wait_event("Page.loadEventFired")

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))


def solid_png(width, height, rgb):
    """A PNG of one colour, written with the standard library."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def png_pixel(data, x, y):
    """The (r, g, b) at x, y of an 8-bit RGB or RGBA PNG without interlace."""
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour in (2, 6) and interlace == 0, (depth, colour, interlace)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    step = 3 if colour == 2 else 4
    stride = width * step
    raw = zlib.decompress(idat)
    previous = bytearray(stride)
    for row in range(y + 1):
        kind, line = raw[row * (stride + 1)], bytearray(raw[row * (stride + 1) + 1:(row + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - step] if i >= step else 0
            up, corner = previous[i], previous[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        previous = line
    return tuple(previous[x * step:x * step + 3])


# Reads each row's name and size in bytes, back from the shown text.
ROWS_SCRIPT = """(() => Array.from(document.querySelectorAll('tr.tr_item')).map(tr => {
  const size = tr.querySelector('.td_size').textContent.trim();
  const m = /^([0-9.]+)([kMG]?)$/.exec(size);
  const scale = {'': 1, 'k': 1024, 'M': 1048576, 'G': 1073741824};
  return [tr.querySelector('.td_name').textContent, m ? parseFloat(m[1]) * scale[m[2]] : null];
}))()"""

# For every picture class: the computed background image, and whether that
# image loads and decodes, with its size.
PICTURES_SCRIPT = """(async () => {
  const probe = async (classes) => {
    const div = document.createElement('div');
    div.className = classes;
    document.body.appendChild(div);
    const image = getComputedStyle(div).backgroundImage;
    div.remove();
    const m = /^url\\("?(.*?)"?\\)$/.exec(image);
    if (!m) return {classes, image, loaded: false};
    const img = new Image();
    img.src = m[1];
    try { await img.decode(); } catch (e) { return {classes, image: image.slice(0, 40), loaded: false}; }
    return {classes, loaded: true, width: img.naturalWidth, height: img.naturalHeight, url: m[1]};
  };
  const out = [];
  for (const c of %s) out.push(await probe(c));
  return out;
})()"""


class LauncherAndChromium:
    """For a class of tests: the launcher serving cls.root and a headless
    Chromium with a profile of its own; the class's setUpClass makes the
    folder and the launcher, then calls start_chromium. Both folders go
    after the class."""

    @classmethod
    def start_chromium(cls, profile_prefix):
        cls.profile = tempfile.mkdtemp(prefix=profile_prefix)
        cls.chrome = DevTools(cls.profile)
        cls.base = "http://127.0.0.1:%d/" % cls.launcher.port

    @classmethod
    def tearDownClass(cls):
        cls.chrome.close()
        try:
            cls.launcher.stop()  # fails on a sanitizer report
        finally:
            shutil.rmtree(cls.root, True)
            shutil.rmtree(cls.profile, True)


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
class ListingInChromium(LauncherAndChromium, unittest.TestCase):
    slow = True
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="qvbrowser-")
        for name, size in FILES:
            with open(os.path.join(cls.root, name), "wb") as f:
                f.truncate(size)
        os.mkdir(os.path.join(cls.root, "sub"))
        write_file(os.path.join(cls.root, "sub", "inner.txt"), b"x")
        cls.launcher = qvtest.Launcher(cls.root)
        cls.port = cls.launcher.port
        # The launcher sets its listing order right after its report.
        qvtest.wait_for(lambda: b'<div class="sort sort_dn"></div></th><th class="th_size">' in
                        qvtest.raw_request(cls.port, b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"), timeout=5)
        cls.start_chromium("qvbrowser-profile-")
        cls.chrome.open_page()

    def test_1_sheet_bar_and_screenshot(self):
        self.chrome.navigate(self.base)
        width = self.chrome.evaluate("document.querySelector('.pageinner').getBoundingClientRect().width")
        self.assertEqual(width, 728)
        bar = self.chrome.evaluate("getComputedStyle(document.querySelector('.head2')).backgroundColor")
        self.assertEqual(bar, "rgb(50, 61, 65)")
        page = self.chrome.evaluate("getComputedStyle(document.body).backgroundColor")
        self.assertEqual(page, "rgb(247, 247, 247)")
        highlighted = self.chrome.evaluate(
            "getComputedStyle(document.querySelector('.hilight td a')).fontWeight")
        self.assertEqual(highlighted, "700")
        artefacts = os.path.join(qvtest.BUILD_DIR, "artefacts")
        os.makedirs(artefacts, exist_ok=True)
        self.chrome.screenshot(os.path.join(artefacts, "listing.png"))

    def test_2_every_picture_loads(self):
        self.chrome.navigate(self.base)
        probes = ["icon"] + ["icon ico_" + c for c in ICON_CLASSES] + ["home", "sort sort_dn", "sort sort_up"]
        results = self.chrome.evaluate(PICTURES_SCRIPT % json.dumps(probes))
        sizes = {r["classes"]: (r.get("width"), r.get("height")) for r in results}
        for r in results:
            self.assertTrue(r["loaded"], r)
        for c in probes:
            want = (24, 24) if c == "home" else (10, 6) if c.startswith("sort") else (16, 16)
            self.assertEqual(sizes[c], want, c)
        # .ico_def shows the default picture of .icon; every other kind its own
        urls = {r["classes"]: r["url"] for r in results}
        self.assertEqual(urls["icon ico_def"], urls["icon"])
        own = [urls["icon ico_" + c] for c in ICON_CLASSES if c != "def"]
        self.assertEqual(len(set(own + [urls["icon"]])), len(own) + 1)
        # and the rows of the page show them
        row_images = self.chrome.evaluate(
            "Array.from(document.querySelectorAll('td.td_icon .icon')).map(d => getComputedStyle(d).backgroundImage)")
        self.assertEqual(len(row_images), len(FILES) + 1)
        for image in row_images:
            self.assertTrue(image.startswith('url("data:image/png;base64,'), image[:60])
        no_picture = self.chrome.evaluate(
            "(() => { const d = document.createElement('div'); d.className = 'sort';"
            " document.body.appendChild(d); const i = getComputedStyle(d).backgroundImage; d.remove(); return i; })()")
        self.assertEqual(no_picture, "none")

    def test_3_clicking_size_twice_sorts_up_then_down(self):
        self.chrome.navigate(self.base)
        self.chrome.click(".th_size a")
        self.assertEqual(self.chrome.evaluate("location.search"), "?sort=size&order=asc")
        rows = self.chrome.evaluate(ROWS_SCRIPT)
        self.assertEqual(rows[0][0], "sub")  # folders stay first
        sizes = [size for _, size in rows[1:]]
        self.assertEqual(sizes, sorted(sizes), rows)
        self.assertEqual(self.chrome.evaluate("document.querySelectorAll('.th_size .sort_dn').length"), 1)
        self.chrome.click(".th_size a")
        rows = self.chrome.evaluate(ROWS_SCRIPT)
        self.assertEqual(rows[0][0], "sub")
        sizes = [size for _, size in rows[1:]]
        self.assertEqual(sizes, sorted(sizes, reverse=True), rows)
        self.assertEqual(self.chrome.evaluate("document.querySelectorAll('.th_size .sort_up').length"), 1)
        self.assertEqual(len(sizes), len(FILES))
        # The address names the direction, so a reload keeps it.
        self.assertEqual(self.chrome.evaluate("location.search"), "?sort=size&order=desc")
        self.chrome.navigate(self.base + "?sort=size&order=desc")
        rows = self.chrome.evaluate(ROWS_SCRIPT)
        self.assertEqual([size for _, size in rows[1:]], sorted(sizes, reverse=True), rows)


# Where the listing's columns are in the window, and whether the page is
# wider than the window (which would mean scrolling sideways).
PHONE_LAYOUT_SCRIPT = """(() => {
  const box = s => { const e = document.querySelector(s); const r = e.getBoundingClientRect();
                     return {shown: getComputedStyle(e).display !== 'none', left: r.left, right: r.right}; };
  const rights = Array.from(document.querySelectorAll('td.td_date, td.td_size, td.td_name'))
                      .map(e => e.getBoundingClientRect().right);
  return {inner: window.innerWidth, scroll: document.documentElement.scrollWidth,
          name: box('.th_name'), type: box('.th_type'), size: box('.th_size'), date: box('.th_date'),
          rightmost: Math.max(...rights)};
})()"""


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
class PhoneViewInChromium(unittest.TestCase):
    """The listing in a 390-pixel phone view: it follows the device width and
    shows Name, Size and Date without scrolling sideways."""

    def setUp(self):
        self.root = temp_dir(self)
        write_file(os.path.join(self.root, "a-rather-long-file-name-that-must-wrap-somewhere-on-a-phone.html"), b"x")
        write_file(os.path.join(self.root, "big.bin"), b"")
        os.truncate(os.path.join(self.root, "big.bin"), 5 * 1024 * 1024)
        os.mkdir(os.path.join(self.root, "folder"))
        launcher = qvtest.start_launcher(self, self.root)
        self.url = "http://127.0.0.1:%d/" % launcher.port
        self.chrome = DevTools(temp_dir(self))
        self.addCleanup(self.chrome.close)
        self.chrome.open_page()

    def layout(self, width, mobile):
        self.chrome.call("Emulation.setDeviceMetricsOverride",
                         {"width": width, "height": 844, "deviceScaleFactor": 3 if mobile else 1,
                          "mobile": mobile})
        self.chrome.navigate(self.url)
        return self.chrome.evaluate(PHONE_LAYOUT_SCRIPT)

    def test_columns_fit_a_phone_and_the_desktop_keeps_its_sheet(self):
        phone = self.layout(390, True)
        self.assertEqual(phone["inner"], 390)
        self.assertLessEqual(phone["scroll"], 390, phone)
        for column in ("name", "size", "date"):
            self.assertTrue(phone[column]["shown"], phone)
            self.assertGreaterEqual(phone[column]["left"], 0, phone)
            self.assertLessEqual(phone[column]["right"], 390, phone)
        self.assertFalse(phone["type"]["shown"], phone)
        self.assertLessEqual(phone["rightmost"], 390, phone)
        desktop = self.layout(1000, False)
        self.assertTrue(desktop["type"]["shown"], desktop)
        width = self.chrome.evaluate("document.querySelector('.pageinner').getBoundingClientRect().width")
        self.assertEqual(width, 728)


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
@unittest.skipUnless(qvtest.SERVER, "QV_SERVER is not set")
class EditedPictureInChromium(unittest.TestCase):
    """An author replaces a picture and presses F5: the page shows the new one,
    although the old one is months old (which a browser would otherwise take
    as fresh for days)."""

    RED, BLUE = (220, 20, 20), (20, 20, 220)

    def setUp(self):
        self.root = temp_dir(self)
        write_file(os.path.join(self.root, "page.html"),
                   b'<html><body style="margin:0;background:#fff">'
                   b'<img src="pic.png" width="40" height="40"></body></html>')
        self.picture = os.path.join(self.root, "pic.png")
        write_file(self.picture, solid_png(40, 40, self.RED))
        months_ago = time.time() - 200 * 86400
        os.utime(self.picture, (months_ago, months_ago))
        launcher = qvtest.start_launcher(self, self.root)
        self.url = "http://127.0.0.1:%d/page.html" % launcher.port
        profile = temp_dir(self)
        self.chrome = DevTools(profile)
        self.addCleanup(self.chrome.close)
        self.chrome.open_page()

    def shown_colour(self):
        self.chrome.evaluate("Promise.all(Array.from(document.images).map(i => i.decode()))")
        data = self.chrome.call("Page.captureScreenshot",
                                {"format": "png", "clip": {"x": 0, "y": 0, "width": 40, "height": 40,
                                                           "scale": 1}})["data"]
        return png_pixel(base64.b64decode(data), 20, 20)

    def assert_near(self, colour, want):
        self.assertTrue(all(abs(a - b) <= 8 for a, b in zip(colour, want)), (colour, want))

    def test_reload_shows_the_replaced_picture(self):
        self.chrome.navigate(self.url)
        self.assert_near(self.shown_colour(), self.RED)
        self.chrome.reload()
        self.assert_near(self.shown_colour(), self.RED)
        write_file(self.picture, solid_png(40, 40, self.BLUE))
        self.chrome.reload()
        self.assert_near(self.shown_colour(), self.BLUE)


if __name__ == "__main__":
    qvtest.main()
