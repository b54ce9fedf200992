#!/usr/bin/env python3
"""Receipt trials for bench/receipt_trials.sh: uploads to a running receiver while another
process changes the stored file, and counts the completion replies whose sha256 is not
the digest of the file on disk afterwards.

    receipt_trials.py --payload FILE --dir DIR --write-dir DIR --chunks SIZES
                      (--after-chunk K --delay-ms LO HI | --during-last)
                      --trials N [--counted N] [--max-seconds S]

Each trial uploads one file of random bytes (a new name and upload id per trial) to the
receiver whose QR payload is the last line of FILE, in chunks of SIZES (comma-separated
bytes, K and M suffixes), each on a TLS connection of its own. A writer process of its own
writes 16 random bytes at offset 1000 of the file as found under --write-dir (the download
folder itself, or the folder that backs it):

  --after-chunk K --delay-ms LO HI: LO to HI ms (uniform) after chunk K's reply, while
      the next chunks are sent at once;
  --during-last: at a random moment while the last chunk's body is sent (uniform over the
      previous trial's time for that body).

A trial counts only when the write was over before the last piece of the final chunk's body
was handed to the socket: a write that a loaded machine holds back until after the reply
changes a file that the reply rightly described.

After the final reply and the writer's end, the file is read whole (under --write-dir, where
the bytes are stored) and its SHA-256 compared with the reply's. One line at the end:

    trials=T counted=C wrong=W wrong_phone_digest=P failed=F late=L late_wrong=LW seconds=S

wrong: counted trials whose final 200 carries a sha256 other than the file's on disk;
wrong_phone_digest: those of them where it is the digest of the bytes that were sent;
failed: trials without a final 200 (not counted); late: trials whose write was over after
the final body's last piece had left but before the final reply had been read (the write
may have waited for the receiver, or landed while it hashed), and late_wrong: those of
them whose reply differs from the file (such a write may also have ended just after the
reply was sent, so these are a hint, not a count of wrong receipts). The trials stop at --trials, at
--counted counted trials, or after --max-seconds, whichever is first. Traffic goes only to
the payload's port on 127.0.0.1.
"""
import argparse
import hashlib
import json
import os
import random
import socket
import ssl
import sys
import time

PIECE = 1 << 20
TIMEOUT = 60


def size_arg(text):
    scale = {"K": 1 << 10, "M": 1 << 20}.get(text[-1:], 1)
    return int(text[:-1] if scale > 1 else text) * scale


def payload(path):
    lines = [line for line in open(path, encoding="utf-8").read().splitlines() if line.strip()]
    return json.loads(lines[-1])


def writer_loop(commands, answers):
    """The foreign writer: for each command "path target_ns", waits until the monotonic
    clock reaches target_ns, writes 16 random bytes at offset 1000 and answers with the
    monotonic time at which the write (and its close) was over."""
    with os.fdopen(commands, "r") as rd, os.fdopen(answers, "w") as wr:
        for line in rd:
            path, target = line.split()
            target = int(target)
            left = target - time.monotonic_ns()
            if left > 300_000:
                time.sleep((left - 200_000) / 1e9)
            while time.monotonic_ns() < target:
                pass
            try:
                fd = os.open(path, os.O_WRONLY)
                try:
                    os.pwrite(fd, os.urandom(16), 1000)
                finally:
                    os.close(fd)
            except OSError as error:
                print(f"# writer: {error}", file=sys.stderr)
            wr.write(f"{time.monotonic_ns()}\n")
            wr.flush()


class Writer:
    def __init__(self):
        c_rd, c_wr = os.pipe()
        a_rd, a_wr = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            os.close(c_wr)
            os.close(a_rd)
            try:
                writer_loop(c_rd, a_wr)
            finally:
                os._exit(0)
        os.close(c_rd)
        os.close(a_wr)
        self.commands = os.fdopen(c_wr, "w")
        self.answers = os.fdopen(a_rd, "r")

    def order(self, path, target_ns):
        self.commands.write(f"{path} {target_ns}\n")
        self.commands.flush()

    def done_ns(self):
        line = self.answers.readline()
        if not line:
            raise RuntimeError("the writer process ended")
        return int(line)

    def close(self):
        self.commands.close()
        os.waitpid(self.pid, 0)


def tls_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    # The receiver closes without close-notify.
    context.options |= getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
    return context


def send_chunk(context, info, name, upload_id, size, offset, body, on_body_start=None):
    """One chunk on a connection of its own. Returns (status, reply, last_piece_ns): the
    monotonic time just before the last piece of the body was handed to the socket."""
    raw = socket.create_connection(("127.0.0.1", info["p"]), timeout=TIMEOUT)
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    with context.wrap_socket(raw) as conn:
        head = (f"POST /v1/session/{info['s']}/file?name={name}&size={size}&offset={offset}&id={upload_id} "
                f"HTTP/1.1\r\nHost: 127.0.0.1:{info['p']}\r\nx-token: {info['t']}\r\n"
                f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
        conn.sendall(head)
        if on_body_start:
            on_body_start()
        view = memoryview(body)
        last_ns = time.monotonic_ns()
        for start in range(0, len(body), PIECE):
            last_ns = time.monotonic_ns()
            conn.sendall(view[start:start + PIECE])
        data = b""
        while True:
            try:
                got = conn.recv(65536)
            except ssl.SSLEOFError:
                break
            if not got:
                break
            data += got
    head, _, reply = data.partition(b"\r\n\r\n")
    status = int(head[9:12]) if head.startswith(b"HTTP/1.1 ") else 0
    return status, reply.decode(errors="replace"), last_ns


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(PIECE)
            if not block:
                break
            digest.update(block)
    return digest.hexdigest()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--payload", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--write-dir", required=True)
    parser.add_argument("--chunks", required=True)
    parser.add_argument("--after-chunk", type=int)
    parser.add_argument("--delay-ms", type=float, nargs=2, default=(0.0, 2.0))
    parser.add_argument("--during-last", action="store_true")
    parser.add_argument("--trials", type=int, required=True)
    parser.add_argument("--counted", type=int)
    parser.add_argument("--max-seconds", type=float, default=600)
    args = parser.parse_args()
    sizes = [size_arg(s) for s in args.chunks.split(",")]
    if args.during_last == (args.after_chunk is not None):
        parser.error("give either --after-chunk or --during-last")
    if args.after_chunk is not None and not 1 <= args.after_chunk < len(sizes):
        parser.error("--after-chunk must name a chunk before the last")

    total = sum(sizes)
    source = os.urandom(total)
    source_digest = hashlib.sha256(source).hexdigest()
    context = tls_context()
    writer = Writer()
    rng = random.Random()
    last_body_ns = 50_000_000  # a first guess at the last body's time; then the previous trial's
    trials = counted = wrong = wrong_phone = failed = late = late_wrong = 0
    started = time.monotonic()
    try:
        while trials < args.trials and (args.counted is None or counted < args.counted) and \
                time.monotonic() - started < args.max_seconds:
            trials += 1
            name = f"trial-{os.getpid()}-{trials}.bin"
            upload_id = f"t{os.getpid()}x{trials}x{rng.getrandbits(32):x}"
            target = os.path.join(args.write_dir, name)
            info = payload(args.payload)
            offset = 0
            status, reply, last_piece_ns, body_start = 0, "", 0, [0]
            ordered = [False]
            for index, size in enumerate(sizes):
                body = source[offset:offset + size]
                hook = None
                if args.during_last and index == len(sizes) - 1:
                    def hook():
                        body_start[0] = time.monotonic_ns()
                        writer.order(target, body_start[0] + int(rng.uniform(0, last_body_ns)))
                        ordered[0] = True
                try:
                    status, reply, last_piece_ns = send_chunk(context, info, name, upload_id, total, offset, body,
                                                              hook)
                except (OSError, ValueError) as error:
                    status, reply = 0, str(error)
                reply_ns = time.monotonic_ns()
                if status != 200:
                    break
                offset += size
                if args.after_chunk == index + 1:
                    delay = rng.uniform(*args.delay_ms) * 1e6
                    writer.order(target, time.monotonic_ns() + int(delay))
                    ordered[0] = True
            done_ns = writer.done_ns() if ordered[0] else None
            if args.during_last and body_start[0]:
                last_body_ns = max(1_000_000, last_piece_ns - body_start[0])
            path = os.path.join(args.dir, name)
            try:
                reply_json = json.loads(reply) if status == 200 else {}
            except json.JSONDecodeError:
                reply_json = {}
            if status != 200 or not reply_json.get("done"):
                failed += 1
                print(f"# trial {trials}: status {status} {reply.strip()[:200]}", file=sys.stderr)
            elif done_ns < reply_ns:
                # Read where the foreign writer wrote: the backing folder holds the bytes
                # as stored, whatever a mount's caches still show.
                differs = reply_json.get("sha256") != file_digest(target)
                if done_ns < last_piece_ns:
                    counted += 1
                    wrong += differs
                    wrong_phone += differs and reply_json.get("sha256") == source_digest
                else:
                    late += 1
                    late_wrong += differs
            # A write over only after the reply came changed a file the reply described.
            for stale in (path, target):
                try:
                    os.unlink(stale)
                except FileNotFoundError:
                    pass
    finally:
        writer.close()
    print(f"trials={trials} counted={counted} wrong={wrong} wrong_phone_digest={wrong_phone} failed={failed} "
          f"late={late} late_wrong={late_wrong} seconds={time.monotonic() - started:.0f}")


if __name__ == "__main__":
    main()
