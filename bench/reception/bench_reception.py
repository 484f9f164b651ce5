#!/usr/bin/python3
"""Reception benchmarks, one figure per line:
- throughput: the same smtp-source load (5,000 messages of 5 KB, one recipient
  each, one message per connection) against quickPost (with its log file),
  a private Postfix instance with its own durable queue (10 and 5 sessions)
  and a private OpenSMTPD instance, whose queue is never fsync'ed (5 sessions),
  in interleaved rounds of one run: each round's figures, then medians and
  ratios. Only the ratios compare across runs on a shared machine;
- peak resident memory while a 200 MB message is received and spooled;
- 1,000 connections held open at once (MaxConnections raised to match): how
  many were greeted, resident memory; then twice that many against the cap:
  how many got 421;
- one message for 1,000 recipients of distinct domains (the most one message
  may have; one spool file each): seconds from the final "." to the reply.
Every server started here is stopped at the end, also on failure; the
directories of all of them are removed when every figure is taken."""
import argparse
import contextlib
import os
import pathlib
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "e2e"))
sys.path.insert(0, str(HERE.parent))

from harness import BINARY, Relay, free_port  # noqa: E402
from opensmtpd_peer import OpenSmtpdPeer  # noqa: E402
from postfix_peer import PostfixPeer, install  # noqa: E402

PEER_ADDRESS = "127.0.24.1"
OPENSMTPD_ADDRESS = "127.0.25.1"


class QuickPost(Relay):
    """The real binary in a program directory of its own, started and stopped as
    a context manager; nothing is delivered. A Spanish desktop, as the product
    ships: its built-in texts unless settings name a language file."""

    def __init__(self, binary=None, **settings):
        super().__init__(dict({"Port": free_port(), "DNSDetection": 1, "DNSServers": ""}, **settings))
        if binary:  # another build of the program, e.g. an earlier one to compare with
            shutil.copy2(binary, self.binary)

    def env(self):
        # Large messages are captured in the program directory, removed with it.
        return dict(super().env(), TMPDIR=str(self.dir))

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.cleanup()
            raise

    def status(self, key):
        for line in pathlib.Path(f"/proc/{self.process.pid}/status").read_text().splitlines():
            if line.startswith(key + ":"):
                return int(line.split()[1])
        raise KeyError(key)

    def spooled(self):
        queue = self.queue_dir()
        return sum(1 for p in queue.iterdir() if p.name.endswith(".dat")) if queue.is_dir() else 0


def smtp_source(host, port, messages, sessions, size):
    began = time.monotonic()
    subprocess.run(["smtp-source", "-l", str(size), "-m", str(messages), "-s", str(sessions),
                    "-f", "from@origin.example", "-t", "rcpt@one.example", f"{host}:{port}"],
                   check=True, stdout=subprocess.DEVNULL, timeout=1800)
    return time.monotonic() - began


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def run_quickpost(messages, sessions, size, binary=None, **settings):
    with QuickPost(binary, UseLog=1, **settings) as qp:
        seconds = smtp_source("127.0.0.1", qp.port, messages, sessions, size)
        if qp.spooled() != messages:
            raise RuntimeError(f"quickPost spooled {qp.spooled()} of {messages} messages")
    return messages / seconds


def run_postfix(messages, sessions, size):
    with PostfixPeer(PEER_ADDRESS, free_port(PEER_ADDRESS)) as peer:
        seconds = smtp_source(PEER_ADDRESS, peer.port, messages, sessions, size)
    return messages / seconds


def run_opensmtpd(messages, sessions, size):
    with OpenSmtpdPeer(OPENSMTPD_ADDRESS, free_port(OPENSMTPD_ADDRESS)) as peer:
        seconds = smtp_source(OPENSMTPD_ADDRESS, peer.port, messages, sessions, size)
    return messages / seconds


@contextlib.contextmanager
def removals_held_back():
    """Every server's directory (a queue of thousands of files) lives in one
    working directory at the top of the file system and is removed only when
    all measurements are over. On ext4 without a journal, as here, a file
    created within minutes of many deletions in its block group pays for
    skipping each recently freed inode: removing a run's directory right away
    would slow whichever server comes next, and /tmp carries the deletions of
    whatever ran before. A new top-level directory is placed in a block group
    of its own, usually; one just emptied by the run before may be chosen
    again, so leave a couple of minutes between runs."""
    work = tempfile.mkdtemp(prefix="qp-bench-", dir="/")
    os.chmod(work, 0o1777)  # like /tmp: the peers' own users work in it too
    tempfile.tempdir = work
    held = []
    remove = shutil.rmtree
    shutil.rmtree = lambda path, *args, **kwargs: held.append((path, args, kwargs))
    try:
        yield
    finally:
        shutil.rmtree = remove
        for path, args, kwargs in held:
            remove(path, *args, **kwargs)
        tempfile.tempdir = None
        remove(work, ignore_errors=True)


def throughput(messages, size, rounds, baseline=None):
    """Interleaved rounds (the order of the servers turns each round, so drift on
    a shared machine spreads over all of them); medians and ratios of one run.
    OpenSMTPD is measured at 5 sessions only: its listen queue of 5 overflows at 10."""
    install()
    loads = [(10, ("quickpost", "postfix")), (5, ("quickpost", "postfix", "opensmtpd"))]
    runners = {"quickpost": run_quickpost, "postfix": run_postfix, "opensmtpd": run_opensmtpd,
               "baseline": lambda *load: run_quickpost(*load, binary=baseline)}
    if baseline:
        loads = [(sessions, servers + ("baseline",)) for sessions, servers in loads]
    figures = {}
    for r in range(rounds):
        for sessions, servers in loads:
            order = servers[r % len(servers):] + servers[:r % len(servers)]
            for server in order:
                rate = runners[server](messages, sessions, size)
                figures.setdefault((server, sessions), []).append(rate)
                print(f"reception_round{r + 1}_{server}_{sessions}_sessions_msgs_per_s {rate:.1f}", flush=True)
    for sessions, servers in loads:
        for server in servers:
            print(f"reception_{server}_{sessions}_sessions_msgs_per_s "
                  f"{median(figures[(server, sessions)]):.1f}")
        for peer in servers[1:]:
            print(f"reception_ratio_quickpost_over_{peer}_{sessions}_sessions "
                  f"{median(figures[('quickpost', sessions)]) / median(figures[(peer, sessions)]):.2f}")
    # The same load in English: every log text then comes from lang/English.ini.
    rate = run_quickpost(messages, 10, size, Language="English")
    print(f"reception_quickpost_english_10_sessions_msgs_per_s {rate:.1f}")


def big_message(megabytes):
    with QuickPost() as qp:
        with socket.create_connection(("127.0.0.1", qp.port), timeout=120) as s:
            reader = s.makefile("rb")
            reader.readline()
            for line in (b"HELO bench", b"MAIL FROM:<from@origin.example>", b"RCPT TO:<rcpt@one.example>", b"DATA"):
                s.sendall(line + b"\r\n")
                reader.readline()
            s.sendall(b"Subject: big\r\n\r\n")
            chunk = (b"." + b"x" * 75 + b"\r\n") * 13797  # about 1 MiB, every line dot-stuffed
            began = time.monotonic()
            for _ in range(megabytes):
                s.sendall(chunk)
            s.sendall(b".\r\n")
            reply = reader.readline()
            seconds = time.monotonic() - began
        if not reply.startswith(b"250"):
            raise RuntimeError(f"big message refused: {reply!r}")
        size = (qp.dir / "queue" / "1.dat").stat().st_size
        print(f"big_message_mb {megabytes}")
        print(f"big_message_peak_rss_mb {qp.status('VmHWM') / 1024:.1f}")
        print(f"big_message_seconds {seconds:.1f}")
        print(f"big_message_spool_file_mb {size / 1048576:.1f}")


def held_connections(count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count * 2 + 100)), hard))
    with QuickPost(MaxConnections=count) as qp:
        idle_rss = qp.status("VmRSS")
        sockets = []
        greeted = 0
        try:
            for _ in range(count):
                s = socket.create_connection(("127.0.0.1", qp.port), timeout=30)
                sockets.append(s)
            for s in sockets:
                if s.recv(64).startswith(b"220"):
                    greeted += 1
            rss = qp.status("VmRSS")
            threads = qp.status("Threads")
        finally:
            for s in sockets:
                s.close()
        print(f"held_connections {count}")
        print(f"held_connections_greeted {greeted}")
        print(f"held_connections_rss_mb {rss / 1024:.1f}")
        print(f"held_connections_idle_rss_mb {idle_rss / 1024:.1f}")
        print(f"held_connections_threads {threads}")
    with QuickPost(MaxConnections=count) as qp:
        sockets = []
        busy = 0
        began = time.monotonic()
        try:
            for _ in range(2 * count):
                sockets.append(socket.create_connection(("127.0.0.1", qp.port), timeout=30))
            for s in sockets:
                busy += s.recv(64).startswith(b"421")
            seconds = time.monotonic() - began
        finally:
            for s in sockets:
                s.close()
        print(f"over_cap_connections {2 * count}")
        print(f"over_cap_refused_421 {busy}")
        print(f"over_cap_seconds {seconds:.2f}")


def many_domains(count):
    with QuickPost() as qp:
        with socket.create_connection(("127.0.0.1", qp.port), timeout=600) as s:
            reader = s.makefile("rb")
            reader.readline()
            commands = [b"HELO bench", b"MAIL FROM:<from@origin.example>"]
            commands += [b"RCPT TO:<r@d%d.example>" % i for i in range(count)]
            s.sendall(b"".join(c + b"\r\n" for c in commands) + b"DATA\r\n")
            for _ in range(len(commands) + 1):
                reader.readline()
            began = time.monotonic()
            s.sendall(b"Subject: many\r\n\r\nbody\r\n.\r\n")
            reply = reader.readline()
            seconds = time.monotonic() - began
        print(f"many_domains {count}")
        print(f"many_domains_reply {reply[:3].decode()}")
        print(f"many_domains_seconds {seconds:.2f}")
        print(f"many_domains_spool_files {qp.spooled()}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--only", choices=["throughput", "memory", "connections", "domains"])
    parser.add_argument("--messages", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--baseline", help="another quickPost binary measured in the same rounds")
    parser.add_argument("--megabytes", type=int, default=200)
    parser.add_argument("--connections", type=int, default=1000)
    parser.add_argument("--domains", type=int, default=1000)
    args = parser.parse_args()
    if not BINARY.exists():
        sys.exit(f"build the program first: {BINARY} is missing")
    with removals_held_back():
        measure(args)


def measure(args):
    if args.only in (None, "throughput"):
        throughput(args.messages, 5120, args.rounds, args.baseline)
    if args.only in (None, "memory"):
        big_message(args.megabytes)
    if args.only in (None, "connections"):
        held_connections(args.connections)
    if args.only in (None, "domains"):
        many_domains(args.domains)


if __name__ == "__main__":
    main()
