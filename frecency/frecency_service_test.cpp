/*
 * Tests the service against a fake inner store with switchable failures, and once against the
 * SQLite store. Most tests fill the fake's list first, because the service reads it on its first
 * load and later changes to the list go unseen. They then run one operation at a time to
 * completion on a runtime and look at the rows, at the cache as seen through `top`, and at the
 * fake's call counters. The counters show what results alone cannot: that the cache is loaded once
 * and that a failed load stops a write.
 */
#include "frecency/frecency_service.h"

#include "async/runtime.h"
#include "base/log.h"
#include "persistence/sqlite_frecency.h"
#include "persistence/store_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cmath>
#include <limits>
#include <mutex>

namespace tarvell::frecency {
namespace {

using persistence::testing::test_runtime;

using domain::Application;
using domain::DomainError;
using domain::IndexedFile;
using domain::PluginRow;
using domain::RankedResult;
using domain::UsageEntry;
using domain::UsageKind;

// An inner store at the system edge: answers from a list and can be told to fail.
class FakeStore final : public domain::FrecencyStore {
 public:
  std::vector<UsageEntry> entries;
  // The switches and counters are atomic because coroutines running on runtime threads use them
  // while the test thread sets or reads them.
  std::atomic<bool> fail_top{false};
  std::atomic<bool> fail_record{false};
  std::atomic<int> top_calls{0};
  std::atomic<int> record_calls{0};

  // Counts the call before it may fail, so `record_calls` is the number of attempts. Nothing is
  // added to `entries`, so a launch that shows up in `top` afterwards can only come from the
  // service's cache.
  asio::awaitable<std::expected<void, DomainError>> record(UsageKind, std::string) override {
    ++record_calls;
    if (fail_record) co_return std::unexpected(failure());
    co_return std::expected<void, DomainError>{};
  }
  // The key "fail" selects the error, so one store can show both outcomes without a switch.
  asio::awaitable<std::expected<float, DomainError>> boost(UsageKind, std::string key) override {
    co_return key == "fail" ? std::expected<float, DomainError>(std::unexpected(failure()))
                            : std::expected<float, DomainError>(0.25f);
  }
  asio::awaitable<std::expected<std::vector<UsageEntry>, DomainError>> top(
      std::optional<UsageKind>, std::size_t limit) override {
    ++top_calls;
    // Holds for every load, whatever limit the caller gave: a `top` with limit 2 must still fetch
    // all entries, because later calls are answered from the same cache.
    EXPECT_EQ(limit, static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()));
    if (fail_top) co_return std::unexpected(failure());
    co_return entries;
  }
  // A fixed value, so tests can compare the error they receive with `==` and see that the service
  // passed it on unchanged.
  static DomainError failure() {
    return DomainError::storage(domain::SqliteError{10, 10, "disk I/O error"});
  }
};

class FrecencyServiceTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> op) {
    return rt_.block_on(std::move(op));
  }
  // `block_on` returns after the operation has ended, so the caller's `rows` outlive it, as
  // `apply` requires.
  std::expected<void, DomainError> apply(std::vector<RankedResult>& rows) {
    return rt_.block_on(service_->apply(rows));
  }
  // For loads that should succeed. A failure is recorded and yields an empty list, so a test that
  // expects an error calls `service_->top` itself.
  std::vector<UsageEntry> top(std::optional<UsageKind> kind, std::size_t limit) {
    auto r = run(service_->top(kind, limit));
    EXPECT_TRUE(r.has_value());
    return r.value_or(std::vector<UsageEntry>{});
  }

  async::Runtime& rt_ = test_runtime();
  // GoogleTest builds a new fixture for each test, so the store and the cache start empty every
  // time. `store_` must be declared before `service_`, whose initializer uses it.
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<FrecencyService> service_ = std::make_shared<FrecencyService>(store_);
};

Application app(const std::string& path) {
  return Application::create(path, "App", std::nullopt, std::nullopt, std::nullopt);
}

RankedResult app_row(const std::string& path, float score) { return {app(path), score}; }

RankedResult plugin_row(bool ranked, float score, std::string id = "") {
  PluginRow row;
  row.plugin = "calc";
  row.ranked = ranked;
  row.id = std::move(id);
  return {row, score};
}

TEST(UsageKeyTest, KeysOfEachKind) {
  const Application a = app("/Applications/A.app");
  EXPECT_EQ(usage_key(a), (UsageKey{UsageKind::App, std::to_string(a.id.value)}));
  // Pins the id for an empty path as a literal. Usage rows are found by this number, so a change
  // in how ids are computed would cut apps off from their recorded launches.
  EXPECT_EQ(usage_key(Application::create("", "", std::nullopt, std::nullopt, std::nullopt)),
            (UsageKey{UsageKind::App, "3244421341483603138"}));
  EXPECT_EQ(usage_key(IndexedFile::create("/tmp/a.txt")), (UsageKey{UsageKind::File, "/tmp/a.txt"}));
  // Each of the two invalid bytes becomes one U+FFFD, which is EF BF BD in UTF-8, and the `y`
  // after them is kept.
  const auto bad = IndexedFile::create(std::filesystem::path("/tmp/x\xFF\xFEy"));
  EXPECT_EQ(usage_key(bad), (UsageKey{UsageKind::File, "/tmp/x\xEF\xBF\xBD\xEF\xBF\xBDy"}));
  EXPECT_EQ(usage_key(bad), usage_key(bad));
  EXPECT_EQ(usage_key(PluginRow{}), std::nullopt);
}

// Even an empty batch triggers the load. The two operations after it must find the cache and leave
// the counter at 1.
TEST_F(FrecencyServiceTest, EmptyApplyLoadsTheCacheOnce) {
  std::vector<RankedResult> rows;
  ASSERT_TRUE(apply(rows).has_value());
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(store_->top_calls, 1);
  ASSERT_TRUE(apply(rows).has_value());
  ASSERT_TRUE(run(service_->ensure_loaded()).has_value());
  EXPECT_EQ(store_->top_calls, 1);
}

// A ranked plugin row has no launch history, so 0.5 becomes 0.5 * 0.8 = 0.4, while the answer row
// keeps 0.3. In the second batch both start at 0.5, and the answer row moves ahead because only
// the ranked one is scaled down.
TEST_F(FrecencyServiceTest, PluginRows) {
  std::vector<RankedResult> rows = {plugin_row(true, 0.5f, "ranked"),
                                    plugin_row(false, 0.3f, "answer")};
  ASSERT_TRUE(apply(rows).has_value());
  EXPECT_FLOAT_EQ(rows[0].score, 0.4f);
  EXPECT_FLOAT_EQ(rows[1].score, 0.3f);
  // The answer row keeps its score and still takes part in the sort.
  rows = {plugin_row(true, 0.5f, "ranked"), plugin_row(false, 0.5f, "answer")};
  ASSERT_TRUE(apply(rows).has_value());
  EXPECT_EQ(std::get<PluginRow>(rows[0].item).id, "answer");
  EXPECT_FLOAT_EQ(rows[0].score, 0.5f);
  EXPECT_FLOAT_EQ(rows[1].score, 0.4f);
}

// One launch just now has a boost of about 0.1386, so the launched app ends at 0.4 + 0.0277 =
// 0.4277. The app without launches ends at 0.4, so the two rows change places.
TEST_F(FrecencyServiceTest, AppRowsBlendTheirBoost) {
  const auto launched = app("/Applications/L.app");
  store_->entries = {UsageEntry{launched.id.to_string(), 1, persistence::unix_now(), UsageKind::App}};
  std::vector<RankedResult> rows = {app_row("/Applications/Never.app", 0.5f), {launched, 0.5f}};
  ASSERT_TRUE(apply(rows).has_value());
  EXPECT_NEAR(rows[0].score, 0.8f * 0.5f + 0.2f * 0.1386f, 1e-4);
  EXPECT_EQ(std::get<Application>(rows[0].item), launched);
  EXPECT_NEAR(rows[1].score, 0.4f, 1e-6);
}

// The scaled scores 5.6 and -2.4 must be cut to 1 and 0, and the NaN row must end inside the range
// too, since any comparison with NaN fails the checks. Two rows reach 1.0, and `full` stays first
// because it came first.
TEST_F(FrecencyServiceTest, ScoresStayInRange) {
  const auto full = app("/Applications/Full.app");
  store_->entries = {UsageEntry{full.id.to_string(), 148, persistence::unix_now(), UsageKind::App}};
  std::vector<RankedResult> rows = {{full, 1.0f},
                                    app_row("/a.app", std::nanf("")),
                                    app_row("/b.app", 7.0f),
                                    app_row("/c.app", -3.0f)};
  ASSERT_TRUE(apply(rows).has_value());
  EXPECT_EQ(rows[0].score, 1.0f);
  EXPECT_EQ(std::get<Application>(rows[0].item), full);
  for (const auto& r : rows) {
    EXPECT_GE(r.score, 0.0f);
    EXPECT_LE(r.score, 1.0f);
  }
  EXPECT_EQ(rows[3].score, 0.0f);
}

TEST_F(FrecencyServiceTest, NanAnswerRowsDoNotBreakTheSort) {
  // Answer rows are left unchanged, so a NaN survives into the sort; it must
  // sort as 0 rather than break the ordering.
  std::vector<RankedResult> rows;
  // Every third row is a NaN answer, 67 of the 200, spread among ranked rows with repeating
  // scores. Compared directly, a NaN would look equal to every score, which is no valid ordering
  // for the sort.
  for (int i = 0; i < 200; ++i) {
    rows.push_back(i % 3 == 0 ? plugin_row(false, std::nanf(""), std::to_string(i))
                              : plugin_row(true, static_cast<float>(i % 17) / 17.0f, std::to_string(i)));
  }
  ASSERT_TRUE(apply(rows).has_value());
  ASSERT_EQ(rows.size(), 200u);
  // Maps NaN to 0 just as `apply` does for sorting, so the check follows the order the service
  // used.
  auto key = [](float s) { return std::isnan(s) ? 0.0f : s; };
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_GE(key(rows[i - 1].score), key(rows[i].score));
}

// All three rows end at 0.4, as the app has no launches. The app in the middle shows that order is
// kept across kinds of row and not only among plugin rows.
TEST_F(FrecencyServiceTest, EqualScoresKeepTheirOrder) {
  std::vector<RankedResult> rows = {plugin_row(true, 0.5f, "first"), app_row("/x.app", 0.5f),
                                    plugin_row(true, 0.5f, "third")};
  ASSERT_TRUE(apply(rows).has_value());
  EXPECT_EQ(std::get<PluginRow>(rows[0].item).id, "first");
  EXPECT_TRUE(std::holds_alternative<Application>(rows[1].item));
  EXPECT_EQ(std::get<PluginRow>(rows[2].item).id, "third");
}

// `c` leads with 5 launches although its launch time is the oldest. The three apps with 3 launches
// at time 10 fall back to key order, so `a` comes before `ab` and `ab` before `b`.
TEST_F(FrecencyServiceTest, TopSortsFiltersAndLimits) {
  store_->entries = {{"b", 3, 10, UsageKind::App}, {"a", 3, 10, UsageKind::App},
                     {"c", 5, 1, UsageKind::App}, {"/f", 4, 2, UsageKind::File},
                     {"ab", 3, 10, UsageKind::App}};
  auto two = top(std::nullopt, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].key, "c");
  EXPECT_EQ(two[1].key, "/f");
  std::vector<std::string> keys;
  for (auto& e : top(UsageKind::App, 10)) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"c", "a", "ab", "b"}));
  EXPECT_TRUE(top(std::nullopt, 0).empty());
  EXPECT_EQ(top(UsageKind::File, 10).size(), 1u);
}

TEST_F(FrecencyServiceTest, LaterDuplicateEntriesWin) {
  store_->entries = {{"a", 1, 1, UsageKind::App}, {"a", 9, 2, UsageKind::App}};
  auto t = top(std::nullopt, 10);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].launches, 9u);
}

// The store starts empty, so the first launch creates the entry with a count of 1 and the second
// raises it to 2. The time is only checked against a lower bound, because the clock may move on
// during the test.
TEST_F(FrecencyServiceTest, RecordUpdatesStoreThenCache) {
  const std::int64_t before = persistence::unix_now();
  ASSERT_TRUE(run(service_->record(UsageKind::File, "/new.txt")).has_value());
  EXPECT_EQ(store_->record_calls, 1);
  auto t = top(std::nullopt, 10);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].launches, 1u);
  EXPECT_GE(t[0].last_launch, before);
  ASSERT_TRUE(run(service_->record(UsageKind::File, "/new.txt")).has_value());
  EXPECT_EQ(top(std::nullopt, 10).at(0).launches, 2u);
}

// One more launch on a full counter must leave it full; wrapping would give 0.
TEST_F(FrecencyServiceTest, RecordSaturatesTheCount) {
  store_->entries = {{"max", std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min(), UsageKind::App}};
  ASSERT_TRUE(run(service_->record(UsageKind::App, "max")).has_value());
  EXPECT_EQ(top(std::nullopt, 1).at(0).launches, std::numeric_limits<std::uint64_t>::max());
}

// Subtracting the smallest 64-bit time from now does not fit in 64 bits, so the age cannot come
// from a plain subtraction. The expected score is 0.4 plus 0.2 * 0.2398, about 0.448.
TEST_F(FrecencyServiceTest, ExtremeStoredTimesDoNotOverflow) {
  const auto a = app("/a.app");
  store_->entries = {{a.id.to_string(), 10, std::numeric_limits<std::int64_t>::min(), UsageKind::App}};
  std::vector<RankedResult> rows = {{a, 0.5f}};
  ASSERT_TRUE(apply(rows).has_value());
  EXPECT_NEAR(rows[0].score, 0.4f + 0.2f * 0.4796f * 0.5f, 1e-4);
}

// The load comes before the store write, so a failed load must leave `record_calls` at 0 although
// the store would have accepted the launch.
TEST_F(FrecencyServiceTest, RecordWritesNothingWhenTheLoadFails) {
  store_->fail_top = true;
  auto r = run(service_->record(UsageKind::App, "1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), FakeStore::failure());
  EXPECT_EQ(store_->record_calls, 0);
}

// Here the load succeeds and only the write fails. The entry must keep both its count of 2 and its
// time of 5, because the cache is changed after the store has accepted the launch.
TEST_F(FrecencyServiceTest, FailedStoreWriteLeavesTheCache) {
  store_->entries = {{"1", 2, 5, UsageKind::App}};
  store_->fail_record = true;
  auto r = run(service_->record(UsageKind::App, "1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), FakeStore::failure());
  EXPECT_EQ(top(std::nullopt, 10).at(0), (UsageEntry{"1", 2, 5, UsageKind::App}));
}

// Failed loads are not remembered: the failed `apply`, the failed `top` and the final `apply` each
// ask the store, which makes three calls. The last one also sorts, putting `/b.app` first with
// 0.72 against 0.24.
TEST_F(FrecencyServiceTest, FailedLoadLeavesRowsAndIsRetried) {
  store_->fail_top = true;
  std::vector<RankedResult> rows = {app_row("/a.app", 0.3f), app_row("/b.app", 0.9f)};
  const auto original = rows;
  auto r = apply(rows);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_storage());
  EXPECT_EQ(rows, original);
  EXPECT_FALSE(run(service_->top(std::nullopt, 5)).has_value());
  store_->fail_top = false;
  ASSERT_TRUE(apply(rows).has_value());
  EXPECT_EQ(store_->top_calls, 3);
  EXPECT_EQ(std::get<Application>(rows[0].item).path, "/b.app");
}

// The counter stays at 0 because `boost` neither loads nor reads the cache, and the store's error
// comes back to the caller.
TEST_F(FrecencyServiceTest, BoostComesFromTheInnerStore) {
  EXPECT_EQ(run(service_->boost(UsageKind::App, "x")).value(), 0.25f);
  EXPECT_FALSE(run(service_->boost(UsageKind::App, "fail")).has_value());
  EXPECT_EQ(store_->top_calls, 0);
}

TEST_F(FrecencyServiceTest, BlendLogsATraceEvent) {
  // Must exist before `apply` runs, or the event would be logged with nothing to capture it.
  log::Capture capture;
  std::vector<RankedResult> rows = {app_row("/a.app", 0.5f)};
  ASSERT_TRUE(apply(rows).has_value());
  auto events = capture.find("frecency.blend");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "tarvell_frecency");
  ASSERT_NE(events[0].field("n"), nullptr);
  EXPECT_EQ(events[0].field("n")->value, "1");
}

// Twenty tasks record the same key while twenty others apply, all racing for the first load. One
// `top` call shows that the waiting tasks reused the loaded cache, and a final count of 20 shows
// that no increment was lost.
TEST_F(FrecencyServiceTest, ConcurrentUseLoadsOnceAndCountsEveryLaunch) {
  constexpr int kTasks = 40;
  std::atomic<int> done{0};
  std::mutex m;
  std::condition_variable cv;
  for (int i = 0; i < kTasks; ++i) {
    // Everything reaches the coroutine as a parameter, since captures would live in the closure,
    // which is gone once the `spawn` statement ends. The references point at locals of this test,
    // which waits below for all tasks.
    rt_.spawn([](std::shared_ptr<FrecencyService> s, int i, std::atomic<int>& done, std::mutex& m,
                 std::condition_variable& cv) -> asio::awaitable<void> {
      if (i % 2 == 0) {
        EXPECT_TRUE((co_await s->record(UsageKind::App, "k")).has_value());
      } else {
        std::vector<RankedResult> rows = {app_row("/a.app", 0.5f), plugin_row(true, 0.2f)};
        EXPECT_TRUE((co_await s->apply(rows)).has_value());
      }
      // The count changes under the mutex, so the waiting thread cannot miss the last one.
      // Notifying before the unlock keeps that thread from returning and destroying `cv` during
      // the call.
      std::lock_guard lock(m);
      ++done;
      cv.notify_all();
    }(service_, i, done, m, cv));
  }
  std::unique_lock lock(m);
  // The time limit turns a deadlock into a test failure instead of a run that never ends.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] { return done == kTasks; }));
  EXPECT_EQ(store_->top_calls, 1);
  EXPECT_EQ(store_->record_calls, kTasks / 2);
  EXPECT_EQ(top(UsageKind::App, 1).at(0).launches, static_cast<std::uint64_t>(kTasks / 2));
}

TEST(FrecencyServiceSqliteTest, OverTheUsageStore) {
  persistence::testing::TempDir dir;
  async::Runtime& rt = test_runtime();
  auto db = persistence::Db::open(dir.file("tarvell.db"));
  ASSERT_TRUE(db.has_value());
  auto store = std::make_shared<persistence::SqliteFrecencyStore>(*db, rt.blocking_pool());
  auto service = std::make_shared<FrecencyService>(store);
  const auto a = app("/Applications/A.app");
  ASSERT_TRUE(rt.block_on(service->record(UsageKind::App, a.id.to_string())).has_value());
  // A second service starts with an empty cache, so the entry it returns must have been read from
  // the database and not from the memory of the first.
  auto fresh = std::make_shared<FrecencyService>(store);  // as after a restart
  auto t = rt.block_on(fresh->top(UsageKind::App, 10));
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->size(), 1u);
  EXPECT_EQ(t->at(0).key, a.id.to_string());
  // Both rows start at 0.5 and A comes second, so only its stored launch can bring it to the
  // front.
  std::vector<RankedResult> rows = {app_row("/Applications/B.app", 0.5f), {a, 0.5f}};
  ASSERT_TRUE(rt.block_on(fresh->apply(rows)).has_value());
  EXPECT_EQ(std::get<Application>(rows[0].item), a);
}

}  // namespace
}  // namespace tarvell::frecency
