"""The connection to an exchanger, end to end, in a private network namespace:
an exchanger name with a blackholed IPv6 address and a working IPv4 one (Happy
Eyeballs), known only to the DNS server the user set; an MX answer too long for
a datagram (dnsmasq cuts it and sets TC, TCP gets it whole); a cached exchanger
list whose every exchanger failed. dnsmasq on 127.0.62.1, aiosmtpd exchangers on
127.0.62.2 (the good one) and 127.0.62.3 (the senders' domain, for notices).
The blackhole: fd00:bad::99 behind a veth interface, with a static neighbour
entry, so that connection requests leave and nothing ever answers.
Loopback addresses of this file: 127.0.62.x."""
import smtplib
import subprocess
import time
import unittest

from harness import Relay, enter_private_network
from peers import Dns, Exchanger, wait_until

DNS = "127.0.62.1"
GOOD = "127.0.62.2"
SENDERS = "127.0.62.3"
DEAD = "127.0.62.50"        # nothing listens: refused at once
BLACKHOLE = "fd00:bad::99"
LINK = "qp-connect"

# dnsmasq answers in the reverse of this order: the best exchanger comes last,
# so that the cut UDP answer (17 records) lacks it.
MANY = [(5, GOOD)] + [(10 + i, f"127.0.62.{100 + i}") for i in range(29)]
MX = {"he.test": [(10, "mx.he.test")],
      "many.test": MANY,
      "stale.test": [(10, GOOD)],
      "remite.test": [(10, SENDERS)]}
HOSTS = {"mx.he.test": [GOOD, BLACKHOLE]}

_problem = None


def setUpModule():
    global _problem
    _problem = enter_private_network("127.0.62.9", LINK)
    if _problem:
        return
    for command in (["ip", "-6", "addr", "add", "fd00:bad::1/64", "dev", LINK, "nodad"],
                    ["ip", "-6", "neigh", "add", BLACKHOLE, "lladdr", "02:00:00:00:00:99", "dev", LINK]):
        done = subprocess.run(command, capture_output=True, timeout=20)
        if done.returncode != 0:
            _problem = f"{' '.join(command)}: {done.stderr.decode(errors='replace')}"
            return


def message(to):
    return (b"From: alice@remite.test\r\nTo: " + to.encode() + b"\r\nSubject: connect\r\n\r\nhello\r\n")


class ConnectTest(unittest.TestCase):
    def setUp(self):
        if _problem:
            self.skipTest(_problem)
        self.dns = Dns(DNS, MX, HOSTS)
        self.addCleanup(self.dns.stop)
        self.good = Exchanger(GOOD)
        self.addCleanup(self.good.stop)
        self.senders = Exchanger(SENDERS)
        self.addCleanup(self.senders.stop)

    def relay(self, extra=b""):
        relay = Relay({"DNSDetection": 1, "DNSServers": DNS, "UseLog": 1, "MaxRetrys": 1, "Timeout": 6,
                       "RetryLater": 0}, settings_extra=extra)
        self.addCleanup(relay.cleanup)
        return relay.start()

    def send(self, relay, to):
        with smtplib.SMTP("127.0.0.1", relay.port, timeout=30) as client:
            client.sendmail("alice@remite.test", [to], message(to))

    def test_blackholed_ipv6_address_costs_a_quarter_second_not_the_timeout(self):
        relay = self.relay()
        began = time.monotonic()
        self.send(relay, "ann@he.test")
        wait_until(lambda: self.good.envelopes, 30, what="the delivery over IPv4")
        seconds = self.good.handler.received_at[0] - began
        print(f"\nblackholed IPv6 + working IPv4: delivered in {seconds:.3f} s (Timeout 6 s)")
        # Waiting for the IPv6 attempt to time out would take the whole Timeout.
        self.assertLess(seconds, 3.0)
        wait_until(lambda: any(line.endswith("Mensaje enviado correctamente") for line in relay.log_lines()), 10,
                   what="the delivered line")
        lines = relay.log_lines()
        self.assertIn(f"[1] [{BLACKHOLE}] no ha respondido a tiempo; se usa {GOOD}", lines)
        self.assertIn("[1] Conectando con mx.he.test", lines)

    def test_cut_mx_answer_is_asked_again_over_tcp(self):
        relay = self.relay()
        self.send(relay, "ann@many.test")
        wait_until(lambda: self.good.envelopes, 30, what="the delivery to the preference-5 exchanger")
        wait_until(lambda: any(line.endswith("Mensaje enviado correctamente") for line in relay.log_lines()), 10,
                   what="the delivered line")
        connecting = [line for line in relay.log_lines() if "Conectando con" in line]
        self.assertEqual(connecting, [f"[1] Conectando con {GOOD}"])
        cached = [line for line in relay.settings_text().split("\r\n") if line.lower().startswith("many.test=")]
        self.assertEqual(len(cached), 1)
        exchangers = cached[0].split("#")[1:]
        self.assertEqual(len(exchangers), 30)
        self.assertEqual(exchangers[0], GOOD)
        self.assertEqual(exchangers[-1], "127.0.62.128")

    def test_cached_list_that_failed_is_forgotten(self):
        today = time.strftime("%Y-%m-%d")
        relay = self.relay(f"[DNS_DynamicCache]\r\nstale.test={today}#{DEAD}\r\n".encode())
        self.send(relay, "ann@stale.test")
        wait_until(lambda: self.senders.envelopes, 30, what="the notice after the cached exchanger refused")
        self.assertNotIn("stale.test=", relay.settings_text())
        self.assertIn(f"[1] Conectando con {DEAD}", relay.log_lines())
        self.send(relay, "ann@stale.test")
        wait_until(lambda: self.good.envelopes, 30, what="the delivery after a fresh lookup")
        self.assertIn("[3] Resolviendo dominio MX de stale.test", relay.log_lines())


if __name__ == "__main__":
    unittest.main()
