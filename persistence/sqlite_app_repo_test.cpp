/*
 * Runs the repository against a real database from the shared fixture and checks both what it
 * returns and what the table holds. Each test drives the awaitable methods through run(), then
 * reads back with all() or with direct SQL through scalar() and exec(). Together they cover the
 * round trip, skipped writes, optional and badly encoded values, rollback of a batch, and the
 * split between reader and writer.
 */
#include "persistence/sqlite_app_repo.h"

#include "persistence/store_fixture.h"

#include <gtest/gtest.h>

namespace tarvell::persistence {
namespace {

using domain::Application;

class AppRepoTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    repo_ = std::make_shared<SqliteApplicationRepository>(db(), pool());
  }
  // A failed read is reported but yields an empty list, so the calling test goes on to its own
  // checks.
  std::vector<Application> all() {
    auto r = run(repo_->all());
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(std::vector<Application>{});
  }
  std::shared_ptr<SqliteApplicationRepository> repo_;
};

// The raw name carries a zero-width space, a bell character and a trailing space, which
// Application::create must strip to "Safari".
Application safari(std::optional<std::string> version = "17.1") {
  return Application::create("/Applications/Safari.app", "\u200BSafari\a ", "com.apple.Safari",
                              std::filesystem::path("/cache/icons/1.png"), std::move(version));
}

TEST_F(AppRepoTest, UpsertThenAllGivesTheSameApplication) {
  const Application app = safari();
  ASSERT_TRUE(run(repo_->upsert(app)).has_value());
  auto apps = all();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0], app);
  EXPECT_EQ(apps[0].display_name, "Safari");
  EXPECT_EQ(scalar("SELECT id FROM applications"), app.id.as_i64());
}

TEST_F(AppRepoTest, UnchangedUpsertWritesNothing) {
  ASSERT_TRUE(run(repo_->upsert(safari())).has_value());
  // Plants a recognisable old time: any real update would set the current Unix time, far above 5.
  // The identical upsert must leave the 5, and the one with version 18.0 must replace it.
  exec("UPDATE applications SET updated_at = 5");
  ASSERT_TRUE(run(repo_->upsert(safari())).has_value());
  EXPECT_EQ(scalar("SELECT updated_at FROM applications"), 5);
  ASSERT_TRUE(run(repo_->upsert(safari("18.0"))).has_value());
  EXPECT_GT(scalar("SELECT updated_at FROM applications"), 5);
  auto apps = all();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].version, "18.0");
  EXPECT_EQ(apps[0].id, safari().id);
}

TEST_F(AppRepoTest, OptionalColumnsReadBack) {
  // Covers an empty bundle id, an empty icon path and a missing version in one row.
  Application bare = Application::create("/Applications/Bare.app", "Bare", std::string(""),
                                         std::filesystem::path(""), std::nullopt);
  ASSERT_TRUE(run(repo_->upsert(bare)).has_value());
  // Yields 1 only if both empty strings were stored as text and the version as NULL, which shows
  // that the empty bundle id is dropped on reading, not on writing.
  EXPECT_EQ(scalar("SELECT bundle_id IS NOT NULL AND icon_path IS NOT NULL AND version IS NULL "
                   "FROM applications"),
            1);
  auto apps = all();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].bundle_id, std::nullopt);  // an empty bundle id reads back as none
  EXPECT_EQ(apps[0].icon_path, std::filesystem::path(""));
  EXPECT_EQ(apps[0].version, std::nullopt);
}

TEST_F(AppRepoTest, InvalidUtf8PathIsStoredLossily) {
  // The byte FF cannot occur in UTF-8. It is stored as EF BF BD, the replacement character U+FFFD,
  // so the path read back differs from the one passed in.
  Application app = Application::create(std::filesystem::path("/Applications/B\xFFzz.app"), "Bzz",
                                        std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(run(repo_->upsert(app)).has_value());
  auto apps = all();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].path, std::filesystem::path("/Applications/B\xEF\xBF\xBDzz.app"));
  EXPECT_EQ(apps[0].id, app.id);  // the id is hashed after the same replacement
}

TEST_F(AppRepoTest, RemoveAndEmptyBatches) {
  ASSERT_TRUE(run(repo_->remove(domain::AppId{42})).has_value());
  ASSERT_TRUE(run(repo_->upsert_all({})).has_value());
  EXPECT_TRUE(all().empty());
  ASSERT_TRUE(run(repo_->upsert(safari())).has_value());
  // The id comes from a newly built application, so this also relies on the same path giving the
  // same id.
  ASSERT_TRUE(run(repo_->remove(safari().id)).has_value());
  EXPECT_TRUE(all().empty());
}

TEST_F(AppRepoTest, FailingBatchStoresNothing) {
  Application a = Application::create("/A.app", "A", std::nullopt, std::nullopt, std::nullopt);
  Application b = Application::create("/B.app", "B", std::nullopt, std::nullopt, std::nullopt);
  Application clash = Application::create("/C.app", "C", std::nullopt, std::nullopt, std::nullopt);
  clash.id = a.id;  // a second path with the same id breaks the primary key
  // The first two inserts succeed before the third fails, so the empty list below proves that they
  // were rolled back.
  auto r = run(repo_->upsert_all({a, b, clash}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_storage());
  EXPECT_NE(r.error().message().find("storage error: UNIQUE constraint failed"), std::string::npos)
      << r.error().message();
  EXPECT_TRUE(all().empty());
  // The writer is usable afterwards.
  ASSERT_TRUE(run(repo_->upsert_all({a, b})).has_value());
  EXPECT_EQ(all().size(), 2u);
}

TEST_F(AppRepoTest, UnreadableRowFailsTheWholeList) {
  ASSERT_TRUE(run(repo_->upsert(safari())).has_value());
  // x'00ff' is a blob, which SQLite keeps as a blob even in a text column, so the strict read of
  // `path` fails although the other row is fine.
  exec("INSERT INTO applications(id, path, display_name) VALUES (7, x'00ff', 'Blob')");
  auto r = run(repo_->all());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_storage());
}

TEST_F(AppRepoTest, AllRunsOnTheReaderWhileTheWriterIsHeld) {
  ASSERT_TRUE(run(repo_->upsert(safari())).has_value());
  // Held to the end of the test. If all() needed the writer, its job would wait for this lock
  // while the test waits for the job.
  auto held = db().writer()->lock();
  EXPECT_EQ(all().size(), 1u);
}

}  // namespace
}  // namespace tarvell::persistence
