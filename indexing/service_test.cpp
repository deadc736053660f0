/*
 * Runs the reindex against a scanner and a repository held in memory, so each outcome can be set
 * up by filling a vector or raising a flag. The fixture wires both fakes into the service and
 * blocks on the runtime until the coroutine has finished. The tests then compare the returned
 * counts with what the repository holds, and some also look at the captured log. Fake state lasts
 * for a whole test, so a test that runs several reindexes has to clear each failure flag before
 * the next step.
 */
#include "indexing/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "async/runtime.h"
#include "base/log.h"

namespace tarvell::indexing {
namespace {

using domain::Application;
using domain::DomainError;

// The tests rely on equal paths giving equal ids and different paths giving different ones: that
// is how a stored application is matched with a scanned one built by another call.
Application app(std::string path) { return Application::create(path, path, std::nullopt, std::nullopt, std::nullopt); }

class FakeScanner : public domain::ApplicationScanner {
 public:
  asio::awaitable<std::expected<std::vector<Application>, DomainError>> scan() override {
    if (fail) co_return std::unexpected(DomainError::storage(domain::JoinFailure{"boom"}));
    co_return apps;
  }
  std::vector<Application> apps;
  bool fail = false;
};

// The repository port, in memory, in insertion order.
class FakeRepo : public domain::ApplicationRepository {
 public:
  asio::awaitable<std::expected<void, DomainError>> upsert(Application a) override {
    put(a);
    co_return std::expected<void, DomainError>{};
  }
  // The call is counted even when it fails, and the failure comes before the first write, so a
  // refused batch leaves the store as it was.
  asio::awaitable<std::expected<void, DomainError>> upsert_all(std::vector<Application> apps) override {
    ++upsert_all_calls;
    if (fail_upsert) co_return std::unexpected(DomainError::invalid_input("full"));
    for (auto& a : apps) put(a);
    co_return std::expected<void, DomainError>{};
  }
  asio::awaitable<std::expected<void, DomainError>> remove(domain::AppId id) override {
    // The limit is compared with the deletes done so far, so it counts from zero: 1 lets one
    // delete through and refuses the second. A refused call isn't counted, so later calls are
    // refused too until the limit is reset.
    if (fail_remove_at && removes == *fail_remove_at) co_return std::unexpected(DomainError::invalid_input("locked"));
    ++removes;
    stored.erase(std::remove_if(stored.begin(), stored.end(), [&](const auto& a) { return a.id == id; }), stored.end());
    co_return std::expected<void, DomainError>{};
  }
  asio::awaitable<std::expected<std::vector<Application>, DomainError>> all() override {
    if (fail_all) co_return std::unexpected(DomainError::invalid_input("unreadable"));
    co_return stored;
  }
  // Replaces the entry with the same id in place or appends a new one, so writing an application
  // twice doesn't store it twice.
  void put(const Application& a) {
    auto it = std::find_if(stored.begin(), stored.end(), [&](const auto& s) { return s.id == a.id; });
    if (it != stored.end()) *it = a; else stored.push_back(a);
  }
  // Sorted, so that expectations don't depend on the order of the writes.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& a : stored) out.push_back(a.path.string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<Application> stored;
  int upsert_all_calls = 0;
  int removes = 0;
  std::optional<int> fail_remove_at;
  bool fail_upsert = false, fail_all = false;
};

class ServiceTest : public ::testing::Test {
 protected:
  std::expected<ReindexCounts, DomainError> reindex() { return rt.block_on(service.reindex()); }
  async::Runtime rt{2};
  std::shared_ptr<FakeScanner> scanner = std::make_shared<FakeScanner>();
  std::shared_ptr<FakeRepo> repo = std::make_shared<FakeRepo>();
  // Declared last because it is built from the two fakes above it.
  IndexingService service{scanner, repo};
};

TEST_F(ServiceTest, FirstRunWritesEverything) {
  scanner->apps = {app("/A.app"), app("/B.app")};
  auto r = reindex();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (ReindexCounts{2, 0}));
  EXPECT_EQ(repo->paths(), (std::vector<std::string>{"/A.app", "/B.app"}));
}

TEST_F(ServiceTest, RemovedAndMovedApplicationsLeave) {
  repo->stored = {app("/A.app"), app("/B.app"), app("/Old/C.app")};
  scanner->apps = {app("/A.app"), app("/New/C.app")};
  auto r = reindex();
  ASSERT_TRUE(r);
  // A and the new C are written. B and the C under its old path go, because a move looks like one
  // new application and one missing one.
  EXPECT_EQ(*r, (ReindexCounts{2, 2}));
  EXPECT_EQ(repo->paths(), (std::vector<std::string>{"/A.app", "/New/C.app"}));
}

TEST_F(ServiceTest, EmptyScanNeverEmptiesAFilledStore) {
  repo->stored = {app("/A.app"), app("/B.app")};
  log::Capture cap;
  auto r = reindex();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (ReindexCounts{0, 0}));
  EXPECT_EQ(repo->stored.size(), 2u);
  // The guard has to act before the write as well as before the deletes: not even an empty batch
  // reaches the repository.
  EXPECT_EQ(repo->upsert_all_calls, 0);
  auto w = cap.find("application scan found nothing; keeping the existing index");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].target, "tarvell_indexing::service");
  EXPECT_EQ(w[0].field("kept")->value, "2");
}

TEST_F(ServiceTest, EmptyScanOfAnEmptyStoreStillWrites) {
  log::Capture cap;
  auto r = reindex();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (ReindexCounts{0, 0}));
  // With nothing stored there is nothing to protect, so the empty batch is written as usual and no
  // warning is logged.
  EXPECT_EQ(repo->upsert_all_calls, 1);
  EXPECT_TRUE(cap.events().empty());
}

TEST_F(ServiceTest, ErrorsEndTheReindex) {
  repo->stored = {app("/A.app"), app("/B.app"), app("/C.app")};
  scanner->fail = true;
  auto r = reindex();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "storage error: boom");
  scanner->fail = false;

  scanner->apps = {app("/D.app")};
  repo->fail_all = true;
  EXPECT_EQ(reindex().error().message(), "invalid input: unreadable");
  repo->fail_all = false;

  repo->fail_upsert = true;
  EXPECT_EQ(reindex().error().message(), "invalid input: full");
  // The write comes before the deletes, so when it fails the old entries are all still there.
  EXPECT_EQ(repo->stored.size(), 3u);  // nothing deleted
  repo->fail_upsert = false;

  repo->fail_remove_at = 1;  // the second delete fails
  EXPECT_EQ(reindex().error().message(), "invalid input: locked");
  // D was written first, then A was deleted and the delete of B was refused. What was done before
  // the error stays done.
  EXPECT_EQ(repo->paths(), (std::vector<std::string>{"/B.app", "/C.app", "/D.app"}));
  repo->fail_remove_at.reset();
  auto r2 = reindex();
  ASSERT_TRUE(r2);
  // Running again finishes the job: D is written once more, and the leftover B and C are removed.
  EXPECT_EQ(*r2, (ReindexCounts{1, 2}));
}

}  // namespace
}  // namespace tarvell::indexing
