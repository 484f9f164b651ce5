"""Settings outside their range, end to end: MaxThreads 0 or 12 in the file
still delivers; a SecondsForIdle far too large does not end the program at
once. dnsmasq on 127.0.32.1, an aiosmtpd exchanger on 127.0.32.2.
Loopback addresses of this file: 127.0.32.x."""
import smtplib
import time
import unittest

from harness import Relay
from peers import Dns, Exchanger, wait_until

DNS = "127.0.32.1"
MX = "127.0.32.2"
MESSAGE = b"From: alice@remite.test\r\nTo: bob@uno.test\r\nSubject: range\r\n\r\nbody\r\n"


class SettingsRangeTest(unittest.TestCase):
    def setUp(self):
        self.dns = Dns(DNS, {"uno.test": [(10, MX)]})
        self.addCleanup(self.dns.stop)
        self.mx = Exchanger(MX)
        self.addCleanup(self.mx.stop)

    def test_max_threads_outside_range_still_delivers(self):
        for value in (0, 12):
            with self.subTest(MaxThreads=value):
                before = len(self.mx.envelopes)
                with Relay({"DNSDetection": 1, "DNSServers": DNS, "MaxThreads": value}) as relay:
                    relay.start()
                    with smtplib.SMTP("127.0.0.1", relay.port, timeout=30) as client:
                        for i in range(3):
                            client.sendmail("alice@remite.test", ["bob@uno.test"], MESSAGE)
                    wait_until(lambda: len(self.mx.envelopes) >= before + 3, 30, what="three deliveries")

    def test_huge_idle_time_does_not_end_the_program(self):
        with Relay({"CloseWhenIdle": 1, "SecondsForIdle": 3000000}) as relay:
            relay.start()
            time.sleep(1.5)  # the overflowed product ended it after 0.12 s
            self.assertIsNone(relay.process.poll())


if __name__ == "__main__":
    unittest.main()
