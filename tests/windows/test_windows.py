"""The Windows build under Wine, on loopback: the program serving its own
folder, its help and start report, files, ranges, the listing, Digest
authentication, PUT and DELETE through the engine host, and the names that
the Windows layer refuses. Skips when Wine or the .exe files are missing
(run_windows_tests.sh builds them)."""

import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

from qvtest import get, raw_request, split_response, header  # noqa: E402

BUILD = os.path.join(ROOT, "build-wintest")
WINE = os.environ.get("QV_WINE") or shutil.which("wine") or ""
WINESERVER = shutil.which("wineserver", path=os.path.dirname(WINE)) or shutil.which("wineserver") or ""
SERVER_EXE = os.environ.get("QV_WIN_SERVER") or os.path.join(BUILD, "qorvextestingserver.exe")
HOST_EXE = os.environ.get("QV_WIN_ENGINE_HOST") or os.path.join(BUILD, "engine_host.exe")
AVAILABLE = bool(WINE) and bool(WINESERVER) and os.path.isfile(SERVER_EXE) and os.path.isfile(HOST_EXE)

USER, PASSWORD, REALM = "ann", "secret", "winrealm"


def wine_env():
    env = dict(os.environ)
    env.setdefault("WINEDEBUG", "-all")
    env.setdefault("WINEPREFIX", os.path.join(BUILD, "wineprefix"))
    return env


def wine(*args, timeout=60):
    """Runs a Windows program to its end. Its output goes through files, not
    pipes: the Wine services a program starts inherit them, and they stay as
    long as the server does (hold_wine_server)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.run([WINE] + list(args), env=wine_env(), stdin=subprocess.DEVNULL,
                              stdout=out, stderr=err, timeout=timeout)
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(proc.args, proc.returncode, out.read(), err.read())


def hold_wine_server():
    """Keeps one Wine server for the prefix until release_wine_server. On its
    own the server leaves a few seconds after the last program ends, and a
    program started as it leaves dies in Wine's start-up, printing nothing
    ("wine client error:0: recvmsg: Connection reset by peer"), which the
    tests, starting programs one after another, met now and then."""
    release_wine_server()  # one still there may be on its way out
    subprocess.run([WINESERVER, "-p"], env=wine_env(), check=True, timeout=30)


def release_wine_server():
    subprocess.run([WINESERVER, "-k"], env=wine_env(), stderr=subprocess.DEVNULL, timeout=30)
    subprocess.run([WINESERVER, "-w"], env=wine_env(), timeout=30)


def win_path(path):
    """The Wine name of a Linux path: drive Z: is the Linux root."""
    return "Z:" + path.replace("/", "\\")


def md5hex(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def put_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_temp(test):
    d = tempfile.mkdtemp(prefix="qvwin-")
    test.addCleanup(shutil.rmtree, d, True)
    return d


class WineProcess:
    """A Windows program under Wine, its output read line by line."""

    def __init__(self, args, cwd=None):
        # Wine's own complaints go to a file, for the message of a failure.
        self.errors = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([WINE] + args, env=wine_env(), cwd=cwd, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.errors)

    def ended_with(self):
        """How the program ended, if it has: its exit code and stderr."""
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        self.errors.seek(0)
        code = "still running" if self.proc.returncode is None else "exit code %d" % self.proc.returncode
        return "%s, stderr: %r" % (code, self.errors.read()[-2000:])

    def read_line(self):
        return self.proc.stdout.readline().decode("utf-8", "replace").rstrip("\r\n")

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.errors.close()


def start_engine_host(test, options):
    """engine_host.exe with name=value options; returns its port."""
    host = WineProcess(["%s" % HOST_EXE] + ["%s=%s" % kv for kv in options.items()])
    test.addCleanup(host.stop)
    first = host.read_line()
    if not first.isdigit():
        raise AssertionError("engine_host.exe did not start: %r (%s)" % (first, host.ended_with()))
    return int(first)


def curl(*args):
    proc = subprocess.run(["curl", "-s", "-g", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}"] +
                          list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return int(proc.stdout.decode() or "0")


@unittest.skipUnless(AVAILABLE, "Wine or the Windows build (build-wintest) is not available")
class WindowsBuildTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        hold_wine_server()
        cls.addClassCleanup(release_wine_server)
        # Wine marks dot files hidden unless told otherwise; Windows does not.
        wine("reg", "add", "HKCU\\Software\\Wine", "/v", "ShowDotFiles", "/d", "Y", "/f")

    # ------------------------------------------------------------ the program

    def start_program(self, site, *args):
        exe = os.path.join(site, "qorvextestingserver.exe")
        shutil.copy(SERVER_EXE, exe)
        program = WineProcess([exe, "-open=no", "-port=0"] + list(args), cwd="/")
        self.addCleanup(program.stop)
        lines = []
        while True:
            line = program.read_line()
            if program.proc.poll() is not None and not line:
                break
            lines.append(line)
            if line.startswith("Close this window"):
                break
        text = "\n".join(lines)
        match = re.search(r"http://[0-9.]+:(\d+)", text)
        if match is None:
            self.fail("no address in %r; %s" % (text, program.ended_with()))
        return int(match.group(1)), text

    def test_program_serves_its_own_folder(self):
        site = make_temp(self)
        put_file(os.path.join(site, "a.txt"), b"hello windows")
        os.mkdir(os.path.join(site, "sub"))
        port, report = self.start_program(site)

        # The start report names the local folder the Windows way.
        folder = win_path(site) + "\\"
        self.assertIn("Running localhost server...\n\nLocal folder:\n  %s\n\n" % folder, report)

        status, _, headers, body = get(port, "/a.txt")
        self.assertEqual((status, body), (200, b"hello windows"))
        self.assertEqual(header(headers, "Content-Type"), "text/plain; charset=utf-8")
        status, _, headers, body = get(port, "/a.txt", ["Range: bytes=6-12"])
        self.assertEqual((status, body), (206, b"windows"))
        self.assertEqual(header(headers, "Content-Range"), "bytes 6-12/13")

        status, _, _, body = get(port, "/")
        page = body.decode("utf-8")
        self.assertEqual(status, 200)
        self.assertIn("Local Folder: %s</div>" % folder, page)
        self.assertIn('<a href="/a.txt">a.txt</a>', page)
        self.assertIn('<a href="/sub/">sub</a>', page)
        self.assertIn('<a href="/qorvextestingserver.exe">', page)
        status, _, _, body = get(port, "/sub/")
        self.assertIn("Local Folder: %ssub\\</div>" % folder, body.decode("utf-8"))
        self.assertEqual(get(port, "/qorvextestingserver.css")[0], 200)

    def test_help(self):
        proc = wine(SERVER_EXE, "-?")
        text = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        self.assertEqual(proc.returncode, 1)
        self.assertIn("\nParameters:\n  -root=###", text)
        self.assertIn("  -? or -help   ... show this help\n", text)

    def test_a_port_in_use_stays_the_other_programs(self):
        # Reusing addresses would let the second program take the port here.
        site = make_temp(self)
        port, _ = self.start_program(site)
        proc = wine(SERVER_EXE, "-open=no", "-port=%d" % port, "-root=" + win_path(site), timeout=60)
        text = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        self.assertEqual((proc.returncode, text),
                         (1, "ERROR: port %d is in use by another program: stop it or choose another -port=\n" % port))
        self.assertEqual(get(port, "/")[0], 200)

    def test_certificate_needs_the_openssl_dlls(self):
        # No OpenSSL DLLs exist here: the start fails and names the file.
        site = make_temp(self)
        cert = os.path.join(site, "server.pem")
        put_file(cert, b"-----BEGIN CERTIFICATE-----\n")
        proc = wine(SERVER_EXE, "-open=no", "-port=0", "-cert=" + win_path(cert), timeout=60)
        text = proc.stdout.decode("utf-8", "replace")
        self.assertEqual(proc.returncode, 1, text)
        self.assertIn("ERROR: cannot load ssleay32.dll", text)

    # ------------------------------------------------------------ the engine host

    def serve(self, root, **extra):
        options = {"document_root": win_path(root), "listening_ports": "127.0.0.1:0"}
        options.update(extra)
        return start_engine_host(self, options)

    def test_names_the_layer_refuses(self):
        root = make_temp(self)
        # caf\ufffd.txt is what "caf\xe9.txt" would become without the round
        # trip check: invalid bytes turn into U+FFFD on the way to UTF-16.
        for name in ("a.txt", "image(1)", "caf\u00e9", "caf\u00e9.txt", "caf\ufffd.txt", "nul.txt"):
            put_file(os.path.join(root, name), b"x")
        for folder in ("pics(1)", "dossi\u00e9"):
            put_file(os.path.join(root, folder, "in.txt"), b"inside")
        port = self.serve(root)
        cases = [
            ("/a.txt", 200),
            ("/a.txt.", 200),            # Win32 opens a.txt: so is it served, as a.txt
            ("/a.txt%20", 200),
            ("/a.txt.%20.", 200),
            ("/image(1)", 404),
            ("/caf%C3%A9", 404),          # last byte above 0x7F
            ("/caf%C3%A9.txt", 200),      # the same letters inside a name are fine
            ("/caf%EF%BF%BD.txt", 200),
            ("/caf%E9.txt", 404),         # not UTF-8: never handed to the system
            ("/caf%FF%FE.txt", 404),
            ("/a.txt::$DATA", 404),       # a stream of a.txt
            ("/nul.txt", 404),            # a device in every folder
            ("/con", 404),
            ("/pics(1)", 301),            # folders with such names are still found
            ("/pics(1)/", 200),
            ("/pics(1)/in.txt", 200),
            ("/dossi%C3%A9/", 200),
            ("/dossi%C3%A9/in.txt", 200),
        ]
        for target, want in cases:
            with self.subTest(target=target):
                self.assertEqual(get(port, target)[0], want)

    def test_hidden_attribute_and_deny_list_decide_the_listing(self):
        root = make_temp(self)
        put_file(os.path.join(root, "shown.txt"), b"1")
        put_file(os.path.join(root, "hidden.txt"), b"2")
        put_file(os.path.join(root, ".well-known", "security.txt"), b"contact")
        put_file(os.path.join(root, ".git", "HEAD"), b"ref")
        put_file(os.path.join(root, ".Env"), b"API_KEY=1")
        put_file(os.path.join(root, "users.htpasswd"), b"")
        proc = wine("attrib", "+h", win_path(os.path.join(root, "hidden.txt")))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        port = self.serve(root)
        page = get(port, "/")[3].decode("utf-8")
        self.assertIn(">shown.txt</a>", page)
        self.assertIn('<a href="/.well-known/">.well-known</a>', page)
        self.assertNotIn("hidden.txt", page)
        self.assertNotIn("htpasswd", page)
        # Version control and environment files are left out by default,
        # under any letter case, and answered 404.
        self.assertNotIn(".git", page)
        self.assertNotIn(".Env", page)
        for target in ("/.git/HEAD", "/.GIT/HEAD", "/.env", "/.ENV.", "/.git./HEAD"):
            self.assertEqual(get(port, target)[0], 404, target)
        page = get(self.serve(root, dotfiles="allow"), "/")[3].decode("utf-8")
        self.assertIn('<a href="/.git/">.git</a>', page)

    def test_digest_put_and_delete(self):
        base = make_temp(self)
        root = os.path.join(base, "site")
        put_file(os.path.join(root, "folder", "keep.txt"), b"keep")
        os.mkdir(os.path.join(root, "empty"))
        put_file(os.path.join(root, "private", ".htpasswd"),
                 ("%s:%s:%s\n" % (USER, REALM, md5hex("%s:%s:%s" % (USER, REALM, PASSWORD)))).encode())
        put_file(os.path.join(root, "private", "p.txt"), b"private")
        passwd = os.path.join(base, "put.passwd")
        put_file(passwd, ("%s:%s:%s\n" % (USER, REALM, md5hex("%s:%s:%s" % (USER, REALM, PASSWORD)))).encode())
        port = self.serve(root, put_delete_auth_file=win_path(passwd), authentication_domain=REALM)
        url = "http://127.0.0.1:%d" % port
        auth = ["--digest", "-u", "%s:%s" % (USER, PASSWORD)]

        # A folder's .htpasswd protects it.
        status, _, headers, _ = get(port, "/private/p.txt")
        self.assertEqual(status, 401)
        self.assertTrue(header(headers, "WWW-Authenticate").startswith('Digest qop="auth", realm="%s"' % REALM))
        self.assertEqual(curl(*auth, url + "/private/p.txt"), 200)
        self.assertEqual(curl("--digest", "-u", USER + ":wrong", url + "/private/p.txt"), 401)

        # PUT writes the file (and its folders) under the served folder.
        upload = os.path.join(base, "upload.bin")
        body = bytes(range(256)) * 40
        put_file(upload, body)
        self.assertEqual(curl("-T", upload, url + "/new/deep/up.bin"), 401)
        self.assertEqual(curl(*auth, "-T", upload, url + "/new/deep/up.bin"), 201)
        with open(os.path.join(root, "new", "deep", "up.bin"), "rb") as f:
            self.assertEqual(f.read(), body)
        self.assertEqual(get(port, "/new/deep/up.bin")[3], body)
        put_file(upload, b"replaced")
        self.assertEqual(curl(*auth, "-T", upload, url + "/new/deep/up.bin"), 200)
        self.assertEqual(get(port, "/new/deep/up.bin")[3], b"replaced")
        self.assertEqual(os.listdir(os.path.join(root, "new", "deep")), ["up.bin"])

        # DELETE removes a file, or a folder with everything in it.
        self.assertEqual(curl(*auth, "-X", "DELETE", url + "/new/deep/up.bin"), 200)
        self.assertFalse(os.path.exists(os.path.join(root, "new", "deep", "up.bin")))
        self.assertEqual(curl(*auth, "-X", "DELETE", url + "/empty"), 200)
        self.assertEqual(curl(*auth, "-X", "DELETE", url + "/folder/"), 200)
        self.assertFalse(os.path.exists(os.path.join(root, "empty")))
        self.assertFalse(os.path.exists(os.path.join(root, "folder")))
        self.assertEqual(curl(*auth, "-X", "DELETE", url + "/folder/"), 404)
        # MKCOL, COPY and MOVE through the Windows calls.
        self.assertEqual(curl(*auth, "-X", "MKCOL", url + "/made"), 201)
        self.assertEqual(curl(*auth, "-T", upload, url + "/made/a.bin"), 201)
        self.assertEqual(curl(*auth, "-X", "COPY", "-H", "Destination: /made/b.bin", url + "/made/a.bin"), 201)
        self.assertEqual(curl(*auth, "-X", "MOVE", "-H", "Destination: /moved", url + "/made/"), 201)
        self.assertEqual(sorted(os.listdir(os.path.join(root, "moved"))), ["a.bin", "b.bin"])
        self.assertEqual(curl(*auth, "-X", "MOVE", "-H", "Destination: /moved", "-H", "Overwrite: F",
                              url + "/new/"), 412)
        self.assertEqual(curl(*auth, "-X", "MOVE", "-H", "Destination: /moved/a.bin", url + "/moved/b.bin"), 204)
        self.assertEqual(os.listdir(os.path.join(root, "moved")), ["a.bin"])
        self.assertEqual(get(port, "/moved/a.bin")[3], b"replaced")
        self.assertFalse(os.path.exists(os.path.join(root, "made")))
        # The served folder itself is never the target, under any spelling.
        for target in ("/", "/.", "/%5c", "/./"):
            self.assertEqual(curl(*auth, "--path-as-is", "-X", "DELETE", url + target), 403, target)
        self.assertTrue(os.path.isdir(root))
        # A file named like the password file, but another file, is no secret.
        self.assertEqual(curl(*auth, "-T", upload, url + "/put.passwd"), 201)
        self.assertTrue(os.path.isfile(os.path.join(root, "put.passwd")))

    def test_every_spelling_meets_the_same_gate(self):
        # Windows splits paths at backslashes too, ignores letter case and
        # drops trailing dots and blanks; the gates must see what it opens.
        base = make_temp(self)
        root = os.path.join(base, "site")
        line = ("%s:%s:%s\n" % (USER, REALM, md5hex("%s:%s:%s" % (USER, REALM, PASSWORD)))).encode()
        put_file(os.path.join(root, "private", ".htpasswd"), line)
        put_file(os.path.join(root, "private", "secret.txt"), b"PRIVATE")
        put_file(os.path.join(root, "members", "report.txt"), b"MEMBERS")
        put_file(os.path.join(root, "notes.bak"), b"BACKUP")
        put_file(os.path.join(root, "open.txt"), b"OPEN")
        members = os.path.join(base, "members.passwd")
        put_file(members, line)
        passwd = os.path.join(base, "put.passwd")
        put_file(passwd, line)
        port = self.serve(root, protect_uri="/members=" + win_path(members), hide_files_patterns="**.bak$",
                          put_delete_auth_file=win_path(passwd), authentication_domain=REALM)
        for target in ("/private/secret.txt", "/private\\secret.txt", "/private%5csecret.txt",
                       "/PRIVATE/secret.txt", "/private./secret.txt", "/members/report.txt",
                       "/MEMBERS/report.txt", "/Members./report.txt", "/members%20/report.txt"):
            with self.subTest(target=target):
                status, _, _, body = split_response(raw_request(
                    port, ("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % target).encode("latin-1")))
                self.assertEqual(status, 401)
                self.assertNotIn(b"PRIVATE", body)
                self.assertNotIn(b"MEMBERS", body)
        for target in ("/notes.bak", "/NOTES.BAK", "/notes.bak.", "/Notes.Bak%20"):
            with self.subTest(target=target):
                status, _, _, body = get(port, target)
                self.assertEqual(status, 404)
                self.assertNotIn(b"BACKUP", body)
        self.assertEqual(get(port, "/OPEN.TXT")[3], b"OPEN")

        # No spelling of the password file can be written.
        url = "http://127.0.0.1:%d" % port
        upload = os.path.join(base, "upload.txt")
        put_file(upload, b"%s:%s:0\n" % (USER.encode(), REALM.encode()))
        auth = ["--digest", "-u", "%s:%s" % (USER, PASSWORD), "--path-as-is"]
        for target in ("/private/.htpasswd", "/private/.htpasswd.", "/private/.htpasswd%20",
                       "/private/.htpasswd.%20.", "/private/.HTPASSWD", "/private%5c.htpasswd",
                       "/private/./.htpasswd"):
            with self.subTest(put=target):
                self.assertEqual(curl(*auth, "-T", upload, url + target), 403)
                with open(os.path.join(root, "private", ".htpasswd"), "rb") as f:
                    self.assertEqual(f.read(), line)

    def test_short_names_meet_every_gate(self):
        # Wine, like NTFS, gives a name that is no 8.3 name a short one too
        # (".git" is "_GIT~IBP"): no gate may be passed under it.
        base = make_temp(self)
        root = os.path.join(base, "site")
        line = ("%s:%s:%s\n" % (USER, REALM, md5hex("%s:%s:%s" % (USER, REALM, PASSWORD)))).encode()
        put_file(os.path.join(root, ".git", "config"), b"[remote] SECRET-CONFIG")
        os.mkdir(os.path.join(root, ".git", "hooks"))
        put_file(os.path.join(root, ".env"), b"SECRET-ENV")
        put_file(os.path.join(root, "notes-backup.bak"), b"SECRET-BACKUP")
        put_file(os.path.join(root, "members-only", "report.txt"), b"SECRET-MEMBERS")
        members = os.path.join(base, "members.passwd")
        put_file(members, line)
        passwd = os.path.join(base, "put.passwd")
        put_file(passwd, line)

        def short(name):
            out = wine("winepath", "-s", os.path.join(root, name)).stdout.decode().strip()
            return out.replace("\\", "/").rsplit("/", 1)[-1]

        aliases = {name: short(name) for name in (".git", ".env", "notes-backup.bak", "members-only")}
        for name, alias in aliases.items():
            if alias.lower() == name.lower():
                self.skipTest("this Wine makes no short name for %s" % name)
        port = self.serve(root, protect_uri="/members-only=" + win_path(members), hide_files_patterns="**.bak$",
                          put_delete_auth_file=win_path(passwd), authentication_domain=REALM)
        for target in ("/" + aliases[".env"], "/%s/config" % aliases[".git"], "/" + aliases["notes-backup.bak"],
                       "/%s/report.txt" % aliases["members-only"], "/%s/" % aliases[".git"]):
            with self.subTest(target=target):
                status, _, _, body = get(port, target)
                self.assertIn(status, (401, 404))
                self.assertNotIn(b"SECRET", body)
        self.assertEqual(get(port, "/members-only/report.txt")[0], 401)
        url = "http://127.0.0.1:%d" % port
        upload = os.path.join(base, "hook.sh")
        put_file(upload, b"#!/bin/sh\necho owned\n")
        auth = ["--digest", "-u", "%s:%s" % (USER, PASSWORD), "--path-as-is"]
        self.assertIn(curl(*auth, "-T", upload, url + "/%s/hooks/pre-commit" % aliases[".git"]), (403, 404))
        self.assertEqual(os.listdir(os.path.join(root, ".git", "hooks")), [])

    def test_error_texts_are_windows_texts(self):
        # A missing password file fails the start with the system's words.
        base = make_temp(self)
        missing = win_path(os.path.join(base, "absent.passwd"))
        host = WineProcess([HOST_EXE, "document_root=" + win_path(base), "listening_ports=127.0.0.1:0",
                            "global_auth_file=" + missing])
        self.addCleanup(host.stop)
        line = host.read_line()
        prefix = "ERROR: Cannot open %s: " % missing
        self.assertTrue(line.startswith(prefix), line)
        # Windows says "The system cannot find the file specified.", Wine
        # "File not found."; the runtime's errno text would be another.
        self.assertRegex(line[len(prefix):], r"^[A-Z].*(find|not found).*\.$")
        self.assertNotIn("No such file", line)

    def test_live_reload_watches_the_tree(self):
        site = make_temp(self)
        os.makedirs(os.path.join(site, "sub", "deeper"))
        put_file(os.path.join(site, "page.html"), b"<html><body>x</body></html>")
        port, _ = self.start_program(site, "-reload=on")
        status, _, headers, body = get(port, "/page.html")
        tag = b'<script src="/qorvextestingserver-reload.js"></script>'
        self.assertEqual((status, body), (200, b"<html><body>x" + tag + b"</body></html>"))
        self.assertEqual(int(header(headers, "Content-Length")), len(body))
        self.assertIn(tag + b"</body>", get(port, "/sub/")[3])
        with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
            s.sendall(b"GET /qorvextestingserver-events HTTP/1.1\r\nHost: localhost\r\n\r\n")
            self.assertIn(b"event: hello", read_until(s, b"event: hello"))
            # A folder that was there at the start, and one made now.
            put_file(os.path.join(site, "sub", "deeper", "a.css"), b"p{}")
            self.assertIn(b'"css":true,"all":false,"paths":["/sub/deeper/a.css"]',
                          read_until(s, b"a.css"))
            os.mkdir(os.path.join(site, "fresh"))
            time.sleep(0.5)
            put_file(os.path.join(site, "fresh", "b.html"), b"b")
            self.assertIn(b'"/fresh/b.html"', read_until(s, b"b.html"))


def read_until(sock, text, seconds=10):
    data = b""
    end = time.time() + seconds
    sock.settimeout(0.5)
    while text not in data and time.time() < end:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        data += chunk
    return data


if __name__ == "__main__":
    unittest.main(verbosity=2)
