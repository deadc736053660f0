// The file walk over a generated tree of 500,000 files, beside fdfind on the
// same tree, and the file indexer's full rebuild of that tree into a real
// database.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "async/runtime.h"
#include "base/process.h"
#include "indexing/file_indexer.h"
#include "indexing/platform/macos_files.h"
#include "persistence/pool.h"
#include "persistence/sqlite_file_index.h"

namespace {

namespace fs = std::filesystem;

// 50 top folders x 20 sub-folders x 500 files; every eleventh file is a
// .pdf, so 45,460 files match (below the 50,000 cap) and the rest are listed
// and skipped.
constexpr int kTop = 50, kSub = 20, kFiles = 500;

const fs::path& tree() {
  static const fs::path root = [] {
    fs::path r = fs::temp_directory_path() / ("tarvell-bench-tree-" + std::to_string(::getpid()));
    for (int a = 0; a < kTop; ++a)
      for (int b = 0; b < kSub; ++b) {
        fs::path d = r / ("top" + std::to_string(a)) / ("sub" + std::to_string(b));
        fs::create_directories(d);
        for (int f = 0; f < kFiles; ++f) {
          const int n = (a * kSub + b) * kFiles + f;
          std::ofstream(d / ("file-" + std::to_string(n) + (n % 11 == 0 ? ".pdf" : ".dat")));
        }
      }
    std::atexit([] { std::error_code ec; fs::remove_all(fs::temp_directory_path() / ("tarvell-bench-tree-" + std::to_string(::getpid())), ec); });
    return r;
  }();
  return root;
}

void BM_FileWalk(benchmark::State& state) {
  const auto& root = tree();
  std::size_t n = 0;
  for (auto _ : state) {
    auto files = tarvell::indexing::platform::macos_files::scan({root}, 8, {"pdf"}, {"node_modules"});
    n = files.size();
    benchmark::DoNotOptimize(files);
  }
  state.counters["files"] = static_cast<double>(n);
  state.counters["entries"] = static_cast<double>(kTop * kSub * kFiles);
}
BENCHMARK(BM_FileWalk)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same listing by fd-find (multi-threaded, default settings: hidden
// names skipped, no ignore files in the tree).
void BM_FdFind(benchmark::State& state) {
  const auto& root = tree();
  const char* fd = "/usr/bin/fdfind";
  if (!fs::exists(fd)) {
    state.SkipWithError("fdfind is not installed (apt-get install fd-find)");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    tarvell::process::SpawnOptions o;
    o.program = fd;
    o.args = {"-e", "pdf", "--max-depth", "9", "-t", "f", ".", root.string()};
    auto out = tarvell::process::run(o, std::size_t{64} << 20);
    if (!out || !out->status.success()) {
      state.SkipWithError("fdfind failed");
      return;
    }
    bytes = out->out.size();
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FdFind)->Unit(benchmark::kMillisecond)->Iterations(5);

// A full rebuild: walk plus replace_all into a fresh database each time.
void BM_FileIndexerRebuild(benchmark::State& state) {
  const auto& root = tree();
  tarvell::async::Runtime rt(2);
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dbfile = fs::temp_directory_path() / ("tarvell-bench-" + std::to_string(::getpid()) + ".db");
    fs::remove(dbfile);
    fs::remove(dbfile.string() + "-wal");
    fs::remove(dbfile.string() + "-shm");
    auto db = tarvell::persistence::Db::open(dbfile);
    if (!db) {
      state.SkipWithError("database did not open");
      return;
    }
    auto index = std::make_shared<tarvell::persistence::SqliteFileIndex>(*db, rt.blocking_pool());
    auto indexer = std::make_shared<tarvell::indexing::FileIndexer>(
        index, tarvell::indexing::FileScanner::create({root}, 8, {"pdf"}, {}), rt.blocking_pool());
    state.ResumeTiming();
    rt.block_on(indexer->rescan());
    state.PauseTiming();
    indexer.reset();
    index.reset();
    fs::remove(dbfile);
    fs::remove(dbfile.string() + "-wal");
    fs::remove(dbfile.string() + "-shm");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FileIndexerRebuild)->Unit(benchmark::kMillisecond)->Iterations(3);

// An unchanged tree: walk plus a comparison that changes nothing.
void BM_FileIndexerUnchanged(benchmark::State& state) {
  const auto& root = tree();
  tarvell::async::Runtime rt(2);
  auto db = tarvell::persistence::Db::open_in_memory();
  if (!db) {
    state.SkipWithError("database did not open");
    return;
  }
  auto index = std::make_shared<tarvell::persistence::SqliteFileIndex>(*db, rt.blocking_pool());
  tarvell::indexing::FileIndexer indexer(index, tarvell::indexing::FileScanner::create({root}, 8, {"pdf"}, {}),
                                         rt.blocking_pool());
  rt.block_on(indexer.rescan());
  for (auto _ : state) rt.block_on(indexer.rescan());
}
BENCHMARK(BM_FileIndexerUnchanged)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
