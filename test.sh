#!/usr/bin/env bash
# Installs what the tests need, builds (warnings as errors), and runs every test:
# unit and end-to-end tests, the unit tests again under AddressSanitizer and
# UBSan, and each fuzz target for a short fixed time. The end-to-end tests bind
# ports 25 and 53 on loopback addresses, so they run as root: through sudo when
# the caller is an ordinary user (who builds), directly when the caller is root.
# Everything it needs is checked before the first build starts. Its builds live
# in build-test/, build-asan/ and build-fuzz/; build/ stays the relay's own.
set -euo pipefail
cd "$(dirname "$0")"
JOBS=${JOBS:-2}
SUDO=""
if [[ $(id -u) -ne 0 ]]; then
    if ! command -v sudo >/dev/null; then
        {
            echo "test.sh: the end-to-end tests bind ports 25 and 53 and so run as root; there is no sudo."
            echo "Run ./test.sh as root, or install sudo (as root: apt-get install sudo) and allow this user to use it."
        } >&2
        exit 1
    fi
    SUDO=sudo
fi

./install-deps.sh test

for tool in cmake c++ clang++ ctest python3 unshare; do
    command -v "$tool" >/dev/null || { echo "test.sh: '$tool' is missing although install-deps.sh ran." >&2; exit 1; }
done

cmake -S . -B build-test -DQP_WERROR=ON -DQP_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-test -j"$JOBS"
$SUDO ctest --test-dir build-test --output-on-failure -j"$JOBS"

cmake -S . -B build-asan -DQP_SANITIZE=ON -DQP_TESTS=ON -DCMAKE_BUILD_TYPE=Debug
# Only the unit tests run under the sanitizers: the relay, demos and benchmarks are not built again.
cmake --build build-asan -j"$JOBS" --target qp_unit_tests
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-asan --output-on-failure -j"$JOBS" -R '^unit_'

CXX=clang++ cmake -S . -B build-fuzz -DQP_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz -j"$JOBS"
ctest --test-dir build-fuzz --output-on-failure
