"""The launcher's policies (cache, CORS, listing order) are in force from the
first connection the engine serves: clients that connect the moment the port
opens get the same answers as a browser opened after the start report."""

import os
import socket
import subprocess
import tempfile
import time
import unittest

import qvtest
from qvtest import recv_all, split_response, temp_dir, write_file

STARTS = 30
TYPE_ARROW = b'<a href="?sort=type&amp;order=desc">Type</a><div class="sort sort_dn"></div>'


def connect_when_open(port, deadline):
    """Connects in a tight loop until the port opens (or the deadline)."""
    while time.time() < deadline:
        s = socket.socket()
        s.settimeout(10)
        try:
            s.connect((qvtest.LOOPBACK, port))
            return s
        except (ConnectionRefusedError, OSError):
            s.close()
    return None


class PoliciesFromTheFirstRequest(unittest.TestCase):
    def setUp(self):
        self.root = temp_dir(self)
        write_file(os.path.join(self.root, "a.txt"), b"text\n")
        write_file(os.path.join(self.root, "b.png"), b"\x89PNG")
        os.mkdir(os.path.join(self.root, "folder"))

    def one_start(self):
        """Starts the launcher on a port known beforehand, sends the first
        requests as soon as a connect succeeds, and returns the answers to
        the listing and to the text file."""
        port = qvtest.free_loopback_port()
        err = tempfile.TemporaryFile()
        proc = subprocess.Popen([qvtest.SERVER, "-root=" + self.root, "-open=no",
                                 "-port=127.0.0.1:%d" % port],
                                stdout=subprocess.DEVNULL, stderr=err)
        try:
            first = connect_when_open(port, time.time() + 20)
            self.assertIsNotNone(first, "the port never opened")
            # All requests go out before any answer is read, so they wait in
            # the listen queue together with the first one.
            second = socket.create_connection((qvtest.LOOPBACK, port), timeout=10)
            first.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            second.sendall(b"GET /a.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            with first, second:
                return split_response(recv_all(first)), split_response(recv_all(second))
        finally:
            proc.kill()
            proc.wait()
            err.seek(0)
            qvtest.check_sanitizer_report(err.read().decode("utf-8", "replace"), "launcher")
            err.close()

    def test_first_answers_carry_the_launcher_policies(self):
        wrong = []
        for i in range(STARTS):
            listing, text = self.one_start()
            status, _, _, body = listing
            if status != 200 or TYPE_ARROW not in body:
                wrong.append((i, "listing", status, body[:200]))
            status, _, headers, body = text
            seen = (status, qvtest.header(headers, "Cache-Control"), qvtest.header(headers, "Pragma"),
                    qvtest.header(headers, "Access-Control-Allow-Origin"), body)
            if seen != (200, "no-cache, must-revalidate", "no-cache", "*", b"text\n"):
                wrong.append((i, "text", seen))
        self.assertEqual(wrong, [], "%d of %d starts" % (len({w[0] for w in wrong}), STARTS))


if __name__ == "__main__":
    qvtest.main()
