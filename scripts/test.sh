#!/bin/sh
# Sets the machine up, builds everything with AddressSanitizer and UBSan, and runs every test.
# `./scripts/test.sh --relwithdebinfo` runs the same suite in an optimised build (build/test-rel,
# benchmarks left out), where the sanitizers see what inlining changes; CI runs the Debug build.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
dir=build/test type=Debug bench=ON
if [ "${1:-}" = "--relwithdebinfo" ]; then dir=build/test-rel type=RelWithDebInfo bench=OFF; fi
cmake -S . -B "$dir" -G Ninja -DTARVELL_SANITIZE=ON -DCMAKE_BUILD_TYPE="$type" -DTARVELL_BENCH="$bench"
cmake --build "$dir"
# Leak checks on: a test that leaks fails.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
