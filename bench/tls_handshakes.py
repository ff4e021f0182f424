#!/usr/bin/env python3
"""Server CPU per TLS handshake: this server (the launcher with -cert=) and
nginx (tickets on, no session cache: its defaults) with the same EC P-256
certificate, on loopback, in interleaved rounds. Each round makes, for
each server in turn, a number of full handshakes (a new client session
each time) and then as many resumed ones (the session of the first, so its
ticket), each with one small GET that asks for the close, and reads the
server's CPU time (utime + stime of its processes, /proc/PID/stat) before
and after each batch. Prints the medians and writes them to
bench/results/tls_handshakes.md.

    python3 bench/tls_handshakes.py --binary build-bench/qorvextestingserver
"""

import argparse
import datetime
import os
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (its Server, start_nginx and cpu_ticks)

HERE = os.path.dirname(os.path.abspath(__file__))
TICKS = os.sysconf("SC_CLK_TCK")


def make_certificate(folder):
    cert, key = os.path.join(folder, "server.pem"), os.path.join(folder, "server-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost"],
                   check=True, capture_output=True, timeout=60)
    return cert, key


def client_context(version):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.options |= getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
    ctx.minimum_version = ctx.maximum_version = version
    return ctx


def one_exchange(port, ctx, session):
    with socket.create_connection((bench.LOOPBACK, port), timeout=10) as raw:
        with ctx.wrap_socket(raw, session=session) as s:
            s.sendall(b"GET /page.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            while True:
                try:
                    if not s.recv(65536):
                        break
                except (ssl.SSLError, ConnectionResetError):
                    break
            return s.session, s.session_reused


def batch(server, ctx, count, session):
    """Server CPU ms per handshake over `count` handshakes, and how many
    of them were resumed."""
    pids = server.pids()
    before = bench.cpu_ticks(pids)
    resumed = 0
    for _ in range(count):
        _, reused = one_exchange(server.port, ctx, session)
        resumed += 1 if reused else 0
    time.sleep(0.2)  # the last closes are counted too
    return (bench.cpu_ticks(pids) - before) * 1000.0 / TICKS / count, resumed


def measure(server, version, count):
    ctx = client_context(version)
    full, _ = batch(server, ctx, count, None)
    session, _ = one_exchange(server.port, ctx, None)
    resumed_ms, resumed = batch(server, ctx, count, session)
    return full, resumed_ms, resumed


def start_servers(binary, fixture, tmp, cert, before=None):
    ours = bench.start_ours(binary, fixture, tmp, extra=["-cert=" + cert, "-q"])
    others = [bench.start_ours(before, fixture, tmp, name="before", extra=["-cert=" + cert, "-q"])] if before else []
    nginx = bench.start_nginx(fixture, tmp, workers=2, name="nginx-tls")
    conf = os.path.join(tmp, "nginx-tls", "nginx.conf")
    with open(conf) as f:
        text = f.read()
    # The same certificate, TLS 1.2 and 1.3, tickets on and no session cache.
    text = text.replace("listen %s:%d;" % (bench.LOOPBACK, nginx.port),
                        "listen %s:%d ssl;\n    ssl_certificate %s;\n    ssl_certificate_key %s;\n"
                        "    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_session_tickets on;\n"
                        "    ssl_session_cache off;" % (bench.LOOPBACK, nginx.port, cert,
                                                        cert.replace(".pem", "-key.pem")))
    nginx.stop()
    with open(conf, "w") as f:
        f.write(text)
    nginx = bench.Server("nginx-tls", ["nginx", "-c", conf, "-p", os.path.dirname(conf)], nginx.port, tmp)
    servers = [ours, nginx] + others
    for server in servers:
        wait_tls(server)
    return servers


def wait_tls(server, timeout=20):
    end = time.time() + timeout
    while time.time() < end:
        try:
            one_exchange(server.port, client_context(ssl.TLSVersion.TLSv1_3), None)
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("%s did not answer over TLS" % server.name)


def table(results, names, count):
    lines = ["| handshake | unit | %s | qorvex / nginx |" % " | ".join(names),
             "|---|---|%s---|" % ("---|" * len(names))]
    for version in ("TLSv1.2", "TLSv1.3"):
        for kind, index in (("full", 0), ("resumed (ticket)", 1)):
            cpu = [statistics.median(r[index] for r in results[(name, version)]) for name in names]
            lines.append("| %s %s | server CPU ms per connection (lower is better) | %s | %.2fx |"
                         % (version, kind, " | ".join("%.3f" % c for c in cpu),
                            cpu[0] / cpu[1] if cpu[1] else float("nan")))
    lines.append("")
    for name in names:
        for version in ("TLSv1.2", "TLSv1.3"):
            resumed = [r[2] for r in results[(name, version)]]
            lines.append("- %s %s: %s of %d resumed in each round" % (name, version, resumed, count))
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--count", type=int, default=400, help="handshakes per batch")
    ap.add_argument("--before", help="another build of this server, measured alongside as 'before'")
    ap.add_argument("--out", default=os.path.join(HERE, "results", "tls_handshakes.md"))
    args = ap.parse_args()
    if not shutil.which("nginx") or not shutil.which("openssl"):
        sys.exit("needs nginx and openssl (apt-get install -y nginx-light openssl)")
    tmp = tempfile.mkdtemp(prefix="qvbench-tls-")
    fixture = os.path.join(tmp, "site")
    os.makedirs(fixture)
    with open(os.path.join(fixture, "page.html"), "wb") as f:
        f.write(b"<p>" + b"x" * 1017 + b"</p>")
    cert, _ = make_certificate(tmp)
    before = os.path.abspath(args.before) if args.before else None
    servers = start_servers(os.path.abspath(args.binary), fixture, tmp, cert, before)
    names = ["qorvex", "nginx"] + (["before"] if before else [])
    results = {}
    try:
        load = os.getloadavg()
        for _ in range(args.rounds):
            for version, name in ((ssl.TLSVersion.TLSv1_2, "TLSv1.2"), (ssl.TLSVersion.TLSv1_3, "TLSv1.3")):
                for server, label in zip(servers, names):
                    results.setdefault((label, name), []).append(measure(server, version, args.count))
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(tmp, True)
    source = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    text = "\n".join([
        "# Server CPU per TLS handshake",
        "",
        "- date: %s; source: %s; nproc: %d; load average at start: %.2f %.2f %.2f" % (
            datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), source, os.cpu_count(), *load),
        "- `python3 bench/tls_handshakes.py`: %d rounds, %d connections per batch, medians; EC P-256"
        " certificate; one 1 KiB GET per connection; nginx with 2 workers, `ssl_session_cache off`,"
        " tickets on" % (args.rounds, args.count),
        "",
        table(results, names, args.count),
        ""])
    print(text)
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
