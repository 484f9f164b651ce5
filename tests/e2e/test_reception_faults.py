"""The relay under faults: floods of connections with few descriptors or few
threads, a disk that fills up between the domains of one message, and queue
entries that are not regular files. Loopback addresses of this file: 127.0.31.x
(and 127.0.0.1 for the relay)."""
import collections
import concurrent.futures
import os
import pathlib
import select
import shutil
import signal
import subprocess
import smtplib
import socket
import threading
import time
import unittest

from harness import greets, wait_until
from peers import Dns, Exchanger
from reception_support import MAGIC, ReceptionRelay

FLOOD = 600
BUSY = b"421 Too many connections, try later\r\n"
SPOOL_FAILED = b"451 Requested action aborted: local error in processing\r\n"
DNS = "127.0.31.1"
MX = "127.0.31.2"


def tmpfs_problem():
    """Why a private mount namespace with a tmpfs of its own cannot be had here, or None."""
    if not shutil.which("unshare"):
        return "unshare is not installed"
    try:
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                               "mount -t tmpfs -o size=64k tmpfs /mnt"], capture_output=True, timeout=20)
    except (OSError, subprocess.TimeoutExpired) as error:
        return str(error)
    return None if done.returncode == 0 else done.stderr.decode(errors="replace") or "mount failed"


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def helper_threads(pid):
    """Names of the process's threads other than its own plain ones (main,
    accepting, connections): Qt's threads, pooled or not, go by their own names."""
    names = []
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            name = (task / "comm").read_text().strip()
        except OSError:
            continue
        if name != "quickPost":
            names.append(name)
    return sorted(names)


def resident_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def flood(port, count=FLOOD, timeout=20.0):
    """Opens count connections at once; returns (first lines, sockets still open)."""
    socks = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        socks.append(s)
    first = {}
    deadline = time.monotonic() + timeout
    while len(first) < count and time.monotonic() < deadline:
        waiting = [s for s in socks if s.fileno() not in first]
        readable, _, _ = select.select(waiting[:1000], [], [], 0.2)
        for s in readable:
            try:
                data = s.recv(512)
            except (BlockingIOError, ConnectionError):
                data = b""
            first[s.fileno()] = data
    return list(first.values()) + [None] * (count - len(first)), socks


def outcome_of(error):
    """How a client's attempt ended: refused (421 or 451), cut off, or hung."""
    if isinstance(error, (smtplib.SMTPConnectError, smtplib.SMTPResponseException)):
        return "refused" if error.smtp_code in (421, 451) else f"code {error.smtp_code}"
    if isinstance(error, socket.timeout):
        return "hung"
    return "cut off"


def send_one(port, recipient, together=None):
    """What became of one message: sent, or how it failed. With a barrier, the
    message is sent only once every client of the flood has connected."""
    failure = client = None
    try:
        client = smtplib.SMTP("127.0.0.1", port, timeout=30)
    except (smtplib.SMTPException, OSError) as error:
        failure = outcome_of(error)
    if together:
        try:
            together.wait()
        except threading.BrokenBarrierError:
            pass
    if failure:
        return failure
    try:
        with client:
            client.sendmail("ana@origin.example", [recipient], b"Subject: flood\r\n\r\nbody\r\n")
        return "sent"
    except (smtplib.SMTPException, OSError) as error:
        return outcome_of(error)


def mail_flood(port, count, recipient):
    """count clients connect at once and then each sends a message; how many ended which way."""
    together = threading.Barrier(count, timeout=60)
    with concurrent.futures.ThreadPoolExecutor(max_workers=count) as pool:
        return collections.Counter(pool.map(lambda _: send_one(port, recipient, together), range(count)))


def pids_cgroup():
    """A new pids cgroup (v1, or v2 with the controller on), or None and the reason there is none."""
    for root in (pathlib.Path("/sys/fs/cgroup/pids"), pathlib.Path("/sys/fs/cgroup")):
        if not (root / "cgroup.procs").exists():
            continue
        path = root / f"qp-e2e-{os.getpid()}"
        try:
            path.mkdir()
        except OSError as error:
            return None, f"{root}: {error}"
        if (path / "pids.max").exists():
            return path, None
        path.rmdir()
    return None, "no writable pids cgroup"


class FloodTest(unittest.TestCase):
    def check_flood(self, relay, max_served):
        pid = relay.process.pid
        idle = descriptors(pid)
        helpers = helper_threads(pid)
        replies, socks = flood(relay.port)
        try:
            served = sum(1 for r in replies if r and r.startswith(b"220"))
            busy = sum(1 for r in replies if r == BUSY)
            silent = sum(1 for r in replies if r is None)
            print(f"\n  {FLOOD} connections: {served} greeted, {busy} got 421, {silent} no answer, "
                  f"descriptors idle {idle}, flooded {descriptors(pid)}", flush=True)
            self.assertIsNone(relay.process.poll(), "the relay ended")
            self.assertEqual(silent, 0)
            self.assertEqual(served + busy, FLOOD, set(replies))
            self.assertGreater(served, 0)
            self.assertLessEqual(served, max_served)
            self.assertGreater(busy, 0)
        finally:
            for s in socks:
                s.close()
        began = time.monotonic()
        wait_until(lambda: greets("127.0.0.1", relay.port), timeout=5, what="a greeting after the flood")
        self.assertLess(time.monotonic() - began, 1.0)
        # Every Qt thread (and its wake-up descriptor) was there before the
        # flood and stays: only the sessions' sockets come and go.
        wait_until(lambda: descriptors(pid) <= idle, timeout=10, what=f"descriptors back to {idle}")
        self.assertEqual(helper_threads(pid), helpers)
        self.assertIsNone(relay.process.poll())
        return served

    def test_flood_with_few_descriptors(self):
        with ReceptionRelay() as relay:
            relay.start(prefix=["prlimit", "--nofile=256", "--"])
            served = self.check_flood(relay, max_served=256 // 3)
            self.assertIn("Demasiadas conexiones, rechazada la de 127.0.0.1", relay.log_lines())
            # Below the cap, everyone is served again.
            with smtplib.SMTP("127.0.0.1", relay.port, timeout=10) as client:
                self.assertEqual(client.noop()[0], 250)
            self.assertGreater(served, 10)

    @unittest.skipUnless(shutil.which("setpriv") and os.geteuid() == 0, "needs setpriv and root")
    def test_flood_with_few_threads(self):
        with ReceptionRelay() as relay:
            # Threads are counted per user (root is exempt): run as nobody, 200 at most.
            for path in [relay.dir, *relay.dir.rglob("*")]:
                os.chown(path, 65534, 65534, follow_symlinks=False)
            relay.start(prefix=["prlimit", "--nproc=200", "--", "setpriv", "--reuid=65534", "--regid=65534",
                                "--clear-groups", "--"])
            self.check_flood(relay, max_served=200)
            lines = relay.log_lines()
            self.assertTrue(any(line.startswith("Sin recursos para más conexiones (") for line in lines), lines)
            # One line per burst, not one per refused connection.
            self.assertLess(sum(line.startswith("Sin recursos") for line in lines), 10)


class ExhaustionWhileMailFlowsTest(unittest.TestCase):
    """Descriptors or threads run out on a relay that has been delivering: it
    stays up, refuses with 421, starts no thread, loses nothing, and serves
    again when the flood is over."""

    def setUp(self):
        self.dns = Dns(DNS, {"uno.test": [(10, MX)]})
        self.exchanger = Exchanger(MX)
        self.relay = ReceptionRelay({"DNSDetection": 1, "DNSServers": DNS, "Timeout": 5})
        self.addCleanup(self.dns.stop)
        self.addCleanup(self.exchanger.stop)
        self.addCleanup(self.relay.cleanup)

    def start_delivering(self):
        self.relay.start()
        self.assertEqual(send_one(self.relay.port, "bob@uno.test"), "sent")
        wait_until(lambda: self.exchanger.envelopes, timeout=20, what="the first delivery")
        return self.relay.process.pid

    def check_flood_and_recovery(self, pid, outcomes, helpers):
        print(f"\n  {dict(outcomes)}", flush=True)
        self.assertIsNone(self.relay.process.poll(), "the relay ended")
        self.assertEqual(set(outcomes) - {"sent", "refused", "cut off"}, set(), outcomes)
        self.assertGreater(outcomes["sent"], 0)
        self.assertGreater(outcomes["refused"], 0)
        self.assertEqual(helper_threads(pid), helpers)
        wait_until(lambda: greets("127.0.0.1", self.relay.port), timeout=10, what="a greeting after the flood")
        self.assertEqual(send_one(self.relay.port, "bob@uno.test"), "sent")
        # Every message acknowledged is delivered or waits in the queue.
        accepted = outcomes["sent"] + 2

        def accounted():
            queued = sum(1 for name in self.relay.queue_files() if name.endswith(".dat"))
            return len(self.exchanger.envelopes) + queued == accepted
        wait_until(accounted, timeout=30, what=f"{accepted} messages delivered or queued")

    def test_descriptors_run_out(self):
        pid = self.start_delivering()
        helpers = helper_threads(pid)
        subprocess.run(["prlimit", f"--pid={pid}", "--nofile=120:120"], check=True)
        outcomes = mail_flood(self.relay.port, 200, "bob@uno.test")
        self.check_flood_and_recovery(pid, outcomes, helpers)

    def test_threads_run_out(self):
        cgroup, problem = pids_cgroup()
        if cgroup is None:
            self.skipTest(problem)

        def remove():
            self.relay.stop()
            wait_until(lambda: not (cgroup / "cgroup.procs").read_text().strip(), timeout=10, what="an empty cgroup")
            cgroup.rmdir()
        self.addCleanup(remove)
        pid = self.start_delivering()
        helpers = helper_threads(pid)
        tasks = len(os.listdir(f"/proc/{pid}/task"))
        (cgroup / "pids.max").write_text(str(tasks + 30))
        (cgroup / "cgroup.procs").write_text(str(pid))
        outcomes = mail_flood(self.relay.port, 100, "bob@uno.test")
        self.check_flood_and_recovery(pid, outcomes, helpers)
        self.assertTrue(any(line.startswith("Sin recursos para más conexiones (")
                            for line in self.relay.log_lines()))
        # The window's thread still answers: the end of session ends the process.
        self.relay.process.send_signal(signal.SIGTERM)
        self.relay.wait_exit(timeout=10)


class DiskFullTest(unittest.TestCase):
    def setUp(self):
        problem = tmpfs_problem()
        if problem:
            self.skipTest(f"no private tmpfs: {problem}")

    def test_second_domain_file_does_not_fit_no_domain_gets_it(self):
        body = b"Subject: big\r\n\r\n" + b"x" * 998 + b"\r\n"
        message = body * 150  # about 150 KB per spool file
        with ReceptionRelay() as relay:
            (relay.dir / "queue").mkdir()
            # A queue of 512 KiB of its own, 320 KiB of it taken: one file fits, two do not.
            script = ("mount -t tmpfs -o size=512k,mode=0700 tmpfs queue && "
                      "dd if=/dev/zero of=queue/filler bs=1k count=320 status=none && exec \"$0\"")
            relay.start(prefix=["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script])
            queue = pathlib.Path(f"/proc/{relay.process.pid}/root") / relay.queue_dir().relative_to("/")
            with smtplib.SMTP("127.0.0.1", relay.port, timeout=20) as client:
                with self.assertRaises(smtplib.SMTPDataError) as refused:
                    client.sendmail("ana@origin.example", ["a@one.example", "b@two.example"], message)
                self.assertEqual(refused.exception.smtp_code, 451)
            self.assertEqual(sorted(p.name for p in queue.iterdir()), ["filler"])
            self.assertTrue(any(line.startswith("No se ha podido guardar el mensaje: ") for line in relay.log_lines()))

            (queue / "filler").unlink()
            with smtplib.SMTP("127.0.0.1", relay.port, timeout=20) as client:
                client.sendmail("ana@origin.example", ["a@one.example", "b@two.example"], message)
            self.assertEqual(sorted(p.name for p in queue.iterdir()), ["1.dat", "2.dat"])
            for name in ("1.dat", "2.dat"):
                self.assertEqual((queue / name).stat().st_mode & 0o777, 0o600)


class NotRegularEntriesTest(unittest.TestCase):
    def test_symlink_to_dev_zero_and_fifo_beside_a_good_file(self):
        good = (MAGIC + b"\r\n1\r\nbob@uno.test\r\nOriginal\r\n"
                b"From: <alice@remite.test>\r\nSubject: good\r\n\r\ngood body\r\n.\r\n\r\n")
        with Dns(DNS, {"uno.test": [(10, MX)]}), Exchanger(MX) as exchanger:
            relay = ReceptionRelay({"DNSDetection": 1, "DNSServers": DNS, "Timeout": 5},
                                   files={"queue/3.dat": good})
            with relay:
                queue = relay.queue_dir()
                os.symlink("/dev/zero", queue / "1.dat")
                os.mkfifo(queue / "2.dat")
                relay.start()
                wait_until(lambda: exchanger.envelopes, timeout=30, what="the good file's delivery")
                self.assertIn(b"good body", exchanger.envelopes[0][2])
                # Not the program's files: left where they are, never opened, named once.
                unknown = [line for line in relay.log_lines() if "desconocido(s) en la cola" in line]
                self.assertEqual(len(unknown), 1, unknown)
                self.assertIn("1.dat", unknown[0])
                self.assertIn("2.dat", unknown[0])
                time.sleep(1)
                self.assertIsNone(relay.process.poll())
                self.assertLess(resident_kib(relay.process.pid), 200 * 1024)
                self.assertNotIn("formato de fichero incorrecto", relay.log_text())
                self.assertEqual(relay.queue_files(), ["1.dat", "2.dat"])
                self.assertTrue((queue / "1.dat").is_symlink())
                self.assertTrue((queue / "2.dat").is_fifo())


if __name__ == "__main__":
    unittest.main()
