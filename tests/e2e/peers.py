"""Real peers for the delivery end-to-end tests, on loopback addresses only:
dnsmasq serving MX records whose exchange names are dotted quads, aiosmtpd
exchangers on port 25, and small raw exchangers for the failure paths (a
greeting 554, a peer that falls silent after DATA, a listener whose full queue
never completes a connection). Every peer is stopped by stop() or as a context
manager, also when a test fails."""
import socket
import subprocess
import threading
import time

from aiosmtpd.controller import Controller

from harness import wait_until

DNSMASQ = "/usr/sbin/dnsmasq"


class Dns:
    """dnsmasq on address:53 answering MX queries for the given domains only:
    mx maps a domain to a list of (preference, exchange) pairs; hosts maps a
    name to its addresses (A and AAAA). A UDP answer over 512 bytes comes back
    cut, with TC set (no EDNS is asked for); TCP gets it whole."""

    def __init__(self, address, mx, hosts=None):
        args = [DNSMASQ, "--no-daemon", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
                "--pid-file=", "--port=53", f"--listen-address={address}", "--bind-interfaces",
                "--user=root", "--log-facility=/dev/null"]
        for domain, exchangers in mx.items():
            for preference, exchange in exchangers:
                args.append(f"--mx-host={domain},{exchange},{preference}")
        for name, addresses in (hosts or {}).items():
            args.append(f"--host-record={name},{','.join(addresses)}")
        self.address = address
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        wait_until(self._answers, 10, 0.05, f"dnsmasq on {address}")

    def _answers(self):
        if self.process.poll() is not None:
            raise AssertionError(f"dnsmasq ended: {self.process.stderr.read()!r}")
        query = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x07example\x00\x00\x0f\x00\x01"
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.2)
            try:
                s.sendto(query, (self.address, 53))
                return s.recv(512)[:2] == b"\x12\x34"
            except OSError:
                return False

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=5)
        self.process.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


class Recorder:
    """aiosmtpd handler keeping every envelope; refuse_rcpt makes it answer 550
    to every recipient."""

    def __init__(self, refuse_rcpt=False):
        self.refuse_rcpt = refuse_rcpt
        self.envelopes = []
        self.received_at = []
        self.lock = threading.Lock()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.refuse_rcpt:
            return "550 5.1.1 no such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.envelopes.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.original_content))
            self.received_at.append(time.monotonic())
        return "250 Message accepted for delivery"


class Exchanger:
    """A real SMTP exchanger (aiosmtpd) on address:port."""

    def __init__(self, address, port=25, refuse_rcpt=False):
        self.handler = Recorder(refuse_rcpt)
        self.controller = Controller(self.handler, hostname=address, port=port, ready_timeout=10)
        self.controller.start()

    @property
    def envelopes(self):
        with self.handler.lock:
            return list(self.handler.envelopes)

    def stop(self):
        self.controller.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


class RawExchanger:
    """A scripted exchanger on address:port for the failure paths.
    mode "greeting554": answers every connection with 554 and waits for QUIT.
    mode "silent-after-data": a normal dialogue up to DATA, then nothing.
    mode "full": listens with a full accept queue, so connections never complete."""

    def __init__(self, address, mode, port=25):
        self.mode = mode
        self.address = address
        self.transcripts = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self.fillers = []
        self.stopping = threading.Event()
        self.threads = []
        if mode == "full":
            self.sock.listen(0)
            for _ in range(4):
                f = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                f.setblocking(False)
                f.connect_ex((address, port))
                self.fillers.append(f)
            time.sleep(0.2)
        else:
            self.sock.listen(16)
            self.sock.settimeout(0.2)
            t = threading.Thread(target=self._accept_loop, daemon=True)
            t.start()
            self.threads.append(t)

    def _accept_loop(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            t.start()
            self.threads.append(t)

    def _serve(self, conn):
        transcript = []
        self.transcripts.append(transcript)
        conn.settimeout(0.2)
        buffer = b""

        def lines():
            nonlocal buffer
            while not self.stopping.is_set():
                while b"\r\n" in buffer:
                    line, buffer = buffer.split(b"\r\n", 1)
                    transcript.append(line)
                    yield line
                try:
                    data = conn.recv(65536)
                except socket.timeout:
                    continue
                except OSError:
                    return
                if not data:
                    return
                buffer += data

        try:
            if self.mode == "greeting554":
                conn.sendall(b"554 no service\r\n")
                for _ in lines():
                    pass
            else:
                conn.sendall(b"220 ready\r\n")
                for line in lines():
                    verb = line[:4].upper()
                    if verb in (b"EHLO", b"HELO"):
                        conn.sendall(b"250 hello\r\n")
                    elif verb == b"DATA":
                        pass  # silent from here on
                    elif verb == b"QUIT":
                        conn.sendall(b"221 bye\r\n")
                        break
                    elif not any(l[:4].upper() == b"DATA" for l in transcript[:-1]):
                        conn.sendall(b"250 ok\r\n")
        finally:
            conn.close()

    def stop(self):
        self.stopping.set()
        for f in self.fillers:
            f.close()
        self.sock.close()
        for t in self.threads:
            t.join(timeout=5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


class _UdpDns:
    """The socket side of the scripted DNS servers below: address:53 over UDP,
    each query of a header's length or more answered by the subclass's _reply."""

    def _listen(self, address):
        self.queries = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 53))
        self.sock.settimeout(0.2)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping.is_set():
            try:
                query, peer = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(query) > 12:
                self.sock.sendto(self._reply(query), peer)

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=5)
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


class ScriptedDns(_UdpDns):
    """A small DNS server on address:53 for replies no real server would give:
    mx maps a domain to (preference, exchange) pairs, the exchange as bytes
    split into labels at b"." and sent as they are (CR LF, NUL, anything).
    Other names get NXDOMAIN."""

    def __init__(self, address, mx):
        self.mx = {d.lower().encode(): list(v) for d, v in mx.items()}
        self._listen(address)

    @staticmethod
    def _name(raw):
        return b"".join(bytes([len(label)]) + label for label in raw.split(b".")) + b"\x00"

    def _reply(self, query):
        position, labels = 12, []
        while position < len(query) and query[position] != 0:
            length = query[position]
            labels.append(query[position + 1:position + 1 + length])
            position += 1 + length
        question_end = position + 5
        name = b".".join(labels).lower()
        self.queries.append(name)
        answers = self.mx.get(name)
        if answers is None:
            return query[:2] + b"\x81\x83\x00\x01\x00\x00\x00\x00\x00\x00" + query[12:question_end]
        out = query[:2] + b"\x81\x80\x00\x01" + len(answers).to_bytes(2, "big") + b"\x00\x00\x00\x00"
        out += query[12:question_end]
        for preference, exchange in answers:
            data = preference.to_bytes(2, "big") + self._name(exchange)
            out += b"\xc0\x0c\x00\x0f\x00\x01\x00\x00\x01\x2c" + len(data).to_bytes(2, "big") + data
        return out



class RecordDns(_UdpDns):
    """A small DNS server on address:53 answering from a table: records maps a
    name to a list of (type, data) pairs, data the record's bytes as sent
    (type 15 MX data may hold the exchange as text: b"10 mx.example"). A name
    with no record of the type asked gets an empty answer, an unknown name
    NXDOMAIN, a (name, type) in servfail SERVFAIL. authentic: AD is set in
    every reply, as a validating resolver does for signed zones."""

    def __init__(self, address, records, authentic=False, servfail=()):
        self.records = {name.lower().encode(): list(v) for name, v in records.items()}
        self.authentic = authentic
        self.servfail = {(name.lower().encode(), rtype) for name, rtype in servfail}
        self._listen(address)

    @staticmethod
    def name_bytes(name):
        return b"".join(bytes([len(label)]) + label for label in name.split(b".") if label) + b"\x00"

    def _data(self, rtype, data):
        if rtype == 15 and b" " in data:
            preference, exchange = data.split(b" ", 1)
            return int(preference).to_bytes(2, "big") + self.name_bytes(exchange)
        return data

    def _reply(self, query):
        position, labels = 12, []
        while position < len(query) and query[position] != 0:
            length = query[position]
            labels.append(query[position + 1:position + 1 + length])
            position += 1 + length
        rtype = int.from_bytes(query[position + 1:position + 3], "big")
        question_end = position + 5
        name = b".".join(labels).lower()
        self.queries.append((name, rtype))
        flags = 0x8180 | (0x0020 if self.authentic else 0)
        answers = []
        if (name, rtype) in self.servfail:
            flags = 0x8182
        elif name not in self.records:
            flags |= 3
        else:
            answers = [self._data(t, d) for t, d in self.records[name] if t == rtype]
        out = query[:2] + flags.to_bytes(2, "big") + b"\x00\x01" + len(answers).to_bytes(2, "big")
        out += b"\x00\x00\x00\x00" + query[12:question_end]
        for data in answers:
            out += b"\xc0\x0c" + rtype.to_bytes(2, "big") + b"\x00\x01\x00\x00\x01\x2c"
            out += len(data).to_bytes(2, "big") + data
        return out

