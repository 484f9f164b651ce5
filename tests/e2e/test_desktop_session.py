"""The end of the desktop session (SIGTERM) and the start in the tray where there is no tray."""
import signal
import unittest

from harness import Relay, wait_until


class DesktopSessionTest(unittest.TestCase):
    def test_end_of_session_saves_trims_and_removes_nothing(self):
        old_log = b"".join(b"[2026/01/01, 10:00:0%d] old line %d\r\n" % (i, i) for i in range(5))
        with Relay({"UseLog": 1, "MaxLinesLog": 1, "CloseToTray": 1}, files={"quickPost.log": old_log}) as relay:
            relay.queue_dir().mkdir()
            settings_before = (relay.dir / "Configuracion").read_bytes()
            relay.start()
            relay.process.send_signal(signal.SIGTERM)
            self.assertEqual(relay.wait_exit(timeout=20), 0)
            self.assertEqual((relay.dir / "Configuracion").read_bytes(), settings_before)
            self.assertTrue(relay.log_bytes().startswith(old_log))  # not trimmed to one line
            self.assertTrue(relay.queue_dir().is_dir())  # the empty queue directory stays

    def test_start_in_tray_without_a_tray_shows_the_window_and_says_why(self):
        with Relay({"UseLog": 1, "StartInTray": 1, "Language": "English"}) as relay:
            relay.start()
            wait_until(lambda: "No system tray: the window is shown" in relay.log_text(), 10, 0.05, "the log line")
            self.assertIsNone(relay.process.poll())
            code, _ = relay.run_second()  # the running instance is asked to show itself
            self.assertEqual(code, 0)
            self.assertIsNone(relay.process.poll())


if __name__ == "__main__":
    unittest.main()
