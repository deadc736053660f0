/*
 * Drives run_job() down two failure paths: a job that returns a SQLite error and a job that
 * throws. Both must reach the caller as a storage error, told apart by the cause it carries,
 * SqliteError or JoinFailure. The second test then records and reads usage through a store, which
 * shows that the writer connection survived the exception.
 */
#include "persistence/job.h"

#include "persistence/sqlite_frecency.h"
#include "persistence/store_fixture.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tarvell::persistence {
namespace {

using testing::StoreTest;

TEST_F(StoreTest, SqliteErrorsBecomeStorage) {
  auto job = [db = db()]() -> SqlResult<int> {
    auto conn = db.reader()->lock();
    auto s = conn->prepare("SELECT * FROM missing");
    if (!s) return std::unexpected(s.error());
    return 1;
  };
  auto r = run(run_job(pool(), std::move(job)));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_storage());
  EXPECT_EQ(r.error().message(), "storage error: no such table: missing");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(std::get<domain::SqliteError>(*r.error().cause()).primary, SQLITE_ERROR);
}

TEST_F(StoreTest, AFailingJobIsStorageAndTheConnectionStaysUsable) {
  auto job = [db = db()]() -> SqlResult<void> {
    auto conn = db.writer()->lock();
    auto tx = Transaction::begin(*conn);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = conn->exec("INSERT INTO usage(kind, key) VALUES ('app', 'half')"); !r) return r;
    // Unwinding destroys `tx` before `conn`, as locals go in reverse order, so the insert is
    // rolled back while this job still holds the connection's mutex.
    throw std::runtime_error("job failed midway");
  };
  auto r = run(run_job(pool(), std::move(job)));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_storage());
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(std::get<domain::JoinFailure>(*r.error().cause()).what, "job failed midway");
  EXPECT_EQ(r.error().message(), "storage error: job failed midway");
  // The next operation on the same connection works, and nothing half-written stayed.
  SqliteFrecencyStore store(db(), pool());
  ASSERT_TRUE(run(store.record(domain::UsageKind::App, "next")).has_value());
  auto top = run(store.top(std::nullopt, 10));
  ASSERT_TRUE(top.has_value());
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ(top->at(0).key, "next");
}

}  // namespace
}  // namespace tarvell::persistence
