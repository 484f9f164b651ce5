"""Only the user's own programs send with the user's account, end to end. The
relay runs as an unprivileged user of its own (uid 4711, in a program
directory it owns) with a smarthost login; a smarthost peer on 127.0.51.5
(aiosmtpd, STARTTLS, login required) records every login. Clients run as that
same user, as root and as nobody, over 127.0.0.1 and ::1. Needs root (to run
processes as other users); skipped otherwise."""
import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

from harness import Relay, wait_until
from test_deliverability import Peer, ipv6_problem, make_certificate, server_context

SUBMIT = "127.0.51.5"
NO_DNS = "127.0.51.1"  # nothing answers here; the smarthost is named by its address
RELAY_UID = 4711
NOBODY = 65534
REFUSAL = "5.7.1 Relaying through this user's account is not allowed"

# A plain client: EHLO, MAIL, the recipients, DATA when one was accepted; prints
# the RCPT replies as JSON.
CLIENT = r"""
import json, smtplib, sys
host, port, subject, recipients = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
with smtplib.SMTP(host, port, timeout=30) as c:
    c.ehlo("client.test")
    c.mail("ana@remite.test")
    replies = [c.rcpt(r) for r in recipients]
    if any(code == 250 for code, _ in replies):
        c.data(("Subject: " + subject + "\r\n\r\nhola\r\n").encode())
    print(json.dumps([[code, text.decode()] for code, text in replies]))
"""


def problem():
    if os.geteuid() != 0:
        return "needs root to run the relay and its clients as other users"
    if not shutil.which("setpriv"):
        return "setpriv is not installed"
    return None


class UserRelay(Relay):
    """The relay as RELAY_UID, in a directory of its own with the smarthost's CA
    and a password file; the directory is removed by the test's cleanup."""

    def __init__(self, ca_file, **settings):
        directory = pathlib.Path(tempfile.mkdtemp(prefix="qp-users-"))
        password = directory / "password"
        password.write_text("s3cr3t\n")
        os.chmod(password, 0o600)
        shutil.copy(ca_file, directory / "ca.pem")
        base = {"DNSDetection": 1, "DNSServers": NO_DNS, "UseLog": 1, "MaxRetrys": 1, "Timeout": 5,
                "SmartHost": SUBMIT, "SmartHostUser": "ana", "SmartHostPasswordFile": str(password)}
        base.update(settings)
        super().__init__(base, directory=directory)
        for path in [directory, *directory.rglob("*")]:
            os.chown(path, RELAY_UID, RELAY_UID, follow_symlinks=False)

    def env(self):
        env = super().env()
        env.update({"HOME": str(self.dir), "SSL_CERT_FILE": str(self.dir / "ca.pem")})
        return env

    def start(self, wait=True, host="127.0.0.1", prefix=()):
        return super().start(wait, host, ("setpriv", f"--reuid={RELAY_UID}", f"--regid={RELAY_UID}",
                                          "--clear-groups"))


def send_as(uid, host, port, subject, *recipients):
    """The RCPT replies of one session of a client run as uid."""
    done = subprocess.run(["/usr/bin/python3", "-c", CLIENT, host, str(port), subject, *recipients],
                          user=uid, group=uid, extra_groups=[], cwd="/", env={"PATH": "/usr/bin:/bin"},
                          capture_output=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError(f"client as {uid} failed: {done.stderr.decode(errors='replace')}")
    return [tuple(reply) for reply in json.loads(done.stdout)]


class LocalUsersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="qp-users-tls-"))
        cls.cert = make_certificate(cls.tmp, SUBMIT)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        reason = problem()
        if reason:
            self.skipTest(reason)
        self.peer = Peer(SUBMIT, 587, tls=server_context(*self.cert), login=True)
        self.addCleanup(self.peer.stop)
        self.hosts = ["127.0.0.1"] + ([] if ipv6_problem() else ["::1"])

    def relay(self, **settings):
        relay = UserRelay(self.cert[0], **settings)
        self.addCleanup(shutil.rmtree, relay.dir, ignore_errors=True)
        self.addCleanup(relay.cleanup)
        relay.start()
        if "::1" in self.hosts:
            relay.wait_listening("::1", relay.port)
        return relay

    def subjects(self):
        return sorted(message.split(b"Subject: ")[1].split(b"\r\n")[0].decode()
                      for _, _, message in self.peer.envelopes())

    def test_other_users_never_reach_the_smarthost(self):
        relay = self.relay()
        expected = []
        for host in self.hosts:
            refused = send_as(NOBODY, host, relay.port, f"nobody {host}", "bob@a.example", "eve@b.example")
            self.assertEqual(refused, [(550, REFUSAL)] * 2)
            for uid, who in ((RELAY_UID, "own"), (0, "root")):
                accepted = send_as(uid, host, relay.port, f"{who} {host}", "bob@a.example")
                self.assertEqual(accepted[0][0], 250, accepted)
                expected.append(f"{who} {host}")
        wait_until(lambda: len(self.peer.envelopes()) >= len(expected), 30, what="the own users' mail")
        wait_until(lambda: relay.queue_files() == [], 10, what="the queue to empty")
        self.assertEqual(self.subjects(), sorted(expected))
        self.assertEqual(self.peer.handler.logins, [b"ana"] * len(expected))
        # One line per refused session, naming the local user.
        lines = [l for l in relay.log_lines() if l.startswith("Relay denegado al usuario local")]
        self.assertEqual(lines, ["Relay denegado al usuario local 65534: no puede enviar con la cuenta de este "
                                 "usuario"] * len(self.hosts))

    def test_all_lets_every_local_user_send(self):
        relay = self.relay(LocalUsers="all")
        for host in self.hosts:
            replies = send_as(NOBODY, host, relay.port, f"nobody {host}", "bob@a.example")
            self.assertEqual(replies[0][0], 250, replies)
        wait_until(lambda: len(self.peer.envelopes()) >= len(self.hosts), 30, what="every user's mail")
        self.assertEqual(self.subjects(), sorted(f"nobody {host}" for host in self.hosts))
        self.assertEqual(self.peer.handler.logins, [b"ana"] * len(self.hosts))


if __name__ == "__main__":
    unittest.main()
