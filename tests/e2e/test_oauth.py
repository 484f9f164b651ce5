"""OAuth 2.0 sending accounts end to end, on 127.0.29.x: the real relay and
its --sign-in command against an authorization server over HTTPS (the test's
own certificate, given to the relay as SSL_CERT_FILE) and smarthosts that take
only the bearer tokens that server issued. Signing in through the browser (a
scripted xdg-open that follows the authorization address and the loopback
redirect) and with a device code; one token request shared by ten queued
messages; a token near its expiry renewed, a fresh one reused; a grant taken
back holding the account's mail with the user told; OAUTHBEARER where
announced, XOAUTH2 otherwise."""
import os
import pathlib
import re
import shutil
import smtplib
import stat
import subprocess
import tempfile
import unittest

from harness import wait_until
from oauth_peers import CLIENT_ID, FAKE_BROWSER, AuthorizationServer, BearerSmarthost
from peers import Dns, Exchanger
from test_deliverability import TrustingRelay, make_certificate, server_context

DNS = "127.0.29.1"
AUTH = "127.0.29.2"
WORK = "127.0.29.3"   # announces OAUTHBEARER and XOAUTH2
HOME = "127.0.29.4"   # announces XOAUTH2 only
MX = "127.0.29.5"
RECIPIENT = "carol@far.test"


def account_sections(files):
    common = ("Auth=oauth2\r\nOAuthProvider=custom\r\nOAuthAuthorizeURL=https://" + AUTH + "/authorize\r\n"
              "OAuthTokenURL=https://" + AUTH + "/token\r\nOAuthDeviceURL=https://" + AUTH + "/device\r\n"
              "OAuthClientID=" + CLIENT_ID + "\r\nOAuthScopes=smtp offline_access\r\n")
    return ("[Account1]\r\nName=Trabajo\r\nSenders=@work.test\r\nServer=" + WORK + "\r\nPort=587\r\n"
            "Security=starttls\r\nUser=ana@work.test\r\nPasswordFile=" + str(files["work"]) + "\r\n" + common +
            "[Account2]\r\nName=Casa\r\nSenders=ana@home.test\r\nServer=" + HOME + "\r\nPort=587\r\n"
            "Security=starttls\r\nUser=ana@home.test\r\nPasswordFile=" + str(files["home"]) + "\r\n" + common
            ).encode("cp1252")


class OAuthTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="qp-oauth-"))
        cls.certs = {address: make_certificate(cls.tmp, address) for address in (AUTH, WORK, HOME)}
        cls.ca = cls.tmp / "ca.pem"
        cls.ca.write_bytes(b"".join(cert.read_bytes() for cert, _ in cls.certs.values()))
        cls.bin = cls.tmp / "bin"
        cls.bin.mkdir()
        browser = cls.bin / "xdg-open"
        browser.write_text(FAKE_BROWSER)
        browser.chmod(0o755)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.dns = Dns(DNS, {"far.test": [(10, MX)]})
        self.addCleanup(self.dns.stop)
        self.mx = Exchanger(MX)
        self.addCleanup(self.mx.stop)
        self.auth = AuthorizationServer(AUTH, 443, *self.certs[AUTH])
        self.addCleanup(self.auth.stop)
        self.work = BearerSmarthost(WORK, 587, server_context(*self.certs[WORK]), self.auth,
                                    ("XOAUTH2", "OAUTHBEARER"))
        self.addCleanup(self.work.stop)
        self.home = BearerSmarthost(HOME, 587, server_context(*self.certs[HOME]), self.auth, ("XOAUTH2",))
        self.addCleanup(self.home.stop)
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="qp-oauth-relay-"))
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.files = {"work": self.dir / "work.grant", "home": self.dir / "home.grant"}

    def grant(self, name):
        """A refresh token the authorization server honours, in the account's file."""
        with self.auth.lock:
            token = self.auth.issue("refresh")
            self.auth.refresh_tokens.add(token)
        self.files[name].write_text(token + "\n")
        os.chmod(self.files[name], 0o600)
        return token

    def relay(self, start=True):
        settings = {"DNSDetection": 1, "DNSServers": DNS, "UseLog": 1, "MaxRetrys": 1, "Timeout": 5,
                    "RetryLater": 1}
        relay = TrustingRelay(settings, ca_file=self.ca, settings_extra=account_sections(self.files),
                              directory=self.dir)
        self.addCleanup(relay.stop)
        if start:
            relay.start()
        return relay

    def sign_in(self, relay, *options, display=False, timeout=60):
        env = relay.env()
        env["PATH"] = str(self.bin) + os.pathsep + env.get("PATH", "")
        env["QP_BROWSER_LOG"] = str(self.dir / "browser.log")
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        if display:
            env["DISPLAY"] = ":99"  # only read as "a desktop is there"; the browser is the script
        return subprocess.Popen([str(relay.binary), "--sign-in", "Trabajo", *options], cwd=relay.dir, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def send(self, relay, sender, count=1):
        with smtplib.SMTP("127.0.0.1", relay.port, timeout=30) as client:
            for n in range(count):
                client.sendmail(sender, [RECIPIENT], f"From: <{sender}>\r\nSubject: {n}\r\n\r\nHola\r\n".encode())

    def test_sign_in_through_the_browser_then_deliver(self):
        relay = self.relay(start=False)
        process = self.sign_in(relay, display=True)
        out, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 0, err.decode(errors="replace"))
        # The authorization request: PKCE S256 and a loopback redirect on 127.0.0.1 with a port of its own.
        request = self.auth.authorize_requests[0]
        self.assertEqual(request["code_challenge_method"], "S256")
        self.assertEqual(request["client_id"], CLIENT_ID)
        self.assertRegex(request["redirect_uri"], r"^http://127\.0\.0\.1:\d+/$")
        self.assertGreaterEqual(len(request["state"]), 16)
        browser_log = (self.dir / "browser.log").read_text()
        self.assertIn("redirect 200", browser_log)
        # The code went back with the verifier the server checked, and the grant is in the account's file.
        self.assertEqual(self.auth.grant_types(), ["authorization_code"])
        refresh = self.files["work"].read_text().strip()
        self.assertIn(refresh, self.auth.refresh_tokens)
        self.assertEqual(stat.S_IMODE(self.files["work"].stat().st_mode), 0o600)
        self.assertIn("Trabajo", out.decode())

        relay.start()
        self.send(relay, "ana@work.test")
        wait_until(lambda: self.work.envelopes(), 30, what="delivery through the signed-in account")
        mechanism, user, token, accepted = self.work.logins()[0]
        self.assertEqual((mechanism, user, accepted), ("OAUTHBEARER", "ana@work.test", True))
        self.assertNotIn(refresh, relay.log_text())
        self.assertNotIn(token, relay.log_text())
        self.assertNotIn(refresh, relay.settings_text())

    def test_sign_in_with_a_device_code(self):
        relay = self.relay(start=False)
        process = self.sign_in(relay, "--device", display=True)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        line = process.stdout.readline().decode()
        found = re.search(r"(https://\S+) .* (QP-\d+)", line)
        self.assertTrue(found, line)
        self.assertEqual(found.group(1), f"https://{AUTH}/activate")
        # The relay polls while the user has not yet consented.
        wait_until(lambda: "urn:ietf:params:oauth:grant-type:device_code" in self.auth.grant_types(), 20,
                   what="the first poll")
        self.auth.approve(found.group(2))
        out, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 0, err.decode(errors="replace"))
        self.assertIn(self.files["work"].read_text().strip(), self.auth.refresh_tokens)
        self.assertFalse((self.dir / "browser.log").exists())

    def test_unknown_account_or_refusal_is_a_clear_failure(self):
        relay = self.relay(start=False)
        env = relay.env()
        done = subprocess.run([str(relay.binary), "--sign-in", "Nadie"], cwd=relay.dir, env=env,
                              capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 1)
        self.assertIn("Nadie", done.stderr.decode())
        self.assertFalse(self.files["work"].exists())

    def test_ten_queued_messages_share_one_token_request(self):
        self.grant("work")
        self.grant("home")
        relay = self.relay()
        self.send(relay, "ana@work.test", count=10)
        wait_until(lambda: len(self.work.envelopes()) == 10, 60, what="ten deliveries")
        self.assertEqual(self.auth.grant_types(), ["refresh_token"])
        logins = self.work.logins()
        self.assertEqual({(m, a) for m, _, _, a in logins}, {("OAUTHBEARER", True)})
        self.assertEqual(len({token for _, _, token, _ in logins}), 1)
        # The other account has its own token, and logs in by XOAUTH2 where that is all there is.
        self.send(relay, "ana@home.test")
        wait_until(lambda: self.home.envelopes(), 30, what="delivery through the second account")
        self.assertEqual(self.home.logins()[0][0], "XOAUTH2")
        self.assertEqual(self.auth.grant_types(), ["refresh_token", "refresh_token"])
        self.assertEqual(self.mx.envelopes, [])

    def test_token_near_expiry_is_renewed_a_fresh_one_reused(self):
        self.grant("work")
        relay = self.relay()
        # Lifetimes under the minute the relay renews ahead: every delivery asks anew.
        self.auth.expires_in = 30
        for n in (1, 2):
            self.send(relay, "ana@work.test")
            wait_until(lambda: len(self.work.envelopes()) == n, 30, what=f"delivery {n}")
        self.assertEqual(self.auth.grant_types(), ["refresh_token"] * 2)
        self.assertNotEqual(self.work.logins()[0][2], self.work.logins()[1][2])
        # An hour's token is kept for the deliveries after it.
        self.auth.expires_in = 3600
        for n in (3, 4, 5):
            self.send(relay, "ana@work.test")
            wait_until(lambda: len(self.work.envelopes()) == n, 30, what=f"delivery {n}")
        self.assertEqual(self.auth.grant_types(), ["refresh_token"] * 3)
        self.assertEqual(len({token for _, _, token, _ in self.work.logins()[2:]}), 1)

    def test_rotated_refresh_token_is_stored(self):
        old = self.grant("work")
        self.auth.rotate = True
        relay = self.relay()
        self.send(relay, "ana@work.test")
        wait_until(lambda: self.work.envelopes(), 30, what="the delivery")
        wait_until(lambda: self.files["work"].read_text().strip() != old, 10, what="the new grant stored")
        self.assertIn(self.files["work"].read_text().strip(), self.auth.refresh_tokens)
        self.assertEqual(stat.S_IMODE(self.files["work"].stat().st_mode), 0o600)

    def test_grant_taken_back_holds_the_mail_and_tells_the_user(self):
        token = self.grant("work")
        with self.auth.lock:
            self.auth.refresh_tokens.discard(token)  # the user revoked the app's access
        relay = self.relay()
        self.send(relay, "ana@work.test")
        wait_until(lambda: "invalid_grant" in relay.log_text(), 30, what="the log line")
        log = relay.log_text()
        self.assertRegex(log, r"Trabajo.*invalid_grant")
        self.assertNotIn(token, log)
        self.assertEqual(self.work.envelopes(), [])
        self.assertEqual(self.work.logins(), [])
        self.assertIn("1.dat", relay.queue_files())  # deferred, not returned
        self.assertIn("Iniciar sesi", log)
        self.assertEqual(self.mx.envelopes, [])

    def test_refused_bearer_is_a_refused_login(self):
        self.grant("work")
        relay = self.relay()
        # The smarthost no longer takes what the authorization server issues.
        self.work.handler.authorization = type("Nobody", (), {"lock": self.auth.lock, "access_tokens": set()})()
        self.send(relay, "ana@work.test")
        wait_until(lambda: self.work.logins(), 30, what="the login attempt")
        # The client ended the exchange after the server's 334 status, and the final 535 is a refused login.
        wait_until(lambda: "rechazado el inicio de sesi" in relay.log_text(), 30, what="the refusal in the log")
        self.assertIn("5.7.8", relay.log_text())
        self.assertEqual(self.work.envelopes(), [])
        self.assertIn("1.dat", relay.queue_files())
        self.assertFalse(self.work.logins()[0][3])


if __name__ == "__main__":
    unittest.main()
