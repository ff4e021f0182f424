"""Shared helpers for the integration tests: start the real binaries on
loopback, talk to them with raw sockets, and clean up afterwards.

The binaries come from the build folder: QV_BUILD_DIR, or build/ in the
project (the folder tests/run_all.sh builds). QV_SERVER and QV_ENGINE_HOST
name the two binaries directly; QV_SANITIZE says which sanitizer they carry
and is otherwise read from the build folder's CMake cache. CTest sets all
four, so a test file also runs alone after a plain build:
    python3 tests/integration/test_access_list.py"""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PROJECT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.path.abspath(os.environ.get("QV_BUILD_DIR") or os.path.join(PROJECT, "build"))
SERVER = os.environ.get("QV_SERVER") or os.path.join(BUILD_DIR, "qorvextestingserver")
ENGINE_HOST = os.environ.get("QV_ENGINE_HOST") or os.path.join(BUILD_DIR, "tests", "engine_host")
LOOPBACK = "127.0.0.1"


def _cached_sanitizer():
    try:
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("QV_SANITIZE:"):
                    return line.partition("=")[2].strip()
    except OSError:
        pass
    return ""


SANITIZER = os.environ["QV_SANITIZE"] if "QV_SANITIZE" in os.environ else _cached_sanitizer()
SANITIZED = bool(SANITIZER)


def missing_binaries():
    return [path for path in (SERVER, ENGINE_HOST) if not os.access(path, os.X_OK)]


def missing_binaries_text():
    return ("not built: %s\nbuild first (cmake -S . -B build && cmake --build build), "
            "or point QV_BUILD_DIR at the build folder" % ", ".join(missing_binaries()))


def need_binary(path):
    """Fails with the way out rather than with a PermissionError or a
    FileNotFoundError from the process start."""
    if not os.access(path, os.X_OK):
        raise AssertionError(missing_binaries_text())


SANITIZER_MARKS = ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                   "runtime error:")


def check_sanitizer_report(stderr_text, what="server"):
    """A sanitizer report on a server's standard error fails the test."""
    for mark in SANITIZER_MARKS:
        if mark in stderr_text:
            raise AssertionError("%s reported a sanitizer finding:\n%s" % (what, stderr_text[-6000:]))


class EngineHost:
    """engine_host started with name=value options; serves until stopped."""

    def __init__(self, options, expect_failure=False, env=None):
        need_binary(ENGINE_HOST)
        args = [ENGINE_HOST] + ["%s=%s" % kv for kv in options.items()]
        # Standard error goes to a file: a pipe nobody reads could fill up.
        self.stderr_file = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr_file, env=env)
        self.first_line = self.proc.stdout.readline().decode("utf-8", "replace").rstrip("\n")
        self.port = None
        if not expect_failure:
            if not self.first_line.isdigit():
                err = self.stop()
                raise AssertionError("engine_host did not start: %r %r" % (self.first_line, err))
            self.port = int(self.first_line)

    def stop(self):
        """Closes stdin (which ends the host) and returns its stderr text."""
        if self.stderr_file.closed:
            return self.stderr_text
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        if self.proc.poll() is None:
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.stderr_file.seek(0)
        self.stderr_text = self.stderr_file.read().decode("utf-8", "replace")
        self.stderr_file.close()
        self.proc.stdout.close()
        check_sanitizer_report(self.stderr_text, "engine_host")
        return self.stderr_text

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def start_host(test, options, **kw):
    host = EngineHost(options, **kw)
    test.addCleanup(host.stop)
    return host


REPORT_END = "Close this window to stop the server!"


class Launcher:
    """The program itself serving root (None: no -root), with the extra
    arguments after it. It opens nothing unless open_with names a stand-in
    (the -open= value). The start report is read to its end; the port comes
    from the address in it. What the program prints after its report is
    collected in `later` (whole text once stopped)."""

    def __init__(self, root=None, *args, open_with="no", report_seconds=None, env=None):
        need_binary(SERVER)
        argv = [SERVER] + (["-root=" + root] if root is not None else []) + ["-open=" + open_with] + list(args)
        # Standard error goes to a file: a pipe nobody reads could fill up.
        self.stderr_file = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self.stderr_file, env=env)
        self.report = self._read_report(report_seconds or (60 if SANITIZED else 10))
        self.later = ""
        self._later_lines = []
        self._later_reader = threading.Thread(target=self._read_later, daemon=True)
        self._later_reader.start()
        m = re.search(r"(https?)://[^\s/]+:(\d+)", self.report)
        if m is None:
            err = self.stop()
            raise AssertionError("launcher %r reported no address: %r %r" % (argv[1:], self.report, err))
        self.scheme = m.group(1)
        self.port = int(m.group(2))

    def _read_report(self, seconds):
        """The report up to its closing line and the two empty lines after
        it; a launcher that stops short is killed after the given time."""
        lines = []

        def read():
            while True:
                line = self.proc.stdout.readline().decode("utf-8", "replace")
                if not line:
                    return
                lines.append(line)
                if REPORT_END in line:
                    lines.append(self.proc.stdout.readline().decode("utf-8", "replace"))
                    lines.append(self.proc.stdout.readline().decode("utf-8", "replace"))
                    return

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        reader.join(seconds)
        if reader.is_alive():
            self.proc.kill()
            reader.join()
        return "".join(lines)

    def _read_later(self):
        for line in iter(self.proc.stdout.readline, b""):
            self._later_lines.append(line.decode("utf-8", "replace"))

    def stop(self):
        """Kills the launcher and returns its stderr text."""
        if self.stderr_file.closed:
            return self.stderr_text
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self._later_reader.join(10)
        self.later = "".join(self._later_lines)
        self.proc.stdout.close()
        self.stderr_file.seek(0)
        self.stderr_text = self.stderr_file.read().decode("utf-8", "replace")
        self.stderr_file.close()
        check_sanitizer_report(self.stderr_text, "launcher")
        return self.stderr_text


def start_launcher(test, root=None, *args, **kw):
    launcher = Launcher(root, *args, **kw)
    test.addCleanup(launcher.stop)
    return launcher


class LoopbackListener:
    """A listener on a free loopback port; its thread hands every client it
    accepts to handle(). Subclasses set their own fields before calling
    __init__, since the thread starts there."""

    def __init__(self, backlog=8):
        self.listener = socket.socket()
        self.listener.bind((LOOPBACK, 0))
        self.listener.listen(backlog)
        # Accepting in short steps lets stop() end the thread promptly.
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.handle(client)

    def handle(self, client):
        raise NotImplementedError

    def stop(self):
        self.running = False
        self.thread.join(5)
        self.listener.close()


def temp_dir(test):
    d = tempfile.mkdtemp(prefix="qvtest-")
    test.addCleanup(shutil.rmtree, d, True)
    return d


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def free_loopback_port():
    """A loopback port that was free a moment ago, for a server whose port
    must be known before it starts."""
    probe = socket.socket()
    probe.bind((LOOPBACK, 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def self_signed_certificate(folder):
    """Makes server.pem with its key beside it as server-key.pem (the pair
    that -cert=server.pem and ssl_certificate read); the certificate's path,
    or None without an openssl command."""
    openssl = shutil.which("openssl")
    if not openssl:
        return None
    cert, key = os.path.join(folder, "server.pem"), os.path.join(folder, "server-key.pem")
    subprocess.run([openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True, timeout=60)
    return cert


def connect(port, timeout=10.0, host=LOOPBACK):
    s = socket.create_connection((host, port), timeout=timeout)
    return s


def recv_all(sock, limit=1 << 30):
    chunks = []
    total = 0
    while total < limit:
        try:
            b = sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not b:
            break
        chunks.append(b)
        total += len(b)
    return b"".join(chunks)


def recv_head(sock, exact=False):
    """Reads until a whole head has come (with whatever followed it in the
    same reads) or the peer stops sending; the result may lack the end.
    exact=True reads a byte at a time, so that nothing after the head is
    taken from the socket."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(1 if exact else 65536)
        if not chunk:
            break
        data += chunk
    return data


def raw_request(port, data, timeout=10.0, host=LOOPBACK):
    """Sends bytes, reads until the server closes, returns all bytes."""
    with connect(port, timeout, host) as s:
        s.sendall(data)
        return recv_all(s)


class KeptConnection:
    """One client connection that reads answer by answer, each framed by its
    Content-Length or its chunks, so that the next answer is read from where
    it starts."""

    def __init__(self, port, timeout=5.0):
        self.sock = connect(port, timeout)
        self.pending = b""
        self.chunk_sizes = None

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.pending += chunk

    def answer(self, head_request=False):
        """(status, {lower-case name: value}, body) of the next answer."""
        while b"\r\n\r\n" not in self.pending:
            self._fill()
        head, _, self.pending = self.pending.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        self.chunk_sizes = None
        if head_request:
            return status, headers, b""
        if headers.get("transfer-encoding") == "chunked":
            return status, headers, self._chunked_body()
        if "content-length" not in headers:
            raise AssertionError("answer without a length: %r" % head)
        length = int(headers["content-length"])
        while len(self.pending) < length:
            self._fill()
        body, self.pending = self.pending[:length], self.pending[length:]
        return status, headers, body

    def _line(self):
        while b"\r\n" not in self.pending:
            self._fill()
        line, _, self.pending = self.pending.partition(b"\r\n")
        return line

    def _chunked_body(self):
        """The body of a chunked answer, read strictly: each size a bare hex
        number on its own line, each chunk's data followed by a line end,
        and the last chunk (size 0) followed by an empty line. The sizes
        read stay in chunk_sizes."""
        self.chunk_sizes = []
        body = b""
        while True:
            line = self._line()
            if not re.fullmatch(rb"[0-9a-fA-F]{1,16}", line):
                raise AssertionError("not a chunk size line: %r" % line[:80])
            size = int(line, 16)
            self.chunk_sizes.append(size)
            if size == 0:
                end = self._line()
                if end != b"":
                    raise AssertionError("the last chunk is followed by %r" % end[:80])
                return body
            while len(self.pending) < size + 2:
                self._fill()
            if self.pending[size:size + 2] != b"\r\n":
                raise AssertionError("chunk of %d not ended by a line end: %r"
                                     % (size, self.pending[size:size + 8]))
            body += self.pending[:size]
            self.pending = self.pending[size + 2:]

    def closed(self):
        """True when the server ends the connection with nothing more sent."""
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return self.pending == b""
                self.pending += chunk
        except ConnectionResetError:
            return self.pending == b""
        except socket.timeout:
            return False


DATE_LINE_RE = re.compile(rb"\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d "
                          rb"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} "
                          rb"\d\d:\d\d:\d\d GMT\r\n")


def without_date(raw):
    """The bytes with each head's Date line taken out (a line of any other
    form stays, and fails the comparison it is in)."""
    return DATE_LINE_RE.sub(b"\r\n", raw)


def etag_of(path):
    """The tag the engine gives the file: its time to the nanosecond and size."""
    st = os.stat(path)
    seconds, nanoseconds = divmod(st.st_mtime_ns, 1000000000)
    return '"%x.%x.%d"' % (seconds, nanoseconds, st.st_size)


def split_response(raw):
    """(status, reason, [(name, value)...], body) of one response."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    status = int(parts[1])
    reason = parts[2] if len(parts) > 2 else ""
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(": ")
        headers.append((name, value))
    return status, reason, headers, body


def header(headers, name):
    for n, v in headers:
        if n.lower() == name.lower():
            return v
    return None


def get(port, path, extra_headers=(), method="GET", host=LOOPBACK):
    """One request, whose answer is read to the close: the request asks for
    the close unless extra_headers name a Connection of their own."""
    req = "%s %s HTTP/1.1\r\nHost: localhost\r\n" % (method, path)
    if not any(h.lower().startswith("connection:") for h in extra_headers):
        req += "Connection: close\r\n"
    for h in extra_headers:
        req += h + "\r\n"
    req += "\r\n"
    return split_response(raw_request(port, req.encode("latin-1"), host=host))


def wait_for(predicate, timeout=10.0, step=0.05):
    end = time.time() + timeout
    while time.time() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def raise_open_file_limit(needed):
    """Raises this process's soft limit on open files towards needed (never
    past the hard limit, never lowering it); returns the soft limit now."""
    import resource  # POSIX only; imported here so that the rest loads anywhere
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < needed:
        target = needed if hard == resource.RLIM_INFINITY else min(needed, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    if missing_binaries():
        sys.stderr.write("%s: %s\n" % (os.path.basename(sys.argv[0]), missing_binaries_text()))
        sys.exit(2)
    unittest.main(verbosity=2)
