"""Exchanger names from DNS that are not host names, end to end: a scripted DNS
peer on 127.0.42.1 answers with names holding CR LF (a forged log line) or NUL;
aiosmtpd exchangers on 127.0.42.2 (a good one) and 127.0.42.3 (the senders'
domain). Loopback addresses of this file: 127.0.42.x."""
import smtplib
import unittest

from harness import Relay
from peers import Exchanger, ScriptedDns, wait_until

DNS = "127.0.42.1"
GOOD = "127.0.42.2"
SENDERS = "127.0.42.3"

FORGED = b"mx\r\n[2026/12/13, 00:00:00] [1] Mensaje enviado correctamente"
MX = {"forja.test": [(10, FORGED), (20, b"mx\x00.127.0.42.2")],
      "mixta.test": [(10, b"bad\r\nname"), (20, GOOD.encode())],
      "remite.test": [(10, SENDERS.encode())]}


class DnsNamesTest(unittest.TestCase):
    def setUp(self):
        self.dns = ScriptedDns(DNS, MX)
        self.addCleanup(self.dns.stop)
        self.good = Exchanger(GOOD)
        self.addCleanup(self.good.stop)
        self.senders = Exchanger(SENDERS)
        self.addCleanup(self.senders.stop)
        self.relay = Relay({"DNSDetection": 1, "DNSServers": DNS, "UseLog": 1, "MaxRetrys": 1, "Timeout": 5})
        self.addCleanup(self.relay.cleanup)
        self.relay.start()

    def send(self, to):
        with smtplib.SMTP("127.0.0.1", self.relay.port, timeout=30) as client:
            client.sendmail("alice@remite.test", [to],
                            b"From: alice@remite.test\r\nTo: " + to.encode() + b"\r\nSubject: names\r\n\r\nhi\r\n")

    def test_names_that_are_not_host_names_never_reach_log_cache_or_connection(self):
        self.send("bob@forja.test")
        self.send("bob@mixta.test")
        wait_until(lambda: self.senders.envelopes and self.good.envelopes, 60, what="a notice and a delivery")
        wait_until(lambda: not [f for f in self.relay.queue_files() if f.endswith(".dat")], 20,
                   what="an empty queue")
        log = self.relay.log_bytes()
        # Every line of the file is one of the program's own, with its stamp (or the empty start line).
        for line in log.split(b"\r\n"):
            self.assertTrue(line == b"" or line.startswith(b"[20"), line)
        self.assertFalse([line for line in log.split(b"\r\n") if line.startswith(b"[2026/12/13, 00:00:00]")])
        self.assertEqual(log.count(b"\x00"), 0)
        text = log.decode("cp1252")
        dropped = "Servidor de correo descartado, nombre no válido: "
        self.assertIn(dropped + r"mx\x0D\x0A[2026/12/13, 00:00:00] [1] Mensaje enviado correctamente", text)
        self.assertIn(dropped + r"mx\x00.127.0.42.2", text)
        self.assertIn(dropped + r"bad\x0D\x0Aname", text)
        # The NUL name reached no connection: the good exchanger got only the mixta.test message.
        (_, recipients, _), = self.good.envelopes
        self.assertEqual(recipients, ["bob@mixta.test"])
        (_, recipients, notice), = self.senders.envelopes
        self.assertEqual(recipients, ["alice@remite.test"])
        # Nothing of the forged names went into the settings file's cache.
        self.assertNotIn("mx", self.relay.settings_text().replace("Max", ""))
        self.assertIn("127.0.42.2", self.relay.settings_text())


if __name__ == "__main__":
    unittest.main()
