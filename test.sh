#!/usr/bin/env bash
# Installs what the tests need, builds (warnings as errors), and runs every test:
# unit and end-to-end tests, the unit tests again under AddressSanitizer and
# UBSan, and each fuzz target for a short fixed time. The end-to-end tests bind
# ports 25 and 53 on loopback addresses, so they run as root: through sudo when
# the caller is an ordinary user (who builds), directly when the caller is root.
set -euo pipefail
cd "$(dirname "$0")"
JOBS=${JOBS:-2}
SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO=sudo

./install-deps.sh test

cmake -S . -B build -DQP_WERROR=ON -DQP_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$JOBS"
$SUDO ctest --test-dir build --output-on-failure -j"$JOBS"

cmake -S . -B build-asan -DQP_SANITIZE=ON -DQP_TESTS=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-asan -j"$JOBS"
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-asan --output-on-failure -j"$JOBS" -R '^unit_'

CXX=clang++ cmake -S . -B build-fuzz -DQP_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz -j"$JOBS"
ctest --test-dir build-fuzz --output-on-failure
