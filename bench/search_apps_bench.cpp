// The application source over generated snapshots of 2,000 and 20,000
// applications, for queries of 1, 3 and 8 characters: a full scoring (a new
// source each time, so nothing narrows), and the eight keystrokes of typing
// the 8-character query one character at a time (each one narrows).
// Every query runs through Runtime::block_on like a task of the runtime;
// BM_BlockOnOverhead shows what that hop alone costs.
#include "async/runtime.h"
#include "search/app_cache.h"
#include "search/app_source.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace tarvell;

// A fixed list in memory in place of real storage. The write methods report success and change
// nothing, so the snapshot stays the same for the whole run, and no method waits on anything.
class MemoryRepository final : public domain::ApplicationRepository {
 public:
  explicit MemoryRepository(std::vector<domain::Application> apps) : apps_(std::move(apps)) {}
  asio::awaitable<std::expected<void, domain::DomainError>> upsert(domain::Application) override {
    co_return std::expected<void, domain::DomainError>{};
  }
  asio::awaitable<std::expected<void, domain::DomainError>> upsert_all(
      std::vector<domain::Application>) override {
    co_return std::expected<void, domain::DomainError>{};
  }
  asio::awaitable<std::expected<void, domain::DomainError>> remove(domain::AppId) override {
    co_return std::expected<void, domain::DomainError>{};
  }
  asio::awaitable<std::expected<std::vector<domain::Application>, domain::DomainError>> all()
      override {
    // Returns a copy, so the list is still complete for a later call.
    co_return apps_;
  }

 private:
  std::vector<domain::Application> apps_;
};

// The fixed seed gives the same applications on every run with the same standard library, so
// timings can be compared. Names may repeat but paths do not, because the index is part of each
// path. The order of the random draws is part of the result: one more draw changes every later
// application.
std::vector<domain::Application> generate_apps(std::size_t count) {
  static const char* const kWords[] = {
      "Safari", "Mail",    "Visual",  "Studio",  "Code",      "Terminal", "Notes",   "Photo",
      "Music",  "Calendar", "Preview", "Xcode",  "Slack",     "Zoom",     "Chrome",  "Firefox",
      "Office", "Word",    "Excel",   "Power",   "Point",     "Adobe",    "Acrobat", "Reader",
      "Pro",    "Helper",  "Manager", "Editor",  "Viewer",    "Player",   "Converter", "Tools",
      "Sync",   "Cloud",   "Drive",   "Backup",  "Monitor",   "Lite",     "Plus",    "Café",
  };
  constexpr std::size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::size_t> word(0, kWordCount - 1);
  std::uniform_int_distribution<int> words(1, 3);
  std::uniform_int_distribution<int> percent(0, 99);
  std::vector<domain::Application> apps;
  apps.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string name;
    for (int w = words(rng); w > 0; --w) {
      if (!name.empty()) name.push_back(' ');
      name += kWords[word(rng)];
    }
    std::string compact;
    for (char c : name) {
      // Lowercases byte by byte. The cast to unsigned char is required because std::tolower is
      // undefined for negative values, which the bytes of "é" can be where char is signed.
      if (c != ' ') compact.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    // Some bundles carry a file name of their own.
    const std::string stem = percent(rng) < 10 ? compact + "-" + std::to_string(i) : name;
    std::optional<std::string> bundle;
    // About one application in five has no bundle identifier; the others are spread over 97
    // vendors, numbered 0 to 96.
    if (percent(rng) < 80) bundle = "com.vendor" + std::to_string(i % 97) + "." + compact;
    apps.push_back(domain::Application::create("/Applications/" + stem + std::to_string(i) + ".app",
                                               name, bundle, std::nullopt, std::nullopt));
  }
  return apps;
}

struct World {
  async::Runtime rt{1};
  std::shared_ptr<search::AppCache> cache;
  explicit World(std::size_t count) {
    cache = std::make_shared<search::AppCache>(
        std::make_shared<MemoryRepository>(generate_apps(count)));
    // Loads the snapshot once, so the timed queries find the cache already filled. Without a
    // snapshot no timing would mean anything, so the program aborts.
    if (!rt.block_on(cache->get())) std::abort();
  }
};

// The first call builds both worlds, whichever is asked for, and later calls reuse them.
// Benchmarks call this before their loop to keep that cost out of the timing. Any count other than
// 2000 gets the large world.
World& world(std::size_t count) {
  static World small(2000);
  static World large(20000);
  return count == 2000 ? small : large;
}

// Any length other than 1 or 3 gives the 8-character query.
const char* query_of(std::int64_t length) {
  switch (length) {
    case 1: return "s";
    case 3: return "stu";
    default: return "visualst";
  }
}

// Runs one query to its end and returns the row count of the first batch, or 0 if none was sent.
// Nothing is received until block_on returns, so the channel's four slots must hold everything the
// query sends. The source belongs to the caller, and whatever it keeps carries over to the next
// call.
std::size_t run(World& w, search::ApplicationResultSource& source, const std::string& text) {
  auto [tx, rx] = async::bounded_channel<domain::ResultBatch>(4);
  w.rt.block_on(source.query(domain::SearchQuery::create(text), async::CancellationToken(),
                             std::move(tx)));
  auto batch = rx.try_recv();
  return batch ? batch->results.size() : 0;
}

void BM_AppsFullScoring(benchmark::State& state) {
  World& w = world(static_cast<std::size_t>(state.range(0)));
  const std::string text = query_of(state.range(1));
  std::size_t rows = 0;
  for (auto _ : state) {
    // Constructed inside the loop, so its small cost is part of the time.
    search::ApplicationResultSource source(w.cache);  // nothing to narrow from
    rows = run(w, source, text);
    benchmark::DoNotOptimize(rows);
  }
  state.SetLabel("query \"" + text + "\", " + std::to_string(rows) + " rows");
}
BENCHMARK(BM_AppsFullScoring)
    ->ArgsProduct({{2000, 20000}, {1, 3, 8}})
    ->ArgNames({"apps", "chars"})
    ->Unit(benchmark::kMicrosecond);

void BM_AppsTypingEightKeystrokes(benchmark::State& state) {
  World& w = world(static_cast<std::size_t>(state.range(0)));
  const std::string full = query_of(8);
  for (auto _ : state) {
    // One source lives through the whole sequence "v", "vi", "vis" and so on, so each query can
    // narrow the one before. The reported time covers all eight; divide by 8 for the mean per
    // keystroke.
    search::ApplicationResultSource source(w.cache);
    for (std::size_t n = 1; n <= full.size(); ++n) benchmark::DoNotOptimize(run(w, source, full.substr(0, n)));
  }
  state.SetLabel("\"v\" .. \"visualst\", per whole sequence");
}
BENCHMARK(BM_AppsTypingEightKeystrokes)->Arg(2000)->Arg(20000)->ArgName("apps")->Unit(benchmark::kMicrosecond);

void BM_AppsCacheIndex(benchmark::State& state) {
  // The list is generated before the loop; only the indexing is timed, without the runtime.
  const auto apps = generate_apps(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(search::app_cache::index(apps));
  state.SetLabel("preparing a snapshot (once per refresh)");
}
BENCHMARK(BM_AppsCacheIndex)->Arg(2000)->Arg(20000)->ArgName("apps")->Unit(benchmark::kMillisecond);

asio::awaitable<void> nothing() { co_return; }

// Full scoring includes this cost once per iteration, the typing sequence eight times.
void BM_BlockOnOverhead(benchmark::State& state) {
  World& w = world(2000);
  for (auto _ : state) w.rt.block_on(nothing());
}
BENCHMARK(BM_BlockOnOverhead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
