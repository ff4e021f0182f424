"""Session tickets under rotated keys: a returning client resumes, a
ticket of the period before still resumes (and is renewed), and one whose
key is two periods old gets a full handshake."""

import os
import shutil
import socket
import ssl
import time
import unittest

import qvtest
from qvtest import start_host, temp_dir, write_file
from test_tls import client_context

OPENSSL = shutil.which("openssl")
PERIOD = 2.0  # seconds; the server's tls_ticket_rotation_ms
VERSIONS = (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3)


def fetch(port, ctx, session=None):
    """(whether the session was resumed, the session to come back with)."""
    with socket.create_connection((qvtest.LOOPBACK, port), timeout=20) as raw:
        with ctx.wrap_socket(raw, session=session) as s:
            s.sendall(b"GET /t.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            # Reading the answer takes in the tickets that TLS 1.3 sends after
            # the handshake.
            body = qvtest.recv_all(s)
            if not body.endswith(b"ticket test\n"):
                raise AssertionError("no answer over TLS: %r" % body)
            return s.session_reused, s.session


def sleep_until(moment):
    time.sleep(max(0.0, moment - time.monotonic()))


class RotatedTicketKeys(unittest.TestCase):
    # Left out of the quick round: it waits for two rotations.
    slow = True

    def test_tickets_resume_for_two_periods_and_no_longer(self):
        if not OPENSSL:
            self.skipTest("no openssl command to make a certificate")
        root = temp_dir(self)
        write_file(os.path.join(root, "t.txt"), b"ticket test\n")
        certificate = qvtest.self_signed_certificate(temp_dir(self))
        host = start_host(self, {"document_root": root, "listening_ports": "127.0.0.1:0s",
                                 "ssl_certificate": certificate,
                                 "tls_ticket_rotation_ms": str(int(PERIOD * 1000))})
        # The periods count from the server's start, a moment before this.
        start = time.monotonic()
        contexts = [client_context(v, v) for v in VERSIONS]
        first = []
        for ctx in contexts:
            reused, session = fetch(host.port, ctx)
            self.assertFalse(reused)
            self.assertTrue(fetch(host.port, ctx, session)[0], ctx.maximum_version)
            first.append(session)
        # The next period: the key before still opens its tickets, and the
        # client gets one under the new key.
        sleep_until(start + 1.4 * PERIOD)
        renewed = []
        for ctx, session in zip(contexts, first):
            reused, again = fetch(host.port, ctx, session)
            self.assertTrue(reused, ctx.maximum_version)
            renewed.append(again)
        # Two periods on, the first key is gone; the renewed tickets resume.
        sleep_until(start + 2.4 * PERIOD)
        for ctx, old, new in zip(contexts, first, renewed):
            self.assertFalse(fetch(host.port, ctx, old)[0], ctx.maximum_version)
            self.assertTrue(fetch(host.port, ctx, new)[0], ctx.maximum_version)


if __name__ == "__main__":
    qvtest.main()
