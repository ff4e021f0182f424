"""PUT, DELETE and PROPFIND against engine_host with a Digest password file:
status lines, folder creation, body handling (Expect, ranges, lengths),
uploads that are cut off or race each other, password-file protection, the
multistatus document, and real WebDAV clients (cadaver, litmus)."""

import itertools
import os
import re
import shutil
import socket
import subprocess
import threading
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

import qvdigest
import qvtest
from qvtest import connect, recv_all, split_response, start_host, temp_dir, write_file

USER, PASSWORD, REALM = "u", "p", "qvtest.example"
DAV = "{DAV:}"
DATE_RE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                     r"\d{4} \d\d:\d\d:\d\d GMT$")

os.umask(0o022)


def digest_header(method, uri, nonce, user=USER, password=PASSWORD, nc=1):
    return qvdigest.authorization(user, password, method, uri, nonce, REALM, nc="%08x" % nc)


def request_bytes(method, uri, headers=(), body=b"", nonce=None, nc=1):
    """The request; with a nonce it carries Digest credentials for it, with
    the nonce count nc (each use of a nonce takes a new one)."""
    lines = ["%s %s HTTP/1.1" % (method, uri), "Host: 127.0.0.1"]
    if nonce is not None:
        lines.append(digest_header(method, uri, nonce, nc=nc))
    lines.extend(headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8") + body


def leftovers(folder):
    found = []
    for root, dirs, files in os.walk(folder):
        found.extend(os.path.join(root, n) for n in dirs + files if ".qvput-" in n)
    return found


class DavCase(unittest.TestCase):
    extra_options = {}

    def setUp(self):
        base = temp_dir(self)
        self.root = os.path.join(base, "root")
        os.mkdir(self.root)
        self.passwords = os.path.join(base, "dav.passwd")
        write_file(self.passwords, qvdigest.password_line(USER, PASSWORD, REALM))
        self.host = self.start()

    def start(self, **extra):
        options = {"listening_ports": "127.0.0.1:0", "document_root": self.root,
                   "put_delete_auth_file": self.passwords,
                   "authentication_domain": REALM}
        options.update(self.extra_options)
        options.update(extra)
        return start_host(self, options)

    def nonce(self):
        """A nonce that this server issued (nonces are bound to the process),
        and the next count to use it with."""
        if getattr(self, "_nonce_port", None) != self.host.port:
            raw = self.raw(request_bytes("DELETE", "/", ["Content-Length: 0"]))
            status, _, headers, _ = split_response(raw)
            self.assertEqual(status, 401)
            self._nonce = re.search(r'nonce="([^"]*)"', qvtest.header(headers, "WWW-Authenticate")).group(1)
            self._nonce_port = self.host.port
            self._counts = itertools.count(1)
        return self._nonce, next(self._counts)

    def req(self, method, uri, headers=(), body=b""):
        nonce, nc = self.nonce()
        return request_bytes(method, uri, headers, body, nonce, nc)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.host.port, path)

    def raw(self, data, timeout=10.0):
        return qvtest.raw_request(self.host.port, data, timeout=timeout)

    def send(self, method, uri, headers=(), body=b"", auth=True):
        nonce, nc = self.nonce() if auth else (None, 1)
        return split_response(self.raw(request_bytes(method, uri, headers, body, nonce, nc)))

    def put(self, uri, body, headers=()):
        return self.send("PUT", uri, ["Content-Length: %d" % len(body)] + list(headers), body)

    def curl(self, *args):
        out = subprocess.run(["curl", "-s", "-S", "--max-time", "20", "-o", "-", "-w", "\n%{http_code}",
                              "--digest", "-u", "%s:%s" % (USER, PASSWORD)] + list(args),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        body, _, code = out.stdout.rpartition(b"\n")
        return int(code), body

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def content(self, *parts):
        with open(self.path(*parts), "rb") as f:
            return f.read()

    def propfind(self, uri, depth=None):
        headers = ["Depth: %s" % depth] if depth is not None else []
        raw = self.raw(request_bytes("PROPFIND", uri, headers))
        head, _, body = raw.partition(b"\r\n\r\n")
        self.assertEqual(head, b"HTTP/1.1 207 Multi-Status\r\nConnection: close\r\n"
                               b"Content-Type: text/xml; charset=utf-8")
        self.assertTrue(body.startswith(b"<?xml version=\"1.0\" encoding=\"utf-8\"?>"), body[:80])
        self.assertTrue(body.endswith(b"</d:multistatus>\n"))
        root = ET.fromstring(body)
        self.assertEqual(root.tag, DAV + "multistatus")
        entries = []
        for r in root.findall(DAV + "response"):
            href = r.find(DAV + "href").text
            prop = r.find(DAV + "propstat/" + DAV + "prop")
            entries.append({
                "href": urllib.parse.unquote(href, errors="strict"),
                "raw_href": href,
                "collection": prop.find(DAV + "resourcetype/" + DAV + "collection") is not None,
                "size": prop.find(DAV + "getcontentlength").text,
                "date": prop.find(DAV + "getlastmodified").text,
                "status": r.find(DAV + "propstat/" + DAV + "status").text,
            })
        return entries

    def assertNoLeftovers(self):
        self.assertTrue(qvtest.wait_for(lambda: not leftovers(self.root), 5), leftovers(self.root))


class PutTests(DavCase):
    def test_curl_put_creates_then_replaces(self):
        local = os.path.join(os.path.dirname(self.root), "upload.bin")
        write_file(local, os.urandom(70000))
        code, body = self.curl("-T", local, self.url("/up.bin"))
        self.assertEqual((code, body), (201, b""))
        with open(local, "rb") as f:
            self.assertEqual(self.content("up.bin"), f.read())
        write_file(local, b"second, shorter")
        code, body = self.curl("-T", local, self.url("/up.bin"))
        self.assertEqual((code, body), (200, b""))
        self.assertEqual(self.content("up.bin"), b"second, shorter")
        self.assertNoLeftovers()

    def test_status_lines_are_exact(self):
        raw = self.raw(self.req("PUT", "/new.txt", ["Content-Length: 3"], b"abc"))
        self.assertEqual(raw, b"HTTP/1.1 201 OK\r\n\r\n")
        raw = self.raw(self.req("PUT", "/new.txt", ["Content-Length: 0"]))
        self.assertEqual(raw, b"HTTP/1.1 200 OK\r\n\r\n")
        self.assertEqual(self.content("new.txt"), b"")

    def test_missing_folders_are_created(self):
        status, _, _, body = self.put("/a/b/c.txt", b"deep")
        self.assertEqual((status, body), (201, b""))
        self.assertEqual(self.content("a", "b", "c.txt"), b"deep")
        for d in ("a", os.path.join("a", "b")):
            self.assertEqual(os.stat(self.path(d)).st_mode & 0o777, 0o755)
        # A path ending in "/" only creates folders.
        status, _, _, body = self.put("/x/y/", b"")
        self.assertEqual((status, body), (201, b""))
        self.assertTrue(os.path.isdir(self.path("x", "y")))
        self.assertEqual(os.listdir(self.path("x", "y")), [])
        status, _, _, _ = self.put("/x/y/", b"")
        self.assertEqual(status, 200)

    def test_folder_in_the_way_is_an_error(self):
        write_file(self.path("plain"), b"file, not folder")
        status, _, _, body = self.put("/plain/inner.txt", b"x")
        self.assertEqual(status, 500)
        self.assertIn(b"Error 500: Internal Server Error\n", body)
        self.assertEqual(self.content("plain"), b"file, not folder")
        os.mkdir(self.path("adir"))
        status, _, _, body = self.put("/adir", b"x")
        self.assertEqual(status, 500)
        self.assertIn(b"fopen(", body)
        self.assertTrue(os.path.isdir(self.path("adir")))
        self.assertNoLeftovers()

    def test_deep_path_still_gets_a_temporary_name(self):
        # Folder part of 990 bytes and a 20-byte name: the path fits the
        # 1024-byte buffer, a temporary name repeating the file name does not.
        length = 990 - len(self.root) - 2
        k = (length - 1) // 200
        folders = ("s" * 199 + "/") * k + "s" * (length - 200 * k)
        uri = "/" + folders + "/" + "n" * 20
        self.assertEqual(len(self.root) + len(uri) - 20, 990)
        status, _, _, _ = self.put(uri, b"deep body")
        self.assertEqual(status, 201)
        self.assertEqual(self.content(uri.lstrip("/")), b"deep body")
        self.assertNoLeftovers()

    def test_expect_100_continue_comes_before_the_body(self):
        with connect(self.host.port) as s:
            s.sendall(self.req("PUT", "/cont.txt", ["Content-Length: 5", "Expect: 100-continue"]))
            self.assertEqual(qvtest.recv_head(s, exact=True), b"HTTP/1.1 100 Continue\r\n\r\n")
            self.assertFalse(os.path.exists(self.path("cont.txt")))
            s.sendall(b"hello")
            self.assertEqual(recv_all(s), b"HTTP/1.1 201 OK\r\n\r\n")
        self.assertEqual(self.content("cont.txt"), b"hello")

    def test_refused_bodies_leave_the_file_alone(self):
        write_file(self.path("keep.txt"), b"original")
        cases = [
            ("no length", [], 411, "Length Required", ""),
            ("other expectation", ["Content-Length: 3", "Expect: something-else"], 417, "Expectation Failed", ""),
            ("negative length", ["Content-Length: -5"], 400, "Bad Request", "Invalid Content-Length"),
        ]
        for label, headers, status, reason, text in cases:
            with self.subTest(label):
                got, got_reason, _, body = split_response(self.raw(self.req("PUT", "/keep.txt", headers, b"new")))
                self.assertEqual((got, got_reason), (status, reason))
                self.assertEqual(body, ("Error %d: %s\n%s" % (status, reason, text)).encode())
                self.assertEqual(self.content("keep.txt"), b"original")
        self.assertFalse(os.path.exists(self.path("none.txt")))
        self.assertNoLeftovers()

    def test_content_range_writes_in_place(self):
        write_file(self.path("r.bin"), b"a" * 300)
        raw = self.raw(self.req("PUT", "/r.bin", ["Content-Length: 100", "Content-Range: bytes=100-199"],
                                     b"b" * 100))
        self.assertEqual(raw, b"HTTP/1.1 206 OK\r\n\r\n")
        self.assertEqual(self.content("r.bin"), b"a" * 100 + b"b" * 100 + b"a" * 100)
        # A range may continue a file or start a missing one, but not leave a
        # gap: a start past the end is refused and nothing is written.
        status, _, _, _ = self.put("/r.bin", b"cc", ["Content-Range: bytes=300-301"])
        self.assertEqual(status, 206)
        self.assertEqual(self.content("r.bin"), b"a" * 100 + b"b" * 100 + b"a" * 100 + b"cc")
        status, _, _, _ = self.put("/fresh.bin", b"zz", ["Content-Range: bytes=0-1"])
        self.assertEqual(status, 206)
        self.assertEqual(self.content("fresh.bin"), b"zz")
        for name, start in (("r.bin", 303), ("fresh.bin", 3), ("gap.bin", 4), ("huge.bin", 1 << 40)):
            status, reason, _, _ = self.put("/" + name, b"zz", ["Content-Range: bytes=%d-%d" % (start, start + 1)])
            self.assertEqual((status, reason), (416, "Range Not Satisfiable"), name)
        self.assertEqual(self.content("fresh.bin"), b"zz")
        self.assertEqual(len(self.content("r.bin")), 302)
        self.assertFalse(os.path.exists(self.path("gap.bin")))
        self.assertFalse(os.path.exists(self.path("huge.bin")))
        # A negative start cannot be reached; nothing is created for it.
        status, _, _, body = self.put("/neg.bin", b"zz", ["Content-Range: bytes=-5-9"])
        self.assertEqual(status, 500)
        self.assertIn(b"fseek(", body)
        self.assertFalse(os.path.exists(self.path("neg.bin")))
        # The standard form "bytes 0-1/2" is not a start offset: whole-body PUT.
        status, _, _, _ = self.put("/r.bin", b"cd", ["Content-Range: bytes 0-1/2"])
        self.assertEqual(status, 200)
        self.assertEqual(self.content("r.bin"), b"cd")

    def test_password_files_are_not_writable(self):
        write_file(self.path("sub", ".htpasswd"), b"x:y:z\n")
        for uri in ("/.htpasswd", "/sub/.htpasswd", "/sub/users.htpasswd", "/UP.HTPASSWD", "/new/.htpasswd"):
            for method, body in (("PUT", b"u:r:0123\n"), ("DELETE", b"")):
                with self.subTest(method=method, uri=uri):
                    status, reason, _, _ = self.send(method, uri, ["Content-Length: %d" % len(body)], body)
                    self.assertEqual((status, reason), (403, "Forbidden"))
        self.assertEqual(self.content("sub", ".htpasswd"), b"x:y:z\n")
        self.assertEqual(sorted(os.listdir(self.root)), ["sub"])
        self.assertEqual(os.listdir(self.path("sub")), [".htpasswd"])

    def test_without_credentials_nothing_is_written(self):
        for method in ("PUT", "DELETE"):
            status, _, headers, _ = self.send(method, "/x.txt", ["Content-Length: 1"], b"x", auth=False)
            self.assertEqual(status, 401)
            self.assertIn('realm="%s"' % REALM, qvtest.header(headers, "WWW-Authenticate"))
        self.assertEqual(os.listdir(self.root), [])

    def test_pipelined_bytes_are_not_part_of_the_body(self):
        data = self.req("PUT", "/p.txt", ["Content-Length: 5"], b"hello") + \
            b"GET /p.txt HTTP/1.1\r\nHost: x\r\n\r\n"
        raw = self.raw(data)
        self.assertTrue(raw.startswith(b"HTTP/1.1 201 OK\r\n\r\n"), raw)
        self.assertEqual(self.content("p.txt"), b"hello")


class KeepAlivePutTests(DavCase):
    extra_options = {"enable_keep_alive": "yes"}

    def test_answers_end_even_on_kept_connections(self):
        # The success line has no length, so the server must close after it;
        # a refused body must not be parsed as the next request either.
        for headers, body, expected in (
                (["Content-Length: 2"], b"ok", b"HTTP/1.1 201 OK\r\n\r\n"),
                (["Content-Length: 40", "Expect: nope"], b"GET /evil HTTP/1.1\r\nHost: x\r\n\r\n", None)):
            with connect(self.host.port, timeout=5) as s:
                s.sendall(self.req("PUT", "/k.txt", headers, b""))
                time.sleep(0.1)
                s.sendall(body)
                start = time.time()
                raw = recv_all(s)
                self.assertLess(time.time() - start, 4)
                if expected is not None:
                    self.assertEqual(raw, expected)
                else:
                    status, _, hdrs, _ = split_response(raw)
                    self.assertEqual(status, 417)
                    self.assertEqual(qvtest.header(hdrs, "Connection"), "close")
                    self.assertEqual(raw.count(b"HTTP/1.1 "), 1)


class FaultTests(DavCase):
    extra_options = {"request_timeout_ms": "1500"}
    OLD = b"old content\n" * 100

    def start_upload(self, uri, total, first):
        s = connect(self.host.port)
        s.sendall(self.req("PUT", uri, ["Content-Length: %d" % total]) + first)
        return s

    def wait_for_temp(self):
        self.assertTrue(qvtest.wait_for(lambda: leftovers(self.root), 5), "no upload in progress")

    def test_client_gone_half_way_keeps_old_file(self):
        write_file(self.path("f.txt"), self.OLD)
        s = self.start_upload("/f.txt", 200000, b"N" * 100000)
        self.wait_for_temp()
        s.shutdown(socket.SHUT_WR)
        status, reason, _, _ = split_response(recv_all(s))
        s.close()
        self.assertEqual((status, reason), (577, "Internal Server Error"))
        self.assertEqual(self.content("f.txt"), self.OLD)
        self.assertNoLeftovers()
        # Cut off before any byte arrived, and a new file: nothing is created.
        s = self.start_upload("/g.txt", 10, b"")
        s.shutdown(socket.SHUT_WR)
        status, _, _, _ = split_response(recv_all(s))
        s.close()
        self.assertEqual(status, 577)
        self.assertEqual(sorted(os.listdir(self.root)), ["f.txt"])

    def test_stalled_client_times_out_cleanly(self):
        write_file(self.path("f.txt"), self.OLD)
        s = self.start_upload("/f.txt", 5000, b"N" * 1000)
        self.wait_for_temp()
        status, _, _, _ = split_response(recv_all(s))
        s.close()
        self.assertEqual(status, 577)
        self.assertEqual(self.content("f.txt"), self.OLD)
        self.assertNoLeftovers()

    def test_server_stop_mid_upload_keeps_old_file(self):
        write_file(self.path("f.txt"), self.OLD)
        s = self.start_upload("/f.txt", 1 << 20, b"N" * 20000)
        self.wait_for_temp()
        self.host.proc.stdin.close()  # engine_host stops the server
        self.host.proc.wait(timeout=10)
        s.close()
        self.assertEqual(self.content("f.txt"), self.OLD)
        self.assertNoLeftovers()

    def test_killed_server_mid_upload_keeps_old_file(self):
        write_file(self.path("f.txt"), self.OLD)
        s = self.start_upload("/f.txt", 1 << 20, b"N" * 20000)
        self.wait_for_temp()
        self.host.proc.kill()
        self.host.proc.wait()
        s.close()
        self.assertEqual(self.content("f.txt"), self.OLD)
        # A killed process cannot clean up; what it leaves is hidden.
        self.assertTrue(all(os.path.basename(p).startswith(".") for p in leftovers(self.root)))

    def test_concurrent_puts_leave_one_whole_body(self):
        write_file(self.path("c.bin"), self.OLD)
        bodies = [bytes([65 + i]) * (150000 + i * 1000) for i in range(20)]
        results = [None] * len(bodies)

        def upload(i):
            with connect(self.host.port, timeout=20) as s:
                s.sendall(self.req("PUT", "/c.bin", ["Content-Length: %d" % len(bodies[i])]))
                for k in range(0, len(bodies[i]), 16384):
                    s.sendall(bodies[i][k:k + 16384])
                results[i] = recv_all(s)

        threads = [threading.Thread(target=upload, args=(i,)) for i in range(len(bodies))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual(results, [b"HTTP/1.1 200 OK\r\n\r\n"] * len(bodies))
        self.assertIn(self.content("c.bin"), bodies)
        self.assertNoLeftovers()

    def test_replaced_file_keeps_its_permissions(self):
        write_file(self.path("script.sh"), b"#!/bin/sh\n")
        os.chmod(self.path("script.sh"), 0o750)
        status, _, _, _ = self.put("/script.sh", b"#!/bin/sh\necho hi\n")
        self.assertEqual(status, 200)
        self.assertEqual(os.stat(self.path("script.sh")).st_mode & 0o777, 0o750)
        status, _, _, _ = self.put("/brand-new.txt", b"x")
        self.assertEqual(os.stat(self.path("brand-new.txt")).st_mode & 0o777, 0o644)

    def test_read_only_file_is_not_replaced(self):
        if os.geteuid() == 0:
            self.skipTest("root writes read-only files")
        write_file(self.path("ro.txt"), b"locked")
        os.chmod(self.path("ro.txt"), 0o444)
        status, _, _, body = self.put("/ro.txt", b"changed")
        self.assertEqual(status, 500)
        self.assertIn(b"fopen(", body)
        self.assertEqual(self.content("ro.txt"), b"locked")

    def test_upload_through_symlink_changes_the_linked_file(self):
        inside = self.path("sub", "real.txt")
        write_file(inside, b"before")
        os.symlink(inside, self.path("link.txt"))
        status, _, _, _ = self.put("/link.txt", b"after")
        self.assertEqual(status, 200)
        self.assertTrue(os.path.islink(self.path("link.txt")))
        self.assertEqual(self.content("sub/real.txt"), b"after")
        self.assertEqual(leftovers(self.root), [])
        # A link out of the served folder is no way out for a writer.
        outside = os.path.join(os.path.dirname(self.root), "real.txt")
        write_file(outside, b"before")
        os.symlink(outside, self.path("out.txt"))
        status, _, _, _ = self.put("/out.txt", b"after")
        self.assertEqual(status, 403)
        with open(outside, "rb") as f:
            self.assertEqual(f.read(), b"before")
        self.assertEqual(leftovers(os.path.dirname(self.root)), [])


class DeleteTests(DavCase):
    def test_delete(self):
        write_file(self.path("gone.txt"), b"x")
        os.mkdir(self.path("emptydir"))
        write_file(self.path("full", "a.txt"), b"x")
        for uri in ("/gone.txt", "/emptydir"):
            with self.subTest(uri=uri):
                status, reason, _, body = self.send("DELETE", uri)
                self.assertEqual((status, reason, body), (200, "OK", b"Error 200: OK\n"))
        self.assertEqual(sorted(os.listdir(self.root)), ["full"])
        status, _, _, body = self.send("DELETE", "/missing.txt")
        self.assertEqual(status, 500)
        self.assertEqual(body, ("Error 500: Internal Server Error\nremove(%s): No such file or directory"
                                % self.path("missing.txt")).encode())
        status, _, _, body = self.send("DELETE", "/full")
        self.assertEqual(status, 500)
        self.assertIn(b"remove(", body)
        self.assertEqual(self.content("full", "a.txt"), b"x")


class PropfindTests(DavCase):
    NAMES = ["a&b.txt", "<tag>.txt", "100%.txt", "with blank.txt", "caf\u00e9.txt", "q'uo\"te.txt",
             "hash#.txt", "semi;colon+plus=.txt"]

    def test_file_and_folder_depths(self):
        write_file(self.path("d", "one.txt"), b"12345")
        write_file(self.path("d", "sub", "two.txt"), b"")
        write_file(self.path("d", ".hidden"), b"x")
        write_file(self.path("d", "users.htpasswd"), b"x")
        entries = self.propfind("/d/one.txt")
        self.assertEqual(len(entries), 1)
        e = entries[0]
        self.assertEqual((e["href"], e["collection"], e["size"], e["status"]),
                         ("/d/one.txt", False, "5", "HTTP/1.1 200 OK"))
        self.assertRegex(e["date"], DATE_RE)
        entries = self.propfind("/d/", depth="0")
        self.assertEqual([(e["href"], e["collection"]) for e in entries], [("/d/", True)])
        for depth in (None, "1", "infinity"):
            with self.subTest(depth=depth):
                entries = self.propfind("/d/", depth=depth)
                self.assertEqual(entries[0]["href"], "/d/")
                children = sorted((e["href"], e["collection"]) for e in entries[1:])
                self.assertEqual(children, [("/d/one.txt", False), ("/d/sub", True)])
                for e in entries:
                    self.assertRegex(e["date"], DATE_RE)
                    self.assertRegex(e["size"], r"^\d+$")

    def test_awkward_names_stay_well_formed(self):
        folder = "odd & <dir> caf\u00e9"
        for name in self.NAMES:
            write_file(self.path(folder, name), name.encode("utf-8"))
        uri = "/" + urllib.parse.quote(folder) + "/"
        entries = self.propfind(uri, depth="1")
        self.assertEqual(entries[0]["href"], "/" + folder + "/")
        self.assertEqual(sorted(e["href"] for e in entries[1:]),
                         sorted("/%s/%s" % (folder, n) for n in self.NAMES))
        for e in entries:
            self.assertRegex(e["raw_href"], r"^[A-Za-z0-9._~/%-]+$")
        for name in self.NAMES:
            with self.subTest(name=name):
                entries = self.propfind("/" + urllib.parse.quote(folder + "/" + name))
                self.assertEqual([e["href"] for e in entries], ["/%s/%s" % (folder, name)])
                self.assertEqual(entries[0]["size"], str(len(name.encode("utf-8"))))

    def test_request_bodies_must_be_well_formed_xml(self):
        write_file(self.path("d", "one.txt"), b"1")
        cases = [
            (b'<?xml version="1.0" encoding="utf-8" ?>\n<D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>', 207),
            (b'<propfind xmlns="DAV:"><prop><getcontentlength/>'
             b'<x:y xmlns:x="urn:x" x:a=\'1 &amp; 2\'>t&lt;</x:y></prop></propfind>', 207),
            (b'<!-- note --><a><![CDATA[<not a tag>]]>&#65;&#x42;<?pi x?></a>\n', 207),
            (b"<foo>", 400),
            (b'<D:propfind xmlns:D="DAV:"><D:prop><bar:foo xmlns:bar=""/></D:prop></D:propfind>', 400),
            (b"<a></b>", 400),
            (b"<a>&nbsp;</a>", 400),
            (b"<p:a/>", 400),
            (b'<a x="<"/>', 400),
            (b'<a b="1"c="2"/>', 400),
            (b"<a/><b/>", 400),
            (b'<!DOCTYPE a [<!ENTITY e "x">]><a>&e;</a>', 400),
            (b"   ", 400),
        ]
        for body, status in cases:
            with self.subTest(body=body):
                raw = self.raw(request_bytes("PROPFIND", "/d/", ["Depth: 1", "Content-Length: %d" % len(body)]) + body)
                got, _, _, page = split_response(raw)
                self.assertEqual(got, status)
                if status == 400:
                    self.assertTrue(page.startswith(b"Error 400: Bad Request\n"), page)
        # A body sent after the interim answer is read as well.
        body = b'<propfind xmlns="DAV:"><allprop/></propfind>'
        with connect(self.host.port) as s:
            s.sendall(request_bytes("PROPFIND", "/d/", ["Content-Length: %d" % len(body), "Expect: 100-continue"]))
            self.assertEqual(qvtest.recv_head(s, exact=True), b"HTTP/1.1 100 Continue\r\n\r\n")
            s.sendall(body)
            self.assertTrue(recv_all(s).startswith(b"HTTP/1.1 207 Multi-Status\r\n"))

    def test_missing_target_is_404(self):
        status, _, _, _ = self.send("PROPFIND", "/nothing/", auth=False)
        self.assertEqual(status, 404)


class ListingOffPropfindTests(DavCase):
    extra_options = {"enable_directory_listing": "no"}

    def test_folder_lists_only_itself(self):
        write_file(self.path("d", "one.txt"), b"12345")
        entries = self.propfind("/d/", depth="1")
        self.assertEqual([(e["href"], e["collection"]) for e in entries], [("/d/", True)])


def netrc_home(test, port):
    home = temp_dir(test)
    with open(os.path.join(home, ".netrc"), "w") as f:
        f.write("machine 127.0.0.1 login %s password %s\n" % (USER, PASSWORD))
    os.chmod(os.path.join(home, ".netrc"), 0o600)
    return home


@unittest.skipUnless(shutil.which("cadaver"), "cadaver is not installed")
class CadaverTests(DavCase):
    def run_cadaver(self, commands, home):
        env = dict(os.environ, HOME=home)
        out = subprocess.run(["cadaver", "-t", self.url("/")], input=commands.encode(), env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30, cwd=home)
        return out.stdout.decode("utf-8", "replace")

    def test_ls_put_get_delete(self):
        home = netrc_home(self, self.host.port)
        write_file(self.path("existing.txt"), b"here")
        os.mkdir(self.path("folder"))
        write_file(os.path.join(home, "local.txt"), b"from cadaver\n" * 1000)
        out = self.run_cadaver("ls\nput local.txt remote.txt\nget remote.txt back.txt\nquit\n", home)
        self.assertIn("existing.txt", out)
        self.assertRegex(out, r"Coll:\s+folder")
        self.assertEqual(self.content("remote.txt"), b"from cadaver\n" * 1000)
        with open(os.path.join(home, "back.txt"), "rb") as f:
            self.assertEqual(f.read(), b"from cadaver\n" * 1000)
        out = self.run_cadaver("delete remote.txt\nls\nquit\n", home)
        self.assertFalse(os.path.exists(self.path("remote.txt")), out)
        self.assertNotIn("remote.txt  ", out)


class MkcolStandIn(qvtest.LoopbackListener):
    """A loopback relay in front of the server that answers MKCOL itself.

    The server has no MKCOL, and litmus cannot set up its test collection
    without it, so it would run nothing else. The relay creates the folder
    the way a real MKCOL would (201, 405 when it exists, 409 without a
    parent, 415 with a body) and passes every other request through
    untouched, one request per connection, as the server answers it."""

    def __init__(self, upstream_port, root):
        self.upstream_port, self.root = upstream_port, root
        super().__init__(backlog=16)

    def handle(self, client):
        threading.Thread(target=self.relay, args=(client,), daemon=True).start()

    @staticmethod
    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def mkcol(self, target, head):
        length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        if length and int(length.group(1)) > 0:
            return "415 Unsupported Media Type"
        path = os.path.join(self.root, urllib.parse.unquote(target.split("?")[0]).strip("/"))
        try:
            os.mkdir(path)
            return "201 Created"
        except FileExistsError:
            return "405 Method Not Allowed"
        except FileNotFoundError:
            return "409 Conflict"

    def relay(self, client):
        with client:
            client.settimeout(20)
            data = qvtest.recv_head(client)
            if b"\r\n\r\n" not in data:
                return
            method, target = data.split(b"\r\n", 1)[0].decode("latin-1").split(" ")[:2]
            if method == "MKCOL":
                status = self.mkcol(target, data.split(b"\r\n\r\n", 1)[0])
                client.sendall(("HTTP/1.1 %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                                % status).encode())
                return
            with socket.create_connection((qvtest.LOOPBACK, self.upstream_port), timeout=20) as upstream:
                upstream.sendall(data)
                t = threading.Thread(target=self.pump, args=(client, upstream), daemon=True)
                t.start()
                self.pump(upstream, client)
                t.join(1)


@unittest.skipUnless(shutil.which("litmus"), "litmus is not installed")
class LitmusTests(DavCase):
    def run_litmus(self, group):
        os.makedirs(self.path("litmus"), exist_ok=True)
        shutil.rmtree(self.path("litmus", "litmus"), ignore_errors=True)
        relay = MkcolStandIn(self.host.port, self.root)
        self.addCleanup(relay.stop)
        home = temp_dir(self)
        env = dict(os.environ, TESTS=group, HOME=home)
        out = subprocess.run(["litmus", "-k", "http://127.0.0.1:%d/litmus/" % relay.port, USER, PASSWORD],
                             env=env, cwd=home, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        text = out.stdout.decode("utf-8", "replace")
        results = re.findall(r"\d+\. (\w+)\.+ (?:WARNING:[^\n]*\n\s*\.+ )?(pass|FAIL|SKIPPED)", text)
        self.assertIn(("finish", "pass"), results, text)
        return results, text

    def test_groups_pass_where_methods_exist(self):
        # basic and http use only OPTIONS, PUT, GET, DELETE and the relay's
        # MKCOL; in props only what needs PROPPATCH (setting properties and
        # reading them back) may fail.
        may_fail = {"basic": set(), "http": set(), "props": {"propset", "propmanyns", "propget"}}
        for group, allowed in may_fail.items():
            with self.subTest(group=group):
                results, text = self.run_litmus(group)
                failed = [name for name, result in results if result == "FAIL" and name not in allowed]
                self.assertEqual(failed, [], text)
                self.assertIn(("propfind_d0" if group == "props" else "finish", "pass"), results, text)


if __name__ == "__main__":
    qvtest.main()
