"""Mail loops end to end. The relay listens on port 25 of 127.0.0.1 and, with
AllowOthers, of the machine's own address (127.0.41.9 on a veth interface
of the test's private network namespace); dnsmasq on 127.0.41.1 points domains back at it by 127.0.0.1, by
"localhost" and by the own address. aiosmtpd exchangers on 127.0.41.2 (a good
one) and 127.0.41.3 (the senders' domain, which gets the notices). And the
second guard: a message that already carries more than 50 Received headers.
Loopback addresses of this file: 127.0.41.x, and port 25 of 127.0.0.1."""
import smtplib
import unittest

from harness import Relay, enter_private_network
from peers import Dns, Exchanger, wait_until

DNS = "127.0.41.1"
GOOD = "127.0.41.2"
SENDERS = "127.0.41.3"
OWN = "127.0.41.9"

MX = {"bucle.test": [(10, "127.0.0.1")],
      "local.test": [(10, "localhost")],
      # The own address at 10 takes the good exchanger at 20 with it.
      "propia.test": [(10, OWN), (20, GOOD)],
      # Other loopback addresses are real exchangers: the good one is used.
      "mixta.test": [(10, GOOD), (20, "127.0.0.1")],
      # A name whose IPv6 address leads nowhere and whose IPv4 one is the relay:
      # no address of it is tried.
      "doble.test": [(10, "mx.doble.test")],
      "remite.test": [(10, SENDERS)]}

HOSTS = {"mx.doble.test": ["127.0.0.1", "2001:db8::25"]}

SELF = "Servidor de correo descartado, es este mismo programa: "
WITH_SELF = "Servidor de correo descartado, menos preferido que este mismo programa: "
NONE_LEFT = ("Ningún servidor de correo utilizable: los servidores de correo del dominio llevan a este "
             "mismo programa")


_problem = None


def setUpModule():
    global _problem
    _problem = enter_private_network(OWN)


def message(to, received=0):
    return (b"Received: from a.test by b.test; Sun, 13 Dec 2026 00:00:00 +0000\r\n" * received
            + b"From: alice@remite.test\r\nTo: " + to.encode() + b"\r\nSubject: loop\r\n\r\nhello\r\n")


class LoopTest(unittest.TestCase):
    def setUp(self):
        if _problem:
            self.skipTest(_problem)
        self.dns = Dns(DNS, MX, HOSTS)
        self.addCleanup(self.dns.stop)
        self.good = Exchanger(GOOD)
        self.addCleanup(self.good.stop)
        self.senders = Exchanger(SENDERS)
        self.addCleanup(self.senders.stop)
        self.relay = Relay({"Port": 25, "AllowOthers": 1, "DNSDetection": 1, "DNSServers": DNS, "UseLog": 1,
                            "MaxRetrys": 1, "Timeout": 5})
        self.addCleanup(self.relay.cleanup)
        self.relay.start()
        wait_until(lambda: any(line == f"Escuchando en {OWN} (Puerto 25)" for line in self.relay.log_lines()),
                   10, what="the second binding")

    def send(self, to, received=0):
        with smtplib.SMTP("127.0.0.1", 25, timeout=30) as client:
            client.sendmail("alice@remite.test", [to], message(to, received))

    def test_exchangers_that_are_the_relay_itself_are_dropped(self):
        for to in ("ann@bucle.test", "ann@local.test", "ann@propia.test", "ann@mixta.test", "ann@doble.test"):
            self.send(to)
        wait_until(lambda: len(self.senders.envelopes) == 4 and len(self.good.envelopes) == 1, 60,
                   what="four notices and one delivery")
        wait_until(lambda: not [f for f in self.relay.queue_files() if f.endswith(".dat")], 20,
                   what="an empty queue")
        lines = self.relay.log_lines()
        self.assertEqual(sum(line.startswith("Comando: MAIL FROM") for line in lines), 5)
        dropped = sorted(line.split("] ", 1)[1] for line in lines if SELF in line or WITH_SELF in line)
        self.assertEqual(dropped, sorted([SELF + name for name in ("127.0.0.1", "localhost", OWN, "127.0.0.1",
                                                                   "mx.doble.test")]
                                         + [WITH_SELF + GOOD]))
        self.assertEqual(sum(line.endswith(NONE_LEFT) for line in lines), 4)
        self.assertLess(len(lines), 100)
        (sender, recipients, _), = self.good.envelopes
        self.assertEqual(recipients, ["ann@mixta.test"])
        self.assertEqual(sorted(r for _, rs, _ in self.senders.envelopes for r in rs), ["alice@remite.test"] * 4)

    def test_more_than_fifty_received_headers_is_refused(self):
        with self.assertRaises(smtplib.SMTPDataError) as refused:
            self.send("ann@mixta.test", received=51)
        self.assertEqual(refused.exception.smtp_code, 554)
        self.send("ann@mixta.test", received=50)
        wait_until(lambda: len(self.good.envelopes) == 1, 30, what="the message with 50 hops")
        self.assertEqual(self.good.envelopes[0][2].count(b"\r\nReceived: "), 50)
        self.assertIn("Mensaje rechazado: 51 cabeceras Received, posible bucle de correo", self.relay.log_lines())


if __name__ == "__main__":
    unittest.main()
