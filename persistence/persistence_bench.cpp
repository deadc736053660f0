// File index speed: replace_all of 1,000,000 paths into an empty index, a
// replace that changes 1 % of them, and searches over the full index.
#include "async/runtime.h"
#include "persistence/pool.h"
#include "persistence/sqlite_file_index.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <unistd.h>

namespace {

using tarvell::domain::IndexedFile;
using tarvell::domain::SearchQuery;
using tarvell::persistence::Db;
using tarvell::persistence::SqliteFileIndex;

constexpr std::size_t kFiles = 1'000'000;

// Builds `n` paths numbered from `offset`. The number is part of the file name, so paths are
// distinct within a list and between lists whose number ranges don't overlap. The seed depends
// only on `offset`, so repeated calls give the same list.
std::vector<IndexedFile> make_files(std::size_t n, std::size_t offset = 0) {
  static const char* kWords[] = {"report", "notes", "budget", "photo", "draft", "invoice",
                                 "readme", "summary", "backup", "design", "meeting", "plan"};
  static const char* kExt[] = {".txt", ".md", ".pdf", ".png", ".swift", ".json"};
  std::mt19937 rng(42 + static_cast<unsigned>(offset));
  std::vector<IndexedFile> files;
  files.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = i + offset;
    // The number also spreads files over 997 project folders: 1000 goes to project3, since 1000 %
    // 997 = 3.
    std::string path = "/Users/me/Documents/project" + std::to_string(k % 997) + "/" +
                       kWords[rng() % 12] + "/" + kWords[rng() % 12] + "_" + std::to_string(k) +
                       kExt[rng() % 6];
    files.push_back(IndexedFile::create(std::move(path)));
  }
  return files;
}

// One runtime for the program, never destroyed (blocking jobs may still be
// letting go of their completion when a fixture ends).
tarvell::async::Runtime& runtime() {
  static auto* rt = new tarvell::async::Runtime(2);
  return *rt;
}

// A database in a temporary directory of its own, named after the benchmark and the process id,
// with a file index on it.
struct Fixture {
  std::filesystem::path dir;
  tarvell::async::Runtime& rt = runtime();
  std::unique_ptr<Db> db;
  std::unique_ptr<SqliteFileIndex> index;

  explicit Fixture(const char* name) {
    dir = std::filesystem::temp_directory_path() /
          ("tarvell-bench-" + std::string(name) + "-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left, so the index starts empty.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    db = std::make_unique<Db>(Db::open(dir / "tarvell.db").value());
    index = std::make_unique<SqliteFileIndex>(*db, rt.blocking_pool());
  }
  ~Fixture() {
    // The index and the connections go before the directory, so the files are closed when they are
    // deleted.
    index.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
  void replace(std::vector<IndexedFile> files) {
    // A failed replace ends the program, so it can't pass for a fast one.
    if (!rt.block_on(index->replace_all(std::move(files)))) std::abort();
  }
};

void BM_ReplaceAllIntoEmpty(benchmark::State& state) {
  const auto files = make_files(kFiles);
  for (auto _ : state) {
    state.PauseTiming();
    auto fx = std::make_unique<Fixture>("empty");
    // replace() consumes its list, so the copy is made while the timer is paused.
    auto copy = files;
    state.ResumeTiming();
    fx->replace(std::move(copy));
    state.PauseTiming();
    fx.reset();
    state.ResumeTiming();
  }
}
// Real time is measured because the SQL runs on the blocking pool, outside the CPU time of the
// benchmark thread.
BENCHMARK(BM_ReplaceAllIntoEmpty)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_ReplaceAllOnePercent(benchmark::State& state) {
  Fixture fx("onepct");
  auto files = make_files(kFiles);
  fx.replace(files);
  bool flip = false;
  for (auto _ : state) {
    state.PauseTiming();
    // Swap 1 % of the paths for new ones (alternating, so every run changes).
    auto changed = files;
    auto fresh = make_files(kFiles / 100, flip ? 3 * kFiles : 2 * kFiles);
    // Puts 10,000 new paths at indexes 0, 100, ... 999,900. Their numbers start at 2,000,000 or
    // 3,000,000, beyond the base list. Each round starts again from `files`, so it removes the
    // previous round's 10,000 and adds its own.
    for (std::size_t i = 0; i < fresh.size(); ++i) changed[i * 100] = std::move(fresh[i]);
    flip = !flip;
    state.ResumeTiming();
    fx.replace(std::move(changed));
  }
}
BENCHMARK(BM_ReplaceAllOnePercent)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Search(benchmark::State& state, const char* text) {
  // Built once and shared by the three captures; the library may also call this function several
  // times to settle the iteration count, and refilling the index each time would take far longer
  // than the searches.
  static Fixture* fx = [] {
    auto* f = new Fixture("search");
    f->replace(make_files(kFiles));
    return f;
  }();
  const SearchQuery q = SearchQuery::create(text);
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = fx->rt.block_on(fx->index->search(q, 50, {}));
    if (!r) std::abort();
    rows = r->size();
  }
  // Reports the size of the last result, so a fast search that found nothing is visible as such.
  state.counters["rows"] = static_cast<double>(rows);
}
// A trigram index stores three-character tokens: "rep" is exactly one, "invoic" gives four (inv,
// nvo, voi, oic) and "ab" is too short for any.
BENCHMARK_CAPTURE(BM_Search, three_letters, "rep")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Search, six_letters, "invoic")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Search, short_like, "ab")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
