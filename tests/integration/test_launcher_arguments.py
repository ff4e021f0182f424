"""What the launcher says about its arguments and its port: a restart on the
same port right after serving, a port that another program holds, ports it
cannot take, typos, the help and version words, and an opener that finds no
browser. Every server listens on loopback."""

import os
import socket
import subprocess
import sys
import time
import unittest

import qvtest
from qvtest import LOOPBACK, get, temp_dir, write_file


def run_launcher(args, timeout=10, env=None):
    return subprocess.run([qvtest.SERVER] + args, capture_output=True, timeout=timeout, env=env,
                          stdin=subprocess.DEVNULL)


def serve_requests(port, count):
    """`count` requests, each on a connection of its own that the server
    closes (the launcher keeps no connection alive)."""
    for _ in range(count):
        status, _, _, body = get(port, "/a.txt")
        assert (status, body) == (200, b"A"), (status, body)


class Restart(unittest.TestCase):
    @unittest.skipUnless(sys.platform.startswith("linux"), "the closed connections' wait is Linux's")
    def test_the_same_port_right_after_serving(self):
        root = temp_dir(self)
        write_file(os.path.join(root, "a.txt"), b"A")
        port = qvtest.free_loopback_port()
        first = qvtest.start_launcher(self, root, "-port=%s:%d" % (LOOPBACK, port))
        serve_requests(port, 100)
        first.stop()
        started = time.time()
        second = qvtest.start_launcher(self, root, "-port=%s:%d" % (LOOPBACK, port))
        self.assertEqual(second.port, port, second.report)
        self.assertLess(time.time() - started, 1.0 if not qvtest.SANITIZED else 10.0)
        serve_requests(port, 3)


class Ports(unittest.TestCase):
    def holder(self, address, reuse):
        s = socket.socket()
        self.addCleanup(s.close)
        if reuse:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, 0))
        s.listen(1)
        return s.getsockname()[1]

    def test_a_port_another_program_listens_on_is_refused_with_the_reason(self):
        # Whether or not that program reuses addresses, and whichever
        # address either side names.
        for address, reuse in (("0.0.0.0", False), (LOOPBACK, True), ("0.0.0.0", True)):
            port = self.holder(address, reuse)
            for spec in ("%d" % port, "%s:%d" % (LOOPBACK, port)):
                with self.subTest(holder=address, reuse=reuse, spec=spec):
                    r = run_launcher(["-port=" + spec, "-open=no", "-root=" + temp_dir(self)])
                    self.assertEqual((r.returncode, r.stdout),
                                     (1, b"ERROR: port %d is in use by another program: stop it "
                                         b"or choose another -port=\n" % port))

    def test_a_second_launcher_on_the_port_is_refused(self):
        # The first one's fronts share the port among their own listeners.
        root = temp_dir(self)
        first = qvtest.start_launcher(self, root, "-port=%s:0" % LOOPBACK)
        r = run_launcher(["-port=%d" % first.port, "-open=no", "-root=" + root])
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"port %d is in use by another program" % first.port, r.stdout)
        self.assertEqual(get(first.port, "/")[0], 200)

    def test_ports_that_cannot_be_taken_each_say_why(self):
        cases = [("", b"ERROR: -port= names no port: give one such as -port=8080 (or 0 for any free port)\n"),
                 ("70000", b"ERROR: port 70000 is out of range: ports go from 1 to 65535 (0 takes any free port)\n"),
                 ("127.0.0.1:65536", b"ERROR: port 65536 is out of range: ports go from 1 to 65535 "
                                     b"(0 takes any free port)\n")]
        for spec, expected in cases:
            for cert in ([], ["-cert=x.pem"]):
                with self.subTest(spec=spec, cert=cert):
                    r = run_launcher(["-port=" + spec, "-open=no"] + cert)
                    self.assertEqual((r.returncode, r.stdout), (1, expected))
                    r = run_launcher(["-port=" + spec, "-open=no", "-q"] + cert)
                    self.assertEqual((r.returncode, r.stdout), (1, b""))

    @unittest.skipUnless(hasattr(os, "geteuid") and sys.platform.startswith("linux"), "Linux only")
    def test_a_privileged_port_says_so(self):
        # As root the port is taken; a user that may not gets the reason.
        if os.geteuid() == 0:
            if not os.path.exists("/usr/bin/setpriv"):
                self.skipTest("no setpriv to run as another user")
            prefix = ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
            with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
                if int(f.read()) <= 1:
                    self.skipTest("every port is unprivileged here")
        else:
            prefix = []
        r = subprocess.run(prefix + [qvtest.SERVER, "-port=%s:1" % LOOPBACK, "-open=no", "-root=/"],
                           capture_output=True, timeout=10, stdin=subprocess.DEVNULL)
        if r.returncode == 126 or b"Permission denied" in r.stderr:
            self.skipTest("the program cannot be run as another user here")
        self.assertEqual((r.returncode, r.stdout),
                         (1, b"ERROR: port 1 is a privileged port, which only an administrator may use: "
                             b"choose one from 1024 up, such as -port=8080\n"))


class Arguments(unittest.TestCase):
    def test_help_words_and_version(self):
        help_text = run_launcher(["-help"]).stdout
        self.assertTrue(help_text.startswith(b"\nqorvex Testing Server 1.20.3\n"), help_text)
        for word in ("--help", "-h", "/?"):
            with self.subTest(word=word):
                r = run_launcher(["-port=%s:0" % LOOPBACK, word, "-root=/nowhere"])
                self.assertEqual((r.returncode, r.stdout), (1, help_text))
        r = run_launcher(["--version", "-port=1"])
        self.assertEqual((r.returncode, r.stdout), (0, b"qorvex Testing Server 1.20.3\n"))

    def test_an_unknown_argument_is_named_once_and_ignored(self):
        root = temp_dir(self)
        write_file(os.path.join(root, "a.txt"), b"A")
        launcher = qvtest.start_launcher(self, root, "-prot=80", "-port=%s:0" % LOOPBACK, "-Q")
        self.assertTrue(launcher.report.startswith(
            "warning: unknown argument -prot=80 ignored (-help lists them)\n"
            "warning: unknown argument -Q ignored (-help lists them)\n"
            "\nRunning localhost server...\n"), launcher.report)
        self.assertEqual(get(launcher.port, "/a.txt")[3], b"A")
        # -q keeps even the warning off the console
        port = qvtest.free_loopback_port()
        proc = subprocess.Popen([qvtest.SERVER, "-prot=80", "-q", "-open=no", "-root=" + root,
                                 "-port=%s:%d" % (LOOPBACK, port)], stdout=subprocess.PIPE)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        self.assertTrue(qvtest.wait_for(lambda: port_open(port)))
        time.sleep(0.2)
        proc.kill()
        self.assertEqual(proc.stdout.read(), b"")
        proc.stdout.close()

    def test_a_value_an_option_does_not_take_stops_the_start(self):
        cases = [("-reload=yes", "-reload takes on, full or off"),
                 ("-reload=ON", "-reload takes on, full or off"),
                 ("-qr=maybe", "-qr takes auto, on or off"),
                 ("-nocache=none", "-nocache takes default, all or off"),
                 ("-cors=yes", "-cors takes true or false"),
                 ("-isolate=1", "-isolate takes on or off"),
                 ("-precompressed=", "-precompressed takes on or off"),
                 ("-dotfiles=yes", "-dotfiles takes deny or allow")]
        for arg, says in cases:
            with self.subTest(arg=arg):
                value = arg.partition("=")[2]
                r = run_launcher([arg, "-open=no", "-port=%s:0" % LOOPBACK])
                self.assertEqual((r.returncode, r.stdout),
                                 (1, b"ERROR: %s, not \"%s\"\n" % (says.encode(), value.encode())))
                r = run_launcher([arg, "-open=no", "-q", "-port=%s:0" % LOOPBACK])
                self.assertEqual((r.returncode, r.stdout), (1, b""))

    def test_yes_no_true_false_stand_for_on_and_off(self):
        root = temp_dir(self)
        for word, isolated in (("yes", True), ("true", True), ("no", False), ("false", False)):
            with self.subTest(word=word):
                launcher = qvtest.start_launcher(self, root, "-port=%s:0" % LOOPBACK, "-isolate=" + word)
                headers = get(launcher.port, "/")[2]
                self.assertEqual(qvtest.header(headers, "Cross-Origin-Opener-Policy") == "same-origin",
                                 isolated, headers)
                launcher.stop()


def port_open(port):
    try:
        socket.create_connection((LOOPBACK, port), timeout=1).close()
        return True
    except OSError:
        return False


STAND_IN = """#!/bin/sh
echo "$@" >> "%(record)s"
i=0
while [ $i -lt 7 ]; do echo "xdg-open: no method available for opening '$1'"; echo "err line $i" >&2; i=$((i+1)); done
exit %(status)d
"""


class Opener(unittest.TestCase):
    """A stand-in for the system's opener in front of the PATH: it records
    its argument, prints what xdg-open prints without a browser, and exits
    with a given status."""

    def stand_in(self, status, name="xdg-open"):
        folder = temp_dir(self)
        record = os.path.join(folder, "record")
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(STAND_IN % {"record": record, "status": status})
        os.chmod(path, 0o755)
        env = dict(os.environ, PATH=folder + os.pathsep + os.environ.get("PATH", ""))
        return path, record, env

    def start(self, env, open_with, record):
        """The launcher once its opener has run (and whatever it printed
        after that had time to arrive)."""
        launcher = qvtest.start_launcher(self, temp_dir(self), "-port=%s:0" % LOOPBACK,
                                         open_with=open_with, env=env)
        qvtest.wait_for(lambda: os.path.exists(record) or launcher._later_lines, timeout=5)
        time.sleep(0.3)
        launcher.stop()
        return launcher

    @unittest.skipIf(sys.platform == "darwin", "macOS opens with open")
    def test_no_browser_gives_one_line_and_none_of_the_openers(self):
        _, record, env = self.stand_in(3)
        launcher = self.start(env, "default", record)
        self.assertEqual(launcher.later, "no browser found: open the address yourself\n")
        self.assertEqual(launcher.stderr_text, "")
        with open(record) as f:
            self.assertEqual(f.read(), "http://localhost:%d\n" % launcher.port)

    @unittest.skipIf(sys.platform == "darwin", "macOS opens with open")
    def test_a_browser_that_opens_says_nothing(self):
        _, record, env = self.stand_in(0)
        launcher = self.start(env, "default", record)
        self.assertEqual((launcher.later, launcher.stderr_text), ("", ""))
        self.assertTrue(os.path.exists(record))

    @unittest.skipIf(sys.platform == "darwin", "macOS opens with open")
    def test_quiet_keeps_even_that_line_off(self):
        _, record, env = self.stand_in(3)
        port = qvtest.free_loopback_port()
        proc = subprocess.Popen([qvtest.SERVER, "-q", "-root=" + temp_dir(self), "-port=%s:%d" % (LOOPBACK, port)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        self.assertTrue(qvtest.wait_for(lambda: os.path.exists(record)))
        time.sleep(0.3)
        proc.kill()
        out, err = proc.communicate()
        self.assertEqual((out, err), (b"", b""))

    def test_an_application_that_is_not_there_and_one_that_fails(self):
        path, record, env = self.stand_in(1, "browser")
        launcher = self.start(env, path, record)
        # The user's application may end with any status once closed.
        self.assertEqual((launcher.later, launcher.stderr_text), ("", ""))
        launcher = self.start(env, os.path.join(temp_dir(self), "no-such-browser"), record)
        self.assertEqual(launcher.later, "no browser found: open the address yourself\n")
        self.assertEqual(launcher.stderr_text, "")


if __name__ == "__main__":
    qvtest.main()
