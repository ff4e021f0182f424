"""An idle server sleeps: once its answers are done and nothing is due, no
thread of the program wakes (a server left running all day on a laptop
costs no battery), with and without live reload, and with a page's event
stream held open. Wake-ups are the threads' context switches in /proc, so
the tests run where /proc has them (Linux)."""

import os
import socket
import time
import unittest

from qvtest import LOOPBACK, SANITIZER, get, start_launcher, temp_dir, write_file

QUIET_SECONDS = 3.0
# A wake-up or two may come from the system itself (a signal, a page-in);
# a thread that wakes on a timer makes dozens in this time.
MOST_WAKE_UPS = 3


def switches(pid):
    """Context switches of every thread of a process so far."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that just ended
    return total


def wake_ups_while_quiet(pid):
    before = switches(pid)
    time.sleep(QUIET_SECONDS)
    return switches(pid) - before


@unittest.skipUnless(os.path.isdir("/proc/self/task"), "needs /proc's per-thread counts")
@unittest.skipIf(SANITIZER == "thread", "ThreadSanitizer's own thread in the process wakes on a timer")
class IdleServer(unittest.TestCase):
    slow = True
    def setUp(self):
        self.root = temp_dir(self)
        write_file(os.path.join(self.root, "index.html"), b"<html><body>idle</body></html>\n")

    def serve_then_rest(self, *args):
        launcher = start_launcher(self, self.root, "-qr=off", *args)
        for _ in range(20):
            self.assertEqual(get(launcher.port, "/index.html")[0], 200)
        # What the answers left (their connections' ends) settles first.
        time.sleep(0.5)
        return launcher

    def test_no_thread_wakes_after_the_answers(self):
        launcher = self.serve_then_rest()
        self.assertLessEqual(wake_ups_while_quiet(launcher.proc.pid), MOST_WAKE_UPS)

    def test_live_reload_sleeps_too(self):
        launcher = self.serve_then_rest("-reload=on")
        self.assertLessEqual(wake_ups_while_quiet(launcher.proc.pid), MOST_WAKE_UPS)

    def test_a_held_stream_costs_no_wake_ups_between_its_comment_lines(self):
        launcher = self.serve_then_rest("-reload=on")
        with socket.create_connection((LOOPBACK, launcher.port), timeout=10) as stream:
            stream.sendall(b"GET /qorvextestingserver-events HTTP/1.1\r\nHost: localhost\r\n\r\n")
            stream.settimeout(5)
            self.assertIn(b"200", stream.recv(4096))
            time.sleep(0.5)
            self.assertLessEqual(wake_ups_while_quiet(launcher.proc.pid), MOST_WAKE_UPS)
            # And a change still reaches it at once.
            write_file(os.path.join(self.root, "index.html"), b"<html><body>two</body></html>\n")
            data = b""
            end = time.time() + 5
            while b"event: change" not in data and time.time() < end:
                data += stream.recv(4096)
            self.assertIn(b"event: change", data)


if __name__ == "__main__":
    unittest.main()
