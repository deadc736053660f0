// One query through the search orchestrator and the plugin result source,
// fanned out to twelve plugin workers that each answer in Lua with five rows,
// measured from query_filtered until the stream ends.
#include "async/runtime.h"
#include "plugins/bindings.h"
#include "plugins/registry.h"
#include "plugins/registry_sources.h"
#include "plugins/result_source.h"
#include "search/orchestrator.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tarvell;
namespace fs = std::filesystem;

// Also sets the warm-up threshold in run: 12 plugins with 5 rows each make 60 rows.
constexpr int kPlugins = 12;
// Every plugin runs this same script, so the ids row1 to row5 and the scores 0.1 to 0.5 repeat
// across all twelve.
constexpr const char* kFiveRows = R"lua(
tarvell.query = function(text)
  local rows = {}
  for i = 1, 5 do
    rows[i] = { id = "row" .. i, score = i / 10,
                widget = { __kind = "row", children = {
                  { __kind = "label", text = text .. " " .. i, bold = true },
                  { __kind = "label", text = "detail " .. i, muted = true } } } }
  end
  return rows
end
)lua";

struct Plugins {
  fs::path root;
  domain::AlertSender alerts{domain::kAlertCapacity};
  std::shared_ptr<plugins::PluginRegistry> registry;

  Plugins() {
    // A random 64-bit suffix gives each fixture its own folder, so one run does not meet files
    // left by another.
    std::mt19937_64 rng(std::random_device{}());
    root = fs::temp_directory_path() / ("tarvell-bench-" + std::to_string(rng()));
    for (int i = 0; i < kPlugins; ++i) {
      fs::path dir = root / ("p" + std::to_string(i));
      fs::create_directories(dir);
      // The "always" trigger lets any query text reach the plugin. The number in the name and in
      // the command title sets the twelve otherwise equal plugins apart.
      std::ofstream(dir / "manifest.toml") << "name = \"p" << i << "\"\nversion = \"1\"\n"
                                           << "trigger = { type = \"always\" }\ntimeout_ms = 5000\n"
                                           << "[commands]\nrefresh = \"Refresh " << i << "\"\n";
      std::ofstream(dir / "main.lua") << kFiveRows;
    }
    registry = plugins::PluginRegistry::load_on({root}, plugins::HostEnv::beside(root / "config.toml"), alerts);
  }
  ~Plugins() {
    // The exit signals must be collected while the registry is still held, since the workers are
    // reached through it. The shared pointers keep the signals usable after the reset.
    std::vector<std::shared_ptr<plugins::WorkerExit>> exits;
    for (const auto& p : registry->plugins()) exits.push_back(p->worker.exit_signal());
    // In run, the sources and the orchestrator are declared after this fixture and so are
    // destroyed before it. The registry pointers held by the sources are therefore released by the
    // time this one is dropped.
    registry.reset();
    // Waits at most five seconds for each worker, so the folder is normally removed only after
    // their threads have ended, and a stuck one cannot block for ever.
    for (const auto& e : exits) e->wait_for(std::chrono::seconds(5));
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void run(benchmark::State& state, bool all_sources) {
  // Declared first so that it outlives the orchestrator, which is given its executor.
  async::Runtime runtime;
  Plugins plugins;
  std::vector<std::shared_ptr<domain::ResultSource>> sources = {
      std::make_shared<plugins::PluginResultSource>(plugins.registry)};
  if (all_sources) {
    sources.push_back(std::make_shared<plugins::PluginPrefixSource>(plugins.registry));
    sources.push_back(std::make_shared<plugins::CommandResultSource>(plugins.registry));
    sources.push_back(std::make_shared<plugins::TargetResultSource>(plugins.registry));
  }
  search::SearchOrchestrator orchestrator(sources, runtime.context().get_executor());
  // The word also occurs in the "Refresh N" command titles of the manifests, so the text is
  // relevant to the command source too.
  const domain::SearchQuery query = domain::SearchQuery::create("refresh");

  auto one_query = [&] {
    std::size_t rows = 0;
    // Both parts of the pair live until the lambda returns, so the token is held while the stream
    // is drained. The loop below ends when a receive yields no batch.
    auto [token, receiver] = orchestrator.query_filtered(query, std::nullopt);
    while (auto batch = receiver.recv_blocking()) rows += batch->results.size();
    return rows;
  };
  // Every worker has loaded its script once the first query is fully answered.
  while (one_query() < kPlugins * 5) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::size_t rows = 0;
  for (auto _ : state) {
    rows = one_query();
    benchmark::DoNotOptimize(rows);
  }
  // Reports the row count of the last iteration, which shows how much more the variant with all
  // sources delivers.
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_PluginFanOut12x5(benchmark::State& state) { run(state, false); }
void BM_PluginFanOut12x5AllPluginSources(benchmark::State& state) { run(state, true); }

// The plugins answer on their own threads, so wall time is measured instead of this thread's CPU
// time.
BENCHMARK(BM_PluginFanOut12x5)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PluginFanOut12x5AllPluginSources)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
