/*
 * Checks how snapshots are built and how the cache loads, shares and replaces them. The first
 * tests call app_cache::index and file_stem directly and compare texts, offsets and masks. The
 * fixture tests drive AppCache against a fake repository whose read counter shows whether an
 * answer came from the stored snapshot or from a new load.
 */
#include "search/app_cache.h"

#include "async/test_support.h"
#include "search/test_fakes.h"
#include "base/text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace tarvell::search {
namespace {

using testing::app;
using testing::FakeRepository;

std::vector<std::string> haystack_texts(const SearchableApp& a) {
  std::vector<std::string> out;
  for (const auto& h : a.haystacks) out.push_back(text::to_utf8(h.text.chars()));
  return out;
}

TEST(AppCacheIndex, HaystacksAreNameBundleIdAndADifferingStem) {
  const auto snap = app_cache::index({
      app("/Applications/Safari.app", "Safari"),
      app("/Applications/Safari.app", "Safari Browser"),
      app("/Applications/Safari.app", "Safari", "com.apple.Safari"),
      app("/Applications/safari.app", "Safari"),  // the stem compares with case
      app("/Applications/Tool", "Tool Box"),      // no dot: the name is its own stem
      app("/Applications/.hidden", "Hidden"),     // a leading dot only: its own stem
      app("/Applications/Safari.app/", "Safari Browser"),
  });
  ASSERT_EQ(snap->size(), 7u);
  using V = std::vector<std::string>;
  EXPECT_EQ(haystack_texts((*snap)[0]), V{"Safari"});
  EXPECT_EQ(haystack_texts((*snap)[1]), (V{"Safari Browser", "Safari"}));
  EXPECT_EQ(haystack_texts((*snap)[2]), (V{"Safari", "com.apple.Safari"}));
  EXPECT_EQ(haystack_texts((*snap)[3]), (V{"Safari", "safari"}));
  EXPECT_EQ(haystack_texts((*snap)[4]), (V{"Tool Box", "Tool"}));
  EXPECT_EQ(haystack_texts((*snap)[5]), (V{"Hidden", ".hidden"}));
  EXPECT_EQ(haystack_texts((*snap)[6]), (V{"Safari Browser", "Safari"}));
  EXPECT_EQ((*snap)[1].lower_name, "safari browser");
  EXPECT_EQ(snap->lower_name(1), "safari browser");
  // Six letters, a space and seven letters make 14 characters.
  EXPECT_EQ(snap->lower_name_chars(1), 14u);
  // The packed haystacks follow the list.
  EXPECT_EQ(snap->first_haystack(0), 0u);
  EXPECT_EQ(snap->last_haystack(0), 1u);
  EXPECT_EQ(snap->first_haystack(1), 1u);
  EXPECT_EQ(snap->last_haystack(1), 3u);
  // The first application has one haystack and the other six have two each: 1 + 6 * 2 = 13.
  EXPECT_EQ(snap->corpus().size(), 13u);
  // Application 0 owns only entry 0, so entry 1 is the display name of application 1.
  EXPECT_EQ(snap->corpus().mask(1), fuzzy::haystack_mask("Safari Browser"));
}

TEST(AppCacheIndex, FileStems) {
  EXPECT_EQ(app_cache::file_stem("/a/b.c.app"), "b.c");
  EXPECT_EQ(app_cache::file_stem("/a/.."), "..");
  EXPECT_EQ(app_cache::file_stem("/"), std::nullopt);
  EXPECT_EQ(app_cache::file_stem("/a/."), std::nullopt);
  EXPECT_EQ(app_cache::file_stem(""), std::nullopt);
  // The byte 0xff never occurs in valid UTF-8, so this stem is refused rather than passed on to
  // the text functions.
  EXPECT_EQ(app_cache::file_stem(std::string("/a/\xff.app")), std::nullopt);
}

TEST(AppCacheIndex, MasksHoldTheAsciiLettersAndDigitsOrEverything) {
  const auto snap = app_cache::index({app("/A/x.app", "Ab9"), app("/A/y.app", "Café")});
  // Letters take bits 0 to 25 regardless of case and digits follow from 26, so "Ab9" sets bits 0,
  // 1 and 26 + 9 = 35.
  EXPECT_EQ((*snap)[0].haystacks[0].mask, (1ull << 0) | (1ull << 1) | (1ull << 35));
  EXPECT_EQ((*snap)[1].haystacks[0].mask, ~0ull);
  EXPECT_EQ((*snap)[1].lower_name, "café");
}

class AppCacheTest : public ::testing::Test {
 protected:
  // Declared first and therefore destroyed last, after the cache and the repository.
  async::Runtime rt_{2};
  async::testing_support::Watchdog watchdog_;
  std::shared_ptr<FakeRepository> repo_ = std::make_shared<FakeRepository>(
      std::vector<domain::Application>{app("/Applications/Safari.app", "Safari")});
  std::shared_ptr<AppCache> cache_ = std::make_shared<AppCache>(repo_);

  std::expected<SnapshotHandle, domain::DomainError> get() { return rt_.block_on(cache_->get()); }
  std::expected<void, domain::DomainError> refresh() { return rt_.block_on(cache_->refresh()); }
};

TEST_F(AppCacheTest, LoadsOnceAndServesTheSameSnapshot) {
  auto a = get();
  auto b = get();
  ASSERT_TRUE(a && b);
  // Comparing the raw pointers shows that both calls share one object, not two equal ones.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(repo_->reads(), 1);
  EXPECT_EQ((*a)->size(), 1u);
}

// The held repository keeps the first load unfinished while the other coroutines arrive. Those
// that found no snapshot wait on the load lock and look again once they have it; one that arrives
// after the load finds the snapshot at once. Either way the count stays at 1.
TEST_F(AppCacheTest, TenConcurrentFirstQueriesReadTheRepositoryOnce) {
  async::CancellationToken gate;
  repo_->hold(gate);
  std::mutex m;
  std::vector<SnapshotHandle> got;
  std::atomic<int> started{0};
  for (int i = 0; i < 10; ++i) {
    // The lambda captures nothing, because the closure is gone after this statement while the
    // coroutine may still run. Its parameters live in the coroutine's own frame.
    rt_.spawn([](std::shared_ptr<AppCache> cache, std::mutex* m, std::vector<SnapshotHandle>* got,
                 std::atomic<int>* started) -> asio::awaitable<void> {
      ++*started;
      auto s = co_await cache->get();
      std::lock_guard l(*m);
      if (s) got->push_back(*s);
    }(cache_, &m, &got, &started));
  }
  ASSERT_TRUE(async::testing_support::eventually([&] { return started.load() == 10; }));
  ASSERT_TRUE(async::testing_support::eventually([&] { return repo_->reads() == 1; }));
  gate.cancel();
  ASSERT_TRUE(async::testing_support::eventually([&] {
    std::lock_guard l(m);
    return got.size() == 10;
  }));
  EXPECT_EQ(repo_->reads(), 1);
  std::lock_guard l(m);
  for (const auto& s : got) EXPECT_EQ(s.get(), got[0].get());
}

TEST_F(AppCacheTest, AFailedFirstLoadIsReportedAndRetried) {
  repo_->fail_next();
  auto first = get();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "storage error: disk gone");
  auto second = get();
  ASSERT_TRUE(second.has_value());
  // The failed read counts too, so one failure and one retry make two.
  EXPECT_EQ(repo_->reads(), 2);
}

TEST_F(AppCacheTest, RefreshReplacesTheSnapshotAndAFailedOneKeepsIt) {
  auto before = get();
  ASSERT_TRUE(before);
  repo_->set_apps({app("/Applications/Mail.app", "Mail"), app("/Applications/Notes.app", "Notes")});
  ASSERT_TRUE(refresh());
  auto after = get();
  ASSERT_TRUE(after);
  // The old handle is still held, so its address cannot be reused and a different pointer proves a
  // new snapshot.
  EXPECT_NE(after->get(), before->get());
  EXPECT_EQ((*after)->size(), 2u);
  EXPECT_EQ((*before)->size(), 1u);  // an old handle stays valid

  repo_->fail_next();
  EXPECT_FALSE(refresh());
  auto kept = get();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->get(), after->get());
}

TEST_F(AppCacheTest, RefreshBeforeAnyGetStoresTheSnapshot) {
  ASSERT_TRUE(refresh());
  EXPECT_EQ(repo_->reads(), 1);
  ASSERT_TRUE(get());
  EXPECT_EQ(repo_->reads(), 1);
}

// Whether something is loaded depends on the optional holding a handle, not on the snapshot's
// size, so an empty list is not read again.
TEST_F(AppCacheTest, AnEmptyListIsAValidSnapshot) {
  repo_->set_apps({});
  auto a = get();
  ASSERT_TRUE(a);
  EXPECT_TRUE((*a)->empty());
  ASSERT_TRUE(get());
  EXPECT_EQ(repo_->reads(), 1);
}

}  // namespace
}  // namespace tarvell::search
