/*
 * Tests the connection pair and the cancellable read. The first group covers the reader's write
 * protection, shared handles and the rollback done on locking. The second cancels a read at
 * different moments: before it starts, while it waits for the reader, and while its statement
 * runs. A cancelled read must give an empty list, whereas other errors must reach the caller.
 * Other threads are used where one side has to block, with futures and promises fixing the order
 * of events.
 */
#include "persistence/pool.h"

#include "persistence/test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace tarvell::persistence {
namespace {

using testing::TempDir;
using Rows = std::vector<std::int64_t>;

// A statement that runs for a long while unless interrupted.
constexpr const char* kLongQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 50000000) "
    "SELECT count(*) FROM c";

// Steps through 50,000,000 generated rows for a single count, so an interrupt shows up as an error
// of step(), not of prepare(). Run to the end, it returns a list of one number.
SqlResult<Rows> run_long(Connection& c) {
  auto s = c.prepare(kLongQuery);
  if (!s) return std::unexpected(s.error());
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  return Rows{s->int64(0).value()};
}

TEST(DbTest, ReaderRefusesWritesOnAFile) {
  TempDir dir;
  auto db = Db::open(dir.file("tarvell.db"));
  ASSERT_TRUE(db.has_value());
  const char* insert = "INSERT INTO usage(kind, key, launches) VALUES ('app', '1', 1)";
  {
    auto r = db->reader()->lock();
    // query_only makes SQLite reject the insert on the file's reader. The same insert succeeds
    // further down, since the in-memory reader is also the writer.
    auto res = r->exec(insert);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().primary, SQLITE_READONLY);
    EXPECT_EQ(res.error().message, "attempt to write a readonly database");
  }
  auto mem = Db::open_in_memory();
  ASSERT_TRUE(mem.has_value());
  auto r = mem->reader()->lock();
  EXPECT_TRUE(r->exec(insert).has_value());
}

TEST(DbTest, ReaderSeesCommittedWrites) {
  TempDir dir;
  auto db = Db::open(dir.file("tarvell.db"));
  ASSERT_TRUE(db.has_value());
  {
    auto w = db->writer()->lock();
    // Without an explicit BEGIN the insert commits by itself, so the separate reader connection
    // can see it.
    ASSERT_TRUE(w->exec("INSERT INTO usage(kind, key) VALUES ('app', '1')"));
  }
  auto r = db->reader()->lock();
  auto s = r->prepare("SELECT count(*) FROM usage");
  ASSERT_TRUE(s->step().value());
  EXPECT_EQ(s->int64(0).value(), 1);
  // Trigram tables work on the reader too (the shim is on every connection).
  auto f = r->prepare("SELECT count(*) FROM files_fts WHERE files_fts MATCH '\"abc\"'");
  ASSERT_TRUE(f.has_value()) << f.error().message;
  ASSERT_TRUE(f->step().value());
}

TEST(DbTest, ClonesShareConnections) {
  auto db = Db::open_in_memory();
  ASSERT_TRUE(db.has_value());
  Db clone = *db;
  // Compares the shared pointers, so equality means the very same connection and mutex.
  EXPECT_EQ(clone.writer(), db->writer());
  EXPECT_EQ(clone.reader(), db->reader());
}

TEST(DbTest, LockRollsBackATransactionLeftOpen) {
  auto db = Db::open_in_memory();
  ASSERT_TRUE(db.has_value());
  {
    auto w = db->writer()->lock();
    ASSERT_TRUE(w->exec("BEGIN DEFERRED; INSERT INTO usage(kind, key) VALUES ('app', '1')"));
    ASSERT_TRUE(w->in_transaction());
  }  // a holder that failed midway and never finished its transaction
  auto w = db->writer()->lock();
  // The second lock() did the rollback: the first holder released the mutex with its transaction
  // still open.
  EXPECT_FALSE(w->in_transaction());
  auto s = w->prepare("SELECT count(*) FROM usage");
  ASSERT_TRUE(s->step().value());
  EXPECT_EQ(s->int64(0).value(), 0);
}

// A cancellable read on a thread of its own: whether it ran, and its result.
std::future<std::pair<bool, SqlResult<Rows>>> read_in_background(const Db& db, const async::CancellationToken& token) {
  // The token is captured by value and still sees a later cancel() by the caller, as copies share
  // their state. `db` is captured by reference and must outlive the task.
  return std::async(std::launch::async, [&db, token] {
    bool called = false;
    auto r = db.with_read_cancellable(token, [&](Connection&) -> SqlResult<Rows> {
      called = true;
      return Rows{1};
    });
    return std::make_pair(called, r);
  });
}

TEST(CancellableReadTest, AlreadyCancelledNeverLocksTheReader) {
  auto db = Db::open_in_memory();
  ASSERT_TRUE(db.has_value());
  async::CancellationToken token;
  token.cancel();
  auto held = db->reader()->lock();  // a read that locked would wait forever
  auto fut = read_in_background(*db, token);
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto [called, r] = fut.get();
  EXPECT_FALSE(called);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

// A search waiting for the reader behind a long holder leaves as soon as the
// next keystroke cancels it, and never runs; the holder is not disturbed.
TEST(CancellableReadTest, CancelledWhileWaitingForTheReaderLeavesAtOnce) {
  auto db = Db::open_in_memory();
  ASSERT_TRUE(db.has_value());
  async::CancellationToken token;
  std::optional<GuardedConnection::Lock> held = db->reader()->lock();
  auto fut = read_in_background(*db, token);
  // 50 ms spans about ten polls of 5 ms, so the wait is seen to go on while the token is not
  // cancelled.
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);  // still waiting
  token.cancel();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto [called, r] = fut.get();
  EXPECT_FALSE(called);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  // Must come before the next lock(): the assignment below would call lock() while the old Lock
  // still held the mutex, and this thread would wait for itself.
  held.reset();
  // Not cancelled, it waits for the holder and then reads.
  async::CancellationToken live;
  held = db->reader()->lock();
  auto later = std::async(std::launch::async, [&] {
    return db->with_read_cancellable(live, [](Connection&) -> SqlResult<Rows> { return Rows{7}; });
  });
  EXPECT_EQ(later.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Lets the waiting read proceed; get() before this would never return.
  held.reset();
  auto got = later.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Rows{7});
}

TEST(CancellableReadTest, CancelledDuringTheReadGivesEmpty) {
  TempDir dir;
  auto db = Db::open(dir.file("tarvell.db"));
  ASSERT_TRUE(db.has_value());
  async::CancellationToken token;
  auto r = db->with_read_cancellable(token, [&](Connection& c) {
    // Both checks before the read have passed by now, so only the progress handler can notice the
    // cancel. It stops the statement, and the resulting SQLITE_INTERRUPT is turned into an empty
    // list.
    token.cancel();  // as if the next query started while this one runs
    return run_long(c);
  });
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->empty());
  // The handler is gone afterwards: the reader runs statements normally.
  auto c = db->reader()->lock();
  // 10,000 rows take well over the 1000 instructions between handler calls, so a handler left
  // behind with the cancelled token would interrupt this statement.
  auto s = c->prepare("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000) "
                      "SELECT count(*) FROM c");
  ASSERT_TRUE(s->step().has_value());
  EXPECT_EQ(s->int64(0).value(), 10000);
}

TEST(CancellableReadTest, CancelledFromAnotherThread) {
  TempDir dir;
  auto db = Db::open(dir.file("tarvell.db"));
  ASSERT_TRUE(db.has_value());
  async::CancellationToken token;
  std::promise<void> started;
  std::thread canceller([&] {
    started.get_future().wait();
    token.cancel();
  });
  auto r = db->with_read_cancellable(token, [&](Connection& c) {
    // Signalled from inside the read, so the cancel can't arrive before the connection is locked
    // and the handler installed.
    started.set_value();
    return run_long(c);
  });
  // Joined before the assertions, because a failing ASSERT returns from the test and destroying a
  // joinable thread ends the program.
  canceller.join();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Either the statement was interrupted (empty) or it finished first.
  EXPECT_LE(r->size(), 1u);
}

TEST(CancellableReadTest, InterruptWithoutCancelIsAnError) {
  auto db = Db::open_in_memory();
  ASSERT_TRUE(db.has_value());
  async::CancellationToken token;
  auto r = db->with_read_cancellable(token, [&](Connection& c) -> SqlResult<Rows> {
    // Interrupts its own connection from inside the running statement.
    sqlite3_create_function(
        c.raw(), "interrupt_now", 0, SQLITE_UTF8, nullptr,
        [](sqlite3_context* ctx, int, sqlite3_value**) {
          // Raises the same error code as a cancel while the token stays untouched.
          // with_read_cancellable() needs both to return an empty list, so the error must come
          // through here.
          sqlite3_interrupt(sqlite3_context_db_handle(ctx));
          sqlite3_result_int(ctx, 1);
        },
        nullptr, nullptr);
    auto s = c.prepare(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 50000000) "
        "SELECT count(*) FROM c WHERE interrupt_now()");
    if (!s) return std::unexpected(s.error());
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    return Rows{s->int64(0).value()};
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().primary, SQLITE_INTERRUPT);
}

TEST(CancellableReadTest, ReadErrorsPassThrough) {
  auto db = Db::open_in_memory();
  async::CancellationToken token;
  auto r = db->with_read_cancellable(token, [](Connection& c) -> SqlResult<Rows> {
    auto s = c.prepare("SELECT * FROM nope");
    // The missing table is found while compiling the statement, so the read fails with an ordinary
    // error, which is passed on unchanged.
    if (!s) return std::unexpected(s.error());
    return Rows{};
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "no such table: nope");
}

}  // namespace
}  // namespace tarvell::persistence
