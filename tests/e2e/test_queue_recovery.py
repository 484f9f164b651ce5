"""The take-over of deferred files at start, killed (SIGKILL) at random instants
while it renames them: after the last start every file is in the queue once,
whole, under a fresh n.dat, and beside it its own retry file n.next with its
schedule; no retry file was taken for a spool file and nothing else is left.
Also a FIFO planted where a retry file is expected: the start neither hangs
nor touches it."""
import os
import random
import re
import time
import unittest

from harness import wait_until
from reception_support import MAGIC, ReceptionRelay

FILES = 1500
KILLS = 6
FOUND = "fichero(s) encontrado(s) en la cola"
ID = re.compile(rb"\r\nX-Id: (\d+)\r\n")
ATTEMPTS = re.compile(rb"attempts=(\d+)")


def spool_file(i):
    return (MAGIC + b"\r\n1\r\nr%d@rest.example\r\nOriginal\r\nSubject: deferred\r\nX-Id: %d\r\n\r\nbody\r\n.\r\n\r\n"
            % (i, i))


def retry_file(i, now):
    # Not yet due, so the file rests at every start instead of being dispatched.
    return b"first=%d\nattempts=%d\nnext=%d\n" % (now - 60, i, now + 3000)


def found_lines(relay):
    return sum(FOUND in line for line in relay.log_lines())


def settled(relay):
    """Every spool file has its number and its retry file beside it."""
    names = relay.queue_files()
    spools = [n for n in names if re.fullmatch(r"\d+\.dat", n)]
    return len(spools) == FILES and all(n[:-4] + ".next" in names for n in spools) and len(names) == 2 * FILES


class QueueRecoveryTest(unittest.TestCase):
    def test_kills_during_the_take_over_keep_every_schedule(self):
        rng = random.Random()
        seed = rng.randrange(1 << 30)
        rng.seed(seed)
        now = int(time.time())
        files = {}
        for i in range(1, FILES + 1):
            files[f"queue/{i}.dat"] = spool_file(i)
            files[f"queue/{i}.next"] = retry_file(i, now)
        with ReceptionRelay(files=files) as relay:
            report = []
            for _ in range(KILLS):
                before = found_lines(relay)
                relay.start(wait=False)
                wait_until(lambda: found_lines(relay) > before, timeout=20, interval=0.001,
                           what="the take-over to begin")
                delay = rng.uniform(0.0, 0.05)
                time.sleep(delay)
                relay.kill()
                names = relay.queue_files()
                report.append((round(delay, 3), sum(n.endswith(".ren") for n in names),
                               sum(n.endswith(".next") for n in names)))
            before = found_lines(relay)
            relay.start()
            wait_until(lambda: found_lines(relay) > before and settled(relay), timeout=60,
                       what="the last take-over")
            relay.stop()
            print(f"\n  seed {seed}; kills (after s, .ren names, .next names): {report}", flush=True)

            schedules = {}
            for name in relay.queue_files():
                if not name.endswith(".dat"):
                    continue
                data = (relay.queue_dir() / name).read_bytes()
                ident = int(ID.search(data).group(1))
                self.assertEqual(data, spool_file(ident), name)
                retry = (relay.queue_dir() / (name[:-4] + ".next")).read_bytes()
                schedules[ident] = int(ATTEMPTS.search(retry).group(1))
            self.assertEqual(schedules, {i: i for i in range(1, FILES + 1)})
            self.assertNotIn("formato de fichero incorrecto", relay.log_text())

    def test_fifo_at_a_retry_file_does_not_hang_the_start(self):
        now = int(time.time())
        with ReceptionRelay(files={"queue/1.dat": spool_file(1), "queue/2.dat": spool_file(2),
                                   "queue/2.next": retry_file(2, now)}) as relay:
            os.mkfifo(relay.queue_dir() / "1.next")
            relay.start()
            wait_until(lambda: any(FOUND in line for line in relay.log_lines()), timeout=20,
                       what="the take-over")
            wait_until(lambda: "2.dat" in relay.queue_files() and not any(
                n.endswith(".ren") for n in relay.queue_files()), timeout=20, what="the take-over to end")
            # The window's thread still answers: a second start is told to show it and ends.
            code, _ = relay.run_second()
            self.assertEqual(code, 0)
            relay.stop()
            self.assertTrue((relay.queue_dir() / "1.next").is_fifo())
            self.assertIn("1.next", "".join(line for line in relay.log_lines() if "desconocido" in line))


if __name__ == "__main__":
    unittest.main()
