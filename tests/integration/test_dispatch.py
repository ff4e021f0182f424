"""Request routing through engine_host: decoding and cleaning of the target,
mapping below the document root (and nowhere else), the folder redirect and
its Location, index files, hidden and password files, OPTIONS, the PUT and
DELETE gate, URL rewriting, the script-prefix cut, and paths too long for
the path buffer."""

import hashlib
import os
import re
import urllib.parse
import unittest

import qvtest
from qvtest import get, header, raw_request, split_response, start_host, temp_dir, write_file

# Heads as they are once their Date line is taken out (see raw below).
NOT_FOUND = (b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
             b"Content-Length: 35\r\nConnection: close\r\n\r\n"
             b"Error 404: Not Found\nFile not found")
OPTIONS_REPLY = (b"HTTP/1.1 200 OK\r\nAllow: GET, HEAD, POST, OPTIONS\r\n"
                 b"DAV: 1, 2\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
# HEAD gets the page's head, length included, and no body.
NOT_FOUND_HEAD = NOT_FOUND[:NOT_FOUND.index(b"\r\n\r\n") + 4]
REALM = "dispatch.test"
USER, PASSWORD = "ann", "secret"
PATH_LIMIT = 1022  # longest mapped path the engine examines


def md5hex(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def request(method, target, lines=()):
    text = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % (method, target)
    return (text + "".join(l + "\r\n" for l in lines) + "\r\n").encode("latin-1")


def nested_name(length, width=200):
    """A relative path of exactly `length` bytes, no component wider than `width`."""
    parts = []
    while length > width + 1:
        parts.append("d" * width)
        length -= width + 1
    parts.append("f" * length)
    return "/".join(parts)


class DispatchCase(unittest.TestCase):
    def setUp(self):
        self.base = temp_dir(self)
        self.root = os.path.join(self.base, "root")
        os.mkdir(self.root)
        write_file(os.path.join(self.base, "outside", "secret.txt"), b"OUTSIDE-SECRET")

    def put(self, rel, data):
        write_file(os.path.join(self.root, rel), data)

    def host(self, **options):
        opts = {"document_root": self.root, "listening_ports": "0"}
        opts.update(options)
        return start_host(self, opts).port

    def raw(self, port, method, target, lines=()):
        return qvtest.without_date(raw_request(port, request(method, target, lines)))

    def fetch(self, port, target, lines=(), method="GET"):
        return split_response(self.raw(port, method, target, lines))

    def nonce(self, port, target, method="GET"):
        """A nonce from the challenge this server sends for the target."""
        _, _, headers, _ = self.fetch(port, target, method=method)
        return re.search(r'nonce="([^"]*)"', header(headers, "WWW-Authenticate")).group(1)

    def authorization(self, method, uri, nonce):
        ha1 = md5hex("%s:%s:%s" % (USER, REALM, PASSWORD))
        ha2 = md5hex("%s:%s" % (method, uri))
        response = md5hex("%s:%s:00000001:c0ffee:auth:%s" % (ha1, nonce, ha2))
        return ('Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", qop=auth, '
                'nc=00000001, cnonce="c0ffee", response="%s"' % (USER, REALM, nonce, uri, response))

    def password_line(self):
        return "%s:%s:%s\n" % (USER, REALM, md5hex("%s:%s:%s" % (USER, REALM, PASSWORD)))


class Mapping(DispatchCase):
    def test_decoding_and_cleaning(self):
        self.put("a b.html", b"SPACE")
        self.put("a?b", b"QUESTION")
        self.put("a.html", b"PLAIN")
        self.put("secret", b"TOP SECRET")
        self.put("dir/secret", b"DIR SECRET")
        self.put("etc/inner.txt", b"INNER ETC")
        self.put("x..y.txt", b"DOTS IN NAME")
        port = self.host()
        cases = [
            ("/a%20b.html?x=1", b"SPACE"),
            ("/a%20b.html", b"SPACE"),
            ("/a%3Fb", b"QUESTION"),
            ("/a%3fb?c=d", b"QUESTION"),
            ("/a.html%00.txt", b"PLAIN"),
            ("/a.html?%00", b"PLAIN"),
            ("/dir/../secret", b"DIR SECRET"),
            ("/dir/%2e%2e/secret", b"DIR SECRET"),
            ("//etc/inner.txt", b"INNER ETC"),
            ("/etc//inner.txt", b"INNER ETC"),
            ("/x..y.txt", b"DOTS IN NAME"),
            ("/%61.html", b"PLAIN"),
            ("/a.html%", NOT_FOUND),
        ]
        for target, expected in cases:
            raw = self.raw(port, "GET", target)
            if expected == NOT_FOUND:
                self.assertEqual(raw, NOT_FOUND, target)
            else:
                status, _, _, body = split_response(raw)
                self.assertEqual((status, body), (200, expected), target)

    def test_nothing_outside_the_root_whatever_the_encoding(self):
        for root in (self.root, self.root + "/"):
            self.assert_confined(self.host(document_root=root))

    def assert_confined(self, port):
        attempts = [
            "/../outside/secret.txt", "/%2e%2e/outside/secret.txt", "/%2E%2E%2Foutside%2Fsecret.txt",
            "/..%2foutside/secret.txt", "/..\\outside/secret.txt", "/%5c..%5coutside%5csecret.txt",
            "//../outside/secret.txt", "/.%2e/outside/secret.txt", "/%2e./outside/secret.txt",
            "/./../outside/secret.txt", "/a/../../outside/secret.txt", "/%252e%252e/outside/secret.txt",
            "/....//outside/secret.txt", "/.../outside/secret.txt", "/..././outside/secret.txt",
            "/.%00./outside/secret.txt", "\\..\\outside\\secret.txt", "/%2e%2e%5coutside/secret.txt",
            "/" + "../" * 20 + "etc/passwd", "/" + "%2e%2e/" * 20 + "etc/passwd",
            "/" + "../" * 1500 + "outside/secret.txt", "/" + "/" * 3000 + "../outside/secret.txt",
        ]
        for target in attempts:
            raw = self.raw(port, "GET", target)
            self.assertNotIn(b"OUTSIDE-SECRET", raw, target)
            self.assertNotIn(b"root:x:", raw, target)
            status, _, _, body = split_response(raw)
            if status == 200:
                # A target that comes down to "/." is the root itself, whose
                # listing is all that may come back.
                self.assertTrue(body.startswith(b"<!DOCTYPE html>"), target)
            else:
                self.assertIn(status, (301, 400, 404), target)

    def test_missing_paths_and_methods(self):
        self.put("a.html", b"PLAIN")
        port = self.host()
        self.assertEqual(self.raw(port, "GET", "/missing.html"), NOT_FOUND)
        self.assertEqual(self.raw(port, "HEAD", "/missing.html"), NOT_FOUND_HEAD)
        self.assertEqual(self.raw(port, "PROPFIND", "/missing.html"), NOT_FOUND)
        for target in ("/missing.html", "/a.html", "*", "/"):
            self.assertEqual(self.raw(port, "OPTIONS", target), OPTIONS_REPLY, target)
        for method in ("PUT", "DELETE"):
            lines = ["Content-Length: 3"] if method == "PUT" else []
            raw = raw_request(port, request(method, "/a.html", lines) + (b"abc" if method == "PUT" else b""))
            status, _, headers, _ = split_response(raw)
            self.assertEqual(status, 401, method)
            self.assertIn("Digest", header(headers, "WWW-Authenticate"))
        with open(os.path.join(self.root, "a.html"), "rb") as f:
            self.assertEqual(f.read(), b"PLAIN")
        self.assertEqual(self.fetch(port, "/a.html", method="POST")[3], b"PLAIN")

    def test_redirect_listener_without_tls_serves_normally(self):
        self.put("a.html", b"PLAIN")
        port = self.host(listening_ports="0r")
        self.assertEqual(self.fetch(port, "/a.html")[::3], (200, b"PLAIN"))


class Folders(DispatchCase):
    def test_trailing_slash_redirect(self):
        self.put("sub/index.html", b"SUB INDEX")
        port = self.host()
        # The query goes along as it came: escapes stay escapes, so none can
        # end the Location line, and a '#' (no query byte) is escaped rather
        # than cutting the query into a fragment.
        for target, location in (("/sub", "/sub/"), ("/sub?x=1&y=2", "/sub/?x=1&y=2"),
                                 ("/su%62", "/sub/"), ("/sub?", "/sub/?"),
                                 ("/sub?a=%0d%0aX:y", "/sub/?a=%0d%0aX:y"),
                                 ("/sub?q=a/b?c#d", "/sub/?q=a/b?c%23d")):
            self.assertEqual(self.raw(port, "GET", target),
                             b"HTTP/1.1 301 Moved Permanently\r\nLocation: " + location.encode() +
                             b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                             target)
        for target in ("/sub/", "/sub//", "/sub%2F", "/sub/?x=1"):
            status, _, _, body = self.fetch(port, target)
            self.assertEqual((status, body), (200, b"SUB INDEX"), target)

    def test_location_cannot_carry_header_lines(self):
        names = ["a\r\nSet-Cookie: x=1", "q\"'<b> c", "\u00e4\u00f6 100%", "h#x?y", "tab\there"]
        for name in names:
            try:
                os.mkdir(os.path.join(self.root, name))
            except OSError as e:
                self.skipTest("file system refuses %r: %s" % (name, e))
            write_file(os.path.join(self.root, name, "index.html"), ("INDEX OF " + name).encode("utf-8"))
        port = self.host()
        for name in names:
            target = "/" + urllib.parse.quote(name.encode("utf-8"), safe="")
            raw = self.raw(port, "GET", target)
            head = raw.split(b"\r\n\r\n")[0]
            lines = head.split(b"\r\n")
            self.assertEqual(lines[0], b"HTTP/1.1 301 Moved Permanently", name)
            self.assertEqual(len(lines), 4, (name, head))
            self.assertEqual(lines[2:], [b"Content-Length: 0", b"Connection: close"], name)
            location = lines[1][len(b"Location: "):]
            self.assertTrue(lines[1].startswith(b"Location: /"), name)
            self.assertTrue(all(0x21 <= c < 0x7F and c not in b"\"'" for c in location), (name, location))
            # The Location names the folder that was asked for.
            status, _, _, body = self.fetch(port, location.decode("ascii"))
            self.assertEqual((status, body), (200, ("INDEX OF " + name).encode("utf-8")), name)

    def test_index_files_and_listing(self):
        self.put("both/index.htm", b"HTM")
        self.put("both/index.html", b"HTML")
        self.put("htm/index.htm", b"ONLY HTM")
        self.put("none/file.txt", b"F")
        os.mkdir(os.path.join(self.root, "dirindex"))
        os.mkdir(os.path.join(self.root, "dirindex", "index.html"))
        self.put("dirindex/index.htm", b"FILE INDEX")
        port = self.host()
        self.assertEqual(self.fetch(port, "/both/")[3], b"HTML")
        self.assertEqual(self.fetch(port, "/htm/")[3], b"ONLY HTM")
        self.assertEqual(self.fetch(port, "/dirindex/")[3], b"FILE INDEX")
        self.assertEqual(self.fetch(port, "/none/")[0], 200)
        port = self.host(enable_directory_listing="NO", index_files="index.htm,home.html")
        self.assertEqual(self.fetch(port, "/both/")[3], b"HTM")
        self.assertEqual(self.raw(port, "GET", "/none/"),
                         b"HTTP/1.1 403 Directory Listing Denied\r\n"
                         b"Content-Type: text/plain; charset=utf-8\r\nContent-Length: 60\r\n"
                         b"Connection: close\r\n\r\nError 403: Directory Listing Denied\n"
                         b"Directory listing denied")
        port = self.host(enable_directory_listing="Yes")
        self.assertEqual(self.fetch(port, "/none/")[0], 200)


class Hidden(DispatchCase):
    def test_password_files_are_never_served(self):
        line = self.password_line()
        self.put(".htpasswd", line.encode())
        self.put("a/b/.htpasswd", line.encode())
        self.put(".htpasswd.txt", b"NOT A PASSWORD FILE")
        port = self.host(authentication_domain=REALM)
        for target in ("/.htpasswd", "/a/b/.htpasswd", "/a/b/.htpasswd?x", "/a//b/.htpasswd"):
            raw = self.raw(port, "GET", target)
            self.assertNotIn(USER.encode() + b":", raw, target)
            self.assertEqual(split_response(raw)[0], 401, target)
            nonce = self.nonce(port, target)
            raw = self.raw(port, "GET", target, [self.authorization("GET", target, nonce)])
            self.assertEqual(raw, NOT_FOUND, target)
        nonce = self.nonce(port, "/.htpasswd.txt")
        status, _, _, body = self.fetch(port, "/.htpasswd.txt",
                                        [self.authorization("GET", "/.htpasswd.txt", nonce)])
        self.assertEqual((status, body), (200, b"NOT A PASSWORD FILE"))

    def test_hide_patterns_see_the_full_path(self):
        for name in ("x.bak", "x.bak.old", "x.txt", "secret"):
            self.put(name, name.encode())
        port = self.host(hide_files_patterns="**.bak")
        self.assertEqual(self.raw(port, "GET", "/x.bak"), NOT_FOUND)
        self.assertEqual(self.raw(port, "GET", "/x.bak.old"), NOT_FOUND)
        self.assertEqual(self.fetch(port, "/x.txt")[3], b"x.txt")
        port = self.host(hide_files_patterns="/secret")
        self.assertEqual(self.fetch(port, "/secret")[3], b"secret")
        port = self.host(hide_files_patterns="**/secret$|**.txt")
        self.assertEqual(self.raw(port, "GET", "/secret"), NOT_FOUND)
        self.assertEqual(self.raw(port, "GET", "/x.txt"), NOT_FOUND)
        self.assertEqual(self.fetch(port, "/x.bak")[3], b"x.bak")


class Rewrites(DispatchCase):
    def test_url_rewrite_patterns(self):
        other = os.path.join(self.base, "other")
        write_file(os.path.join(other, "x.txt"), b"FROM OTHER")
        self.put("alias/x.txt", b"FROM ROOT")
        port = self.host(url_rewrite_patterns="/nomatch=/nowhere,/alias=" + other)
        self.assertEqual(self.fetch(port, "/alias/x.txt")[3], b"FROM OTHER")
        self.assertEqual(self.fetch(port, "/alias/../x.txt")[3], b"FROM OTHER")
        self.assertEqual(self.raw(port, "GET", "/alias/missing"), NOT_FOUND)

    def test_script_prefix_cut(self):
        self.put("x.php", b"SCRIPT")
        self.put("y.txt", b"TEXT")
        port = self.host()  # engine default pattern includes **.php$
        self.assertEqual(self.fetch(port, "/x.php/more/path")[::3], (200, b"SCRIPT"))
        self.assertEqual(self.raw(port, "GET", "/y.txt/more"), NOT_FOUND)
        port = self.host(cgi_pattern="")
        self.assertEqual(self.raw(port, "GET", "/x.php/more/path"), NOT_FOUND)
        self.assertEqual(self.fetch(port, "/x.php")[3], b"SCRIPT")


class LongPaths(DispatchCase):
    """A path that does not fit is refused, never cut into another name."""

    def make_fitting_file(self):
        rel = nested_name(PATH_LIMIT - len(self.root) - 1)
        path = os.path.join(self.root, rel)
        write_file(path, b"THE 1022-BYTE PATH")
        self.assertEqual(len(path), PATH_LIMIT)
        return rel

    def test_overlong_paths_get_404(self):
        rel = self.make_fitting_file()
        log = os.path.join(self.base, "error.log")
        port = self.host(error_log_file=log)
        self.assertEqual(self.fetch(port, "/" + rel)[::3], (200, b"THE 1022-BYTE PATH"))
        for extra in ("x", "/more", ".bak", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx" * 30):
            self.assertEqual(self.raw(port, "GET", "/" + rel + extra), NOT_FOUND, extra[:10])
            self.assertEqual(self.raw(port, "HEAD", "/" + rel + extra), NOT_FOUND_HEAD, extra[:10])
        self.assertTrue(qvtest.wait_for(lambda: os.path.exists(log)))
        with open(log, "rb") as f:
            self.assertIn(b"truncating vsnprintf buffer", f.read())

    def test_overlong_rewrites_get_404(self):
        rel = self.make_fitting_file()
        port = self.host(url_rewrite_patterns="/alias=" + self.root)
        self.assertEqual(self.fetch(port, "/alias/" + rel)[::3], (200, b"THE 1022-BYTE PATH"))
        self.assertEqual(self.raw(port, "GET", "/alias/" + rel + "x"), NOT_FOUND)

    def test_overlong_put_and_delete_touch_nothing(self):
        rel = self.make_fitting_file()
        passwords = os.path.join(self.base, "dav.passwd")
        write_file(passwords, self.password_line())
        port = self.host(put_delete_auth_file=passwords, authentication_domain=REALM)
        for method in ("PUT", "DELETE"):
            target = "/" + rel + "x"
            lines = ["Content-Length: 4"] if method == "PUT" else []
            nonce = self.nonce(port, target, method)
            raw = raw_request(port, request(method, target, lines + [self.authorization(method, target, nonce)])
                              + (b"GONE" if method == "PUT" else b""))
            raw = qvtest.without_date(raw)
            self.assertEqual(raw, NOT_FOUND, method)
            with open(os.path.join(self.root, rel), "rb") as f:
                self.assertEqual(f.read(), b"THE 1022-BYTE PATH")
        # The same credentials do reach the handler for a path that fits.
        target = "/" + rel
        nonce = self.nonce(port, target, "PUT")
        raw = raw_request(port, request("PUT", target, ["Content-Length: 4", self.authorization("PUT", target, nonce)])
                          + b"NEW!")
        self.assertEqual(split_response(raw)[0], 200)
        with open(os.path.join(self.root, rel), "rb") as f:
            self.assertEqual(f.read(), b"NEW!")

if __name__ == "__main__":
    qvtest.main()
