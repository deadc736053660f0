/*
 * Exercises the plugin key/value store on a real database file, mainly at the edges of its two
 * quotas. Stores are brought near a limit either by `fill_keys`, which writes rows straight into
 * the table, or by one large value set through the store; `expect_limit` then checks the refusal's
 * kind and exact text. Other cases cover wrongly typed rows, concurrent writers and an in-memory
 * database.
 */
#include "persistence/sqlite_plugin_state.h"

#include "persistence/store_fixture.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarvell::persistence {
namespace {

// The figures are spelled out rather than taken from the store's constants, so a changed quota or
// wording fails here.
constexpr const char* kKeyLimit = "tarvell.store: plugin key limit of 1024 keys reached";
constexpr const char* kSizeLimit = "tarvell.store: plugin value size limit of 8388608 bytes exceeded";

class PluginStateTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = std::make_shared<SqlitePluginState>(db());
  }
  // `n` keys k0..k(n-1) of plugin `p`, one byte each.
  void fill_keys(const std::string& p, int n) {
    // The insert goes round the quota check in `set`. The recursion starts with row 0 whatever `n`
    // is, so `n` must be at least 1.
    exec("WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i + 1 < " +
         std::to_string(n) + ") INSERT INTO plugin_state SELECT '" + p +
         "', 'k' || i, 'v', 0 FROM c");
  }
  void expect_limit(const std::expected<void, domain::DomainError>& r, const char* message) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_invalid_input());
    EXPECT_EQ(r.error().text(), message);
    EXPECT_EQ(r.error().message(), std::string("invalid input: ") + message);
  }
  std::shared_ptr<SqlitePluginState> store_;
};

TEST_F(PluginStateTest, GetSetRemove) {
  EXPECT_EQ(store_->get("p", "k").value(), std::nullopt);
  ASSERT_TRUE(store_->set("p", "k", "v1").has_value());
  EXPECT_EQ(store_->get("p", "k").value(), "v1");
  ASSERT_TRUE(store_->set("p", "k", "v2").has_value());
  EXPECT_EQ(store_->get("p", "k").value(), "v2");
  ASSERT_TRUE(store_->remove("p", "k").has_value());
  EXPECT_EQ(store_->get("p", "k").value(), std::nullopt);
  // Removing a key that is already gone is a success.
  EXPECT_TRUE(store_->remove("p", "k").has_value());
  EXPECT_TRUE(store_->remove("never", "k").has_value());
}

TEST_F(PluginStateTest, PluginsAreIndependent) {
  ASSERT_TRUE(store_->set("a", "k", "1").has_value());
  ASSERT_TRUE(store_->set("b", "k", "2").has_value());
  EXPECT_EQ(store_->get("a", "k").value(), "1");
  EXPECT_EQ(store_->get("b", "k").value(), "2");
  fill_keys("full", 1024);
  EXPECT_TRUE(store_->set("other", "new", "x").has_value());  // quotas are per plugin
}

TEST_F(PluginStateTest, KeyQuota) {
  fill_keys("p", 1023);
  ASSERT_TRUE(store_->set("p", "new1", "x").has_value());  // the 1024th key
  // The store now holds 1024 other keys, so one more is refused, while replacing `k5` below sees
  // only 1023 others.
  expect_limit(store_->set("p", "new2", "x"), kKeyLimit);
  EXPECT_EQ(store_->get("p", "new2").value(), std::nullopt);
  EXPECT_TRUE(store_->set("p", "k5", "replaced").has_value());  // existing keys stay writable
  EXPECT_EQ(store_->get("p", "k5").value(), "replaced");
  // The key limit is reported before the size limit.
  expect_limit(store_->set("p", "huge", std::string(9'000'000, 'x')), kKeyLimit);
}

TEST_F(PluginStateTest, ByteQuota) {
  constexpr std::size_t kMax = 8388608;
  ASSERT_TRUE(store_->set("p", "big", std::string(kMax - 8, 'x')).has_value());
  // 8388600 bytes are taken, so 9 more make 8388609, one over the limit.
  expect_limit(store_->set("p", "k", std::string(9, 'y')), kSizeLimit);
  EXPECT_EQ(store_->get("p", "k").value(), std::nullopt);
  ASSERT_TRUE(store_->set("p", "k", std::string(8, 'y')).has_value());  // exactly the quota
  // Replacing counts only the new value against the others.
  ASSERT_TRUE(store_->set("p", "k", std::string(8, 'z')).has_value());
  expect_limit(store_->set("p", "k", std::string(9, 'z')), kSizeLimit);
  EXPECT_EQ(store_->get("p", "k").value(), std::string(8, 'z'));
}

TEST_F(PluginStateTest, ReplacingAHundredByteValue) {
  constexpr std::size_t kMax = 8388608;
  ASSERT_TRUE(store_->set("p", "r", std::string(100, 'a')).has_value());
  ASSERT_TRUE(store_->set("p", "big", std::string(kMax - 100, 'x')).has_value());
  // `big` and the new value add up to exactly the quota; counting the old 100 bytes as well would
  // refuse this.
  EXPECT_TRUE(store_->set("p", "r", std::string(100, 'b')).has_value());
  expect_limit(store_->set("p", "r", std::string(101, 'b')), kSizeLimit);
}

TEST_F(PluginStateTest, ValueBytesAreUtf8Bytes) {
  constexpr std::size_t kMax = 8388608;
  ASSERT_TRUE(store_->set("p", "big", std::string(kMax - 6, 'x')).has_value());
  EXPECT_TRUE(store_->set("p", "u", "ééé").has_value());  // 3 characters, 6 bytes
  // `u` has to go first: its 6 bytes plus the larger `big` would be one byte over.
  ASSERT_TRUE(store_->remove("p", "u").has_value());
  ASSERT_TRUE(store_->set("p", "big", std::string(kMax - 5, 'x')).has_value());
  // 6 bytes on top of kMax - 5 is one too many; counted as 3 characters it would fit.
  expect_limit(store_->set("p", "u2", "ééé"), kSizeLimit);
}

TEST_F(PluginStateTest, WrongStoredTypeIsAStorageError) {
  exec("INSERT INTO plugin_state VALUES ('p', 'blob', x'00', 0)");
  auto r = store_->get("p", "blob");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_storage());
  // A blob in another key doesn't block writes, since `set` only measures the other values and
  // never reads them as text.
  EXPECT_TRUE(store_->set("p", "k", "fine").has_value());
}

TEST_F(PluginStateTest, ConcurrentSetsNeverPassTheQuotaTogether) {
  fill_keys("p", 1000);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Each thread writes its own keys, so each success adds a row. Of the 80 attempts only 24
        // fit above the 1000 rows already there, and the other 56 are refused.
        if (store_->set("p", "t" + std::to_string(t) + "-" + std::to_string(i), "v")) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 24);
  EXPECT_EQ(scalar("SELECT count(*) FROM plugin_state WHERE plugin = 'p'"), 1024);
}

TEST_F(PluginStateTest, InMemoryDatabase) {
  auto mem = Db::open_in_memory();
  ASSERT_TRUE(mem.has_value());
  SqlitePluginState store(*mem);
  ASSERT_TRUE(store.set("p", "k", "v").has_value());
  // The write goes through the writer and the read through the reader, so both must reach the same
  // in-memory database; separately opened ones would by default each be empty.
  EXPECT_EQ(store.get("p", "k").value(), "v");
}

}  // namespace
}  // namespace tarvell::persistence
