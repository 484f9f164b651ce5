"""One address form end to end: dotted quads with leading zeros mean decimal
everywhere. The DNS server is configured as 127.000.043.001 (octal would be
127.0.35.1), dnsmasq there names exchangers 127.0.43.010 and 127.0.43.009
(octal 8, and not an address at all), and a recipient's domain is
127.0.43.010. aiosmtpd exchangers listen on 127.0.43.10 and 127.0.43.9; one on
127.0.43.8 would catch an octal reading. Loopback addresses of this file: 127.0.43.x."""
import smtplib
import unittest

from harness import Relay
from peers import Dns, Exchanger, wait_until

DNS = "127.0.43.1"
TEN = "127.0.43.10"
NINE = "127.0.43.9"
EIGHT = "127.0.43.8"

MX = {"diez.test": [(10, "127.0.43.010")], "nueve.test": [(10, "127.0.43.009")]}


class OctalTest(unittest.TestCase):
    def setUp(self):
        self.dns = Dns(DNS, MX)
        self.addCleanup(self.dns.stop)
        self.exchangers = {}
        for address in (TEN, NINE, EIGHT):
            self.exchangers[address] = Exchanger(address)
            self.addCleanup(self.exchangers[address].stop)
        self.relay = Relay({"DNSDetection": 1, "DNSServers": "127.000.043.001", "UseLog": 1, "MaxRetrys": 1,
                            "Timeout": 5})
        self.addCleanup(self.relay.cleanup)
        self.relay.start()

    def test_leading_zeros_are_decimal(self):
        recipients = ["ana@diez.test", "bob@nueve.test", "eve@127.0.43.010"]
        with smtplib.SMTP("127.0.0.1", self.relay.port, timeout=30) as client:
            for to in recipients:
                client.sendmail("alice@remite.test", [to],
                                b"From: alice@remite.test\r\nTo: " + to.encode() + b"\r\nSubject: zeros\r\n\r\nhi\r\n")
        wait_until(lambda: len(self.exchangers[TEN].envelopes) == 2 and self.exchangers[NINE].envelopes, 60,
                   what="three deliveries")
        got = lambda address: sorted(r for _, rs, _ in self.exchangers[address].envelopes for r in rs)
        self.assertEqual(got(TEN), ["ana@diez.test", "eve@127.0.43.010"])
        self.assertEqual(got(NINE), ["bob@nueve.test"])
        self.assertEqual(got(EIGHT), [])


if __name__ == "__main__":
    unittest.main()
