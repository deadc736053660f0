#pragma once
// A real database file in a temporary folder and a runtime to await the
// store operations on.
#include "async/runtime.h"
#include "async/test_support.h"
#include "persistence/pool.h"
#include "persistence/test_util.h"

#include <gtest/gtest.h>

#include <memory>

namespace tarvell::persistence::testing {

// The program's runtime: a blocking job's completion may still be letting go
// of its executor on a pool thread right after the awaiting test has its result.
inline async::Runtime& test_runtime() { return async::testing_support::program_runtime(); }

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Db::open(dir_.file("tarvell.db"));
    ASSERT_TRUE(db.has_value()) << db.error().message;
    db_ = std::make_unique<Db>(std::move(*db));
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return rt_.block_on(std::move(op));
  }

  // Runs `sql` on the writer.
  void exec(const std::string& sql) {
    auto w = db_->writer()->lock();
    auto r = w->exec(sql.c_str());
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
  }

  std::int64_t scalar(const std::string& sql) {
    auto w = db_->writer()->lock();
    auto s = w->prepare(sql);
    EXPECT_TRUE(s.has_value()) << s.error().message;
    EXPECT_TRUE(s->step().value());
    return s->int64(0).value();
  }

  const Db& db() const { return *db_; }
  const std::shared_ptr<async::BlockingPool>& pool() const { return rt_.blocking_pool(); }

  TempDir dir_;
  async::Runtime& rt_ = test_runtime();
  std::unique_ptr<Db> db_;
};

// The message of a Storage error's SQLite cause, or "" when it has none.
inline std::string sqlite_message(const domain::DomainError& e) {
  if (!e.is_storage() || e.cause() == nullptr) return "";
  const auto* s = std::get_if<domain::SqliteError>(e.cause());
  return s != nullptr ? s->message : "";
}

}  // namespace tarvell::persistence::testing
