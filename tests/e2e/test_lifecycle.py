"""Start-up, orderly end through the idle close, and the single-instance rule."""
import os
import re
import shutil
import sys
import time
import unittest

from harness import Relay, settings_bytes


class LifecycleTest(unittest.TestCase):
    def test_idle_close_runs_the_orderly_end_and_keeps_hand_written_keys(self):
        hand_written = (b"; my notes\r\n[Configuration]\r\nUseLog=1\r\nCloseWhenIdle=1\r\n"
                        b"SecondsForIdle=2\r\nMyOwnKey = 'kept'  \r\n\r\n[Other]\r\nx=1\n")
        with Relay({}, files={"Configuracion": b""}) as relay:
            (relay.dir / "Configuracion").write_bytes(hand_written.replace(b"SecondsForIdle=2\r\n",
                                                                          b"SecondsForIdle=2\r\nPort=%d\r\n" % relay.port))
            relay.start()
            self.assertEqual(relay.wait_exit(timeout=20), 0)
            log = relay.log_bytes()
            self.assertTrue(log.startswith(b"\r\n["), log[:80])
            self.assertIn(b"] Escuchando en 127.0.0.1 (Puerto %d)\r\n" % relay.port, log)
            settings = (relay.dir / "Configuracion").read_bytes()
            expected_start = (b"; my notes\r\n[Configuration]\r\nUseLog=1\r\nCloseWhenIdle=1\r\n"
                              b"SecondsForIdle=2\r\nPort=%d\r\nMyOwnKey = 'kept'  \r\n" % relay.port)
            self.assertTrue(settings.startswith(expected_start), settings)
            self.assertTrue(settings.endswith(b"\r\n\r\n[Other]\r\nx=1\n"), settings)
            for key in (b"Width=", b"Height=", b"Top=", b"Left=", b"Language=Espa\xf1ol"):
                self.assertIn(b"\r\n" + key, settings)
            # The keys of the orderly end come in their order, after the hand-written ones.
            order = [settings.index(k) for k in (b"Width=", b"Height=", b"Top=", b"Left=", b"Language=")]
            self.assertEqual(order, sorted(order))
            self.assertFalse(relay.queue_dir().exists())

    def test_second_start_exits_at_once_and_writes_nothing(self):
        with Relay({"UseLog": 1}) as relay:
            relay.start()
            before = {p.name: p.read_bytes() for p in relay.dir.iterdir() if p.is_file()}
            code, seconds = relay.run_second()
            self.assertEqual(code, 0)
            self.assertLess(seconds, 1.0)
            time.sleep(0.3)
            after = {p.name: p.read_bytes() for p in relay.dir.iterdir() if p.is_file()}
            self.assertEqual(before, after)
            self.assertIsNone(relay.process.poll())

    def test_english_language_file_is_chosen_and_used(self):
        with Relay({"UseLog": 1, "Language": "English", "CloseWhenIdle": 1, "SecondsForIdle": 1}) as relay:
            relay.start()
            self.assertEqual(relay.wait_exit(timeout=20), 0)
            self.assertIn(f"Listening on 127.0.0.1 (Port {relay.port})", relay.log_text())

    def test_taken_port_keeps_the_program_running_and_names_the_holder(self):
        import socket
        with socket.socket() as blocker:
            blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            blocker.bind(("127.0.0.1", 0))
            blocker.listen(1)
            port = blocker.getsockname()[1]
            with Relay({"UseLog": 1, "Port": port, "CloseWhenIdle": 1, "SecondsForIdle": 2}) as relay:
                relay.start(wait=False)
                self.assertEqual(relay.wait_exit(timeout=20), 0)
                lines = relay.log_lines()
                # No listening line for a binding that did not open; one line says where and what to do.
                self.assertFalse([line for line in lines if line.startswith("Escuchando")], lines)
                failure = [line for line in lines if line.startswith("No se puede escuchar")]
                self.assertEqual(len(failure), 1, lines)
                # ss names the holder (this test) to its owner; the permission hint does not apply.
                holder = f"{os.path.basename(sys.executable)} (pid {os.getpid()}) " if shutil.which("ss") else ""
                self.assertRegex(failure[0], rf"No se puede escuchar en 127.0.0.1 \(Puerto {port}\): "
                                             rf"(otro programa|{re.escape(holder)})ya usa ese puerto\. Ciérralo")
                self.assertNotIn("setcap", failure[0])

    def test_port_below_1024_as_an_ordinary_user_advises_setcap(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root to run the relay as another user")
        nobody = 65534
        with Relay({"UseLog": 1, "Port": 25, "CloseWhenIdle": 1, "SecondsForIdle": 2}) as relay:
            relay.dir.chmod(0o777)
            for path in [relay.dir, relay.runtime, *relay.dir.rglob("*")]:
                os.chown(path, nobody, nobody)
            relay.start(wait=False, prefix=("setpriv", f"--reuid={nobody}", f"--regid={nobody}", "--clear-groups"))
            self.assertEqual(relay.wait_exit(timeout=20), 0)
            failure = [line for line in relay.log_lines() if line.startswith("No se puede escuchar")]
            self.assertEqual(len(failure), 1, relay.log_lines())
            self.assertIn("(Puerto 25): solo root puede usar un puerto menor que 1024", failure[0])
            self.assertIn("sudo setcap cap_net_bind_service=+ep " + str(relay.binary), failure[0])
            self.assertIn("repítelo después de compilar", failure[0])

if __name__ == "__main__":
    unittest.main()
