/*
 * Tests the recents source and its key parser against in-memory fakes of the usage store and the
 * application repository. The fixture fills the repository with 50 applications; a test then sets
 * usage entries, runs a query to its end and looks at the batches, the limit passed to the store
 * or the captured log. Usage keys are mostly the ids of those applications as text, which ties
 * each entry to an expected name.
 */
#include "search/recents_source.h"

#include "async/test_support.h"
#include "base/log.h"
#include "persistence/sqlite_frecency.h"
#include "search/test_fakes.h"

#include <gtest/gtest.h>

namespace tarvell::search {
namespace {

using testing::app;
using testing::FakeFrecency;
using testing::FakeRepository;
using testing::run_query;

domain::UsageEntry usage(std::string key, std::uint64_t launches, std::int64_t last) {
  domain::UsageEntry e;
  e.key = std::move(key);
  e.launches = launches;
  e.last_launch = last;
  e.kind = domain::UsageKind::App;
  return e;
}

TEST(RecentsKeys, ParseLikeUnsignedDecimalNumbers) {
  using recents_source::parse_app_key;
  EXPECT_EQ(parse_app_key("42"), 42u);
  EXPECT_EQ(parse_app_key("+42"), 42u);
  EXPECT_EQ(parse_app_key("007"), 7u);
  EXPECT_EQ(parse_app_key("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(parse_app_key("18446744073709551616"), std::nullopt);
  // One leading plus is taken and the rest must be digits to the end, so a second plus, a space or
  // a letter fails the whole key.
  for (const char* bad : {"", "+", "-1", "4x", " 4", "4 ", "++4", "0x10"}) {
    EXPECT_EQ(parse_app_key(bad), std::nullopt) << bad;
  }
}

class RecentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<domain::Application> apps;
    for (int i = 0; i < 50; ++i) {
      apps.push_back(app("/Applications/App" + std::to_string(i) + ".app", "App " + std::to_string(i)));
    }
    apps_ = apps;
    repo_->set_apps(apps);
  }
  std::string key(int i) const { return apps_[i].id.to_string(); }
  // Runs the empty query and expects exactly one batch, so tests that expect none call run_query
  // instead. The early return is needed because EXPECT_EQ doesn't stop the function, and
  // batches[0] would then be out of range.
  std::vector<domain::RankedResult> rows() {
    auto batches = run_query(rt_, *source_, "");
    EXPECT_EQ(batches.size(), 1u);
    if (batches.empty()) return {};
    EXPECT_EQ(batches[0].source, "recents");
    return batches[0].results;
  }
  std::vector<std::string> names(const std::vector<domain::RankedResult>& rs) const {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(std::get<domain::Application>(r.item).display_name);
    return out;
  }

  async::Runtime rt_{2};
  async::testing_support::Watchdog watchdog_;
  std::vector<domain::Application> apps_;
  // The fakes and settings must be declared before source_, whose initialiser copies these
  // pointers: members are initialised in declaration order.
  std::shared_ptr<FakeRepository> repo_ = std::make_shared<FakeRepository>();
  std::shared_ptr<FakeFrecency> frecency_ = std::make_shared<FakeFrecency>();
  std::shared_ptr<HomeSettings> settings_ = std::make_shared<HomeSettings>();
  std::shared_ptr<RecentsSource> source_ = std::make_shared<RecentsSource>(
      frecency_, std::make_shared<AppCache>(repo_), settings_);
  const std::int64_t now_ = persistence::unix_now();
};

TEST_F(RecentsTest, OnlyTheEmptyQueryIsAnswered) {
  frecency_->entries = {usage(key(0), 3, now_)};
  EXPECT_TRUE(run_query(rt_, *source_, "a").empty());
  // Still unset, so the source returned before it asked the store.
  EXPECT_EQ(frecency_->last_limit, std::nullopt);
  EXPECT_EQ(names(rows()), std::vector<std::string>{"App 0"});
}

TEST_F(RecentsTest, TheBestBoostsAmongTheTopCandidatesAreShownWithConsecutiveScores) {
  // 40 rows in the store's order (most launches first); the older half of
  // the candidates was launched long ago, so recency reorders them.
  for (int i = 0; i < 40; ++i) {
    const std::int64_t last = i % 2 == 0 ? now_ - 400 * 86400 : now_;
    frecency_->entries.push_back(usage(key(i), static_cast<std::uint64_t>(100 - i), last));
  }
  const auto got = rows();
  // Eight rows times four. Of the 40 entries the store hands over numbers 0 to 31, which hold 16
  // recent ones, enough to fill the eight rows.
  EXPECT_EQ(frecency_->last_limit, 32u);
  ASSERT_EQ(got.size(), 8u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_FLOAT_EQ(got[i].score, 1.0f - 0.001f * static_cast<float>(i));
  }
  // The recent ones (odd indices) come first, in launch order.
  EXPECT_EQ(names(got), (std::vector<std::string>{"App 1", "App 3", "App 5", "App 7", "App 9",
                                                  "App 11", "App 13", "App 15"}));
}

TEST_F(RecentsTest, EqualBoostsKeepTheUsageOrder) {
  // Equal launches and times give equal boosts, so the stable sort must leave 5, 2, 9 as the store
  // gave them.
  frecency_->entries = {usage(key(5), 3, now_), usage(key(2), 3, now_), usage(key(9), 3, now_)};
  EXPECT_EQ(names(rows()), (std::vector<std::string>{"App 5", "App 2", "App 9"}));
}

TEST_F(RecentsTest, UnknownAndMalformedKeysAreSkippedAndScoresStayConsecutive) {
  frecency_->entries = {usage("12345", 9, now_), usage(key(1), 8, now_), usage("-1", 8, now_),
                        usage("4x", 8, now_),    usage("", 8, now_),     usage("+" + key(2), 7, now_)};
  const auto got = rows();
  EXPECT_EQ(names(got), (std::vector<std::string>{"App 1", "App 2"}));
  ASSERT_EQ(got.size(), 2u);
  // The unknown id 12345 comes first in the store yet uses up no step, so App 1 gets the full
  // score.
  EXPECT_EQ(got[0].score, 1.0f);
  EXPECT_EQ(got[1].score, 1.0f - 0.001f);

  frecency_->entries = {usage("12345", 9, now_)};
  EXPECT_TRUE(rows().empty());  // an empty batch, still sent
}

TEST_F(RecentsTest, SettingsApplyFromTheNextQuery) {
  for (int i = 0; i < 10; ++i) frecency_->entries.push_back(usage(key(i), 20 - i, now_));
  EXPECT_EQ(rows().size(), 8u);
  settings_->count.store(3);
  EXPECT_EQ(rows().size(), 3u);
  EXPECT_EQ(frecency_->last_limit, 12u);
  settings_->show_recents.store(false);
  EXPECT_TRUE(run_query(rt_, *source_, "").empty());
  settings_->show_recents.store(true);
  settings_->count.store(0);
  EXPECT_TRUE(run_query(rt_, *source_, "").empty());  // asks for nothing, gets nothing
  // Four times this count would wrap to the maximum minus 3, so the equality below shows that the
  // source saturates.
  settings_->count.store(std::numeric_limits<std::size_t>::max());
  (void)run_query(rt_, *source_, "");
  EXPECT_EQ(frecency_->last_limit, std::numeric_limits<std::size_t>::max());
}

TEST_F(RecentsTest, NoUsageMeansNoBatch) {
  EXPECT_TRUE(run_query(rt_, *source_, "").empty());
}

TEST_F(RecentsTest, FailuresAreLoggedAndSendNothing) {
  log::Capture capture;
  frecency_->entries = {usage(key(0), 3, now_)};
  frecency_->error = domain::DomainError::not_found("usage");
  EXPECT_TRUE(run_query(rt_, *source_, "").empty());
  auto events = capture.find("usage.top failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].field("error")->value, "not found: usage");

  frecency_->error.reset();
  // The query above ended before it reached the cache, so the next one makes the cache's first
  // read, and that read fails.
  repo_->fail_next();
  EXPECT_TRUE(run_query(rt_, *source_, "").empty());
  events = capture.find("recents: loading applications failed; home list omitted");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("error")->value, "storage error: disk gone");
}

TEST_F(RecentsTest, ACancelledQuerySendsNothing) {
  frecency_->entries = {usage(key(0), 3, now_)};
  async::CancellationToken token;
  // Cancelled before the query starts, so the source stops at its first check, before it reads the
  // settings or the store.
  token.cancel();
  EXPECT_TRUE(run_query(rt_, *source_, "", token).empty());
}

}  // namespace
}  // namespace tarvell::search
