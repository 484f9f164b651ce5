#!/usr/bin/env bash
# Installs what the tests need, builds (warnings as errors), and runs every test:
# unit and end-to-end tests, the unit tests again under AddressSanitizer and
# UBSan, and each fuzz target for a short fixed time. Run as root (ports 25 and
# 53 on loopback addresses, and apt-get).
set -euo pipefail
cd "$(dirname "$0")"
JOBS=${JOBS:-2}

./install-deps.sh test

cmake -S . -B build -DQP_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$JOBS"
ctest --test-dir build --output-on-failure -j"$JOBS"

cmake -S . -B build-asan -DQP_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-asan -j"$JOBS"
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-asan --output-on-failure -j"$JOBS" -R '^unit_'

CXX=clang++ cmake -S . -B build-fuzz -DQP_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz -j"$JOBS"
ctest --test-dir build-fuzz --output-on-failure
