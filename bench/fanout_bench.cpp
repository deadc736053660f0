// Fan-out overhead of one query: from query_filtered until the stream ends,
// over nine sources that each answer at once with an empty batch.
#include "async/runtime.h"
#include "domain/ports.h"
#include "search/orchestrator.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tarvell;

// Each query sends one batch without rows, or nothing when it is already cancelled on entry. No
// source does work of its own, so the measured time is that of starting nine queries, passing
// their batches on and closing the stream.
class TrivialSource : public domain::ResultSource {
 public:
  explicit TrivialSource(std::string id) : id_(std::move(id)) {}
  std::string_view id() const override { return id_; }
  asio::awaitable<void> query(domain::SearchQuery, async::CancellationToken cancel,
                              domain::BatchSender sender) override {
    if (cancel.is_cancelled()) co_return;
    // Named first: g++ 12 miscompiles a braced temporary passed inside co_await.
    domain::ResultBatch batch{id_, {}};
    co_await sender.send(std::move(batch));
  }

 private:
  std::string id_;
};

void BM_FanOutNineSources(benchmark::State& state) {
  async::Runtime runtime;
  std::vector<std::shared_ptr<domain::ResultSource>> sources;
  for (const char* id : {"apps", "files", "plugins", "commands", "targets", "plugin-launcher",
                         "recents", "updates", "agent"}) {
    sources.push_back(std::make_shared<TrivialSource>(id));
  }
  // Built once outside the loop, so neither the orchestrator nor the query text is part of the
  // timing. The runtime is declared first and so is destroyed after the orchestrator that uses its
  // executor.
  const search::SearchOrchestrator orchestrator(sources, runtime.context().get_executor());
  const domain::SearchQuery query = domain::SearchQuery::create("safari");

  std::size_t batches = 0;
  for (auto _ : state) {
    auto [token, receiver] = orchestrator.query_filtered(query, std::nullopt);
    // An empty result ends the loop, so an iteration lasts until the stream has closed, not just
    // until the first batch.
    while (auto batch = receiver.recv_blocking()) {
      ++batches;
      std::size_t rows = batch->results.size();
      benchmark::DoNotOptimize(rows);
    }
  }
  // The 9 must match the number of ids above: 1,000 iterations have to deliver 9,000 batches.
  if (batches != 9 * static_cast<std::size_t>(state.iterations())) {
    state.SkipWithError("a source's batch went missing");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(batches));
}
// The benchmark thread mostly waits in recv_blocking, so wall time is reported instead of its CPU
// time.
BENCHMARK(BM_FanOutNineSources)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
