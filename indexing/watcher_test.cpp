/*
 * Tests the debounce step and the filters directly, then whole watchers on real temporary folders.
 * Events and bursts arrive on other threads, so those tests share a log guarded by a mutex and
 * wait on its condition variable with a time limit instead of sleeping. The log also records when
 * the work is destroyed, which is how a test sees that the debounce thread has let go. A gate can
 * hold the work half done, to check what stopping or dropping a watcher does meanwhile.
 */
#include "indexing/watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "indexing/file_indexer.h"
#include "indexing/testing/temp_tree.h"

namespace tarvell::indexing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::EventKind;
using platform::FsEvent;
using platform::ModifyKind;
using testing::TempTree;

TEST(RelevantKind, Table) {
  struct Case { EventKind kind; ModifyKind modify; bool rescan; bool want; };
  for (auto c : {Case{EventKind::Any, ModifyKind::Any, false, true}, Case{EventKind::Access, ModifyKind::Any, false, false},
                 Case{EventKind::Create, ModifyKind::Any, false, true}, Case{EventKind::Modify, ModifyKind::Any, false, true},
                 Case{EventKind::Modify, ModifyKind::Data, false, false},
                 Case{EventKind::Modify, ModifyKind::Metadata, false, false},
                 Case{EventKind::Modify, ModifyKind::Name, false, true}, Case{EventKind::Modify, ModifyKind::Other, false, true},
                 Case{EventKind::Remove, ModifyKind::Any, false, true}, Case{EventKind::Other, ModifyKind::Any, false, true},
                 Case{EventKind::Access, ModifyKind::Any, true, true},
                 Case{EventKind::Modify, ModifyKind::Data, true, true}}) {
    // The last two rows of the table repeat refused kinds with the rescan flag set, which must
    // turn the answer round.
    FsEvent e;
    e.kind = c.kind;
    e.modify = c.modify;
    e.need_rescan = c.rescan;
    e.paths = {"/x"};
    EXPECT_EQ(watcher::relevant_kind(e), c.want) << static_cast<int>(c.kind) << "/" << static_cast<int>(c.modify);
  }
}

TEST(AbsorbBurst, EndsOnSilenceOnCloseAndAtTheCutOff) {
  {
    auto [tx, rx] = async::unbounded_channel<watcher::Tick>();
    tx.try_send({});
    tx.try_send({});
    EXPECT_TRUE(watcher::absorb_burst(rx, 20ms));  // both absorbed, then silence
    EXPECT_FALSE(rx.try_recv());
  }
  {
    auto [tx, rx] = async::unbounded_channel<watcher::Tick>();
    tx.try_send({});
    // Drops the sender, so the wait ends because the queue is closed and not because the quiet
    // period ran out.
    tx.reset();
    EXPECT_FALSE(watcher::absorb_burst(rx, 1000ms));  // closed: the work must not run
  }
  {
    // A quiet period of zero ends at once and leaves the rest queued.
    auto [tx, rx] = async::unbounded_channel<watcher::Tick>();
    for (int i = 0; i < 3; ++i) tx.try_send({});
    // The deadline equals the start time, so the function returns before it reads a single tick.
    EXPECT_TRUE(watcher::absorb_burst(rx, 0ms));
    EXPECT_TRUE(rx.try_recv());
  }
  {
    // A steady stream still ends the burst (after ten quiet periods).
    auto [tx, rx] = async::unbounded_channel<watcher::Tick>();
    std::atomic<bool> stop{false};
    // The feeder has its own copy of the sender and sends about every 2 ms, well inside the quiet
    // period of 20 ms. Silence isn't expected to end this burst; the cut-off at 200 ms is.
    std::thread feeder([&, tx = tx] {
      while (!stop) {
        tx.try_send({});
        std::this_thread::sleep_for(2ms);
      }
    });
    EXPECT_TRUE(watcher::absorb_burst(rx, 20ms));
    stop = true;
    feeder.join();
  }
}

// Counts bursts; the thread's end shows as the destruction of `alive`.
struct BurstLog {
  // Guards all the fields below, which are written on the watcher's threads and read by the test.
  std::mutex mu;
  std::condition_variable cv;
  int bursts = 0;
  bool thread_gone = false;
  std::vector<FsEvent> seen;

  // The predicate runs with the mutex held, so it may read the fields but must not lock again.
  // False means the limit passed and the predicate still didn't hold.
  bool wait_for(std::function<bool()> pred, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
};

struct Alive {
  explicit Alive(std::shared_ptr<BurstLog> l) : log(std::move(l)) {}
  // A copy would report the end of the thread when the first of the two was destroyed.
  Alive(const Alive&) = delete;
  std::shared_ptr<BurstLog> log;
  ~Alive() {
    // The lock is released before the members are destroyed, so the mutex outlives it even if this
    // object held the last reference to the log.
    std::lock_guard lock(log->mu);
    log->thread_gone = true;
    log->cv.notify_all();
  }
};

DebouncedWatcher::OnBurst counting(std::shared_ptr<BurstLog> log, std::function<void()> extra = {}) {
  // Shared because std::function needs a copyable callable. The end is reported when the last copy
  // of the work is gone, not the first.
  auto alive = std::make_shared<Alive>(log);
  return [log, alive, extra] {
    // Called before the lock is taken: the extra step may lock the same mutex itself, or block for
    // a long time while the test reads the log.
    if (extra) extra();
    std::lock_guard lock(log->mu);
    ++log->bursts;
    log->cv.notify_all();
  };
}

DebouncedWatcher::Filter recording(std::shared_ptr<BurstLog> log, DebouncedWatcher::Filter inner) {
  return [log, inner](const FsEvent& e) {
    {
      // Every event is recorded, also those the inner filter goes on to refuse. The lock ends with
      // this block, so the inner filter runs without it.
      std::lock_guard lock(log->mu);
      log->seen.push_back(e);
    }
    return inner(e);
  };
}

TEST(DebouncedWatcher, ABurstOfEventsRunsTheWorkOnce) {
  TempTree t;
  auto log = std::make_shared<BurstLog>();
  auto sentinel_seen = std::make_shared<bool>(false);  // guarded by log->mu
  // Runs at the start of a burst's work and looks for the sentinel among the events recorded so
  // far.
  auto mark_sentinel = [log, sentinel_seen] {
    std::lock_guard lock(log->mu);
    for (const auto& e : log->seen)
      for (const auto& p : e.paths)
        if (p.filename() == "sentinel") *sentinel_seen = true;
  };
  // The long quiet period leaves room for thirty files to be created without a pause that would
  // split the burst.
  auto w = DebouncedWatcher::create({t.root()}, 400ms, recording(log, watcher::relevant_kind),
                                    counting(log, mark_sentinel));
  ASSERT_TRUE(w) << w.error();
  for (int i = 0; i < 30; ++i) t.file("f" + std::to_string(i) + ".txt", "x");
  ASSERT_TRUE(log->wait_for([&] { return log->bursts >= 1; }));
  // Events arrive in order, so whatever the burst left behind runs before the
  // sentinel's own burst: when that one has run, the count is final.
  t.file("sentinel", "x");
  // Both conditions are needed, because the mark is set under one lock and the count goes up under
  // a later one.
  ASSERT_TRUE(log->wait_for([&] { return *sentinel_seen && log->bursts >= 2; }));
  std::lock_guard lock(log->mu);
  // One burst for the thirty files and one for the sentinel.
  EXPECT_EQ(log->bursts, 2);
}

TEST(DebouncedWatcher, ReadsAndContentChangesNeverTriggerCreatesDo) {
  TempTree t;
  auto existing = t.file("a.txt", "one");
  // Made before the watcher starts, so its creation isn't among the events and the file inside it
  // can be the first one seen.
  t.dir("sub");
  auto log = std::make_shared<BurstLog>();
  auto w = DebouncedWatcher::create({t.root()}, 100ms, recording(log, watcher::relevant_kind), counting(log));
  ASSERT_TRUE(w) << w.error();
  {
    std::ifstream in(existing);  // reads are not even delivered
    std::string s;
    in >> s;
  }
  t.file("sub/first.txt");
  ASSERT_TRUE(log->wait_for([&] { return log->bursts >= 1; }));
  {
    std::lock_guard lock(log->mu);
    ASSERT_FALSE(log->seen.empty());
    // The first recorded event is the new file, which shows that reading the existing one produced
    // none.
    EXPECT_EQ(log->seen.front().kind, EventKind::Create);
    EXPECT_EQ(log->seen.front().paths, (std::vector<fs::path>{t.path("sub/first.txt")}));
    // Cleared so that the checks below see just the events of the second half.
    log->seen.clear();
  }
  { std::ofstream(existing, std::ios::app) << "two"; }
  fs::permissions(existing, fs::perms::owner_read, fs::perm_options::remove);
  // Marks the end of the changes. Events come in order, so once this file's burst has run, the
  // append and the permission change before it have been recorded too.
  t.file("sub/second.txt");
  ASSERT_TRUE(log->wait_for([&] { return log->bursts >= 2; }));
  std::lock_guard lock(log->mu);
  bool saw_data = false, saw_meta = false;
  for (const auto& e : log->seen) {
    const bool is_data = e.kind == EventKind::Modify && e.modify == ModifyKind::Data;
    const bool is_meta = e.kind == EventKind::Modify && e.modify == ModifyKind::Metadata;
    saw_data = saw_data || is_data;
    saw_meta = saw_meta || is_meta;
    if (is_data || is_meta || e.kind == EventKind::Access) {
      EXPECT_FALSE(watcher::relevant_kind(e));
    }
    if (e.kind == EventKind::Create) {
      EXPECT_TRUE(watcher::relevant_kind(e));
    }
  }
  // Without these two checks the loop above would also pass if the append and the permission
  // change had never been delivered.
  EXPECT_TRUE(saw_data);
  EXPECT_TRUE(saw_meta);
}

TEST(DebouncedWatcher, NewFoldersAreWatchedAsTheyAppear) {
  TempTree t;
  auto log = std::make_shared<BurstLog>();
  auto w = DebouncedWatcher::create({t.root()}, 100ms, recording(log, watcher::relevant_kind), counting(log));
  ASSERT_TRUE(w) << w.error();
  t.dir("new");
  // Waits for the folder's own burst first, so that the file below is created after the folder was
  // noticed and needs a burst of its own.
  ASSERT_TRUE(log->wait_for([&] { return log->bursts >= 1; }));
  t.file("new/inside.txt");
  ASSERT_TRUE(log->wait_for([&] { return log->bursts >= 2; }));
  std::lock_guard lock(log->mu);
  bool inside = false;
  for (const auto& e : log->seen)
    for (const auto& p : e.paths) inside = inside || p == t.path("new/inside.txt");
  // The watch was set up on the root before the folder existed, so seeing this path proves that it
  // was extended.
  EXPECT_TRUE(inside);
}

TEST(DebouncedWatcher, MissingPathIsLoggedAndTheRestWatched) {
  TempTree t;
  auto log = std::make_shared<BurstLog>();
  log::Capture cap;
  // The missing path comes first, so giving up at the first failure would leave the real folder
  // unwatched and the burst below would never come.
  auto w = DebouncedWatcher::create({t.path("missing"), t.root()}, 50ms, [](const FsEvent&) { return true; },
                                    counting(log));
  ASSERT_TRUE(w);
  auto info = cap.find("not watching path");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].level, log::Level::Info);
  EXPECT_EQ(info[0].target, "tarvell_indexing::watcher");
  EXPECT_EQ(info[0].field("path")->value, t.path("missing").string());
  EXPECT_FALSE(info[0].field("error")->value.empty());
  t.file("x");
  EXPECT_TRUE(log->wait_for([&] { return log->bursts >= 1; }));
  // Every path missing: still a watcher.
  EXPECT_TRUE(DebouncedWatcher::create({t.path("nope")}, 50ms, [](const FsEvent&) { return true; }, [] {}));
}

TEST(DebouncedWatcher, DroppingWhileWaitingEndsTheThreadWithoutWork) {
  TempTree t;
  auto log = std::make_shared<BurstLog>();
  {
    auto w = DebouncedWatcher::create({t.root()}, 50ms, [](const FsEvent&) { return true; }, counting(log));
    ASSERT_TRUE(w);
  }
  // Leaving the block destroyed the notifier, which closed the queue while the thread was waiting
  // for its first tick.
  ASSERT_TRUE(log->wait_for([&] { return log->thread_gone; }));
  // Read without the lock: the work is destroyed, so nothing can change the count any more.
  EXPECT_EQ(log->bursts, 0);
}

// Work that holds its burst until opened.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, open = false;
  void hold() {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    // Waiting gives up the mutex, so release() can take it. The gate stays open afterwards, and a
    // later burst passes straight through.
    cv.wait(lock, [&] { return open; });
  }
  bool wait_started() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return started; });
  }
  void release() {
    // Changing the flag under the lock keeps the wake-up from falling between the waiter's check
    // and its sleep.
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// A watcher over `t` whose bursts are counted in `log` and held at `gate`.
auto held_watcher(TempTree& t, const std::shared_ptr<BurstLog>& log, Gate& gate) {
  // The gate is captured by reference, so it has to outlive the debounce thread's work and not
  // just the watcher. The tests see to that by waiting for the thread to let go before they
  // return.
  return DebouncedWatcher::create({t.root()}, 20ms, [](const FsEvent&) { return true; },
                                  counting(log, [&gate] { gate.hold(); }));
}

TEST(DebouncedWatcher, StopWaitsForTheWorkInProgressAndTheThreadToLetGo) {
  TempTree t;
  auto log = std::make_shared<BurstLog>();
  Gate gate;
  auto w = held_watcher(t, log, gate);
  ASSERT_TRUE(w);
  t.file("x");
  ASSERT_TRUE(gate.wait_started());
  // The gate is opened from another thread because stop() blocks this one until the held work has
  // returned.
  std::thread releaser([&] { gate.release(); });
  w->stop();
  {
    // No waiting here: once stop returns, the work and what its thread held are gone.
    std::lock_guard lock(log->mu);
    EXPECT_EQ(log->bursts, 1);
    EXPECT_TRUE(log->thread_gone);
  }
  releaser.join();
  // The notifier is already gone and the shared future stays ready, so the call returns at once.
  w->stop();  // a second stop has nothing to wait for
}

TEST(DebouncedWatcher, DroppingDuringTheWorkLetsItFinish) {
  TempTree t;
  auto log = std::make_shared<BurstLog>();
  Gate gate;
  {
    auto w = held_watcher(t, log, gate);
    ASSERT_TRUE(w);
    t.file("x");
    ASSERT_TRUE(gate.wait_started());
  }
  // The gate opens after the watcher is gone. A destructor that waited for the work, as stop()
  // does, would hang at the end of the block above.
  gate.release();
  ASSERT_TRUE(log->wait_for([&] { return log->thread_gone; }));
  // The burst that had already started is still counted; dropping the watcher prevents later ones
  // but doesn't cut this one short.
  EXPECT_EQ(log->bursts, 1);
}

TEST(InotifyBackend, QueueOverflowBecomesARescanEvent) {
  TempTree t;
  std::mutex mu;
  std::condition_variable cv;
  bool first = false, release = false, rescan = false;
  // Uses the locals above by reference. The notifier is declared after them and so is destroyed
  // first.
  auto n = platform::make_fs_notifier([&](std::expected<FsEvent, std::string> e) {
    std::unique_lock lock(mu);
    if (!first) {
      first = true;
      cv.notify_all();
      // Waiting here keeps the notifier from reading on, but gives up the mutex so that the test
      // can go on and set the release flag.
      cv.wait(lock, [&] { return release; });  // hold the reader while the kernel queue fills
    }
    if (e && e->need_rescan) {
      rescan = true;
      cv.notify_all();
    }
  });
  ASSERT_TRUE(n) << n.error();
  ASSERT_TRUE((*n)->watch_recursive(t.root()));
  // Stands in when the kernel's limit can't be read from the file below.
  int max_events = 16384;
  if (std::ifstream in("/proc/sys/fs/inotify/max_queued_events"); in) in >> max_events;
  if (max_events > 200000) GTEST_SKIP() << "inotify queue too large to overflow quickly";
  // One event is enough to bring the callback to its wait; the flood must not start before that,
  // or the reader would drain the queue.
  t.file("first");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return first; }));
  }
  // Each round changes a file, so there are more events than the queue can take. Inotify merges
  // identical events in a row, and going through fifty names keeps neighbours different.
  for (int i = 0; i < max_events + 100; ++i) { std::ofstream(t.path("f" + std::to_string(i % 50)), std::ios::app) << "x"; }
  {
    std::unique_lock lock(mu);
    release = true;
    cv.notify_all();
    // The overflow is reported after the events already queued, so the reader has to work through
    // those first.
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return rescan; }));
  }
}

// The filter the shell gives the file-roots watcher.
class NullIndex : public domain::FileIndex {
 public:
  // Succeeds without storing anything: the filter asks the indexer for its scanner and never for
  // the index.
  asio::awaitable<std::expected<void, domain::DomainError>> replace_all(domain::FilePaths) override {
    co_return std::expected<void, domain::DomainError>{};
  }
  asio::awaitable<std::expected<std::vector<domain::RankedResult>, domain::DomainError>> search(
      domain::SearchQuery, std::size_t, async::CancellationToken) override {
    co_return std::vector<domain::RankedResult>{};
  }
};

TEST(FileRootsFilter, UsesTheCurrentScannersWatchRoots) {
  TempTree t;
  t.dir("real");
  t.symlink(t.path("real").string(), "link");
  // The one root is the symbolic link, so a path can reach it by the link's name or by the real
  // folder's.
  auto indexer = std::make_shared<FileIndexer>(std::make_shared<NullIndex>(),
                                               FileScanner::create({t.path("link")}, 3, {"txt"}, {"build"}),
                                               async::BlockingPool::create(2));
  auto filter = watcher::file_roots_filter(indexer);
  auto ev = [](EventKind k, fs::path p, ModifyKind m = ModifyKind::Any) {
    FsEvent e;
    e.kind = k;
    e.modify = m;
    e.paths = {std::move(p)};
    return e;
  };
  // The temporary folder may itself lie behind a link, so the real name is resolved and not put
  // together by hand.
  const auto canon = fs::canonical(t.path("real"));
  EXPECT_TRUE(filter(ev(EventKind::Create, canon / "a.txt")));  // named by its canonical path
  EXPECT_TRUE(filter(ev(EventKind::Create, t.path("link/a.txt"))));
  // Refused because the scanner was created with build as an ignored folder.
  EXPECT_FALSE(filter(ev(EventKind::Create, canon / "build/a.txt")));
  // The path would pass; the kind is what refuses it, before any path is looked at.
  EXPECT_FALSE(filter(ev(EventKind::Modify, canon / "a.txt", ModifyKind::Data)));
  FsEvent none = ev(EventKind::Create, canon / ".git/x");
  // Refused although .git isn't in the list given to the scanner.
  EXPECT_FALSE(filter(none));
  none.need_rescan = true;
  // The rescan flag is tested first, so the same refused path now gets through.
  EXPECT_TRUE(filter(none));
  // Replaces the scanner behind the existing filter, which has to notice because it asks the
  // indexer again for each event.
  indexer->set_scanner(FileScanner::create({t.path("other")}, 3, {"txt"}, {}));
  // This build path was refused above. The ignore list counts below a watched root, and the new
  // scanner has neither this root nor that list.
  EXPECT_TRUE(filter(ev(EventKind::Create, canon / "build/a.txt")));  // no longer under any root
}

}  // namespace
}  // namespace tarvell::indexing
