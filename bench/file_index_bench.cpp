// The file index at 1,000,000 paths: searches through the accelerator beside
// the search statements themselves (same database, same run), per keystroke
// over typed prefixes; the accelerator's build time and memory; replace_all
// into an empty index and with 1 % of the paths changed.
//
// The million-row database takes minutes to build, so it is built once into
// $TARVELL_BENCH_DATA/files-1m/ (default: the temp folder) and reused while
// it holds the expected rows.
#include "async/runtime.h"
#include "persistence/pool.h"
#include "persistence/sqlite_file_index.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using tarvell::domain::FilePaths;
using tarvell::domain::SearchQuery;
using tarvell::persistence::Db;
using tarvell::persistence::SqliteFileIndex;

constexpr std::size_t kFiles = 1'000'000;

FilePaths make_files(std::size_t n, std::size_t offset = 0) {
  static const char* kWords[] = {"report", "notes", "budget", "photo", "draft", "invoice",
                                 "readme", "summary", "backup", "design", "meeting", "plan"};
  static const char* kExt[] = {".txt", ".md", ".pdf", ".png", ".swift", ".json"};
  std::mt19937 rng(42 + static_cast<unsigned>(offset));
  FilePaths files;
  files.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = i + offset;
    std::string path = "/Users/me/Documents/project" + std::to_string(k % 997) + "/" +
                       kWords[rng() % 12] + "/" + kWords[rng() % 12] + "_" + std::to_string(k) +
                       kExt[rng() % 6];
    files.push_back(std::move(path));
  }
  return files;
}

// kB of a /proc/self/status field (VmRSS, VmHWM).
double status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtod(line.c_str() + field.size() + 1, nullptr);
  }
  return 0;
}

// Resets the peak so that VmHWM afterwards is the peak of what follows.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

tarvell::async::Runtime& runtime() {
  static auto* rt = new tarvell::async::Runtime(2);  // never destroyed: see the store tests
  return *rt;
}

fs::path data_dir() {
  const char* env = std::getenv("TARVELL_BENCH_DATA");
  return env != nullptr ? fs::path(env) : fs::temp_directory_path() / "tarvell-bench-data";
}

std::int64_t row_count(const Db& db) {
  auto r = db.reader()->lock();
  auto s = r->prepare("SELECT count(*) FROM files_fts");
  if (!s || !s->step().value_or(false)) return -1;
  return s->int64(0).value_or(-1);
}

// The shared million-row database, built on first use.
const Db& million() {
  static Db* db = [] {
    const fs::path dir = data_dir() / "files-1m";
    fs::create_directories(dir);
    auto* d = new Db(Db::open(dir / "tarvell.db").value());
    if (row_count(*d) != static_cast<std::int64_t>(kFiles)) {
      SqliteFileIndex index(*d, runtime().blocking_pool());
      if (!runtime().block_on(index.replace_all(make_files(kFiles)))) std::abort();
    }
    return d;
  }();
  return *db;
}

SqliteFileIndex& accelerated() {
  static SqliteFileIndex* index = [] {
    auto* i = new SqliteFileIndex(million(), runtime().blocking_pool());
    if (!i->build_accelerator()) std::abort();
    return i;
  }();
  return *index;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// One query the way the files source asks it: 50 candidates.
std::size_t search_once(const std::string& text, bool use_accelerator) {
  const SearchQuery q = SearchQuery::create(text);
  if (use_accelerator) {
    auto r = runtime().block_on(accelerated().search(q, 50, {}));
    if (!r) std::abort();
    return r->size();
  }
  const auto plan = SqliteFileIndex::build_plan(q.normalized);
  auto reader = million().reader()->lock();
  auto r = SqliteFileIndex::run_plan(*reader, plan, 50);
  if (!r) std::abort();
  return r->size();
}

const std::vector<std::string>& typed_sequence() {
  static const std::vector<std::string> seq = {
      "s", "a", "ab", "r", "re", "rep", "i", "in", "inv", "invo", "invoi", "invoic",
      "n", "no", "not", "note", "notes", "notes a", "notes ab"};
  return seq;
}

bool has_long_token(const std::string& text) {
  return !SqliteFileIndex::split_tokens(text).longs.empty();
}

// Every keystroke of the typed sequence, timed one by one; p50 and p99 for
// queries of one or two letters and for those with a token of three or more.
void BM_TypedSequence(benchmark::State& state, bool use_accelerator) {
  if (use_accelerator) accelerated();
  million();
  std::vector<double> short_ms;
  std::vector<double> long_ms;
  for (auto _ : state) {
    for (const std::string& text : typed_sequence()) {
      const auto t = Clock::now();
      benchmark::DoNotOptimize(search_once(text, use_accelerator));
      (has_long_token(text) ? long_ms : short_ms).push_back(ms_since(t));
    }
  }
  state.counters["short_p50_ms"] = percentile(short_ms, 0.50);
  state.counters["short_p99_ms"] = percentile(short_ms, 0.99);
  state.counters["long_p50_ms"] = percentile(long_ms, 0.50);
  state.counters["long_p99_ms"] = percentile(long_ms, 0.99);
  // What the accelerator holds once typing has filled its cache of recent phrases.
  if (use_accelerator) state.counters["held_MB"] = static_cast<double>(accelerated().accelerator_bytes()) / 1e6;
}
BENCHMARK_CAPTURE(BM_TypedSequence, accelerated, true)
    ->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();
BENCHMARK_CAPTURE(BM_TypedSequence, statements, false)
    ->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// One query, repeated: its own p50 and p99.
void BM_Search(benchmark::State& state, const char* text, bool use_accelerator) {
  if (use_accelerator) accelerated();
  million();
  std::vector<double> ms;
  std::size_t rows = 0;
  for (auto _ : state) {
    const auto t = Clock::now();
    rows = search_once(text, use_accelerator);
    ms.push_back(ms_since(t));
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
}
#define FILE_SEARCH(name, text)                                                                \
  BENCHMARK_CAPTURE(BM_Search, name##_accelerated, text, true)                                 \
      ->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();                         \
  BENCHMARK_CAPTURE(BM_Search, name##_statements, text, false)                                 \
      ->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime()
FILE_SEARCH(one_letter, "s");
FILE_SEARCH(two_letters, "ab");
FILE_SEARCH(one_trigram, "rep");
FILE_SEARCH(phrase, "invoic");
FILE_SEARCH(two_tokens, "notes ab");
#undef FILE_SEARCH

// Building the accelerator from the table, as at start-up; what it holds,
// what the process grew by, and how far the build's peak rose above what the
// process holds once it is done.
void BM_AcceleratorBuild(benchmark::State& state) {
  million();
  double bytes = 0;
  double rss_kb = 0;
  double over_kb = 0;
  double peak_kb = 0;
  for (auto _ : state) {
    const double before = status_kb("VmRSS");
    reset_peak();
    auto index = std::make_unique<SqliteFileIndex>(million(), runtime().blocking_pool());
    if (!index->build_accelerator()) std::abort();
    const double after = status_kb("VmRSS");
    rss_kb = after - before;
    over_kb = status_kb("VmHWM") - after;
    peak_kb = status_kb("VmHWM") - before;
    bytes = static_cast<double>(index->accelerator_bytes());
    state.PauseTiming();
    index.reset();
    state.ResumeTiming();
  }
  state.counters["bytes_per_file"] = bytes / kFiles;
  state.counters["held_MB"] = bytes / 1e6;
  state.counters["rss_growth_MB"] = rss_kb / 1e3;
  state.counters["peak_over_held_MB"] = over_kb / 1e3;
  state.counters["peak_growth_MB"] = peak_kb / 1e3;
}
BENCHMARK(BM_AcceleratorBuild)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

struct TempDb {
  fs::path dir;
  std::unique_ptr<Db> db;
  explicit TempDb(const char* name) {
    dir = data_dir() / (std::string(name) + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void open() { db = std::make_unique<Db>(Db::open(dir / "tarvell.db").value()); }
  ~TempDb() {
    db.reset();
    fs::remove_all(dir);
  }
};

// The first index: 1,000,000 paths into an empty table. The peak counts the
// list handed in as well, as the indexer hands it. Closing and deleting the
// database afterwards is not part of the load and is kept out of the time.
void BM_ReplaceAllIntoEmpty(benchmark::State& state) {
  double peak_kb = 0;
  double start_kb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto tmp = std::make_unique<TempDb>("empty");
    tmp->open();
    auto index = std::make_unique<SqliteFileIndex>(*tmp->db, runtime().blocking_pool());
    reset_peak();
    start_kb = status_kb("VmRSS");
    auto files = make_files(static_cast<std::size_t>(state.range(0)));
    state.counters["list_MB"] = static_cast<double>(files.capacity_bytes()) / 1e6;
    state.ResumeTiming();
    if (!runtime().block_on(index->replace_all(std::move(files)))) std::abort();
    state.PauseTiming();
    peak_kb = status_kb("VmHWM");
    const auto closing = Clock::now();
    index.reset();
    tmp.reset();
    state.counters["teardown_ms"] = ms_since(closing);
    state.ResumeTiming();
  }
  state.counters["peak_rss_MB"] = peak_kb / 1e3;
  state.counters["rss_before_MB"] = start_kb / 1e3;
}
BENCHMARK(BM_ReplaceAllIntoEmpty)
    ->Arg(100'000)->Arg(kFiles)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// 1 % of the paths swapped for new ones, on a copy of the shared database,
// with the accelerator carried along.
void BM_ReplaceAllOnePercent(benchmark::State& state) {
  TempDb tmp("onepct");
  {
    auto writer = million().writer()->lock();
    if (!writer->exec("PRAGMA wal_checkpoint(TRUNCATE)")) std::abort();
  }
  fs::copy_file(data_dir() / "files-1m" / "tarvell.db", tmp.dir / "tarvell.db");
  tmp.open();
  SqliteFileIndex index(*tmp.db, runtime().blocking_pool());
  if (!index.build_accelerator()) std::abort();
  const auto files = make_files(kFiles);
  bool flip = false;
  for (auto _ : state) {
    state.PauseTiming();
    const auto fresh = make_files(kFiles / 100, flip ? 3 * kFiles : 2 * kFiles);
    FilePaths changed;
    for (std::size_t i = 0; i < files.size(); ++i) changed.push_back(i % 100 == 0 ? fresh[i / 100] : files[i]);
    flip = !flip;
    state.ResumeTiming();
    if (!runtime().block_on(index.replace_all(std::move(changed)))) std::abort();
  }
  state.counters["accelerator_kept"] = index.accelerator_ready() ? 1 : 0;
}
BENCHMARK(BM_ReplaceAllOnePercent)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The first keystroke of a new word, over and over: twelve three-letter
// phrases in turn, more than the accelerator keeps of recent phrases, so
// every query scans every name. `hits` is the accelerator's own answer
// alone; `search` adds reading the rows, as the files source asks.
void BM_NewWord(benchmark::State& state, bool hits_only) {
  static const char* kPhrases[] = {"rep", "not", "bud", "pho", "dra", "inv",
                                   "rea", "sum", "bac", "des", "mee", "pla"};
  accelerated();
  std::vector<double> ms;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string text = kPhrases[i++ % 12];
    const auto t = Clock::now();
    if (hits_only) {
      auto hits = accelerated().accelerated_hits(text, 50, {});
      if (!hits) std::abort();
      benchmark::DoNotOptimize(hits->size());
    } else {
      benchmark::DoNotOptimize(search_once(text, true));
    }
    ms.push_back(ms_since(t));
  }
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
}
BENCHMARK_CAPTURE(BM_NewWord, hits, true)->Unit(benchmark::kMillisecond)->Iterations(240)->UseRealTime();
BENCHMARK_CAPTURE(BM_NewWord, search, false)->Unit(benchmark::kMillisecond)->Iterations(240)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
