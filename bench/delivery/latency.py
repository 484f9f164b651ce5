"""Latency from the 250 reply to the final "." until the exchanger has the whole
message, one message at a time, exchanger's MX already cached: quickPost and a
private Postfix side by side, relaying to the same aiosmtpd sink. Prints one
figure per line (milliseconds). Loopback addresses: 127.0.9.x."""
import pathlib
import smtplib
import statistics
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "e2e"))
sys.path.insert(0, str(HERE.parent))

from harness import Relay  # noqa: E402
from peers import Dns, Exchanger, wait_until  # noqa: E402
from postfix_peer import PostfixPeer, install  # noqa: E402

DNS = "127.0.9.1"
SINK = "127.0.9.2"
POSTFIX = "127.0.9.3"
ROUNDS = 60
MESSAGE = (b"From: alice@remite.test\r\nTo: bob@sink.test\r\nSubject: latency\r\n\r\n"
           + b"A line of an ordinary message body, short enough.\r\n" * 40)


def measure(sink, host, port, rounds):
    samples = []
    with smtplib.SMTP(host, port, timeout=30) as client:
        for i in range(rounds + 1):
            before = len(sink.handler.received_at)
            client.sendmail("alice@remite.test", ["bob@sink.test"], MESSAGE)
            accepted = time.monotonic()
            wait_until(lambda: len(sink.handler.received_at) > before, 30, 0.0005, "the sink")
            if i > 0:  # the first message fills the MX cache
                samples.append((sink.handler.received_at[before] - accepted) * 1000)
    return samples


def report(name, samples):
    samples.sort()
    print(f"{name}_latency_median_ms {statistics.median(samples):.2f}")
    print(f"{name}_latency_p90_ms {samples[int(len(samples) * 0.9)]:.2f}")


def main():
    install()
    with Dns(DNS, {"sink.test": [(10, SINK)]}), Exchanger(SINK) as sink:
        with Relay({"DNSDetection": 1, "DNSServers": DNS, "MaxThreads": 3}) as relay:
            relay.start()
            report("quickpost", measure(sink, "127.0.0.1", relay.port, ROUNDS))
        with PostfixPeer(POSTFIX, 25, relay_to=SINK):
            report("postfix", measure(sink, POSTFIX, 25, ROUNDS))


if __name__ == "__main__":
    main()
