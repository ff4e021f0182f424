"""The launcher's command line and start report, and the engine's request
reading, queueing, keep-alive, time-outs and logs, driven over loopback."""

import os
import re
import socket
import stat
import subprocess
import threading
import time
import unittest

import qvtest
from qvtest import EngineHost, get, raw_request, split_response, start_host, temp_dir


def run_launcher(args, timeout=10):
    return subprocess.run([qvtest.SERVER] + args, capture_output=True, timeout=timeout)


HELP = (b"\nqorvex Testing Server 1.20.3\n\nDocumentation:\n  https://qorvex.example/testingserver/\n\n"
        b"Parameters:\n"
        b"  -root=###     ... set the server root folder (default=current folder)\n"
        b"  -url=###      ... set a url (relative to root) that should be opened on startup\n"
        b"  -interface=#  ... select the network-interface (IP-address)\n"
        b"                    use 'list' as parameter to see all available\n"
        b"  -port=###     ... set a custom port (default=use a random free port)\n"
        b"  -cors=###     ... send the CORS header, true (default) or false\n"
        b"  -nocache=#### ... default = send no-cache headers only for textual files\n"
        b"                    all = send no-cache headers for all files\n"
        b"                    off = no cache control\n"
        b"  -open=###     ... default = open the server-url in the default browser\n"
        b"                ... no = do not open anything\n"
        b"                ... an app-path = call that app with the url as parameter\n"
        b"  -cert=###     ... path to a .pem ssl certificate file (for HTTPS usage)\n"
        b"                    auto = make a self-signed one and keep it for later starts\n"
        b"  -keepalive=## ... on (default) = keep connections open for further requests\n"
        b"                    off = close each connection after one answer\n"
        b"  -host=###     ... also answer requests that name this host (repeatable)\n"
        b"  -qr=####      ... auto = QR code of the address on a terminal (default)\n"
        b"                    on = always, off = never\n"
        b"  -fallback=### ... file (relative to root) sent for missing pages (app routes)\n"
        b"  -header=###   ... add a header \"Name: value\" to every answer (repeatable)\n"
        b"  -isolate=###  ... on = cross-origin isolation headers, off (default)\n"
        b"  -precompressed=###\n"
        b"                ... on (default) = send the .br/.gz copy of a file when accepted\n"
        b"                    off = send files as they are\n"
        b"  -dotfiles=### ... deny (default) = answer 404 for .git, .svn, .hg and .env files\n"
        b"                    allow = serve them like any other file\n"
        b"  -reload=###   ... on = reload the page when a served file changes\n"
        b"                    (changed stylesheets are swapped in place)\n"
        b"                    full = reload for every change, off = never (default)\n"
        b"  --version     ... print the version\n"
        b"  -log=###      ... on = print a line for every request after the report\n"
        b"                    errors = only 4xx and 5xx answers, off = none (default)\n"
        b"  -throttle=### ... 3g, 4g or slow-wifi = a slow network for every answer and\n"
        b"                    upload, or KBITS[,MS] = that rate and latency; off (default)\n"
        b"  -proxy=###    ... /PREFIX=http://HOST:PORT = pass requests under /PREFIX to\n"
        b"                    that server (repeatable; the longest prefix wins)\n"
        b"  -proxy-ca=### ... a .pem file of the authorities that issued https backends'\n"
        b"                    certificates (besides those this computer trusts)\n"
        b"  -proxy-remote=###\n"
        b"                ... on = allow https backends on other computers, off (default)\n"
        b"  -q            ... quiet, no console output\n"
        b"  -? or -help   ... show this help\n\n\n\n")


class LauncherCommandLine(unittest.TestCase):
    def test_help_is_exact_and_exits_1(self):
        for args in (["-?"], ["-help"], ["-q", "-port=1", "-help", "-root=/nowhere"]):
            r = run_launcher(args)
            self.assertEqual(r.returncode, 1, args)
            self.assertEqual(r.stdout, HELP, args)

    def test_start_failures(self):
        r = run_launcher(["-port=8080x", "-open=no"])
        self.assertEqual((r.returncode, r.stdout), (1, b"ERROR: 8080x: invalid port format!\n"))
        r = run_launcher(["-port=8080x", "-open=no", "-q"])
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        r = run_launcher(["-port=", "-open=no"])
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stdout.startswith(b"ERROR: "))

    def test_a_root_that_is_no_folder_stops_the_start(self):
        d = temp_dir(self)
        a_file = os.path.join(d, "page.html")
        qvtest.write_file(a_file, b"x")
        cases = [(os.path.join(d, "missing"), "does not exist"), ("", "does not exist"),
                 (a_file, "is not a folder")]
        for root, reason in cases:
            with self.subTest(root=root):
                r = run_launcher(["-root=" + root, "-open=no", "-port=127.0.0.1:0"])
                self.assertEqual((r.returncode, r.stdout),
                                 (1, b"ERROR: the folder to serve %s: %s\n" % (reason.encode(), root.encode())))
                r = run_launcher(["-root=" + root, "-open=no", "-port=127.0.0.1:0", "-q"])
                self.assertEqual((r.returncode, r.stdout), (1, b""))
        # The interface list does not serve, so it does not mind.
        r = run_launcher(["-root=" + cases[0][0], "-interface=list", "-open=no"])
        self.assertEqual(r.returncode, 0)

    def test_port_in_use_fails_after_one_attempt(self):
        holder = socket.socket()
        holder.bind(("0.0.0.0", 0))
        holder.listen(1)
        self.addCleanup(holder.close)
        port = holder.getsockname()[1]
        r = run_launcher(["-port=%d" % port, "-open=no"])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"ERROR: port %d is in use by another program: stop it or choose "
                                   b"another -port=\n" % port)

    def test_values_that_do_not_fit_are_refused(self):
        for args in (["-root=/" + "a" * 4095], ["-port=" + "1" * 64], ["-cert=x", "-port=" + "1" * 63]):
            r = run_launcher(args + ["-open=no"])
            self.assertEqual(r.returncode, 1)
            self.assertTrue(r.stdout.startswith(b"ERROR: "), r.stdout)
            r = run_launcher(args + ["-open=no", "-q"])
            self.assertEqual((r.returncode, r.stdout), (1, b""))

    def test_interface_list(self):
        for extra in ([], ["-q"]):
            r = run_launcher(["-interface=list", "-open=no"] + extra)
            self.assertEqual(r.returncode, 0)
            self.assertTrue(re.fullmatch(rb"(interface \d+: [0-9.]+( \(\S+\))?\n)*"
                                         rb"(not offered: [0-9.]+ \(\S+, (no link|virtual bridge)\)\n)*\n",
                                         r.stdout), r.stdout)

    def test_start_report_with_real_port(self):
        root = temp_dir(self)
        qvtest.write_file(os.path.join(root, "a.txt"), b"x")
        launcher = qvtest.start_launcher(self, root)
        report = launcher.report
        self.assertTrue(report.startswith("\nRunning localhost server...\n\nLocal folder:\n  %s\n\n" % root), report)
        self.assertRegex(report, r"Server address for (the local network|this computer):\n  http://[0-9a-z.]+:[1-9]\d*\n")
        self.assertTrue(report.endswith("Close this window to stop the server!\n\n\n"))
        self.assertNotEqual(launcher.port, 0)
        status, _, _, _ = get(launcher.port, "/")
        self.assertNotEqual(status, 500)

    def test_quiet_prints_nothing_and_serves(self):
        root = temp_dir(self)
        proc = subprocess.Popen([qvtest.SERVER, "-root=" + root, "-open=no", "-q", "-port=0"],
                                stdout=subprocess.PIPE)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        time.sleep(0.5)
        self.assertIsNone(proc.poll())
        proc.kill()
        self.assertEqual(proc.stdout.read(), b"")
        proc.stdout.close()

    def test_opener_gets_address_as_one_argument(self):
        root = temp_dir(self)
        record = os.path.join(root, "opened.txt")
        opener = os.path.join(root, "my opener.sh")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s|" "$#" "$@" > "%s"\n' % record)
        os.chmod(opener, stat.S_IRWXU)
        suffix = "page.html?a=1&b=2 it's \"$HOME\" `id`"
        launcher = qvtest.start_launcher(self, root, "-url=" + suffix, "-port=0", open_with=opener)
        self.assertTrue(qvtest.wait_for(lambda: os.path.exists(record) and os.path.getsize(record) > 0))
        with open(record) as f:
            argc, address, rest = f.read().split("|", 2)
        self.assertEqual(argc, "1")
        self.assertRegex(address, r"^http://[0-9a-z.]+:%d/%s$" % (launcher.port, re.escape(suffix)))
        self.assertEqual(rest, "")


class RequestReading(unittest.TestCase):
    def setUp(self):
        self.root = temp_dir(self)
        self.log = os.path.join(self.root, "error.log")
        self.host = start_host(self, {"document_root": self.root, "listening_ports": "127.0.0.1:0",
                                      "request_timeout_ms": "500", "error_log_file": self.log})

    def answer(self, data):
        return split_response(raw_request(self.host.port, data))

    def test_malformed_input_gets_exact_answers(self):
        cases = [
            (b"get / HTTP/1.1\r\nHost: x\r\n\r\n", 501,
             b"Error 501: Not Implemented\nMethod not implemented: [get]"),
            (b"GET / HTTP/2.0\r\n\r\n", 505, b"Error 505: Bad HTTP version\nBad HTTP version: [2.0]"),
            (b"GET index.html HTTP/1.1\r\nHost: x\r\n\r\n", 400,
             b"Error 400: Bad Request\nInvalid URI: [index.html]"),
            (b"HTTP/1.1 200 OK\r\n\r\n", 400, b"Error 400: Bad Request\nBad request line"),
            (b"GET / HTTP/1.1\r\nX-A: \x00b\r\n\r\n", 400,
             b"Error 400: Bad Request\nControl byte or lone CR in the head"),
            (b"A" * 16384, 400, b"Error 400: Bad Request\nBad request line"),
        ]
        for data, status, body in cases:
            got_status, _, headers, got_body = self.answer(data)
            self.assertEqual((got_status, got_body), (status, body), data[:40])
            self.assertEqual(qvtest.header(headers, "Connection"), "close")
        status, _, _, body = self.answer(b"\r\n\r\n")  # an empty head
        self.assertEqual((status, body), (400, b"Error 400: Bad Request\nBad request line"))

    def test_silent_client_is_released_after_the_timeout(self):
        with qvtest.connect(self.host.port) as s:
            t0 = time.time()
            data = qvtest.recv_all(s)
            elapsed = time.time() - t0
        status, _, _, body = split_response(data)
        self.assertEqual((status, body), (500, b"Error 500: Server Error\nClient closed connection"))
        self.assertGreater(elapsed, 0.3)
        self.assertLess(elapsed, 5)

    def test_garbage_and_resets_never_kill_the_server(self):
        for payload in (b"\x00" * 100, b"\xff" * 20000, b"GET /" + b"%" * 16000, b"GET / HTTP/1.1\r\nHost: localhost\r\n" + b"H: v\r\n" * 2000):
            s = qvtest.connect(self.host.port)
            try:
                s.sendall(payload)
            except OSError:
                pass
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()  # reset
        status, _, _, _ = get(self.host.port, "/")
        self.assertIn(status, (200, 403, 404))
        self.assertIsNone(self.host.proc.poll())


class ClosingConnections(unittest.TestCase):
    def test_refused_upload_can_be_sent_whole_and_gets_its_answer(self):
        # A PUT without a password file is refused before its body is read.
        # Closing on the unread body would reset the connection: the client's
        # upload would fail half way, before it reads the challenge (WebDAV
        # clients then give up instead of retrying with credentials).
        root = temp_dir(self)
        host = start_host(self, {"document_root": root, "listening_ports": "127.0.0.1:0"})
        body = b"x" * (512 << 10)
        for _ in range(3):
            with qvtest.connect(host.port) as s:
                s.sendall(b"PUT /f HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n" % len(body))
                time.sleep(0.1)
                for i in range(0, len(body), 16384):
                    s.sendall(body[i:i + 16384])
                    time.sleep(0.001)
                s.shutdown(socket.SHUT_WR)
                data = qvtest.recv_all(s)
            self.assertTrue(data.startswith(b"HTTP/1.1 401 Unauthorized\r\n"), data[:80])


class WorkerPool(unittest.TestCase):
    def test_requests_beyond_busy_workers_wait_in_arrival_order(self):
        root = temp_dir(self)
        log = os.path.join(root, "access.log")
        host = start_host(self, {"document_root": root, "listening_ports": "127.0.0.1:0", "num_threads": "1",
                                 "enable_keep_alive": "yes", "access_log_file": log})
        # A client that declares a body and never sends it holds the one
        # worker after its answer: the body must be read away before the
        # connection can go on. A head that never ends holds no worker.
        slow = qvtest.connect(host.port)
        slow.sendall(b"POST /held HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n")
        unfinished = qvtest.connect(host.port)
        unfinished.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n")
        self.assertTrue(qvtest.wait_for(lambda: os.path.exists(log) and b"/held" in open(log, "rb").read()))
        waiting = []
        for i in range(20):
            s = qvtest.connect(host.port)
            s.sendall(b"GET /w%02d HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" % i)
            waiting.append(s)
            time.sleep(0.01)
        waiting[0].settimeout(0.5)
        with self.assertRaises(socket.timeout):
            waiting[0].recv(1)
        slow.close()
        for s in waiting:
            s.settimeout(10)
            status, _, _, _ = split_response(qvtest.recv_all(s))
            self.assertEqual(status, 404)
            s.close()
        unfinished.close()
        with open(log, "rb") as f:
            served = re.findall(rb"GET /(w\d\d)", f.read())
        self.assertEqual(served, [b"w%02d" % i for i in range(20)])

    def test_pipelined_requests_are_answered_in_order(self):
        root = temp_dir(self)
        host = start_host(self, {"document_root": root, "listening_ports": "127.0.0.1:0",
                                 "enable_keep_alive": "yes"})
        with qvtest.connect(host.port) as s:
            s.sendall(b"GET /first HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhelloGET /second HTTP/1.1\r\nHost: localhost\r\n\r\n"
                      b"GET /third HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            data = qvtest.recv_all(s)
        self.assertEqual(data.count(b"HTTP/1.1 404 Not Found"), 3)
        self.assertEqual(data.count(b"Connection: keep-alive"), 2)

    def test_keep_alive_is_off_by_default(self):
        root = temp_dir(self)
        host = start_host(self, {"document_root": root, "listening_ports": "127.0.0.1:0"})
        with qvtest.connect(host.port) as s:
            s.sendall(b"GET /a HTTP/1.1\r\nHost: localhost\r\n\r\nGET /b HTTP/1.1\r\nHost: localhost\r\n\r\n")
            data = qvtest.recv_all(s)
        self.assertEqual(data.count(b"HTTP/1.1"), 1)

    def test_keep_alive_option_case(self):
        # What the Connection header announces is what the connection does,
        # whatever the option's case.
        root = temp_dir(self)
        for value, answers in (("yes", 2), ("Yes", 2), ("YES", 2)):
            with self.subTest(value=value):
                host = start_host(self, {"document_root": root, "listening_ports": "127.0.0.1:0",
                                         "enable_keep_alive": value})
                with qvtest.connect(host.port) as s:
                    s.sendall(b"GET /a HTTP/1.1\r\nHost: localhost\r\n\r\nGET /b HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                    data = qvtest.recv_all(s)
                self.assertEqual(data.count(b"HTTP/1.1 404 Not Found"), answers)
                first_head = data.split(b"\r\n\r\n", 1)[0]
                self.assertIn(b"\r\nConnection: keep-alive" if answers == 2 else b"\r\nConnection: close",
                              first_head)


class OptionValues(unittest.TestCase):
    """Every option's value is checked against its type when the server
    starts; one that does not parse stops the start and is named."""

    def test_values_that_do_not_parse_stop_the_start(self):
        root = temp_dir(self)
        cases = [("request_timeout_ms", "abc", "a whole number of milliseconds from 0 to 2147483647"),
                 ("request_timeout_ms", "-5", "a whole number of milliseconds from 0 to 2147483647"),
                 ("request_timeout_ms", "1s", "a whole number of milliseconds from 0 to 2147483647"),
                 ("keep_alive_linger_ms", " 2", "a whole number of milliseconds from 0 to 2147483647"),
                 ("num_threads", "10001", "a whole number from 0 to 10000"),
                 ("allow_port_reuse", "yes", "a whole number from 0 to 1"),
                 ("front_answer_bytes", "99999999999999999999", "a whole number from 0 to 9223372036854775807"),
                 ("stream_comment_ms", "0", "a whole number of milliseconds from 1 to 2147483647"),
                 ("enable_keep_alive", "true", "yes or no"),
                 ("enable_directory_listing", "", "yes or no")]
        for name, value, wanted in cases:
            with self.subTest(option=name, value=value):
                host = EngineHost({"document_root": root, "listening_ports": "127.0.0.1:0", name: value},
                                  expect_failure=True)
                self.addCleanup(host.stop)
                self.assertEqual(host.first_line, 'ERROR: %s: "%s" is not %s' % (name, value, wanted))
                self.assertEqual(host.proc.wait(timeout=10), 1)


class Logs(unittest.TestCase):
    def test_error_and_access_records(self):
        root = temp_dir(self)
        error_log = os.path.join(root, "e.log")
        access_log = os.path.join(root, "a.log")
        host = start_host(self, {"document_root": root, "listening_ports": "127.0.0.1:0",
                                 "error_log_file": error_log, "access_log_file": access_log,
                                 "num_threads": "8"})
        get(host.port, "/plain")
        get(host.port, "/with", ["Referer: http://r/", "User-Agent: agent x"])
        raw_request(host.port, b"GET /x HTTP/3.0\r\n\r\n")  # refused while reading: no record

        def many():
            for _ in range(25):
                get(host.port, "/c%0d%0aforged")
        threads = [threading.Thread(target=many) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        with open(access_log, "rb") as f:
            lines = f.read().split(b"\n")
        self.assertEqual(lines[-1], b"")
        lines = lines[:-1]
        self.assertEqual(len(lines), 2 + 200)
        stamp = rb"\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\]"
        self.assertRegex(lines[0], rb"^127\.0\.0\.1 - - " + stamp + rb' "GET /plain HTTP/1\.1" 404 35 - -$')
        self.assertRegex(lines[1], rb'^127\.0\.0\.1 - - ' + stamp + rb' "GET /with HTTP/1\.1" 404 35 "http://r/" "agent x"$')
        for line in lines[2:]:
            self.assertRegex(line, rb'^127\.0\.0\.1 - - ' + stamp + rb' "GET /c(%0d%0a|\\x0d\\x0a)forged HTTP/1\.1" 404 35 - -$')
        host.stop()
        self.assertFalse(os.path.exists(error_log) and b"forged" in open(error_log, "rb").read().replace(b"\\x0a", b""))

    def test_refused_start_and_error_record_format(self):
        root = temp_dir(self)
        error_log = os.path.join(root, "e.log")
        host = EngineHost({"document_root": root, "listening_ports": "0s", "error_log_file": error_log},
                          expect_failure=True)
        host.stop()
        self.assertEqual(host.first_line, "ERROR: Can't add SSL socket, is -ssl_certificate option set?")
        with open(error_log, "rb") as f:
            self.assertRegex(f.read(), rb"^\[\d{10,}\] \[error\] \[client \] Can't add SSL socket, "
                                       rb"is -ssl_certificate option set\?\n$")


if __name__ == "__main__":
    qvtest.main()
