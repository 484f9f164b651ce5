"""SMTP smuggling end to end: a client hides a second transaction behind a
message end that is not CR LF "." CR LF, or slips NUL bytes into a message.
dnsmasq on 127.0.40.1 points uno.test at an aiosmtpd exchanger on 127.0.40.2.
Loopback addresses of this file: 127.0.40.x."""
import unittest

from harness import Relay
from peers import Dns, Exchanger, wait_until
from reception_support import Raw

DNS = "127.0.40.1"
MX = "127.0.40.2"

SMUGGLED = (b"MAIL FROM:<evil@evil.test>\r\nRCPT TO:<victim@uno.test>\r\nDATA\r\n"
            b"From: boss@uno.test\r\n\r\nsmuggled\r\n.\r\n")


class SmugglingTest(unittest.TestCase):
    def setUp(self):
        self.dns = Dns(DNS, {"uno.test": [(10, MX)]})
        self.addCleanup(self.dns.stop)
        self.mx = Exchanger(MX)
        self.addCleanup(self.mx.stop)
        self.relay = Relay({"DNSDetection": 1, "DNSServers": DNS, "UseLog": 1, "MaxRetrys": 1, "Timeout": 5})
        self.addCleanup(self.relay.cleanup)
        self.relay.start()

    def open_data(self, client):
        self.assertTrue(client.line().startswith(b"220"))
        for command in (b"HELO client.test", b"MAIL FROM:<alice@remite.test>", b"RCPT TO:<bob@uno.test>"):
            self.assertTrue(client.cmd(command).startswith(b"250"))
        self.assertTrue(client.cmd(b"DATA").startswith(b"354"))

    def test_a_false_end_keeps_the_second_transaction_inside_the_message(self):
        for false_end in (b"\n.\n", b"\r\n.\n", b"\n.\r\n"):
            with self.subTest(false_end=false_end):
                before = len(self.mx.envelopes)
                with Raw(self.relay.port) as client:
                    self.open_data(client)
                    client.send(b"From: alice@remite.test\r\nSubject: hi\r\n\r\nbody" + false_end + SMUGGLED)
                    # The smuggled "." ended the one real message; nothing else was answered.
                    self.assertEqual(client.line(), b"250 Ok\r\n")
                    self.assertEqual(client.cmd(b"QUIT"), b"221 Signing Off\r\n")
                wait_until(lambda: len(self.mx.envelopes) == before + 1, 30, what="the one delivery")
                sender, recipients, content = self.mx.envelopes[-1]
                self.assertEqual((sender, recipients), ("alice@remite.test", ["bob@uno.test"]))
                # The would-be commands arrived as text of Bob's message, bare LF now CR LF.
                self.assertIn(b"body\r\n.\r\nMAIL FROM:<evil@evil.test>\r\n", content)
                self.assertIn(b"\r\nsmuggled\r\n", content)
        self.assertEqual(len(self.mx.envelopes), 3)
        self.assertEqual(sum("MAIL FROM <evil@evil.test>" in line for line in self.relay.log_lines()), 0)

    def test_nul_in_a_message_is_refused_and_nothing_is_spooled(self):
        with Raw(self.relay.port) as client:
            self.open_data(client)
            client.send(b"Subject: nul\r\n\r\nbefore\x00after\r\n.\r\n")
            self.assertEqual(client.line(), b"554 Transaction failed: NUL character in message\r\n")
            # The connection goes on with a fresh transaction.
            self.assertEqual(client.cmd(b"MAIL FROM:<alice@remite.test>"), b"250 alice@remite.test Address Okay\r\n")
            self.assertEqual(client.cmd(b"QUIT"), b"221 Signing Off\r\n")
        wait_until(lambda: "Mensaje rechazado: contiene caracteres NUL" in self.relay.log_lines(), 10,
                   what="the refusal's log line")
        self.assertEqual([f for f in self.relay.queue_files() if f.endswith(".dat")], [])
        self.assertEqual(self.mx.envelopes, [])


if __name__ == "__main__":
    unittest.main()
