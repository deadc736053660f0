#!/bin/sh
# Sets the machine up, builds everything with AddressSanitizer and UBSan, and runs every test.
# `./scripts/test.sh --relwithdebinfo` runs the same suite in an optimised build (build/test-rel,
# benchmarks left out), where the sanitizers see what inlining changes; CI runs the Debug build.
# `./scripts/test.sh --tsan` runs the programs that do not link Qt under ThreadSanitizer.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
if [ "${1:-}" = "--tsan" ]; then
  # The test programs that do not link Qt, under ThreadSanitizer (build/test-tsan);
  # every line of scripts/tsan.supp says why it is there. Not run by CI.
  dir=build/test-tsan
  cmake -S . -B "$dir" -G Ninja -DTARVELL_TSAN=ON -DCMAKE_BUILD_TYPE=Debug
  cmake --build "$dir"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$(pwd)/scripts/tsan.supp"
  exec ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
fi
dir=build/test type=Debug bench=ON
if [ "${1:-}" = "--relwithdebinfo" ]; then dir=build/test-rel type=RelWithDebInfo bench=OFF; fi
cmake -S . -B "$dir" -G Ninja -DTARVELL_SANITIZE=ON -DCMAKE_BUILD_TYPE="$type" -DTARVELL_BENCH="$bench"
cmake --build "$dir"
# Leak checks on: a test that leaks fails.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
