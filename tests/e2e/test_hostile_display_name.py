"""Recipients with a display name, end to end: "RCPT TO:Ana <a3@x.test>" and
'RCPT TO:"x@y" <a@b.test>' reach the exchangers of x.test and b.test as the
bare addresses. dnsmasq on 127.0.44.1, aiosmtpd exchangers on 127.0.44.2
(x.test) and 127.0.44.3 (b.test). Loopback addresses of this file: 127.0.44.x."""
import unittest

from harness import Relay
from peers import Dns, Exchanger, wait_until
from reception_support import Raw

DNS = "127.0.44.1"
X = "127.0.44.2"
B = "127.0.44.3"


class DisplayNameTest(unittest.TestCase):
    def setUp(self):
        self.dns = Dns(DNS, {"x.test": [(10, X)], "b.test": [(10, B)]})
        self.addCleanup(self.dns.stop)
        self.x = Exchanger(X)
        self.addCleanup(self.x.stop)
        self.b = Exchanger(B)
        self.addCleanup(self.b.stop)
        self.relay = Relay({"DNSDetection": 1, "DNSServers": DNS, "UseLog": 1, "MaxRetrys": 1, "Timeout": 5})
        self.addCleanup(self.relay.cleanup)
        self.relay.start()

    def test_the_address_part_is_the_envelope(self):
        with Raw(self.relay.port) as client:
            self.assertTrue(client.line().startswith(b"220"))
            client.cmd(b"HELO client.test")
            client.cmd(b"MAIL FROM:<alice@remite.test>")
            # The reply keeps the text form the client sent.
            self.assertEqual(client.cmd(b"RCPT TO:Ana <a3@x.test>"), b"250 Ana <a3@x.test> Address Okay\r\n")
            self.assertEqual(client.cmd(b'RCPT TO:"x@y" <a@b.test>'), b'250 "x@y" <a@b.test> Address Okay\r\n')
            self.assertTrue(client.cmd(b"DATA").startswith(b"354"))
            client.send(b"From: alice@remite.test\r\nSubject: names\r\n\r\nhi\r\n.\r\n")
            self.assertEqual(client.line(), b"250 Ok\r\n")
            client.cmd(b"QUIT")
        wait_until(lambda: self.x.envelopes and self.b.envelopes, 30, what="both deliveries")
        self.assertEqual(self.x.envelopes[0][1], ["a3@x.test"])
        self.assertEqual(self.b.envelopes[0][1], ["a@b.test"])
        lines = self.relay.log_lines()
        self.assertIn("Resolviendo dominio MX de x.test", [l.split("] ", 1)[-1] for l in lines])


if __name__ == "__main__":
    unittest.main()
