#!/bin/sh
# Runs the reception benchmarks against build/quickPost (or $QP_BINARY) and
# prints one figure per line. Installs Debian's postfix for smtp-source and the
# peer instance; leaves no server running.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec /usr/bin/python3 "$here/bench_reception.py" "$@"
