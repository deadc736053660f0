// FrecencyService::apply over a batch of 200 rows with 10,000 cached usage entries.
#include "async/runtime.h"
#include "frecency/frecency_service.h"
#include "persistence/sqlite_frecency.h"

#include <benchmark/benchmark.h>

namespace {

using namespace tarvell;
using domain::DomainError;
using domain::UsageEntry;
using domain::UsageKind;

// Feeds the service's one load through `top`. `record` and `boost` exist only to satisfy the
// interface, as the benchmark calls neither.
class ListStore final : public domain::FrecencyStore {
 public:
  std::vector<UsageEntry> entries;
  asio::awaitable<std::expected<void, DomainError>> record(UsageKind, std::string) override {
    co_return std::expected<void, DomainError>{};
  }
  asio::awaitable<std::expected<float, DomainError>> boost(UsageKind, std::string) override {
    co_return 0.0f;
  }
  asio::awaitable<std::expected<std::vector<UsageEntry>, DomainError>> top(
      std::optional<UsageKind>, std::size_t) override {
    co_return entries;
  }
};

struct Data {
  std::shared_ptr<ListStore> store = std::make_shared<ListStore>();
  std::vector<domain::RankedResult> rows;
};

// Fills the store with 10,000 entries, half apps and half files, and picks 200 rows. Every 40
// entries offer two app rows and one file row, so the 150 limit is reached with 100 apps and 50
// files; files alone then go on to 190, and ten plugin rows, half of them ranked, complete the
// batch. App and file rows are made from stored entries, so their lookups hit the cache.
Data make_data() {
  Data d;
  auto& store = d.store;
  auto& rows = d.rows;
  const std::int64_t now = persistence::unix_now();
  for (int i = 0; i < 10'000; ++i) {
    const std::string path = "/Applications/App" + std::to_string(i) + ".app";
    if (i % 2 == 0) {
      auto app = domain::Application::create(path, "App", std::nullopt, std::nullopt, std::nullopt);
      store->entries.push_back({app.id.to_string(), static_cast<std::uint64_t>(i % 50 + 1),
                                now - i * 60, UsageKind::App});
      if (rows.size() < 150 && i % 20 == 0) rows.push_back({app, 0.5f});
    } else {
      store->entries.push_back({"/Users/me/file" + std::to_string(i), 3, now - i, UsageKind::File});
      if (rows.size() < 190 && i % 40 == 1) {
        rows.push_back({domain::IndexedFile::create("/Users/me/file" + std::to_string(i)), 0.3f});
      }
    }
  }
  while (rows.size() < 200) {
    domain::PluginRow p;
    p.ranked = rows.size() % 2 == 0;
    rows.push_back({p, 0.6f});
  }
  return d;
}

async::Runtime& runtime() {
  // Allocated once and not deleted, so its destructor does not run at process exit.
  static auto* rt = new async::Runtime(1);
  return *rt;
}

void BM_Apply200Rows10kEntries(benchmark::State& state) {
  auto& rt = runtime();
  Data d = make_data();
  const auto& rows = d.rows;
  auto service = std::make_shared<frecency::FrecencyService>(d.store);
  // Loading here keeps building the 10,000-entry map out of the timed loop. `apply` then finds the
  // cache present and only takes the read lock for that check.
  rt.block_on(service->ensure_loaded());
  // The whole loop runs in one task, so each iteration is one apply (plus a
  // copy of the 200 rows, since apply sorts them in place).
  rt.block_on([](benchmark::State& state, std::shared_ptr<frecency::FrecencyService> s,
                 const std::vector<domain::RankedResult>& rows) -> asio::awaitable<void> {
    // `state` and `rows` are references into the calling function; they stay valid because
    // `block_on` waits for this task.
    for (auto _ : state) {
      // A fresh copy is needed each time, or `apply` would blend scores it had already blended and
      // sort rows already in order.
      auto batch = rows;
      auto r = co_await s->apply(batch);
      benchmark::DoNotOptimize(r);
    }
  }(state, service, rows));
}
BENCHMARK(BM_Apply200Rows10kEntries)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The copy of the 200 rows alone, to subtract from the figure above.
void BM_CopyRowsOnly(benchmark::State& state) {
  Data d = make_data();
  for (auto _ : state) {
    auto batch = d.rows;
    benchmark::DoNotOptimize(batch);
  }
}
BENCHMARK(BM_CopyRowsOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
