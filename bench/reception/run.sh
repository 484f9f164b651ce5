#!/bin/sh
# Runs the reception benchmarks against build/quickPost (or $QP_BINARY) and
# prints one figure per line. Installs Debian's postfix for smtp-source and the
# peer instance, downloads Debian's opensmtpd package for the other peer (never
# installed), then measures inside a loopback-only network namespace of its
# own (as root); leaves no server running. Arguments go to bench_reception.py.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/.."
/usr/bin/python3 -c 'import postfix_peer, opensmtpd_peer; postfix_peer.install(); opensmtpd_peer.fetch()'
exec unshare --net -- sh -c 'ip link set lo up && exec /usr/bin/python3 "$0" "$@"' "$here/bench_reception.py" "$@"
