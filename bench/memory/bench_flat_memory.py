#!/usr/bin/python3
"""Resident memory of the relay over a long run: N small messages (100,000 by
default) received over a few sessions and spooled, with the log file on and
the window's log view (offscreen) taking four lines a message. No DNS server
is set, so each file is refused for delivery at once (two more log lines) and
stays in the queue: the figures are the log's and the spooling's, not those of
a queue of waiting deliveries, which the spam throttle would make grow. Prints
the resident memory after every tenth of the messages, one figure per line,
then the growth from the first tenth to the end per 10,000 messages. The
relay runs on 127.0.0.1; every process started here is stopped and its
directory removed."""
import argparse
import pathlib
import smtplib
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "e2e"))
sys.path.insert(0, str(HERE))

from harness import Relay, wait_until  # noqa: E402

SESSIONS = 4


def rss_mb(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise KeyError("VmRSS")


def send(port, count, sent, lock):
    body = b"From: alice@remite.test\r\nTo: bob@sink.test\r\nSubject: flat\r\n\r\n" + b"x" * 1000 + b"\r\n"
    done = 0
    while done < count:
        with smtplib.SMTP("127.0.0.1", port, timeout=60) as client:
            # A few hundred messages per session, as a busy mail program sends them.
            for _ in range(min(500, count - done)):
                client.sendmail("alice@remite.test", ["bob@sink.test"], body)
                done += 1
                with lock:
                    sent[0] += 1


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--messages", type=int, default=100000)
    args = parser.parse_args()
    total = args.messages
    settings = {"DNSDetection": 1, "DNSServers": "", "UseLog": 1}
    with Relay(settings) as relay:
        relay.start()
        pid = relay.process.pid
        sent, lock = [0], threading.Lock()
        share = [total // SESSIONS + (1 if i < total % SESSIONS else 0) for i in range(SESSIONS)]
        senders = [threading.Thread(target=send, args=(relay.port, n, sent, lock), daemon=True) for n in share]
        began = time.monotonic()
        for t in senders:
            t.start()
        figures = []
        step = max(1, total // 10)
        for mark in range(step, total + 1, step):
            wait_until(lambda: sent[0] >= mark or not any(t.is_alive() for t in senders),
                       3600, 0.05, f"{mark} messages sent")
            figures.append((mark, rss_mb(pid)))
            print(f"rss_mb_after_{mark}_messages {figures[-1][1]:.1f}", flush=True)
        for t in senders:
            t.join()
        seconds = time.monotonic() - began
        print(f"messages_accepted {sent[0]}")
        print(f"seconds {seconds:.1f}")
        first_mark, first_rss = figures[0]
        last_mark, last_rss = figures[-1]
        per_10k = (last_rss - first_rss) / max(1, last_mark - first_mark) * 10000
        print(f"rss_growth_mb_per_10000_messages {per_10k:.2f}")


if __name__ == "__main__":
    main()
