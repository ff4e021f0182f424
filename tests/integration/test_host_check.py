"""The Host a request names: a page on another site that points its own name
at this computer (DNS rebinding) is refused by the program, while its own
names and addresses, and the names given with -host=, are served."""

import socket
import subprocess
import unittest

import qvtest
from qvtest import start_host, start_launcher, temp_dir, write_file


def status_for(port, host_line, version=b"1.1"):
    request = b"GET /page.txt HTTP/" + version + b"\r\n" + host_line + b"Connection: close\r\n\r\n"
    status, _, _, body = qvtest.split_response(qvtest.raw_request(port, request))
    return status, body


class LauncherHostCheck(unittest.TestCase):
    def setUp(self):
        self.root = temp_dir(self)
        write_file(self.root + "/page.txt", b"the page\n")

    def test_foreign_names_refused_own_and_given_names_served(self):
        server = start_launcher(self, self.root, "-host=dev.test", "-host=Other.Test", "-qr=off")
        machine = socket.gethostname().encode()
        port = server.port
        served = [b"127.0.0.1:%d" % port, b"localhost:%d" % port, b"LOCALHOST", b"localhost.",
                  b"192.168.1.50:%d" % port, b"[::1]:%d" % port, b"[fe80::1]:8443",
                  machine, machine + b".local:%d" % port, b"dev.test:%d" % port,
                  b"other.test", b"DEV.TEST"]
        for host in served:
            with self.subTest(host=host):
                self.assertEqual(status_for(port, b"Host: " + host + b"\r\n"), (200, b"the page\n"))
        # An HTTP/1.0 client without a Host is no browser page.
        self.assertEqual(status_for(port, b"", b"1.0"), (200, b"the page\n"))
        refused = [b"evil.example", b"evil.example:%d" % port, b"dev.test.evil.example",
                   b"localhost.evil.example", b"127.0.0.1.nip.io", b"test"]
        for host in refused:
            with self.subTest(host=host):
                status, body = status_for(port, b"Host: " + host + b"\r\n")
                self.assertEqual(status, 421)
                self.assertIn(b"only requests for its own names and addresses", body)
                self.assertNotIn(b"the page", body)
        # Every path, the live reload's too, is behind the same test.
        for path in (b"/", b"/qorvextestingserver.css", b"/missing"):
            request = b"GET " + path + b" HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n"
            status, _, _, _ = qvtest.split_response(qvtest.raw_request(port, request))
            self.assertEqual(status, 421, path)

    def test_a_bad_host_argument_stops_the_start(self):
        for value in ("a,b", "", "a b", "x/y"):
            with self.subTest(value=value):
                r = subprocess.run([qvtest.SERVER, "-root=" + self.root, "-open=no",
                                           "-host=" + value], capture_output=True, timeout=10)
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stdout.startswith(b"ERROR: -host="), r.stdout)


class EngineHostCheck(unittest.TestCase):
    def setUp(self):
        self.root = temp_dir(self)
        write_file(self.root + "/page.txt", b"the page\n")

    def test_unchecked_unless_allowed_hosts_is_set(self):
        host = start_host(self, {"document_root": self.root, "listening_ports": "0"})
        self.assertEqual(status_for(host.port, b"Host: evil.example\r\n")[0], 200)
        checked = start_host(self, {"document_root": self.root, "listening_ports": "0",
                                    "allowed_hosts": "a.test,b.test"})
        self.assertEqual(status_for(checked.port, b"Host: evil.example\r\n")[0], 421)
        self.assertEqual(status_for(checked.port, b"Host: b.test:1\r\n")[0], 200)
        self.assertEqual(status_for(checked.port, b"Host: 127.0.0.1\r\n")[0], 200)


if __name__ == "__main__":
    qvtest.main()
