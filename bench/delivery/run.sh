#!/bin/sh
# Delivery benchmarks: latency beside a private Postfix, and the 10,000-file
# take-over. Usage: bench/delivery/run.sh [path/to/quickPost]  (as root: port 25
# and 53 on loopback addresses). Prints one figure per line.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
export QP_BINARY="${1:-${QP_BINARY:-$ROOT/build/quickPost}}"
export QP_LANG_DIR="${QP_LANG_DIR:-$ROOT/lang}"

if [ ! -x /usr/sbin/postfix ]; then
    # Installed without a configuration, so the packaged service never starts.
    echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=300 postfix >/dev/null
fi
# The packaged instance must not run beside ours.
if [ -f /etc/postfix/main.cf ]; then
    postfix stop >/dev/null 2>&1 || true
fi

/usr/bin/python3 -W ignore "$HERE/latency.py"
/usr/bin/python3 -W ignore "$HERE/recovery.py"
