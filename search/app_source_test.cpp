/*
 * Runs the application source against a fake repository and checks its ranking, its narrowing and
 * its behaviour on failure, cancellation and concurrent use. Most tests go through the fixture's
 * rows helper, which expects exactly one batch, or through scored, which reads the candidate count
 * from the trace event. The fixture keeps one source for a whole test, so each query that reaches
 * scoring leaves its matches behind for the next, and the order of calls matters wherever counts
 * are checked.
 */
#include "search/app_source.h"

#include "async/test_support.h"
#include "base/log.h"
#include "search/test_fakes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>

namespace tarvell::search {
namespace {

using testing::app;
using testing::FakeRepository;
using testing::run_query;

std::vector<domain::Application> sample_apps() {
  return {
      app("/Applications/Safari.app", "Safari", "com.apple.Safari"),
      app("/Applications/Visual Studio Code.app", "Visual Studio Code", "com.microsoft.VSCode"),
      app("/Applications/Microsoft Safe.app", "Microsoft Safe"),
      app("/Applications/Terminal.app", "Terminal", "com.apple.Terminal"),
      app("/Applications/Mail.app", "Mail", "com.apple.mail"),
      app("/Applications/Café.app", "Café"),
      app("/Applications/Sublime Text.app", "Sublime Text"),
      app("/Applications/Safari Technology Preview.app", "Safari Technology Preview"),
  };
}

class AppSourceTest : public ::testing::Test {
 protected:
  // Takes effect only before the first query. Once the cache has loaded, a changed repository
  // shows up only after a refresh.
  void use(std::vector<domain::Application> apps) { repo_->set_apps(std::move(apps)); }

  std::vector<domain::ResultBatch> query(std::string_view text, async::CancellationToken c = {}) {
    return run_query(rt_, *source_, text, c);
  }
  // The rows of the one batch the query must send.
  std::vector<domain::RankedResult> rows(std::string_view text) {
    auto batches = query(text);
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and the empty check below keeps batches[0] from being read.
    EXPECT_EQ(batches.size(), 1u) << text;
    if (batches.empty()) return {};
    EXPECT_EQ(batches[0].source, "apps");
    return batches[0].results;
  }
  static std::vector<std::string> names(const std::vector<domain::RankedResult>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(std::get<domain::Application>(r.item).display_name);
    return out;
  }
  float score_of(std::string_view text, std::string_view name) {
    for (const auto& r : rows(text)) {
      if (std::get<domain::Application>(r.item).display_name == name) return r.score;
    }
    ADD_FAILURE() << name << " not found for " << text;
    // Below every band's lower bound, so the caller's range check fails as well.
    return -1;
  }
  // The candidate count of the last scoring, from its trace event.
  std::size_t scored(std::string_view text) {
    // The capture must exist before the query runs to receive its event. The query is a real one,
    // so its text and matches become the base from which the next call may narrow.
    log::Capture capture;
    (void)query(text);
    const auto events = capture.find("apps.score");
    EXPECT_EQ(events.size(), 1u);
    if (events.empty()) return 0;
    return std::stoul(events.back().field("n")->value);
  }

  async::Runtime rt_{2};
  async::testing_support::Watchdog watchdog_;
  std::shared_ptr<FakeRepository> repo_ = std::make_shared<FakeRepository>(sample_apps());
  std::shared_ptr<AppCache> cache_ = std::make_shared<AppCache>(repo_);
  std::shared_ptr<ApplicationResultSource> source_ =
      std::make_shared<ApplicationResultSource>(cache_);
};

TEST_F(AppSourceTest, ScoresFallInTheNameBands) {
  const float exact = score_of("safari", "Safari");
  EXPECT_GE(exact, 0.90f);
  EXPECT_LT(exact, 1.00f);
  const float prefix = score_of("saf", "Safari");
  EXPECT_GE(prefix, 0.70f);
  EXPECT_LT(prefix, 0.88f);
  const float word = score_of("code", "Visual Studio Code");
  EXPECT_GE(word, 0.50f);
  EXPECT_LT(word, 0.68f);
  // No word of the name starts with "vs"; the letters match only apart from each other, which
  // leaves the lowest band.
  const float other = score_of("vs", "Visual Studio Code");
  EXPECT_GE(other, 0.10f);
  EXPECT_LT(other, 0.48f);
  // The prefix band puts Safari before Microsoft Safe, and the shorter name
  // before the longer one of the same band.
  const auto order = names(rows("saf"));
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], "Safari");
  EXPECT_EQ(order[1], "Safari Technology Preview");
  // With 14 characters this name is shorter than the 25 of "Safari Technology Preview", yet it
  // comes later: the band outweighs the length, and here "saf" starts only the second word.
  EXPECT_EQ(order[2], "Microsoft Safe");
}

TEST_F(AppSourceTest, EmptyQuerySendsNothingAndAMissSendsAnEmptyBatch) {
  EXPECT_TRUE(query("").empty());
  // A miss still sends one batch without rows, whereas an empty or cancelled query sends no batch.
  const auto miss = query("zzqx");
  ASSERT_EQ(miss.size(), 1u);
  EXPECT_EQ(miss[0].source, "apps");
  EXPECT_TRUE(miss[0].results.empty());
  async::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_TRUE(query("saf", cancelled).empty());
}

TEST_F(AppSourceTest, MatchesThroughBundleIdOrStemTakeBandAndLengthFromTheName) {
  use({app("/Applications/Terminal.app", "Terminal", "com.apple.Terminal"),
       app("/Applications/iTerm.app", "Shell Helper")});
  // The text matches the bundle id but appears nowhere in "Terminal", so the band is the lowest
  // one however well the bundle id matched.
  const float via_bundle = score_of("com.apple", "Terminal");
  EXPECT_GE(via_bundle, 0.10f);
  EXPECT_LT(via_bundle, 0.48f);
  const float via_stem = score_of("iterm", "Shell Helper");
  EXPECT_GE(via_stem, 0.10f);
  EXPECT_LT(via_stem, 0.48f);
}

TEST_F(AppSourceTest, AccentsAndNonAsciiNamesAreNeverMaskedOut) {
  use({app("/Applications/Café.app", "Café"), app("/Applications/Kalender.app", "日本語 Kalender"),
       app("/Applications/Mail.app", "Mail")});
  // The accented letter gives the name an all-ones mask, so the text reaches the matcher, which
  // lets a plain "e" match "é".
  EXPECT_EQ(names(rows("cafe")), std::vector<std::string>{"Café"});
  EXPECT_EQ(names(rows("café")), std::vector<std::string>{"Café"});
  EXPECT_EQ(names(rows("CAFÉ")), std::vector<std::string>{"Café"});
  EXPECT_EQ(names(rows("日本")), std::vector<std::string>{"日本語 Kalender"});
  EXPECT_EQ(names(rows("kal")), std::vector<std::string>{"日本語 Kalender"});
  repo_->set_apps({app("/Applications/Cafe.app", "Cafe")});
  // The queries above have filled the cache, so without this refresh they would go on seeing the
  // old list.
  ASSERT_TRUE(rt_.block_on(cache_->refresh()));
  EXPECT_TRUE(rows("café").empty());  // an accented query wants the accent
  EXPECT_EQ(names(rows("cafe")), std::vector<std::string>{"Cafe"});
}

TEST_F(AppSourceTest, EqualScoresKeepSnapshotOrderAndOnlyTheLimitIsSent) {
  std::vector<domain::Application> apps;
  for (int i = 0; i < 15; ++i) {
    apps.push_back(app("/Applications/Tool" + std::to_string(i) + ".app", "Tool"));
  }
  use(apps);
  const auto got = rows("tool");
  ASSERT_EQ(got.size(), 10u);
  // All names are equal and so are the scores, which leaves the stable sort to keep repository
  // order. The paths differ and show which ten were sent.
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(std::get<domain::Application>(got[i].item).path, apps[i].path);
    EXPECT_EQ(got[i].score, got[0].score);
  }
  // All fifteen were recorded for narrowing, not only the ten sent.
  EXPECT_EQ(scored("tool"), 15u);
}

TEST_F(AppSourceTest, NarrowsWhileTheUserTypesOn) {
  const std::size_t total = sample_apps().size();
  EXPECT_EQ(scored("s"), total);
  // This repeats the text just scored, so it narrows to the same matches and leaves the recorded
  // state as it was. The row count equals the match count only while it stays within the limit of
  // ten, which eight applications ensure.
  const std::size_t s_matches = rows("s").size();
  EXPECT_EQ(scored("sa"), s_matches);      // narrowed to the matches of "s"
  const std::size_t sa_matches = rows("sa").size();
  EXPECT_EQ(scored("saf"), sa_matches);    // and again
  const std::size_t saf_matches = rows("saf").size();
  EXPECT_EQ(scored("safa"), saf_matches);
  // "saf" does not start with the recorded "safa", so the earlier matches cannot be used.
  EXPECT_EQ(scored("saf"), total);         // shorter: everything again
  EXPECT_EQ(scored("saf"), rows("saf").size());  // equal text narrows
  EXPECT_EQ(scored("saf x"), saf_matches);       // a new atom narrows too
}

TEST_F(AppSourceTest, ABackslashNeverNarrows) {
  const std::size_t total = sample_apps().size();
  EXPECT_EQ(scored("sub"), total);
  // The literal holds a single backslash. The text extends "sub" and would narrow but for that
  // character.
  EXPECT_EQ(scored("sub\\"), total);
  EXPECT_EQ(scored("sub\\ t"), total);
}

TEST_F(AppSourceTest, ARefreshedCacheScoresEverythingAgain) {
  const std::size_t total = sample_apps().size();
  EXPECT_EQ(scored("sa"), total);
  ASSERT_TRUE(rt_.block_on(cache_->refresh()));
  // The applications are the same as before, but the refresh built a new snapshot object.
  // Snapshots are compared by handle, so the recorded indices are dropped.
  EXPECT_EQ(scored("saf"), total);
}

TEST_F(AppSourceTest, NarrowedResultsEqualAFullScoring) {
  // The fixed seed makes the names repeat from run to run, so a failure can be reproduced.
  std::mt19937 rng(42);
  // Few letters and a space give short queries many matches and names of several words.
  const std::string letters = "abcdefgh ";
  std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
  std::vector<domain::Application> apps;
  for (int i = 0; i < 300; ++i) {
    std::string name;
    for (int j = 0; j < 12; ++j) name.push_back(letters[pick(rng)]);
    // The added "x" keeps the name from being empty, whatever the cleaning leaves.
    apps.push_back(app("/Applications/app" + std::to_string(i) + ".app",
                       std::string(domain::clean_display_name(name)) + "x"));
  }
  use(apps);
  for (const std::string typed : {"abc", "b ad", "hh", "e f g"}) {
    std::string text;
    // Typing one character at a time gives the fixture's source a chain such as "a", "ab", "abc",
    // each narrowing from the one before. The next word starts with a text that does not extend
    // the last one, so it begins with a full scoring.
    for (char ch : typed) {
      text.push_back(ch);
      auto fresh_cache = std::make_shared<AppCache>(repo_);
      // A new source has no earlier scoring and must look at every application. Its limit of 1000
      // is above the 300 applications, so nothing is cut from the reference list.
      ApplicationResultSource fresh(fresh_cache, 1000);
      const auto narrowed = rows(text);  // the fixture's source narrows across the loop
      const auto full = run_query(rt_, fresh, text);
      ASSERT_EQ(full.size(), 1u);
      // Compare the first ten (the limit) by path and score.
      ASSERT_EQ(narrowed.size(), std::min<std::size_t>(full[0].results.size(), 10)) << text;
      for (std::size_t i = 0; i < narrowed.size(); ++i) {
        EXPECT_EQ(std::get<domain::Application>(narrowed[i].item).path,
                  std::get<domain::Application>(full[0].results[i].item).path);
        EXPECT_EQ(narrowed[i].score, full[0].results[i].score);
      }
    }
  }
}

TEST_F(AppSourceTest, ACacheFailureIsLoggedAndSendsNothing) {
  log::Capture capture;
  repo_->fail_next();
  EXPECT_TRUE(query("saf").empty());
  const auto events = capture.find("app cache load failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].field("error")->value, "storage error: disk gone");
  // The next query asks the cache again.
  EXPECT_EQ(query("saf").size(), 1u);
}

TEST_F(AppSourceTest, ConcurrentQueriesEachGetTheirOwnAnswer) {
  const std::vector<std::string> texts = {"s", "sa", "saf", "code", "mail", "te", "x", "safari"};
  std::map<std::string, std::vector<std::string>> expected;
  // The expected answers are taken one after another, before any concurrency. In the runs below
  // the recorded scoring may come from any other text, so an answer must be the same whether it
  // was narrowed or not.
  for (const auto& t : texts) expected[t] = names(rows(t));
  std::mutex m;
  std::map<std::string, std::vector<std::vector<std::string>>> got;
  std::atomic<int> done{0};
  for (int round = 0; round < 5; ++round) {
    for (const auto& t : texts) {
      rt_.spawn([](std::shared_ptr<ApplicationResultSource> src, std::string text, std::mutex* m,
                   std::map<std::string, std::vector<std::vector<std::string>>>* got,
                   std::atomic<int>* done) -> asio::awaitable<void> {
        // One query sends at most one batch, so a capacity of 4 lets it finish before anything is
        // received. It is awaited first because try_recv does not wait for a batch.
        auto [tx, rx] = async::bounded_channel<domain::ResultBatch>(4);
        auto q = domain::SearchQuery::create(text);
        auto running = src->query(std::move(q), async::CancellationToken(), std::move(tx));
        co_await std::move(running);
        std::vector<std::string> ns;
        while (auto b = rx.try_recv()) {
          for (const auto& r : b->results) ns.push_back(std::get<domain::Application>(r.item).display_name);
        }
        {
          std::lock_guard l(*m);
          (*got)[text].push_back(std::move(ns));
        }
        // Counted only after the answer is stored. Once the test sees 8 * 5 = 40, no coroutine
        // touches the map any more and it can be read without the mutex.
        ++*done;
      }(source_, t, &m, &got, &done));
    }
  }
  ASSERT_TRUE(async::testing_support::eventually(
      [&] { return done.load() == static_cast<int>(texts.size()) * 5; }));
  for (const auto& t : texts) {
    for (const auto& answer : got[t]) EXPECT_EQ(answer, expected[t]) << t;
  }
}

}  // namespace
}  // namespace tarvell::search
