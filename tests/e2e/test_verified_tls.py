"""Verified TLS to exchangers, end to end on 127.0.45.x: MTA-STS policies served
over HTTPS by a policy server whose certificate comes from a private CA made
here (given to the relay through SSL_CERT_FILE), exchangers listed and not
listed by an enforce or testing policy, a certificate that does not name the
exchanger, the policy cache across a restart with the policy server gone, and
DANE from TLSA records in answers a scripted resolver marks as validated (AD):
a 3 1 1 match delivers to a self-signed exchanger, a mismatch and a failed
TLSA lookup for a signed name defer."""
import hashlib
import http.server
import pathlib
import shutil
import ssl
import subprocess
import tempfile
import threading
import unittest

from harness import free_port, wait_until
from peers import RecordDns
from test_deliverability import Peer, TrustingRelay, send, server_context

DNS = "127.0.45.1"
POLICY = "127.0.45.3"
MX_GOOD = "127.0.45.4"   # certificate of the private CA for mx.sts.test
MX_OTHER = "127.0.45.5"  # cleartext only
MX_DANE = "127.0.45.6"   # self-signed certificate for mx.dane.test
SENDER = "ana@remite.test"
MESSAGE = b"From: Ana <ana@remite.test>\r\nSubject: sts\r\n\r\nHola\r\n"

POLICIES = {
    "sts.test": b"version: STSv1\r\nmode: enforce\r\nmx: mx.sts.test\r\nmax_age: 86400\r\n",
    "malo.test": b"version: STSv1\nmode: enforce\nmx: mx.malo.test\nmax_age: 86400\n",
    "cert.test": b"version: STSv1\nmode: enforce\nmx: *.cert.test\nmax_age: 86400\n",
    "prueba.test": b"version: STSv1\nmode: testing\nmx: mx.prueba.test\nmax_age: 86400\n",
}


def run(*args):
    subprocess.run(args, check=True, capture_output=True)


def make_ca(directory):
    ca, key = directory / "ca.pem", directory / "ca.key"
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-days", "2", "-subj", "/CN=quickPost test CA", "-keyout", str(key), "-out", str(ca),
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    return ca, key


def make_leaf(directory, names, ca=None):
    """A certificate for names, signed by ca (a (cert, key) pair) or self-signed."""
    stem = directory / names[0]
    cert, key, request = stem.with_suffix(".pem"), stem.with_suffix(".key"), stem.with_suffix(".csr")
    san = "subjectAltName=" + ",".join("DNS:" + n for n in names)
    if ca is None:
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-days", "2", "-subj", "/CN=" + names[0], "-addext", san, "-keyout", str(key), "-out", str(cert))
        return cert, key
    run("openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-subj", "/CN=" + names[0], "-keyout", str(key), "-out", str(request))
    extensions = directory / (names[0] + ".ext")
    extensions.write_text(san + "\n")
    run("openssl", "x509", "-req", "-in", str(request), "-CA", str(ca[0]), "-CAkey", str(ca[1]),
        "-CAcreateserial", "-days", "2", "-extfile", str(extensions), "-out", str(cert))
    return cert, key


def spki_sha256(cert):
    """The TLSA 3 1 1 association of a certificate: SHA-256 of its public key (DER)."""
    key = subprocess.run(["openssl", "x509", "-in", str(cert), "-noout", "-pubkey"], check=True,
                         capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=key, check=True,
                         capture_output=True).stdout
    return hashlib.sha256(der).digest()


def txt(text):
    return bytes([len(text)]) + text


class PolicyServer:
    """HTTPS on address:443 serving /.well-known/mta-sts.txt of each domain by
    the Host header, as text/plain; counts the requests."""

    def __init__(self, address, cert, key, policies):
        self.policies = dict(policies)
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                host = self.headers.get("Host", "").split(":")[0]
                server.requests.append((host, self.path))
                body = server.policies.get(host.removeprefix("mta-sts."))
                if self.path != "/.well-known/mta-sts.txt" or body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer((address, 443), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.1},
                                       daemon=True)
        self.thread.start()

    def stop(self):
        if self.thread.is_alive():
            self.httpd.shutdown()
            self.thread.join(5)
            self.httpd.server_close()


def sts_records(policy_id=b"20261213"):
    records = {}
    for domain, exchangers in {"sts.test": [b"10 otro.sts.test", b"20 mx.sts.test"],
                               "malo.test": [b"10 otro.malo.test"], "cert.test": [b"10 mx.cert.test"],
                               "prueba.test": [b"10 otro.prueba.test"]}.items():
        records[domain] = [(15, mx) for mx in exchangers]
        records["_mta-sts." + domain] = [(16, txt(b"v=STSv1; id=" + policy_id + b";")),
                                         (16, txt(b"some other text record"))]
        records["mta-sts." + domain] = [(1, bytes(map(int, POLICY.split("."))))]
    for name, address in {"mx.sts.test": MX_GOOD, "mx.cert.test": MX_GOOD, "otro.sts.test": MX_OTHER,
                          "otro.malo.test": MX_OTHER, "otro.prueba.test": MX_OTHER}.items():
        records[name] = [(1, bytes(map(int, address.split("."))))]
    return records


def settings(**extra):
    values = {"DNSDetection": 1, "DNSServers": DNS, "UseLog": 1, "MaxRetrys": 1, "Timeout": 5}
    values.update(extra)
    return values


def job_lines(relay, n):
    return [l for l in relay.log_lines() if l.startswith(f"[{n}] ")]


class VerifiedTlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="qp-sts-"))
        cls.ca = make_ca(cls.tmp)
        cls.policy_cert = make_leaf(cls.tmp, ["mta-sts." + d for d in POLICIES], cls.ca)
        cls.mx_cert = make_leaf(cls.tmp, ["mx.sts.test"], cls.ca)
        cls.dane_cert = make_leaf(cls.tmp, ["mx.dane.test"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def start(self, stopper):
        self.addCleanup(stopper.stop)
        return stopper

    def relay(self, values, directory=None):
        relay = TrustingRelay(values, ca_file=self.ca[0], directory=directory)
        self.addCleanup(relay.cleanup if directory is None else relay.stop)
        relay.start()
        return relay

    def mta_sts_peers(self, policy_id=b"20261213"):
        dns = self.start(RecordDns(DNS, sts_records(policy_id)))
        policy = self.start(PolicyServer(POLICY, *self.policy_cert, POLICIES))
        good = self.start(Peer(MX_GOOD, tls=server_context(*self.mx_cert)))
        other = self.start(Peer(MX_OTHER))
        return dns, policy, good, other

    def wait_line(self, relay, line, what):
        wait_until(lambda: line in relay.log_lines(), 30, what=what)

    def test_enforce_uses_only_listed_exchangers_and_the_cache_survives_a_restart(self):
        dns, policy, good, other = self.mta_sts_peers()
        directory = pathlib.Path(tempfile.mkdtemp(prefix="qp-e2e-"))
        self.addCleanup(shutil.rmtree, directory, True)
        values = settings(Port=free_port())
        relay = self.relay(values, directory=directory)
        send(relay, "bob@sts.test", MESSAGE, SENDER)
        wait_until(good.envelopes, 30, what="the delivery to the listed exchanger")
        self.assertEqual(good.handler.tls, [True])
        self.assertEqual(other.envelopes(), [])
        self.wait_line(relay, "[1] Mensaje enviado correctamente", "the log")
        lines = job_lines(relay, 1)
        self.assertIn("[1] MTA-STS de sts.test: política en modo enforce", lines)
        self.assertIn("[1] MTA-STS de sts.test: otro.sts.test no figura en la política; no se usa", lines)
        self.assertTrue(any(l.endswith(", certificado verificado") for l in lines), lines)
        self.assertEqual(policy.requests, [("mta-sts.sts.test", "/.well-known/mta-sts.txt")])
        cached = list((directory / "mta-sts").iterdir())
        self.assertEqual(len(cached), 1)
        self.assertNotIn("sts", cached[0].name)
        self.assertEqual(cached[0].stat().st_mode & 0o777, 0o600)

        # The next message is decided by the cached policy: the web is not asked again.
        send(relay, "carol@sts.test", MESSAGE, SENDER)
        wait_until(lambda: len(good.envelopes()) == 2, 30, what="the second delivery")
        self.assertEqual(len(policy.requests), 1)

        # A restart with the policy server gone: the same id keeps the cached policy in force.
        relay.stop()
        policy.stop()
        relay = self.relay(values, directory=directory)
        send(relay, "dave@sts.test", MESSAGE, SENDER)
        wait_until(lambda: len(good.envelopes()) == 3, 30, what="the delivery after the restart")
        self.assertEqual(other.envelopes(), [])
        wait_until(lambda: sum(l.endswith("] Mensaje enviado correctamente") for l in relay.log_lines()) == 3, 30,
                   what="the log")
        dropped = [l for l in relay.log_lines() if l.endswith("] MTA-STS de sts.test: otro.sts.test no figura en la "
                                                              "política; no se usa")]
        self.assertEqual(len(dropped), 3)
        self.assertFalse(any("no se pudo" in l for l in relay.log_lines()), relay.log_lines())

        # A new id with the policy server gone: the fetch fails and the cached policy stays in force.
        dns.records[b"_mta-sts.sts.test"] = [(16, txt(b"v=STSv1; id=nuevo;"))]
        send(relay, "erin@sts.test", MESSAGE, SENDER)
        wait_until(lambda: len(good.envelopes()) == 4, 30, what="the delivery under the kept policy")
        self.assertEqual(other.envelopes(), [])
        wait_until(lambda: any(l.endswith("sigue en vigor la guardada") and "MTA-STS de sts.test: no se pudo renovar"
                               in l for l in relay.log_lines()), 10, what="the renewal failure")

    def test_enforce_defers_what_the_policy_refuses_and_names_the_reason(self):
        dns, policy, good, other = self.mta_sts_peers()
        relay = self.relay(settings())
        send(relay, "bob@malo.test", MESSAGE, SENDER)
        failure = "MTA-STS de malo.test: ningún servidor de correo figura en la política; el mensaje espera"
        self.wait_line(relay, "[1] Error: " + failure, "the deferral for no listed exchanger")
        send(relay, "bob@cert.test", MESSAGE, SENDER)
        wait_until(lambda: any(l.startswith("[2] Error: MTA-STS de cert.test exige TLS con certificado verificado: "
                                            "TLS handshake failed") for l in relay.log_lines()), 30,
                   what="the deferral for a certificate that does not name the exchanger")
        for n in (1, 2):
            wait_until(lambda: any(l.startswith(f"[{n}] Entrega aplazada por un fallo temporal")
                                   for l in relay.log_lines()), 30, what=f"message {n} deferred")
        self.assertEqual(other.envelopes(), [])
        self.assertEqual(good.envelopes(), [])
        lines = relay.log_lines()
        # Never in cleartext, never returned: both wait in the queue.
        self.assertFalse(any("devolviendo mensaje" in l for l in lines), lines)
        self.assertTrue({"1.dat", "2.dat"} <= set(relay.queue_files()), relay.queue_files())

    def test_testing_mode_delivers_and_logs_what_enforce_would_refuse(self):
        dns, policy, good, other = self.mta_sts_peers()
        relay = self.relay(settings())
        send(relay, "bob@prueba.test", MESSAGE, SENDER)
        wait_until(other.envelopes, 30, what="the delivery under a testing policy")
        self.wait_line(relay, "[1] Mensaje enviado correctamente", "the log")
        self.assertIn("[1] MTA-STS de prueba.test en modo de prueba: otro.prueba.test no figura en la política; "
                      "con enforce no se usaría", relay.log_lines())

    def test_unreachable_policy_without_a_cache_delivers_as_before(self):
        dns = self.start(RecordDns(DNS, sts_records()))
        other = self.start(Peer(MX_OTHER))
        relay = self.relay(settings())
        send(relay, "bob@malo.test", MESSAGE, SENDER)
        wait_until(other.envelopes, 30, what="the delivery without a policy")
        self.assertTrue(any(l.startswith("[1] MTA-STS de malo.test: no se pudo obtener la política (")
                            and l.endswith("); se entrega sin MTA-STS") for l in relay.log_lines()),
                        relay.log_lines())

    def test_dane_tlsa_decides_the_certificate(self):
        good_digest = spki_sha256(self.dane_cert[0])
        bad_digest = hashlib.sha256(b"another key").digest()
        address = [(1, bytes(map(int, MX_DANE.split("."))))]
        records = {"dane.test": [(15, b"10 mx.dane.test")], "mx.dane.test": address,
                   "_25._tcp.mx.dane.test": [(52, b"\x03\x01\x01" + good_digest)],
                   "malo.test": [(15, b"10 mx.malo.test")], "mx.malo.test": address,
                   "_25._tcp.mx.malo.test": [(52, b"\x03\x01\x01" + bad_digest)],
                   "fallo.test": [(15, b"10 mx.fallo.test")], "mx.fallo.test": address}
        self.start(RecordDns(DNS, records, authentic=True, servfail=[("_25._tcp.mx.fallo.test", 52)]))
        peer = self.start(Peer(MX_DANE, tls=server_context(*self.dane_cert)))
        relay = self.relay(settings(DNSSECTrusted=1))
        send(relay, "bob@dane.test", MESSAGE, SENDER)
        wait_until(peer.envelopes, 30, what="the DANE delivery")
        self.assertEqual(peer.handler.tls, [True])
        self.wait_line(relay, "[1] Mensaje enviado correctamente", "the log")
        self.assertIn("[1] DANE de mx.dane.test: los registros TLSA firmados deciden el certificado",
                      relay.log_lines())

        send(relay, "bob@malo.test", MESSAGE, SENDER)
        wait_until(lambda: any(l.startswith("[2] Error: DANE de mx.malo.test exige TLS con certificado verificado: "
                                            "TLS handshake failed") for l in relay.log_lines()), 30,
                   what="the DANE mismatch")
        send(relay, "bob@fallo.test", MESSAGE, SENDER)
        self.wait_line(relay, "[3] Error: DANE de mx.fallo.test: la consulta TLSA falló (DNS Server Reports Query "
                              "Server Error) para un nombre firmado; el mensaje espera", "the failed TLSA lookup")
        for n in (2, 3):
            wait_until(lambda: any(l.startswith(f"[{n}] Entrega aplazada por un fallo temporal")
                                   for l in relay.log_lines()), 30, what=f"message {n} deferred")
        self.assertEqual(len(peer.envelopes()), 1)
        self.assertTrue({"2.dat", "3.dat"} <= set(relay.queue_files()), relay.queue_files())


if __name__ == "__main__":
    unittest.main()
