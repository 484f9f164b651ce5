"""Private Postfix instances for the end-to-end tests and the benchmarks, and the
installation of Debian's postfix (also the home of the smtp-source load
generator) without ever letting its packaged service run.

An Instance keeps its configuration, queue, data and log under a temporary
folder of its own and listens on one loopback address:port only; the test adds
main.cf lines and smtpd -o options for the role it plays (MX with limits,
submission server with Cyrus SASL, ...). stop() (or leaving the with-block)
ends every process of the instance and removes the folder. Standard library only."""
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time

from harness import greets

POSTFIX = "/usr/sbin/postfix"
POSTCAT = "/usr/sbin/postcat"
SMTP_SOURCE = "/usr/sbin/smtp-source"
SASLPASSWD2 = "/usr/sbin/saslpasswd2"
POLICY_RC_D = "/usr/sbin/policy-rc.d"

MASTER_CF = """\
{listen} inet  n       -       n       -       -       smtpd{options}
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
tlsmgr    unix  -       -       n       1000?   1       tlsmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
"""

MAIN_CF = """\
compatibility_level = 3.6
queue_directory = {dir}/spool
data_directory = {dir}/data
command_directory = /usr/sbin
daemon_directory = /usr/lib/postfix/sbin
meta_directory = /etc/postfix
shlib_directory = /usr/lib/postfix
mail_owner = postfix
setgid_group = postdrop
alternate_config_directories = {dir}/etc
myhostname = {hostname}
mydestination =
relayhost = {relayhost}
inet_interfaces = loopback-only
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_relay_restrictions = permit_mynetworks, reject
smtpd_peername_lookup = no
smtp_dns_support_level = disabled
smtp_host_lookup = native
smtputf8_enable = no
biff = no
maillog_file = {dir}/maillog
maillog_file_prefixes = {dir}
"""


def install(extra_packages=()):
    """Installs Debian's postfix when it or smtp-source is missing, configured as
    "No configuration" and with a policy-rc.d in place for the duration, so the
    packaged service (port 25 of every address) never starts; then stops any
    default instance that runs anyway. Leaves no postfix server running.
    extra_packages (e.g. sasl2-bin) are installed in the same step when missing."""
    missing = [p for p in extra_packages
               if subprocess.run(["dpkg-query", "-W", "-f=${Status}", p], capture_output=True,
                                 timeout=60).stdout != b"install ok installed"]
    if not (os.access(POSTFIX, os.X_OK) and os.access(SMTP_SOURCE, os.X_OK)) or missing:
        subprocess.run(["debconf-set-selections"], input=b"postfix postfix/main_mailer_type select No configuration\n",
                       check=True, stdout=subprocess.DEVNULL, timeout=60)
        guard = not os.path.lexists(POLICY_RC_D)
        if guard:
            pathlib.Path(POLICY_RC_D).write_text("#!/bin/sh\nexit 101\n")
            os.chmod(POLICY_RC_D, 0o755)
        try:
            env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
            apt = ["apt-get", "install", "-y", "-q", "--no-install-recommends", "-o", "DPkg::Lock::Timeout=300",
                   "postfix", *missing]
            if subprocess.run(apt, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=900).returncode != 0:
                subprocess.run(["apt-get", "update", "-q"], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=600)
                subprocess.run(apt, env=env, check=True, stdout=subprocess.DEVNULL, timeout=900)
        finally:
            if guard:
                os.remove(POLICY_RC_D)
    # Whatever the packaging did, the default instance must not run beside ours.
    if os.path.exists("/etc/postfix/main.cf"):
        subprocess.run([POSTFIX, "stop"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    if shutil.which("service"):
        subprocess.run(["service", "postfix", "stop"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60)


class Instance:
    """A private Postfix on address:port. main: extra main.cf lines; options:
    smtpd -o settings of the listening service; relay_to: every message goes to
    that exchanger on port 25 (no DNS); hold: every accepted message is put on
    hold in its own durable queue file and never delivered."""

    def __init__(self, address, port=25, relay_to=None, hold=False, main="", options=(),
                 hostname="peer.bench.invalid"):
        self.address = address
        self.port = port
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="qp-postfix-"))
        self.dir.chmod(0o755)  # the postfix user reaches its data directory through it
        self.conf = self.dir / "etc"
        self.spool = self.dir / "spool"
        self.env = dict(os.environ, MAIL_CONFIG=str(self.conf))
        for sub in (self.conf, self.spool, self.dir / "data"):
            sub.mkdir()
        shutil.chown(self.dir / "data", "postfix")
        main_cf = MAIN_CF.format(dir=self.dir, hostname=hostname, relayhost=f"[{relay_to}]:25" if relay_to else "")
        if hold:
            # Put on hold by cleanup: queued durably, never handed to a delivery agent.
            main_cf += f"header_checks = regexp:{self.conf}/header_checks\n"
            (self.conf / "header_checks").write_text("/^/ HOLD\n")
        (self.conf / "main.cf").write_text(main_cf + main.format(dir=self.dir, conf=self.conf))
        service_options = "".join(f"\n  -o {o}" for o in options)
        (self.conf / "master.cf").write_text(MASTER_CF.format(listen=f"{address}:{port}", options=service_options))

    def add_sasl_user(self, user, realm, password):
        """A Cyrus SASL sasldb of the instance's own (PLAIN and LOGIN), read by its smtpd.
        Debian's smtpd looks for smtpd.conf in the instance's config directory's
        sasl/, which main.cf also names: cyrus_sasl_config_path = {conf}/sasl."""
        sasl = self.conf / "sasl"
        sasl.mkdir(exist_ok=True)
        db = self.dir / "sasldb2"
        (sasl / "smtpd.conf").write_text(f"pwcheck_method: auxprop\nauxprop_plugin: sasldb\n"
                                         f"mech_list: PLAIN LOGIN\nsasldb_path: {db}\n")
        subprocess.run([SASLPASSWD2, "-c", "-p", "-f", str(db), "-u", realm, user], input=password.encode(),
                       check=True, capture_output=True, timeout=60)
        shutil.chown(db, "postfix")
        os.chmod(db, 0o600)

    def start(self, timeout=20.0):
        try:
            for action in ("check", "start"):
                done = subprocess.run([POSTFIX, "-c", str(self.conf), action], env=self.env,
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                if done.returncode != 0:
                    raise RuntimeError(f"postfix {action} failed ({done.returncode}): "
                                       f"{(done.stdout + done.stderr).decode(errors='replace')}{self.maillog()}")
            deadline = time.monotonic() + timeout
            while not greets(self.address, self.port):
                if time.monotonic() > deadline:
                    raise RuntimeError(f"no greeting from postfix on {self.address}:{self.port}{self.maillog()}")
                time.sleep(0.1)
        except BaseException:
            self.stop()
            raise
        return self

    def maillog(self, tail=2000):
        """The end of the instance's own log (all of it with tail=None)."""
        try:
            text = (self.dir / "maillog").read_text(errors="replace")
        except OSError:
            return ""
        return text if tail is None else "\n" + text[-tail:]

    def held_files(self):
        hold = self.spool / "hold"
        return sorted(p for p in hold.rglob("*") if p.is_file()) if hold.is_dir() else []

    def held(self):
        """How many queue files are on hold."""
        return len(self.held_files())

    def postcat(self, path):
        """A queue file as postcat shows it (envelope records, header and body)."""
        return subprocess.run([POSTCAT, "-c", str(self.conf), str(path)], env=self.env, capture_output=True,
                              timeout=60).stdout.decode(errors="replace")

    def _processes(self):
        """Pids of this instance's processes: every Postfix daemon works in its queue directory."""
        spool = str(self.spool)
        pids = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    cwd = os.readlink(f"/proc/{entry}/cwd")
                except OSError:
                    continue
                if cwd == spool or cwd.startswith(spool + "/"):
                    pids.append(int(entry))
        return pids

    def stop(self):
        subprocess.run([POSTFIX, "-c", str(self.conf), "stop"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        deadline = time.monotonic() + 20
        while self._processes() and time.monotonic() < deadline:
            time.sleep(0.1)
        for pid in self._processes():  # still there after 20 s: ours, so end them
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False
