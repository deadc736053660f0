// The SDK and the calculator: what a plugin machine costs to prepare with
// the empty chunk in the SDK's place and with the SDK plus the calculator's
// main.lua; the calculator's evaluator on one expression (its deadline is
// 15 ms); and one "6 * 7" query through a real worker up to the answer batch.
#include <benchmark/benchmark.h>

#include "async/channel.h"
#include "plugins/api_test_support.h"
#include "plugins/builtin.h"
#include "plugins/worker.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace tarvell;
using namespace std::chrono_literals;

namespace {

// The scan compares names and returns a reference into BUILTIN_PLUGINS itself, so callers may keep
// it without copying. A missing row aborts the process, which spares every caller a not-found
// case.
const plugins::BuiltinPlugin& calculator() {
  for (const auto& row : plugins::BUILTIN_PLUGINS) {
    if (row.name == "calculator") return row;
  }
  std::abort();
}

// The embedded manifest has to parse, because the result is dereferenced without a test. The
// benchmarks here leave `dir` empty since they run the script from memory, not from a folder.
plugins::PluginManifest calculator_manifest(const fs::path& dir = {}) {
  return *plugins::PluginManifest::parse(std::string(calculator().manifest), dir);
}

// Sandbox, API table and the chunk in the SDK's place, then the plugin's script.
void prepare(std::string_view sdk, std::string_view script, benchmark::State& state) {
  // Each call builds and destroys its own machine, so both costs fall inside the timed iteration.
  // The SDK chunk runs first, and if it fails the script is not run at all.
  plugins::testing::ApiMachine m(calculator_manifest());
  if (!m.run(sdk) || !m.run(script)) state.SkipWithError("machine failed");
  benchmark::DoNotOptimize(m.L());
}

void BM_MachineWithEmptySdk(benchmark::State& state) {
  for (auto _ : state) prepare("", "", state);
}
BENCHMARK(BM_MachineWithEmptySdk)->Unit(benchmark::kMicrosecond);

void BM_MachineWithSdkAndCalculator(benchmark::State& state) {
  // Both machine benchmarks go through prepare, so the difference between their times is what
  // these two chunks add.
  for (auto _ : state) prepare(plugins::SDK_SOURCE, calculator().script, state);
}
BENCHMARK(BM_MachineWithSdkAndCalculator)->Unit(benchmark::kMicrosecond);

void BM_CalculatorEvaluate(benchmark::State& state) {
  // Only the calculator's script is run by hand on this machine, once and before the loop, so
  // loading it is not part of the figure.
  plugins::testing::SdkMachine m(calculator_manifest());
  if (!m.run(calculator().script)) {
    state.SkipWithError("calculator failed to load");
    return;
  }
  lua_State* L = m.L();
  for (auto _ : state) {
    // The lookups are repeated in each iteration and are timed with the call. The table stays
    // below the function on the stack.
    lua_getglobal(L, "tarvell");
    lua_getfield(L, -1, "evaluate");
    lua_pushliteral(L, "sqrt(2) * 10");
    // lua_isstring also accepts numbers, so a numeric answer passes as well as a text one, while
    // nil or a table ends the run.
    if (lua_pcall(L, 1, 1, 0) != 0 || !lua_isstring(L, -1)) {
      state.SkipWithError("not an expression");
      return;
    }
    // The call replaced the function and its argument with one result. Popping that and the table
    // brings the stack back to its starting height, so it does not grow with the iterations.
    lua_pop(L, 2);
  }
}
BENCHMARK(BM_CalculatorEvaluate)->Unit(benchmark::kMicrosecond);

struct CalculatorDir {
  fs::path root = fs::temp_directory_path() / ("tarvell-bench-calculator-" + std::to_string(::getpid()));
  CalculatorDir() {
    fs::create_directories(root);
    // Each stream is a temporary that closes at the end of its statement, so both files are
    // complete before the manifest is loaded.
    std::ofstream(root / "manifest.toml", std::ios::binary) << calculator().manifest;
    std::ofstream(root / "main.lua", std::ios::binary) << calculator().script;
  }
  ~CalculatorDir() { fs::remove_all(root); }
};

void BM_CalculatorQueryThroughWorker(benchmark::State& state) {
  // Declared before the worker so that it is destroyed after it, and the folder outlasts the
  // plugin that was loaded from it.
  CalculatorDir dir;
  domain::AlertSender alerts(16);
  auto manifest = plugins::PluginManifest::load(dir.root);
  auto worker = plugins::PluginWorker::spawn(std::move(*manifest), plugins::HostEnv{}, alerts);
  if (!worker) {
    state.SkipWithError("worker did not start");
    return;
  }
  auto ask = [&]() -> std::optional<domain::ResultBatch> {
    auto [tx, rx] = async::bounded_channel<domain::ResultBatch>(4);
    plugins::Request request{plugins::request::Query{domain::SearchQuery::create("6 * 7"), 2000ms, std::move(tx)}};
    if (!worker->mailbox().try_send(std::move(request), alerts)) return std::nullopt;
    return rx.recv_blocking();
  };
  for (auto _ : state) {
    auto batch = ask();
    if (!batch || batch->results.size() != 1) {
      // SkipWithError only marks the run as failed. The return is what leaves the loop.
      state.SkipWithError("no answer row");
      return;
    }
    benchmark::DoNotOptimize(batch);
  }
}
// The benchmark thread mostly blocks while the worker's thread computes, so its own CPU time would
// miss the work; wall time counts it.
BENCHMARK(BM_CalculatorQueryThroughWorker)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
