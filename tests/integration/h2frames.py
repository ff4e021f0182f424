"""A bare HTTP/2 client over TLS for the tests that must send what no real
client would (floods, resets, header bombs): frames and header blocks are
written by hand, with HPACK's literal forms only."""

import socket
import ssl
import struct
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
ENHANCE_YOUR_CALM = 0xB


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_int(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def literal(name, value, indexed=False):
    """A field with a new name, kept out of (or, indexed, put into) the
    dynamic table."""
    name, value = name.encode(), value.encode()
    return (b"\x40" if indexed else b"\x00") + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value


def request_block(path="/", method="GET", extra=()):
    block = literal(":method", method) + literal(":scheme", "https") + literal(":path", path)
    block += literal(":authority", "localhost")
    for name, value in extra:
        block += literal(name, value)
    return block


class RawH2:
    def __init__(self, port, timeout=10.0):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["h2"])
        sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock = context.wrap_socket(sock, server_hostname="localhost")
        self.alpn = self.sock.selected_alpn_protocol()
        self.buffer = b""
        self.sock.sendall(PREFACE + frame(SETTINGS, 0, 0))

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def send(self, data):
        self.sock.sendall(data)

    def send_flood(self, data):
        """Sends what the server may stop reading half-way: a closed
        connection ends the sending. The bursts fit the socket buffers, so
        this never waits on a server that has stopped reading (and one SSL
        object is never used by two threads at once)."""
        try:
            self.sock.sendall(data)
        except (OSError, ssl.SSLError):
            pass

    def read_frame(self, deadline):
        while len(self.buffer) < 9 or len(self.buffer) < 9 + int.from_bytes(self.buffer[:3], "big"):
            self.sock.settimeout(max(0.05, deadline - time.time()))
            try:
                chunk = self.sock.recv(65536)
            except (socket.timeout, TimeoutError):
                if time.time() >= deadline:
                    return None
                continue
            except (OSError, ssl.SSLError):
                return None
            if not chunk:
                return None
            self.buffer += chunk
        length = int.from_bytes(self.buffer[:3], "big")
        kind, flags = self.buffer[3], self.buffer[4]
        stream = struct.unpack(">I", self.buffer[5:9])[0] & 0x7FFFFFFF
        payload = self.buffer[9:9 + length]
        self.buffer = self.buffer[9 + length:]
        return kind, flags, stream, payload

    def frames_until(self, wanted, timeout=10.0):
        """Frames up to and with the first that `wanted` accepts (or all
        until the connection closed or the time ran out)."""
        deadline = time.time() + timeout
        seen = []
        while True:
            f = self.read_frame(deadline)
            if f is None:
                return seen
            seen.append(f)
            if wanted(f):
                return seen

    def goaway_code(self, timeout=10.0):
        """The error code of the server's GOAWAY; None when none came."""
        for kind, _, _, payload in self.frames_until(lambda f: f[0] == GOAWAY, timeout):
            if kind == GOAWAY:
                return struct.unpack(">I", payload[4:8])[0]
        return None
