"""A kill -9 of the relay while clients are sending: every message that got its
250 is in the queue, whole, and no spool file is partial; the next start clears
the interrupted writes and takes every file over under new numbers."""
import re
import smtplib
import threading
import time
import unittest

from harness import wait_until
from reception_support import ReceptionRelay, parse_spool, spool_is_whole

CLIENTS = 6
SEQ = re.compile(rb"\r\nX-Seq: (\S+)\r\n")


class CrashTest(unittest.TestCase):
    def test_kill_during_load_loses_nothing_acknowledged(self):
        with ReceptionRelay() as relay:
            relay.start()
            acknowledged = set()
            lock = threading.Lock()
            stop = threading.Event()

            def client(k):
                body = b"".join(b"line %d of a message long enough to take a moment\r\n" % i for i in range(400))
                for i in range(200):
                    if stop.is_set():
                        return
                    try:
                        with smtplib.SMTP("127.0.0.1", relay.port, timeout=10) as smtp:
                            for j in range(5):
                                seq = b"%d-%d-%d" % (k, i, j)
                                smtp.sendmail("ana@origin.example", [f"r{k}@one.example", f"r{k}@two.example"],
                                              b"Subject: load\r\nX-Seq: " + seq + b"\r\n\r\n" + body)
                                with lock:
                                    acknowledged.add(seq)
                    except (smtplib.SMTPException, OSError):
                        return

            threads = [threading.Thread(target=client, args=(k,), daemon=True) for k in range(CLIENTS)]
            try:
                for thread in threads:
                    thread.start()
                wait_until(lambda: len(acknowledged) >= 60, timeout=120, what="60 acknowledged messages")
                relay.kill()
            finally:
                stop.set()
                for thread in threads:
                    thread.join(timeout=30)
            with lock:
                acknowledged = set(acknowledged)

            names = relay.queue_files()
            spool_names = [name for name in names if name.endswith(".dat")]
            others = [name for name in names if not name.endswith(".dat")]
            self.assertTrue(all(".tmp~" in name for name in others), others)
            contents = {}
            for name in spool_names:
                data = (relay.queue_dir() / name).read_bytes()
                self.assertTrue(spool_is_whole(data), f"{name} is partial: {data[-80:]!r}")
                contents[name] = data
            found = {}
            for data in contents.values():
                recipients, _, _, message = parse_spool(data)
                found.setdefault(SEQ.search(message).group(1), set()).update(recipients)
            for seq in acknowledged:
                k = seq.split(b"-")[0]
                self.assertEqual(found.get(seq), {b"r%s@one.example" % k, b"r%s@two.example" % k}, seq)

            relay.start()
            found_line = f"{len(spool_names)} fichero(s) encontrado(s) en la cola"
            expected = sorted(f"{n}.dat" for n in range(1, len(spool_names) + 1))
            # The files may already carry the numbers 1..N: wait for the take-over itself.
            wait_until(lambda: found_line in relay.log_lines() and relay.queue_files() == expected,
                       timeout=30, what="the take-over of the queue")
            after = relay.queue_files()
            self.assertEqual(sorted((relay.queue_dir() / name).read_bytes() for name in after),
                             sorted(contents.values()))
            print(f"\n  acknowledged {len(acknowledged)}, spool files {len(spool_names)}, "
                  f"interrupted writes {len(others)}", flush=True)


if __name__ == "__main__":
    unittest.main()
