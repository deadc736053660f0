// One configuration-watcher pass whose fingerprint has not moved, in a data
// directory whose themes/ holds 50 files: what every write under the data
// directory (the database's among them) costs while the launcher runs.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "src/builtin_files.h"
#include "src/data_dir.h"
#include "src/hot_reload.h"

namespace {

namespace fs = std::filesystem;

void BM_UnchangedReloadPass(benchmark::State& state) {
  const fs::path home = fs::temp_directory_path() / ("tarvell-reload-bench-" + std::to_string(::getpid()));
  fs::remove_all(home);
  auto paths = tarvell::shell::prepare_data_dir(home);
  if (!paths) {
    state.SkipWithError(paths.error().c_str());
    return;
  }
  tarvell::shell::ensure_templates(paths->home);
  // 20 loose theme files and three skins of ten files each, two levels deep.
  for (int i = 0; i < 20; ++i) std::ofstream(paths->themes / ("theme" + std::to_string(i) + ".toml")) << "";
  for (int s = 0; s < 3; ++s) {
    const fs::path skin = paths->themes / ("skin" + std::to_string(s)) / "images";
    fs::create_directories(skin);
    for (int i = 0; i < 10; ++i) std::ofstream(skin / ("part" + std::to_string(i) + ".png")) << "";
  }
  std::ofstream(paths->db) << "";  // the files the pass lists but ignores
  std::ofstream(home / "window-state.toml") << "";

  tarvell::shell::ConfigWatch watch;
  watch.paths = *paths;
  watch.last = tarvell::shell::config_fingerprint(*paths);
  for (auto _ : state) {
    const bool reloaded = tarvell::shell::reload_pass(watch);
    benchmark::DoNotOptimize(reloaded);
  }
  fs::remove_all(home);
}
BENCHMARK(BM_UnchangedReloadPass)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
