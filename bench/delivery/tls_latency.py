"""What STARTTLS costs a delivery: latency from the 250 reply to the final "."
until the exchanger has the whole message, one message at a time, MX cached,
with TLSMode=opportunistic (a new TLS handshake per connection) and with
TLSMode=off, to the same aiosmtpd exchanger offering STARTTLS with a
certificate made here. Prints one figure per line (milliseconds).
Loopback addresses: 127.0.9.1x."""
import pathlib
import shutil
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "e2e"))
sys.path.insert(0, str(HERE))

from harness import Relay  # noqa: E402
from latency import ROUNDS, measure, report  # noqa: E402
from peers import Dns  # noqa: E402
from test_deliverability import Peer, make_certificate, server_context  # noqa: E402

DNS = "127.0.9.11"
SINK = "127.0.9.12"


def main():
    folder = pathlib.Path(tempfile.mkdtemp(prefix="qp-tls-bench-"))
    try:
        context = server_context(*make_certificate(folder, SINK))
        with Dns(DNS, {"sink.test": [(10, SINK)]}):
            sink = Peer(SINK, tls=context)
            try:
                for mode in ("opportunistic", "off"):
                    with Relay({"DNSDetection": 1, "DNSServers": DNS, "MaxThreads": 3, "TLSMode": mode}) as relay:
                        relay.start()
                        report(f"quickpost_tls_{mode}", measure(sink, "127.0.0.1", relay.port, ROUNDS))
            finally:
                sink.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
