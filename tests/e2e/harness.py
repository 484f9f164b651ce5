"""Runs the real quickPost binary in a temporary program directory of its own.

Each Relay gets a copy of the binary and of lang/, a Configuracion written from
a dict of [Configuration] keys (CR LF, Windows-1252), its own XDG_RUNTIME_DIR and
the offscreen Qt platform. Every process started here is stopped by stop() or by
the context manager, also when a test fails.
"""
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import time

BINARY = pathlib.Path(os.environ.get("QP_BINARY", pathlib.Path(__file__).resolve().parents[2] / "build" / "quickPost"))
LANG_DIR = pathlib.Path(os.environ.get("QP_LANG_DIR", pathlib.Path(__file__).resolve().parents[2] / "lang"))


def free_port(host="127.0.0.1"):
    """A TCP port that is free on host right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def settings_bytes(settings, extra=b""):
    lines = ["[Configuration]"] + [f"{k}={v}" for k, v in settings.items()]
    return ("\r\n".join(lines) + "\r\n").encode("cp1252") + extra


def greets(host, port):
    """True when an SMTP server on host:port answers a connection with its 220 greeting."""
    try:
        with socket.create_connection((host, port), timeout=2) as s:
            s.settimeout(5)
            return s.recv(512).startswith(b"220")
    except OSError:
        return False


def wait_until(predicate, timeout=20.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


def enter_private_network(machine_address, link="qp-machine"):
    """Moves this test process (and every process it starts later) into a network
    namespace of its own: loopback up, and a veth pair whose first end holds
    machine_address, so that it is the machine's first non-loopback interface
    address there. Returns None, or why it could not."""
    import ctypes
    clone_newnet = 0x40000000
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(clone_newnet) != 0:
        return f"no private network namespace: {os.strerror(ctypes.get_errno())}"
    for command in (["ip", "link", "set", "lo", "up"],
                    ["ip", "link", "add", link, "type", "veth", "peer", "name", link + "-peer"],
                    ["ip", "addr", "add", f"{machine_address}/32", "dev", link],
                    ["ip", "link", "set", link, "up"],
                    ["ip", "link", "set", link + "-peer", "up"]):
        done = subprocess.run(command, capture_output=True, timeout=20)
        if done.returncode != 0:
            return f"{' '.join(command)}: {done.stderr.decode(errors='replace')}"
    return None


class Relay:
    def __init__(self, settings=None, files=None, settings_extra=b"", with_lang=True, directory=None):
        self.settings = dict(settings or {})
        self.settings.setdefault("Port", free_port())
        self.port = int(self.settings["Port"])
        self._own_dir = directory is None
        self.dir = pathlib.Path(directory or tempfile.mkdtemp(prefix="qp-e2e-"))
        self.runtime = self.dir / ".runtime"
        self.runtime.mkdir(mode=0o700, exist_ok=True)
        self.binary = self.dir / "quickPost"
        if not self.binary.exists():
            shutil.copy2(BINARY, self.binary)
        if with_lang and LANG_DIR.is_dir() and not (self.dir / "lang").exists():
            shutil.copytree(LANG_DIR, self.dir / "lang")
        config = self.dir / "Configuracion"
        if not config.exists():
            config.write_bytes(settings_bytes(self.settings, settings_extra))
        for name, content in (files or {}).items():
            path = self.dir / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content if isinstance(content, bytes) else content.encode("cp1252"))
        self.process = None
        self.output = b""

    def env(self):
        env = dict(os.environ)
        env.pop("LC_ALL", None)
        env.pop("LC_MESSAGES", None)
        # A Spanish desktop: the first start then keeps the built-in Spanish texts.
        env.update({"QT_QPA_PLATFORM": "offscreen", "XDG_RUNTIME_DIR": str(self.runtime),
                    "XDG_CONFIG_HOME": str(self.dir / ".config"), "LANG": "es_ES.UTF-8",
                    "LC_CTYPE": "C.UTF-8"})
        return env

    def start(self, wait=True, host="127.0.0.1", prefix=()):
        """Starts the relay, through the command prefix if one is given (e.g. unshare)."""
        # Output goes to a file, not a pipe: a pipe nobody reads could fill and block the relay.
        self._output_file = open(self.runtime / "relay-output.txt", "wb")
        self.process = subprocess.Popen([*prefix, str(self.binary)], cwd=self.dir, env=self.env(),
                                        stdin=subprocess.DEVNULL, stdout=self._output_file,
                                        stderr=subprocess.STDOUT)
        if wait:
            self.wait_listening(host, self.port)
        return self

    def run_second(self, timeout=10):
        """Starts another instance with the same runtime directory; returns (code, seconds)."""
        began = time.monotonic()
        done = subprocess.run([str(self.binary)], cwd=self.dir, env=self.env(), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)
        return done.returncode, time.monotonic() - began

    def wait_listening(self, host, port, timeout=15.0):
        def ready():
            if self.process and self.process.poll() is not None:
                raise AssertionError(f"relay ended early with {self.process.returncode}: {self._drain()!r}")
            return greets(host, port)
        wait_until(ready, timeout, 0.05, f"relay listening on {host}:{port}")

    def wait_exit(self, timeout=30.0):
        code = self.process.wait(timeout=timeout)
        self._drain()
        return code

    def _drain(self):
        """The relay's output so far, once it has ended."""
        if self.process and self.process.poll() is not None and not self._output_file.closed:
            self._output_file.close()
            self.output = (self.runtime / "relay-output.txt").read_bytes()
        return self.output

    def stop(self):
        """SIGTERM (the end-of-session path: no orderly end), then SIGKILL after 10 s."""
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        self._drain()

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)
        self._drain()

    def log_bytes(self):
        path = self.dir / "quickPost.log"
        return path.read_bytes() if path.exists() else b""

    def log_text(self):
        return self.log_bytes().decode("cp1252")

    def log_lines(self):
        """Log texts without their "[date, time] " stamps, in file order."""
        out = []
        for line in self.log_text().split("\r\n"):
            out.append(line.split("] ", 1)[1] if line.startswith("[") and "] " in line else line)
        return out

    def settings_text(self):
        return (self.dir / "Configuracion").read_bytes().decode("cp1252")

    def queue_dir(self):
        return self.dir / "queue"

    def queue_files(self):
        q = self.queue_dir()
        return sorted(p.name for p in q.iterdir()) if q.is_dir() else []

    def cleanup(self):
        self.stop()
        if self._own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()
        return False
