"""SMTP reception end to end: real clients (smtplib, swaks, raw sockets) against
the real binary, spool files compared byte for byte, numbering and the take-over
of files left by an earlier run. Nothing is delivered (DNSDetection with no servers)."""
import shutil
import smtplib
import subprocess
import unittest

from harness import wait_until
from reception_support import MAGIC, Raw, ReceptionRelay, check_received_date, envelope_line, parse_spool

MESSAGE = (b"From: Ana <ana@origin.example>\r\n"
           b"To: x1@one.example\r\n"
           b"Subject: hola\r\n"
           b"\r\n"
           b".hidden line\r\n"
           b"body \xe9\xf1 8-bit\r\n"
           b"..two dots\r\n")


class ReceptionTest(unittest.TestCase):
    def test_smtplib_message_is_spooled_by_domain_byte_for_byte(self):
        with ReceptionRelay() as relay:
            relay.start()
            with smtplib.SMTP("127.0.0.1", relay.port, timeout=20) as client:
                refused = client.sendmail("ana@origin.example",
                                          ["x1@one.example", "y@two.example", "x2@one.example"], MESSAGE)
                self.assertEqual(refused, {})
                # Both files are whole on disk by the time 250 has come back.
                files = relay.queue_files()
            self.assertEqual(files, ["1.dat", "2.dat"])

            groups = {1: [b"x1@one.example", b"x2@one.example"], 2: [b"y@two.example"]}
            ids = set()
            for n, recipients in groups.items():
                data = relay.spool(n)
                got_recipients, marker, received, message = parse_spool(data)
                self.assertEqual(got_recipients, recipients)
                self.assertEqual(marker, b"Original")
                self.assertEqual(received.group("peer"), b"127.0.0.1")
                check_received_date(self, received)
                ids.add(received.group("id"))
                # smtplib doubled the leading dots; the spool keeps the transmission form.
                self.assertEqual(message, MESSAGE.replace(b"\r\n.", b"\r\n..") + b".\r\n\r\n")
                head = (MAGIC + b"\r\n%d\r\n" % len(recipients) + b"".join(r + b"\r\n" for r in recipients)
                        + b"Original\r\n")
                self.assertTrue(data.startswith(head), data[:200])
                self.assertEqual(envelope_line(data), b"Envelope-From: <ana@origin.example>\r\n")
            self.assertEqual(len(ids), 2)

            lines = relay.log_lines()
            for text in ("Comando: MAIL FROM <ana@origin.example>", "Comando: RCPT TO <x1@one.example>",
                         "Comando: RCPT TO <y@two.example>", "Comando: RCPT TO <x2@one.example>"):
                self.assertIn(text, lines)

    def test_large_message_goes_through_a_temporary_file(self):
        body = b"".join(b"%s%06d some text of the line\r\n" % (b"." if i % 7 == 0 else b"", i) for i in range(12000))
        message = b"Subject: large\r\n\r\n" + body
        with ReceptionRelay() as relay:
            relay.start()
            with smtplib.SMTP("127.0.0.1", relay.port, timeout=30) as client:
                client.sendmail("ana@origin.example", ["bo@one.example"], message)
                # The capture (past its in-memory limit, so a file) is gone by the 250.
                self.assertEqual(relay.temporary_files(), [])
            _, _, _, spooled = parse_spool(relay.spool(1))
            self.assertEqual(spooled, message.replace(b"\r\n.", b"\r\n..") + b".\r\n\r\n")

    def test_mail_client_sends_several_messages_in_one_connection(self):
        with ReceptionRelay() as relay:
            relay.start()
            with smtplib.SMTP("127.0.0.1", relay.port, timeout=20) as client:
                code, lines = client.ehlo("desktop.example")
                self.assertEqual((code, lines), (250, b"net\nAUTH LOGIN\n8BITMIME\nSMTPUTF8\nHELP"))
                for i in range(3):
                    client.sendmail("ana@origin.example", ["bo@one.example", "Bo@One.Example"],
                                    b"Subject: %d\r\n\r\nmessage %d\r\n" % (i, i))
                self.assertEqual(client.rset(), (250, b"Ok"))
                self.assertEqual(client.noop(), (250, b"Ok"))
            # Domains that differ only in case make two files per message.
            self.assertEqual(relay.queue_files(), [f"{n}.dat" for n in range(1, 7)])
            for n in range(1, 7):
                recipients, _, _, message = parse_spool(relay.spool(n))
                i = (n - 1) // 2
                self.assertEqual(recipients, [b"bo@one.example" if n % 2 else b"Bo@One.Example"])
                self.assertEqual(message, b"Subject: %d\r\n\r\nmessage %d\r\n.\r\n\r\n" % (i, i))

    def test_swaks_delivers_a_message(self):
        swaks = shutil.which("swaks")
        if not swaks:
            self.skipTest("swaks is not installed")
        with ReceptionRelay() as relay:
            relay.start()
            done = subprocess.run([swaks, "--server", "127.0.0.1", "--port", str(relay.port),
                                   "--from", "ana@origin.example", "--to", "bo@one.example,cy@one.example",
                                   "--h-Subject", "swaks test", "--body", "first line\nsecond line",
                                   "--timeout", "20"], capture_output=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertEqual(relay.queue_files(), ["1.dat"])
            recipients, marker, received, message = parse_spool(relay.spool(1))
            self.assertEqual(recipients, [b"bo@one.example", b"cy@one.example"])
            self.assertIn(b"\r\nSubject: swaks test\r\n", message)
            self.assertIn(b"\r\n\r\nfirst line\r\nsecond line\r\n", message)
            self.assertTrue(message.endswith(b"\r\n.\r\n\r\n"), message)

    def test_dialogue_replies(self):
        with ReceptionRelay() as relay:
            relay.start()
            with Raw(relay.port) as c:
                self.assertEqual(c.line(), b"220 Ya estamos listos que esperas..\r\n")
                self.assertTrue(c.silent_for(0.5))
                for sent, answer in [
                    (b"MAIL FROM:<a@b.example>", b"501 Polite people say HELO\r\n"),
                    (b"RCPT TO:<a@b.example>", b"503 \r\n"),
                    (b"HELO", b"501 Syntax Error in parameters or arguments\r\n"),
                    (b"helo pc1", b"250 Hello pc1\r\n"),
                    (b"HELO pc1", b"503 \r\n"),
                    (b"VRFY ana", b"500 Syntax Error - Command not understood: ana\r\n"),
                    (b"XYZ", b"500 Syntax Error\r\n"),
                    (b"AUTH LOGIN", b"500 Syntax Error - Command not understood: LOGIN\r\n"),
                    (b"MAIL FROM:<>", b"250  Address Okay\r\n"),
                    (b"mail from: ana@origin.example", b"250 ana@origin.example Address Okay\r\n"),
                    (b"MAIL TO:<ana@origin.example>",
                     b"501 Parameter error! Example: mail from:<user@example.com>\r\n"),
                    (b"RCPT TO:<bo@one.example>", b"503 \r\n"),
                    (b"MAIL FROM:<ana@origin.example>", b"250 ana@origin.example Address Okay\r\n"),
                    (b"DATA", b"503 \r\n"),
                    (b"RCPT TO:<bo@one.example>", b"250 bo@one.example Address Okay\r\n"),
                ]:
                    self.assertEqual(c.cmd(sent), answer, sent)
                c.send(b"\r\n")  # an empty line gets no reply
                self.assertEqual(c.cmd(b"NOOP"), b"250 Ok\r\n")
                self.assertEqual(c.cmd(b"DATA"), b"354 Start mail input; end with <CRLF>.<CRLF>\r\n")
                c.send(b"Subject: raw\r\n\r\n..x\r\n. \r\n.\r\n")
                self.assertEqual(c.line(), b"250 Ok\r\n")
                self.assertEqual(c.cmd(b"RCPT TO:<bo@one.example>"), b"503 \r\n")
                self.assertEqual(c.cmd(b"QUIT"), b"221 Signing Off\r\n")
                self.assertTrue(c.closed_silently())
            _, _, _, message = parse_spool(relay.spool(1))
            # Captured as ".x" and ". ", both go back to transmission form in the spool file.
            self.assertEqual(message, b"Subject: raw\r\n\r\n..x\r\n.. \r\n.\r\n\r\n")

    def test_auth_login_fails_and_mail_goes_on(self):
        with ReceptionRelay() as relay:
            relay.start()
            with Raw(relay.port) as c:
                c.line()
                c.send(b"EHLO pc1\r\n")
                self.assertEqual([c.line() for _ in range(5)], [b"250-net\r\n", b"250-AUTH LOGIN\r\n", b"250-8BITMIME\r\n",
                                                                b"250-SMTPUTF8\r\n", b"250 HELP\r\n"])
                self.assertEqual(c.cmd(b"AUTH LOGIN"), b"334 VXNlcm5hbWU6\r\n")
                self.assertEqual(c.cmd(b"dXNlcg=="), b"334 UGFzc3dvcmQ6\r\n")
                self.assertEqual(c.cmd(b"c2VjcmV0"), b"535 Authentication Failed\r\n")
                self.assertEqual(c.cmd(b"MAIL FROM:<ana@origin.example>"), b"250 ana@origin.example Address Okay\r\n")
            self.assertNotIn("secret", relay.log_text())

    def test_broken_sessions_spool_nothing(self):
        with ReceptionRelay() as relay:
            relay.start()
            with Raw(relay.port) as c:  # the client goes away in the middle of a large DATA
                for line in (b"HELO x", b"MAIL FROM:<a@origin.example>", b"RCPT TO:<b@one.example>", b"DATA"):
                    c.cmd(line)
                c.send(b"Subject: cut\r\n\r\n" + b"half a message\r\n" * 20000)
                # A capture this large has moved to a temporary file.
                wait_until(relay.temporary_files, timeout=10, what="the capture's temporary file")
            with Raw(relay.port) as c:  # a line over 16384 characters ends the session
                c.line()
                for line in (b"HELO x", b"MAIL FROM:<a@origin.example>", b"RCPT TO:<b@one.example>", b"DATA"):
                    c.cmd(line)
                c.send(b"x" * 16385 + b"\r\n.\r\n")
                self.assertTrue(c.closed_silently())
            with Raw(relay.port) as c:  # an address with a control character ends it too
                c.line()
                c.cmd(b"HELO x")
                c.send(b"MAIL FROM:<a\x0bb@origin.example>\r\n")
                self.assertTrue(c.closed_silently())
            with Raw(relay.port) as c:  # and the relay still serves
                c.line()
                self.assertEqual(c.cmd(b"HELO x"), b"250 Hello x\r\n")
            self.assertEqual(relay.queue_files(), [])
            wait_until(lambda: not relay.temporary_files(), timeout=10, what="the capture's removal")
            self.assertNotIn("\x0b", relay.log_text())

    def test_second_start_renumbers_what_the_first_left(self):
        left = {
            "queue/3.dat": MAGIC + b"\r\n1\r\nthree@one.example\r\nOriginal\r\nSubject: 3\r\n\r\n.\r\n\r\n",
            "queue/9.dat": MAGIC + b"\r\n1\r\nnine@one.example\r\nOriginal\r\nSubject: 9\r\n\r\n.\r\n\r\n",
            "queue/5.dat.ren": MAGIC + b"\r\n1\r\nfive@one.example\r\nOriginal\r\nSubject: 5\r\n\r\n.\r\n\r\n",
            "queue/7.dat.qptmp~00c0ffee00c0ffee": MAGIC + b"\r\n1\r\nhalf",
            "queue/2.msg": b"a copy left by a notice cut short",
        }
        with ReceptionRelay(files=left) as relay:
            relay.start()
            with smtplib.SMTP("127.0.0.1", relay.port, timeout=20) as client:
                client.sendmail("ana@origin.example", ["new@one.example"], b"Subject: new\r\n\r\nnew\r\n")
            # The copy of a notice cut short goes with the interrupted write.
            self.assertEqual(relay.queue_files(), ["1.dat", "2.dat", "3.dat", "4.dat"])
            self.assertIn("3 fichero(s) encontrado(s) en la cola", relay.log_lines())
            first = {n: parse_spool(relay.spool(n))[0] if n == 4 else relay.spool(n) for n in range(1, 5)}
            self.assertEqual(first[1], left["queue/5.dat.ren"])  # ".ren" names come first
            self.assertEqual({first[2], first[3]}, {left["queue/3.dat"], left["queue/9.dat"]})
            self.assertEqual(first[4], [b"new@one.example"])

            relay.stop()
            relay.start()
            # The listener opens before the take-over renumbers the queue.
            # The names are the same before and after the take-over: the dispatch
            # of its four files (refused: no DNS server) tells it has ended.
            wait_until(lambda: sum("Mensaje NO enviado" in line for line in relay.log_lines()) == 8, 10,
                       what="the take-over of the four files")
            self.assertEqual(relay.queue_files(), ["1.dat", "2.dat", "3.dat", "4.dat"])
            self.assertEqual(relay.log_lines().count("4 fichero(s) encontrado(s) en la cola"), 1)
            contents = sorted(relay.spool(n) for n in range(1, 5))
            self.assertEqual(contents, sorted([first[1], first[2], first[3], (relay.dir / "queue/4.dat").read_bytes()]))
            self.assertIn(b"Subject: new\r\n", b"".join(contents))


if __name__ == "__main__":
    unittest.main()
