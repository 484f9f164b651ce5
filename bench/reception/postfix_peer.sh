#!/bin/sh
# A private Postfix instance for the throughput comparison: listens only on
# ADDR:PORT, keeps every accepted message in its own durable queue (HOLD, so
# nothing is ever delivered), and logs to a file of its own.
# Usage: postfix_peer.sh start DIR ADDR PORT | stop DIR
set -eu
action=$1
dir=$2
if [ "$action" = stop ]; then
    /usr/sbin/postfix -c "$dir/etc" stop >/dev/null 2>&1 || true
    exit 0
fi
addr=$3
port=$4
mkdir -p "$dir/etc" "$dir/spool" "$dir/data"
chmod 755 "$dir"
chown postfix "$dir/data"
cat > "$dir/etc/main.cf" <<CF
compatibility_level = 3.6
queue_directory = $dir/spool
data_directory = $dir/data
command_directory = /usr/sbin
daemon_directory = /usr/lib/postfix/sbin
meta_directory = /etc/postfix
shlib_directory = /usr/lib/postfix
mail_owner = postfix
setgid_group = postdrop
myhostname = peer.bench.invalid
mydestination =
relayhost =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_relay_restrictions = permit_mynetworks, reject
smtpd_peername_lookup = no
smtp_dns_support_level = disabled
header_checks = regexp:$dir/etc/header_checks
maillog_file = $dir/maillog
maillog_file_prefixes = $dir
biff = no
smtputf8_enable = no
alternate_config_directories = $dir/etc
CF
echo '/^/ HOLD' > "$dir/etc/header_checks"
cat > "$dir/etc/master.cf" <<CF
$addr:$port inet n - n - - smtpd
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
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
CF
/usr/sbin/postfix -c "$dir/etc" check >/dev/null 2>&1 || true
# Without a terminal the postfix command reports its failures only to syslog.
script -qec "/usr/sbin/postfix -c $dir/etc start" /dev/null
