// The sources over the real stores: a SQLite file in a temporary folder, the
// file index, the application repository, and the frecency service over the
// usage store, all queried through the orchestrator as the launcher does.
#include "async/test_support.h"
#include "base/log.h"
#include "frecency/frecency_service.h"
#include "persistence/pool.h"
#include "persistence/sqlite_app_repo.h"
#include "persistence/sqlite_file_index.h"
#include "persistence/sqlite_frecency.h"
#include "persistence/test_util.h"
#include "search/app_source.h"
#include "search/file_source.h"
#include "search/orchestrator.h"
#include "search/recents_source.h"
#include "search/test_fakes.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvell::search {
namespace {

using testing::app;

class SourcesOverRealStores : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = persistence::Db::open(dir_.file("tarvell.db"));
    ASSERT_TRUE(db.has_value()) << db.error().message;
    db_ = std::make_unique<persistence::Db>(std::move(*db));
    repo_ = std::make_shared<persistence::SqliteApplicationRepository>(*db_, rt_.blocking_pool());
    files_ = std::make_shared<persistence::SqliteFileIndex>(*db_, rt_.blocking_pool());
    frecency_ = std::make_shared<frecency::FrecencyService>(
        std::make_shared<persistence::SqliteFrecencyStore>(*db_, rt_.blocking_pool()));
    cache_ = std::make_shared<AppCache>(repo_);
    orchestrator_ = std::make_unique<SearchOrchestrator>(
        std::vector<std::shared_ptr<domain::ResultSource>>{
            std::make_shared<ApplicationResultSource>(cache_),
            std::make_shared<FileResultSource>(files_),
            std::make_shared<RecentsSource>(frecency_, cache_, std::make_shared<HomeSettings>()),
        },
        rt_.context().get_executor());

    apps_ = {app("/Applications/Safari.app", "Safari", "com.apple.Safari"),
             app("/Applications/Mail.app", "Mail", "com.apple.mail"),
             app("/Applications/Visual Studio Code.app", "Visual Studio Code"),
             app("/Applications/Notes.app", "Notes", "com.apple.Notes")};
    ASSERT_TRUE(rt_.block_on(repo_->upsert_all(apps_)));
    domain::FilePaths files;
    for (const char* p : {"/home/u/docs/Report.PDF", "/home/u/docs/old report draft.txt",
                          "/home/u/docs/reporting.md", "/home/u/music/song.mp3"}) {
      files.push_back(p);
    }
    ASSERT_TRUE(rt_.block_on(files_->replace_all(files)));
  }

  // Every batch of one query, by source.
  std::map<std::string, domain::ResultBatch> ask(std::string_view text) {
    auto receiver = orchestrator_->query_filtered(domain::SearchQuery::create(text), std::nullopt).second;
    std::map<std::string, domain::ResultBatch> out;
    while (auto batch = receiver.recv_blocking()) out[batch->source] = std::move(*batch);
    return out;
  }

  persistence::testing::TempDir dir_;
  async::Runtime rt_{2};
  async::testing_support::Watchdog watchdog_;
  std::unique_ptr<persistence::Db> db_;
  std::shared_ptr<persistence::SqliteApplicationRepository> repo_;
  std::shared_ptr<persistence::SqliteFileIndex> files_;
  std::shared_ptr<frecency::FrecencyService> frecency_;
  std::shared_ptr<AppCache> cache_;
  std::unique_ptr<SearchOrchestrator> orchestrator_;
  std::vector<domain::Application> apps_;
};

TEST_F(SourcesOverRealStores, ATypedQueryFindsApplicationsAndFiles) {
  auto got = ask("report");
  ASSERT_TRUE(got.count("apps"));
  ASSERT_TRUE(got.count("files"));
  EXPECT_FALSE(got.count("recents"));
  const auto& files = got["files"].results;
  ASSERT_GE(files.size(), 2u);
  // The stem equals the query: band 3, above the word-prefix and prefix rows.
  EXPECT_EQ(std::get<domain::IndexedFile>(files[0].item).name, "Report.PDF");
  EXPECT_GE(files[0].score, 0.900f);
  EXPECT_LE(files[0].score, 0.905f);
  for (std::size_t i = 1; i < files.size(); ++i) EXPECT_LE(files[i].score, files[i - 1].score);

  got = ask("saf");
  ASSERT_EQ(got["apps"].results.size(), 1u);
  const auto& safari = got["apps"].results[0];
  EXPECT_EQ(std::get<domain::Application>(safari.item).display_name, "Safari");
  EXPECT_GE(safari.score, 0.70f);
  EXPECT_LT(safari.score, 0.88f);
}

TEST_F(SourcesOverRealStores, TheHomeViewListsLaunchedApplicationsByFrecency) {
  EXPECT_FALSE(ask("").count("recents"));  // nothing launched yet: no batch
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rt_.block_on(frecency_->record(domain::UsageKind::App, apps_[1].id.to_string())));
  ASSERT_TRUE(rt_.block_on(frecency_->record(domain::UsageKind::App, apps_[0].id.to_string())));
  ASSERT_TRUE(rt_.block_on(frecency_->record(domain::UsageKind::App, "12345")));  // uninstalled
  ASSERT_TRUE(rt_.block_on(frecency_->record(domain::UsageKind::File, "/home/u/docs/Report.PDF")));

  auto got = ask("");
  ASSERT_TRUE(got.count("recents"));
  EXPECT_FALSE(got.count("apps"));
  EXPECT_FALSE(got.count("files"));
  const auto& rows = got["recents"].results;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(std::get<domain::Application>(rows[0].item).display_name, "Mail");
  EXPECT_EQ(std::get<domain::Application>(rows[1].item).display_name, "Safari");
  EXPECT_EQ(rows[0].score, 1.0f);
  EXPECT_EQ(rows[1].score, 1.0f - 0.001f);
}

TEST_F(SourcesOverRealStores, ARefreshAfterReindexingShowsTheNewApplications) {
  EXPECT_TRUE(ask("calc")["apps"].results.empty());
  ASSERT_TRUE(rt_.block_on(repo_->upsert(app("/Applications/Calculator.app", "Calculator"))));
  EXPECT_TRUE(ask("calc")["apps"].results.empty());  // the snapshot is still the old one
  ASSERT_TRUE(rt_.block_on(cache_->refresh()));
  const auto rows = ask("calc")["apps"].results;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<domain::Application>(rows[0].item).display_name, "Calculator");
}

// Typed key by key, as the launcher does: each keystroke cancels the query
// before it while its file search still waits for its job (held here behind
// the reader connection, as a long search would be). That dropped wait is no
// failure; only the last query's answer counts.
TEST_F(SourcesOverRealStores, TypingKeyByKeyLogsNoFailedFileSearch) {
  domain::FilePaths files;
  for (int i = 0; i < 200; ++i)
    files.push_back("/home/u/p" + std::to_string(i) + "/quarterly report for the northern region.txt");
  ASSERT_TRUE(rt_.block_on(files_->replace_all(files)));
  const std::string typed = "quarterly report for the northern region";
  ASSERT_EQ(typed.size(), 40u);

  log::Capture capture;
  std::vector<domain::BatchReceiver> streams;
  {
    auto busy = db_->reader()->lock();
    std::optional<async::CancellationToken> previous;
    for (std::size_t n = 1; n <= typed.size(); ++n) {
      if (previous) previous->cancel();
      auto [token, receiver] = orchestrator_->query_filtered(domain::SearchQuery::create(typed.substr(0, n)), "files");
      // The file search has handed its job over and waits for it.
      ASSERT_TRUE(async::testing_support::eventually([&] { return token.waiter_count() == 1; }));
      previous = token;
      streams.push_back(std::move(receiver));
    }
  }
  // Each stream ends once its task has: then every overtaken search is back.
  std::vector<domain::ResultBatch> last;
  for (auto& stream : streams) {
    last.clear();
    while (auto batch = stream.recv_blocking()) last.push_back(std::move(*batch));
  }
  EXPECT_EQ(capture.find("file search failed").size(), 0u);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].results.size(), 10u);
}

}  // namespace
}  // namespace tarvell::search
