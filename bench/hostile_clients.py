#!/usr/bin/env python3
"""Hostile peers for bench/hostile.sh: many connections held open by one process.

    hostile_clients.py idle  --port P [--tcp N] [--tls N]
    hostile_clients.py stall --port P --path PATH --count N --body BYTES [--announce BYTES]
    hostile_clients.py place --port P --session SID --token T --name NAME [--workers N]
    hostile_clients.py ping  --port P --count N
    hostile_clients.py chunks --port P --session SID --token T --count N --body BYTES
    hostile_clients.py slow  --port P --session SID --token T [--gap S]
    hostile_clients.py drip  --port P --count N --gap S --max S

`idle` opens N plain TCP connections that never send a byte, and N TLS connections that
finish the handshake and then send nothing. `stall` opens N TLS connections that each send
a POST head without a token that announces a large body, then BYTES of that body, and
stall. `place` uploads one-byte files of one name over and over, each under a new upload
id, from N workers at once. Everything goes to 127.0.0.1 only.

`ping` sends N pings one after another, 20 ms apart, each on a connection of its own, and
prints one line with the time from connect to the end of the reply:
    pings n=N ok=N median_ms=M p90_ms=M max_ms=M
`chunks` places one upload with a first chunk of BYTES bytes, then sends N more chunks of
it one after another, each on a connection of its own, and prints the same line as `ping`
with `chunks` in place of `pings`.
`slow` sends the head of one upload and a byte of its body every S seconds, as a phone on
a poor link does, until told to stop; it prints the ready and closing lines
(reason=closed-by-receiver when the receiver let it go).
`drip` opens N connections, half of which send the TLS client hello one byte at a time
and half the request head after a complete handshake, a byte every S seconds each, until
the receiver closes them or --max seconds pass; one line per half:
    drip kind=handshake|head n=N closed=N lived_median_s=S lived_max_s=S open_at_end=N

Once every connection is open (or the opening deadline has passed) one line is printed:
    ready opened=N failed=N open_s=S first_error=TEXT
The connections are then held until a line arrives on standard input, standard input
ends, or --hold-max seconds pass, whichever is first; they are closed and one more line
is printed:
    closed held_s=S reason=stdin|eof|hold-max
`place` prints its ready line at once, places until then, and adds before its closing line:
    placed n=N failed=N per_s=R
"""
import argparse
import statistics
import threading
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


def wait_for_stop(hold_max_s):
    """Waits for a line or the end of standard input, or for hold_max_s; the reason."""
    deadline = time.monotonic() + hold_max_s
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return "hold-max"
        readable, _, _ = select.select([sys.stdin], [], [], min(left, 1.0))
        if readable:
            return "stdin" if sys.stdin.readline() else "eof"


def hold_and_close(opener, hold_max_s):
    started = time.monotonic()
    reason = wait_for_stop(hold_max_s)
    held_s = time.monotonic() - started
    for conn in opener.held:
        try:
            conn.close()
        except OSError:
            pass
    print(f"closed held_s={held_s:.2f} reason={reason}", flush=True)


def exchange(port, context, request, timeout_s=30.0):
    """One request on a connection of its own; the reply's status, or 0."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout_s) as sock:
        with context.wrap_socket(sock, server_hostname=None) as conn:
            conn.sendall(request)
            reply = b""
            while True:
                try:
                    piece = conn.recv(65536)
                except (ssl.SSLEOFError, ConnectionResetError):
                    break
                if not piece:
                    break
                reply += piece
    parts = reply.split(b" ", 2)
    return int(parts[1]) if len(parts) > 1 and parts[0] == b"HTTP/1.1" and parts[1].isdigit() else 0


def place(args):
    """Uploads of one name under new ids, until told to stop."""
    context = tls_context()
    stop = threading.Event()
    counts = {"placed": 0, "failed": 0}
    lock = threading.Lock()

    def worker(index):
        n = 0
        while not stop.is_set():
            n += 1
            request = (
                f"POST /v1/session/{args.session}/file?name={args.name}&size=1&id=place-{index}-{n} HTTP/1.1\r\n"
                f"x-token: {args.token}\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx"
            ).encode()
            try:
                ok = exchange(args.port, context, request) == 200
            except OSError:
                ok = False
            with lock:
                counts["placed" if ok else "failed"] += 1

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(args.workers)]
    started = time.monotonic()
    for thread in threads:
        thread.start()
    print("ready", flush=True)
    reason = wait_for_stop(args.hold_max)
    stop.set()
    for thread in threads:
        thread.join()
    held_s = time.monotonic() - started
    print(f"placed n={counts['placed']} failed={counts['failed']} per_s={counts['placed'] / held_s:.1f}", flush=True)
    print(f"closed held_s={held_s:.2f} reason={reason}", flush=True)


def timed_exchanges(label, port, context, requests, timeout_s):
    """The requests one after another, 20 ms apart; one line of their times."""
    times = []
    ok = 0
    for request in requests:
        # Spread over a few seconds, so that they meet the other peers' load all along.
        time.sleep(0.02)
        started = time.monotonic()
        try:
            ok += exchange(port, context, request, timeout_s) == 200
        except OSError:
            pass
        times.append((time.monotonic() - started) * 1000)
    times.sort()
    p90 = times[min(len(times) - 1, int(len(times) * 0.9))]
    print(
        f"{label} n={len(times)} ok={ok} median_ms={statistics.median(times):.1f} p90_ms={p90:.1f} "
        f"max_ms={times[-1]:.1f}",
        flush=True,
    )


def upload_head(args, query, length):
    return (
        f"POST /v1/session/{args.session}/file?{query} HTTP/1.1\r\nHost: receiver\r\n"
        f"x-token: {args.token}\r\nContent-Length: {length}\r\nConnection: close\r\n\r\n"
    ).encode()


def ping(args):
    request = b"GET /v1/ping HTTP/1.1\r\nHost: receiver\r\nConnection: close\r\n\r\n"
    timed_exchanges("pings", args.port, tls_context(), [request] * args.count, args.timeout)


def chunks(args):
    context = tls_context()
    body = b"c" * args.body
    size = args.body * (args.count + 1)
    upload_id = f"chunks-{time.monotonic_ns()}"

    def chunk(offset):
        return upload_head(args, f"name=chunks.bin&size={size}&offset={offset}&id={upload_id}", len(body)) + body

    if exchange(args.port, context, chunk(0)) != 200:
        print("error: the first chunk was refused", file=sys.stderr)
        sys.exit(1)
    requests = [chunk(args.body * (i + 1)) for i in range(args.count)]
    timed_exchanges("chunks", args.port, context, requests, args.timeout)


def slow(args):
    context = tls_context()
    started = time.monotonic()
    raw = socket.create_connection(("127.0.0.1", args.port), timeout=args.timeout)
    conn = context.wrap_socket(raw, server_hostname=None)
    conn.sendall(upload_head(args, f"name=slow.bin&size={args.announce}&id=slow", args.announce) + b"s")
    print(f"ready opened=1 failed=0 open_s={time.monotonic() - started:.2f} first_error=-", flush=True)
    started = time.monotonic()
    reason = "hold-max"
    while time.monotonic() - started < args.hold_max:
        readable, _, _ = select.select([sys.stdin], [], [], args.gap)
        if readable:
            reason = "stdin" if sys.stdin.readline() else "eof"
            break
        try:
            conn.sendall(b"s")
        except (OSError, ssl.SSLError):
            reason = "closed-by-receiver"
            break
    conn.close()
    print(f"closed held_s={time.monotonic() - started:.2f} reason={reason}", flush=True)


def client_hello(context):
    """The first flight of a TLS client, to be sent by hand."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    machine = context.wrap_bio(incoming, outgoing, server_side=False)
    try:
        machine.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


class Drip:
    """One connection that sends its hello or its head a byte at a time."""

    def __init__(self, kind, port, context, hello):
        self.kind = kind
        self.opened = time.monotonic()
        self.closed = None
        self.sent = 0
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        if kind == "handshake":
            self.bytes = hello
            self.conn = raw
        else:
            self.bytes = b"GET /v1/ping HTTP/1.1\r\nX-Padding: " + b"a" * 4096
            self.conn = context.wrap_socket(raw, server_hostname=None)
        self.conn.setblocking(False)

    def send_byte(self):
        try:
            self.conn.send(self.bytes[self.sent % len(self.bytes):][:1])
            self.sent += 1
        except (OSError, ssl.SSLError):
            self.mark_closed()

    def check(self):
        """Called when readable: the receiver sends nothing before a head, so it closed."""
        try:
            if self.kind == "head":
                if self.conn.recv(1):
                    return  # not expected: a reply would mean the head completed
            elif self.conn.recv(1, socket.MSG_PEEK):
                return
        except (ssl.SSLWantReadError, BlockingIOError):
            return  # session tickets after the handshake, taken in passing
        except (OSError, ssl.SSLError):
            pass
        self.mark_closed()

    def mark_closed(self):
        if self.closed is None:
            self.closed = time.monotonic()
            self.conn.close()


def drip(args):
    context = tls_context()
    hello = client_hello(context)
    drips = []
    for i in range(args.count):
        drips.append(Drip("handshake" if i % 2 == 0 else "head", args.port, context, hello))
    started = time.monotonic()
    next_send = started
    while time.monotonic() - started < args.max:
        open_drips = [d for d in drips if d.closed is None]
        if not open_drips:
            break
        now = time.monotonic()
        if now >= next_send:
            for d in open_drips:
                d.send_byte()
            next_send = now + args.gap
            continue
        wait = min(next_send, started + args.max) - now
        readable, _, _ = select.select([d.conn for d in open_drips], [], [], max(0.0, wait))
        for d in open_drips:
            if d.conn in readable:
                d.check()
    ended = time.monotonic()
    for kind in ("handshake", "head"):
        group = [d for d in drips if d.kind == kind]
        lived = [(d.closed or ended) - d.opened for d in group]
        closed = sum(d.closed is not None for d in group)
        print(
            f"drip kind={kind} n={len(group)} closed={closed} lived_median_s={statistics.median(lived):.1f} "
            f"lived_max_s={max(lived):.1f} open_at_end={len(group) - closed}",
            flush=True,
        )
    for d in drips:
        if d.closed is None:
            d.conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["idle", "stall", "place", "ping", "chunks", "slow", "drip"])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--tcp", type=int, default=0)
    parser.add_argument("--tls", type=int, default=0)
    parser.add_argument("--path", default="/")
    parser.add_argument("--count", type=int, default=0)
    parser.add_argument("--body", type=int, default=0)
    parser.add_argument("--announce", type=int, default=67108864)
    parser.add_argument("--session", default="")
    parser.add_argument("--token", default="")
    parser.add_argument("--name", default="taken.txt")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--gap", type=float, default=10.0, help="drip, slow: seconds between bytes")
    parser.add_argument("--max", type=float, default=90.0, help="drip: seconds before giving up")
    parser.add_argument("--timeout", type=float, default=10.0, help="per connect or handshake")
    parser.add_argument("--open-deadline", type=float, default=60.0)
    # The receiver will close connections that make no progress for a minute; a hold
    # stays well below that so that the figures are those of held connections.
    parser.add_argument("--hold-max", type=float, default=45.0)
    args = parser.parse_args()
    # These open a few connections at a time: no descriptor limit to raise.
    few_connections = {"place": place, "ping": ping, "chunks": chunks, "slow": slow}
    if args.mode in few_connections:
        few_connections[args.mode](args)
        return
    if args.mode == "drip":
        raise_descriptor_limit(args.count + 64)
        drip(args)
        return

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
