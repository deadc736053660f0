/*
 * Tests the file source against a fake index that records the limit it was given and counts its
 * searches. The fixture wires one source with the default limit to that index; a test sets the
 * index's rows, error or cancellation first, then runs a query and inspects the batches that
 * arrive. The scoring cases call rescore directly, without the index.
 */
#include "search/file_source.h"

#include "async/test_support.h"
#include "base/log.h"
#include "search/test_fakes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarvell::search {
namespace {

using testing::FakeFileIndex;
using testing::run_query;

domain::RankedResult file_row(std::string path, float score) {
  domain::RankedResult r;
  r.item = domain::IndexedFile::create(std::move(path));
  r.score = score;
  return r;
}

// std::get throws when the row holds another kind, so use it on file rows.
std::string path_of(const domain::RankedResult& r) {
  return std::get<domain::IndexedFile>(r.item).path.string();
}

class FileSourceTest : public ::testing::Test {
 protected:
  // Runs a query that must produce exactly one batch and returns its rows. Queries expected to
  // send nothing call run_query directly instead.
  std::vector<domain::RankedResult> rows(std::string_view text) {
    auto batches = run_query(rt_, *source_, text);
    EXPECT_EQ(batches.size(), 1u) << text;
    // EXPECT_EQ does not stop the function, so an empty result must leave before batches[0] is
    // read.
    if (batches.empty()) return {};
    EXPECT_EQ(batches[0].source, "files");
    return batches[0].results;
  }

  // Members are destroyed in reverse order, so the runtime outlives the source and the index
  // declared below it.
  async::Runtime rt_{2};
  async::testing_support::Watchdog watchdog_;
  std::shared_ptr<FakeFileIndex> index_ = std::make_shared<FakeFileIndex>();
  std::shared_ptr<FileResultSource> source_ = std::make_shared<FileResultSource>(index_);
};

TEST_F(FileSourceTest, EmptyQueryDoesNotTouchTheIndex) {
  // No batch at all is expected here, unlike a search without matches, which sends an empty one.
  EXPECT_TRUE(run_query(rt_, *source_, "").empty());
  EXPECT_EQ(index_->searches.load(), 0);
}

TEST_F(FileSourceTest, AsksForFiveTimesTheLimit) {
  (void)rows("x");
  // The default limit of 10 times 5.
  EXPECT_EQ(index_->last_limit, 50u);
  // Half of the maximum is above max / 5, so the request saturates where a plain product would
  // wrap.
  FileResultSource huge(index_, std::numeric_limits<std::size_t>::max() / 2);
  (void)run_query(rt_, huge, "x");
  EXPECT_EQ(index_->last_limit, std::numeric_limits<std::size_t>::max());
}

TEST_F(FileSourceTest, BandsComeFromTheNameOrItsStem) {
  struct Case {
    const char* name;
    const char* query;
    float lo, hi;
  };
  // Each row gives the range the score must stay in, whatever the store's score is.
  const Case cases[] = {
      {"Report.PDF", "report", 0.900f, 0.905f},   // the stem equals the query
      {"notes.txt", "notes.txt", 0.900f, 0.905f}, // the name does
      {"notes.txt", "notes", 0.900f, 0.905f},
      {"notes.txt", "not", 0.700f, 0.709f},
      {"my notes.txt", "notes", 0.500f, 0.509f},
      {"my notes.txt", "tes", 0.100f, 0.119f},
      {".bashrc", ".bashrc", 0.900f, 0.905f},     // its stem is .bashrc
      {".bashrc", "bashrc", 0.500f, 0.509f},      // a word of it
  };
  for (const Case& c : cases) {
    // Both ends and a middle value of the store's range, to show that it cannot move a file out of
    // its band.
    for (float raw : {0.0f, 0.4f, 1.0f}) {
      const float s = FileResultSource::rescore(c.name, c.query, raw);
      EXPECT_GE(s, c.lo) << c.name << " / " << c.query;
      EXPECT_LE(s, c.hi) << c.name << " / " << c.query;
    }
  }
  // The store's score orders files inside a band; out-of-range ones clamp.
  EXPECT_GT(FileResultSource::rescore("a.txt", "a", 0.9f), FileResultSource::rescore("a.txt", "a", 0.1f));
  EXPECT_EQ(FileResultSource::rescore("a.txt", "a", 7.0f), FileResultSource::rescore("a.txt", "a", 1.0f));
  EXPECT_EQ(FileResultSource::rescore("a.txt", "a", -1.0f), FileResultSource::rescore("a.txt", "a", 0.0f));
  // NaN fails both comparisons of the clamp, so it must come out as 0 by way of the final score.
  EXPECT_EQ(FileResultSource::rescore("a.txt", "a", std::nanf("")), 0.0f);
}

TEST_F(FileSourceTest, TheQueryIsMatchedThroughItsLowerCasedForm) {
  // The better match is stored last and with the lower store score, so it can come first only
  // through rescoring against "report", not "Report".
  index_->rows = {file_row("/docs/other.pdf", 0.9f), file_row("/docs/report.pdf", 0.1f)};
  const auto got = rows("Report");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(path_of(got[0]), "/docs/report.pdf");
  EXPECT_GE(got[0].score, 0.900f);
}

TEST_F(FileSourceTest, SortsStablyAndKeepsTheLimit) {
  // The query "zz" matches none of these names and the store scores are equal, so the expected
  // rows are the first ten added, q0 to q9.
  for (int i = 0; i < 50; ++i) index_->rows.push_back(file_row("/f/q" + std::to_string(i) + ".txt", 0.5f));
  const auto got = rows("zz");
  ASSERT_EQ(got.size(), 10u);
  // Equal names lengths differ ("q1" vs "q10"): compare by store order among equals.
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.push_back("/f/q" + std::to_string(i) + ".txt");
  std::vector<std::string> actual;
  for (const auto& r : got) actual.push_back(path_of(r));
  EXPECT_EQ(actual, expected);
}

TEST_F(FileSourceTest, ACancelledTokenAfterTheSearchSendsNothing) {
  async::CancellationToken token;
  index_->rows = {file_row("/a/report.pdf", 0.5f)};
  index_->cancel_during_search = token;
  EXPECT_TRUE(run_query(rt_, *source_, "report", token).empty());
  // One search shows that the token was still live at the start, so it is the check after the
  // search that stopped the batch.
  EXPECT_EQ(index_->searches.load(), 1);
}

TEST_F(FileSourceTest, ASearchFailureIsLoggedAndSendsNothing) {
  // The capture must exist before the query runs, or the warning would be missed.
  log::Capture capture;
  index_->error = domain::DomainError::invalid_input("bad");
  EXPECT_TRUE(run_query(rt_, *source_, "report").empty());
  const auto events = capture.find("file search failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].field("error")->value, "invalid input: bad");
}

TEST_F(FileSourceTest, NoMatchSendsAnEmptyBatch) {
  // The helper already expects one batch, so this also checks that an empty batch is sent.
  EXPECT_TRUE(rows("anything").empty());
}

TEST_F(FileSourceTest, RowsOfOtherKindsKeepTheirScore) {
  domain::RankedResult plugin;
  plugin.item = domain::PluginRow{};
  plugin.score = 0.42f;
  // The plugin row comes first and has the higher store score; the file overtakes it because its
  // stem equals the query, which lifts it to the top band.
  index_->rows = {plugin, file_row("/a/zz.txt", 0.1f)};
  const auto got = rows("zz");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<domain::IndexedFile>(got[0].item));
  EXPECT_EQ(got[1].score, 0.42f);
}

}  // namespace
}  // namespace tarvell::search
