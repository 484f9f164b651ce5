"""What MTA-STS costs a delivery: latency from the 250 reply to the final "."
until the exchanger has the whole message, one message at a time, MX cached,
to one exchanger with a certificate of a private CA (given through
SSL_CERT_FILE): a domain without an _mta-sts record, a domain whose enforce
policy is cached (one TXT query per message), and the same domain with a new
policy id before every message (TXT query, A query and an HTTPS fetch each
time). Prints one figure per line (milliseconds). Loopback addresses: 127.0.9.2x."""
import pathlib
import shutil
import smtplib
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "e2e"))
sys.path.insert(0, str(HERE))

from latency import report  # noqa: E402
from peers import RecordDns, wait_until  # noqa: E402
from test_deliverability import Peer, TrustingRelay, server_context  # noqa: E402
from test_verified_tls import PolicyServer, make_ca, make_leaf, txt  # noqa: E402

DNS = "127.0.9.21"
SINK = "127.0.9.22"
POLICY = "127.0.9.23"
ROUNDS = 40
MESSAGE = (b"From: alice@remite.test\r\nSubject: latency\r\n\r\n"
           + b"A line of an ordinary message body, short enough.\r\n" * 40)


def address(text):
    return bytes(map(int, text.split(".")))


def measure(sink, port, recipient, rounds, before_each=lambda i: None):
    samples = []
    with smtplib.SMTP("127.0.0.1", port, timeout=30) as client:
        for i in range(rounds + 1):
            before_each(i)
            count = len(sink.handler.received_at)
            client.sendmail("alice@remite.test", [recipient], MESSAGE)
            accepted = time.monotonic()
            wait_until(lambda: len(sink.handler.received_at) > count, 30, 0.0005, "the sink")
            if i > 0:  # the first message fills the MX cache (and the policy cache)
                samples.append((sink.handler.received_at[count] - accepted) * 1000)
    return samples


def main():
    folder = pathlib.Path(tempfile.mkdtemp(prefix="qp-sts-bench-"))
    try:
        ca = make_ca(folder)
        mx_cert = make_leaf(folder, ["mx.sts.test"], ca)
        policy_cert = make_leaf(folder, ["mta-sts.sts.test"], ca)
        records = {"sts.test": [(15, b"10 mx.sts.test")], "plain.test": [(15, b"10 mx.sts.test")],
                   "mx.sts.test": [(1, address(SINK))], "mta-sts.sts.test": [(1, address(POLICY))],
                   "_mta-sts.sts.test": [(16, txt(b"v=STSv1; id=1;"))]}
        policy = b"version: STSv1\nmode: enforce\nmx: mx.sts.test\nmax_age: 86400\n"
        dns = RecordDns(DNS, records)
        web = PolicyServer(POLICY, *policy_cert, {"sts.test": policy})
        sink = Peer(SINK, tls=server_context(*mx_cert))
        try:
            settings = {"DNSDetection": 1, "DNSServers": DNS, "MaxThreads": 3}
            with TrustingRelay(settings, ca_file=ca[0]) as relay:
                relay.start()
                report("quickpost_no_mta_sts", measure(sink, relay.port, "bob@plain.test", ROUNDS))
                report("quickpost_mta_sts_cached", measure(sink, relay.port, "bob@sts.test", ROUNDS))

                def new_id(i):
                    dns.records[b"_mta-sts.sts.test"] = [(16, txt(b"v=STSv1; id=f%d;" % i))]

                report("quickpost_mta_sts_fetch", measure(sink, relay.port, "bob@sts.test", ROUNDS, new_id))
                print(f"policy_fetches {len(web.requests)}")
        finally:
            sink.stop()
            web.stop()
            dns.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
