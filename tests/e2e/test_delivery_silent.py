"""An exchanger that falls silent after DATA cannot hold a delivery forever: the
reply to DATA is awaited two minutes (RFC 5321 section 4.5.3.2), then the attempt
fails with "Read timed out." and QUIT is sent. Takes a little over two minutes.
Loopback addresses of this file: 127.0.8.x."""
import smtplib
import time
import unittest

from harness import Relay
from peers import Dns, RawExchanger, wait_until

DNS = "127.0.8.1"
SILENT = "127.0.8.2"


class SilentExchangerTest(unittest.TestCase):
    def test_silence_after_data_times_out(self):
        with Dns(DNS, {"mudo.test": [(10, SILENT)]}), RawExchanger(SILENT, "silent-after-data") as silent, \
                Relay({"DNSDetection": 1, "DNSServers": DNS, "UseLog": 1, "MaxRetrys": 1, "Timeout": 5, "RetryLater": 0,
                       "NoReturnMessages": 1}) as relay:
            relay.start()
            with smtplib.SMTP("127.0.0.1", relay.port, timeout=30) as client:
                client.sendmail("alice@remite.test", ["bob@mudo.test"], b"From: alice@remite.test\r\nSubject: x\r\n\r\nbody\r\n")
            began = time.monotonic()
            wait_until(lambda: "[1] El mensaje no ha podido ser enviado. Se queda en la cola" in relay.log_lines(),
                       200, 0.5, "the attempt to end")
            waited = time.monotonic() - began
            self.assertGreater(waited, 110)
            log = [line for line in relay.log_lines() if line.startswith("[1] ") and "Resolviendo" not in line]
            self.assertEqual(log, ["[1] Conectando con 127.0.8.2", "[1] Enviando mensaje", "[1] Error: Read timed out.",
                                   "[1] El mensaje no ha podido ser enviado. Se queda en la cola"])
            self.assertEqual(relay.queue_files(), ["1.dat"])
            wait_until(lambda: silent.transcripts and silent.transcripts[0][-1:] == [b"QUIT"], 10, what="QUIT")
            self.assertEqual([line.split(b":")[0] for line in silent.transcripts[0]],
                             [b"EHLO remite.test", b"RSET", b"MAIL FROM", b"RCPT TO", b"DATA", b"QUIT"])


if __name__ == "__main__":
    unittest.main()
