"""DKIM signatures made by the relay, checked by a verifier no one here wrote
(python3-dkim, its DNS lookups answered by the test's dnsfunc with the key's
public half): plain, 8-bit, dot-stuffed, awkward white space and a large
message, with an RSA and an Ed25519 key made by the openssl command; mail of
an unlisted domain goes unsigned; a key file with a loose mode keeps the
message in the queue with a log line naming the file. dnsmasq on 127.0.52.1
serves the MX record, aiosmtpd on 127.0.52.2 receives. Loopback addresses of
this file: 127.0.52.x."""
import base64
import os
import pathlib
import re
import smtplib
import subprocess
import tempfile
import unittest

import dkim

from harness import Relay, wait_until
from peers import Dns, Exchanger

DNS = "127.0.52.1"
MX = "127.0.52.2"


def make_key(directory, kind):
    """A private key file (mode 0600) and the TXT record text of its public half."""
    path = pathlib.Path(directory) / f"{kind}.pem"
    algorithm = ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"] if kind == "rsa" else ["-algorithm", "ED25519"]
    subprocess.run(["openssl", "genpkey", *algorithm, "-out", str(path)], check=True, capture_output=True)
    os.chmod(path, 0o600)
    der = subprocess.run(["openssl", "pkey", "-in", str(path), "-pubout", "-outform", "DER"], check=True,
                         capture_output=True).stdout
    public = der if kind == "rsa" else der[-32:]  # Ed25519 records hold the bare key
    return path, b"v=DKIM1; k=%s; p=%s" % (kind.encode(), base64.b64encode(public))


def body_lines(count):
    lines = []
    for i in range(count):
        lines.append(b".%d leading dot  \t and blanks \t" % i if i % 7 == 0 else b"line %08d " % i + b"x" * 60)
    return b"\r\n".join(lines) + b"\r\n"


MESSAGES = {
    "plain": b"From: Ana <ana@remite.test>\r\nTo: bea@destino.test\r\nSubject: hola\r\n"
             b"Date: Sun, 13 Dec 2026 10:00:00 +0000\r\nMessage-ID: <1@remite.test>\r\n\r\nHola.\r\n",
    "8-bit": b"From: =?utf-8?q?Ana?= <ana@remite.test>\r\nTo: bea@destino.test\r\nSubject: caf\xc3\xa9\r\n"
             b"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
             b"Content-Transfer-Encoding: 8bit\r\n\r\nA\xc3\xb1o nuevo, caf\xc3\xa9 \xe2\x82\xac\r\n",
    "dot-stuffed": b"From: ana@remite.test\r\nTo: bea@destino.test\r\nSubject: dots\r\n\r\n"
                   b".\r\n..\r\n.leading\r\n. \r\nend\r\n",
    "white space": b"fROM:  Ana   <ana@remite.test> \r\nTo:\tbea@destino.test,\r\n\tcarlos@destino.test\r\n"
                   b"SUBJECT:  folded\r\n   over  lines \r\nX-Unsigned: x\r\n\r\n"
                   b"  a  b \t\r\n\r\n\t\r\nc\r\n\r\n \r\n\r\n",
    "empty body": b"From: ana@remite.test\r\nTo: bea@destino.test\r\nSubject: nada\r\n\r\n",
    "large": b"From: ana@remite.test\r\nTo: bea@destino.test\r\nSubject: grande\r\n\r\n" + body_lines(250000),
}


class DkimSigningTest(unittest.TestCase):
    def setUp(self):
        self.keys = tempfile.TemporaryDirectory(prefix="qp-dkim-")
        self.addCleanup(self.keys.cleanup)
        self.dns = Dns(DNS, {"destino.test": [(10, MX)]})
        self.addCleanup(self.dns.stop)
        self.mx = Exchanger(MX)
        self.addCleanup(self.mx.stop)

    def start_relay(self, key_file):
        relay = Relay({"DNSDetection": 1, "DNSServers": DNS, "UseLog": 1, "MaxRetrys": 1, "Timeout": 5,
                       "DKIMDomains": "otro.test, Remite.Test", "DKIMSelector": "sel",
                       "DKIMKeyFile": str(key_file)})
        self.addCleanup(relay.cleanup)
        relay.start()
        self.addCleanup(relay.stop)
        return relay

    def deliver(self, relay, messages):
        with smtplib.SMTP("127.0.0.1", relay.port, timeout=60) as client:
            for message in messages:
                self.assertEqual(client.sendmail("ana@remite.test", ["bea@destino.test"], message), {})
        wait_until(lambda: len(self.mx.envelopes) >= len(messages), 120, what="deliveries")
        return [content for _, _, content in self.mx.envelopes]

    def test_signatures_verify(self):
        for kind in ("rsa", "ed25519"):
            with self.subTest(kind=kind):
                key_file, record = make_key(self.keys.name, kind)
                relay = self.start_relay(key_file)
                self.mx.handler.envelopes.clear()
                received = self.deliver(relay, list(MESSAGES.values()))
                for content in received:
                    subject = re.search(rb"(?mi)^subject:(.*)$", content).group(1)
                    asked = []

                    def dnsfunc(name, timeout=5):
                        asked.append(name)
                        return record if name == b"sel._domainkey.remite.test." else None

                    self.assertTrue(content.startswith(b"DKIM-Signature: v=1; a=%s-sha256;" % kind.encode()),
                                    subject)
                    self.assertTrue(dkim.verify(content, dnsfunc=dnsfunc), subject)
                    self.assertEqual(asked, [b"sel._domainkey.remite.test."])
                    # The verifier does check: a line added to the body or a changed To field fails it.
                    self.assertFalse(dkim.verify(content + b"added\r\n", dnsfunc=dnsfunc), subject)
                    self.assertFalse(dkim.verify(content.replace(b"To:", b"To: eve@x.test,", 1),
                                                 dnsfunc=dnsfunc), subject)
                self.assertIn("Mensaje firmado con DKIM (d=remite.test, s=sel, %s-sha256)" % kind,
                              relay.log_text())
                relay.stop()

    def test_unlisted_domain_goes_unsigned(self):
        key_file, _ = make_key(self.keys.name, "ed25519")
        relay = self.start_relay(key_file)
        (content,) = self.deliver(relay, [b"From: ana@ajeno.test\r\nSubject: x\r\n\r\nHola\r\n"])
        self.assertNotIn(b"DKIM-Signature", content)

    def test_loose_key_file_keeps_the_message_waiting(self):
        key_file, _ = make_key(self.keys.name, "rsa")
        os.chmod(key_file, 0o644)
        relay = self.start_relay(key_file)
        with smtplib.SMTP("127.0.0.1", relay.port, timeout=30) as client:
            client.sendmail("ana@remite.test", ["bea@destino.test"], MESSAGES["plain"])
        line = f"No se puede firmar con DKIM (fichero de clave {key_file}): " \
               "debe ser un fichero normal del usuario con permisos 0600. El mensaje espera en la cola"
        wait_until(lambda: line in relay.log_text(), 30, what="the key file's log line")
        wait_until(lambda: any(f.endswith(".next") for f in relay.queue_files()), 30, what="the deferral")
        self.assertTrue(any(f.endswith(".dat") for f in relay.queue_files()))
        self.assertEqual(self.mx.envelopes, [])


if __name__ == "__main__":
    unittest.main()
