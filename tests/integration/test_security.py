"""Attacks a neighbour on the same network could try, from 127.0.0.1:
spellings of a path that must meet the same gate, secrets that must never
be served, writes that must stay inside the root, costly patterns, Digest
replays and guessing, and request heads meant to break the engine."""

import os
import re
import resource
import shutil
import socket
import ssl
import subprocess
import sys
import time
import unittest

import qvdigest
import qvtest
from qvtest import (SANITIZER, connect, raw_request, recv_all, split_response, start_host, temp_dir,
                    write_file)

REALM = "security.test"
USER, PASSWORD = "ann", "secret"


def request(method, target, lines=(), body=b""):
    """A connection's one request: its answer is read to the close."""
    text = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" % (method, target)
    return (text + "".join(l + "\r\n" for l in lines) + "\r\n").encode("latin-1") + body


def read_or_empty(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


class SecurityCase(unittest.TestCase):
    def setUp(self):
        self.base = temp_dir(self)
        self.root = os.path.join(self.base, "root")
        os.mkdir(self.root)

    def put_file(self, rel, data):
        write_file(os.path.join(self.root, rel), data)

    def host(self, **options):
        opts = {"document_root": self.root, "listening_ports": "0"}
        opts.update(options)
        self.engine = start_host(self, opts)
        return self.engine.port

    def fetch(self, port, method, target, lines=(), body=b""):
        return split_response(raw_request(port, request(method, target, lines, body)))


class Spellings(SecurityCase):
    """Every spelling of one file meets the gate of that file."""

    DOT_SPELLINGS = ["/./members/report.txt", "/%2e/members/report.txt", "/.//members/report.txt",
                     "/members/./report.txt", "/members/%2E/report.txt", "/./././members/report.txt"]

    def setUp(self):
        super().setUp()
        self.put_file("members/report.txt", b"MEMBERS-ONLY")
        self.put_file("open.txt", b"OPEN")

    def test_dot_components_meet_protect_uri(self):
        password_file = os.path.join(self.base, "members.htpasswd")
        write_file(password_file, qvdigest.password_line(USER, PASSWORD, REALM))
        port = self.host(protect_uri="/members=" + password_file, authentication_domain=REALM)
        for target in ["/members/report.txt"] + self.DOT_SPELLINGS:
            status, _, _, body = self.fetch(port, "GET", target)
            self.assertEqual(status, 401, target)
            self.assertNotIn(b"MEMBERS-ONLY", body, target)
        self.assertEqual(self.fetch(port, "GET", "/./open.txt")[3], b"OPEN")

    def test_dot_components_meet_path_hide_patterns(self):
        port = self.host(hide_files_patterns=self.root + "/members/**")
        for target in ["/members/report.txt"] + self.DOT_SPELLINGS:
            status, _, _, body = self.fetch(port, "GET", target)
            self.assertEqual(status, 404, target)
            self.assertNotIn(b"MEMBERS-ONLY", body, target)
        # Nor does the listing of the folder show what it hides.
        status, _, _, body = self.fetch(port, "GET", "/members/")
        self.assertNotIn(b"report.txt", body)
        self.assertEqual(self.fetch(port, "GET", "/open.txt")[3], b"OPEN")


class Patterns(SecurityCase):
    def test_rewrite_cannot_climb_out_of_its_folder(self):
        shared = os.path.join(self.base, "shared", "assets")
        write_file(os.path.join(shared, "logo.txt"), b"LOGO")
        write_file(os.path.join(self.base, "shared", "outside", "secret.txt"), b"OUTSIDE-SECRET")
        port = self.host(url_rewrite_patterns="/assets=" + shared + "/")
        self.assertEqual(self.fetch(port, "GET", "/assets/logo.txt")[3], b"LOGO")
        for target in ("/assets../outside/secret.txt", "/assets%2e%2e/outside/secret.txt",
                       "/assets..%2foutside/secret.txt", "/assets./../outside/secret.txt"):
            status, _, _, body = self.fetch(port, "GET", target)
            self.assertEqual(status, 404, target)
            self.assertNotIn(b"OUTSIDE-SECRET", body, target)

    def test_many_stars_answer_at_once(self):
        # Backtracking took 7 s on a 455-byte path with this pattern and over
        # 30 s on 957 bytes; the rewrite patterns run for every request.
        pattern = "**a**a**a**b$"
        port = self.host(hide_files_patterns=pattern, url_rewrite_patterns=pattern + "=/nowhere/")
        for length in (455, 957, 4000):
            target = "/" + "a" * length
            started = time.time()
            status, _, _, _ = split_response(raw_request(port, request("GET", target), timeout=20))
            self.assertEqual(status, 404)
            self.assertLess(time.time() - started, 5, length)


def digest_lines(nonce, method, target, password=PASSWORD, nc="00000001"):
    return [qvdigest.authorization(USER, password, method, target, nonce, REALM, nc=nc)]


class Writer(SecurityCase):
    """A host that lets the user write, with a password file in the root."""

    def writer_host(self, password_file=None, **options):
        self.password_file = password_file or os.path.join(self.base, "dav.passwd")
        write_file(self.password_file, qvdigest.password_line(USER, PASSWORD, REALM))
        return self.host(put_delete_auth_file=self.password_file, authentication_domain=REALM, **options)

    def nonce(self, port):
        _, _, headers, _ = self.fetch(port, "PUT", "/", ["Content-Length: 0"])
        return re.search(r'nonce="([^"]*)"', qvtest.header(headers, "WWW-Authenticate")).group(1)

    def write(self, port, method, target, body=b"", lines=()):
        nonce = self.nonce(port)
        lines = list(lines) + digest_lines(nonce, method, target) + ["Content-Length: %d" % len(body)]
        return self.fetch(port, method, target, lines, body)

    def content(self, path):
        with open(path, "rb") as f:
            return f.read()


class Secrets(Writer):
    def test_password_files_named_by_options_are_never_served(self):
        members = os.path.join(self.root, "conf", "members.passwd")
        write_file(members, qvdigest.password_line(USER, PASSWORD, REALM))
        self.put_file("conf/readme.txt", b"README")
        dav = os.path.join(self.root, "dav.passwd")
        port = self.writer_host(dav, protect_uri="/members=" + members)
        os.symlink(dav, os.path.join(self.root, "harmless.txt"))
        os.link(members, os.path.join(self.root, "conf", "copy.txt"))
        for target in ("/dav.passwd", "/conf/members.passwd", "/harmless.txt", "/conf/copy.txt",
                       "/./dav.passwd", "/conf//members.passwd"):
            for method in ("GET", "HEAD", "PROPFIND"):
                status, _, _, body = self.fetch(port, method, target)
                self.assertEqual(status, 404, (method, target))
                self.assertNotIn(REALM.encode(), body)
        for folder in ("/", "/conf/"):
            listing = self.fetch(port, "GET", folder)[3]
            found = self.fetch(port, "PROPFIND", folder, ["Depth: 1"])[3]
            for name in (b"dav.passwd", b"members.passwd", b"harmless.txt", b"copy.txt"):
                self.assertNotIn(name, listing, folder)
                self.assertNotIn(name, found, folder)
        self.assertIn(b"readme.txt", self.fetch(port, "GET", "/conf/")[3])
        for target in ("/dav.passwd", "/conf/members.passwd", "/harmless.txt", "/conf/copy.txt"):
            status, _, _, _ = self.write(port, "PUT", target, b"ann:%s:0\n" % REALM.encode())
            self.assertEqual(status, 403, target)
            status, _, _, _ = self.write(port, "DELETE", target)
            self.assertEqual(status, 403, target)
        self.assertEqual(self.content(dav), qvdigest.password_line(USER, PASSWORD, REALM).encode())
        self.assertEqual(self.content(members), qvdigest.password_line(USER, PASSWORD, REALM).encode())
        # Nor may a writer create a configured password file that is missing.
        os.remove(members)
        status, _, _, _ = self.write(port, "PUT", "/conf/members.passwd", b"ann:x:0\n")
        self.assertEqual(status, 403)
        self.assertFalse(os.path.exists(members))

    def test_global_password_file_in_the_root(self):
        passwords = os.path.join(self.root, "global.passwd")
        write_file(passwords, qvdigest.password_line(USER, PASSWORD, REALM))
        self.put_file("page.txt", b"PAGE")
        port = self.host(global_auth_file=passwords, authentication_domain=REALM)
        for target, want in (("/page.txt", 200), ("/global.passwd", 404)):
            _, _, headers, _ = self.fetch(port, "GET", target)
            nonce = re.search(r'nonce="([^"]*)"', qvtest.header(headers, "WWW-Authenticate")).group(1)
            status, _, _, body = self.fetch(port, "GET", target, digest_lines(nonce, "GET", target))
            self.assertEqual(status, want, target)
            self.assertNotIn(REALM.encode(), body)

    def test_certificate_key_in_the_root(self):
        openssl = shutil.which("openssl")
        if not openssl:
            self.skipTest("no openssl command to make a certificate")
        cert, key = os.path.join(self.root, "server.pem"), os.path.join(self.root, "server-key.pem")
        subprocess.run([openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=localhost"], check=True, capture_output=True, timeout=60)
        with open(cert, "rb") as f, open(key, "rb") as g:
            write_file(os.path.join(self.base, "both", "both.pem"), f.read() + g.read())
        both = os.path.join(self.base, "both")
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE

        def tls_fetch(port, method, target):
            with socket.create_connection((qvtest.LOOPBACK, port), timeout=20) as raw:
                with ctx.wrap_socket(raw) as s:
                    s.sendall(request(method, target, ["Depth: 1"] if method == "PROPFIND" else []))
                    data = b""
                    while True:
                        try:
                            chunk = s.recv(65536)
                        except (ssl.SSLEOFError, ConnectionResetError):
                            break
                        if not chunk:
                            break
                        data += chunk
            return split_response(data)

        # As the README's own example does: the certificate in the served folder.
        launcher = qvtest.start_launcher(self, self.root, "-cert=" + cert, "-qr=off")
        self.assertEqual(tls_fetch(launcher.port, "GET", "/server.pem")[0], 200)
        for method in ("GET", "PROPFIND"):
            status, _, _, body = tls_fetch(launcher.port, method, "/server-key.pem")
            self.assertEqual(status, 404, method)
            self.assertNotIn(b"PRIVATE KEY", body)
        listing = tls_fetch(launcher.port, "GET", "/")[3]
        self.assertIn(b"server.pem", listing)
        self.assertNotIn(b"server-key.pem", listing)
        self.assertNotIn(b"server-key.pem", tls_fetch(launcher.port, "PROPFIND", "/")[3])
        # Nor can a writer replace the key (or the certificate file holding it).
        password_file = os.path.join(self.base, "dav.passwd")
        write_file(password_file, qvdigest.password_line(USER, PASSWORD, REALM))
        engine = start_host(self, {"document_root": self.root, "listening_ports": "0s",
                                   "ssl_certificate": cert, "put_delete_auth_file": password_file,
                                   "authentication_domain": REALM})

        def tls_put(target):
            _, _, headers, _ = tls_fetch(engine.port, "PUT", target)
            nonce = re.search(r'nonce="([^"]*)"', qvtest.header(headers, "WWW-Authenticate")).group(1)
            with socket.create_connection((qvtest.LOOPBACK, engine.port), timeout=20) as raw:
                with ctx.wrap_socket(raw) as s:
                    s.sendall(request("PUT", target, digest_lines(nonce, "PUT", target) + ["Content-Length: 4"], b"EVIL"))
                    return split_response(s.recv(65536))[0]

        with open(key, "rb") as f:
            key_bytes = f.read()
        self.assertEqual(tls_put("/server-key.pem"), 403)
        self.assertEqual(tls_put("/new.txt"), 201)
        with open(key, "rb") as f:
            self.assertEqual(f.read(), key_bytes)
        # A key kept in the certificate's own file makes that file the secret.
        launcher = qvtest.start_launcher(self, both, "-cert=" + os.path.join(both, "both.pem"), "-qr=off")
        status, _, _, body = tls_fetch(launcher.port, "GET", "/both.pem")
        self.assertEqual(status, 404)
        self.assertNotIn(b"PRIVATE KEY", body)


class DenyList(Writer):
    FILES = {".git/config": b"[core]", ".git/HEAD": b"ref: refs/heads/main", ".env": b"API_KEY=1",
             ".env.local": b"API_KEY=2", ".svn/entries": b"12", ".hg/hgrc": b"[paths]",
             "app/.env.production": b"API_KEY=3", "app/.git/config": b"[core]"}

    def setUp(self):
        super().setUp()
        for rel, data in self.FILES.items():
            self.put_file(rel, data)
        self.put_file(".well-known/security.txt", b"Contact: x")
        self.put_file(".envelope", b"ENVELOPE")
        self.put_file("app/page.html", b"PAGE")

    def test_denied_by_default_and_served_when_allowed(self):
        port = self.host()
        for rel in self.FILES:
            for method in ("GET", "HEAD", "PROPFIND"):
                status, _, _, body = self.fetch(port, method, "/" + rel)
                self.assertEqual(status, 404, (method, rel))
                self.assertNotIn(b"API_KEY", body)
        for folder in ("/.git/", "/.git", "/app/.git/", "/.svn/", "/.hg/", "/%2egit/config"):
            self.assertEqual(self.fetch(port, "GET", folder)[0], 404, folder)
        self.assertEqual(self.fetch(port, "GET", "/.well-known/security.txt")[3], b"Contact: x")
        self.assertEqual(self.fetch(port, "GET", "/.envelope")[3], b"ENVELOPE")
        found = self.fetch(port, "PROPFIND", "/app/", ["Depth: 1"])[3]
        self.assertIn(b"page.html", found)
        self.assertNotIn(b".env", found)
        self.assertNotIn(b".git", found)

        allowed = self.host(dotfiles="allow")
        for rel, data in self.FILES.items():
            self.assertEqual(self.fetch(allowed, "GET", "/" + rel)[3], data, rel)

    def test_writes_into_denied_folders_are_refused(self):
        port = self.writer_host()
        for target in ("/.git/hooks/pre-commit", "/.env", "/app/.git/config"):
            status, _, _, _ = self.write(port, "PUT", target, b"#!/bin/sh\n")
            self.assertEqual(status, 404, target)
        self.assertFalse(os.path.exists(os.path.join(self.root, ".git", "hooks")))
        self.assertEqual(self.content(os.path.join(self.root, ".env")), b"API_KEY=1")

    def test_launcher_option(self):
        default = qvtest.start_launcher(self, self.root, "-qr=off")
        self.assertEqual(qvtest.get(default.port, "/.git/config")[0], 404)
        self.assertEqual(qvtest.get(default.port, "/.env")[0], 404)
        allowed = qvtest.start_launcher(self, self.root, "-dotfiles=allow", "-qr=off")
        self.assertEqual(qvtest.get(allowed.port, "/.git/config")[3], b"[core]")
        self.assertEqual(qvtest.get(allowed.port, "/.env")[3], b"API_KEY=1")
        denied = qvtest.start_launcher(self, self.root, "-dotfiles=allow", "-dotfiles=deny", "-qr=off")
        self.assertEqual(qvtest.get(denied.port, "/.env")[0], 404)


class Confinement(Writer):
    def setUp(self):
        super().setUp()
        self.outside = os.path.join(self.base, "outside")
        write_file(os.path.join(self.outside, "victim.txt"), b"VICTIM")
        os.symlink(os.path.join(self.outside, "victim.txt"), os.path.join(self.root, "linkfile"))
        os.symlink(self.outside, os.path.join(self.root, "linkdir"))
        write_file(os.path.join(self.root, "private", ".htpasswd"), qvdigest.password_line(USER, PASSWORD, REALM))
        os.symlink(os.path.join(self.root, "private", ".htpasswd"), os.path.join(self.root, "notes.txt"))
        os.symlink(os.path.join(self.outside, "nothing-yet.txt"), os.path.join(self.root, "dangling"))
        self.put_file("inside.txt", b"INSIDE")
        os.symlink(os.path.join(self.root, "inside.txt"), os.path.join(self.root, "inlink"))

    def outside_files(self):
        found = []
        for top, dirs, files in os.walk(self.outside):
            found.extend(os.path.relpath(os.path.join(top, n), self.outside) for n in dirs + files)
        return sorted(found)

    def test_writes_do_not_follow_links_out_of_the_root(self):
        port = self.writer_host()
        for method, target in (("PUT", "/linkfile"), ("PUT", "/linkdir/victim.txt"),
                               ("PUT", "/linkdir/a/b/x.txt"), ("PUT", "/linkdir/new.txt"),
                               ("PUT", "/dangling"), ("PUT", "/notes.txt"), ("DELETE", "/linkfile"),
                               ("DELETE", "/linkdir/victim.txt"), ("DELETE", "/notes.txt"),
                               ("PUT", "/linkfile"), ("PUT", "/linkdir/")):
            status, _, _, _ = self.write(port, method, target, b"EVIL")
            self.assertEqual(status, 403, (method, target))
        self.assertEqual(self.outside_files(), ["victim.txt"])
        self.assertEqual(self.content(os.path.join(self.outside, "victim.txt")), b"VICTIM")
        self.assertEqual(self.content(os.path.join(self.root, "private", ".htpasswd")),
                         qvdigest.password_line(USER, PASSWORD, REALM).encode())
        self.assertTrue(os.path.islink(os.path.join(self.root, "linkfile")))
        # Reads still follow links; writes through links inside the root work.
        self.assertEqual(self.fetch(port, "GET", "/linkdir/victim.txt")[3], b"VICTIM")
        self.assertEqual(self.write(port, "PUT", "/inlink", b"CHANGED")[0], 200)
        self.assertEqual(self.content(os.path.join(self.root, "inside.txt")), b"CHANGED")
        self.assertEqual(self.write(port, "PUT", "/new/deep/file.txt", b"NEW")[0], 201)
        self.assertEqual(self.write(port, "DELETE", "/new/deep/file.txt")[0], 200)

    def test_the_root_itself_is_not_deleted(self):
        empty = os.path.join(self.base, "empty")
        os.mkdir(empty)
        port = self.writer_host(document_root=empty)
        for target in ("/", "/.", "//", "/./"):
            self.assertEqual(self.write(port, "DELETE", target)[0], 403, target)
        self.assertTrue(os.path.isdir(empty))
        os.mkdir(os.path.join(empty, "sub"))
        self.assertEqual(self.write(port, "DELETE", "/sub")[0], 200)

    def test_rewrite_target_is_the_folder_for_writes(self):
        shared = os.path.join(self.base, "shared")
        os.mkdir(shared)
        port = self.writer_host(url_rewrite_patterns="/assets/=" + shared + "/")
        self.assertEqual(self.write(port, "PUT", "/assets/logo.txt", b"LOGO")[0], 201)
        self.assertEqual(self.content(os.path.join(shared, "logo.txt")), b"LOGO")
        os.symlink(self.outside, os.path.join(shared, "out"))
        self.assertEqual(self.write(port, "PUT", "/assets/out/x.txt", b"EVIL")[0], 403)
        self.assertEqual(self.outside_files(), ["victim.txt"])

    def test_a_rewrite_folder_reached_through_a_link_takes_every_write(self):
        # The rewrite item's folder is itself a link that bears the uri's
        # first name: the walk of each write starts inside it, not before.
        real = os.path.join(self.base, "real-shared")
        os.mkdir(real)
        linked = os.path.join(self.base, "links", "shared")
        os.makedirs(os.path.dirname(linked))
        os.symlink(real, linked)
        port = self.writer_host(url_rewrite_patterns="/shared/=" + linked + "/")
        for method, target, lines, status in (
                ("PUT", "/shared/a.txt", [], 201),
                ("MKCOL", "/shared/made", [], 201),
                ("PUT", "/shared/deep/b.txt", [], 201),
                ("COPY", "/shared/a.txt", ["Destination: /shared/made/c.txt"], 201),
                ("MOVE", "/shared/deep/b.txt", ["Destination: /shared/made/d.txt"], 201),
                ("DELETE", "/shared/deep", [], 200)):
            with self.subTest(method=method, target=target):
                self.assertEqual(self.write(port, method, target, b"DATA" if method == "PUT" else b"", lines)[0],
                                 status)
        self.assertEqual(sorted(os.listdir(real)), ["a.txt", "made"])
        self.assertEqual(sorted(os.listdir(os.path.join(real, "made"))), ["c.txt", "d.txt"])

    def test_ranged_put_past_the_end(self):
        port = self.writer_host()
        status, reason, _, _ = self.write(port, "PUT", "/big.bin", b"x", ["Content-Range: bytes=1099511627776-1099511627776"])
        self.assertEqual((status, reason), (416, "Range Not Satisfiable"))
        self.assertFalse(os.path.exists(os.path.join(self.root, "big.bin")))


class DigestHardening(SecurityCase):
    # Left out of the quick round (ctest -LE slow): about 5 s: failed checks are slowed down on purpose.
    slow = True

    def setUp(self):
        super().setUp()
        self.put_file("members/report.txt", b"MEMBERS-ONLY")
        write_file(os.path.join(self.root, "members", ".htpasswd"), qvdigest.password_line(USER, PASSWORD, REALM))
        self.log = os.path.join(self.base, "error.log")
        self.port = self.host(authentication_domain=REALM, error_log_file=self.log)

    def challenge(self, target="/members/report.txt"):
        status, _, headers, _ = self.fetch(self.port, "GET", target)
        self.assertEqual(status, 401)
        value = qvtest.header(headers, "WWW-Authenticate")
        return re.search(r'nonce="([^"]*)"', value).group(1), ", stale=true" in value

    def get_with(self, lines, target="/members/report.txt"):
        status, _, headers, body = self.fetch(self.port, "GET", target, lines)
        stale = status == 401 and ", stale=true" in qvtest.header(headers, "WWW-Authenticate")
        return status, stale, body

    def test_a_replayed_header_is_refused(self):
        nonce, _ = self.challenge()
        header = digest_lines(nonce, "GET", "/members/report.txt")
        self.assertEqual(self.get_with(header)[::2], (200, b"MEMBERS-ONLY"))
        # The very same header a second time opens nothing; the answer asks
        # for a fresh nonce, so that a client that lost count needs no user.
        for _ in range(3):
            status, stale, body = self.get_with(header)
            self.assertEqual((status, stale), (401, True))
            self.assertNotIn(b"MEMBERS", body)
        # Counts that grow work, also when parallel requests overtake each
        # other; each count works once.
        for nc in ("00000003", "00000002", "00000004"):
            self.assertEqual(self.get_with(digest_lines(nonce, "GET", "/members/report.txt", nc=nc))[0], 200, nc)
        for nc in ("00000002", "00000000", "zz"):
            self.assertEqual(self.get_with(digest_lines(nonce, "GET", "/members/report.txt", nc=nc))[0], 401, nc)
        # Every challenge has a nonce of its own.
        self.assertNotEqual(self.challenge()[0], self.challenge()[0])

    def test_qop_other_than_auth_is_refused(self):
        nonce, _ = self.challenge()
        ha1 = qvdigest.md5hex("%s:%s:%s" % (USER, REALM, PASSWORD))
        for qop in ("auth-int", "AUTH", "auth,auth-int"):
            ha2 = qvdigest.md5hex("GET:/members/report.txt" + (":" + qvdigest.md5hex("") if qop == "auth-int" else ""))
            response = qvdigest.md5hex("%s:%s:00000001:c0ffee:%s:%s" % (ha1, nonce, qop, ha2))
            line = ('Authorization: Digest username="%s", realm="%s", nonce="%s", uri="/members/report.txt", '
                    'qop="%s", nc=00000001, cnonce="c0ffee", response="%s"' % (USER, REALM, nonce, qop, response))
            status, _, body = self.get_with([line])
            self.assertEqual(status, 401, qop)
            self.assertNotIn(b"MEMBERS", body)

    def test_the_eleventh_wrong_guess_is_delayed(self):
        target = "/members/report.txt"
        nonce, _ = self.challenge()
        for i in range(10):
            status, _, _ = self.get_with(digest_lines(nonce, "GET", target, password="guess%d" % i))
            self.assertEqual(status, 401, i)
        # Held off for a second: not even the right password is checked now.
        started = time.time()
        self.assertEqual(self.get_with(digest_lines(nonce, "GET", target, nc="00000001"))[0], 401)
        self.assertLess(time.time() - started, 1.0, "the answer itself must not wait")
        log = read_or_empty(self.log)
        self.assertEqual(log.count(b"failed logins"), 1, log)
        self.assertIn(b"127.0.0.1: 10 failed logins; its logins are refused unchecked for 1 s", log)
        # After the hold the right password works, and the address starts afresh.
        time.sleep(1.2)
        self.assertEqual(self.get_with(digest_lines(nonce, "GET", target, nc="00000001"))[::2], (200, b"MEMBERS-ONLY"))
        for i in range(9):
            self.assertEqual(self.get_with(digest_lines(nonce, "GET", target, password="again%d" % i))[0], 401)
        self.assertEqual(self.get_with(digest_lines(nonce, "GET", target, nc="00000002"))[0], 200)
        self.assertEqual(read_or_empty(self.log).count(b"failed logins"), 1)

    def test_holds_grow_with_each_further_failure(self):
        target = "/members/report.txt"
        nonce, _ = self.challenge()
        for i in range(10):
            self.get_with(digest_lines(nonce, "GET", target, password="guess%d" % i))
        time.sleep(1.2)
        self.assertEqual(self.get_with(digest_lines(nonce, "GET", target, password="once more"))[0], 401)
        time.sleep(1.2)  # held for 2 s now
        self.assertEqual(self.get_with(digest_lines(nonce, "GET", target))[0], 401)
        time.sleep(1.0)
        self.assertEqual(self.get_with(digest_lines(nonce, "GET", target))[0], 200)
        log = read_or_empty(self.log)
        self.assertIn(b"11 failed logins; its logins are refused unchecked for 2 s", log)
        self.assertEqual(log.count(b"failed logins"), 2, log)


class PasswordFilesByIdentity(Writer):
    """A folder's .htpasswd under another name: a link, a hard link."""

    def setUp(self):
        super().setUp()
        self.line = qvdigest.password_line(USER, PASSWORD, REALM).encode()
        self.put_file("members/page.html", b"members")
        self.put_file("members/.htpasswd", self.line)
        self.put_file("deep/er/still/.htpasswd", self.line)
        self.put_file("page.html", b"page")
        os.symlink(os.path.join(self.root, "members", ".htpasswd"), os.path.join(self.root, "by-link.txt"))
        os.link(os.path.join(self.root, "members", ".htpasswd"), os.path.join(self.root, "by-hard-link.txt"))
        os.link(os.path.join(self.root, "deep", "er", "still", ".htpasswd"), os.path.join(self.root, "other.txt"))
        self.port = self.writer_host()

    def test_never_served_listed_copied_or_moved(self):
        names = ("/by-link.txt", "/by-hard-link.txt", "/other.txt")
        for name in names:
            with self.subTest(name=name):
                status, _, _, body = self.fetch(self.port, "GET", name)
                self.assertEqual(status, 404)
                self.assertNotIn(self.line.split(b":")[2][:16], body)
        _, _, _, listing = self.fetch(self.port, "GET", "/")
        _, _, _, found = self.fetch(self.port, "PROPFIND", "/", ["Depth: 1"])
        self.assertIn(b"page.html", listing)
        for name in names:
            self.assertNotIn(name[1:].encode(), listing)
            self.assertNotIn(name[1:].encode(), found)
        for method in ("COPY", "MOVE"):
            for name in names:
                with self.subTest(method=method, name=name):
                    status = self.write(self.port, method, name, lines=["Destination: /readable.txt"])[0]
                    self.assertIn(status, (403, 404))
                    self.assertFalse(os.path.exists(os.path.join(self.root, "readable.txt")))
        # Its own folder, with its own name, still moves with its protection.
        self.assertEqual(self.write(self.port, "MOVE", "/members/", lines=["Destination: /moved/"])[0], 201)

    def test_put_and_delete_keep_off_hidden_paths(self):
        port = self.writer_host(hide_files_patterns="**.secret$")
        self.put_file("old.secret", b"old")
        self.assertEqual(self.write(port, "PUT", "/new.secret", b"new")[0], 403)
        self.assertFalse(os.path.exists(os.path.join(self.root, "new.secret")))
        self.assertEqual(self.write(port, "DELETE", "/old.secret")[0], 403)
        self.assertTrue(os.path.exists(os.path.join(self.root, "old.secret")))
        self.assertEqual(self.write(port, "PUT", "/new.txt", b"new")[0], 201)


# A process that swaps a folder and a link for each other as fast as the
# system lets it, with one atomic exchange each time, so that both names
# always exist and a write's way flips under it at any moment; it stops by
# itself after the seconds given.
SWAPPER = r"""
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
a, b, until = os.fsencode(sys.argv[1]), os.fsencode(sys.argv[2]), time.time() + float(sys.argv[3])
print("ready", flush=True)
while time.time() < until:
    for _ in range(200):
        libc.renameat2(-100, a, -100, b, 2)
"""


def exchange_works(a, b):
    """Whether renameat2's exchange is there (Linux, glibc 2.28 on)."""
    import ctypes
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.renameat2(-100, os.fsencode(a), -100, os.fsencode(b), 2) != 0:
            return False
        return libc.renameat2(-100, os.fsencode(a), -100, os.fsencode(b), 2) == 0
    except (AttributeError, OSError):
        return False


def tree_of(folder):
    """Every name below the folder, with the bytes of each file."""
    found = {}
    for top, folders, files in os.walk(folder):
        for name in folders:
            found[os.path.relpath(os.path.join(top, name), folder)] = None
        for name in files:
            found[os.path.relpath(os.path.join(top, name), folder)] = read_or_empty(os.path.join(top, name))
    return found


class RacedWrites(Writer):
    slow = True

    def outward(self):
        """A shared folder linked in from outside, holding a folder named x."""
        outside = os.path.join(self.base, "outside")
        os.makedirs(os.path.join(outside, "x"))
        write_file(os.path.join(outside, "keep.txt"), b"KEEP")
        return outside

    def start_swapping(self, seconds):
        """a/b swapped for a/b-link (which leads outside) and back, until
        the seconds are over or the test ends."""
        r = lambda *names: os.path.join(self.root, *names)
        if not exchange_works(r("a", "b"), r("a", "b-link")):
            self.skipTest("the system cannot exchange two names atomically (renameat2)")
        swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, r("a", "b"), r("a", "b-link"), str(seconds)],
                                   stdout=subprocess.PIPE)
        self.addCleanup(swapper.stdout.close)
        self.addCleanup(swapper.wait)
        self.addCleanup(swapper.terminate)
        self.assertEqual(swapper.stdout.readline().strip(), b"ready")
        return swapper

    def source_tree(self, files, folders):
        """/src with its files spread over folders of its own, so that a
        copy makes folders as well as files."""
        for i in range(files):
            self.put_file("src/d%d/f%03d.txt" % (i % folders, i), b"x" * 100)

    def swapped_way(self):
        outside = self.outward()
        os.makedirs(os.path.join(self.root, "a", "b"))
        os.symlink(outside, os.path.join(self.root, "a", "b-link"))
        return outside

    def test_a_folder_swapped_for_a_link_during_a_copy_is_not_followed(self):
        # While COPY /src /a/b/x walks its source, /a is moved aside and a
        # folder whose b is a link out of the served folder takes its place:
        # the rest of the copy must not land outside. The source has folders
        # of its own, so that folders too are made after the swap.
        outside = self.outward()
        before = tree_of(outside)
        self.source_tree(400, 4)
        port = self.writer_host()
        r = lambda *names: os.path.join(self.root, *names)
        copied = lambda: sum(len(files) for _, _, files in os.walk(r("a", "b", "x")))
        deadline = time.time() + 240
        for attempt in range(200):
            self.assertLess(time.time(), deadline, "the attempts took too long")
            for name in ("a", "a-aside", "holder"):
                if os.path.islink(r(name)):
                    os.remove(r(name))
                shutil.rmtree(r(name), ignore_errors=True)
            os.makedirs(r("a", "b"))
            os.mkdir(r("holder"))
            os.symlink(outside, r("holder", "b"))
            sock = socket.create_connection(("127.0.0.1", port), timeout=30)
            lines = digest_lines(self.nonce(port), "COPY", "/src/") + ["Destination: /a/b/x/", "Content-Length: 0"]
            sock.sendall(request("COPY", "/src/", lines))
            # Let the copy begin (a few of its files written), then swap.
            qvtest.wait_for(lambda: os.path.isdir(r("a", "b", "x")) and copied() > attempt % 80,
                            timeout=2, step=0.0005)
            os.rename(r("a"), r("a-aside"))
            os.rename(r("holder"), r("a"))
            recv_all(sock)
            sock.close()
            self.assertEqual(tree_of(outside), before, "attempt %d wrote outside" % attempt)

    def test_a_copy_whose_way_flips_all_the_time_never_writes_outside(self):
        outside = self.swapped_way()
        before = tree_of(outside)
        self.source_tree(60, 3)
        port = self.writer_host()
        self.start_swapping(120)
        statuses = set()
        for attempt in range(200):
            status = self.write(port, "COPY", "/src/", lines=["Destination: /a/b/c%d/" % attempt])[0]
            statuses.add(status)
        self.assertEqual(tree_of(outside), before)
        self.assertLessEqual(statuses, {201, 207, 403, 409})

    def test_writes_whose_way_flips_never_change_anything_outside(self):
        # Uploads, new folders, removals and moves below a/b, while a/b
        # and a link out of the served folder trade places all the time.
        outside = self.swapped_way()
        for i in range(200):
            write_file(os.path.join(outside, "old%d.txt" % i), b"OUTSIDE")
            self.put_file("a/b/old%d.txt" % i, b"inside")
        before = tree_of(outside)
        port = self.writer_host()
        self.start_swapping(120)
        statuses = set()
        for attempt in range(200):
            statuses.add(self.write(port, "PUT", "/a/b/new%d.txt" % attempt, b"z" * 2000)[0])
            statuses.add(self.write(port, "MKCOL", "/a/b/made%d" % attempt)[0])
            statuses.add(self.write(port, "PUT", "/a/b/deep%d/inner.txt" % attempt, b"w")[0])
            statuses.add(self.write(port, "DELETE", "/a/b/old%d.txt" % attempt)[0])
            statuses.add(self.write(port, "MOVE", "/a/b/new%d.txt" % attempt,
                                    lines=["Destination: /a/b/moved%d.txt" % attempt])[0])
        self.assertEqual(tree_of(outside), before)
        # Refused, or made in the folder itself, whichever name it had then.
        self.assertIn(201, statuses)
        self.assertLessEqual(statuses, {200, 201, 403, 404, 409, 500})

    def test_a_folder_swapped_for_a_link_during_an_upload_is_not_followed(self):
        outside = os.path.join(self.base, "outside")
        os.mkdir(outside)
        os.makedirs(os.path.join(self.root, "a"))
        port = self.writer_host()
        sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        lines = digest_lines(self.nonce(port), "PUT", "/a/f.txt") + ["Content-Length: 100000"]
        sock.sendall(request("PUT", "/a/f.txt", lines) + b"x" * 50000)
        self.assertTrue(qvtest.wait_for(lambda: len(os.listdir(os.path.join(self.root, "a"))) > 0, timeout=5))
        os.rename(os.path.join(self.root, "a"), os.path.join(self.root, "a-aside"))
        os.symlink(outside, os.path.join(self.root, "a"))
        sock.sendall(b"y" * 50000)
        status = split_response(recv_all(sock))[0]
        sock.close()
        self.assertEqual(status, 403)
        self.assertEqual(os.listdir(outside), [])
        # Its temporary is gone too, from the folder it was written in.
        self.assertEqual(os.listdir(os.path.join(self.root, "a-aside")), [])


class HoldsThatStick(SecurityCase):
    def test_a_right_login_of_another_account_does_not_lift_the_hold(self):
        # The guesser also holds an account of its own and logs in with it
        # after every nine guesses: the guesses still add up to a hold.
        self.put_file("members/report.txt", b"MEMBERS-ONLY")
        write_file(os.path.join(self.root, "members", ".htpasswd"),
                   qvdigest.password_line(USER, PASSWORD, REALM) + qvdigest.password_line("mallory", "own", REALM))
        log = os.path.join(self.base, "error.log")
        port = self.host(authentication_domain=REALM, error_log_file=log)
        target = "/members/report.txt"
        _, _, headers, _ = self.fetch(port, "GET", target)
        nonce = re.search(r'nonce="([^"]*)"', qvtest.header(headers, "WWW-Authenticate")).group(1)
        own = lambda nc: [qvdigest.authorization("mallory", "own", "GET", target, nonce, REALM, nc="%08x" % nc)]
        statuses = []
        for round in range(3):
            for i in range(3):
                statuses.append(self.fetch(port, "GET", target, digest_lines(nonce, "GET", target, password="g%d%d" % (round, i)))[0])
            statuses.append(self.fetch(port, "GET", target, own(round + 1))[0])
        self.assertEqual(statuses, ([401] * 3 + [200]) * 3, statuses)
        self.assertEqual(self.fetch(port, "GET", target, digest_lines(nonce, "GET", target, password="last"))[0], 401)
        # Held now: not even the right password of the guessed account opens.
        self.assertEqual(self.fetch(port, "GET", target, digest_lines(nonce, "GET", target, nc="00000009"))[0], 401)
        self.assertIn(b"127.0.0.1: 10 failed logins; its logins are refused unchecked for 1 s", read_or_empty(log))


class SlowClients(Writer):
    """Clients that send their bodies or read their answers as slowly as
    they can must not keep the workers from everyone else."""

    def setUp(self):
        super().setUp()
        for i in range(3):
            self.put_file("small/f%d.txt" % i, b"x")
        big = os.path.join(self.root, "big")
        os.mkdir(big)
        for i in range(3000):
            open(os.path.join(big, "a-rather-long-file-name-for-a-big-listing-%05d.txt" % i), "wb").close()
        self.sockets = []
        self.addCleanup(self.close_all)

    def close_all(self):
        for s in self.sockets:
            s.close()

    def open_client(self, port, data, small_window=False):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if small_window:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(10)
        s.connect(("127.0.0.1", port))
        s.sendall(data)
        self.sockets.append(s)
        return s

    def timed_listing(self, port):
        started = time.time()
        status, _, _, body = self.fetch(port, "GET", "/small/")
        return status, b"f2.txt" in body, time.time() - started

    def test_slow_bodies_and_slow_readers_leave_workers_free(self):
        port = self.host()
        head = request("PROPFIND", "/small/", ["Depth: 1", "Content-Type: application/xml",
                                                  "Content-Length: 200"])
        for _ in range(60):
            self.open_client(port, head + b"<")  # the rest of the body never comes
        for _ in range(60):
            self.open_client(port, request("GET", "/big/"), small_window=True)  # and never read
        time.sleep(0.5)
        # The sixty slow readers' listings of 3,000 names are made before
        # they go to the fronts: under a sanitizer that work alone held the
        # cores past the plain build's second (1.06 s in a full
        # ThreadSanitizer run), so there the bound is three.
        bound = 1.0 if not SANITIZER else 3.0
        for attempt in range(3):
            status, listed, took = self.timed_listing(port)
            self.assertEqual((status, listed), (200, True), attempt)
            self.assertLess(took, bound, "listing %d took %.2f s" % (attempt, took))
        # A slow reader still gets its whole listing once it reads.
        reader = self.sockets[-1]
        reader.settimeout(20)
        status, _, _, body = split_response(recv_all(reader))
        self.assertEqual(status, 200)
        self.assertIn(b"big-listing-02999.txt", body)
        self.assertTrue(body.rstrip().endswith(b"</html>"), body[-200:])

    def test_a_body_that_trickles_is_cut_off(self):
        # Longer than a front holds: a worker reads it, at a minimum rate.
        port = self.writer_host()
        lines = digest_lines(self.nonce(port), "PUT", "/up.bin") + ["Content-Length: 100000"]
        s = self.open_client(port, request("PUT", "/up.bin", lines) + b"x" * 100)
        started = time.time()
        s.settimeout(10)
        for _ in range(8):
            try:
                s.sendall(b"x")
            except OSError:
                break
            time.sleep(0.5)
        status, _, _, _ = split_response(recv_all(s))
        self.assertLess(time.time() - started, 6, "the body's reader waited on")
        self.assertEqual(status, 577)
        self.assertFalse(os.path.exists(os.path.join(self.root, "up.bin")))


class RequestHeads(SecurityCase):
    def test_unusable_content_length_is_400(self):
        self.put_file("a.txt", b"A")
        port = self.host()
        for value in ("99999999999999999999", "9223372036854775808", "-5", "+5", "5x", "1 2", ""):
            for method in ("GET", "POST", "PUT"):
                with self.subTest(value=value, method=method):
                    status, reason, _, _ = self.fetch(port, method, "/a.txt",
                                                      ["Content-Length: " + value], b"xxxxx")
                    self.assertEqual((status, reason), (400, "Bad Request"))
        # The largest length that fits is a length like any other.
        with connect(port) as s:
            s.sendall(request("GET", "/a.txt", ["Content-Length: 9223372036854775807"]))
            s.shutdown(socket.SHUT_WR)
            status, _, _, body = split_response(recv_all(s))
        self.assertEqual((status, body), (200, b"A"))


    def test_no_spin_at_the_descriptor_limit(self):
        self.put_file("a.txt", b"A")
        log = os.path.join(self.base, "error.log")
        limit = 24

        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        qvtest.need_binary(qvtest.ENGINE_HOST)
        args = [qvtest.ENGINE_HOST, "document_root=" + self.root, "listening_ports=0",
                "num_threads=2", "request_timeout_ms=20000", "error_log_file=" + log]
        proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, preexec_fn=low_limit)
        self.addCleanup(proc.wait, 10)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.stdin.close)
        port = int(proc.stdout.readline())
        # Two workers hold one connection each and the queue takes twenty, so
        # the descriptors run out first and later clients wait in the backlog.
        clients = [connect(port) for _ in range(limit + 4)]
        self.addCleanup(lambda: [c.close() for c in clients])
        self.assertTrue(qvtest.wait_for(lambda: b"accept:" in read_or_empty(log)))

        def cpu_seconds():
            with open("/proc/%d/stat" % proc.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

        logged = read_or_empty(log).count(b"accept:")
        before, started = cpu_seconds(), time.time()
        time.sleep(1.5)
        used = cpu_seconds() - before
        self.assertLess(used / (time.time() - started), 0.3, "the accept loop spins")
        # Logged once per shortage, not once per pause: the 1.5 s held out of
        # descriptors (15 pauses of each front) add no line. A sanitizer's
        # runtime opens descriptors of its own now and then, which can end
        # the first shortage as it begins and log a second one.
        text = read_or_empty(log)
        self.assertEqual(text.count(b"accept:"), logged, text)
        self.assertIn(logged, (1, 2) if qvtest.SANITIZED else (1,), text)
        # Once descriptors are free again, waiting clients are served.
        for c in clients:
            c.close()
        status, _, _, body = self.fetch(port, "GET", "/a.txt")
        self.assertEqual((status, body), (200, b"A"))


if __name__ == "__main__":
    qvtest.main()
