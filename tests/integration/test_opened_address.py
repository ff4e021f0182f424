"""The page opened on this computer is at localhost (a secure context
without a certificate), while the report keeps the address for other
devices on the network."""

import os
import re
import stat
import subprocess
import unittest

import qvtest


def network_addresses():
    out = subprocess.run([qvtest.SERVER, "-interface=list", "-open=no"], capture_output=True, timeout=30)
    return re.findall(r"^interface \d+: (\S+)(?: \(.*\))?$", out.stdout.decode(), re.M)


class OpenedAddress(unittest.TestCase):
    def opened_and_reported(self, *args):
        root = qvtest.temp_dir(self)
        record = os.path.join(root, "opened.txt")
        opener = os.path.join(root, "opener.sh")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s" "$*" > "%s.part" && mv "%s.part" "%s"\n' % (record, record, record))
        os.chmod(opener, stat.S_IRWXU)
        launcher = qvtest.start_launcher(self, root, *args, open_with=opener)
        self.assertTrue(qvtest.wait_for(lambda: os.path.exists(record)))
        with open(record) as f:
            opened = f.read()
        shown = re.search(r"Server address for [a-z ]+:\n  (\S+)\n", launcher.report).group(1)
        return launcher.port, opened, shown

    def test_localhost_is_opened_and_the_network_address_reported(self):
        port, opened, shown = self.opened_and_reported("-url=demo/page.html?a=1")
        self.assertEqual(opened, "http://localhost:%d/demo/page.html?a=1" % port)
        lan = network_addresses()
        self.assertEqual(shown, "http://%s:%d" % (lan[0] if lan else "localhost", port))

    def test_https_opens_localhost_too(self):
        cert = qvtest.self_signed_certificate(qvtest.temp_dir(self))
        if cert is None:
            self.skipTest("no openssl command to make a certificate")
        port, opened, shown = self.opened_and_reported("-cert=" + cert, "-url=tour.html")
        self.assertEqual(opened, "https://localhost:%d/tour.html" % port)
        self.assertTrue(shown.startswith("https://"), shown)


if __name__ == "__main__":
    qvtest.main()
