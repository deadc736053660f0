// One "settings" main-view query through a real worker, mailbox to answer
// batch. The plugin reads config.toml (and the list defaults) on every query,
// so the figure includes reading and parsing a small commented file.
#include <benchmark/benchmark.h>

#include "async/channel.h"
#include "plugins/builtin.h"
#include "plugins/worker.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace tarvell;
using namespace std::chrono_literals;

namespace {

// Returns a reference into the built-in table, so the manifest and script can be written out
// without a copy of the row. A missing "settings" entry aborts at once.
const plugins::BuiltinPlugin& settings() {
  for (const auto& row : plugins::BUILTIN_PLUGINS) {
    if (row.name == "settings") return row;
  }
  std::abort();
}

// A data folder with a commented config.toml and the plugin under plugins/bundled/.
struct DataDir {
  fs::path root = fs::temp_directory_path() / ("tarvell-bench-settings-" + std::to_string(::getpid()));
  fs::path plugin = root / "plugins" / "bundled" / "settings";
  DataDir() {
    // Creates the whole chain of folders, including `root`, which is why config.toml can be
    // written there without a call of its own.
    fs::create_directories(plugin);
    std::ofstream(plugin / "manifest.toml", std::ios::binary) << settings().manifest;
    std::ofstream(plugin / "main.lua", std::ios::binary) << settings().script;
    // The text mixes comments on their own line with one after a value, and holds integers, a
    // boolean, strings and arrays, so the parse covers more than one kind of entry.
    std::ofstream(root / "config.toml", std::ios::binary)
        << "# tarvell configuration\n\n[index]\n# how deep\nmax_depth = 6\npaths = [\"~/Documents\", \"~/Code\"]\n\n"
           "[home]\ncount = 8 # most-used\nshow_recents = true\npinned = [\"clock\"]\n\n[appearance]\ntheme = \"dark\"\n";
  }
  ~DataDir() { fs::remove_all(root); }
};

void BM_SettingsMainViewThroughWorker(benchmark::State& state) {
  // Outlives the worker declared below, which matters because the plugin reads config.toml again
  // for each query.
  DataDir dir;
  domain::AlertSender alerts(16);
  auto manifest = plugins::PluginManifest::load(dir.plugin);
  // The environment is tied to the config.toml in this temporary folder. Of the four lists given
  // as defaults, only index.paths is also set in that file; the other three have no entry there.
  auto env = plugins::HostEnv::beside(dir.root / "config.toml")
                 .with_list_defaults({{"index.paths", {"~/Documents", "~/Desktop"}},
                                      {"index.app_paths", {"/Applications", "/System/Applications"}},
                                      {"index.extensions", {"pdf", "md", "txt", "png", "jpg"}},
                                      {"index.ignore_dirs", {".git", "node_modules", "build"}}});
  auto worker = plugins::PluginWorker::spawn(std::move(*manifest), env, alerts);
  if (!worker) {
    state.SkipWithError("worker did not start");
    return;
  }
  // Each call opens its own reply channel and blocks until the batch arrives, so one query at most
  // is in flight. A refused send gives nullopt, which the loop treats like a missing answer.
  auto ask = [&]() -> std::optional<domain::ResultBatch> {
    auto [tx, rx] = async::bounded_channel<domain::ResultBatch>(4);
    plugins::Request request{plugins::request::Query{domain::SearchQuery::create("settings"), 2000ms, std::move(tx)}};
    if (!worker->mailbox().try_send(std::move(request), alerts)) return std::nullopt;
    return rx.recv_blocking();
  };
  for (auto _ : state) {
    auto batch = ask();
    // The main view is recognised by its exact row count, so an answer of another size stops the
    // run instead of being timed. Adding or removing a row in the plugin's main view means
    // changing this number.
    if (!batch || batch->results.size() != 11) {
      state.SkipWithError("not the main view");
      return;
    }
    benchmark::DoNotOptimize(batch);
  }
}
// Reading, parsing and the Lua code run on the worker's thread while this one waits, so only wall
// time includes them.
BENCHMARK(BM_SettingsMainViewThroughWorker)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
