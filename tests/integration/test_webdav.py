"""PUT, DELETE and PROPFIND against engine_host with a Digest password file:
status lines, folder creation, body handling (Expect, ranges, lengths),
uploads that are cut off or race each other, password-file protection, the
multistatus document, MKCOL, COPY, MOVE and PROPPATCH with their faults and
Destination checks, and real WebDAV clients (cadaver, litmus, rclone,
davfs2)."""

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


TAG_LINE_RE = re.compile(rb'^(HTTP/1\.1 [^\r]*\r\n)ETag: "[^"\r]+"\r\n')


def untagged(test, raw):
    """The answer without the ETag line that a write's answer carries right
    after its status line (checked to be there)."""
    test.assertRegex(raw, TAG_LINE_RE)
    return TAG_LINE_RE.sub(rb"\1", raw, count=1)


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
        """The answers' bytes, their Date lines taken out."""
        return qvtest.without_date(qvtest.raw_request(self.host.port, data, timeout=timeout))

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
        self.assertEqual(untagged(self, raw), b"HTTP/1.1 201 Created\r\nConnection: close\r\n\r\n")
        raw = self.raw(self.req("PUT", "/new.txt", ["Content-Length: 0"]))
        self.assertEqual(untagged(self, raw), b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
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
            self.assertEqual(untagged(self, qvtest.without_date(recv_all(s))), b"HTTP/1.1 201 Created\r\nConnection: close\r\n\r\n")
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

    def test_content_range_writes_into_a_copy(self):
        write_file(self.path("r.bin"), b"a" * 300)
        raw = self.raw(self.req("PUT", "/r.bin", ["Content-Length: 100", "Content-Range: bytes=100-199"],
                                     b"b" * 100))
        self.assertEqual(untagged(self, raw), b"HTTP/1.1 206 Partial Content\r\nConnection: close\r\n\r\n")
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
        # The standard form writes its range into the file; a total that
        # would cut the file short is refused, never taken for a whole body.
        status, _, _, _ = self.put("/r.bin", b"cd", ["Content-Range: bytes 0-1/2"])
        self.assertEqual(status, 400)
        self.assertEqual(len(self.content("r.bin")), 302)
        status, _, _, _ = self.put("/r.bin", b"cd", ["Content-Range: bytes 0-1/302"])
        self.assertEqual(status, 200)
        self.assertEqual(self.content("r.bin"), b"cd" + b"a" * 98 + b"b" * 100 + b"a" * 100 + b"cc")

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
        self.assertTrue(untagged(self, raw).startswith(b"HTTP/1.1 201 Created\r\nConnection: close\r\n\r\n"), raw)
        self.assertEqual(self.content("p.txt"), b"hello")


class KeepAlivePutTests(DavCase):
    extra_options = {"enable_keep_alive": "yes"}

    def test_answers_end_even_on_kept_connections(self):
        # The success line has no length: its empty body comes as chunks, and
        # the next request is answered after it; a refused body must not be
        # parsed as the next request either.
        follow = b"GET /k.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
        for headers, body, expected in (
                (["Content-Length: 2"], b"ok" + follow,
                 b"HTTP/1.1 201 Created\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
                 b"\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n"),
                (["Content-Length: 40", "Expect: nope"], b"GET /evil HTTP/1.1\r\nHost: x\r\n\r\n", None)):
            with connect(self.host.port, timeout=5) as s:
                s.sendall(self.req("PUT", "/k.txt", headers, b""))
                time.sleep(0.1)
                s.sendall(body)
                start = time.time()
                raw = qvtest.without_date(recv_all(s))
                self.assertLess(time.time() - start, 4)
                if expected is not None:
                    self.assertTrue(untagged(self, raw).startswith(expected), raw[:300])
                    self.assertTrue(raw.endswith(b"\r\n\r\nok"), raw[-100:])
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
                results[i] = qvtest.without_date(recv_all(s))

        threads = [threading.Thread(target=upload, args=(i,)) for i in range(len(bodies))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual([untagged(self, qvtest.without_date(r)) for r in results], [b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"] * len(bodies))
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
        write_file(self.path("full", "deeper", ".dot"), b"x")
        write_file(self.path("kept.txt"), b"x")
        for uri in ("/gone.txt", "/emptydir", "/full/"):
            with self.subTest(uri=uri):
                status, reason, _, body = self.send("DELETE", uri)
                self.assertEqual((status, reason, body), (200, "OK", b"Error 200: OK\n"))
        self.assertEqual(sorted(os.listdir(self.root)), ["kept.txt"])
        # Nothing there: 404, so a client can tell "already gone" from a failure.
        status, _, _, body = self.send("DELETE", "/missing.txt")
        self.assertEqual(status, 404)
        self.assertEqual(body, ("Error 404: Not Found\nremove(%s): No such file or directory"
                                % self.path("missing.txt")).encode())

    def test_trees_with_password_files_and_the_root_stay(self):
        write_file(self.path("private", "deep", ".htpasswd"), b"x:y:z\n")
        write_file(self.path("private", "page.html"), b"page")
        for uri in ("/private/", "/private/deep", "/", "/./"):
            with self.subTest(uri=uri):
                status, reason, _, _ = self.send("DELETE", uri)
                self.assertEqual((status, reason), (403, "Forbidden"))
        self.assertEqual(self.content("private", "page.html"), b"page")
        self.assertEqual(self.content("private", "deep", ".htpasswd"), b"x:y:z\n")

    def test_links_are_removed_not_followed(self):
        outside = os.path.join(os.path.dirname(self.root), "outside")
        write_file(os.path.join(outside, "keep.txt"), b"keep")
        os.makedirs(self.path("tree"))
        os.symlink(outside, self.path("tree", "link"))
        status, _, _, _ = self.send("DELETE", "/tree/")
        self.assertEqual(status, 200)
        self.assertFalse(os.path.lexists(self.path("tree")))
        with open(os.path.join(outside, "keep.txt"), "rb") as f:
            self.assertEqual(f.read(), b"keep")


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
                deeper = [("/d/sub/two.txt", False)] if depth == "infinity" else []
                self.assertEqual(children, [("/d/.hidden", False), ("/d/one.txt", False), ("/d/sub/", True)] + deeper)
                for e in entries:
                    self.assertRegex(e["date"], DATE_RE)
                    self.assertRegex(e["size"], r"^\d+$")

    def test_folder_without_its_slash_is_answered_with_slashed_hrefs(self):
        # gvfs strips the slash and cannot follow a redirect of a PROPFIND;
        # GET still redirects.
        write_file(self.path("d", "x.txt"), b"x")
        os.makedirs(self.path("d", "sub"))
        entries = self.propfind("/d", depth="1")
        self.assertEqual((entries[0]["href"], entries[0]["collection"]), ("/d/", True))
        self.assertEqual(sorted((e["href"], e["collection"]) for e in entries[1:]),
                         [("/d/sub/", True), ("/d/x.txt", False)])
        status, _, headers, _ = qvtest.get(self.host.port, "/d")
        self.assertEqual((status, qvtest.header(headers, "Location")), (301, "/d/"))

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


def tree_of(folder):
    """{relative path: bytes, None for a folder, "-> target" for a link} of
    everything below folder (links are not followed)."""
    found = {}
    for base, dirs, files in os.walk(folder):
        for name in dirs + files:
            p = os.path.join(base, name)
            rel = os.path.relpath(p, folder)
            if os.path.islink(p):
                found[rel] = "-> " + os.readlink(p)
            elif name in dirs:
                found[rel] = None
            else:
                # A file the server renames or removes while the walk runs
                # (an upload's temporary) is no longer part of the tree.
                try:
                    with open(p, "rb") as fh:
                        found[rel] = fh.read()
                except FileNotFoundError:
                    pass
    return found


def multistatus(body):
    """[(href decoded, status line, [property names as {ns}local])] of a 207 body."""
    root = ET.fromstring(body)
    assert root.tag == DAV + "multistatus", root.tag
    out = []
    for r in root.findall(DAV + "response"):
        href = urllib.parse.unquote(r.find(DAV + "href").text, errors="strict")
        status = r.find(DAV + "status")
        if status is None:
            status = r.find(DAV + "propstat/" + DAV + "status")
        props = [p.tag for p in r.findall(DAV + "propstat/" + DAV + "prop/*")]
        out.append((href, status.text, props))
    return out


class MkcolTests(DavCase):
    def test_creates_exactly_one_folder(self):
        raw = self.raw(self.req("MKCOL", "/new"))
        self.assertEqual(untagged(self, raw),
                         b"HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        self.assertTrue(os.path.isdir(self.path("new")))
        self.assertEqual(os.stat(self.path("new")).st_mode & 0o777, 0o755)
        status, _, _, _ = self.send("MKCOL", "/new/inner%20caf%C3%A9/")
        self.assertEqual(status, 201)
        self.assertTrue(os.path.isdir(self.path("new", "inner caf\u00e9")))
        write_file(self.path("plain.txt"), b"file")
        cases = [
            ("/new", [], 405), ("/new/", [], 405), ("/plain.txt", [], 405),
            ("/missing/child", [], 409), ("/plain.txt/child", [], 409),
            ("/withbody", ["Content-Length: 5"], 415),
            ("/chunked", ["Transfer-Encoding: chunked"], 415),
        ]
        for uri, headers, expected in cases:
            with self.subTest(uri=uri):
                body = b"hello" if "Content-Length: 5" in headers else (b"5\r\nhello\r\n0\r\n\r\n" if headers else b"")
                status, reason, _, _ = self.send("MKCOL", uri, headers, body)
                self.assertEqual(status, expected, reason)
        self.assertEqual(sorted(os.listdir(self.root)), ["new", "plain.txt"])
        self.assertEqual(os.listdir(self.path("new")), ["inner caf\u00e9"])
        status, _, _, _ = self.send("MKCOL", "/empty-body", ["Content-Length: 0"])
        self.assertEqual(status, 201)

    def test_refusals_write_nothing(self):
        status, _, _, _ = self.send("MKCOL", "/x", auth=False)
        self.assertEqual(status, 401)
        for uri in ("/.htpasswd", "/sub.HTPASSWD", "/a.htpasswd/"):
            with self.subTest(uri=uri):
                status, reason, _, _ = self.send("MKCOL", uri)
                self.assertEqual((status, reason), (403, "Forbidden"))
        self.assertEqual(os.listdir(self.root), [])


class HiddenWriteTests(DavCase):
    extra_options = {"hide_files_patterns": "**.secret$"}

    def test_hidden_paths_are_not_created(self):
        write_file(self.path("a.txt"), b"a")
        self.assertEqual(self.send("MKCOL", "/x.secret")[0], 403)
        self.assertEqual(self.send("COPY", "/a.txt", ["Destination: /b.secret"])[0], 403)
        self.assertEqual(self.send("MOVE", "/a.txt", ["Destination: /b.secret"])[0], 403)
        self.assertEqual(sorted(os.listdir(self.root)), ["a.txt"])
        # What a client cannot see is left out of a copied tree.
        write_file(self.path("t", "shown.txt"), b"s")
        write_file(self.path("t", "inner", "x.secret"), b"x")
        self.assertEqual(self.send("COPY", "/t/", ["Destination: /u/"])[0], 201)
        self.assertEqual(tree_of(self.path("u")), {"shown.txt": b"s", "inner": None})


class KeepAliveDavTests(DavCase):
    slow = True
    extra_options = {"enable_keep_alive": "yes"}

    def test_answers_leave_the_connection_usable(self):
        write_file(self.path("a.txt"), b"aaa")
        requests = [self.req("MKCOL", "/k", ["Connection: keep-alive"]),
                    self.req("COPY", "/a.txt", ["Destination: /k/b.txt", "Connection: keep-alive"]),
                    self.req("MOVE", "/k/b.txt", ["Destination: /k/c.txt", "Connection: keep-alive"]),
                    b"GET /k/c.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"]
        raw = self.raw(b"".join(requests))
        self.assertEqual(raw.count(b"HTTP/1.1 "), 4, raw)
        self.assertTrue(untagged(self, raw).startswith(
            b"HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"
            b"HTTP/1.1 201 Created\r\n"), raw)
        self.assertTrue(raw.endswith(b"\r\n\r\naaa"), raw)

    def test_redirected_get_goes_on_on_the_same_connection(self):
        write_file(self.path("k", "x.txt"), b"x")
        get = "GET %s HTTP/1.1\r\nHost: x\r\n\r\n"
        propfind = "PROPFIND /k/ HTTP/1.1\r\nHost: x\r\nDepth: 1\r\n\r\n"
        raw = self.raw((get % "/k").encode() + propfind.encode())
        self.assertTrue(raw.startswith(b"HTTP/1.1 301 Moved Permanently\r\nLocation: /k/\r\nContent-Length: 0\r\n\r\n"
                                       b"HTTP/1.1 207 Multi-Status\r\n"), raw)
        self.assertIn(b"<d:href>/k/x.txt</d:href>", raw)


class ProppatchTests(DavCase):
    BODY = (b'<?xml version="1.0" encoding="utf-8"?>'
            b'<D:propertyupdate xmlns:D="DAV:" xmlns:Z="http://example.com/ns?a=1&amp;b=2">'
            b'<D:set><D:prop><Z:author>Ann <b>bold</b></Z:author><D:displayname>x</D:displayname>'
            b'<empty xmlns=""/></D:prop></D:set>'
            b"<D:remove><D:prop><o:old xmlns:o='urn:o\"q'/></D:prop></D:remove>"
            b'</D:propertyupdate>')

    def test_properties_are_kept_and_given_back(self):
        write_file(self.path("caf\u00e9 #1.txt"), b"x")
        uri = "/" + urllib.parse.quote("caf\u00e9 #1.txt")
        status, reason, headers, body = self.send("PROPPATCH", uri, ["Content-Length: %d" % len(self.BODY)],
                                                  self.BODY)
        self.assertEqual((status, reason), (207, "Multi-Status"))
        self.assertEqual(qvtest.header(headers, "Content-Type"), "text/xml; charset=utf-8")
        self.assertEqual(int(qvtest.header(headers, "Content-Length")), len(body))
        self.assertEqual(multistatus(body), [
            ("/caf\u00e9 #1.txt", "HTTP/1.1 200 OK",
             ["{http://example.com/ns?a=1&b=2}author", DAV + "displayname", "empty", "{urn:o\"q}old"])])
        self.assertEqual(os.listdir(self.root), ["caf\u00e9 #1.txt"])
        ask = (b'<propfind xmlns="DAV:" xmlns:Z="http://example.com/ns?a=1&amp;b=2"><prop><Z:author/>'
               b'<displayname/><empty xmlns=""/></prop></propfind>')
        status, _, _, body = self.send("PROPFIND", uri, ["Depth: 0", "Content-Length: %d" % len(ask)], ask)
        self.assertEqual(status, 207)
        prop = ET.fromstring(body).find(DAV + "response/" + DAV + "propstat/" + DAV + "prop")
        author = prop.find("{http://example.com/ns?a=1&b=2}author")
        self.assertEqual((author.text, author.find("b").text), ("Ann ", "bold"))
        self.assertEqual(prop.find(DAV + "displayname").text, "x")
        self.assertIsNotNone(prop.find("empty"))
        # A live property that only the server sets refuses the whole update.
        body = (b'<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop><D:displayname>y</D:displayname>'
                b'<D:getetag>"x"</D:getetag></D:prop></D:set></D:propertyupdate>')
        status, _, _, answer = self.send("PROPPATCH", uri, ["Content-Length: %d" % len(body)], body)
        statuses = [e.text for e in ET.fromstring(answer).iter(DAV + "status")]
        self.assertEqual(sorted(statuses), ["HTTP/1.1 403 Forbidden", "HTTP/1.1 424 Failed Dependency"])
        status, _, _, body = self.send("PROPFIND", uri, ["Depth: 0", "Content-Length: %d" % len(ask)], ask)
        self.assertIn(b">x</", body)

    def test_bad_requests(self):
        write_file(self.path("f.txt"), b"x")
        cases = [
            ("/f.txt", b"", 400), ("/f.txt", b"<a>", 400),
            ("/f.txt", b'<propfind xmlns="DAV:"><prop><x/></prop></propfind>', 400),
            ("/f.txt", b'<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop/></D:set></D:propertyupdate>', 400),
            ("/missing.txt", self.BODY, 404),
        ]
        for uri, body, expected in cases:
            with self.subTest(body=body, uri=uri):
                status, _, _, _ = self.send("PROPPATCH", uri, ["Content-Length: %d" % len(body)], body)
                self.assertEqual(status, expected)
        status, _, _, _ = self.send("PROPPATCH", "/f.txt", ["Content-Length: %d" % len(self.BODY)], self.BODY,
                                    auth=False)
        self.assertEqual(status, 401)


class CopyMoveTests(DavCase):
    def dest(self, uri):
        return "Destination: " + self.url(uri)

    def test_copy_file(self):
        write_file(self.path("a.txt"), b"first")
        os.chmod(self.path("a.txt"), 0o640)
        raw = self.raw(self.req("COPY", "/a.txt", [self.dest("/b.txt")]))
        self.assertEqual(raw, b"HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        self.assertEqual(self.content("b.txt"), b"first")
        self.assertEqual(os.stat(self.path("b.txt")).st_mode & 0o777, 0o640)
        write_file(self.path("a.txt"), b"second")
        self.assertEqual(self.send("COPY", "/a.txt", [self.dest("/b.txt")])[0], 204)
        self.assertEqual(self.content("b.txt"), b"second")
        write_file(self.path("a.txt"), b"third")
        status, _, _, _ = self.send("COPY", "/a.txt", [self.dest("/b.txt"), "Overwrite: F"])
        self.assertEqual(status, 412)
        self.assertEqual(self.content("b.txt"), b"second")
        # A path alone, escapes decoded as in request targets.
        self.assertEqual(self.send("COPY", "/a.txt", ["Destination: /x%20y%C3%A9%23%25.txt"])[0], 201)
        self.assertEqual(self.content("x y\u00e9#%.txt"), b"third")
        cases = [
            ("/a.txt", [self.dest("/no/such/b.txt")], 409),
            ("/a.txt", [self.dest("/a.txt")], 403),
            ("/a.txt", ["Destination: //a.txt"], 400),
            ("/missing.txt", [self.dest("/c.txt")], 404),
            ("/a.txt", [], 400),
            ("/a.txt", [self.dest("/c.txt"), "Overwrite: maybe"], 400),
        ]
        for uri, headers, expected in cases:
            with self.subTest(headers=headers):
                self.assertEqual(self.send("COPY", uri, headers)[0], expected)
        self.assertEqual(sorted(os.listdir(self.root)), ["a.txt", "b.txt", "x y\u00e9#%.txt"])
        self.assertNoLeftovers()

    def make_tree(self, top):
        files = {"one.txt": b"1", "sub/two.txt": b"22", "sub/deeper/three bl\u00e9 #%.txt": os.urandom(70000),
                 ".dotfile": b"dot"}
        for rel, data in files.items():
            write_file(self.path(top, *rel.split("/")), data)
        os.makedirs(self.path(top, "empty"))
        return tree_of(self.path(top))

    def test_copy_tree(self):
        tree = self.make_tree("src")
        self.assertEqual(self.send("COPY", "/src/", [self.dest("/dst/")])[0], 201)
        self.assertEqual(tree_of(self.path("dst")), tree)
        self.assertEqual(tree_of(self.path("src")), tree)
        # Onto an existing folder: replaced, nothing of the old one stays.
        write_file(self.path("old", "stale.txt"), b"stale")
        self.assertEqual(self.send("COPY", "/src", [self.dest("/old"), "Depth: infinity"])[0], 204)
        self.assertEqual(tree_of(self.path("old")), tree)
        # Depth 0: the folder alone.
        self.assertEqual(self.send("COPY", "/src/", [self.dest("/shallow/"), "Depth: 0"])[0], 201)
        self.assertEqual(os.listdir(self.path("shallow")), [])
        for headers, expected in (([self.dest("/d1/"), "Depth: 1"], 400),
                                  ([self.dest("/src/sub/inside/")], 403),
                                  ([self.dest("/src/./sub/inside/")], 403),
                                  ([self.dest("/old/"), "Overwrite: F"], 412)):
            with self.subTest(headers=headers):
                self.assertEqual(self.send("COPY", "/src/", headers)[0], expected)
        self.assertFalse(os.path.exists(self.path("d1")))
        self.assertEqual(tree_of(self.path("src")), tree)
        self.assertEqual(tree_of(self.path("old")), tree)
        # The served folder is never replaced, nor copied into itself.
        self.assertEqual(self.send("COPY", "/src/", [self.dest("/")])[0], 403)
        self.assertEqual(self.send("COPY", "/", [self.dest("/all/")])[0], 403)
        self.assertNoLeftovers()

    def test_protected_trees(self):
        # A copy would either leave the protection behind or write a password file.
        write_file(self.path("private", "page.html"), b"page")
        write_file(self.path("private", "inner", ".htpasswd"), qvdigest.password_line(USER, PASSWORD, REALM))
        self.assertEqual(self.send("COPY", "/private/", [self.dest("/public/")])[0], 403)
        self.assertFalse(os.path.exists(self.path("public")))
        for method in ("COPY", "MOVE"):
            self.assertEqual(self.send(method, "/private/inner/.htpasswd", [self.dest("/x")])[0], 403)
            self.assertEqual(self.send(method, "/private/page.html", [self.dest("/private/inner/.HTPASSWD")])[0],
                             403)
        # A move takes its password file along: the tree stays protected.
        self.assertEqual(self.send("MOVE", "/private/", [self.dest("/moved/")])[0], 201)
        self.assertTrue(os.path.exists(self.path("moved", "inner", ".htpasswd")))
        self.assertEqual(self.send("GET", "/moved/inner/", auth=False)[0], 401)

    def test_source_needs_its_own_password(self):
        # The writer's credentials must also open the source's folder.
        write_file(self.path("private", "secret.txt"), b"secret")
        write_file(self.path("private", ".htpasswd"), qvdigest.password_line("other", "pw", REALM))
        for method in ("COPY", "MOVE"):
            status, _, _, _ = self.send(method, "/private/secret.txt", [self.dest("/leak.txt")])
            self.assertEqual(status, 401, method)
        self.assertFalse(os.path.exists(self.path("leak.txt")))
        write_file(self.path("private", ".htpasswd"), qvdigest.password_line(USER, PASSWORD, REALM))
        self.assertEqual(self.send("COPY", "/private/secret.txt", [self.dest("/shared.txt")])[0], 201)

    def test_move(self):
        write_file(self.path("a.txt"), b"a")
        self.assertEqual(self.send("MOVE", "/a.txt", [self.dest("/b.txt")])[0], 201)
        self.assertEqual(sorted(os.listdir(self.root)), ["b.txt"])
        write_file(self.path("c.txt"), b"c")
        self.assertEqual(self.send("MOVE", "/c.txt", [self.dest("/b.txt")])[0], 204)
        self.assertEqual(sorted(os.listdir(self.root)), ["b.txt"])
        self.assertEqual(self.content("b.txt"), b"c")
        tree = self.make_tree("t")
        self.assertEqual(self.send("MOVE", "/t/", [self.dest("/u/")])[0], 201)
        self.assertEqual(tree_of(self.path("u")), tree)
        self.assertFalse(os.path.exists(self.path("t")))
        # A folder over a file and a file over a folder.
        write_file(self.path("f.txt"), b"f")
        self.assertEqual(self.send("MOVE", "/u/", [self.dest("/f.txt")])[0], 204)
        self.assertEqual(tree_of(self.path("f.txt")), tree)
        self.assertEqual(self.send("MOVE", "/b.txt", [self.dest("/f.txt/")])[0], 204)
        self.assertEqual(self.content("f.txt"), b"c")
        cases = [("/f.txt", ["Depth: 0", self.dest("/g.txt")], 201),
                 ("/", [self.dest("/everything/")], 403),
                 ("/./", [self.dest("/everything/")], 403)]
        os.makedirs(self.path("d", "e"))
        cases += [("/d/", ["Depth: 0", self.dest("/d2/")], 400),
                  ("/d/", [self.dest("/d/e/d/")], 403),
                  ("/d/e/", [self.dest("/d/")], 403)]
        for uri, headers, expected in cases:
            with self.subTest(uri=uri, headers=headers):
                self.assertEqual(self.send("MOVE", uri, headers)[0], expected)
        self.assertEqual(sorted(os.listdir(self.root)), ["d", "g.txt"])
        self.assertNoLeftovers()

    def test_move_onto_existing_with_overwrite_f_changes_nothing(self):
        write_file(self.path("src.txt"), b"source")
        write_file(self.path("dst.txt"), b"destination")
        write_file(self.path("folder", "inner.txt"), b"inner")
        before = tree_of(self.root)
        for uri, target in (("/src.txt", "/dst.txt"), ("/src.txt", "/folder"), ("/folder/", "/dst.txt")):
            with self.subTest(uri=uri, target=target):
                status, reason, _, _ = self.send("MOVE", uri, [self.dest(target), "Overwrite: F"])
                self.assertEqual((status, reason), (412, "Precondition Failed"))
                self.assertEqual(tree_of(self.root), before)

    def test_access_log_names_every_method(self):
        log = os.path.join(os.path.dirname(self.root), "access.log")
        self.host.stop()
        self.host = self.start(access_log_file=log)
        write_file(self.path("a.txt"), b"a")
        body = ProppatchTests.BODY
        sent = [("MKCOL", "/m/", [], b"", 201), ("COPY", "/a.txt", [self.dest("/m/b.txt")], b"", 201),
                ("MOVE", "/m/b.txt", [self.dest("/m/c.txt")], b"", 201),
                ("PROPPATCH", "/m/c.txt", ["Content-Length: %d" % len(body)], body, 207),
                ("PROPFIND", "/m/", ["Depth: 0"], b"", 207), ("DELETE", "/m/", [], b"", 200),
                ("OPTIONS", "/", [], b"", 200)]
        for method, uri, headers, data, expected in sent:
            self.assertEqual(self.send(method, uri, headers, data)[0], expected, method)
        def logged():
            if not os.path.exists(log):
                return ""
            with open(log, encoding="utf-8") as f:
                return f.read()
        self.assertTrue(qvtest.wait_for(lambda: logged().count("\n") >= len(sent) + 1), logged())
        for method, uri, _, _, expected in sent:
            self.assertRegex(logged(), r'127\.0\.0\.1 - %s \[[^]]+\] "%s %s HTTP/1\.1" %d ' % (
                "u" if method != "PROPFIND" else "-", method, re.escape(uri), expected))


class DestinationTraversalTests(DavCase):
    def test_every_destination_outside_is_refused_and_writes_nothing(self):
        base = os.path.dirname(self.root)
        outside = os.path.join(base, "outside")
        os.makedirs(outside)
        write_file(self.path("src.txt"), b"source")
        write_file(self.path("sub", "keep.txt"), b"keep")
        write_file(self.path("sub", ".htpasswd"), b"x:y:z\n")
        port = self.host.port
        table = [
            ("/../outside/x.txt", 403), ("/sub/../../outside/x.txt", 403),
            ("/%2e%2e/outside/x.txt", 403), ("/%2E%2E%2Foutside%2Fx.txt", 403),
            ("/sub/..%2f..%2foutside/x.txt", 403), ("/sub/%2e%2e%5c%2e%2e%5coutside%5cx.txt", 403),
            ("/..\\outside\\x.txt", 403), ("/%5c..%5c..%5coutside%5cx.txt", 403),
            ("/sub/.%2e/.%2E/outside/x.txt", 403),
            ("http://127.0.0.1:%d/%%2e%%2e/outside/x.txt" % port, 403),
            ("http://other.example/x.txt", 502), ("http://127.0.0.1:1/x.txt", 502),
            ("http://localhost.evil:%d/x.txt" % port, 502), ("http://u@127.0.0.1:%d/x.txt" % port, 502),
            ("https://127.0.0.1:%d/x.txt" % port, 502), ("ftp://127.0.0.1/x.txt", 400),
            ("file://%s/x.txt" % outside, 400), ("//127.0.0.1/x.txt", 400), ("x.txt", 400),
            ("../outside/x.txt", 400), ("C:\\x.txt", 400), ("", 400),
            (outside + "/x.txt", 409),  # an absolute path names a place below the root
            ("/.htpasswd", 403), ("/sub/.htpasswd", 403), ("/sub/.HTPASSWD", 403),
            ("/sub/.HtPasswd", 403), ("/sub/x%2ehtpasswd", 403), ("/sub/%2Ehtpasswd", 403),
            ("/x.txt%00.jpg", 400), ("/", 403), ("/./", 403),
        ]
        before = tree_of(base)
        for method in ("COPY", "MOVE"):
            for destination, expected in table:
                with self.subTest(method=method, destination=destination):
                    status, _, _, _ = self.send(method, "/src.txt", ["Destination: " + destination])
                    self.assertEqual(status, expected)
                    self.assertEqual(tree_of(base), before)
        # A folder that is a link out of the served folder is no way out.
        os.symlink(outside, self.path("link"))
        os.symlink(os.path.join(outside, "nothing.txt"), self.path("dangling.txt"))
        write_file(self.path("open", "f.txt"), b"f")
        before = tree_of(base)
        for method, uri, headers in (("COPY", "/src.txt", ["Destination: /link/x.txt"]),
                                     ("MOVE", "/src.txt", ["Destination: /link/x.txt"]),
                                     ("COPY", "/src.txt", ["Destination: /dangling.txt"]),
                                     ("COPY", "/open/", ["Destination: /link/open/"]),
                                     ("MKCOL", "/link/new/", [])):
            with self.subTest(method=method, headers=headers):
                self.assertEqual(self.send(method, uri, headers)[0], 403)
                self.assertEqual(tree_of(base), before)
        self.assertEqual(os.listdir(outside), [])
        # The same source, sent where it may go, still moves.
        self.assertEqual(self.send("MOVE", "/src.txt", ["Destination: /sub/moved.txt"])[0], 201)

    def test_secret_files_are_neither_copied_moved_nor_removed(self):
        # The writers' own password file, reachable through a harmless name.
        write_file(self.path("tree", "notes.txt"), b"notes")
        os.link(self.passwords, self.path("tree", "notes-copy.txt"))
        before = tree_of(self.root)
        self.assertEqual(self.send("COPY", "/tree/notes-copy.txt", ["Destination: /leak.txt"])[0], 404)
        for method, uri, headers in (("COPY", "/tree/", ["Destination: /leak/"]),
                                     ("MOVE", "/tree/", ["Destination: /leak/"]),
                                     ("MOVE", "/tree/notes-copy.txt", ["Destination: /leak.txt"]),
                                     ("DELETE", "/tree/", []),
                                     ("COPY", "/tree/notes.txt", ["Destination: /tree/notes-copy.txt"])):
            with self.subTest(method=method, uri=uri):
                self.assertEqual(self.send(method, uri, headers)[0], 403)
        self.assertEqual(tree_of(self.root), before)
        # Names that no request reaches are left out of a copy, and keep
        # their folder from being removed.
        write_file(self.path("repo", "index.html"), b"page")
        write_file(self.path("repo", ".git", "config"), b"secret")
        self.assertEqual(self.send("COPY", "/repo/", ["Destination: /copy/"])[0], 201)
        self.assertEqual(tree_of(self.path("copy")), {"index.html": b"page"})
        self.assertEqual(self.send("DELETE", "/repo/")[0], 403)
        self.assertEqual(self.send("COPY", "/repo/index.html", ["Destination: /.git/x"])[0], 403)
        self.assertEqual(self.content("repo", ".git", "config"), b"secret")


class DavFaultTests(DavCase):
    extra_options = {"request_timeout_ms": "5000"}

    def mount_small_tmpfs(self, folder, size):
        if os.geteuid() != 0 or not shutil.which("mount"):
            self.skipTest("mounting a tmpfs needs root")
        os.makedirs(folder)
        proc = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", folder],
                              capture_output=True, timeout=20)
        if proc.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s" % proc.stderr.decode(errors="replace").strip())
        self.addCleanup(subprocess.run, ["umount", "-l", folder], capture_output=True, timeout=20)

    def test_copy_and_move_onto_a_full_volume_keep_the_source_whole(self):
        small = self.path("small")
        self.mount_small_tmpfs(small, 256 * 1024)
        for i in range(6):
            write_file(self.path("tree", "f%d.bin" % i), os.urandom(100000))
            write_file(self.path("tree", "sub", "g%d.bin" % i), os.urandom(100000))
        tree = tree_of(self.path("tree"))
        status, _, _, body = self.send("COPY", "/tree/", ["Destination: /small/tree/"])
        self.assertEqual(status, 207)
        failed = multistatus(body)
        self.assertTrue(failed)
        self.assertTrue(all(s == "HTTP/1.1 507 Insufficient Storage" for _, s, _ in failed), failed)
        self.assertTrue(all(h.startswith("/small/tree/") for h, _, _ in failed), failed)
        self.assertEqual(tree_of(self.path("tree")), tree)
        copied = tree_of(self.path("small", "tree"))
        for rel, data in copied.items():
            self.assertEqual(data, tree[rel], rel)  # what arrived arrived whole
        self.assertNoLeftovers()
        # A move across volumes is all or nothing: the copy is taken back.
        shutil.rmtree(self.path("small", "tree"))
        status, reason, _, _ = self.send("MOVE", "/tree/", ["Destination: /small/moved/"])
        self.assertEqual((status, reason), (507, "Insufficient Storage"))
        self.assertEqual(tree_of(self.path("tree")), tree)
        self.assertEqual(os.listdir(small), [])
        self.assertNoLeftovers()
        # A single file that does not fit: 507, nothing left behind.
        write_file(self.path("big.bin"), os.urandom(400000))
        self.assertEqual(self.send("COPY", "/big.bin", ["Destination: /small/big.bin"])[0], 507)
        self.assertEqual(os.listdir(small), [])
        # What fits moves across, and the source goes.
        self.assertEqual(self.send("MOVE", "/tree/sub/g0.bin", ["Destination: /small/g0.bin"])[0], 201)
        self.assertEqual(tree_of(small), {"g0.bin": tree["sub/g0.bin"]})
        self.assertFalse(os.path.exists(self.path("tree", "sub", "g0.bin")))
        self.assertNoLeftovers()

    def test_concurrent_moves_and_puts_leave_one_whole_file(self):
        bodies = [bytes([65 + i]) * (120000 + i * 1000) for i in range(20)]
        write_file(self.path("c.bin"), b"old" * 1000)
        for i in range(0, 20, 2):
            write_file(self.path("s%d.bin" % i), bodies[i])
        results = [None] * 20

        def work(i):
            if i % 2 == 0:
                results[i] = self.send("MOVE", "/s%d.bin" % i, ["Destination: /c.bin"])[0]
            else:
                results[i] = self.send("PUT", "/c.bin", ["Content-Length: %d" % len(bodies[i])], bodies[i])[0]

        threads = [threading.Thread(target=work, args=(i,)) for i in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual([r for i, r in enumerate(results) if i % 2 == 0], [204] * 10)
        self.assertEqual([r for i, r in enumerate(results) if i % 2 == 1], [200] * 10)
        self.assertIn(self.content("c.bin"), bodies)
        self.assertEqual(sorted(os.listdir(self.root)), ["c.bin"])
        self.assertNoLeftovers()


@unittest.skipUnless(shutil.which("cadaver"), "cadaver is not installed")
class CadaverAuthoringTests(DavCase):
    def test_mkcol_move_copy_put_delete(self):
        home = netrc_home(self, self.host.port)
        write_file(os.path.join(home, "local.txt"), b"authored with cadaver\n" * 100)
        commands = ("mkcol work\nput local.txt work/one.txt\ncopy work/one.txt work/two.txt\n"
                    "move work/one.txt work/three.txt\nmkcol work/inner\ncopy work work-copy\n"
                    "move work-copy renamed\ndelete work/two.txt\nquit\n")
        env = dict(os.environ, HOME=home)
        out = subprocess.run(["cadaver", "-t", self.url("/")], input=commands.encode(), env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30, cwd=home)
        text = out.stdout.decode("utf-8", "replace")
        self.assertNotIn("failed", text.lower(), text)
        data = b"authored with cadaver\n" * 100
        self.assertEqual(tree_of(self.path("work")), {"three.txt": data, "inner": None})
        self.assertEqual(tree_of(self.path("renamed")), {"two.txt": data, "three.txt": data, "inner": None})
        self.assertEqual(sorted(os.listdir(self.root)), ["renamed", "work"])


@unittest.skipUnless(shutil.which("litmus"), "litmus is not installed")
class LitmusTests(DavCase):
    def run_litmus(self, group):
        os.makedirs(self.path("litmus"), exist_ok=True)
        home = temp_dir(self)
        env = dict(os.environ, TESTS=group, HOME=home)
        out = subprocess.run(["litmus", "-k", self.url("/litmus/"), USER, PASSWORD],
                             env=env, cwd=home, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        text = out.stdout.decode("utf-8", "replace")
        # A name as long as the column has no dots after it.
        results = re.findall(r"\d+\. (\w+)\.* (?:WARNING:[^\n]*\n\s*\.+ )?(pass|FAIL|SKIPPED)", text)
        self.assertIn(("finish", "pass"), results, text)
        return results, text

    def test_groups_pass(self):
        may_fail = {"basic": set(), "copymove": set(), "http": set(), "props": set(), "locks": set()}
        for group, allowed in may_fail.items():
            with self.subTest(group=group):
                results, text = self.run_litmus(group)
                failed = [name for name, result in results if result == "FAIL" and name not in allowed]
                self.assertEqual(failed, [], text)
                passed = {name for name, result in results if result == "pass"}
                must_pass = {"basic": {"mkcol", "mkcol_again", "mkcol_no_parent", "mkcol_with_body",
                                       "delete_coll", "put_get_utf8_segment"},
                             "copymove": {"copy_simple", "copy_overwrite", "copy_nodestcoll", "copy_coll",
                                          "copy_shallow", "move", "move_coll"},
                             "http": {"expect100"},
                             "locks": {"lock_excl", "discover", "refresh", "notowner_modify", "notowner_lock",
                                       "copy", "cond_put", "fail_cond_put", "cond_put_with_not",
                                       "cond_put_corrupt_token", "complex_cond_put", "fail_complex_cond_put",
                                       "unlock", "fail_cond_put_unlocked", "lock_shared", "double_sharedlock",
                                       "lock_collection", "indirect_refresh", "unmapped_lock"},
                             "props": {"propfind_d0", "propwformed", "propextended", "propset", "propget",
                                       "propmove", "propdeletes", "propreplace", "propnullns",
                                       "prophighunicode", "propremoveset", "propsetremove", "propvalnspace",
                                       "propmanyns"}}[group]
                self.assertEqual(must_pass - passed, set(), text)


def rclone_env(test, url):
    config = os.path.join(temp_dir(test), "rclone.conf")
    write_file(config, b"")
    obscured = subprocess.run(["rclone", "obscure", PASSWORD], capture_output=True, timeout=30,
                              check=True).stdout.decode().strip()
    return dict(os.environ, RCLONE_CONFIG=config, RCLONE_CONFIG_QV_TYPE="webdav", RCLONE_CONFIG_QV_URL=url,
                RCLONE_CONFIG_QV_VENDOR="other", RCLONE_CONFIG_QV_USER=USER, RCLONE_CONFIG_QV_PASS=obscured,
                HOME=temp_dir(test))


@unittest.skipUnless(shutil.which("rclone"), "rclone is not installed")
class RcloneTests(DavCase):
    """rclone sends Basic credentials only: over TLS they are checked, over
    plain HTTP every write is refused."""

    def rclone(self, env, *args):
        out = subprocess.run(["rclone", "--no-check-certificate", "--retries", "1", "--low-level-retries", "1",
                              "--timeout", "20s", "--contimeout", "10s"] + list(args),
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        return out.returncode, out.stdout.decode("utf-8", "replace")

    def local_tree(self):
        local = os.path.join(temp_dir(self), "local")
        files = {"top.txt": b"top", "a b/one file.txt": b"one", "a b/\u00e9 dir/deux \u00e9.txt": b"deux",
                 "a b/\u00e9 dir/#hash%pct/x #1 %41.bin": os.urandom(300000), "c%20d/e#f.txt": b"ef"}
        for rel, data in files.items():
            write_file(os.path.join(local, *rel.split("/")), data)
        return local, files

    def test_copy_check_move_delete_over_tls(self):
        cert = qvtest.self_signed_certificate(temp_dir(self))
        if cert is None:
            self.skipTest("no openssl command to make a certificate")
        self.host.stop()
        self.host = self.start(listening_ports="127.0.0.1:0s", ssl_certificate=cert)
        env = rclone_env(self, "https://127.0.0.1:%d/" % self.host.port)
        local, files = self.local_tree()
        code, text = self.rclone(env, "copy", local, "qv:up")
        self.assertEqual(code, 0, text)
        self.assertEqual(tree_of(self.path("up")), tree_of(local))
        code, text = self.rclone(env, "check", local, "qv:up")
        self.assertEqual(code, 0, text)
        self.assertIn("0 differences found", text)
        code, text = self.rclone(env, "moveto", "qv:up/a b/one file.txt", "qv:up/c%20d/moved \u00e9 #.txt")
        self.assertEqual(code, 0, text)
        self.assertEqual(self.content("up", "c%20d", "moved \u00e9 #.txt"), b"one")
        self.assertFalse(os.path.exists(self.path("up", "a b", "one file.txt")))
        code, text = self.rclone(env, "delete", "qv:up/a b")
        self.assertEqual(code, 0, text)
        code, text = self.rclone(env, "rmdirs", "qv:up")
        self.assertEqual(code, 0, text)
        self.assertEqual(tree_of(self.path("up")), {"top.txt": b"top", "c%20d": None, "c%20d/e#f.txt": b"ef",
                                                    "c%20d/moved \u00e9 #.txt": b"one"})
        self.assertNoLeftovers()

    def test_the_program_over_tls_opens_a_protected_tree_to_basic(self):
        # The program as shipped: -cert, a .htpasswd for a folder tree, no
        # writers' file. rclone reads with the folder's password and writes
        # nothing.
        cert = qvtest.self_signed_certificate(temp_dir(self))
        if cert is None:
            self.skipTest("no openssl command to make a certificate")
        local, _ = self.local_tree()
        site = os.path.join(temp_dir(self), "site")
        shutil.copytree(local, os.path.join(site, "private"))
        write_file(os.path.join(site, "private", ".htpasswd"),
                   qvdigest.password_line(USER, PASSWORD, "localhost.localdomain"))
        before = tree_of(site)
        launcher = qvtest.start_launcher(self, site, "-cert=" + cert, "-port=127.0.0.1:0")
        self.assertEqual(launcher.scheme, "https")
        env = rclone_env(self, "https://127.0.0.1:%d/private" % launcher.port)
        code, text = self.rclone(env, "check", local, "qv:")
        self.assertEqual(code, 0, text)
        self.assertIn("0 differences found", text)
        code, text = self.rclone(env, "copy", local, "qv:again")
        self.assertNotEqual(code, 0, text)
        self.assertIn("401", text)
        wrong = dict(env, RCLONE_CONFIG_QV_PASS=subprocess.run(
            ["rclone", "obscure", "wrong"], capture_output=True, timeout=30, check=True).stdout.decode().strip())
        code, text = self.rclone(wrong, "lsf", "-R", "qv:a b")
        self.assertNotEqual(code, 0, text)
        self.assertIn("401", text)
        self.assertEqual(tree_of(site), before)

    def test_writes_over_plain_http_are_refused(self):
        env = rclone_env(self, "http://127.0.0.1:%d/" % self.host.port)
        local, _ = self.local_tree()
        write_file(self.path("kept.txt"), b"kept")
        code, text = self.rclone(env, "copy", local, "qv:up")
        self.assertNotEqual(code, 0, text)
        self.assertIn("401", text)
        code, text = self.rclone(env, "delete", "qv:kept.txt")
        self.assertNotEqual(code, 0, text)
        self.assertEqual(tree_of(self.root), {"kept.txt": b"kept"})
        # Reading needs no password here and still works.
        code, text = self.rclone(env, "cat", "qv:kept.txt")
        self.assertEqual((code, text), (0, "kept"))


def mount_davfs2(test, url, use_locks):
    """Mounts url with davfs2 (skipping the test where that cannot be done)
    and returns the mount point; the mount ends with the test."""
    if os.geteuid() != 0:
        test.skipTest("mounting davfs2 needs root")
    work = temp_dir(test)
    os.chmod(work, 0o755)
    mountpoint, cache = os.path.join(work, "mnt"), os.path.join(work, "cache")
    os.makedirs(mountpoint)
    os.makedirs(cache)
    try:
        shutil.chown(cache, "root", "davfs2")
    except (LookupError, PermissionError) as e:
        test.skipTest("no davfs2 group: %s" % e)
    os.chmod(cache, 0o775)
    secrets, conf = os.path.join(work, "secrets"), os.path.join(work, "davfs2.conf")
    write_file(secrets, "%s %s %s\n" % (url, USER, PASSWORD))
    os.chmod(secrets, 0o600)
    write_file(conf, "secrets %s\ncache_dir %s\nuse_locks %d\n" % (secrets, cache, use_locks))
    proc = subprocess.run(["mount.davfs", "-o", "conf=" + conf, url, mountpoint], capture_output=True,
                          timeout=60)
    if proc.returncode != 0:
        test.skipTest("davfs2 cannot mount here: %s" % proc.stderr.decode(errors="replace").strip())
    test.addCleanup(subprocess.run, ["umount", "-l", mountpoint], capture_output=True, timeout=60)
    return mountpoint


@unittest.skipUnless(shutil.which("mount.davfs"), "davfs2 is not installed")
class Davfs2Tests(DavCase):
    """davfs2 mounts the server; mkdir, writing and mv go through MKCOL, PUT
    and MOVE. (Folder listings of a FUSE mount may not work in every
    sandbox, so the checks read the served folder itself.)"""

    def test_mkdir_write_and_mv(self):
        mountpoint = mount_davfs2(self, self.url("/"), 0)
        os.mkdir(os.path.join(mountpoint, "new dir"))
        self.assertTrue(qvtest.wait_for(lambda: os.path.isdir(self.path("new dir")), 20))
        with open(os.path.join(mountpoint, "new dir", "f\u00e9.txt"), "wb") as f:
            f.write(b"through davfs2\n")
        os.rename(os.path.join(mountpoint, "new dir"), os.path.join(mountpoint, "renamed"))
        self.assertTrue(qvtest.wait_for(lambda: os.path.isdir(self.path("renamed")), 20))
        self.assertFalse(os.path.exists(self.path("new dir")))
        subprocess.run(["umount", mountpoint], capture_output=True, timeout=120, check=True)
        # The file is uploaded when it is closed or at the latest when the
        # mount ends.
        self.assertEqual(self.content("renamed", "f\u00e9.txt"), b"through davfs2\n")
        self.assertNoLeftovers()


# The clients again with their connections kept: the streamed PROPFIND
# answers and PUT's 201 come in chunks, and each connection goes on.
class KeptLitmusTests(LitmusTests):
    extra_options = {"enable_keep_alive": "yes"}


class KeptRcloneTests(RcloneTests):
    extra_options = {"enable_keep_alive": "yes"}


class KeptDavfs2Tests(Davfs2Tests):
    extra_options = {"enable_keep_alive": "yes"}


if __name__ == "__main__":
    qvtest.main()
