"""Answers whose length is known only at their end (the folder listing,
PROPFIND's 207, PUT's 201): chunked on a kept HTTP/1.1 connection, which
then serves the next request; ended by the close for HTTP/1.0 clients, for
Connection: close and with keep-alive off; HEAD keeps its head without a
length and the connection."""

import os
import re
import time
import unittest

import qvdigest
import qvtest
from qvtest import KeptConnection, raw_request, split_response, start_host, start_launcher, temp_dir, write_file

USER, PASSWORD, REALM = "dav", "secret", "unsized.test"
PAGE_END = b"</table>\n</div>\n</div>\n</div>\n</body>\n</html>"


def request(method, path, version="1.1", headers=(), body=b""):
    lines = ["%s %s HTTP/%s" % (method, path, version), "Host: localhost"] + list(headers)
    if body:
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def site(test, entries=3):
    root = temp_dir(test)
    write_file(os.path.join(root, "a.txt"), b"text a")
    os.mkdir(os.path.join(root, "many"))
    for i in range(entries):
        open(os.path.join(root, "many", "a-long-enough-entry-name-%05d.txt" % i), "wb").close()
    return root


class UnsizedCase(unittest.TestCase):
    def kept(self, port):
        c = KeptConnection(port, timeout=20)
        self.addCleanup(c.close)
        return c

    def assert_listing_then_file(self, port):
        """A listing and a file on one connection: the listing chunked and
        whole, the file after it, and the connection still open."""
        c = self.kept(port)
        c.send(request("GET", "/many/"))
        status, headers, body = c.answer()
        self.assertEqual((status, headers.get("connection")), (200, "keep-alive"))
        self.assertNotIn("content-length", headers)
        self.assertTrue(body.endswith(PAGE_END), body[-100:])
        self.assertIn(b"a-long-enough-entry-name-00002.txt", body)
        self.assertGreater(len(c.chunk_sizes), 2, "one chunk per write, not one in all")
        c.send(request("GET", "/a.txt"))
        self.assertEqual(c.answer()[::2], (200, b"text a"))
        c.send(request("GET", "/many/"))
        self.assertEqual(c.answer()[2], body)

    def assert_close_delimited(self, port, data):
        """The listing's answer as it has always been: Connection: close, no
        chunks, the page to the close, and no second answer."""
        raw = raw_request(port, data + request("GET", "/a.txt"))
        status, _, headers, body = split_response(raw)
        self.assertEqual(status, 200)
        self.assertEqual(qvtest.header(headers, "Connection"), "close")
        self.assertIsNone(qvtest.header(headers, "Transfer-Encoding"))
        self.assertTrue(body.startswith(b"<!DOCTYPE html>"), body[:40])
        self.assertTrue(body.endswith(PAGE_END), body[-100:])
        self.assertEqual(raw.count(b"HTTP/1.1 "), 1, "the connection served a second request")
        return raw


class ListingsOnKeptConnections(UnsizedCase):
    def test_launcher_listing_then_file(self):
        self.assert_listing_then_file(start_launcher(self, site(self)).port)

    def test_engine_host_listing_then_file(self):
        host = start_host(self, {"document_root": site(self), "listening_ports": "127.0.0.1:0",
                                 "enable_keep_alive": "yes"})
        self.assert_listing_then_file(host.port)

    def test_chunk_framing_by_hand(self):
        port = start_launcher(self, site(self, entries=400)).port
        with qvtest.connect(port) as s:
            s.sendall(request("GET", "/many/") + request("GET", "/a.txt", headers=["Connection: close"]))
            raw = qvtest.recv_all(s)
        head, _, rest = raw.partition(b"\r\n\r\n")
        self.assertIn(b"\r\nTransfer-Encoding: chunked\r\n", head)
        page = b""
        while True:
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line, 16)
            self.assertEqual(size_line, b"%x" % size, "a bare lower-case size")
            if size == 0:
                break
            self.assertGreater(size, 0)
            self.assertEqual(rest[size:size + 2], b"\r\n")
            page += rest[:size]
            rest = rest[size + 2:]
        self.assertTrue(rest.startswith(b"\r\nHTTP/1.1 200 OK\r\n"), rest[:40])
        self.assertTrue(rest.endswith(b"\r\n\r\ntext a"))
        self.assertTrue(page.endswith(PAGE_END))
        self.assertEqual(page.count(b'<tr class="tr_item">'), 401)  # with the parent row

    def test_head_of_a_listing_keeps_the_connection(self):
        port = start_launcher(self, site(self)).port
        c = self.kept(port)
        c.send(request("HEAD", "/many/") + request("GET", "/a.txt"))
        status, headers, _ = c.answer(head_request=True)
        self.assertEqual((status, headers.get("connection")), (200, "keep-alive"))
        self.assertNotIn("content-length", headers)
        self.assertNotIn("transfer-encoding", headers)
        # Nothing came between the head and the next answer.
        self.assertTrue(c.pending.startswith(b"HTTP/1.1 200 OK") or c.pending == b"", c.pending[:40])
        self.assertEqual(c.answer()[::2], (200, b"text a"))

    def test_old_clients_and_close_requests_get_the_close(self):
        root = site(self)
        port = start_launcher(self, root).port
        cases = [request("GET", "/many/", version="1.0"),
                 request("GET", "/many/", version="1.0", headers=["Connection: keep-alive"]),
                 request("GET", "/many/", headers=["Connection: close"])]
        answers = [qvtest.without_date(self.assert_close_delimited(port, data)) for data in cases]
        off = start_launcher(self, root, "-keepalive=off").port
        answers.append(qvtest.without_date(self.assert_close_delimited(off, request("GET", "/many/"))))
        # The same bytes in each case.
        self.assertEqual(len(set(answers)), 1)

    def test_huge_listing_read_slowly_then_next_request(self):
        # Far more than the socket buffers hold: the rest goes to the spool,
        # which the front sends on with its chunks and last chunk, and the
        # connection goes on after it.
        port = start_launcher(self, site(self, entries=20000)).port
        c = self.kept(port)
        c.send(request("GET", "/many/"))
        time.sleep(1.0)
        status, _, body = c.answer()
        self.assertEqual(status, 200)
        self.assertEqual(body.count(b'<tr class="tr_item">'), 20001)
        self.assertTrue(body.endswith(PAGE_END))
        c.send(request("GET", "/a.txt"))
        self.assertEqual(c.answer()[::2], (200, b"text a"))


class WebDavOnKeptConnections(UnsizedCase):
    def setUp(self):
        self.root = site(self)
        base = temp_dir(self)
        passwords = os.path.join(base, "dav.passwd")
        write_file(passwords, qvdigest.password_line(USER, PASSWORD, REALM))
        self.host = start_host(self, {"document_root": self.root, "listening_ports": "127.0.0.1:0",
                                      "enable_keep_alive": "yes", "put_delete_auth_file": passwords,
                                      "authentication_domain": REALM})

    def test_propfind_depth_1_then_another_request(self):
        c = self.kept(self.host.port)
        c.send(request("PROPFIND", "/many/", headers=["Depth: 1"]))
        status, headers, body = c.answer()
        self.assertEqual((status, headers.get("connection")), (207, "keep-alive"))
        self.assertTrue(body.endswith(b"</d:multistatus>\n"), body[-60:])
        self.assertEqual(body.count(b"<d:response>"), 4)
        c.send(request("GET", "/a.txt"))
        self.assertEqual(c.answer()[::2], (200, b"text a"))

    def test_propfind_of_an_old_client_ends_with_the_close(self):
        raw = raw_request(self.host.port, request("PROPFIND", "/many/", version="1.0",
                                                  headers=["Depth: 1"]))
        status, _, headers, body = split_response(raw)
        self.assertEqual((status, qvtest.header(headers, "Connection")), (207, "close"))
        self.assertIsNone(qvtest.header(headers, "Transfer-Encoding"))
        self.assertTrue(body.endswith(b"</d:multistatus>\n"))

    def authorization(self, method, path):
        # A 401 ends its connection: the nonce comes on one of its own.
        raw = raw_request(self.host.port, request(method, path, body=b"x"))
        challenge = qvtest.header(split_response(raw)[2], "WWW-Authenticate")
        nonce = re.search(r'nonce="([^"]*)"', challenge).group(1)
        return qvdigest.authorization(USER, PASSWORD, method, path, nonce, REALM)

    def test_put_then_another_request(self):
        line = self.authorization("PUT", "/new.txt")
        c = self.kept(self.host.port)
        c.send(request("PUT", "/new.txt", headers=[line], body=b"fresh"))
        status, headers, body = c.answer()
        self.assertEqual((status, headers.get("connection"), body), (201, "keep-alive", b""))
        self.assertEqual(c.chunk_sizes, [0])
        c.send(request("GET", "/new.txt"))
        self.assertEqual(c.answer()[::2], (200, b"fresh"))


if __name__ == "__main__":
    unittest.main()
