#!/usr/bin/env python3
"""Page loads as a phone on Wi-Fi sees them: headless Chromium loads two
sites cold (a browser context of its own for every load, so no connection,
session or cache is reused) from this server and from its peers, with the
browser and the servers in network namespaces of their own, joined by a
link that adds a round trip of 0, 20 or 50 ms (vde_switch and wirefilter:
the kernel here has no netem).

- the module app: an unbundled app of 300 ES modules, 20 stylesheets, 40
  pictures and a 2 MiB JSON file that the app fetches before it is done;
- the small site: a page with 4 stylesheets, 10 scripts and 10 pictures.

Measured: the load event, and for the module app the moment its last
module has run and its JSON is in ("modules evaluated"); medians of the
interleaved rounds. Servers: this program over HTTP and with -cert=auto,
nginx over HTTP and over TLS with HTTP/2, caddy with its internal HTTPS
(HTTP/2), whichever are installed.

  sudo python3 bench/page_load.py --binary build-bench/qorvextestingserver \\
      [--rounds 3] [--rtt 0,20,50] [--servers NAME,...]

Needs root (namespaces), iproute2, vde-switch, vde-wirefilter, chromium;
nginx-light and caddy for the peers. Every namespace, server and browser
is removed when the run ends; the traffic never leaves the namespaces."""

import argparse
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))

import test_browser  # noqa: E402
from test_browser import DevTools, solid_png  # noqa: E402

SERVER_NS, CLIENT_NS, LINK_NS = "qvpl-srv", "qvpl-cli", "qvpl-mid"
SERVER_IP, CLIENT_IP = "10.77.0.1", "10.77.0.2"
PORTS = {"qorvex-http": 18401, "qorvex-https": 18402, "nginx-http": 18403, "nginx-h2": 18404,
         "caddy-h2": 18405}


def run(*args, ns=None, check=True):
    argv = (["ip", "netns", "exec", ns] if ns else []) + list(args)
    return subprocess.run(argv, check=check, stdin=subprocess.DEVNULL, capture_output=True)


class DelayedLink:
    """Two namespaces joined through a third that holds the delay: each
    side's veth ends on a bridge with a tap there, and wirefilter carries
    frames between the two taps, delayed each way by half the round trip."""

    def __init__(self, work):
        self.work = work
        self.filter = None
        for ns in (LINK_NS, SERVER_NS, CLIENT_NS):
            run("ip", "netns", "del", ns, check=False)
            run("ip", "netns", "add", ns)
        run("ip", "link", "add", "cli0", "netns", CLIENT_NS, "type", "veth", "peer", "name", "cli1",
            "netns", LINK_NS)
        run("ip", "link", "add", "srv0", "netns", SERVER_NS, "type", "veth", "peer", "name", "srv1",
            "netns", LINK_NS)
        for tap, bridge, veth in (("tA", "brA", "cli1"), ("tB", "brB", "srv1")):
            run("ip", "tuntap", "add", tap, "mode", "tap", ns=LINK_NS)
            run("ip", "link", "add", bridge, "type", "bridge", ns=LINK_NS)
            run("ip", "link", "set", veth, "master", bridge, ns=LINK_NS)
            run("ip", "link", "set", tap, "master", bridge, ns=LINK_NS)
            for dev in (veth, tap, bridge):
                run("ip", "link", "set", dev, "up", ns=LINK_NS)
        for ns, dev, ip in ((CLIENT_NS, "cli0", CLIENT_IP), (SERVER_NS, "srv0", SERVER_IP)):
            run("ip", "addr", "add", ip + "/24", "dev", dev, ns=ns)
            run("ip", "link", "set", dev, "up", ns=ns)
            run("ip", "link", "set", "lo", "up", ns=ns)
        self.sock = os.path.join(work, "switch")
        with open(os.path.join(work, "switch.log"), "w") as log:
            subprocess.run(["ip", "netns", "exec", LINK_NS, "vde_switch", "--daemon", "--hub", "--tap", "tA",
                            "--sock", self.sock, "--pidfile", os.path.join(work, "switch.pid")],
                           stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True)
        time.sleep(0.5)

    def set_rtt(self, ms):
        self._stop_filter()
        half = "%d" % (ms // 2)
        self.filter_log = open(os.path.join(self.work, "wirefilter.log"), "w")
        # wirefilter stops when its standard input ends: it gets a pipe that
        # stays open until the filter is stopped.
        self.filter = subprocess.Popen(["ip", "netns", "exec", LINK_NS, "wirefilter", "-v",
                                        self.sock + ":tap://tB", "-d", half],
                                       stdin=subprocess.PIPE, stdout=self.filter_log, stderr=self.filter_log,
                                       start_new_session=True)
        time.sleep(1.0)

    def _stop_filter(self):
        if self.filter:
            os.killpg(self.filter.pid, signal.SIGTERM)
            self.filter.wait()
            self.filter_log.close()
            self.filter = None

    def close(self):
        self._stop_filter()
        try:
            with open(os.path.join(self.work, "switch.pid")) as f:
                os.kill(int(f.read().strip()), signal.SIGTERM)
        except (OSError, ValueError):
            pass
        for ns in (CLIENT_NS, SERVER_NS, LINK_NS):
            run("ip", "netns", "del", ns, check=False)


# ---------------------------------------------------------------- the sites

def noise_png(seed):
    """A 64x64 picture that does not compress away (about 12 KiB)."""
    rng = random.Random(seed)
    data = solid_png(64, 64, (rng.randrange(256), 0, 0))
    return data[:-12] + bytes(rng.randrange(256) for _ in range(12000)) + data[-12:]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def make_module_app(root):
    """index.html -> main.js -> 20 groups -> 14 leaves each (300 modules)."""
    app = os.path.join(root, "app")
    groups = []
    for g in range(20):
        leaves = []
        for k in range(14):
            name = "m%02d_%02d" % (g, k)
            body = "export function %s(x) { return x + %d; }\n" % (name, g * 14 + k)
            body += "// %s\n" % ("padding " * 200)
            write(os.path.join(app, "modules", name + ".js"), body)
            leaves.append(name)
        imports = "".join('import { %s } from "./%s.js";\n' % (n, n) for n in leaves)
        write(os.path.join(app, "modules", "g%02d.js" % g),
              imports + "export const g%02d = [%s].reduce((a, f) => f(a), 0);\n" % (g, ", ".join(leaves)))
        groups.append("g%02d" % g)
    main = "".join('import { %s } from "./modules/%s.js";\n' % (n, n) for n in groups)
    main += ("const data = await (await fetch('data.json')).json();\n"
             "window.appDoneAt = performance.now();\n"
             "window.appResult = [%s].reduce((a, b) => a + b, 0) + data.items.length;\n" % ", ".join(groups))
    write(os.path.join(app, "main.js"), main)
    items = [{"id": i, "name": "item %d" % i, "tags": ["a", "b", "c"]} for i in range(40000)]
    text = json.dumps({"items": items})
    write(os.path.join(app, "data.json"), text + " " * max(0, (2 << 20) - len(text)))
    sheets = ""
    for s in range(20):
        write(os.path.join(app, "css", "s%02d.css" % s),
              "".join(".c%d_%d { color: #%06x; }\n" % (s, i, i * 997 % 0xffffff) for i in range(120)))
        sheets += '<link rel="stylesheet" href="css/s%02d.css">\n' % s
    pictures = ""
    for p in range(40):
        write(os.path.join(app, "img", "p%02d.png" % p), noise_png(p))
        pictures += '<img src="img/p%02d.png" width="64" height="64">\n' % p
    write(os.path.join(app, "index.html"),
          "<!DOCTYPE html><html><head><meta charset=utf-8>%s"
          '<script type="module" src="main.js"></script></head><body>%s</body></html>\n' % (sheets, pictures))


def make_small_site(root):
    site = os.path.join(root, "site")
    head, body = "", ""
    for s in range(4):
        write(os.path.join(site, "s%d.css" % s), "p.x%d { margin: %dpx; }\n" % (s, s) * 200)
        head += '<link rel="stylesheet" href="s%d.css">' % s
    for j in range(10):
        write(os.path.join(site, "j%d.js" % j), "window.j%d = %d;\n// %s\n" % (j, j, "x" * 3000))
        head += '<script defer src="j%d.js"></script>' % j
    for p in range(10):
        write(os.path.join(site, "p%d.png" % p), noise_png(100 + p))
        body += '<img src="p%d.png" width="64" height="64">' % p
    write(os.path.join(site, "index.html"),
          "<!DOCTYPE html><html><head><meta charset=utf-8>%s</head><body>%s</body></html>\n" % (head, body))


# ---------------------------------------------------------------- the servers

def self_signed(work):
    key, cert = os.path.join(work, "peer-key.pem"), os.path.join(work, "peer.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-subj", "/CN=" + SERVER_IP, "-addext", "subjectAltName=IP:" + SERVER_IP,
                    "-days", "2", "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


def start_in_server_ns(argv, work, name, env=None):
    log = open(os.path.join(work, name + ".log"), "w")
    proc = subprocess.Popen(["ip", "netns", "exec", SERVER_NS] + argv, stdin=subprocess.PIPE, stdout=log,
                            stderr=log, env=env, start_new_session=True)
    time.sleep(1.5)
    if proc.poll() is not None:
        raise SystemExit("page_load: %s did not start (see %s)" % (name, log.name))
    return proc


def start_qorvex(binary, root, work, tls):
    port = PORTS["qorvex-https" if tls else "qorvex-http"]
    env = dict(os.environ, XDG_CACHE_HOME=os.path.join(work, "cache"))
    argv = [binary, "-root=" + root, "-port=%s:%d" % (SERVER_IP, port), "-open=no", "-qr=off"]
    return start_in_server_ns(argv + (["-cert=auto"] if tls else []), work,
                              "qorvex-https" if tls else "qorvex-http", env)


def start_nginx(root, work):
    cert, key = self_signed(work)
    conf = os.path.join(work, "nginx.conf")
    write(conf, """
worker_processes auto;
pid %(work)s/nginx.pid;
error_log %(work)s/nginx-error.log;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  sendfile on; tcp_nopush on;
  client_body_temp_path %(work)s/nginx-body;
  server {
    listen %(ip)s:%(http)d;
    listen %(ip)s:%(h2)d ssl http2;
    ssl_certificate %(cert)s; ssl_certificate_key %(key)s;
    root %(root)s;
  }
}
""" % {"work": work, "ip": SERVER_IP, "http": PORTS["nginx-http"], "h2": PORTS["nginx-h2"], "cert": cert,
       "key": key, "root": root})
    return start_in_server_ns(["nginx", "-c", conf, "-g", "daemon off;"], work, "nginx")


def start_caddy(root, work):
    conf = os.path.join(work, "Caddyfile")
    write(conf, """{
  admin off
  auto_https disable_redirects
  skip_install_trust
  storage file_system %(work)s/caddy-data
}
https://%(ip)s:%(port)d {
  tls internal
  root * %(root)s
  file_server
}
""" % {"work": work, "ip": SERVER_IP, "port": PORTS["caddy-h2"], "root": root})
    env = dict(os.environ, HOME=work, XDG_DATA_HOME=os.path.join(work, "caddy-xdg"),
               XDG_CONFIG_HOME=os.path.join(work, "caddy-xdg"))
    return start_in_server_ns(["caddy", "run", "--config", conf, "--adapter", "caddyfile"], work, "caddy", env)


SERVERS = {
    "qorvex-http": ("http", lambda a, root, work: start_qorvex(a.binary, root, work, False)),
    "qorvex-https": ("https", lambda a, root, work: start_qorvex(a.binary, root, work, True)),
    "nginx-http": ("http", lambda a, root, work: start_nginx(root, work)),
    "nginx-h2": ("https", None),  # the same nginx as nginx-http
    "caddy-h2": ("https", lambda a, root, work: start_caddy(root, work)),
}


def stop(proc):
    if proc and proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


# ---------------------------------------------------------------- the browser

def browser_in_client_ns(work):
    wrapper = os.path.join(work, "chromium-in-namespace")
    write(wrapper, '#!/bin/sh\nexec ip netns exec %s %s "$@"\n' % (CLIENT_NS, test_browser.CHROMIUM))
    os.chmod(wrapper, 0o755)
    test_browser.CHROMIUM = wrapper
    # The peers' certificates are their own; the handshakes are the same.
    return DevTools(os.path.join(work, "profile"), extra_args=["--ignore-certificate-errors"])


def cold_load(chrome, url, wait_for_app):
    """(load event, modules evaluated or None), in ms from navigation start."""
    context = chrome.call("Target.createBrowserContext", {"disposeOnDetach": True}, session=False)
    context_id = context["browserContextId"]
    target = chrome.call("Target.createTarget", {"url": "about:blank", "browserContextId": context_id},
                         session=False)["targetId"]
    chrome.session = chrome.call("Target.attachToTarget", {"targetId": target, "flatten": True},
                                 session=False)["sessionId"]
    try:
        chrome.call("Page.enable")
        chrome.call("Network.enable")
        chrome.call("Network.setCacheDisabled", {"cacheDisabled": True})
        chrome.events = []
        chrome.call("Page.navigate", {"url": url})
        # Loads at a long round trip over one connection per request take
        # many seconds; a load that never ends stops the run here.
        chrome.wait_event("Page.loadEventFired", timeout=180)
        done = None
        if wait_for_app:
            end = time.time() + 60
            while done is None and time.time() < end:
                done = chrome.evaluate("window.appDoneAt || null")
                if done is None:
                    time.sleep(0.02)
        load = chrome.evaluate("performance.getEntriesByType('navigation')[0].loadEventStart")
        return load, done
    finally:
        chrome.call("Target.closeTarget", {"targetId": target}, session=False)
        chrome.call("Target.disposeBrowserContext", {"browserContextId": context_id}, session=False)
        chrome.session = None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--rtt", default="0,20,50")
    parser.add_argument("--servers", default=",".join(PORTS))
    parser.add_argument("--results", help="also write the table here")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("page_load: needs root for its network namespaces")
    for tool in ("ip", "vde_switch", "wirefilter"):
        if not shutil.which(tool):
            sys.exit("page_load: %s is missing (apt-get install iproute2 vde-switch vde-wirefilter)" % tool)
    if not test_browser.CHROMIUM:
        sys.exit("page_load: chromium is missing")
    wanted = [s for s in args.servers.split(",") if s]
    if "nginx-h2" in wanted or "nginx-http" in wanted:
        if not shutil.which("nginx"):
            wanted = [s for s in wanted if not s.startswith("nginx")]
    if "caddy-h2" in wanted and not shutil.which("caddy"):
        wanted.remove("caddy-h2")
    rtts = [int(x) for x in args.rtt.split(",")]

    work = tempfile.mkdtemp(prefix="qvpageload-")
    os.chmod(work, 0o755)
    root = os.path.join(work, "www")
    make_module_app(root)
    make_small_site(root)
    link = DelayedLink(work)
    procs, chrome = [], None
    results = {}  # (server, site, rtt) -> [(load, done)]
    try:
        started = set()
        for name in wanted:
            starter = SERVERS[name][1]
            key = "nginx" if name.startswith("nginx") else name
            if key in started:
                continue
            started.add(key)
            procs.append((starter or SERVERS["nginx-http"][1])(args, root, work))
        chrome = browser_in_client_ns(work)
        for rtt in rtts:
            link.set_rtt(rtt)
            for _ in range(args.rounds):
                for name in wanted:
                    scheme = SERVERS[name][0]
                    base = "%s://%s:%d/" % (scheme, SERVER_IP, PORTS[name])
                    for site, path, app in (("module app", "app/index.html", True),
                                            ("small site", "site/index.html", False)):
                        results.setdefault((name, site, rtt), []).append(cold_load(chrome, base + path, app))
    finally:
        if chrome:
            chrome.close()
        for proc in procs:
            stop(proc)
        link.close()
    lines = ["| server | site | " + " | ".join("%d ms RTT: load / evaluated" % r for r in rtts) + " |",
             "|---|---|" + "---|" * len(rtts)]
    for name in wanted:
        for site in ("module app", "small site"):
            cells = []
            for rtt in rtts:
                runs = results.get((name, site, rtt), [])
                load = statistics.median(r[0] for r in runs) if runs else float("nan")
                done = [r[1] for r in runs if r[1] is not None]
                cells.append("%.0f / %s" % (load, "%.0f" % statistics.median(done) if done else "-"))
            lines.append("| %s | %s | %s |" % (name, site, " | ".join(cells)))
    table = "\n".join(lines)
    print(table)
    if args.results:
        write(args.results, "Page loads, cold, medians of %d interleaved rounds (bench/page_load.py)\n\n%s\n"
              % (args.rounds, table))
    shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
