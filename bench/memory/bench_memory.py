#!/usr/bin/python3
"""Peak resident memory of the relay while it delivers (also DKIM-signed, with
an RSA 2048 key), and while it returns to its sender, messages of 10, 100 and
200 MB (one figure per line, in MB), next to the figure for receiving the
largest one. Each run starts a fresh relay on
a spool file already in its queue, so the peak belongs to that work alone.
Loopback addresses 127.0.31.x; every process started here is stopped."""
import argparse
import pathlib
import socket
import subprocess
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "e2e"))

from harness import Relay, wait_until  # noqa: E402
from peers import Dns  # noqa: E402

DNS = "127.0.31.1"
SINK = "127.0.31.2"
MAGIC = b"## quickPost Server Mail File (Type 1.01) ##"


class DiscardSink:
    """An exchanger that reads each message to its end mark and forgets it;
    recipients in refused.test get 550. Counts the messages it accepted."""

    def __init__(self, address):
        self.accepted = []
        self.sock = socket.create_server((address, 25), reuse_port=False)
        self.sock.settimeout(0.2)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            reader = conn.makefile("rb", buffering=1 << 20)
            conn.sendall(b"220 sink\r\n")
            rcpts = []
            while not self.stopping.is_set():
                line = reader.readline()
                if not line:
                    return
                verb = line[:4].upper()
                if verb == b"RCPT":
                    refused = b"refused.test" in line.lower()
                    conn.sendall(b"550 no such user\r\n" if refused else b"250 ok\r\n")
                    rcpts.append(line)
                elif verb == b"DATA":
                    conn.sendall(b"354 go\r\n")
                    size = 0
                    for body in reader:
                        if body == b".\r\n":
                            break
                        size += len(body)
                    self.accepted.append(size)
                    conn.sendall(b"250 ok\r\n")
                elif verb == b"QUIT":
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"250 ok\r\n")

    def stop(self):
        self.stopping.set()
        self.sock.close()
        self.thread.join(timeout=5)


def write_spool(path, megabytes, recipient):
    line = b"." + b"x" * 75 + b"\r\n"  # every line dot-stuffed, as spooled
    chunk = line * 13797               # about 1 MiB
    with open(path, "wb") as f:
        f.write(MAGIC + b"\r\n1\r\n" + recipient + b"\r\nOriginal\r\n")
        f.write(b"From: alice@remite.test\r\nTo: " + recipient + b"\r\nSubject: big\r\n\r\n")
        for _ in range(megabytes):
            f.write(chunk)
        f.write(b".\r\n\r\n")


def peak_mb(relay):
    for line in pathlib.Path(f"/proc/{relay.process.pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    raise KeyError("VmHWM")


def run(sink, megabytes, recipient, timeout, signed=False):
    settings = {"DNSDetection": 1, "DNSServers": DNS, "MaxThreads": 1, "Timeout": 30}
    if signed:
        settings.update({"DKIMDomains": "remite.test", "DKIMSelector": "bench", "DKIMKeyFile": "dkim.pem"})
    with Relay(settings) as relay:
        if signed:
            subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                            "-out", str(relay.dir / "dkim.pem")], check=True, capture_output=True)
            (relay.dir / "dkim.pem").chmod(0o600)
        queue = relay.dir / "queue"
        queue.mkdir(exist_ok=True)
        write_spool(queue / "1.dat", megabytes, recipient)
        before = len(sink.accepted)
        began = time.monotonic()
        relay.start()
        wait_until(lambda: len(sink.accepted) > before and not any(queue.glob("*.dat")),
                   timeout, 0.1, "the message at the sink")
        seconds = time.monotonic() - began
        return peak_mb(relay), seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--sizes", default="10,100,200")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    with Dns(DNS, {"sink.test": [(10, SINK)], "refused.test": [(10, SINK)], "remite.test": [(10, SINK)]}):
        sink = DiscardSink(SINK)
        try:
            for mb in sizes:
                peak, seconds = run(sink, mb, b"bob@sink.test", 600)
                print(f"delivery_{mb}mb_peak_rss_mb {peak:.1f}")
                print(f"delivery_{mb}mb_seconds {seconds:.1f}")
                peak, seconds = run(sink, mb, b"bob@sink.test", 600, signed=True)
                print(f"signed_delivery_{mb}mb_peak_rss_mb {peak:.1f}")
                print(f"signed_delivery_{mb}mb_seconds {seconds:.1f}")
                peak, seconds = run(sink, mb, b"bob@refused.test", 900)
                print(f"return_{mb}mb_peak_rss_mb {peak:.1f}")
                print(f"return_{mb}mb_seconds {seconds:.1f}")
        finally:
            sink.stop()
    # The reception figure beside them, from the reception benchmark.
    subprocess.run([sys.executable, str(HERE.parent / "reception" / "bench_reception.py"),
                    "--only", "memory", "--megabytes", str(max(sizes))], check=True)


if __name__ == "__main__":
    main()
