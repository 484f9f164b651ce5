"""The program under a real X server (Xvfb with the openbox window manager, no input at
all): captions are exactly the program's texts, and the window icon shows every frame of
its animation while mail is being delivered."""
import hashlib
import os
import shutil
import socket
import subprocess
import time
import unittest

from harness import Relay, wait_until

CAPTION = "Corvid Mail usa el quickPost de Zephyrwerk"
SILENT_DNS = "127.42.0.53"  # a DNS server that never answers: the delivery stays busy


class X11Server:
    def __init__(self):
        read, write = os.pipe()
        self.process = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-screen", "0",
                                         "1024x768x24"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as pipe:
            self.display = ":" + pipe.readline().strip()
        # Under a window manager a frame that is not flushed to the X server shows late or never.
        self.wm = subprocess.Popen(["openbox"], env=dict(os.environ, DISPLAY=self.display),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def run(self, *command):
        done = subprocess.run(command, env=dict(os.environ, DISPLAY=self.display), capture_output=True, timeout=20)
        return done.stdout.decode(errors="replace")

    def windows(self):
        """(id, name) of every named window."""
        found = []
        for line in self.run("xwininfo", "-root", "-tree").splitlines():
            parts = line.split('"')
            if len(parts) >= 3 and parts[0].strip().startswith("0x"):
                found.append((parts[0].split()[0], parts[1]))
        return found

    def property(self, window, name):
        return self.run("xprop", "-id", window, name)

    def stop(self):
        self.wm.terminate()
        self.wm.wait(timeout=10)
        self.process.terminate()
        self.process.wait(timeout=10)


@unittest.skipUnless(all(shutil.which(tool) for tool in ("Xvfb", "openbox", "xprop", "xwininfo")),
                     "needs Xvfb, openbox and x11-utils")
class X11Test(unittest.TestCase):
    def test_captions_and_a_moving_icon_without_input(self):
        x = X11Server()
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            silent.bind((SILENT_DNS, 53))
            with socket.socket() as blocker:
                blocker.bind(("127.0.0.1", 0))
                blocker.listen(1)
                port = blocker.getsockname()[1]  # taken: the error box comes up
                spool = (b"## quickPost Server Mail File (Type 1.01) ##\r\n1\r\nbob@example.org\r\nOriginal\r\n"
                         b"From: <ana@example.com>\r\nSubject: hola\r\n\r\nhola\r\n.\r\n")
                settings = {"Port": port, "DNSDetection": 1, "DNSServers": SILENT_DNS, "DNSTimeout": 5,
                            "MaxRetrys": 3}
                with Relay(settings, files={"queue/1.dat": spool}) as relay:
                    relay.env = lambda base=relay.env: {k: v for k, v in base().items() if k != "QT_QPA_PLATFORM"} | {
                        "DISPLAY": x.display}
                    relay.start(wait=False)
                    wait_until(lambda: [w for w, name in x.windows() if name == CAPTION], 15, 0.1, "main window")
                    wait_until(lambda: [w for w, name in x.windows() if name == "Error"], 15, 0.1, "error box")
                    main = [w for w, name in x.windows() if name == CAPTION][0]
                    self.assertIn(f'_NET_WM_NAME(UTF8_STRING) = "{CAPTION}"', x.property(main, "_NET_WM_NAME"))
                    self.assertFalse([name for _, name in x.windows() if name.endswith(" \u2014 quickPost")],
                                     x.windows())
                    # Busy with the silent DNS server: all four frames show, with no event from outside.
                    frames = set()
                    deadline = time.monotonic() + 8
                    while time.monotonic() < deadline and len(frames) < 4:
                        icon = x.property(main, "_NET_WM_ICON")
                        self.assertIn("Icon (48 x 48)", icon)
                        frames.add(hashlib.sha1(icon.encode()).hexdigest())
                        time.sleep(0.1)
                    self.assertEqual(len(frames), 4)
        finally:
            silent.close()
            x.stop()


if __name__ == "__main__":
    unittest.main()
