#!/usr/bin/python3
"""The orderly end's settings writes: a relay whose settings file holds N stale
MX cache entries ends by itself (CloseWhenIdle, one second), purging them and
saving the window state. Prints the whole run's seconds for N = 0, 500 and
4,000 and the extra time the entries cost (one figure per line). Run inside a
network namespace of its own; every relay started here is stopped."""
import sys
import pathlib
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "e2e"))

from harness import Relay  # noqa: E402


def run(entries):
    extra = b"[DNS_DynamicCache]\r\n" + b"".join(
        b"domain%d.example=01/01/20#mx.domain%d.example\r\n" % (i, i) for i in range(entries))
    with Relay({"CloseWhenIdle": 1, "SecondsForIdle": 1, "LastCachePurge": "01/01/20"},
               settings_extra=extra) as relay:
        began = time.monotonic()
        relay.start()
        relay.wait_exit(120)
        seconds = time.monotonic() - began
        left = relay.settings_text().count("mx.domain")
    return seconds, left


def main():
    base, _ = run(0)
    print(f"purge_0_entries_run_seconds {base:.2f}")
    for n in (500, 4000):
        seconds, left = run(n)
        print(f"purge_{n}_entries_run_seconds {seconds:.2f}")
        print(f"purge_{n}_entries_extra_seconds {seconds - base:.2f}")
        print(f"purge_{n}_entries_left {left}")


if __name__ == "__main__":
    main()
