#!/bin/sh
# Sets the machine up, builds the launcher and runs it.
set -eu
cd "$(dirname "$0")/.."
# Said before anything is installed or built: the launcher is an X client.
case "${QT_QPA_PLATFORM:-xcb}" in
  xcb*)
    if [ -z "${DISPLAY:-}" ]; then
      echo "tarvell needs an X display and DISPLAY is not set; run it under a virtual one with: xvfb-run -a ./scripts/run.sh" >&2
      exit 1
    fi
    ;;
esac
./scripts/setup.sh
# A configured build folder is only built: ninja configures again by itself
# when a CMake file changed.
if [ ! -f build/release/build.ninja ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELL_BENCH=OFF
fi
cmake --build build/release --target tarvell
exec ./build/release/bin/tarvell "$@"
