"""Web applications as headless Chromium sees them: a cross-origin fetch
with a JSON body and a header of the page's own, from a page of a second
server on another port (both on 127.0.0.1); cross-origin isolation; a
Content-Security-Policy given as an extra header. Skipped when Chromium is
not installed."""

import json
import os
import unittest

import qvtest
from qvtest import start_launcher, temp_dir, write_file
from test_browser import CHROMIUM, DevTools

PAGE = (b"<!DOCTYPE html><html><head><title>start</title></head><body>"
        b"<script>document.title = 'inline script ran';</script></body></html>")

# The page's own fetch: its status and body, or the error a blocked one gives.
FETCH = """(async () => {
  try {
    const r = await fetch(%s, %s);
    return {status: r.status, body: await r.text()};
  } catch (e) {
    return {error: String(e)};
  }
})()"""

POST_JSON = {"method": "POST", "headers": {"Content-Type": "application/json", "X-Custom-Test": "42"},
             "body": json.dumps({"answer": 42})}


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
class WebAppsInChromium(unittest.TestCase):
    def setUp(self):
        self.root = temp_dir(self)
        write_file(os.path.join(self.root, "page.html"), PAGE)
        write_file(os.path.join(self.root, "api", "answer.json"), b'{"from": "the other server"}')
        self.chrome = DevTools(temp_dir(self))
        self.addCleanup(self.chrome.close)
        self.chrome.open_page()

    def serve(self, *args):
        return "http://127.0.0.1:%d" % start_launcher(self, self.root, "-port=127.0.0.1:0", *args).port

    def fetch_from_page(self, url, init):
        return self.chrome.evaluate(FETCH % (json.dumps(url), json.dumps(init)))

    def test_cross_origin_fetch_with_json_and_a_header(self):
        page_server, api_server = self.serve(), self.serve()
        self.chrome.navigate(page_server + "/page.html")
        got = self.fetch_from_page(api_server + "/api/answer.json", POST_JSON)
        self.assertEqual(got, {"status": 200, "body": '{"from": "the other server"}'})
        got = self.fetch_from_page(api_server + "/api/missing.json", POST_JSON)
        self.assertEqual(got.get("status"), 404, got)
        got = self.fetch_from_page(api_server + "/api/missing.json", {})
        self.assertEqual(got.get("status"), 404, got)

    def test_without_cors_the_browser_blocks_it(self):
        page_server, api_server = self.serve(), self.serve("-cors=false")
        self.chrome.navigate(page_server + "/page.html")
        got = self.fetch_from_page(api_server + "/api/answer.json", POST_JSON)
        self.assertIn("error", got)

    def test_isolation_gives_shared_memory(self):
        self.chrome.navigate(self.serve("-isolate=on") + "/page.html")
        self.assertIs(self.chrome.evaluate("crossOriginIsolated"), True)
        self.assertEqual(self.chrome.evaluate("new SharedArrayBuffer(1024).byteLength"), 1024)
        self.chrome.navigate(self.serve() + "/page.html")
        self.assertIs(self.chrome.evaluate("crossOriginIsolated"), False)

    def test_content_security_policy_stops_inline_script(self):
        self.chrome.navigate(self.serve("-header=Content-Security-Policy: script-src 'none'") + "/page.html")
        self.assertEqual(self.chrome.evaluate("document.title"), "start")
        self.chrome.navigate(self.serve() + "/page.html")
        self.assertEqual(self.chrome.evaluate("document.title"), "inline script ran")


if __name__ == "__main__":
    qvtest.main()
