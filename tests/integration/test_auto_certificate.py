"""-cert=auto: the local authority and the server certificate it issues,
which the launcher makes and keeps in the user's cache folder, checked by
real clients on 127.0.0.1 (openssl, curl, Python's ssl module, headless
Chromium trusting only the authority), their reuse and replacement, the
authority served for a phone, the key files' rights, the folder rules and
the failures."""

import base64
import hashlib
import ipaddress
import os
import re
import shutil
import socket
import ssl
import stat
import subprocess
import tempfile
import time
import unittest

import qvtest
from qvtest import temp_dir, write_file

OPENSSL = shutil.which("openssl")
CURL = shutil.which("curl")
CC = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
TESTSSL = shutil.which("testssl") or shutil.which("testssl.sh")
CERTUTIL = shutil.which("certutil")
UNSHARE, IP = shutil.which("unshare"), shutil.which("ip")
HERE = os.path.dirname(os.path.abspath(__file__))

FINGERPRINT_RE = re.compile(r"\nCertificate fingerprint \(SHA-256\):\n  ((?:[0-9A-F]{2}:){15}[0-9A-F]{2})\n"
                            r"  ((?:[0-9A-F]{2}:){15}[0-9A-F]{2})\n")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def interface_addresses():
    out = subprocess.run([qvtest.SERVER, "-interface=list", "-open=no"], capture_output=True, timeout=30)
    return re.findall(r"interface \d+: ([0-9.]+)[ \n]", out.stdout.decode())


# What the authority may vouch for: the loopback, private and link-local ranges.
PERMITTED = [ipaddress.ip_network(n) for n in
             ("127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
              "::1/128", "fc00::/7", "fe80::/10")]


def permitted_addresses():
    return [a for a in interface_addresses()
            if any(ipaddress.ip_address(a) in n for n in PERMITTED)]


def validity(text):
    """notBefore and notAfter of `openssl x509 -dates` output, as times."""
    return tuple(time.mktime(time.strptime(re.search(r"%s=(.*) GMT" % name, text).group(1), "%b %d %H:%M:%S %Y"))
                 for name in ("notBefore", "notAfter"))


def busy_port():
    """A listening socket on 127.0.0.1 (closed with the test) and its port."""
    s = socket.socket()
    s.bind((qvtest.LOOPBACK, 0))
    s.listen(1)
    return s, s.getsockname()[1]


def openssl(*args, data=None):
    out = subprocess.run([OPENSSL] + list(args), input=data, capture_output=True, timeout=60)
    if out.returncode != 0:
        raise AssertionError("openssl %s: %s" % (" ".join(args), out.stderr.decode()))
    return out.stdout


class Home:
    """A user of our own: HOME and the cache folder in a scratch folder."""

    def __init__(self, test, xdg=True):
        self.home = temp_dir(test)
        self.env = dict(os.environ, HOME=self.home)
        self.env.pop("XDG_CACHE_HOME", None)
        if xdg:
            self.cache = os.path.join(self.home, "xdg-cache")
            self.env["XDG_CACHE_HOME"] = self.cache
        else:
            self.cache = os.path.join(self.home, ".cache")
        self.folder = os.path.join(self.cache, "qorvextestingserver")
        self.certificate = os.path.join(self.folder, "cert.pem")
        self.key = os.path.join(self.folder, "cert-key.pem")
        self.authority = os.path.join(self.folder, "ca.pem")
        self.authority_key = os.path.join(self.folder, "ca-key.pem")

    def files(self):
        """Every file in the folder, by name, with its bytes."""
        if not os.path.isdir(self.folder):
            return {}
        return {n: read(os.path.join(self.folder, n)) for n in sorted(os.listdir(self.folder))}


class AutoCertificate(unittest.TestCase):
    def setUp(self):
        if not OPENSSL:
            self.skipTest("no openssl command")
        self.root = temp_dir(self)
        write_file(os.path.join(self.root, "hello.txt"), b"hello over TLS\n")

    def start(self, home, *args):
        launcher = qvtest.start_launcher(self, self.root, "-cert=auto", "-port=127.0.0.1:0", *args,
                                         env=home.env)
        self.assertEqual(launcher.scheme, "https", launcher.report)
        m = FINGERPRINT_RE.search(launcher.report)
        self.assertTrue(m, launcher.report)
        launcher.fingerprint = m.group(1) + ":" + m.group(2)
        return launcher

    def failed_start(self, home, *args):
        return subprocess.run([qvtest.SERVER, "-root=" + self.root, "-cert=auto", "-open=no",
                               "-port=127.0.0.1:0"] + list(args), env=home.env, capture_output=True,
                              timeout=60)

    def served_certificate(self, port):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with socket.create_connection((qvtest.LOOPBACK, port), timeout=20) as raw:
            with ctx.wrap_socket(raw) as s:
                return s.getpeercert(binary_form=True)

    def file_fingerprint(self, path):
        out = openssl("x509", "-in", path, "-noout", "-fingerprint", "-sha256").decode()
        return out.strip().split("=", 1)[1]

    def test_report_files_and_rights(self):
        home = Home(self)
        launcher = self.start(home)
        # The report: today's lines, and the fingerprint below the address.
        m = re.search(r"Server address for (the local network|this computer):\n  (\S+)\n", launcher.report)
        gap = "\n\n" if m.group(1) == "the local network" else "\n"
        head = launcher.report[:m.end()]
        self.assertTrue(launcher.report.startswith("\nRunning localhost server...\n\nLocal folder:\n  %s\n\n"
                                                   % self.root))
        self.assertEqual(launcher.report[m.end():],
                         "Certificate fingerprint (SHA-256):\n  %s\n  %s\n%sClose this window to stop the server!\n\n\n"
                         % (launcher.fingerprint[:47], launcher.fingerprint[48:], gap))
        self.assertTrue(m.group(2).startswith("https://"), head)
        # It is the authority's; the served certificate is the cached one,
        # issued by it.
        self.assertEqual(self.file_fingerprint(home.authority), launcher.fingerprint)
        der = self.served_certificate(launcher.port)
        served = ":".join("%02X" % b for b in hashlib.sha256(der).digest())
        self.assertEqual(self.file_fingerprint(home.certificate), served)
        self.assertNotEqual(served, launcher.fingerprint)
        self.assertIn(b": OK", openssl("verify", "-CAfile", home.authority, home.certificate))
        # The keys are their owner's alone; so is the folder. Nothing else
        # is left there.
        self.assertEqual(stat.S_IMODE(os.stat(home.key).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(home.authority_key).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(home.folder).st_mode), 0o700)
        self.assertEqual(sorted(home.files()), ["ca-key.pem", "ca.pem", "cert-key.pem", "cert.pem"])

    def test_without_xdg_the_folder_is_under_home(self):
        home = Home(self, xdg=False)
        launcher = self.start(home)
        self.assertEqual(self.file_fingerprint(home.authority), launcher.fingerprint)
        # A relative XDG_CACHE_HOME is no base folder either.
        home.env["XDG_CACHE_HOME"] = "relative/cache"
        again = self.start(home)
        self.assertEqual(again.fingerprint, launcher.fingerprint)

    def test_the_certificate_is_one_browsers_take_for_a_server(self):
        home = Home(self)
        self.start(home)
        text = openssl("x509", "-in", home.certificate, "-noout", "-text", "-dates").decode()
        self.assertIn("Signature Algorithm: ecdsa-with-SHA256", text)
        self.assertIn("NIST CURVE: P-256", text)
        self.assertIn("Issuer: CN = qorvextestingserver local authority", text)
        self.assertRegex(text, r"X509v3 Basic Constraints: critical\n\s+CA:FALSE\n")
        self.assertRegex(text, r"X509v3 Key Usage: critical\n\s+Digital Signature\n")
        self.assertRegex(text, r"X509v3 Extended Key Usage: \n\s+TLS Web Server Authentication\n")
        names = re.search(r"X509v3 Subject Alternative Name: \n\s+(.*)\n", text).group(1).split(", ")
        self.assertEqual(names[:3], ["DNS:localhost", "IP Address:127.0.0.1", "IP Address:0:0:0:0:0:0:0:1"])
        # Addresses the authority may not name (a public one) are left out.
        self.assertEqual(names[3:], ["IP Address:" + a for a in permitted_addresses()])
        start, end = validity(text)
        self.assertLessEqual(end - start, 397 * 86400)
        self.assertGreater(end - time.time(), 390 * 86400)
        self.assertLess(start, time.time())
        self.assertIn(b": OK", openssl("verify", "-CAfile", home.authority, home.certificate))

    def test_the_authority_may_issue_only_local_server_certificates(self):
        home = Home(self)
        self.start(home)
        text = openssl("x509", "-in", home.authority, "-noout", "-text", "-dates").decode()
        self.assertIn("Subject: CN = qorvextestingserver local authority", text)
        self.assertIn("Issuer: CN = qorvextestingserver local authority", text)
        self.assertRegex(text, r"X509v3 Basic Constraints: critical\n\s+CA:TRUE, pathlen:0\n")
        self.assertRegex(text, r"X509v3 Key Usage: critical\n\s+Certificate Sign, CRL Sign\n")
        permitted = re.search(r"X509v3 Name Constraints: critical\n\s+Permitted:\n((?:\s+\S+\n)+)", text)
        self.assertTrue(permitted, text)
        self.assertEqual(permitted.group(1).split(), [
            "DNS:localhost", "IP:127.0.0.0/255.0.0.0", "IP:10.0.0.0/255.0.0.0", "IP:172.16.0.0/255.240.0.0",
            "IP:192.168.0.0/255.255.0.0", "IP:169.254.0.0/255.255.0.0",
            "IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF",
            "IP:FC00:0:0:0:0:0:0:0/FE00:0:0:0:0:0:0:0", "IP:FE80:0:0:0:0:0:0:0/FFC0:0:0:0:0:0:0:0"])
        start, end = validity(text)
        self.assertEqual(round((end - start) / 86400), 3650)
        # A certificate it signed for a public address or a foreign name is
        # refused by the constraints themselves.
        d = temp_dir(self)
        for names in ("DNS:example.org", "IP:8.8.8.8", "DNS:localhost,IP:8.8.8.8"):
            with self.subTest(names=names):
                ext = os.path.join(d, "ext.cnf")
                write_file(ext, "subjectAltName=%s\nbasicConstraints=CA:FALSE\n" % names)
                csr, key, out = (os.path.join(d, n) for n in ("r.csr", "k.pem", "c.pem"))
                openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-subj", "/CN=outside", "-out", csr)
                openssl("x509", "-req", "-in", csr, "-CA", home.authority, "-CAkey", home.authority_key,
                        "-days", "2", "-extfile", ext, "-out", out)
                r = subprocess.run([OPENSSL, "verify", "-CAfile", home.authority, out],
                                   capture_output=True, timeout=60)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(b"subtree violation", r.stdout + r.stderr)

    def test_curl_and_python_verify_it_with_the_cached_file(self):
        home = Home(self)
        launcher = self.start(home)
        port = launcher.port
        if CURL:
            for url, extra in (("https://127.0.0.1:%d/hello.txt" % port, []),
                               ("https://localhost:%d/hello.txt" % port,
                                ["--resolve", "localhost:%d:127.0.0.1" % port])):
                out = subprocess.run([CURL, "-sS", "--max-time", "20", "--cacert", home.authority, url] + extra,
                                     capture_output=True, timeout=30)
                self.assertEqual((out.returncode, out.stdout), (0, b"hello over TLS\n"), out.stderr)
        for name in ("localhost", "127.0.0.1"):
            ctx = ssl.create_default_context(cafile=home.authority)
            self.assertTrue(ctx.check_hostname)
            ctx.options |= getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
            with socket.create_connection((qvtest.LOOPBACK, port), timeout=20) as raw:
                with ctx.wrap_socket(raw, server_hostname=name) as s:
                    s.sendall(b"GET /hello.txt HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % name.encode())
                    data = qvtest.recv_all(s)
            self.assertTrue(data.endswith(b"\r\n\r\nhello over TLS\n"), data)
        # A name it does not carry is refused.
        ctx = ssl.create_default_context(cafile=home.authority)
        with socket.create_connection((qvtest.LOOPBACK, port), timeout=20) as raw:
            with self.assertRaises(ssl.SSLCertVerificationError):
                ctx.wrap_socket(raw, server_hostname="example.org")

    def test_a_second_start_reuses_the_pair(self):
        home = Home(self)
        first = self.start(home)
        files = home.files()
        first.stop()
        os.chmod(home.key, 0o644)  # widened by someone meanwhile
        os.chmod(home.authority_key, 0o644)
        second = self.start(home)
        self.assertEqual(second.fingerprint, first.fingerprint)
        self.assertEqual(home.files(), files)
        self.assertEqual(stat.S_IMODE(os.stat(home.key).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(home.authority_key).st_mode), 0o600)
        self.assertEqual(self.file_fingerprint(home.authority), second.fingerprint)

    def planted(self, home, days, names="DNS:localhost,IP:127.0.0.1,IP:::1", addresses=True):
        """A server pair made with openssl and signed by the home's
        authority (made by a first start when there is none); its
        fingerprint."""
        if not os.path.exists(home.authority):
            self.start(home).stop()
        if addresses:
            names += "".join(",IP:" + a for a in permitted_addresses())
        d = temp_dir(self)
        ext = os.path.join(d, "ext.cnf")
        write_file(ext, "subjectAltName=%s\n" % names)
        csr = os.path.join(d, "r.csr")
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", home.key, "-subj", "/CN=planted", "-out", csr)
        openssl("x509", "-req", "-in", csr, "-CA", home.authority, "-CAkey", home.authority_key,
                "-days", str(days), "-extfile", ext, "-out", home.certificate)
        return self.file_fingerprint(home.certificate)

    def served_fingerprint(self, launcher):
        der = self.served_certificate(launcher.port)
        return ":".join("%02X" % b for b in hashlib.sha256(der).digest())

    def assert_replaced(self, home, old_fingerprint):
        authority = read(home.authority), read(home.authority_key)
        launcher = self.start(home)
        served = self.served_fingerprint(launcher)
        self.assertNotEqual(served, old_fingerprint)
        self.assertEqual(self.file_fingerprint(home.certificate), served)
        # The authority stays as it was, byte for byte.
        self.assertEqual((read(home.authority), read(home.authority_key)), authority)
        self.assertEqual(launcher.fingerprint, self.file_fingerprint(home.authority))
        launcher.stop()

    def test_a_good_planted_pair_is_kept(self):
        # The control for the cases below: a whole pair with a year left and
        # every name stays.
        home = Home(self)
        kept = self.planted(home, 200)
        self.assertEqual(self.served_fingerprint(self.start(home)), kept)

    def test_expired_expiring_and_short_pairs_are_replaced(self):
        cases = [("expired", -1, "DNS:localhost,IP:127.0.0.1,IP:::1", True),
                 ("ends within 30 days", 10, "DNS:localhost,IP:127.0.0.1,IP:::1", True),
                 ("lacks ::1", 200, "DNS:localhost,IP:127.0.0.1", True),
                 ("lacks the local-network addresses", 200, "DNS:localhost,IP:127.0.0.1,IP:::1", False)]
        for what, days, names, addresses in cases:
            if not addresses and not permitted_addresses():
                continue  # no address here that it could lack
            with self.subTest(what):
                home = Home(self)
                self.assert_replaced(home, self.planted(home, days, names, addresses=addresses))

    def test_a_pair_of_another_issuer_is_replaced(self):
        home = Home(self)
        self.planted(home, 200)
        other = Home(self)
        self.planted(other, 200)
        for name in ("cert.pem", "cert-key.pem"):
            write_file(os.path.join(home.folder, name), read(os.path.join(other.folder, name)))
        self.assert_replaced(home, self.file_fingerprint(home.certificate))

    def test_addresses_stay_while_the_certificate_is_valid(self):
        # A certificate remade (here: it ends soon) keeps the addresses the
        # old one named, a network that is away today; an ended one does not.
        for days, kept in ((10, True), (-1, False)):
            with self.subTest(days=days):
                home = Home(self)
                self.planted(home, days, "DNS:localhost,IP:127.0.0.1,IP:::1,IP:10.99.0.7,IP:fd00::7")
                self.assert_replaced(home, None)
                text = openssl("x509", "-in", home.certificate, "-noout", "-ext", "subjectAltName").decode()
                for address in ("10.99.0.7", "FD00:0:0:0:0:0:0:7"):
                    self.assertEqual("IP Address:" + address in text, kept, text)
                for address in permitted_addresses():
                    self.assertIn("IP Address:" + address, text)

    def test_a_failed_start_makes_nothing(self):
        listener, port = busy_port()
        self.addCleanup(listener.close)
        args = ["-port=127.0.0.1:%d" % port]
        # A fresh home: no authority, no certificate, no temporary left.
        home = Home(self)
        r = subprocess.run([qvtest.SERVER, "-root=" + self.root, "-cert=auto", "-open=no"] + args,
                           env=home.env, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertTrue(r.stdout.startswith(b"ERROR: "), r.stdout)
        self.assertEqual(home.files(), {})
        # A home whose certificate must be remade: every file stays as it was.
        for what in ("expiring", "missing"):
            with self.subTest(what):
                home = Home(self)
                self.planted(home, 10)
                if what == "missing":
                    os.remove(home.certificate)
                before = home.files()
                r = subprocess.run([qvtest.SERVER, "-root=" + self.root, "-cert=auto", "-open=no"] + args,
                                   env=home.env, capture_output=True, timeout=60)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertEqual(home.files(), before)

    def test_damaged_pairs_are_replaced_never_served(self):
        other = Home(self)
        self.planted(other, 200)
        cases = {
            "garbage certificate": lambda h: write_file(h.certificate, b"not a certificate\n"),
            "cut key": lambda h: write_file(h.key, read(h.key)[:60]),
            "another pair's key": lambda h: write_file(h.key, read(other.key)),
            "a key that asks for a password":
                lambda h: write_file(h.key, openssl("pkey", "-in", h.key, "-aes256", "-passout", "pass:x")),
            "no key": lambda h: os.remove(h.key),
            "empty certificate": lambda h: write_file(h.certificate, b""),
        }
        for what, damage in cases.items():
            with self.subTest(what):
                home = Home(self)
                old = self.planted(home, 200)
                damage(home)
                self.assert_replaced(home, old)

    def test_a_damaged_authority_is_made_again(self):
        for what in ("garbage", "no key", "not an authority"):
            with self.subTest(what):
                home = Home(self)
                first = self.start(home)
                first.stop()
                if what == "garbage":
                    write_file(home.authority, b"not a certificate\n")
                elif what == "no key":
                    os.remove(home.authority_key)
                else:  # a self-signed server certificate in its place
                    write_file(home.authority, read(home.certificate))
                    write_file(home.authority_key, read(home.key))
                again = self.start(home)
                self.assertNotEqual(again.fingerprint, first.fingerprint)
                self.assertEqual(self.file_fingerprint(home.authority), again.fingerprint)
                self.assertIn(b": OK", openssl("verify", "-CAfile", home.authority, home.certificate))

    def test_the_authority_is_served_for_a_phone_in_plain_and_over_tls(self):
        home = Home(self)
        launcher = self.start(home)
        port = launcher.port
        expected = openssl("x509", "-in", home.authority, "-outform", "der")
        ctx = ssl.create_default_context(cafile=home.authority)
        for tls in (False, True):
            with self.subTest(tls=tls):
                for method in ("GET", "HEAD"):
                    raw = self.fetch(port, tls, ctx, method, "/qorvextestingserver-ca.crt")
                    status, _, headers, body = qvtest.split_response(raw)
                    self.assertEqual(status, 200, raw[:300])
                    self.assertEqual(qvtest.header(headers, "Content-Type"), "application/x-x509-ca-cert")
                    self.assertEqual(int(qvtest.header(headers, "Content-Length")), len(expected))
                    self.assertEqual(body, expected if method == "GET" else b"")
                status, _, headers, body = qvtest.split_response(
                    self.fetch(port, tls, ctx, "GET", "/qorvextestingserver-ca"))
                self.assertEqual(status, 200)
                self.assertTrue(qvtest.header(headers, "Content-Type").startswith("text/html"))
                for words in (b"Android", b"iPhone", b"Certificate Trust Settings", b"Firefox",
                              b'href="/qorvextestingserver-ca.crt"', launcher.fingerprint.encode()):
                    self.assertIn(words, body)
        # Any other plain request on the TLS port is still sent to https.
        status, _, headers, _ = qvtest.split_response(self.fetch(port, False, ctx, "GET", "/hello.txt"))
        self.assertEqual((status, qvtest.header(headers, "Location")),
                         (307, "https://localhost:%d/hello.txt" % port))
        # Without -cert=auto the two paths are nothing special.
        plain = qvtest.start_launcher(self, self.root, "-port=127.0.0.1:0")
        status, _, _, _ = qvtest.split_response(self.fetch(plain.port, False, ctx, "GET",
                                                           "/qorvextestingserver-ca.crt"))
        self.assertEqual(status, 404)

    def fetch(self, port, tls, ctx, method, path):
        request = ("%s %s HTTP/1.1\r\nHost: localhost:%d\r\nConnection: close\r\n\r\n"
                   % (method, path, port)).encode()
        with socket.create_connection((qvtest.LOOPBACK, port), timeout=20) as raw:
            if not tls:
                raw.sendall(request)
                return qvtest.recv_all(raw)
            ctx.options |= getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(request)
                return qvtest.recv_all(s)

    def test_an_unwritable_cache_folder_stops_the_start(self):
        home = Home(self)
        blocker = os.path.join(home.home, "a-file")
        write_file(blocker, b"x")
        home.env["XDG_CACHE_HOME"] = os.path.join(blocker, "cache")
        r = self.failed_start(home)
        self.assertEqual(r.returncode, 1)
        folder = os.path.join(blocker, "cache", "qorvextestingserver")
        self.assertEqual(r.stdout, b"ERROR: cannot make the certificate folder %s: Not a directory\n"
                         % folder.encode())
        r = self.failed_start(home, "-q")
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        if os.geteuid() != 0:  # root writes into a read-only folder anyway
            home = Home(self)
            os.makedirs(home.folder)
            os.chmod(home.folder, 0o500)
            self.addCleanup(os.chmod, home.folder, 0o700)
            r = self.failed_start(home)
            self.assertEqual(r.returncode, 1)
            self.assertTrue(r.stdout.startswith(b"ERROR: cannot write the certificate"), r.stdout)

    def test_planted_names_and_open_folders_are_not_trusted(self):
        # Links planted at the temporary names the next start will use (the
        # process's number is known once it runs: exec keeps it) are left
        # alone, as are the files they lead to.
        home = Home(self)
        os.makedirs(home.folder)
        os.chmod(home.folder, 0o777)
        target = os.path.join(home.home, "victim.txt")
        write_file(target, b"keep me\n")
        script = ('ln -s "$0" "$1/cert.pem.$$.new" && ln -s "$0" "$1/cert-key.pem.$$.new" && '
                  'exec "$2" -root="$3" -cert=auto -open=no -port=127.0.0.1:0')
        proc = subprocess.Popen(["sh", "-c", script, target, home.folder, qvtest.SERVER, self.root],
                                env=home.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(proc.wait, 10)
        self.addCleanup(proc.kill)
        self.assertTrue(qvtest.wait_for(lambda: os.path.exists(home.key), timeout=30), "no key made")
        self.assertTrue(qvtest.wait_for(lambda: os.path.exists(home.certificate), timeout=30))
        self.assertEqual(read(target), b"keep me\n")
        links = [n for n in os.listdir(home.folder) if n.endswith(".new")]
        self.assertEqual(len(links), 2, links)
        for name in links:
            self.assertTrue(os.path.islink(os.path.join(home.folder, name)), name)
        self.assertFalse(os.path.islink(home.key))
        # A folder others could write into is made its owner's alone.
        self.assertEqual(stat.S_IMODE(os.stat(home.folder).st_mode), 0o700)

    def test_a_fifo_at_the_certificates_place_is_an_error_not_a_hang(self):
        for which in ("certificate", "key"):
            with self.subTest(which=which):
                home = Home(self)
                os.makedirs(home.folder, mode=0o700)
                path = getattr(home, which)
                os.mkfifo(path)
                started = time.time()
                r = self.failed_start(home)
                self.assertLess(time.time() - started, 20)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, b"ERROR: cannot read the certificate file %s: Invalid argument\n"
                                 % path.encode())
                self.assertTrue(stat.S_ISFIFO(os.stat(path).st_mode))

    def test_a_library_without_the_entry_points_names_the_missing_one(self):
        if not CC:
            self.skipTest("no C compiler for the stand-in library")
        d = temp_dir(self)
        standin = os.path.join(d, "libstandin.so")
        subprocess.run([CC, "-shared", "-fPIC", "-o", standin,
                        os.path.join(HERE, "tls_standin", "standin_tls.c")], check=True, timeout=60)
        home = Home(self)
        home.env.update(QV_SSL_LIBRARY=standin, QV_CRYPTO_LIBRARY=standin)
        r = self.failed_start(home)
        self.assertEqual((r.returncode, r.stdout),
                         (1, b"ERROR: %s: cannot find EVP_PKEY_CTX_new_id\n" % standin.encode()))
        self.assertFalse(os.path.exists(home.certificate))


def spki_hash(certificate):
    """The base64 SHA-256 of the certificate's public key, as Chromium's
    --ignore-certificate-errors-spki-list takes it."""
    public = openssl("x509", "-in", certificate, "-noout", "-pubkey")
    der = openssl("pkey", "-pubin", "-outform", "der", data=public)
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


SECURE_PAGE = b"""<!DOCTYPE html><html><body><script>
window.report = (async () => {
  const r = await navigator.serviceWorker.register('/sw.js');
  await navigator.serviceWorker.ready;
  return {secure: isSecureContext, scope: r.scope, protocol: location.protocol};
})().catch(e => ({error: String(e), secure: isSecureContext}));
</script></body></html>"""


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
class SecureContextInChromium(unittest.TestCase):
    def test_the_page_is_a_secure_context_and_registers_a_service_worker(self):
        if not OPENSSL:
            self.skipTest("no openssl command")
        from test_browser import DevTools
        root = temp_dir(self)
        write_file(os.path.join(root, "index.html"), SECURE_PAGE)
        write_file(os.path.join(root, "sw.js"), b"self.addEventListener('fetch', () => {});\n")
        home = Home(self)
        launcher = qvtest.start_launcher(self, root, "-cert=auto", "-port=127.0.0.1:0", env=home.env)
        chrome = DevTools(temp_dir(self), ["--ignore-certificate-errors-spki-list=" + spki_hash(home.certificate)])
        self.addCleanup(chrome.close)
        chrome.open_page()
        chrome.navigate("https://127.0.0.1:%d/" % launcher.port)
        report = chrome.evaluate("window.report")
        self.assertEqual(report, {"secure": True, "scope": "https://127.0.0.1:%d/" % launcher.port,
                                  "protocol": "https:"})


@unittest.skipUnless(OPENSSL and UNSHARE and IP, "openssl, unshare or ip is not installed")
class AuthorityAcrossNetworks(unittest.TestCase):
    """The laptop that moves: each start in a network namespace of its own
    whose one interface has another address."""
    slow = True

    def start_on(self, home, root, address):
        script = ("ip link set lo up && ip link add eth0 type veth peer name eth1 && "
                  "ip addr add %s/24 dev eth0 && ip link set eth0 up && ip link set eth1 up && "
                  "exec timeout 3 '%s' -root='%s' -cert=auto -open=no -port=127.0.0.1:0 -qr=off"
                  % (address, qvtest.SERVER, root))
        namespace = [UNSHARE, "-n"] if os.geteuid() == 0 else [UNSHARE, "-rn"]
        r = subprocess.run(namespace + ["sh", "-c", script], env=home.env, capture_output=True, timeout=60)
        if b"Running localhost server" not in r.stdout:
            self.skipTest("no network namespace here: %r" % (r.stderr[-200:],))

    def names(self, home):
        return openssl("x509", "-in", home.certificate, "-noout", "-ext", "subjectAltName").decode()

    def test_the_authority_survives_a_new_address_and_no_address_is_dropped(self):
        root = temp_dir(self)
        home = Home(self)
        self.start_on(home, root, "10.77.0.5")
        authority = read(home.authority), read(home.authority_key)
        first = read(home.certificate)
        self.assertIn("IP Address:10.77.0.5", self.names(home))
        # Another network: the server certificate is made again, naming both.
        self.start_on(home, root, "192.168.44.6")
        self.assertEqual((read(home.authority), read(home.authority_key)), authority)
        self.assertNotEqual(read(home.certificate), first)
        names = self.names(home)
        self.assertIn("IP Address:10.77.0.5", names)
        self.assertIn("IP Address:192.168.44.6", names)
        self.assertIn(b": OK", openssl("verify", "-CAfile", home.authority, home.certificate))
        # Back on the first network: nothing to make.
        second = read(home.certificate)
        self.start_on(home, root, "10.77.0.5")
        self.assertEqual(read(home.certificate), second)
        self.assertEqual((read(home.authority), read(home.authority_key)), authority)


@unittest.skipUnless(CHROMIUM and CERTUTIL, "chromium or certutil (libnss3-tools) is not installed")
class AuthorityTrustedByChromium(unittest.TestCase):
    """What a phone does once: the authority, fetched from the server, added
    to the browser's store as a CA, and nothing else: no exception, no
    ignored error."""

    def test_the_https_page_loads_with_no_warning_and_registers_a_service_worker(self):
        from test_browser import DevTools
        root = temp_dir(self)
        write_file(os.path.join(root, "index.html"), SECURE_PAGE)
        write_file(os.path.join(root, "sw.js"), b"self.addEventListener('fetch', () => {});\n")
        home = Home(self)
        launcher = qvtest.start_launcher(self, root, "-cert=auto", "-port=127.0.0.1:0", env=home.env)
        der = qvtest.split_response(qvtest.raw_request(
            launcher.port, b"GET /qorvextestingserver-ca.crt HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           b"Connection: close\r\n\r\n"))[3]
        browser_home = temp_dir(self)
        nssdb = os.path.join(browser_home, ".pki", "nssdb")
        os.makedirs(nssdb)
        ca_file = os.path.join(browser_home, "ca.crt")
        write_file(ca_file, der)
        for args in (["-N", "--empty-password"], ["-A", "-n", "qorvextestingserver", "-t", "C,,", "-i", ca_file]):
            subprocess.run([CERTUTIL, "-d", "sql:" + nssdb] + args, check=True, capture_output=True, timeout=60)
        chrome = DevTools(temp_dir(self), env=dict(os.environ, HOME=browser_home))
        self.addCleanup(chrome.close)
        chrome.open_page()
        for host in ("127.0.0.1", "localhost"):
            with self.subTest(host=host):
                url = "https://%s:%d/" % (host, launcher.port)
                chrome.navigate(url)
                self.assertEqual(chrome.evaluate("window.report"),
                                 {"secure": True, "scope": url, "protocol": "https:"})
        # The control: a browser whose store lacks the authority gets no page.
        bare = temp_dir(self)
        os.makedirs(os.path.join(bare, ".pki", "nssdb"))
        other = DevTools(temp_dir(self), env=dict(os.environ, HOME=bare))
        self.addCleanup(other.close)
        other.open_page()
        other.navigate("https://127.0.0.1:%d/" % launcher.port)
        self.assertNotEqual(other.evaluate("typeof window.report"), "object")


@unittest.skipUnless(TESTSSL and os.environ.get("QV_TESTSSL"), "set QV_TESTSSL=1 to run testssl (about a minute)")
class TlsScanner(unittest.TestCase):
    """testssl against -cert=auto on 127.0.0.1: no HIGH or CRITICAL finding
    but those that a self-signed certificate brings (no chain of trust, so
    no revocation information either)."""

    ALLOWED = {"cert_chain_of_trust", "cert_revocation"}

    def test_no_high_or_critical_findings(self):
        import json
        root = temp_dir(self)
        write_file(os.path.join(root, "index.html"), b"hi")
        home = Home(self)
        launcher = qvtest.start_launcher(self, root, "-cert=auto", "-port=127.0.0.1:0", env=home.env)
        report = os.path.join(temp_dir(self), "testssl.json")
        subprocess.run([TESTSSL, "--quiet", "--color", "0", "--warnings", "off", "--nodns", "none",
                        "--jsonfile", report, "127.0.0.1:%d" % launcher.port],
                       capture_output=True, timeout=900)
        with open(report) as f:
            findings = json.load(f)
        serious = [(f["id"], f["severity"], f["finding"]) for f in findings
                   if f.get("severity") in ("HIGH", "CRITICAL") and f["id"] not in self.ALLOWED]
        self.assertEqual(serious, [])
        self.assertTrue(any(f["id"] == "cert_chain_of_trust" for f in findings))


if __name__ == "__main__":
    qvtest.main()
