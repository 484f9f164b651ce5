"""A private Postfix instance as the benchmarks' comparison peer (the shared
helper of the end-to-end tests, tests/e2e/postfix.py), listening on one
loopback address:port only. Two modes:
- hold (relay_to=None): every accepted message is put on hold in its own
  durable queue file and nothing is ever delivered;
- relay (relay_to=address): every message goes to that exchanger on port 25,
  as with an MX already cached: no DNS at all."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from postfix import POSTFIX, SMTP_SOURCE, Instance, install  # noqa: E402,F401


class PostfixPeer(Instance):
    """relay_to=None holds every message, relay_to=exchanger relays every message to exchanger:25."""

    def __init__(self, address, port=25, relay_to=None):
        super().__init__(address, port, relay_to=relay_to, hold=relay_to is None)
