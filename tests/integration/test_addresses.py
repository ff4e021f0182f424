"""The address the launcher prints, on a laptop's layout built in a network
namespace of the test's own: Wi-Fi with the default route, a second wired
network, Docker's bridge with nothing attached, a virtual machine bridge,
a VPN tunnel and an interface whose cable is out. The launcher runs inside
the namespace; every request to its addresses is made from inside too."""

import os
import re
import select
import shutil
import subprocess
import sys
import time
import unittest

import qvtest

IP = shutil.which("ip")
REPORT_END = "Close this window to stop the server!\n\n\n"
TUN_HOLDER = r"""
import fcntl, os, struct, sys, time
fd = os.open("/dev/net/tun", os.O_RDWR)
fcntl.ioctl(fd, 0x400454ca, struct.pack("16sH", b"tun0", 0x0001 | 0x1000))  # TUNSETIFF: IFF_TUN, IFF_NO_PI
print("ready", flush=True)
time.sleep(600)
"""
OFFERED = ["interface 0: 192.168.1.50 (wlan0)", "interface 1: 10.0.0.5 (eth1)", "interface 2: 10.8.0.2 (tun0)"]
NOT_OFFERED = ["not offered: 172.17.0.1 (docker0, virtual bridge)",
               "not offered: 192.168.122.1 (virbr0, virtual bridge)",
               "not offered: 10.2.0.9 (eth2, no link)"]


def can_make_namespaces():
    if not sys.platform.startswith("linux") or not IP or os.geteuid() != 0:
        return False
    name = "qvprobe%d" % os.getpid()
    if subprocess.run([IP, "netns", "add", name], capture_output=True).returncode != 0:
        return False
    subprocess.run([IP, "netns", "del", name], capture_output=True)
    return True


@unittest.skipUnless(can_make_namespaces(), "needs root, Linux and ip with network namespaces")
class LaptopLayout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ns = "qvlaptop%d" % os.getpid()
        cls.holder = None
        cls.ip("netns", "add", cls.ns)
        try:
            cls.build()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.holder:
            cls.holder.kill()
            cls.holder.wait()
            cls.holder.stdout.close()
        subprocess.run([IP, "netns", "del", cls.ns], capture_output=True)

    @classmethod
    def ip(cls, *args):
        subprocess.run([IP] + list(args), check=True, capture_output=True)

    @classmethod
    def inside(cls, *args):
        cls.ip("-n", cls.ns, *args)

    @classmethod
    def build(cls):
        cls.inside("link", "set", "lo", "up")
        # Each with a link: the other end of a pair, up (and left without
        # an address of its own).
        for name in ("wlan0", "eth1", "eth2"):
            cls.inside("link", "add", name, "type", "veth", "peer", "name", name + "p")
        cls.inside("link", "add", "docker0", "type", "bridge")
        cls.inside("link", "add", "virbr0", "type", "bridge")
        cls.inside("link", "add", "vnet0", "type", "veth", "peer", "name", "vnet0p")
        cls.inside("link", "set", "vnet0", "master", "virbr0")
        for name, address in (("wlan0", "192.168.1.50/24"), ("eth1", "10.0.0.5/24"),
                              ("docker0", "172.17.0.1/16"), ("virbr0", "192.168.122.1/24"),
                              ("eth2", "10.2.0.9/24")):
            cls.inside("addr", "add", address, "dev", name)
        # eth2's other end stays down: its cable is out.
        for name in ("wlan0", "wlan0p", "eth1", "eth1p", "docker0", "virbr0", "vnet0", "vnet0p", "eth2"):
            cls.inside("link", "set", name, "up")
        cls.inside("route", "add", "default", "via", "192.168.1.1", "dev", "wlan0")
        # A tunnel has a link while its program holds it.
        if not os.path.exists("/dev/net/tun"):
            raise unittest.SkipTest("no /dev/net/tun")
        cls.holder = subprocess.Popen([IP, "netns", "exec", cls.ns, sys.executable, "-c", TUN_HOLDER],
                                      stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        if cls.holder.stdout.readline() != b"ready\n":
            raise unittest.SkipTest("no tunnel could be made")
        cls.inside("addr", "add", "10.8.0.2/24", "dev", "tun0")
        cls.inside("link", "set", "tun0", "up")
        # The links come up a moment after they are set up.
        deadline = time.time() + 10
        while time.time() < deadline and "NO-CARRIER" in cls.link_states("wlan0", "eth1", "virbr0", "tun0"):
            time.sleep(0.05)

    @classmethod
    def link_states(cls, *names):
        return "".join(subprocess.run([IP, "-n", cls.ns, "link", "show", n], capture_output=True, text=True).stdout
                       for n in names)

    def run_inside(self, args, env=None, timeout=10):
        return subprocess.run([IP, "netns", "exec", self.ns, qvtest.SERVER] + args, capture_output=True,
                              timeout=timeout, stdin=subprocess.DEVNULL, env=env)

    def start_inside(self, *args):
        """The launcher serving in the namespace, and its report."""
        proc = subprocess.Popen([IP, "netns", "exec", self.ns, qvtest.SERVER, "-open=no",
                                 "-root=" + self.root] + list(args),
                                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        data = b""
        end = time.time() + (60 if qvtest.SANITIZED else 10)
        while time.time() < end and REPORT_END.encode() not in data:
            if select.select([proc.stdout], [], [], 0.1)[0]:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                data += chunk
        return data.decode()

    def fetch_inside(self, url):
        r = subprocess.run([IP, "netns", "exec", self.ns, "curl", "-s", "--max-time", "5", url],
                           capture_output=True, timeout=10)
        return r.stdout

    def setUp(self):
        qvtest.need_binary(qvtest.SERVER)
        self.root = qvtest.temp_dir(self)
        qvtest.write_file(os.path.join(self.root, "a.txt"), b"A")

    def test_the_list_names_every_interface_and_binds_nothing(self):
        # A port that a listener holds and -cert=auto would both stop a start.
        holder = subprocess.Popen([IP, "netns", "exec", self.ns, sys.executable, "-c",
                                   "import socket,time\ns=socket.socket()\ns.bind(('0.0.0.0',8080))\n"
                                   "s.listen()\nprint('ready',flush=True)\ntime.sleep(60)"],
                                  stdout=subprocess.PIPE)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), b"ready\n")
        cache = qvtest.temp_dir(self)
        env = dict(os.environ, XDG_CACHE_HOME=cache, HOME=cache)
        r = self.run_inside(["-interface=list", "-port=8080", "-cert=auto", "-open=no"], env=env)
        self.assertEqual(r.returncode, 0, r.stdout)
        lines = r.stdout.decode().split("\n")
        self.assertEqual(lines[:3], OFFERED)
        self.assertEqual(sorted(lines[3:-2]), sorted(NOT_OFFERED))
        self.assertEqual(lines[-2:], ["", ""])
        self.assertEqual(os.listdir(cache), [])

    def test_the_report_and_its_code_give_the_wifi_address(self):
        report = self.start_inside("-port=0", "-qr=on")
        m = re.search(r"Server address for the local network:\n  http://192\.168\.1\.50:(\d+)\n\n\n", report)
        self.assertIsNotNone(m, report)
        address = "http://192.168.1.50:%s" % m.group(1)
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import test_qr_code
        _, rows = test_qr_code.split_report(report)
        size = len(rows[0])
        inner = [r[4:size - 4] for r in rows[4:4 + size - 8]]
        self.assertEqual(inner, test_qr_code.qr_matrix(address)[2])
        self.assertEqual(self.fetch_inside(address + "/a.txt"), b"A")

    def test_another_entry_and_entries_that_do_not_exist(self):
        report = self.start_inside("-port=0", "-interface=2", "-qr=off")
        self.assertRegex(report, r"Server address for the local network:\n  http://10\.8\.0\.2:\d+\n")
        for choice in ("3", "7", "abc", "-1", ""):
            with self.subTest(choice=choice):
                r = self.run_inside(["-interface=" + choice, "-open=no", "-root=" + self.root])
                lines = r.stdout.decode().split("\n")
                self.assertEqual(r.returncode, 1)
                self.assertEqual(lines[0], "ERROR: -interface=%s names no interface; "
                                           "these are the ones to choose from:" % choice)
                self.assertEqual(lines[1:4], OFFERED)

    def test_a_port_on_one_address_prints_that_address(self):
        report = self.start_inside("-port=10.8.0.2:0", "-qr=off")
        m = re.search(r"Server address for the local network:\n  (http://10\.8\.0\.2:\d+)\n", report)
        self.assertIsNotNone(m, report)
        self.assertEqual(self.fetch_inside(m.group(1) + "/a.txt"), b"A")

    def test_a_loopback_port_prints_localhost(self):
        report = self.start_inside("-port=127.0.0.1:8081", "-qr=on")
        self.assertTrue(report.endswith("Server address for this computer:\n  http://localhost:8081\n\n"
                                        + REPORT_END), report)
        self.assertEqual(self.fetch_inside("http://localhost:8081/a.txt"), b"A")


if __name__ == "__main__":
    qvtest.main()
