"""Kills of the relay at random instants (SIGKILL) while 8 clients send and while
it takes over thousands of files left by the round before: after the last start
every message that got its 250 is in the queue once per domain, whole, and no
".ren" or temporary file is left. Also the take-over of an n.dat beside its
n.dat.ren twin, which must keep both."""
import random
import re
import smtplib
import threading
import time
import unittest

from harness import wait_until
from reception_support import MAGIC, ReceptionRelay, parse_spool, spool_is_whole, Raw

CLIENTS = 8
ROUNDS = 5
PRESEEDED = 3000
SEQ = re.compile(rb"\r\nX-Seq: (\S+)\r\n")
SPOOL_NAME = re.compile(r"^\d+\.dat$")
FOUND = "fichero(s) encontrado(s) en la cola"
REFUSED = "Mensaje NO enviado, debido a fallos con el DNS"
RECEIVED = (b"Received: from localhost ([127.0.0.1]) by \r\n"
            b"          localhost (quickPost v0.9.77c) \r\n"
            b"          with SMTP id 0PRESEED; Sun, 13 Dec 2026 00:00:00 +0000\r\n")


def spool_file(recipient, message):
    """A whole received-mail spool file, as the relay writes one."""
    return (MAGIC + b"\r\n1\r\n" + recipient + b"\r\nOriginal\r\n" + RECEIVED + message + b".\r\n\r\n")


def body(seq):
    return b"Subject: load\r\nX-Seq: " + seq + b"\r\n\r\n" + b"".join(
        b"line %d of message %s, long enough to take a moment\r\n" % (i, seq) for i in range(200))


def found_lines(relay):
    return [i for i, line in enumerate(relay.log_lines()) if FOUND in line]


def take_over_done(relay, before):
    """The start after `before` take-over lines has found its files and handed every one on."""
    lines = relay.log_lines()
    found = [i for i, line in enumerate(lines) if FOUND in line]
    if len(found) <= before:
        return False
    names = relay.queue_files()
    if not all(SPOOL_NAME.match(name) for name in names):
        return False
    last = f"[{len(names)}] {REFUSED}"
    return any(line == last for line in lines[found[before]:])


class CrashTest(unittest.TestCase):
    def test_kills_during_reception_and_take_over_lose_nothing_acknowledged(self):
        rng = random.Random()
        seed = rng.randrange(1 << 30)
        rng.seed(seed)
        preseeded = {b"pre-%d" % i: spool_file(b"p%d@pre.example" % i, body(b"pre-%d" % i))
                     for i in range(PRESEEDED)}
        files = {f"queue/{i + 1}.dat": data for i, data in enumerate(preseeded.values())}
        with ReceptionRelay(files=files) as relay:
            expected = {seq: {b"p%s@pre.example" % seq[4:]} for seq in preseeded}
            lock = threading.Lock()
            stop = threading.Event()

            def client(k):
                i = 0
                while not stop.is_set():
                    try:
                        with smtplib.SMTP("127.0.0.1", relay.port, timeout=10) as smtp:
                            while not stop.is_set():
                                seq = b"%d-%d" % (k, i)
                                i += 1
                                recipients = [f"r{k}@one.example", f"r{k}@two.example"]
                                smtp.sendmail("ana@origin.example", recipients, body(seq))
                                with lock:
                                    expected[seq] = {r.encode() for r in recipients}
                    except (smtplib.SMTPException, OSError):
                        time.sleep(0.02)  # the relay is down: try again until it is back

            threads = [threading.Thread(target=client, args=(k,), daemon=True) for k in range(CLIENTS)]
            for thread in threads:
                thread.start()
            report = []
            try:
                for round_ in range(ROUNDS):
                    # Odd rounds kill inside the take-over of the files left before:
                    # just after it has counted them.
                    during_take_over = round_ % 2 == 1
                    delay = rng.uniform(0.0, 0.03) if during_take_over else rng.uniform(0.1, 1.2)
                    before = len(found_lines(relay))
                    relay.start(wait=False)
                    if during_take_over:
                        wait_until(lambda: len(found_lines(relay)) > before, timeout=20, interval=0.002,
                                   what="the take-over to begin")
                    time.sleep(delay)
                    relay.kill()
                    names = relay.queue_files()
                    for name in names:
                        if name.endswith(".dat") or name.endswith(".ren"):
                            data = (relay.queue_dir() / name).read_bytes()
                            self.assertTrue(spool_is_whole(data), f"{name} is partial: {data[-80:]!r}")
                    report.append((round(delay, 2), len(names), sum(n.endswith(".ren") for n in names),
                                   sum(".qptmp~" in n for n in names)))
            finally:
                stop.set()
                for thread in threads:
                    thread.join(timeout=30)
            with lock:
                acknowledged = dict(expected)

            before = len(found_lines(relay))
            relay.start()
            try:
                wait_until(lambda: take_over_done(relay, before), timeout=60, what="the last take-over")
            except AssertionError:
                pass  # the names are checked below, after the counts are printed
            relay.stop()
            names = relay.queue_files()
            found = {}
            for name in names:
                if not name.endswith((".dat", ".ren")):
                    continue
                data = (relay.queue_dir() / name).read_bytes()
                self.assertTrue(spool_is_whole(data), f"{name} is partial: {data[-80:]!r}")
                recipients, _, _, message = parse_spool(data)
                seq = SEQ.search(message).group(1)
                self.assertEqual(message, body(seq) + b".\r\n\r\n", name)
                for recipient in recipients:
                    found.setdefault(seq, []).append(recipient)
            lost = [seq for seq, recipients in acknowledged.items() if sorted(found.get(seq, [])) != sorted(recipients)]
            twice = [seq for seq, recipients in found.items() if len(recipients) != len(set(recipients))]
            print(f"\n  seed {seed}; rounds (kill after s, files, .ren, temporary): {report}\n"
                  f"  acknowledged {len(acknowledged)} ({len(acknowledged) - PRESEEDED} received), "
                  f"spool files {len(names)}, lost {len(lost)}, duplicated {len(twice)}", flush=True)
            self.assertEqual(sorted(names, key=lambda n: int(n[:-4]) if SPOOL_NAME.match(n) else -1),
                             [f"{n}.dat" for n in range(1, len(names) + 1)])
            self.assertEqual(lost, [])
            self.assertEqual(twice, [])

    def test_take_over_keeps_a_file_beside_its_ren_twin(self):
        a = spool_file(b"a@one.example", b"Subject: A\r\n\r\nA\r\n")
        b = spool_file(b"b@two.example", b"Subject: B\r\n\r\nB\r\n")
        with ReceptionRelay(files={"queue/5.dat.ren": a, "queue/5.dat": b}) as relay:
            relay.start()
            for i in range(4):
                with Raw(relay.port) as smtp:
                    smtp.line()
                    for command in (b"HELO me", b"MAIL FROM:<s@origin.example>", b"RCPT TO:<c%d@three.example>" % i,
                                    b"DATA"):
                        smtp.cmd(command)
                    self.assertTrue(smtp.cmd(b"Subject: C\r\n\r\nnew %d\r\n." % i).startswith(b"250"))
            relay.stop()
            names = relay.queue_files()
            self.assertEqual(names, sorted(f"{n}.dat" for n in range(1, 7)))
            contents = [(relay.queue_dir() / name).read_bytes() for name in names]
            self.assertIn(a, contents)
            self.assertIn(b, contents)
            self.assertEqual(sum(b"new " in data for data in contents), 4)


if __name__ == "__main__":
    unittest.main()
