"""Delivery to today's receivers, end to end, on 127.0.13.x and ::1: STARTTLS
offered and used (aiosmtpd with a certificate made here by openssl), a broken
STARTTLS that falls back to cleartext (and fails with TLSMode=required), a
greylisting exchanger answered after the deferral and across a restart (the
relay runs under faketime, its wall clock sixty times faster, so minutes take
seconds), a null MX returned at once after one DNS query, a smarthost with
STARTTLS and one on implicit TLS with a login checked by the peer, and an
exchanger reachable over IPv6 only."""
import os
import pathlib
import shutil
import smtplib
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import unittest

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

from harness import Relay, wait_until
from peers import Dns, Recorder

DNS = "127.0.13.1"
TLS_MX = "127.0.13.2"
BROKEN_MX = "127.0.13.3"
GREY_MX = "127.0.13.4"
SUBMIT = "127.0.13.5"
SENDERS = "127.0.13.6"
SCRIPTED_DNS = "127.0.13.7"
PLAIN_MX = "127.0.13.8"

MX = {"tls.test": [(10, TLS_MX)], "roto.test": [(10, BROKEN_MX)], "gris.test": [(10, GREY_MX)],
      "remite.test": [(10, SENDERS)], "claro.test": [(10, PLAIN_MX)], "v6.test": [(10, "mx6.v6.test")]}
MESSAGE = b"From: Ana <ana@remite.test>\r\nSubject: hoy\r\n\r\nHola\r\n"
# libfaketime preloaded by env, which execs the relay: the signals of stop() reach it.
FAST_CLOCK = ("env", "LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1", "FAKETIME=+0 x60",
              "FAKETIME_DONT_FAKE_MONOTONIC=1")


def make_certificate(directory, ip):
    """A self-signed certificate for the address ip; returns (certificate, key) paths."""
    cert, key = directory / f"{ip}.pem", directory / f"{ip}.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", f"/CN={ip}", "-addext", f"subjectAltName=IP:{ip}",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return cert, key


def server_context(cert, key):
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    return context


class TlsRecorder(Recorder):
    """Keeps every envelope, whether it came over TLS, and the login used;
    greylist answers 451 to that many RCPT commands first."""

    def __init__(self, greylist=0):
        super().__init__()
        self.greylist = greylist
        self.tls = []
        self.logins = []

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        with self.lock:
            if self.greylist > 0:
                self.greylist -= 1
                return "451 4.7.1 Greylisted, please try again later"
        return await super().handle_RCPT(server, session, envelope, address, rcpt_options)

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.tls.append(session.ssl is not None)
            self.logins.append(session.auth_data.login if session.auth_data else None)
        return await super().handle_DATA(server, session, envelope)


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login == b"ana" and auth_data.password == b"s3cr3t"
    return AuthResult(success=ok, handled=False, auth_data=auth_data)


class Peer:
    """aiosmtpd on address:port; tls: STARTTLS offered; implicit: TLS from the first byte."""

    def __init__(self, address, port=25, tls=None, implicit=None, greylist=0, login=False):
        self.handler = TlsRecorder(greylist)
        kwargs = {}
        if tls:
            kwargs["tls_context"] = tls
        if implicit:
            kwargs["ssl_context"] = implicit
        if login:
            # This peer counts only STARTTLS as TLS for its AUTH rule; on port 465 all is TLS.
            kwargs.update(authenticator=authenticator, auth_require_tls=not implicit, auth_required=True)
        self.controller = Controller(self.handler, hostname=address, port=port, ready_timeout=10, **kwargs)
        self.controller.start()

    def envelopes(self):
        with self.handler.lock:
            return list(self.handler.envelopes)

    def stop(self):
        self.controller.stop()


class BrokenStartTls:
    """Offers STARTTLS, accepts it, then answers the handshake with a plain line;
    a session that does not ask for TLS is served in cleartext and recorded."""

    def __init__(self, address, port=25):
        self.sock = socket.create_server((address, port), reuse_port=False)
        self.sock.settimeout(0.2)
        self.stopping = threading.Event()
        self.messages = []
        self.starttls = 0
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            with conn:
                conn.settimeout(5)
                try:
                    self._serve(conn.makefile("rb"), conn)
                except OSError:
                    pass

    def _serve(self, reader, conn):
        conn.sendall(b"220 roto ready\r\n")
        data = None
        for line in reader:
            verb = line[:4].upper()
            if data is not None:
                if line == b".\r\n":
                    self.messages.append(data)
                    data = None
                    conn.sendall(b"250 queued\r\n")
                else:
                    data += line
            elif verb == b"EHLO":
                conn.sendall(b"250-roto\r\n250-STARTTLS\r\n250 8BITMIME\r\n")
            elif line.upper().startswith(b"STARTTLS"):
                self.starttls += 1
                conn.sendall(b"220 go ahead\r\nthis is not a TLS record\r\n")
                return
            elif verb == b"DATA":
                data = b""
                conn.sendall(b"354 go\r\n")
            elif verb == b"QUIT":
                conn.sendall(b"221 bye\r\n")
                return
            else:
                conn.sendall(b"250 ok\r\n")

    def stop(self):
        self.stopping.set()
        self.sock.close()
        self.thread.join(5)


def dns_name(name):
    out = b""
    for label in name.split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


class ScriptedDns:
    """A UDP DNS server that answers MX queries from a table (None: a null MX)
    and counts the queries for each name."""

    def __init__(self, address, table):
        self.table = table
        self.queries = {}
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 53))
        self.sock.settimeout(0.2)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while not self.stopping.is_set():
            try:
                query, peer = self.sock.recvfrom(512)
            except (socket.timeout, OSError):
                continue
            labels, i = [], 12
            while i < len(query) and query[i]:
                labels.append(query[i + 1:i + 1 + query[i]].decode())
                i += 1 + query[i]
            name = ".".join(labels).lower()
            self.queries[name] = self.queries.get(name, 0) + 1
            question = query[12:i + 5]
            answers = []
            if name in self.table:
                for preference, exchange in self.table[name]:
                    rdata = struct.pack(">H", preference) + (b"\0" if exchange is None else dns_name(exchange))
                    answers.append(b"\xc0\x0c" + struct.pack(">HHIH", 15, 1, 60, len(rdata)) + rdata)
            rcode = 0 if name in self.table else 3
            header = query[:2] + struct.pack(">HHHHH", 0x8180 | rcode, 1, len(answers), 0, 0)
            self.sock.sendto(header + question + b"".join(answers), peer)

    def stop(self):
        self.stopping.set()
        self.sock.close()
        self.thread.join(5)


class TrustingRelay(Relay):
    """The relay with a CA file of the test's own in place of the system store."""

    def __init__(self, settings, ca_file=None, **kwargs):
        self.ca_file = ca_file
        super().__init__(settings, **kwargs)

    def env(self):
        env = super().env()
        if self.ca_file:
            env["SSL_CERT_FILE"] = str(self.ca_file)
        return env


def send(relay, recipient, message=MESSAGE, sender="ana@remite.test", host="127.0.0.1"):
    with smtplib.SMTP(host, relay.port, timeout=30) as client:
        client.sendmail(sender, [recipient], message)


def base_settings(**extra):
    settings = {"DNSDetection": 1, "DNSServers": DNS, "UseLog": 1, "MaxRetrys": 1, "Timeout": 5}
    settings.update(extra)
    return settings


class DeliverabilityTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="qp-tls-"))
        cls.mx_cert = make_certificate(cls.tmp, TLS_MX)
        cls.submit_cert = make_certificate(cls.tmp, SUBMIT)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.dns = Dns(DNS, MX)
        self.addCleanup(self.dns.stop)
        self.senders = Peer(SENDERS)
        self.addCleanup(self.senders.stop)

    def relay(self, settings, ca_file=None, prefix=(), directory=None):
        relay = TrustingRelay(settings, ca_file=ca_file, directory=directory)
        if directory is None:
            self.addCleanup(relay.cleanup)
        relay.start(prefix=prefix)
        return relay

    def test_starttls_offered_is_used_and_logged(self):
        peer = Peer(TLS_MX, tls=server_context(*self.mx_cert))
        self.addCleanup(peer.stop)
        relay = self.relay(base_settings(HeloName="relay.example.net"))
        send(relay, "bob@tls.test")
        wait_until(lambda: peer.envelopes(), 30, what="the TLS delivery")
        self.assertEqual(peer.handler.tls, [True])
        wait_until(lambda: "[1] Mensaje enviado correctamente" in relay.log_lines(), 10, what="the log")
        lines = [l for l in relay.log_lines() if l.startswith("[1] ")]
        tls = [l for l in lines if l.startswith("[1] Conexión cifrada: TLSv1.")]
        self.assertEqual(len(tls), 1, lines)
        self.assertTrue(tls[0].endswith(", certificado NO verificado"), tls[0])
        # HeloName is the name given, and the peer saw it on both EHLOs.
        self.assertEqual(lines, ["[1] Resolviendo dominio MX de tls.test", "[1] Conectando con " + TLS_MX, tls[0], "[1] Enviando mensaje",
                                 "[1] Mensaje enviado correctamente"])

    def test_broken_starttls_falls_back_once_unless_required(self):
        peer = BrokenStartTls(BROKEN_MX)
        self.addCleanup(peer.stop)
        relay = self.relay(base_settings())
        send(relay, "bob@roto.test")
        wait_until(lambda: peer.messages, 30, what="the cleartext delivery")
        self.assertEqual(peer.starttls, 1)
        lines = relay.log_lines()
        self.assertTrue(any(l.startswith("[1] Fallo de TLS con 127.0.13.3: TLS handshake failed") and
                            l.endswith("; se reintenta sin cifrar") for l in lines), lines)
        relay.stop()

        strict = self.relay(base_settings(TLSMode="required", RetryLater=0))
        send(strict, "bob@roto.test")
        wait_until(lambda: "[1] ERROR: Se ha reintentado el envio 1 veces, devolviendo mensaje"
                   in strict.log_lines(), 30, what="the failure with TLS required")
        self.assertEqual(len(peer.messages), 1)
        self.assertEqual(peer.starttls, 2)

    def test_greylisting_deferred_then_delivered_across_a_restart(self):
        peer = Peer(GREY_MX, greylist=2)
        self.addCleanup(peer.stop)
        directory = tempfile.mkdtemp(prefix="qp-grey-")
        self.addCleanup(shutil.rmtree, directory, True)
        first = self.relay(base_settings(), prefix=FAST_CLOCK, directory=directory)
        self.addCleanup(first.stop)
        send(first, "bob@gris.test")
        wait_until(lambda: any(l.startswith("[1] Entrega aplazada") for l in first.log_lines()), 30,
                   what="the deferral")
        self.assertEqual(first.queue_files(), ["1.dat", "1.next"])
        first.stop()

        second = self.relay(base_settings(Port=first.port), prefix=FAST_CLOCK, directory=directory)
        self.addCleanup(second.stop)
        wait_until(lambda: peer.envelopes(), 60, what="the delivery after two deferrals")
        self.assertEqual(peer.envelopes()[0][1], ["bob@gris.test"])
        wait_until(lambda: second.queue_files() == [], 10, what="the queue to empty")
        deferrals = [l for l in second.log_text().split("\r\n") if "Entrega aplazada" in l]
        self.assertEqual(len(deferrals), 2, second.log_text())  # one before the restart, one after

    def test_null_mx_returns_at_once_after_one_query(self):
        self.dns.stop()
        scripted = ScriptedDns(DNS, {"nomail.test": [(0, None)], "remite.test": [(10, SENDERS)]})
        self.addCleanup(scripted.stop)
        relay = self.relay(base_settings(MaxRetrys=3))
        send(relay, "ivy@nomail.test")
        wait_until(lambda: self.senders.envelopes(), 30, what="the returned-mail notice")
        self.assertEqual(scripted.queries.get("nomail.test"), 1)
        notice = self.senders.envelopes()[0][2]
        self.assertIn(b"El dominio nomail.test no acepta correo (MX nulo)", notice)
        self.assertNotIn("Entrega aplazada", relay.log_text())

    def submit_settings(self, password_file, **extra):
        return base_settings(SmartHost=SUBMIT, SmartHostUser="ana", SmartHostPasswordFile=str(password_file),
                             **extra)

    def password_file(self, password, mode=0o600):
        path = self.tmp / f"pw-{password}-{mode:o}"
        path.write_text(password + "\n")
        os.chmod(path, mode)
        return path

    def test_smarthost_starttls_login(self):
        peer = Peer(SUBMIT, 587, tls=server_context(*self.submit_cert), login=True)
        self.addCleanup(peer.stop)
        ca = self.submit_cert[0]
        relay = self.relay(self.submit_settings(self.password_file("s3cr3t")), ca_file=ca)
        send(relay, "bob@anywhere.example")
        wait_until(lambda: peer.envelopes(), 30, what="the smarthost delivery")
        self.assertEqual(peer.handler.logins, [b"ana"])
        self.assertEqual(peer.handler.tls, [True])
        wait_until(lambda: any(l.endswith(", certificado verificado") for l in relay.log_lines()), 10,
                   what="the verified TLS line")
        relay.stop()

        # A wrong password is a setting to fix: the message waits, it is not returned.
        wrong = self.relay(self.submit_settings(self.password_file("wrong")), ca_file=ca)
        send(wrong, "bob@anywhere.example")
        wait_until(lambda: any(l.startswith("[1] Error: 5.7.8 Authentication credentials invalid")
                               for l in wrong.log_lines()), 30, what="the failed login")
        wait_until(lambda: any(l.startswith("[1] Entrega aplazada") for l in wrong.log_lines()), 30,
                   what="the deferral")
        self.assertNotIn("Devolviendo mensaje", wrong.log_text())
        wrong.stop()

        # A certificate the relay does not trust: no login, a TLS failure, the file waits.
        untrusted = self.relay(self.submit_settings(self.password_file("s3cr3t")))
        send(untrusted, "bob@anywhere.example")
        wait_until(lambda: any(l.startswith("[1] Entrega aplazada") for l in untrusted.log_lines()), 30,
                   what="the deferral")
        self.assertTrue(any("certificate not trusted" in l for l in untrusted.log_lines()), untrusted.log_lines())
        untrusted.stop()

        # A password file others may read is refused with a clear text.
        loose = self.relay(self.submit_settings(self.password_file("s3cr3t", 0o644)), ca_file=ca)
        send(loose, "bob@anywhere.example")
        wait_until(lambda: any("debe tener permisos 0600" in l for l in loose.log_lines()), 30,
                   what="the refusal")
        self.assertEqual(len(peer.envelopes()), 1)

    def test_smarthost_implicit_tls_login(self):
        peer = Peer(SUBMIT, 465, implicit=server_context(*self.submit_cert), login=True)
        self.addCleanup(peer.stop)
        relay = self.relay(self.submit_settings(self.password_file("s3cr3t"), SmartHostPort=465,
                                                SmartHostSecurity="tls"), ca_file=self.submit_cert[0])
        send(relay, "bob@anywhere.example")
        wait_until(lambda: peer.envelopes(), 30, what="the implicit TLS delivery")
        self.assertEqual(peer.handler.logins, [b"ana"])


BIND_HOSTS = 'mount --bind "$1" /etc/hosts && exec "$@"'


def ipv6_problem():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
    except OSError as error:
        return f"no ::1: {error}"
    return None


class Ipv6Test(unittest.TestCase):
    def setUp(self):
        problem = ipv6_problem()
        if problem:
            self.skipTest(problem)
        # The exchanger's name is known to the DNS server the user set, and to it alone.
        self.dns = Dns(DNS, MX, {"mx6.v6.test": ["::1"]})
        self.addCleanup(self.dns.stop)

    def test_exchanger_reachable_over_ipv6_only(self):
        peer = Peer("::1")
        self.addCleanup(peer.stop)
        relay = TrustingRelay(base_settings())
        self.addCleanup(relay.cleanup)
        relay.start()
        send(relay, "bob@v6.test")
        wait_until(lambda: peer.envelopes(), 30, what="the IPv6 delivery")
        self.assertEqual(peer.envelopes()[0][1], ["bob@v6.test"])

    # Without servers set by hand the machine's resolver names the exchanger
    # (here from a private /etc/hosts, with /etc/resolv.conf naming dnsmasq).
    def test_exchanger_reachable_over_ipv6_only_through_the_system_resolver(self):
        if not shutil.which("unshare"):
            self.skipTest("unshare is not installed")
        peer = Peer("::1")
        self.addCleanup(peer.stop)
        relay = TrustingRelay(base_settings(DNSDetection=0))
        self.addCleanup(relay.cleanup)
        hosts = relay.dir / "hosts"
        hosts.write_text("127.0.0.1 localhost\n::1 mx6.v6.test\n")
        resolv = relay.dir / "resolv.conf"
        resolv.write_text(f"nameserver {DNS}\n")
        relay.start(prefix=("unshare", "--mount", "--propagation", "private", "sh", "-c",
                            'mount --bind "$0" /etc/hosts && mount --bind "$1" /etc/resolv.conf && exec "$2"',
                            str(hosts), str(resolv)))
        send(relay, "bob@v6.test")
        wait_until(lambda: peer.envelopes(), 30, what="the IPv6 delivery")
        self.assertEqual(peer.envelopes()[0][1], ["bob@v6.test"])

    def test_client_connecting_to_ipv6_loopback(self):
        peer = Peer(PLAIN_MX)
        self.addCleanup(peer.stop)
        relay = TrustingRelay(base_settings())
        self.addCleanup(relay.cleanup)
        relay.start()
        relay.wait_listening("::1", relay.port)
        send(relay, "bob@claro.test", host="::1")
        wait_until(lambda: peer.envelopes(), 30, what="the delivery of mail handed over on ::1")
        self.assertIn(b"([::1])", peer.envelopes()[0][2])


if __name__ == "__main__":
    unittest.main()
