"""Helpers of the reception end-to-end tests: a relay whose temporary files go to
a folder of its own, raw SMTP dialogues, and the reading of spool files."""
import datetime
import os
import pathlib
import email.utils
import re
import socket

from harness import Relay

MAGIC = b"## quickPost Server Mail File (Type 1.01) ##"
NO_DELIVERY = {"DNSDetection": 1, "DNSServers": "", "UseLog": 1}

RECEIVED = re.compile(
    rb"Received: from localhost \(\[(?P<peer>[0-9.]+)\]\) by \r\n"
    rb"          localhost \(quickPost v0\.9\.77c\) \r\n"
    rb"          with SMTP id (?P<id>[0-9A-Z]{8}); "
    rb"(?P<date>(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{1,2} "
    rb"(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d [+-]\d{4})\r\n")


class ReceptionRelay(Relay):
    """A relay whose DATA captures go to <dir>/tmp, so tests can see them removed."""

    def __init__(self, settings=None, files=None, **kwargs):
        super().__init__({**NO_DELIVERY, **(settings or {})}, files, **kwargs)
        self.tmp = self.dir / "tmp"
        self.tmp.mkdir(exist_ok=True)

    def env(self):
        env = super().env()
        env["TMPDIR"] = str(self.tmp)
        return env

    def temporary_files(self):
        """Files under <dir>/tmp the relay holds open or left behind (Qt's temporary
        files on Linux have no name until asked for one, so open ones show only here)."""
        held = []
        fds = pathlib.Path(f"/proc/{self.process.pid}/fd")
        for fd in fds.iterdir() if self.process and self.process.poll() is None else []:
            try:
                target = os.readlink(fd)
            except OSError:
                continue
            if target.startswith(str(self.tmp) + "/"):
                held.append(target)
        return held + [str(p) for p in self.tmp.iterdir()]

    def spool(self, n):
        return (self.queue_dir() / f"{n}.dat").read_bytes()


class Raw:
    """A raw SMTP client: lines in, reply lines out, 10 s limit on every read."""

    def __init__(self, port, host="127.0.0.1", source=None):
        self.sock = socket.create_connection((host, port), timeout=10,
                                             source_address=(source, 0) if source else None)
        self.buffer = b""

    def _fill(self):
        data = self.sock.recv(65536)
        self.buffer += data
        return bool(data)

    def line(self):
        """One reply line with its CR LF; b"" when the server closed first."""
        while b"\n" not in self.buffer:
            if not self._fill():
                rest, self.buffer = self.buffer, b""
                return rest
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line + b"\n"

    def send(self, data):
        self.sock.sendall(data)

    def cmd(self, text):
        self.send(text + b"\r\n")
        return self.line()

    def silent_for(self, seconds):
        """True when the server sends nothing for that long and keeps the connection."""
        if self.buffer:
            return False
        self.sock.settimeout(seconds)
        try:
            self._fill()
            return False
        except socket.timeout:
            return True
        finally:
            self.sock.settimeout(10)

    def closed_silently(self):
        """True when the server closes the connection without sending anything more."""
        try:
            while self._fill():
                pass
        except ConnectionResetError:
            pass
        except socket.timeout:
            return False
        return self.buffer == b""

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


ENVELOPE = re.compile(rb"\r\n\.\r\n\r\n(Envelope-From: <[^<>\r\n]*>[^\r\n]*\r\n)\Z")


def envelope_line(data):
    """The client's envelope line that follows a received-mail spool file's end mark, or None."""
    match = ENVELOPE.search(data)
    return match.group(1) if match else None


def parse_spool(data):
    """(recipients, marker, Received match, message part) of a spool file of received mail;
    the message part ends with the end mark and its empty line, the envelope line left out."""
    line = envelope_line(data)
    if line:
        data = data[:-len(line)]
    lines = data.split(b"\r\n")
    assert lines[0] == MAGIC, data[:80]
    count = int(lines[1])
    recipients = lines[2:2 + count]
    marker = lines[2 + count]
    head = len(b"\r\n".join(lines[:3 + count])) + 2
    received = RECEIVED.match(data, head)
    assert received, data[head:head + 300]
    return recipients, marker, received, data[received.end():]


def check_received_date(testcase, received, slack=300):
    """The date is the local time now with its offset in force."""
    stamped = email.utils.parsedate_to_datetime(received.group("date").decode())
    now = datetime.datetime.now(datetime.timezone.utc)
    testcase.assertLess(abs((stamped - now).total_seconds()), slack, received.group("date"))
    local_offset = datetime.datetime.now().astimezone().utcoffset()
    testcase.assertEqual(stamped.utcoffset(), local_offset)


def spool_is_whole(data):
    """A received-mail spool file that was written to its end."""
    try:
        _, marker, _, message = parse_spool(data)
    except (AssertionError, ValueError, IndexError):
        return False
    return marker == b"Original" and message.endswith(b"\r\n.\r\n\r\n")
