"""What the three browser engines make of what the server sends: UTF-8 text
files must read as their authors wrote them, and a picture saved twice
within one second, at the same size, must show its second version after a
reload. Chromium is driven over DevTools; Firefox and WebKitGTK open a page
that reports what they read back to the server, which the access log
records. Each browser is skipped when it is not installed."""

import glob
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.parse

import qvtest
from qvtest import write_file
from test_browser import CHROMIUM, DevTools
from test_live_reload import FIREFOX, FIREFOX_PREFS

# The check page may open windows; files that Firefox saves rather than
# shows go to the test's own folder.
FIREFOX_SAVES = """user_pref("dom.disable_open_during_load", false);
user_pref("browser.download.folderList", 2);
user_pref("browser.download.dir", "%s");
user_pref("browser.download.useDownloadDir", true);
user_pref("browser.download.always_ask_before_handling_new_types", false);
"""
UNSHARE, IP = shutil.which("unshare"), shutil.which("ip")
XVFB_RUN = shutil.which("xvfb-run")
MINIBROWSER = (sorted(glob.glob("/usr/lib/*/webkit2gtk-4.*/MiniBrowser")) or [None])[-1]

# Accents, CJK and an emoji outside the BMP: each is mojibake when a browser
# falls back to its legacy single-byte guess.
TEXTS = {
    "notes.txt": "Caf\u00e9 cr\u00e8me \u2014 \u4e2d\u6587 \U0001F600\nsecond line: na\u00efve\n",
    "readme.md": "# R\u00e9sum\u00e9\n\n* \u4e2d\u6587\u6587\u672c\n* smile \U0001F642\n",
    "table.csv": "name,city\nRen\u00e9,\u5317\u4eac\n\U0001F680,S\u00e3o Paulo\n",
}
RED, GREEN = "ff0000", "00ff00"
REPORT_AND_RELOAD = (b'function report(hex) { fetch("/report/svg/" + n + "/" + hex).then(function () {'
                     b'  if (n >= 3) return;'
                     b'  (function wait() { fetch("/go", {cache: "no-store"}).then(function (r) {'
                     b'    if (r.ok) location.reload(); else setTimeout(wait, 150); }); })(); }); }')
# The same bytes but for the colour, so both saves have the same size.
# Opened alone, it reports its colour, waits for the test's go and reloads,
# as a person does after saving.
SVG = (b'<svg xmlns="http://www.w3.org/2000/svg" width="120" height="120">'
       b'<rect id="r" width="120" height="120" fill="#%s"/><script><![CDATA[' + REPORT_AND_RELOAD +
       b'var n = +(sessionStorage.getItem("n") || 0) + 1; sessionStorage.setItem("n", n);'
       b'report(document.getElementById("r").getAttribute("fill").slice(1));'
       b']]></script></svg>\n')
# The same, for the picture shown in a page: WebKit fetches a document
# opened alone whole again on reload, but asks whether a page's pictures
# changed, which is where the entity tag decides. (Firefox keeps a page's
# pictures by its own freshness guess instead, so it opens the picture alone.)
PICTURE_PAGE = (b'<!DOCTYPE html><body><img id="i" src="pic.svg"><canvas id="c" width="120" height="120">'
                b'</canvas><script>' + REPORT_AND_RELOAD +
                b'var n = +(sessionStorage.getItem("n") || 0) + 1; sessionStorage.setItem("n", n);'
                b'document.getElementById("i").onload = function () {'
                b'  var c = document.getElementById("c").getContext("2d");'
                b'  c.drawImage(this, 0, 0); var p = c.getImageData(60, 60, 1, 1).data, hex = "";'
                b'  for (var k = 0; k < 3; k++) hex += (256 + p[k]).toString(16).slice(1);'
                b'  report(hex); };'
                b'</script></body></html>\n')
# Opens each text in a window of its own, reports the window's text
# (encoded twice, since the access log shows the path decoded once), then
# goes on to the picture. Not in a frame: a frame of the same origin would
# take this page's encoding and hide what the server said. A text that the
# browser saves instead of showing never loads: that is reported too, and
# the test reads the saved file.
CHECK_PAGE = ('<!DOCTYPE html><meta charset="utf-8"><body><script>'
              'var names = %s;'
              'function next(i) {'
              '  if (i == names.length) { location.href = %s; return; }'
              '  var w = window.open(names[i], "_blank"), tries = 0;'
              '  function report(kind, t) { w.close();'
              '    fetch("/report/" + kind + "/" + names[i] + "/" + encodeURIComponent(encodeURIComponent(t)))'
              '      .then(function () { next(i + 1); }); }'
              '  (function poll() { var d = null;'
              '    try { d = w.document; } catch (e) {}'
              '    if (d && d.URL.endsWith(names[i]) && d.readyState == "complete" && d.body)'
              '      report("text", d.body.textContent);'
              '    else if (++tries > 50) report("saved", "-");'
              '    else setTimeout(poll, 100); })(); }'
              'next(0);</script></body></html>\n')


def fill_files(root, names=sorted(TEXTS), picture="pic.svg"):
    """The texts, the picture and a check page that opens the named texts,
    then the picture (pic.svg alone or pic.html)."""
    for name, text in TEXTS.items():
        write_file(os.path.join(root, name), text.encode("utf-8"))
    page = CHECK_PAGE % (json.dumps(names), json.dumps(picture))
    write_file(os.path.join(root, "check.html"), page.encode("utf-8"))
    write_file(os.path.join(root, "pic.html"), PICTURE_PAGE)
    save_picture(root, RED, 0.1)


def save_picture(root, colour, fraction):
    """Writes pic.svg with a modification time at `fraction` of the second
    of its last save (or of one a little while ago), as two saves within the
    same second would leave it."""
    path = os.path.join(root, "pic.svg")
    second = os.stat(path).st_mtime_ns // 1000000000 if os.path.exists(path) else int(time.time()) - 30
    write_file(path, SVG % colour.encode())
    stamp = second * 1000000000 + int(fraction * 1000000000)
    os.utime(path, ns=(stamp, stamp))


def saved_text(downloads, name):
    """The text of a file the browser saved, once it is there whole (None
    when it neither showed nor saved it)."""
    path = os.path.join(downloads, name)
    size = len(TEXTS[name].encode("utf-8"))
    qvtest.wait_for(lambda: os.path.exists(path) and os.path.getsize(path) == size, timeout=20, step=0.2)
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def chromium_text(dev, url, downloads, name):
    """What the tab shows of url, or what Chromium saved when it downloads
    the type instead of showing it."""
    wanted = ("Page.loadEventFired", "Browser.downloadWillBegin")
    dev.events = [e for e in dev.events if e.get("method") not in wanted]
    dev.call("Page.navigate", {"url": url})
    deadline = time.time() + 20
    while True:
        for e in dev.events:
            if e.get("method") == "Page.loadEventFired":
                return dev.evaluate("document.body ? document.body.textContent : ''")
            if e.get("method") == "Browser.downloadWillBegin":
                return saved_text(downloads, name)
        dev.events.append(dev._read_message(deadline))


class TextAndSavesInChromium(unittest.TestCase):
    def setUp(self):
        if not CHROMIUM:
            self.skipTest("chromium is not installed")
        self.root, scratch = qvtest.temp_dir(self), qvtest.temp_dir(self)
        fill_files(self.root)
        self.base = "http://127.0.0.1:%d/" % qvtest.start_launcher(self, self.root).port
        self.downloads = os.path.join(scratch, "downloads")
        self.dev = DevTools(os.path.join(scratch, "profile"))
        self.addCleanup(self.dev.close)
        self.dev.call("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": self.downloads,
                                                      "eventsEnabled": True}, session=False)
        self.dev.open_page()

    def test_utf8_texts_read_right(self):
        for name, text in sorted(TEXTS.items()):
            self.assertEqual(chromium_text(self.dev, self.base + name, self.downloads, name), text, name)

    def test_a_same_size_save_within_one_second_shows_after_reload(self):
        fill = "document.getElementById('r').getAttribute('fill')"
        self.dev.navigate(self.base + "pic.svg")
        self.assertEqual(self.dev.evaluate(fill), "#" + RED)
        save_picture(self.root, GREEN, 0.6)
        self.dev.reload()
        self.assertEqual(self.dev.evaluate(fill), "#" + GREEN)


class BrowserInNamespace:
    """The engine host and a browser in a network namespace of their own with
    loopback only, so the browser reaches nothing else; the browser opens
    check.html and the test reads what it reports from the access log."""

    PORT = 8765

    def __init__(self, test, root, browser_command):
        scratch = qvtest.temp_dir(test)
        self.log = os.path.join(scratch, "access.log")
        self.downloads = os.path.join(scratch, "Downloads")
        script = ("ip link set lo up && (sleep 120 | '%s' document_root='%s' listening_ports=127.0.0.1:%d "
                  "access_log_file='%s' >/dev/null) & sleep 0.5; HOME='%s' %s >/dev/null 2>&1; wait"
                  % (qvtest.ENGINE_HOST, root, self.PORT, self.log, scratch,
                     browser_command(scratch, "http://127.0.0.1:%d/check.html" % self.PORT)))
        namespace = [UNSHARE, "-n"] if os.geteuid() == 0 else [UNSHARE, "-rn"]
        self.proc = subprocess.Popen(namespace + ["sh", "-c", script], start_new_session=True,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        test.addCleanup(self.end)

    def end(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.proc.wait(timeout=20)

    def reports(self, kind):
        """{name: what was reported} for the reports of one kind so far."""
        try:
            with open(self.log, "rb") as f:
                text = f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return {}
        found = re.findall(r'"GET /report/%s/([^/ ]+)/(\S*) HTTP' % kind, text)
        return {name: urllib.parse.unquote(value) for name, value in found}


def check_texts(test, browser_command):
    root = qvtest.temp_dir(test)
    fill_files(root)
    browser = BrowserInNamespace(test, root, browser_command)

    def got():
        shown = browser.reports("text")
        shown.update((name, saved_text(browser.downloads, name)) for name in browser.reports("saved"))
        return shown
    done = lambda: len(browser.reports("text")) + len(browser.reports("saved")) == len(TEXTS)
    test.assertTrue(qvtest.wait_for(done, timeout=90, step=0.3), got())
    test.assertEqual(got(), TEXTS)


def check_reload(test, browser_command, picture):
    root = qvtest.temp_dir(test)
    fill_files(root, [], picture)
    browser = BrowserInNamespace(test, root, browser_command)
    test.assertTrue(qvtest.wait_for(lambda: "1" in browser.reports("svg"), timeout=60, step=0.2))
    test.assertEqual(browser.reports("svg")["1"], RED)
    save_picture(root, GREEN, 0.6)
    write_file(os.path.join(root, "go"), b"go")
    test.assertTrue(qvtest.wait_for(lambda: "2" in browser.reports("svg"), timeout=30, step=0.2))
    test.assertEqual(browser.reports("svg")["2"], GREEN)


def firefox(scratch, url):
    profile = os.path.join(scratch, "profile")
    os.mkdir(profile)
    write_file(os.path.join(profile, "user.js"), FIREFOX_PREFS + FIREFOX_SAVES % os.path.join(scratch, "Downloads"))
    return "'%s' --headless --no-remote --profile '%s' '%s'" % (FIREFOX, profile, url)


def minibrowser(scratch, url):
    return "'%s' -a '%s' --javascript-can-open-windows-automatically=true '%s'" % (XVFB_RUN, MINIBROWSER, url)


@unittest.skipUnless(FIREFOX and UNSHARE and IP, "firefox-esr, unshare or ip is not installed")
class TextAndSavesInFirefox(unittest.TestCase):
    slow = True
    def test_utf8_texts_read_right(self):
        check_texts(self, firefox)

    def test_a_same_size_save_within_one_second_shows_after_reload(self):
        check_reload(self, firefox, "pic.svg")


@unittest.skipUnless(MINIBROWSER and XVFB_RUN and UNSHARE and IP,
                     "WebKitGTK's MiniBrowser, xvfb-run, unshare or ip is not installed")
class TextAndSavesInWebKit(unittest.TestCase):
    def test_utf8_texts_read_right(self):
        check_texts(self, minibrowser)

    def test_a_same_size_save_within_one_second_shows_after_reload(self):
        check_reload(self, minibrowser, "pic.html")


if __name__ == "__main__":
    qvtest.main()
