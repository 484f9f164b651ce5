#!/bin/sh
# Memory benchmarks: peak resident memory while delivering and while returning
# large messages, beside reception's; then resident memory over 100,000 small
# messages (flat, or the log view grows). Usage: bench/memory/run.sh [quickPost]
# (bench_flat_memory.py alone: the long-run figures only)
# (as root, inside a network namespace of its own: port 25 and 53 on loopback).
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
export QP_BINARY="${1:-${QP_BINARY:-$ROOT/build/quickPost}}"
export QP_LANG_DIR="${QP_LANG_DIR:-$ROOT/lang}"
/usr/bin/python3 -W ignore "$HERE/bench_memory.py"
exec /usr/bin/python3 -W ignore "$HERE/bench_flat_memory.py"
