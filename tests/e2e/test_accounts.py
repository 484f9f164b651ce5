"""Sending accounts end to end, on 127.0.27.x: the real relay with three
submission servers (aiosmtpd, each with its own certificate and its own
login, checked by the server over TLS) and an MX host found through dnsmasq.
Each message leaves by the account of its envelope sender: its address, then
its domain, then the SmartHost keys as the default account, and with no
account at all the MX host; a returned-mail notice leaves by the account of
the address it goes back to. The passwords come from the accounts' 0600
files and never reach the log or the settings file."""
import os
import pathlib
import shutil
import smtplib
import tempfile
import unittest

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

from harness import wait_until
from peers import Dns, Exchanger
from test_deliverability import TlsRecorder, TrustingRelay, make_certificate, server_context

DNS = "127.0.27.1"
MX = "127.0.27.2"
WORK = "127.0.27.3"      # STARTTLS on 587, takes boss@work.test
HOME = "127.0.27.4"      # implicit TLS on 465, takes @home.test and @casa.test
DEFAULT = "127.0.27.5"   # the SmartHost keys: STARTTLS on 587
LOGINS = {WORK: (b"boss@work.test", b"w0rk-s3cret"), HOME: (b"home", b"h0me-s3cret"), DEFAULT: (b"ana", b"d3fault-s3cret")}
REFUSED = "nobody@far.test"  # HOME refuses it for good: the notice goes back by HOME


class Handler(TlsRecorder):
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address == REFUSED:
            return "550 5.1.1 no such user"
        return await super().handle_RCPT(server, session, envelope, address, rcpt_options)


class Submission:
    """aiosmtpd that wants its own login over TLS before any mail."""

    def __init__(self, address, port, context, implicit):
        self.handler = Handler()
        user, password = LOGINS[address]

        def check(server, session, envelope, mechanism, auth_data):
            ok = isinstance(auth_data, LoginPassword) and (auth_data.login, auth_data.password) == (user, password)
            return AuthResult(success=ok, handled=False, auth_data=auth_data)

        # aiosmtpd counts only STARTTLS as TLS for its AUTH rule; on 465 all of the session is TLS.
        kwargs = {"ssl_context": context, "auth_require_tls": False} if implicit else {"tls_context": context}
        self.controller = Controller(self.handler, hostname=address, port=port, ready_timeout=10,
                                     authenticator=check, auth_required=True, **kwargs)
        self.controller.start()

    def envelopes(self):
        with self.handler.lock:
            return [(mail_from, rcpts) for mail_from, rcpts, _ in self.handler.envelopes]

    def stop(self):
        self.controller.stop()


def account_sections(password_files):
    return ("[Account1]\r\nName=Trabajo\r\nSenders=boss@work.test\r\nServer=" + WORK + "\r\nPort=587\r\n"
            "Security=starttls\r\nUser=boss@work.test\r\nAuth=password\r\nPasswordFile=" + str(password_files[WORK]) + "\r\n"
            "[Account2]\r\nName=Casa\r\nSenders=@home.test, @CASA.test\r\nServer=" + HOME + "\r\nPort=465\r\n"
            "Security=tls\r\nUser=home\r\nPasswordFile=" + str(password_files[HOME]) + "\r\n").encode("cp1252")


class AccountsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="qp-accounts-"))
        cls.certs = {address: make_certificate(cls.tmp, address) for address in (WORK, HOME, DEFAULT)}
        cls.ca = cls.tmp / "ca.pem"
        cls.ca.write_bytes(b"".join(cert.read_bytes() for cert, _ in cls.certs.values()))
        cls.password_files = {}
        for address, (_, password) in LOGINS.items():
            path = cls.tmp / f"pw-{address}"
            path.write_bytes(password + b"\n")
            os.chmod(path, 0o600)
            cls.password_files[address] = path

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.dns = Dns(DNS, {"far.test": [(10, MX)], "work.test": [(10, MX)], "home.test": [(10, MX)]})
        self.addCleanup(self.dns.stop)
        self.mx = Exchanger(MX)
        self.addCleanup(self.mx.stop)
        self.servers = {}
        for address, port, implicit in ((WORK, 587, False), (HOME, 465, True), (DEFAULT, 587, False)):
            server = Submission(address, port, server_context(*self.certs[address]), implicit)
            self.addCleanup(server.stop)
            self.servers[address] = server

    def relay(self, smart_host):
        settings = {"DNSDetection": 1, "DNSServers": DNS, "UseLog": 1, "MaxRetrys": 1, "Timeout": 5, "RetryLater": 0}
        if smart_host:
            settings.update(SmartHost=DEFAULT, SmartHostUser="ana", SmartHostPasswordFile=str(self.password_files[DEFAULT]))
        relay = TrustingRelay(settings, ca_file=self.ca, settings_extra=account_sections(self.password_files))
        self.addCleanup(relay.cleanup)
        relay.start()
        return relay

    def send(self, relay, sender, recipient="carol@far.test"):
        with smtplib.SMTP("127.0.0.1", relay.port, timeout=30) as client:
            client.sendmail(sender, [recipient], f"From: <{sender}>\r\nSubject: hola\r\n\r\nHola\r\n".encode())

    def test_each_sender_leaves_by_its_account(self):
        relay = self.relay(smart_host=True)
        table = [("exact address", "boss@work.test", WORK),
                 ("exact address, other case", "Boss@Work.TEST", WORK),
                 ("another address of that domain: default", "ana@work.test", DEFAULT),
                 ("domain", "ana@home.test", HOME),
                 ("second domain, written in capitals", "luis@casa.test", HOME),
                 ("no account: default", "ana@otro.test", DEFAULT)]
        expected = {WORK: [], HOME: [], DEFAULT: []}
        for name, sender, server in table:
            with self.subTest(name):
                self.send(relay, sender)
                expected[server].append((sender, ["carol@far.test"]))
                wait_until(lambda: all(self.servers[a].envelopes() == e for a, e in expected.items()), 30,
                           what=f"{sender} through {server}")
                self.assertEqual(self.servers[server].handler.logins[-1], LOGINS[server][0])
                if server != HOME:  # aiosmtpd marks STARTTLS only; HOME speaks nothing but TLS
                    self.assertEqual(self.servers[server].handler.tls[-1], True)
        self.assertEqual(self.mx.envelopes, [])
        log = relay.log_text()
        settings = relay.settings_text()
        for _, password in LOGINS.values():
            self.assertNotIn(password.decode(), log)
            self.assertNotIn(password.decode(), settings)

    def test_without_default_account_the_mx_hosts(self):
        relay = self.relay(smart_host=False)
        self.send(relay, "ana@otro.test")
        wait_until(lambda: self.mx.envelopes, 30, what="the MX delivery")
        self.assertEqual(self.mx.envelopes[0][1], ["carol@far.test"])
        self.send(relay, "boss@work.test")
        wait_until(lambda: self.servers[WORK].envelopes(), 30, what="the account delivery")
        self.assertEqual(len(self.mx.envelopes), 1)

    def test_notice_leaves_by_the_account_of_its_sender(self):
        relay = self.relay(smart_host=True)
        self.send(relay, "ana@home.test", REFUSED)
        # The refusal comes from HOME itself; its notice goes back to ana through HOME again.
        wait_until(lambda: self.servers[HOME].envelopes(), 30, what="the notice")
        self.assertEqual(self.servers[HOME].envelopes()[0][1], ["ana@home.test"])
        self.assertEqual(self.servers[HOME].handler.logins, [b"home"])
        self.assertEqual(self.servers[DEFAULT].envelopes(), [])
        self.assertEqual(self.mx.envelopes, [])


if __name__ == "__main__":
    unittest.main()
