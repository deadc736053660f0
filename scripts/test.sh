#!/bin/sh
# Sets the machine up, builds everything with AddressSanitizer and UBSan, and runs every test.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/test -G Ninja -DTARVELL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build/test
# Leak checks on: a test that leaks fails.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir build/test --output-on-failure -j "$(nproc)"
