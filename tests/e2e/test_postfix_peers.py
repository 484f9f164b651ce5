"""Delivery to real Postfix instances of the test's own, on 127.0.51.x: a
provider-style submission server (STARTTLS, Cyrus SASL from a sasldb,
reject_sender_login_mismatch) and an MX with message_size_limit and
reject_non_fqdn_helo_hostname. dnsmasq serves the MX records; aiosmtpd stands
behind the submission server and receives the returned-mail notices.
With QP_TRANSCRIPT_DIR set, Postfix logs every dialogue and the logs are kept
there."""
import base64
import email
import os
import pathlib
import shutil
import smtplib
import tempfile
import unittest

import test_deliverability as tls
from harness import Relay, wait_until
from peers import Dns, Exchanger
from postfix import Instance, install

DNS = "127.0.51.1"
SUBMIT = "127.0.51.2"
ONWARD = "127.0.51.3"
MX = "127.0.51.4"
NOTICES = "127.0.51.5"

TRANSCRIPTS = os.environ.get("QP_TRANSCRIPT_DIR")
DEBUG = "debug_peer_list = 127.0.0.0/8\n" if TRANSCRIPTS else ""

SUBMISSION_MAIN = DEBUG + """\
smtpd_tls_cert_file = {cert}
smtpd_tls_key_file = {key}
smtpd_sasl_type = cyrus
smtpd_sasl_path = smtpd
cyrus_sasl_config_path = {{conf}}/sasl
smtpd_sasl_local_domain = remite.test
smtpd_sender_login_maps = texthash:{{conf}}/logins
"""
SUBMISSION_OPTIONS = ("smtpd_tls_security_level=encrypt", "smtpd_sasl_auth_enable=yes", "smtpd_tls_auth_only=yes",
                      "smtpd_sender_restrictions=reject_sender_login_mismatch",
                      "smtpd_relay_restrictions=permit_sasl_authenticated,reject",
                      "smtpd_recipient_restrictions=permit_sasl_authenticated,reject")
MX_MAIN = DEBUG + """\
relay_domains = destino.test
message_size_limit = 20000
smtpd_helo_required = yes
smtpd_helo_restrictions = reject_non_fqdn_helo_hostname
"""


def setUpModule():
    install(("sasl2-bin", "libsasl2-modules"))


def send(relay, sender, recipient, message):
    with smtplib.SMTP("127.0.0.1", relay.port, timeout=30) as client:
        client.sendmail(sender, [recipient], message)


def keep_transcript(instance, name):
    if TRANSCRIPTS:
        pathlib.Path(TRANSCRIPTS, name).write_text(instance.maillog(tail=None))


class PostfixPeersTest(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="qp-postfix-test-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.dns = Dns(DNS, {"destino.test": [(10, MX)], "remite.test": [(10, NOTICES)]})
        self.addCleanup(self.dns.stop)
        self.notices = Exchanger(NOTICES)
        self.addCleanup(self.notices.stop)

    def relay(self, settings, ca_file=None):
        relay = tls.TrustingRelay({"DNSDetection": 1, "DNSServers": DNS, "UseLog": 1, "Timeout": 10, **settings},
                                  ca_file=ca_file)
        self.addCleanup(relay.cleanup)
        return relay.start()

    def submission(self):
        cert, key = tls.make_certificate(self.tmp, SUBMIT)
        server = Instance(SUBMIT, 587, relay_to=ONWARD, main=SUBMISSION_MAIN.format(cert=cert, key=key),
                          options=SUBMISSION_OPTIONS, hostname="submit.remite.test")
        self.addCleanup(server.stop)
        (server.conf / "logins").write_text("ana@remite.test ana@remite.test\nalias@remite.test ana@remite.test\n")
        server.add_sasl_user("ana", "remite.test", "s3cr3t")
        return server.start(), cert

    def password_file(self, password):
        path = self.tmp / f"pw-{password}"
        path.write_text(password + "\n")
        path.chmod(0o600)
        return path

    def test_submission_server_takes_the_clients_envelope_and_waits_on_a_refused_login(self):
        onward = Exchanger(ONWARD)
        self.addCleanup(onward.stop)
        server, cert = self.submission()

        def settings(password, **extra):
            return {"SmartHost": SUBMIT, "SmartHostPort": 587, "SmartHostUser": "ana",
                    "SmartHostPasswordFile": str(self.password_file(password)), **extra}

        # The client's MAIL FROM is an alias the login owns; the From header is
        # an address it does not own, which the server would refuse as sender.
        relay = self.relay(settings("s3cr3t"), ca_file=cert)
        send(relay, "alias@remite.test", "bob@lejos.test",
             b"From: Ana <ana@otra.test>\r\nSubject: alias\r\n\r\nHola\r\n")
        wait_until(lambda: onward.envelopes, 30, what="the delivery through the submission server")
        self.assertEqual(onward.envelopes[0][:2], ("alias@remite.test", ["bob@lejos.test"]))
        keep_transcript(server, "submission.log")
        relay.stop()

        # A wrong password: one AUTH, then the second queued file waits without
        # connecting; both are deferred, nothing is returned.
        wrong = self.relay(settings("wrong", MaxThreads=1, RetryLater=1, MaxRetrys=3), ca_file=cert)
        for n in (1, 2):
            send(wrong, "ana@remite.test", f"bob{n}@lejos.test", b"From: ana@remite.test\r\n\r\nHola\r\n")
        wait_until(lambda: all(any(l.startswith(f"[{n}] Entrega aplazada") for l in wrong.log_lines())
                               for n in (1, 2)), 60, what="both deferrals")
        lines = wrong.log_lines()
        self.assertTrue(any(l.startswith(f"[1] {SUBMIT} ha rechazado el inicio de sesión del usuario ana: ")
                            for l in lines), lines)
        self.assertIn(f"[2] {SUBMIT} rechazó el inicio de sesión: el mensaje espera al próximo intento sin conectar",
                      lines)
        auths = [l for l in server.maillog(tail=None).splitlines() if " auth=0/1 " in l]
        self.assertEqual(len(auths), 1, server.maillog())
        self.assertEqual(wrong.queue_files(), ["1.dat", "1.next", "2.dat", "2.next"])
        self.assertNotIn("Devolviendo mensaje", wrong.log_text())
        self.assertEqual(len(onward.envelopes), 1)
        self.assertEqual(self.notices.envelopes, [])

    def test_mx_limits_size_before_upload_and_takes_mail_without_from(self):
        mx = Instance(MX, 25, hold=True, main=MX_MAIN, hostname="mx.destino.test")
        self.addCleanup(mx.stop)
        mx.start()
        relay = self.relay({"MaxRetrys": 3, "RetryLater": 0})

        # No From header, with the client's sender and with the null sender: the
        # EHLO name is never a bare word, so the MX takes both.
        send(relay, "ana@remite.test", "bob@destino.test", b"Subject: sin From\r\n\r\nHola\r\n")
        send(relay, "", "bob@destino.test", b"Subject: remitente nulo\r\n\r\nHola\r\n")
        wait_until(lambda: mx.held() == 2, 30, what="both messages held by the MX")
        senders = sorted(next(l for l in mx.postcat(f).splitlines() if l.startswith("sender: "))
                         for f in mx.held_files())
        self.assertEqual(senders, ["sender: ", "sender: ana@remite.test"])
        keep_transcript(mx, "mx.log")

        # Larger than the announced SIZE: returned at once, never uploaded, and
        # the notice carries the header section only.
        body = b"".join(b"line %05d of a long body\r\n" % i for i in range(1500))
        send(relay, "ana@remite.test", "carol@destino.test",
             b"From: ana@remite.test\r\nSubject: grande\r\n\r\n" + body)
        wait_until(lambda: self.notices.envelopes, 30, what="the notice")
        sender, recipients, content = self.notices.envelopes[0]
        self.assertEqual(recipients, ["ana@remite.test"])
        notice = email.message_from_bytes(content)
        text, attachment = [p for p in notice.walk() if not p.is_multipart()]
        self.assertIn("supera el tamaño que admite " + MX, text.get_payload(decode=True).decode("cp1252"))
        copy = attachment.get_payload(decode=True)
        self.assertIn(b"Subject: grande\r\n", copy)
        self.assertNotIn(b"long body", copy)
        self.assertEqual(mx.held(), 2)
        connects = [l for l in relay.log_lines() if l.startswith("[3] Conectando con")]
        self.assertEqual(len(connects), 1, relay.log_lines())
        self.assertNotIn("mail=", [l for l in mx.maillog(tail=None).splitlines() if "disconnect from" in l][-1])


if __name__ == "__main__":
    unittest.main()
