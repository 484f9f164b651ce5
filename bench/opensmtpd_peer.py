"""A private OpenSMTPD instance as a second comparison peer for the reception
benchmark. Debian's opensmtpd package conflicts with postfix, so it is never
installed: its .deb is downloaded once (apt-get download, fetch()) and unpacked with dpkg-deb
into a temporary folder, and smtpd runs from there in a mount namespace of its
own in which that folder's directories stand over the compiled-in paths (the
queue /var/spool/smtpd, the control socket in /var/run, the empty chroot in
/var/lib/opensmtpd), so nothing of the machine's own is read or written
besides its two unprivileged users (created once when missing).

Every message accepted is queued (OpenSMTPD does not fsync its queue) for a
relay host that never answers, so nothing is delivered. stop() (or leaving
the with-block) ends the server and removes the folder. Standard library only."""
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from harness import greets  # noqa: E402

USERS = ("opensmtpd", "opensmtpq")
# The downloaded package, kept between runs (a benchmark in a network namespace
# of its own cannot download).
CACHE = pathlib.Path("/var/tmp/qp-bench-opensmtpd")

SMTPD_CONF = """\
listen on {address} port {port} hostname peer.bench.invalid
action "hold" relay host smtp://{address}:9
match from any for any action "hold"
"""

# Runs inside `unshare --mount`: the private folders over the compiled-in paths.
START = """\
set -e
mount --make-rprivate /
mount --bind "$1/var/spool" /var/spool
mount --bind "$1/var/run" /run
mount --bind "$1/var/lib" /var/lib
exec "$1/root/usr/sbin/smtpd" -d -f "$1/smtpd.conf"
"""


def fetch():
    """Downloads Debian's opensmtpd package into CACHE when it is not there yet."""
    if not list(CACHE.glob("opensmtpd_*.deb")):
        CACHE.mkdir(parents=True, exist_ok=True)
        subprocess.run(["apt-get", "download", "-q", "opensmtpd"], cwd=CACHE, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    return next(CACHE.glob("opensmtpd_*.deb"))


def ensure_users():
    import pwd
    for user in USERS:
        try:
            pwd.getpwnam(user)
        except KeyError:
            subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                            "--shell", "/usr/sbin/nologin", user], check=True, timeout=60)


class OpenSmtpdPeer:
    def __init__(self, address, port):
        self.address = address
        self.port = port
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="qp-bench-opensmtpd-"))
        self.dir.chmod(0o755)
        self.process = None

    def _unpack(self):
        package = fetch()
        subprocess.run(["dpkg-deb", "-x", str(package), str(self.dir / "root")], check=True, timeout=120)
        for sub in ("var/spool/smtpd", "var/run", "var/lib/opensmtpd/empty"):
            (self.dir / sub).mkdir(parents=True)
        (self.dir / "var/spool/smtpd").chmod(0o711)
        (self.dir / "smtpd.conf").write_text(SMTPD_CONF.format(address=self.address, port=self.port))
        # smtpd refuses a configuration file others may write.
        (self.dir / "smtpd.conf").chmod(0o644)

    def start(self, timeout=20.0):
        try:
            ensure_users()
            self._unpack()
            self.log = open(self.dir / "smtpd.log", "wb")
            self.process = subprocess.Popen(
                ["unshare", "--mount", "--", "sh", "-c", START, "start", str(self.dir)],
                stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
            deadline = time.monotonic() + timeout
            while not greets(self.address, self.port):
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError(f"no greeting from opensmtpd on {self.address}:{self.port}\n"
                                       + (self.dir / "smtpd.log").read_text(errors="replace")[-2000:])
                time.sleep(0.1)
        except BaseException:
            self.stop()
            raise
        return self

    def queued(self):
        """How many messages are in the queue."""
        queue = self.dir / "var/spool/smtpd/queue"
        return sum(1 for p in queue.rglob("message") if p.is_file()) if queue.is_dir() else 0

    def stop(self):
        if self.process is not None:
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(timeout=20)
            # The privilege-separated children share the process group.
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                try:
                    os.killpg(self.process.pid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.1)
            else:
                os.killpg(self.process.pid, signal.SIGKILL)
            self.process = None
            self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False
