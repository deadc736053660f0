/*
 * Runs the real indexer and scanner over temporary directory trees, with an in-memory fake in
 * place of the index. A test lays out files, builds an indexer, runs rescan to its end on a
 * runtime, and then looks at the names the fake holds, its call counters and the captured log.
 * Since rescan returns no value, failures are checked through the log, and the capture has to
 * exist before the rescan starts.
 */
#include "indexing/file_indexer.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>
#include <atomic>

#include "base/log.h"
#include "indexing/testing/temp_tree.h"

namespace tarvell::indexing {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;
using namespace asio::experimental::awaitable_operators;

// The file index port, in memory. Each replace_all stays busy for a moment so
// that overlapping calls would show.
class FakeFileIndex : public domain::FileIndex {
 public:
  asio::awaitable<std::expected<void, domain::DomainError>> replace_all(domain::FilePaths files) override {
    const int now = ++active;
    max_active = std::max(max_active.load(), now);
    // The timer suspends the coroutine without blocking its thread, so a second call could enter
    // meanwhile and raise active to 2.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
    co_await timer.async_wait(asio::use_awaitable);
    --active;
    // Counted before the failure branch, so calls includes attempts that fail.
    ++calls;
    if (fail) co_return std::unexpected(domain::DomainError::invalid_input("disk full"));
    std::lock_guard lock(mu);
    held = std::move(files);
    co_return std::expected<void, domain::DomainError>{};
  }
  asio::awaitable<std::expected<std::vector<domain::RankedResult>, domain::DomainError>> search(
      domain::SearchQuery, std::size_t, async::CancellationToken) override {
    co_return std::vector<domain::RankedResult>{};
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    // Sorted below, since the order in which a scan finds files is not fixed and tests compare
    // with literal lists.
    for (const auto& f : held) out.push_back(domain::IndexedFile::name_of(f));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::mutex mu;
  domain::FilePaths held;
  std::atomic<int> active{0}, max_active{0}, calls{0};
  bool fail = false;
};

class FileIndexerTest : public ::testing::Test {
 protected:
  // Scans five levels deep with no ignored folders; tests that need other settings create the
  // scanner themselves.
  std::shared_ptr<FileIndexer> indexer(std::vector<fs::path> roots, std::vector<std::string> exts = {"txt"}) {
    return std::make_shared<FileIndexer>(index, FileScanner::create(std::move(roots), 5, std::move(exts), {}),
                                         rt.blocking_pool());
  }
  void rescan(FileIndexer& i) { rt.block_on(i.rescan()); }

  async::Runtime rt{2};
  std::shared_ptr<FakeFileIndex> index = std::make_shared<FakeFileIndex>();
  TempTree t;
};

TEST(FileScanner, NormalisesExtensions) {
  // White space goes first, then leading dots, then case: " .PDF\t" becomes "pdf". The inner dot
  // of "tar.gz" stays, and "" and "..." leave nothing and are dropped. Ignored folder names keep
  // their case.
  auto s = FileScanner::create({}, 1, {" .PDF\t", "md", "", "...", "..tar.gz", "\xE3\x80\x80Txt"}, {"Build"});
  EXPECT_EQ(s->extensions(), (std::vector<std::string>{"pdf", "md", "tar.gz", "txt"}));
  EXPECT_EQ(s->ignore_dirs(), (std::vector<std::string>{"Build"}));
  EXPECT_EQ(s->max_depth(), 1u);
}

TEST(FileScanner, WatchRootsAddCanonicalPaths) {
  TempTree t;
  t.dir("real");
  t.symlink(t.path("real").string(), "link");
  const auto canon_root = fs::canonical(t.root());
  // The link resolves to "real" and adds that path behind itself, "real" is canonical already and
  // adds nothing, and "missing" cannot be resolved and stands alone. Three roots thus give four
  // paths to watch.
  auto s = FileScanner::create({t.path("link"), canon_root / "real", t.path("missing")}, 1, {}, {});
  EXPECT_EQ(s->roots(), (std::vector<fs::path>{t.path("link"), canon_root / "real", t.path("missing")}));
  std::vector<fs::path> want = {t.path("link"), canon_root / "real", canon_root / "real", t.path("missing")};
  // The whole list is compared only if the temporary root has no link in its own path; the
  // resolved link is checked either way.
  if (canon_root == t.root()) {
    EXPECT_EQ(s->watch_roots(), want);
  }
  EXPECT_EQ(s->watch_roots()[1], canon_root / "real");
}

TEST_F(FileIndexerTest, RescanReplacesTheIndexAndLogs) {
  t.file("docs/a.txt");
  t.file("docs/b.md");
  t.file("docs/sub/c.txt");
  auto i = indexer({t.path("docs")});
  log::Capture cap;
  rescan(*i);
  // b.md fails the extension filter, and c.txt is found one level down, so the count logged is 2.
  EXPECT_EQ(index->names(), (std::vector<std::string>{"a.txt", "c.txt"}));
  ASSERT_TRUE(cap.contains("file index: scanning"));
  auto complete = cap.find("file index: scan complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].target, "tarvell_indexing::file_indexer");
  EXPECT_EQ(complete[0].field("count")->value, "2");
  // Durations vary from run to run, so just their presence is checked.
  EXPECT_NE(complete[0].field("scan_ms"), nullptr);
  auto built = cap.find("file index: built");
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].field("count")->value, "2");
  EXPECT_NE(built[0].field("total_ms"), nullptr);
}

TEST_F(FileIndexerTest, UnavailableRootsKeepTheIndexButEmptyRootsEmptyIt) {
  t.file("docs/a.txt");
  auto i = indexer({t.path("docs")});
  rescan(*i);
  ASSERT_EQ(index->names().size(), 1u);
  // The only root is gone (an unmounted volume): the index is kept.
  i->set_scanner(FileScanner::create({t.path("volume")}, 5, {"txt"}, {}));
  log::Capture cap;
  rescan(*i);
  EXPECT_EQ(index->names().size(), 1u);
  // Still 1: replace_all was not called at all, rather than called with the same files.
  EXPECT_EQ(index->calls, 1);
  auto kept = cap.find(
      "file index: scan returned nothing and no configured root is readable \xE2\x80\x94 keeping the existing index");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].level, log::Level::Warn);
  EXPECT_FALSE(cap.contains("file index root cannot be listed"));  // a missing root is not reported
  // The root is there but empty: the index is emptied.
  t.dir("volume");
  // The scanner is the same as before; it looks at its roots afresh on each rescan and now finds
  // the folder.
  rescan(*i);
  EXPECT_TRUE(index->names().empty());
  EXPECT_EQ(index->calls, 2);
  // No roots at all: applied too.
  i->set_scanner(FileScanner::create({}, 5, {"txt"}, {}));
  // With no roots configured none can be unavailable, so the empty result is stored.
  rescan(*i);
  EXPECT_EQ(index->calls, 3);
}

TEST_F(FileIndexerTest, UnlistableRootWarnsOnEveryRescan) {
  t.file("not-a-dir.txt");
  t.file("docs/a.txt");
  // A plain file as root exists but cannot be opened as a directory, which is reported, unlike a
  // missing root. The other root is still scanned.
  auto i = indexer({t.path("not-a-dir.txt"), t.path("docs")});
  log::Capture cap;
  rescan(*i);
  rescan(*i);
  auto warns = cap.find("file index root cannot be listed");
  // One warning for each of the two rescans: the scanner does not remember what it has reported.
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0].target, "tarvell_indexing::file_scanner");
  EXPECT_EQ(warns[0].field("path")->value, t.path("not-a-dir.txt").string());
  EXPECT_NE(warns[0].field("error")->value.find("Not a directory"), std::string::npos);
  EXPECT_EQ(index->names(), (std::vector<std::string>{"a.txt"}));
}

TEST_F(FileIndexerTest, ConcurrentRescansRunOneAfterAnother) {
  t.file("docs/a.txt");
  auto i = indexer({t.path("docs")});
  log::Capture cap;
  // The pointer is passed as a parameter, so the coroutine frame owns its own copy.
  rt.block_on([](std::shared_ptr<FileIndexer> i) -> asio::awaitable<void> {
    // The && operator starts all three and waits until each has finished.
    co_await (i->rescan() && i->rescan() && i->rescan());
  }(i));
  EXPECT_EQ(cap.find("file index: scanning").size(), 3u);
  EXPECT_EQ(index->calls, 3);
  EXPECT_EQ(index->max_active, 1);
}

TEST_F(FileIndexerTest, NewScannerTakesEffectAtTheNextRescan) {
  t.file("old/a.txt");
  t.file("new/b.txt");
  auto i = indexer({t.path("old")});
  rescan(*i);
  EXPECT_EQ(index->names(), (std::vector<std::string>{"a.txt"}));
  i->set_scanner(FileScanner::create({t.path("new")}, 5, {"txt"}, {}));
  rescan(*i);
  EXPECT_EQ(index->names(), (std::vector<std::string>{"b.txt"}));
}

TEST_F(FileIndexerTest, StoreFailureIsLoggedNotReturned) {
  t.file("docs/a.txt");
  index->fail = true;
  auto i = indexer({t.path("docs")});
  log::Capture cap;
  rescan(*i);
  auto failed = cap.find("file indexing failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::Error);
  // The prefix comes from the error kind, the rest from the message the fake supplies.
  EXPECT_EQ(failed[0].field("error")->value, "invalid input: disk full");
  EXPECT_FALSE(cap.contains("file index: built"));
}

TEST_F(FileIndexerTest, FailedScanJobKeepsTheIndex) {
  t.file("docs/a.txt");
  // A pool of its own, already shut down, takes no job. The scan then yields no list at all
  // instead of an empty one, and replace_all is never reached.
  auto pool = async::BlockingPool::create(1);
  pool->shutdown();
  FileIndexer i(index, FileScanner::create({t.path("docs")}, 5, {"txt"}, {}), pool);
  log::Capture cap;
  rt.block_on(i.rescan());
  EXPECT_TRUE(cap.contains("file scan task failed"));
  EXPECT_TRUE(cap.contains("file index: scan failed \xE2\x80\x94 keeping the existing index"));
  EXPECT_EQ(index->calls, 0);
}

}  // namespace
}  // namespace tarvell::indexing
