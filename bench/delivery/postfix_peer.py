"""A private Postfix instance for the latency comparison: its own configuration
and queue directories under a temporary folder, smtpd on one loopback address,
every message relayed to a fixed exchanger (as with a cached MX). The packaged
service is never used; stop() leaves no process running."""
import os
import pathlib
import shutil
import subprocess
import tempfile
import time

MASTER_CF = """\
{listen}:25 inet  n       -       n       -       -       smtpd
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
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


class Postfix:
    def __init__(self, listen, exchanger):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="qp-bench-postfix-"))
        self.dir.chmod(0o755)  # the postfix user reaches its data directory through it
        self.conf = self.dir / "etc"
        self.conf.mkdir()
        (self.conf / "master.cf").write_text(MASTER_CF.format(listen=listen))
        (self.conf / "main.cf").write_text(f"""\
compatibility_level = 3.6
queue_directory = {self.dir}/spool
data_directory = {self.dir}/data
command_directory = /usr/sbin
daemon_directory = /usr/lib/postfix/sbin
shlib_directory = /usr/lib/postfix
meta_directory = /etc/postfix
mail_owner = postfix
setgid_group = postdrop
myhostname = bench.localdomain
inet_interfaces = loopback-only
inet_protocols = ipv4
mydestination =
mynetworks = 127.0.0.0/8
relayhost = [{exchanger}]:25
smtp_dns_support_level = disabled
smtp_host_lookup = native
smtputf8_enable = no
maillog_file = /dev/stdout
""")
        self.env = dict(os.environ, MAIL_CONFIG=str(self.conf))
        (self.dir / "spool").mkdir()
        (self.dir / "data").mkdir()
        shutil.chown(self.dir / "data", "postfix")
        try:
            subprocess.run(["/usr/sbin/postfix", "-c", str(self.conf), "check"], env=self.env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            subprocess.run(["/usr/sbin/postfix", "-c", str(self.conf), "start"], env=self.env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except subprocess.CalledProcessError:
            self.stop()
            raise

    def master_pid(self):
        pid_file = self.dir / "spool" / "pid" / "master.pid"
        try:
            return int(pid_file.read_text().strip())
        except (OSError, ValueError):
            return None

    def stop(self):
        pid = self.master_pid()
        subprocess.run(["/usr/sbin/postfix", "-c", str(self.conf), "stop"], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if pid is None or not os.path.exists(f"/proc/{pid}"):
                break
            time.sleep(0.1)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False
