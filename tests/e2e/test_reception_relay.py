"""The relay rule with AllowOthers on, end to end. This test process moves
into a network namespace of its own, with a veth interface that carries
127.0.23.1: the machine's first non-loopback interface address there, which
the relay binds; clients come from other 127.0.23.x source addresses."""
import os
import socket
import subprocess
import unittest

from harness import enter_private_network
from reception_support import Raw, ReceptionRelay, parse_spool

MACHINE = "127.0.23.1"
OUTSIDE = "127.0.23.5"
INSIDE = "127.0.23.200"
MASK = "127.0.23.128/255.255.255.128"
_problem = None


def setUpModule():
    global _problem
    _problem = enter_private_network(MACHINE)


class NamespacedRelay(ReceptionRelay):
    def start(self, wait=True, host="127.0.0.1", machine_bound=True):
        super().start(wait, host)
        if wait and machine_bound:
            self.wait_listening(MACHINE, self.port)
        return self


class RelayRuleTest(unittest.TestCase):
    def setUp(self):
        if _problem:
            self.skipTest(_problem)

    def dialogue(self, port, host, source, recipient):
        with Raw(port, host=host, source=source) as c:
            c.line()
            c.cmd(b"HELO other")
            c.cmd(b"MAIL FROM:<ana@origin.example>")
            rcpt = c.cmd(b"RCPT TO:<" + recipient + b">")
            data = c.cmd(b"DATA")
            if data.startswith(b"354"):
                c.send(b"Subject: from %s\r\n\r\nhi\r\n.\r\n" % source.encode())
                data = c.line()
            c.cmd(b"QUIT")
            return rcpt, data

    def test_client_outside_the_allowed_networks_is_refused(self):
        with NamespacedRelay({"AllowOthers": 1, "OthersIPMask": MASK}) as relay:
            relay.start()
            lines = relay.log_lines()
            self.assertIn(f"Escuchando en 127.0.0.1 (Puerto {relay.port})", lines)
            self.assertIn(f"Escuchando en {MACHINE} (Puerto {relay.port})", lines)

            self.assertEqual(self.dialogue(relay.port, MACHINE, OUTSIDE, b"bo@one.example"),
                             (b"550 Relay not accepted\r\n", b"503 \r\n"))
            self.assertIn(f"Relay denegado a la IP {OUTSIDE}", relay.log_lines())
            self.assertNotIn("Comando: RCPT TO <bo@one.example>", relay.log_lines())
            self.assertEqual(relay.queue_files(), [])

            # Inside the list on the machine's address, and anyone on 127.0.0.1, are served.
            self.assertEqual(self.dialogue(relay.port, MACHINE, INSIDE, b"cy@one.example"),
                             (b"250 cy@one.example Address Okay\r\n", b"250 Ok\r\n"))
            self.assertEqual(self.dialogue(relay.port, "127.0.0.1", OUTSIDE, b"di@one.example"),
                             (b"250 di@one.example Address Okay\r\n", b"250 Ok\r\n"))
            self.assertEqual(relay.queue_files(), ["1.dat", "2.dat"])
            self.assertEqual(parse_spool(relay.spool(1))[2].group("peer"), INSIDE.encode())
            self.assertEqual(parse_spool(relay.spool(2))[2].group("peer"), OUTSIDE.encode())

    def test_without_allow_others_only_loopback_is_bound_and_everyone_accepted(self):
        with NamespacedRelay({"OthersIPMask": MASK}) as relay:
            relay.start(machine_bound=False)
            # ::1 is bound too where the machine has IPv6.
            self.assertEqual([line for line in relay.log_lines() if line.startswith("Escuchando") and "::1" not in line],
                             [f"Escuchando en 127.0.0.1 (Puerto {relay.port})"])
            with self.assertRaises(OSError):
                socket.create_connection((MACHINE, relay.port), timeout=5).close()
            self.assertEqual(self.dialogue(relay.port, "127.0.0.1", OUTSIDE, b"bo@one.example"),
                             (b"250 bo@one.example Address Okay\r\n", b"250 Ok\r\n"))


if __name__ == "__main__":
    unittest.main()
