#pragma once
// Real services over a temp folder, as start-up builds them: the SQLite
// stores, the application scanner over copies of the test bundles, the
// indexing service, the application cache and the file indexer.
#include "indexing/file_indexer.h"
#include "indexing/platform/macos.h"
#include "indexing/service.h"
#include "persistence/pool.h"
#include "persistence/sqlite_app_repo.h"
#include "persistence/sqlite_file_index.h"
#include "search/app_cache.h"
#include "src/index_tasks.h"
#include "src/test_support.h"

namespace tarvell::shell::testing {

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto apps = tree_.dir("Applications");
    for (const char* app : {"BinApp.app", "XmlApp.app"})
      std::filesystem::copy(std::filesystem::path(TARVELL_INDEXING_TESTDATA) / "bundles" / app, apps / app,
                            std::filesystem::copy_options::recursive);
    auto db = persistence::Db::open(tree_.path("tarvell.db"));
    ASSERT_TRUE(db.has_value()) << db.error().message;
    db_ = std::make_unique<persistence::Db>(*db);
    auto scanner = std::make_shared<indexing::platform::MacOsScanner>(rt_.blocking_pool());
    scanner->set_roots({tree_.path("Applications")});
    repo_ = std::make_shared<persistence::SqliteApplicationRepository>(*db_, rt_.blocking_pool());
    service_ = std::make_shared<indexing::IndexingService>(scanner, repo_);
    cache_ = std::make_shared<search::AppCache>(repo_);
    IndexConfig files;
    files.roots = {tree_.dir("files")};
    files.extensions = {"txt"};
    files.ignore_dirs = {"node_modules"};
    indexer_ = std::make_shared<indexing::FileIndexer>(
        std::make_shared<persistence::SqliteFileIndex>(*db_, rt_.blocking_pool()), build_file_scanner(files),
        rt_.blocking_pool());
  }

  std::size_t cached_apps() {
    auto snap = rt_.block_on(cache_->get());
    return snap ? (*snap)->size() : 0;
  }

  // The `count` of the latest "file index: built", or -1 before one.
  static long last_built(const log::Capture& cap) {
    auto built = cap.find("file index: built");
    return built.empty() ? -1 : std::stol(field(built.back(), "count"));
  }

  TempTree tree_;
  async::Runtime& rt_ = test_runtime();
  std::unique_ptr<persistence::Db> db_;
  std::shared_ptr<persistence::SqliteApplicationRepository> repo_;
  std::shared_ptr<indexing::IndexingService> service_;
  std::shared_ptr<search::AppCache> cache_;
  std::shared_ptr<indexing::FileIndexer> indexer_;
};

}  // namespace tarvell::shell::testing
