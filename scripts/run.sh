#!/bin/sh
# Sets the machine up, builds the launcher and runs it.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELL_BENCH=OFF
cmake --build build/release --target tarvell
exec ./build/release/bin/tarvell "$@"
