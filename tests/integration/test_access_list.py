"""The access list against engine_host: who may connect, what a refused
client sees (a closed connection and nothing else), the error-log record of
each refusal, and a malformed list stopping the start."""

import os
import socket
import unittest

import qvtest
from qvtest import EngineHost, get, recv_all, split_response, start_host, temp_dir, write_file

SUBNET_MESSAGE = "subnet must be [+|-]x.x.x.x[/x]"


def second_loopback_usable():
    """127.0.0.2 is loopback on Linux; elsewhere it may need an alias."""
    try:
        with socket.socket() as s:
            s.bind(("127.0.0.2", 0))
        return True
    except OSError:
        return False


class AccessList(unittest.TestCase):
    def setUp(self):
        self.base = temp_dir(self)
        self.root = os.path.join(self.base, "root")
        self.error_log = os.path.join(self.base, "error.log")
        write_file(os.path.join(self.root, "a.txt"), "hello")

    def start(self, listening_ports="127.0.0.1:0", **options):
        opts = {"document_root": self.root, "listening_ports": listening_ports,
                "error_log_file": self.error_log}
        opts.update(options)
        return start_host(self, opts)

    def refusals(self, address):
        if not os.path.exists(self.error_log):
            return 0
        with open(self.error_log, encoding="latin-1") as f:
            return f.read().count("] %s is not allowed to connect\n" % address)

    @staticmethod
    def connect_from(host, address):
        """A connection to the engine on 127.0.0.1 whose source is `address`
        (the kernel would pick 127.0.0.1 for any loopback destination)."""
        s = socket.socket()
        s.settimeout(10)
        s.bind((address, 0))
        s.connect((qvtest.LOOPBACK, host.port))
        return s

    def get_from(self, host, address):
        with self.connect_from(host, address) as s:
            s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            status, _, _, body = split_response(recv_all(s))
        return status, body

    def assert_refused(self, host, address="127.0.0.1"):
        before = self.refusals(address)
        with self.connect_from(host, address) as s:
            try:
                s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            except OSError:
                pass  # closed before the request got there
            self.assertEqual(recv_all(s), b"")
        self.assertTrue(qvtest.wait_for(lambda: self.refusals(address) == before + 1),
                        "one refusal record expected for %s" % address)

    def test_unset_list_admits_everyone(self):
        host = self.start()
        self.assertEqual(self.get_from(host, "127.0.0.1"), (200, b"hello"))
        if second_loopback_usable():
            self.assertEqual(self.get_from(host, "127.0.0.2"), (200, b"hello"))

    def test_empty_list_refuses_everyone(self):
        host = self.start(access_control_list="")
        self.assert_refused(host)
        self.assert_refused(host)
        self.assertEqual(self.refusals("127.0.0.1"), 2)
        # The server keeps running and keeps refusing.
        self.assert_refused(host)

    @unittest.skipUnless(second_loopback_usable(), "127.0.0.2 is not a local address here")
    def test_last_matching_entry_decides_between_two_loopback_clients(self):
        host = self.start(access_control_list="-0.0.0.0/0,+127.0.0.0/8,-127.0.0.1")
        self.assert_refused(host, "127.0.0.1")
        self.assert_refused(host, "127.0.0.1")
        status, body = self.get_from(host, "127.0.0.2")
        self.assertEqual((status, body), (200, b"hello"))
        self.assertEqual(self.refusals("127.0.0.2"), 0)

        # Reversed, the same entries admit 127.0.0.1 too, since the last match wins.
        host = self.start(access_control_list="-127.0.0.1,+127.0.0.0/8")
        self.assertEqual(self.get_from(host, "127.0.0.1"), (200, b"hello"))
        self.assertEqual(self.get_from(host, "127.0.0.2"), (200, b"hello"))

    def test_malformed_list_stops_the_start(self):
        for bad in ("+127.0.0.1, -5.6.7.8", "+127.0.0.1,,-5.6.7.8", "+256.0.0.0/8",
                    "+10.0.0.0/33", "127.0.0.1"):
            host = EngineHost({"document_root": self.root, "listening_ports": "127.0.0.1:0",
                               "access_control_list": bad}, expect_failure=True)
            self.addCleanup(host.stop)
            self.assertEqual(host.first_line, "ERROR: " + SUBNET_MESSAGE, bad)
            self.assertEqual(host.proc.wait(timeout=10), 1, bad)

    def test_trailing_comma_and_bare_slash_are_accepted(self):
        host = self.start(access_control_list="+127.0.0.1/,")
        status, _, _, body = get(host.port, "/a.txt")
        self.assertEqual((status, body), (200, b"hello"))


if __name__ == "__main__":
    qvtest.main()
