"""10,000 spool files left in the queue: how long the start-up takes them over,
how much memory the relay holds while they wait for slots, and how many
deliveries run at once (MaxThreads 3). The exchanger on 127.0.9.5:25 holds each
connection 200 ms before its greeting, so files keep waiting while we measure.
Prints one figure per line."""
import os
import pathlib
import socket
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "e2e"))

from harness import Relay  # noqa: E402
from peers import wait_until  # noqa: E402

EXCHANGER = "127.0.9.5"
FILES = 10000
MAX_THREADS = 3
MEASURE_SECONDS = 10
SPOOL = (b"## quickPost Server Mail File (Type 1.01) ##\r\n1\r\nbob@127.0.9.5\r\nOriginal\r\n"
         b"Received: from localhost ([127.0.0.1]) by \r\n"
         b"          localhost (quickPost v0.9.77c) \r\n"
         b"          with SMTP id ABCDEFGH; Tue, 5 Mar 2024 09:05:03 +0100\r\n"
         b"From: alice@example.com\r\nSubject: waiting\r\n\r\nbody\r\n.\r\n\r\n")


class CountingExchanger:
    def __init__(self, address):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, 25))
        self.sock.listen(64)
        self.sock.settimeout(0.2)
        self.lock = threading.Lock()
        self.now = self.most = self.delivered = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with self.lock:
            self.now += 1
            self.most = max(self.most, self.now)
        counted = True
        try:
            conn.settimeout(10)
            time.sleep(0.2)
            conn.sendall(b"220 slow\r\n")
            data = b""
            in_data = False
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
                while b"\r\n" in data:
                    line, data = data.split(b"\r\n", 1)
                    if in_data:
                        if line == b".":
                            in_data = False
                            # The delivery ends for the relay once it reads this 250: count it
                            # off before sending, so the next accept cannot overlap it.
                            with self.lock:
                                self.delivered += 1
                                self.now -= 1
                                counted = False
                            conn.sendall(b"250 ok\r\n")
                    elif line.upper().startswith(b"DATA"):
                        in_data = True
                        conn.sendall(b"354 go\r\n")
                    elif line.upper().startswith(b"QUIT"):
                        conn.sendall(b"221 bye\r\n")
                    else:
                        conn.sendall(b"250 ok\r\n")
        except OSError:
            pass
        finally:
            conn.close()
            if counted:
                with self.lock:
                    self.now -= 1

    def stop(self):
        self.stopping.set()
        self.sock.close()
        self.thread.join(timeout=5)


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def main():
    exchanger = CountingExchanger(EXCHANGER)
    relay = Relay({"DNSDetection": 1, "DNSServers": "127.0.9.1", "MaxThreads": MAX_THREADS, "MaxRetrys": 1,
                   "NoReturnMessages": 1})
    try:
        queue = relay.dir / "queue"
        queue.mkdir()
        # Left-over names above the new numbers, so the take-over shows in the listing.
        for i in range(1, FILES + 1):
            (queue / f"{FILES * 2 + i}.dat").write_bytes(SPOOL)
        began = time.monotonic()
        relay.start(wait=False)
        pid = relay.process.pid

        def taken_over():
            for name in os.listdir(queue):
                if name.endswith(".ren") or int(name.split(".")[0]) > FILES:
                    return False
            return True

        wait_until(taken_over, 60, 0.02, "the take-over")
        print(f"recovery_takeover_s {time.monotonic() - began:.2f}")
        peak_rss = threads = 0
        end = time.monotonic() + MEASURE_SECONDS
        while time.monotonic() < end:
            peak_rss = max(peak_rss, status(pid, "VmRSS"))
            threads = max(threads, status(pid, "Threads"))
            time.sleep(0.25)
        waiting = sum(1 for n in os.listdir(queue) if n.endswith(".dat"))
        print(f"recovery_peak_rss_mb {peak_rss / 1024:.1f}")
        print(f"recovery_max_threads_in_process {threads}")
        print(f"recovery_max_concurrent_deliveries {exchanger.most}")
        print(f"recovery_delivered_in_{MEASURE_SECONDS}s {exchanger.delivered}")
        print(f"recovery_files_still_waiting {waiting}")
    finally:
        relay.cleanup()
        exchanger.stop()


if __name__ == "__main__":
    main()
