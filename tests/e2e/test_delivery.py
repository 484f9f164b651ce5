"""Delivery end to end: smtplib hands the real relay a message for two domains;
dnsmasq on 127.0.6.1 serves their MX records (dotted quads of other loopback
addresses); two aiosmtpd exchangers on port 25 of 127.0.6.2 and 127.0.6.3
receive it. Loopback addresses of this file: 127.0.6.x."""
import email
import re
import smtplib
import unittest

from harness import Relay
from peers import Dns, Exchanger, wait_until

DNS = "127.0.6.1"
MX_ONE = "127.0.6.2"
MX_TWO = "127.0.6.3"

RECEIVED = re.compile(
    rb"^Received: from localhost \(\[127\.0\.0\.1\]\) by \r\n"
    rb"          localhost \(quickPost v0\.9\.77c\) \r\n"
    rb"          with SMTP id [0-9A-Z]{8}; "
    rb"(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{1,2} [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4}\r\n")

MESSAGE = (b"From: Alice Example <alice@remite.test>\r\n"
           b"To: bob@uno.test, dave@dos.test\r\n"
           b"Subject: delivery end to end\r\n"
           b"X-Mailer: Mailer 1.0\r\n"
           b" continued\r\n"
           b"X-Secret: internal\r\n"
           b"x-mailer: lower case stays\r\n"
           b"\r\n"
           b"first line\r\n"
           b".leading dot\r\n"
           b"..two dots\r\n"
           b".\r\n"
           b"last line\r\n")


def subsequence(lines, wanted):
    """True when wanted appear in lines in this order (other lines between allowed)."""
    it = iter(lines)
    return all(any(line == w for line in it) for w in wanted)


class DeliveryTest(unittest.TestCase):
    def setUp(self):
        self.dns = Dns(DNS, {"uno.test": [(10, MX_ONE)], "dos.test": [(10, MX_TWO)]})
        self.addCleanup(self.dns.stop)
        self.one = Exchanger(MX_ONE)
        self.addCleanup(self.one.stop)
        self.two = Exchanger(MX_TWO)
        self.addCleanup(self.two.stop)
        self.relay = Relay({"DNSDetection": 1, "DNSServers": DNS, "UseLog": 1, "MaxRetrys": 2, "Timeout": 5,
                            "Remove_X-Mailer": 1, "RemoveHeaders": 1, "Headers2Delete": "X-Secret",
                            "AddHeaders": 1, "Headers2Add": "X-Added: one|X-Added: two"})
        self.addCleanup(self.relay.cleanup)
        self.relay.start()

    def test_message_for_two_domains_reaches_both_exchangers(self):
        with smtplib.SMTP("127.0.0.1", self.relay.port, timeout=30) as client:
            refused = client.sendmail("alice@remite.test", ["bob@uno.test", "carol@uno.test", "dave@dos.test"],
                                      MESSAGE)
        self.assertEqual(refused, {})
        wait_until(lambda: self.one.envelopes and self.two.envelopes, 30, what="both deliveries")
        wait_until(lambda: not [f for f in self.relay.queue_files() if f.endswith(".dat")], 10,
                   what="spool files removed")

        (sender, recipients, content), = self.one.envelopes
        self.assertEqual(sender, "alice@remite.test")
        self.assertEqual(recipients, ["bob@uno.test", "carol@uno.test"])
        (sender2, recipients2, content2), = self.two.envelopes
        self.assertEqual(sender2, "alice@remite.test")
        self.assertEqual(recipients2, ["dave@dos.test"])

        for data in (content, content2):
            self.assertRegex(data, RECEIVED)
            header, body = data.split(b"\r\n\r\n", 1)
            lines = header.split(b"\r\n")
            self.assertEqual(lines[3:], [
                b"From: Alice Example <alice@remite.test>",
                b"To: bob@uno.test, dave@dos.test",
                b"Subject: delivery end to end",
                b"x-mailer: lower case stays",
                b"X-Added: one",
                b"X-Added: two",
                b"X-Server: localhost ",
            ])
            self.assertEqual(body, b"first line\r\n.leading dot\r\n..two dots\r\n.\r\nlast line\r\n")
            self.assertEqual(email.message_from_bytes(data)["Subject"], "delivery end to end")

        log = self.relay.log_lines()
        for n, exchanger in ((1, MX_ONE), (2, MX_TWO)):
            mine = [line for line in log if line.startswith(f"[{n}] ")]
            self.assertTrue(subsequence(mine, [f"[{n}] Conectando con {exchanger}", f"[{n}] Enviando mensaje",
                                               f"[{n}] Mensaje enviado correctamente"]), mine)
            self.assertFalse([line for line in mine if "Error" in line], mine)


if __name__ == "__main__":
    unittest.main()
