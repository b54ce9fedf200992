#!/usr/bin/env python3
"""Hostile peers for bench/hostile.sh: many connections held open by one process.

    hostile_clients.py idle  --port P [--tcp N] [--tls N]
    hostile_clients.py stall --port P --path PATH --count N --body BYTES [--announce BYTES]

`idle` opens N plain TCP connections that never send a byte, and N TLS connections that
finish the handshake and then send nothing. `stall` opens N TLS connections that each send
a POST head without a token that announces a large body, then BYTES of that body, and
stall. Everything goes to 127.0.0.1 only.

Once every connection is open (or the opening deadline has passed) one line is printed:
    ready opened=N failed=N open_s=S first_error=TEXT
The connections are then held until a line arrives on standard input, standard input
ends, or --hold-max seconds pass, whichever is first; they are closed and one more line
is printed:
    closed held_s=S reason=stdin|eof|hold-max
"""
import argparse
import resource
import select
import socket
import ssl
import sys
import time


def raise_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= wanted:
        return
    if hard != resource.RLIM_INFINITY and hard < wanted:
        try:  # possible as root; otherwise the soft limit goes as far as the hard one allows
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, wanted))
            return
        except (ValueError, OSError):
            wanted = hard
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


def tls_context():
    # The receiver's certificate is self-signed; this side only needs the handshake done.
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


class Opener:
    """Opens connections one after another, each with a timeout, until a deadline."""

    def __init__(self, port, deadline_s, timeout_s):
        self.port = port
        self.deadline = time.monotonic() + deadline_s
        self.timeout = timeout_s
        self.held = []
        self.failed = 0
        self.first_error = "-"

    def expired(self):
        return time.monotonic() >= self.deadline

    def fail(self, error):
        self.failed += 1
        if self.first_error == "-":
            self.first_error = type(error).__name__ + ":" + str(error).replace(" ", "_")

    def tcp(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(min(self.timeout, max(0.1, self.deadline - time.monotonic())))
        try:
            sock.connect(("127.0.0.1", self.port))
        except OSError as error:
            sock.close()
            self.fail(error)
            return None
        return sock

    def tls(self, context, first_bytes=b""):
        sock = self.tcp()
        if sock is None:
            return None
        try:
            wrapped = context.wrap_socket(sock, server_hostname=None)
            if first_bytes:
                wrapped.sendall(first_bytes)
        except (OSError, ssl.SSLError) as error:
            sock.close()
            self.fail(error)
            return None
        return wrapped

    def open(self, count, make):
        for _ in range(count):
            if self.expired():
                self.failed += 1
                if self.first_error == "-":
                    self.first_error = "opening_deadline_passed"
                continue
            conn = make()
            if conn is not None:
                self.held.append(conn)


def hold_and_close(opener, hold_max_s):
    started = time.monotonic()
    deadline = started + hold_max_s
    reason = "hold-max"
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        readable, _, _ = select.select([sys.stdin], [], [], min(left, 1.0))
        if readable:
            reason = "stdin" if sys.stdin.readline() else "eof"
            break
    held_s = time.monotonic() - started
    for conn in opener.held:
        try:
            conn.close()
        except OSError:
            pass
    print(f"closed held_s={held_s:.2f} reason={reason}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["idle", "stall"])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--tcp", type=int, default=0)
    parser.add_argument("--tls", type=int, default=0)
    parser.add_argument("--path", default="/")
    parser.add_argument("--count", type=int, default=0)
    parser.add_argument("--body", type=int, default=0)
    parser.add_argument("--announce", type=int, default=67108864)
    parser.add_argument("--timeout", type=float, default=10.0, help="per connect or handshake")
    parser.add_argument("--open-deadline", type=float, default=60.0)
    # The receiver will close connections that make no progress for a minute; a hold
    # stays well below that so that the figures are those of held connections.
    parser.add_argument("--hold-max", type=float, default=45.0)
    args = parser.parse_args()

    total = args.tcp + args.tls + args.count
    raise_descriptor_limit(total + 64)

    opener = Opener(args.port, args.open_deadline, args.timeout)
    started = time.monotonic()
    if args.mode == "idle":
        opener.open(args.tcp, opener.tcp)
        context = tls_context()
        opener.open(args.tls, lambda: opener.tls(context))
    else:
        head = (
            f"POST {args.path} HTTP/1.1\r\nHost: receiver\r\n"
            f"Content-Length: {args.announce}\r\nConnection: close\r\n\r\n"
        ).encode()
        first = head + b"\x5a" * args.body
        context = tls_context()
        opener.open(args.count, lambda: opener.tls(context, first))
    open_s = time.monotonic() - started
    print(
        f"ready opened={len(opener.held)} failed={opener.failed} open_s={open_s:.2f} "
        f"first_error={opener.first_error}",
        flush=True,
    )
    hold_and_close(opener, args.hold_max)


if __name__ == "__main__":
    main()
