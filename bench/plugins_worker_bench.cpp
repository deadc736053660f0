// One plugin worker: the round trip of one query (mailbox to batch) through a
// main.lua that answers 10 label rows; what starting a plugin costs (a fresh
// thread and machine with its sandbox, API table and main.lua, up to its first
// answer); and a bare machine on its own.
#include "async/channel.h"
#include "plugins/lua_machine.h"
#include "plugins/worker.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace tarvell;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTenRows = R"lua(
tarvell.query = function(text)
  local rows = {}
  for i = 1, 10 do
    rows[i] = { widget = { __kind = "label", text = "row " .. i .. " " .. text }, score = i / 10, id = tostring(i) }
  end
  return rows
end
)lua";

struct PluginDir {
  fs::path root = fs::temp_directory_path() / ("tarvell-bench-plugin-" + std::to_string(::getpid()));
  PluginDir() {
    fs::create_directories(root);
    std::ofstream(root / "manifest.toml") << "name = \"bench\"\nversion = \"1\"\ntrigger = { type = \"always\" }\n";
    std::ofstream(root / "main.lua") << kTenRows;
  }
  ~PluginDir() { fs::remove_all(root); }
};

std::optional<domain::ResultBatch> ask(plugins::PluginWorker& w, const domain::AlertSender& alerts) {
  auto [tx, rx] = async::bounded_channel<domain::ResultBatch>(4);
  if (!w.mailbox().try_send(plugins::Request{plugins::request::Query{domain::SearchQuery::create("hello"), 2000ms,
                                                                       std::move(tx)}},
                            alerts))
    return std::nullopt;
  return rx.recv_blocking();
}

void BM_QueryRoundTrip(benchmark::State& state) {
  PluginDir dir;
  domain::AlertSender alerts(16);
  auto manifest = plugins::PluginManifest::load(dir.root);
  auto worker = plugins::PluginWorker::spawn(std::move(*manifest), plugins::HostEnv{}, alerts);
  if (!worker || !ask(*worker, alerts)) {
    state.SkipWithError("worker did not answer");
    return;
  }
  for (auto _ : state) {
    auto batch = ask(*worker, alerts);
    if (!batch || batch->results.size() != 10) {
      state.SkipWithError("wrong answer");
      return;
    }
    benchmark::DoNotOptimize(batch);
  }
}
BENCHMARK(BM_QueryRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_StartPluginToFirstAnswer(benchmark::State& state) {
  PluginDir dir;
  domain::AlertSender alerts(16);
  auto manifest = plugins::PluginManifest::load(dir.root);
  for (auto _ : state) {
    auto worker = plugins::PluginWorker::spawn(*manifest, plugins::HostEnv{}, alerts);
    if (!worker || !ask(*worker, alerts)) {
      state.SkipWithError("worker did not answer");
      return;
    }
  }
}
BENCHMARK(BM_StartPluginToFirstAnswer)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CreateMachine(benchmark::State& state) {
  for (auto _ : state) {
    auto m = plugins::LuaMachine::create();
    if (!m || !plugins::run_text(m->state(), "local rows = {} for i = 1, 10 do rows[i] = i end", "bench")) {
      state.SkipWithError("machine failed");
      return;
    }
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_CreateMachine)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
