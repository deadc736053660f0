#!/bin/sh
# Runs one parser harness (or all) for a given time, under the sanitizers:
#   ./scripts/fuzz.sh <seconds> [target]  (targets: the list below)
# Builds the test tree first, as ./scripts/test.sh does.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
target=${2:-}
cmake -S . -B build/test -G Ninja -DTARVELL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build/test --target tarvell_fuzz_tests
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
if [ -n "$target" ]; then
  TARVELL_FUZZ_SECONDS=$seconds TARVELL_FUZZ_TARGET=$target ./build/test/fuzz/tarvell_fuzz_tests --gtest_filter="*/$target"
else
  for t in manifest toml_editor info_plist theme_toml keys_toml agent_line json widget_tree config_toml theme_lua \
      desktop_entry exec_line update_feed update_state markdown index_theme icns plugin_image skin_image keymap_layer; do
    TARVELL_FUZZ_SECONDS=$seconds TARVELL_FUZZ_TARGET=$t ./build/test/fuzz/tarvell_fuzz_tests --gtest_filter="*/$t"
  done
fi
