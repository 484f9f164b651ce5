#!/bin/sh
# Delivery benchmarks: latency beside a private Postfix, and the 10,000-file
# take-over. Usage: bench/delivery/run.sh [path/to/quickPost]  (as root: port 25
# and 53 on loopback addresses). Installs Debian's postfix for the peer
# (bench/postfix_peer.py); leaves no server running. Prints one figure per line.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
export QP_BINARY="${1:-${QP_BINARY:-$ROOT/build/quickPost}}"
export QP_LANG_DIR="${QP_LANG_DIR:-$ROOT/lang}"

/usr/bin/python3 -W ignore "$HERE/latency.py"
/usr/bin/python3 -W ignore "$HERE/recovery.py"
/usr/bin/python3 -W ignore "$HERE/tls_latency.py"
/usr/bin/python3 -W ignore "$HERE/mta_sts_latency.py"
