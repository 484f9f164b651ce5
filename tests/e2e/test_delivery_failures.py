"""Delivery failures end to end, with real peers on 127.0.7.x: a returned-mail
notice that reaches the sender's exchanger and decodes to the original message,
a notice that cannot be delivered and stays, NoReturnMessages keeping files, and
the failure texts of a refused connection, a greeting 554 and a timed-out connect."""
import email
import email.policy
import smtplib
import unittest

from harness import Relay
from peers import Dns, Exchanger, RawExchanger, wait_until

DNS = "127.0.7.1"
REFUSING = "127.0.7.2"      # aiosmtpd answering 550 to every recipient
SENDERS = "127.0.7.3"       # aiosmtpd of the senders' domain
GREETING_554 = "127.0.7.4"
FULL = "127.0.7.5"          # connections never complete
NOBODY = "127.0.7.9"        # nothing listens: connection refused

MX = {"rechaza.test": [(10, REFUSING)], "remite.test": [(10, SENDERS)], "saludo.test": [(10, GREETING_554)],
      "lleno.test": [(10, FULL)], "cerrado.test": [(10, NOBODY)], "malo.test": [(10, REFUSING)]}

ORIGINAL = (b"From: Alice <alice@remite.test>\r\n"
            b"To: bob@rechaza.test\r\n"
            b"Subject: will come back\r\n"
            b"\r\n"
            b"Hello Bob,\r\n"
            b"Received: this body line stays\r\n"
            b"-- \r\n"
            b"Alice\r\n")


def lines_of(log, n):
    """The log lines of spool file n, with the continuation lines of its multi-line texts."""
    out, current = [], None
    for line in log:
        if line.startswith("["):
            current = line.split("] ", 1)[0][1:]
        if current == str(n) and line:
            out.append(line)
    return out


def send(relay, sender, recipients, message):
    with smtplib.SMTP("127.0.0.1", relay.port, timeout=30) as client:
        client.sendmail(sender, recipients, message)


class ReturnedMailTest(unittest.TestCase):
    def setUp(self):
        self.dns = Dns(DNS, MX)
        self.addCleanup(self.dns.stop)
        self.refusing = Exchanger(REFUSING, refuse_rcpt=True)
        self.addCleanup(self.refusing.stop)
        self.senders = Exchanger(SENDERS)
        self.addCleanup(self.senders.stop)
        self.relay = Relay({"DNSDetection": 1, "DNSServers": DNS, "UseLog": 1, "MaxRetrys": 2, "Timeout": 5,
                            "RetryLater": 0})
        self.addCleanup(self.relay.cleanup)
        self.relay.start()

    def test_refused_recipients_come_back_as_a_notice(self):
        send(self.relay, "alice@remite.test", ["bob@rechaza.test"], ORIGINAL)
        wait_until(lambda: self.senders.envelopes, 30, what="the notice at the sender's exchanger")
        (sender, recipients, content), = self.senders.envelopes
        self.assertEqual(sender, "alice@remite.test")
        self.assertEqual(recipients, ["alice@remite.test"])

        notice = email.message_from_bytes(content, policy=email.policy.default)
        self.assertEqual(notice["From"], "alice@remite.test")
        self.assertEqual(notice["To"], "alice@remite.test")
        self.assertEqual(notice["Subject"], "Error en el Sistema de Correo - Correo Devuelto")
        self.assertEqual(notice.get_content_type(), "multipart/mixed")
        text, attachment = notice.iter_parts()
        self.assertIn("No se ha podido mandar el mensaje debido al siguiente problema:", text.get_content())
        self.assertIn("5.1.1 no such user here", text.get_content())
        self.assertEqual(attachment.get_filename(), "message.msg")
        # The original message without the Received lines reception put in front.
        self.assertEqual(attachment.get_payload(decode=True), ORIGINAL)

        wait_until(lambda: not self.relay.queue_files(), 10, what="empty queue")
        log = self.relay.log_lines()
        self.assertEqual([line for line in log if line.startswith("[1] ") and "Resolviendo" not in line], [
            "[1] Conectando con 127.0.7.2", "[1] Enviando mensaje", "[1] Error: 5.1.1 no such user here",
            "[1] ERROR: Rechazo permanente, devolviendo mensaje"])  # a 5xx is not repeated
        self.assertIn("[2] Devolviendo mensaje", log)
        self.assertIn("[2] Mensaje enviado correctamente", log)

    def test_notice_that_cannot_be_delivered_stays_in_the_queue(self):
        send(self.relay, "eve@malo.test", ["bob@rechaza.test"], ORIGINAL.replace(b"alice@remite", b"eve@malo"))
        wait_until(lambda: "[2] El mensaje de error no ha podido ser enviado. Se queda en la cola"
                   in self.relay.log_lines(), 30, what="the notice kept")
        self.assertEqual(self.relay.queue_files(), ["2.dat"])
        spool = (self.relay.queue_dir() / "2.dat").read_bytes()
        self.assertTrue(spool.startswith(b"## quickPost Server Mail File (Type 1.01) ##\r\n1\r\neve@malo.test\r\n"
                                         b"Error\r\n"))
        self.assertEqual(self.senders.envelopes, [])


class FailureTextsTest(unittest.TestCase):
    def test_each_failure_gives_its_text_and_files_stay(self):
        with Dns(DNS, MX), Exchanger(REFUSING, refuse_rcpt=True), \
                RawExchanger(GREETING_554, "greeting554") as greeting, RawExchanger(FULL, "full"), \
                Relay({"DNSDetection": 1, "DNSServers": DNS, "UseLog": 1, "MaxRetrys": 1, "Timeout": 2, "RetryLater": 0,
                       "NoReturnMessages": 1}) as relay:
            relay.start()
            send(relay, "alice@remite.test",
                 ["bob@cerrado.test", "bob@saludo.test", "bob@lleno.test", "bob@rechaza.test"], ORIGINAL)
            kept = "El mensaje no ha podido ser enviado. Se queda en la cola"
            wait_until(lambda: all(f"[{n}] {kept}" in relay.log_lines() for n in (1, 2, 3, 4)), 40,
                       what="four files kept")
            log = relay.log_lines()
            expected = {
                1: ["[1] Conectando con 127.0.7.9", "[1] Error: Socket Error # 10061", "Connection refused."],
                2: ["[2] Conectando con 127.0.7.4", "[2] Error: no service"],
                3: ["[3] Conectando con 127.0.7.5", "[3] Error: Connect timed out."],
                4: ["[4] Conectando con 127.0.7.2", "[4] Enviando mensaje", "[4] Error: 5.1.1 no such user here"],
            }
            for n, lines in expected.items():
                mine = [line for line in lines_of(log, n) if "Resolviendo" not in line]
                self.assertEqual(mine, lines + [f"[{n}] {kept}"])
            self.assertEqual(relay.queue_files(), ["1.dat", "2.dat", "3.dat", "4.dat"])
            # The 554 greeting was answered with QUIT while the connection was up.
            wait_until(lambda: greeting.transcripts and greeting.transcripts[0] == [b"QUIT"], 10,
                       what="QUIT after the 554 greeting")


if __name__ == "__main__":
    unittest.main()
