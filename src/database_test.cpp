/*
 * Drives the open, classify and move-aside paths with real SQLite files in temporary folders.
 * Failures are provoked for real: a folder at the path, a lock held by a raw sqlite3 connection,
 * random bytes, a schema version that is not a number. The clock is passed in, so the number in
 * each ".corrupt-" name is known beforehand. Tests then compare folder listings, file contents and
 * captured log lines to show that the three files moved together or stayed together.
 */
#include "src/database.h"

#include <sqlite3.h>

#include <random>

#include "src/test_support.h"

namespace tarvell::shell::database {
namespace {

using testing::TempTree;
using Sys = std::chrono::system_clock;

constexpr std::uint64_t kNow = 1767225600;
Clock fixed_clock(std::int64_t seconds) {
  return [seconds] { return Sys::time_point(std::chrono::seconds(seconds)); };
}

std::string random_bytes(std::size_t n) {
  // The fixed seed makes equal lengths give equal bytes, so a test can compare a moved file with a
  // second call and need not keep a copy.
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A shared connection is what tells an in-memory handle from a file-backed one in these tests.
bool in_memory(const persistence::Db& db) { return db.shared_connection(); }

// Uses EXPECT because the ASSERT macros need a function returning void. A value that cannot be
// read comes back as -1, which no count or version here equals.
std::int64_t scalar(const persistence::Db& db, const char* sql) {
  auto conn = db.writer()->lock();
  auto st = conn->prepare(sql);
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(st->step().value_or(false));
  return st->int64(0).value_or(-1);
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted to compare with literal lists. '-'
  // sorts before '.', which puts tarvell.db-shm.corrupt-42 ahead of tarvell.db.corrupt-42.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DatabaseTest, ClassifiesByPrimaryCode) {
  struct Row {
    int primary;
    int extended;
    OpenFailure want;
  };
  // The extended codes are there to show that they do not sway the result. The short read row puts
  // an extended code in the primary field, which passes only because classify masks it down to the
  // low byte.
  const Row rows[] = {
      {SQLITE_PERM, SQLITE_PERM, OpenFailure::Passing},
      {SQLITE_BUSY, SQLITE_BUSY_SNAPSHOT, OpenFailure::Passing},
      {SQLITE_LOCKED, SQLITE_LOCKED, OpenFailure::Passing},
      {SQLITE_NOMEM, SQLITE_NOMEM, OpenFailure::Passing},
      {SQLITE_READONLY, SQLITE_READONLY_DBMOVED, OpenFailure::Passing},
      {SQLITE_IOERR, SQLITE_IOERR_READ, OpenFailure::Passing},
      {SQLITE_IOERR_SHORT_READ, SQLITE_IOERR_SHORT_READ, OpenFailure::Passing},  // extended in the primary slot
      {SQLITE_FULL, SQLITE_FULL, OpenFailure::Passing},
      {SQLITE_CANTOPEN, SQLITE_CANTOPEN_ISDIR, OpenFailure::Passing},
      {SQLITE_ERROR, SQLITE_ERROR, OpenFailure::Damage},
      {SQLITE_CORRUPT, SQLITE_CORRUPT_INDEX, OpenFailure::Damage},
      {SQLITE_NOTADB, SQLITE_NOTADB, OpenFailure::Damage},
      {0, 0, OpenFailure::Damage},  // no code at all
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.extended);
    EXPECT_EQ(classify(persistence::SqliteError{row.primary, row.extended, "x"}), row.want);
  }
  EXPECT_EQ(corrupt_seconds(Sys::time_point(std::chrono::seconds(-5))), 0u);
  // The time is cut to whole seconds, not rounded: 999 ms past kNow is still kNow.
  EXPECT_EQ(corrupt_seconds(Sys::time_point(std::chrono::milliseconds(kNow * 1000 + 999))), kNow);
}

TEST(DatabaseTest, PassingFailuresRunInMemoryAndMoveNothing) {
  TempTree t;
  {  // A folder at the database's path: SQLITE_CANTOPEN.
    t.dir("cantopen/tarvell.db");
    log::Capture cap;
    auto db = open_state_db(t.path("cantopen/tarvell.db"), fixed_clock(kNow));
    ASSERT_TRUE(db.has_value());
    EXPECT_TRUE(in_memory(*db));
    // The fallback has the full schema, so the query finds an empty table where a bare database
    // would give an error.
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM applications"), 0);
    EXPECT_EQ(cap.find("tarvell.db cannot be opened right now — leaving it alone and running without saved state").size(),
              1u);
    EXPECT_EQ(names_in(t.path("cantopen")), std::vector<std::string>{"tarvell.db"});
  }
  {  // Another connection holds an exclusive lock: SQLITE_BUSY after the busy timeout.
    const auto path = t.path("busy/tarvell.db");
    std::filesystem::create_directories(path.parent_path());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // The transaction is left open on purpose: its exclusive lock lasts until the connection
    // closes, so the open below finds the file locked.
    ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    log::Capture cap;
    auto db = open_state_db(path, fixed_clock(kNow));
    // Closed before the first ASSERT, so a failing check cannot leave the connection open. Closing
    // also rolls the insert back.
    sqlite3_close(other);
    ASSERT_TRUE(db.has_value());
    EXPECT_TRUE(in_memory(*db));
    auto lines = cap.find("tarvell.db cannot be opened right now — leaving it alone and running without saved state");
    ASSERT_EQ(lines.size(), 1u);
    // SQLite's text for SQLITE_BUSY is "database is locked"; only the one word is compared.
    EXPECT_NE(testing::field(lines[0], "error").find("locked"), std::string::npos) << testing::field(lines[0], "error");
    // Only the tag is looked for, as SQLite may have files of its own beside the database.
    for (const auto& name : names_in(path.parent_path())) EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << name;
  }
}

TEST(DatabaseTest, DamagedDatabaseMovesWithItsCompanionsUnderOneNumber) {
  TempTree t;
  const auto path = t.path("tarvell.db");
  {  // Random bytes: SQLITE_NOTADB. SQLite drops the companions of a file it
     // cannot read when the failed connection closes, so only the file moves.
    t.file("tarvell.db", random_bytes(8192));
    log::Capture cap;
    auto db = open_state_db(path, fixed_clock(kNow));
    ASSERT_TRUE(db.has_value());
    EXPECT_FALSE(in_memory(*db));
    // Compared with a new in-memory database and not with a fixed number, so a new schema version
    // does not break the test.
    EXPECT_EQ(scalar(*db, "SELECT max(version) FROM schema_version"),
              scalar(*persistence::Db::open_in_memory(), "SELECT max(version) FROM schema_version"));
    const std::string n = std::to_string(kNow);
    // EXPECT_TRUE with == keeps a failure from printing 8192 bytes of binary.
    EXPECT_TRUE(testing::slurp(t.path("tarvell.db.corrupt-" + n)) == random_bytes(8192));
    EXPECT_TRUE(cap.contains("could not open tarvell.db — renaming it to *.corrupt-" + n + " and starting fresh"));
    EXPECT_FALSE(cap.contains("could not move corrupt db file aside"));
  }
  {  // A readable file whose schema version is not a number, kept open by
     // another connection in WAL mode: all three files move, one number.
    TempTree u;
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(u.path("tarvell.db").c_str(), &other), SQLITE_OK);
    // With automatic checkpoints off, the commits stay in the log. The connection must stay open
    // as well, since the last one to close would checkpoint and delete -wal and -shm, leaving only
    // one file to move.
    ASSERT_EQ(sqlite3_exec(other,
                           "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                           "CREATE TABLE schema_version(version); INSERT INTO schema_version VALUES ('x');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    log::Capture cap;
    auto db = open_state_db(u.path("tarvell.db"), fixed_clock(kNow + 1));
    // Closed only after open_state_db has returned, so all three files existed during the move. A
    // rename does not disturb the descriptors this connection has open.
    sqlite3_close(other);
    ASSERT_TRUE(db.has_value());
    EXPECT_FALSE(in_memory(*db));
    const std::string n = std::to_string(kNow + 1);
    for (const char* s : {"tarvell.db", "tarvell.db-wal", "tarvell.db-shm"})
      EXPECT_TRUE(std::filesystem::exists(u.path(std::string(s) + ".corrupt-" + n))) << s;
    EXPECT_TRUE(cap.contains("could not open tarvell.db — renaming it to *.corrupt-" + n + " and starting fresh"));
  }

  // Only the database: one file moves, and a clock before 1970 gives 0.
  TempTree u;
  u.file("tarvell.db", random_bytes(4096));
  log::Capture cap2;
  ASSERT_TRUE(open_state_db(u.path("tarvell.db"), fixed_clock(-100)).has_value());
  EXPECT_TRUE(std::filesystem::exists(u.path("tarvell.db.corrupt-0")));
  EXPECT_FALSE(cap2.contains("could not move corrupt db file aside"));
  // No other name may carry the tag, which shows that no companion was moved or made up.
  for (const auto& name : names_in(u.root())) EXPECT_FALSE(name.ends_with(".corrupt-0") && name != "tarvell.db.corrupt-0");
}

TEST(DatabaseTest, CommitsStillInTheLogSurviveTheMoveAndTheWayBack) {
  TempTree t;
  const auto live = t.path("live/tarvell.db");
  std::filesystem::create_directories(live.parent_path());
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(live.c_str(), &conn), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(conn,
                         "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(x);"
                         "INSERT INTO t VALUES (1), (2), (3);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Copied while the connection is open, the rows exist only in the log.
  const auto data = t.dir("data");
  // The copies look like what a crash leaves behind: a database with a filled log and no
  // connection that could checkpoint it.
  for (const char* s : {"", "-wal", "-shm"})
    std::filesystem::copy_file(live.string() + s, data / (std::string("tarvell.db") + s));
  // This close may merge the log into the live database, but the copies are already taken.
  sqlite3_close(conn);
  // A precondition of the test: with an empty log, the sum at the end would prove nothing about
  // keeping it.
  ASSERT_GT(std::filesystem::file_size(data / "tarvell.db-wal"), 0u);

  // Works on the copies, which no connection has open.
  ASSERT_TRUE(move_aside(data / "tarvell.db", 42).has_value());
  EXPECT_EQ(names_in(data), (std::vector<std::string>{"tarvell.db-shm.corrupt-42", "tarvell.db-wal.corrupt-42",
                                                       "tarvell.db.corrupt-42"}));
  // Puts the old names back by hand, as a user rescuing the data would. SQLite finds the log by
  // the database's name plus -wal, so the names have to match again.
  for (const char* s : {"", "-wal", "-shm"})
    std::filesystem::rename(data / (std::string("tarvell.db") + s + ".corrupt-42"),
                            data / (std::string("tarvell.db") + s));
  sqlite3* back = nullptr;
  ASSERT_EQ(sqlite3_open((data / "tarvell.db").c_str(), &back), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(back, "SELECT sum(x) FROM t", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // 1 + 2 + 3. The table itself was also created in the log, so without the log the prepare above
  // would already have failed.
  EXPECT_EQ(sqlite3_column_int(st, 0), 6);
  // The statement goes first: sqlite3_close refuses with SQLITE_BUSY while one is still open.
  sqlite3_finalize(st);
  sqlite3_close(back);
}

TEST(DatabaseTest, CompanionThatCannotMoveKeepsAllThreeInPlace) {
  TempTree t;
  t.file("tarvell.db", "damaged");
  t.file("tarvell.db-wal", "log with commits");
  t.file("tarvell.db-shm", "shm");
  // Blocks the second rename. tarvell.db moves to .corrupt-7, the log then meets this file and
  // fails with EEXIST, the database is renamed back, and -shm is never tried.
  t.file("tarvell.db-wal.corrupt-7", "an older copy from this very second");
  log::Capture cap;
  auto moved = move_aside(t.path("tarvell.db"), 7);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), "File exists");
  EXPECT_EQ(names_in(t.root()),
            (std::vector<std::string>{"tarvell.db", "tarvell.db-shm", "tarvell.db-wal", "tarvell.db-wal.corrupt-7"}));
  // The listing alone would not notice swapped or overwritten files, so the contents are compared
  // too.
  EXPECT_EQ(testing::slurp(t.path("tarvell.db")), "damaged");
  EXPECT_EQ(testing::slurp(t.path("tarvell.db-wal")), "log with commits");
  EXPECT_EQ(testing::slurp(t.path("tarvell.db-wal.corrupt-7")), "an older copy from this very second");
  auto warned = cap.find("could not move corrupt db file aside");
  // One warning only: a second under this message would mean that the loop went on after the
  // failure.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(testing::field(warned[0], "path"), t.path("tarvell.db-wal").string());

  // The database itself cannot move: nothing moves, nothing fresh is made,
  // and the process runs in memory with the damaged file in place.
  const std::string n = std::to_string(kNow);
  TempTree u;
  u.file("tarvell.db", random_bytes(8192));
  // This time the target of the first rename is taken, so the move stops before anything has
  // changed.
  u.file("tarvell.db.corrupt-" + n, "older");
  log::Capture cap2;
  auto db = open_state_db(u.path("tarvell.db"), fixed_clock(static_cast<std::int64_t>(kNow)));
  ASSERT_TRUE(db.has_value());
  // In memory although the file was judged damaged: a failed move must not lead to a second open
  // of the same path.
  EXPECT_TRUE(in_memory(*db));
  EXPECT_TRUE(testing::slurp(u.path("tarvell.db")) == random_bytes(8192));
  EXPECT_EQ(testing::slurp(u.path("tarvell.db.corrupt-" + n)), "older");
  auto fell_back = cap2.find("a fresh tarvell.db could not be created — running without saved state");
  ASSERT_EQ(fell_back.size(), 1u);
  // The error is that of the failed rename, not of the open that began it.
  EXPECT_EQ(testing::field(fell_back[0], "error"), "File exists");
}

}  // namespace
}  // namespace tarvell::shell::database
