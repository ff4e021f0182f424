#!/usr/bin/env python3
"""Save to visible: how long after a file is written its change shows in a
page that live reload keeps, in headless Chromium on the same computer. A
stylesheet's change is seen when the page's computed colour changes (the
sheet is swapped), a page's when the reloaded page's load event fires.

Each binary given serves its own copy of a small site with -reload=on; the
rounds alternate between them, and the medians are printed side by side.

  python3 bench/save_to_visible.py [--rounds 20] NAME=BINARY [NAME=BINARY ...]

Loopback only; every server and the browser end with the run."""

import argparse
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))

import qvtest  # noqa: E402
from test_browser import CHROMIUM, DevTools  # noqa: E402

PAGE = (b'<!DOCTYPE html><html><head><link rel="stylesheet" href="style.css">'
        b'<script>addEventListener("load", () => { window.loadedAt = performance.timeOrigin + performance.now(); });'
        b'</script></head><body><p id="p">%d</p></body></html>')
SHEET = b"#p { color: rgb(%d, 0, 0); }"
# Polls the computed colour on every frame and notes when it first differs.
WATCH_COLOUR = """
window.colourAt = 0;
(function () {
  const p = document.getElementById('p');
  const first = getComputedStyle(p).color;
  function look() {
    if (getComputedStyle(p).color !== first) { window.colourAt = performance.timeOrigin + performance.now(); return; }
    requestAnimationFrame(look);
  }
  requestAnimationFrame(look);
})();
"""


def wait_value(chrome, expression, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            value = chrome.evaluate(expression)
        except AssertionError:
            value = None  # between two loads
        if value:
            return value
        time.sleep(0.005)
    return None


def wait_stream(chrome):
    return wait_value(chrome, "window.qorvextestingserverReload && "
                              "window.qorvextestingserverReload.readyState === 1")


class Site:
    def __init__(self, name, binary):
        self.name = name
        self.root = tempfile.mkdtemp(prefix="qvsave-")
        self.count = 0
        qvtest.write_file(os.path.join(self.root, "index.html"), PAGE % 0)
        qvtest.write_file(os.path.join(self.root, "style.css"), SHEET % 10)
        os.environ["QV_SERVER"] = binary
        qvtest.SERVER = binary
        self.launcher = qvtest.Launcher(self.root, "-qr=off", "-reload=on")
        self.url = "http://127.0.0.1:%d/index.html" % self.launcher.port
        self.sheet_ms, self.page_ms = [], []

    def write(self, name, data):
        qvtest.write_file(os.path.join(self.root, name), data)

    def measure_sheet(self, chrome):
        chrome.navigate(self.url)
        wait_stream(chrome)
        time.sleep(0.3)  # the page's own requests are done
        chrome.evaluate(WATCH_COLOUR)
        self.count += 1
        written = time.time() * 1000
        self.write("style.css", SHEET % (10 + self.count % 200))
        shown = wait_value(chrome, "window.colourAt")
        if shown:
            self.sheet_ms.append(shown - written)

    def measure_page(self, chrome):
        chrome.navigate(self.url)
        wait_stream(chrome)
        time.sleep(0.3)
        chrome.evaluate("window.loadedAt = 0")
        self.count += 1
        written = time.time() * 1000
        self.write("index.html", PAGE % self.count)
        shown = wait_value(chrome, "window.loadedAt")
        if shown:
            self.page_ms.append(shown - written)

    def stop(self):
        self.launcher.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("servers", nargs="+", help="NAME=BINARY")
    args = parser.parse_args()
    if not CHROMIUM:
        sys.exit("save_to_visible: chromium is not installed")
    profile = tempfile.mkdtemp(prefix="qvsave-profile-")
    chrome = DevTools(profile)
    chrome.open_page()
    sites = [Site(*item.split("=", 1)) for item in args.servers]
    try:
        for _ in range(args.rounds):
            for site in sites:
                site.measure_sheet(chrome)
                site.measure_page(chrome)
    finally:
        chrome.close()
        for site in sites:
            site.stop()
    print("| server | stylesheet, ms (median) | page, ms (median) | rounds |")
    print("|---|---|---|---|")
    for site in sites:
        sheet = statistics.median(site.sheet_ms) if site.sheet_ms else float("nan")
        page = statistics.median(site.page_ms) if site.page_ms else float("nan")
        print("| %s | %.1f | %.1f | %d |" % (site.name, sheet, page, min(len(site.sheet_ms), len(site.page_ms))))


if __name__ == "__main__":
    main()
