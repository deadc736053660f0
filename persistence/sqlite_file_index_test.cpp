/*
 * Checks the file index at two levels: the functions that turn a query into patterns, a match
 * expression and SQL, and then whole writes and searches against a store. The fixture gives each
 * test a fresh index over the base fixture's database and pool, and its helpers run the coroutines
 * to completion or look at the table through the writer. A test that locks a connection itself
 * must do so after its calls to replace, which needs both reader and writer. A search may be
 * answered by the statements or, once a background build is done, by the accelerator, so expected
 * results have to hold for both routes.
 */
#include "persistence/sqlite_file_index.h"

#include "persistence/store_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <limits>

namespace tarvell::persistence {
namespace {

using domain::IndexedFile;
using domain::RankedResult;
using domain::SearchQuery;

// Length in characters decides the route: up to two become an escaped LIKE pattern, three or more
// a quoted phrase. So x% turns into %x\%% while a_b keeps its underscore bare, as LIKE wildcards
// mean nothing inside a phrase.
TEST(SearchPlanTest, TokensBecomePatternsAndPhrases) {
  struct Case {
    std::string normalized;
    std::vector<std::string> likes;
    std::optional<std::string> fts;
  };
  // Strings holding U+0000 are built with an explicit length, since construction from a plain
  // literal would stop at the first NUL and leave that case untested.
  const Case cases[] = {
      {"ab", {"%ab%"}, std::nullopt},
      {"x%", {"%x\\%%"}, std::nullopt},
      {"_\\", {"%\\_\\\\%"}, std::nullopt},
      {"a_b", {}, "\"a_b\""},
      {"say\"hi", {}, "\"say\"\"hi\""},
      {"notes ab", {"%ab%"}, "\"notes\""},
      {"  notes\u3000files  ", {}, "\"notes\" AND \"files\""},
      {"é", {"%é%"}, std::nullopt},          // two bytes, one character
      {"éé", {"%éé%"}, std::nullopt},
      {"ééé", {}, "\"ééé\""},
      {std::string("caf\0e", 5), {}, "\"cafe\""},  // U+0000 dropped before splitting
      {std::string("\0", 1), {}, std::nullopt},
      {"", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.normalized);
    SearchPlan plan = SqliteFileIndex::build_plan(c.normalized);
    EXPECT_EQ(plan.likes, c.likes);
    EXPECT_EQ(plan.fts, c.fts);
  }
}

TEST(SearchPlanTest, NulInsideATokenIsDropped) {
  // Eight bytes, both NULs included. Dropping them leaves "cafe x", so the NUL joins its
  // neighbours instead of splitting the token.
  const std::string q("caf\0e x\0", 8);
  SearchPlan plan = SqliteFileIndex::build_plan(q);
  EXPECT_EQ(plan.fts, "\"cafe\"");
  EXPECT_EQ(plan.likes, std::vector<std::string>{"%x%"});
}

// Short and long tokens share one limit of eight. Here i is the ninth token, and the split stops
// there without looking at j.
TEST(SearchPlanTest, OnlyTheFirstEightTokensCount) {
  SearchPlan plan = SqliteFileIndex::build_plan("a b c d e f g h i j");
  EXPECT_EQ(plan.likes,
            (std::vector<std::string>{"%a%", "%b%", "%c%", "%d%", "%e%", "%f%", "%g%", "%h%"}));
}

TEST(SearchPlanTest, StatementTexts) {
  EXPECT_EQ(SqliteFileIndex::fts_sql(0),
            "SELECT name, path, bm25(files_fts, 8.0, 1.0) AS rank\nFROM files_fts\n"
            "WHERE files_fts MATCH ?1 \nORDER BY rank\nLIMIT ?2");
  // The patterns start at ?3 because ?1 is the match expression and ?2 the limit; run_plan binds
  // by the same numbering, so the two must change together.
  EXPECT_EQ(SqliteFileIndex::fts_sql(2),
            "SELECT name, path, bm25(files_fts, 8.0, 1.0) AS rank\nFROM files_fts\n"
            "WHERE files_fts MATCH ?1 AND path LIKE ?3 ESCAPE '\\' AND path LIKE ?4 ESCAPE '\\'\n"
            "ORDER BY rank\nLIMIT ?2");
  // Name and path conditions reuse ?1 and ?2, so each pattern is bound once, and the limit takes
  // the next number, here ?3.
  EXPECT_EQ(SqliteFileIndex::like_only_sql(2),
            "SELECT name, path, (CASE WHEN name LIKE ?1 ESCAPE '\\' AND name LIKE ?2 ESCAPE '\\' "
            "THEN 0 ELSE 1 END) AS grp\nFROM files_fts\n"
            "WHERE path LIKE ?1 ESCAPE '\\' AND path LIKE ?2 ESCAPE '\\'\n"
            "ORDER BY grp, length(path)\nLIMIT ?3");
}

TEST(SearchPlanTest, RankToScore) {
  // The score is the rank divided by -10 and clamped: -2.5 gives 0.25, -25 would give 2.5 and
  // becomes 1, and 3 would give -0.3 and becomes 0. NaN has to end as 0, so that it can't upset a
  // later comparison of scores.
  const std::pair<double, float> cases[] = {
      {-10.0, 1.0f}, {-25.0, 1.0f}, {-2.5, 0.25f}, {0.0, 0.0f}, {3.0, 0.0f},
      {-1e-6, 1e-7f}, {std::nan(""), 0.0f}, {-std::numeric_limits<double>::infinity(), 1.0f},
  };
  for (auto [rank, score] : cases) {
    EXPECT_NEAR(SqliteFileIndex::rank_score(rank), score, 1e-6) << rank;
  }
}

class FileIndexTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    // The base goes first, as the index is made from its db() and pool().
    StoreTest::SetUp();
    index_ = std::make_shared<SqliteFileIndex>(db(), pool());
  }
  void replace(std::vector<std::string> paths) {
    auto r = run(index_->replace_all(domain::FilePaths(paths)));
    // A failed ASSERT leaves this helper but not the test that called it, which goes on with the
    // old rows.
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  std::vector<RankedResult> search(const std::string& text, std::size_t limit = 50,
                                   async::CancellationToken token = {}) {
    auto r = run(index_->search(SearchQuery::create(text), limit, token));
    // ASSERT needs a void function, so a failed search is recorded here and then looks like an
    // empty result to the caller.
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(std::vector<RankedResult>{});
  }
  static std::vector<std::string> paths(const std::vector<RankedResult>& rows) {
    std::vector<std::string> out;
    // std::get throws if a row holds another kind of result, which ends the test instead of hiding
    // the row.
    for (const auto& r : rows) out.push_back(std::get<IndexedFile>(r.item).path.string());
    return out;
  }
  // (rowid, path) of every stored row.
  std::vector<std::pair<std::int64_t, std::string>> stored() {
    auto w = db().writer()->lock();
    auto s = w->prepare("SELECT rowid, path FROM files_fts ORDER BY rowid");
    std::vector<std::pair<std::int64_t, std::string>> out;
    while (s->step().value()) out.emplace_back(s->int64(0).value(), s->text(1).value());
    return out;
  }
  // SQLite counts changed rows per connection since it was opened. The value is therefore read
  // from the writer, and means something only as a difference between two calls.
  int total_changes() {
    auto w = db().writer()->lock();
    return sqlite3_total_changes(w->raw());
  }
  std::shared_ptr<SqliteFileIndex> index_;
};

TEST_F(FileIndexTest, EmptyTextOrCancelledTokenNeverTouchesTheStore) {
  // Stored before the reader is held, because replace_all takes its first difference through the
  // reader.
  replace({"/tmp/lab.txt"});
  auto held = db().reader()->lock();  // a search that read would wait here
  EXPECT_TRUE(search("").empty());
  async::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_TRUE(search("lab", 10, cancelled).empty());
}

// The group outranks the length: /ab/x.txt is the shorter path, but matches outside its name and
// so comes second with 0.3.
TEST_F(FileIndexTest, ShortTokensUseLikeWithNameGroupFirst) {
  replace({"/ab/x.txt", "/tmp/lab.txt", "/other/none.md"});
  auto rows = search("ab");
  ASSERT_EQ(paths(rows), (std::vector<std::string>{"/tmp/lab.txt", "/ab/x.txt"}));
  EXPECT_FLOAT_EQ(rows[0].score, 0.5f);
  EXPECT_FLOAT_EQ(rows[1].score, 0.3f);
  EXPECT_EQ(std::get<IndexedFile>(rows[0].item).name, "lab.txt");
}

TEST_F(FileIndexTest, LikeGroupTiesGoToShorterPaths) {
  // All three names contain "ab", so they share a group and their path lengths of 16, 6 and 11
  // decide the order.
  replace({"/long/folder/ab1", "/s/ab2", "/medium/ab3"});
  EXPECT_EQ(paths(search("ab")),
            (std::vector<std::string>{"/s/ab2", "/medium/ab3", "/long/folder/ab1"}));
}

// Unescaped, the second wildcard of each query would match one more file: 0% would also find
// 100x.txt, and a_ would find axb.
TEST_F(FileIndexTest, LikeWildcardsAreLiteral) {
  replace({"/d/100%.txt", "/d/100x.txt", "/d/a_b", "/d/axb"});
  EXPECT_EQ(paths(search("0%")), std::vector<std::string>{"/d/100%.txt"});
  EXPECT_EQ(paths(search("a_")), std::vector<std::string>{"/d/a_b"});
}

TEST_F(FileIndexTest, FullTextWithShortTokenFilter) {
  replace({"/docs/notes.txt", "/ab/notes.md", "/docs/other.txt"});
  auto rows = search("notes ab");
  ASSERT_EQ(paths(rows), std::vector<std::string>{"/ab/notes.md"});
  // The exact bm25 value depends on the rows in the table, so only the range is checked.
  EXPECT_GE(rows[0].score, 0.0f);
  EXPECT_LE(rows[0].score, 1.0f);
  EXPECT_EQ(paths(search("notes")).size(), 2u);
}

// Paths arrive as the walk read them: the stored path is valid UTF-8, and the
// name comes from the bytes as walked, so an unreadable last component has none.
TEST_F(FileIndexTest, StoredRowsFromWalkedText) {
  struct Case { std::string walked, path, name; };
  // Rows are inserted in list order, which lets the loop below compare them by ascending rowid. A
  // bad byte in a folder changes the path but not the name; "/d/.." has no name at all.
  const std::vector<Case> cases = {
      {"/d/plain.txt", "/d/plain.txt", "plain.txt"},
      {"/d/bad\xFF.txt", "/d/bad\xEF\xBF\xBD.txt", ""},
      {"/d\xFE/ok.txt", "/d\xEF\xBF\xBD/ok.txt", "ok.txt"},
      {"/d/dir/", "/d/dir/", "dir"},
      {"/d/..", "/d/..", ""},
  };
  std::vector<std::string> walked;
  for (const auto& c : cases) walked.push_back(c.walked);
  replace(walked);
  auto w = db().writer()->lock();
  auto s = w->prepare("SELECT name, path FROM files_fts ORDER BY rowid");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(s->step().value());
    EXPECT_EQ(s->text(0).value(), c.name);
    EXPECT_EQ(s->text(1).value(), c.path);
  }
  // One more step must find nothing, or the table holds a row that no case accounts for.
  EXPECT_FALSE(s->step().value());
}

// A first index large enough for the bulk-load settings stores exactly what
// the same paths store when they arrive in batches too small for them: the
// same rows and rowids, the same column sizes and the same bm25 ranks.
TEST_F(FileIndexTest, BulkLoadStoresWhatSmallBatchesStore) {
  std::vector<std::string> all;
  for (int i = 0; i < 24000; ++i) {
    // The full list has 15000 distinct paths, above the 10000 inserts at which the bulk settings
    // switch on.
    const int j = i % 15000;  // the last 9000 repeat earlier paths
    std::string p = "/Users/me/Réunion " + std::to_string(j % 101) + "/ÉTÉ" + std::to_string(j % 7) +
                    "/notes_" + std::to_string(j) + (j % 3 == 0 ? ".txt" : ".PDF");
    // Some paths are invalid UTF-8, so the load also covers converted paths whose names are taken
    // from the original bytes.
    if (j % 997 == 0) p += "\xFF";
    all.push_back(std::move(p));
  }
  const std::int64_t cache_size = scalar("PRAGMA cache_size");
  replace(all);

  auto other = Db::open(dir_.file("batches.db"));
  ASSERT_TRUE(other.has_value());
  SqliteFileIndex batches(*other, pool());
  // Each call passes a longer prefix, so earlier rows stay. The four calls insert 6000, 6000, 3000
  // and 0 rows, each below the bulk threshold.
  for (std::size_t n = 6000; n <= all.size(); n += 6000) {
    ASSERT_TRUE(run(batches.replace_all(domain::FilePaths(std::span(all).first(n)))).has_value());
  }

  const auto rows = [](const Db& d, const std::string& sql) {
    auto w = d.writer()->lock();
    auto s = w->prepare(sql);
    std::vector<std::string> out;
    while (s->step().value()) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(s->raw()); ++c) {
        // The blob is fetched before its length: reading a number this way converts it to text,
        // and the byte count must be that of the converted value.
        const auto* blob = static_cast<const char*>(sqlite3_column_blob(s->raw(), c));
        row += std::string(blob, static_cast<std::size_t>(sqlite3_column_bytes(s->raw(), c))) + "|";
      }
      out.push_back(std::move(row));
    }
    return out;
  };
  // Ranks are printed with 17 significant digits, enough to tell any two doubles apart, so equal
  // text means equal ranks. The docsize rows matter because bm25 takes its row lengths from them.
  const auto same_rows = [&] {
    for (const char* sql : {
             "SELECT rowid, name, path FROM files_fts ORDER BY rowid",
             "SELECT id, sz FROM files_fts_docsize ORDER BY id",
             "SELECT rowid, printf('%.17g', bm25(files_fts, 8.0, 1.0)) FROM files_fts "
             "WHERE files_fts MATCH '\"notes_1\"' ORDER BY rank, rowid",
             "SELECT rowid, printf('%.17g', bm25(files_fts, 8.0, 1.0)) FROM files_fts "
             "WHERE files_fts MATCH '\"ete3\" \"pdf\"' ORDER BY rank, rowid",
             "SELECT rowid, printf('%.17g', bm25(files_fts, 8.0, 1.0)) FROM files_fts "
             "WHERE files_fts MATCH '\"/users/me/r\"' ORDER BY rank",
         }) {
      SCOPED_TRACE(sql);
      const auto bulk = rows(db(), sql);
      // Guards against two empty results passing as equal.
      EXPECT_GT(bulk.size(), 10u);
      EXPECT_EQ(bulk, rows(*other, sql));
    }
  };
  same_rows();
  EXPECT_EQ(scalar("SELECT count(*) FROM files_fts"), 15000);
  exec("INSERT INTO files_fts(files_fts) VALUES('integrity-check')");
  // A later small write lands on top of the bulk layout the way it lands on
  // small batches, merges included.
  std::vector<std::string> later(all.begin() + 3000, all.begin() + 15000);
  // Dropping the first 3000 paths and adding 500 keeps this write below the threshold, so both
  // stores take it under FTS5's ordinary settings.
  for (int i = 0; i < 500; ++i) later.push_back("/Users/me/Réunion " + std::to_string(i) + "/later.txt");
  replace(later);
  ASSERT_TRUE(run(batches.replace_all(domain::FilePaths(later))).has_value());
  same_rows();
  exec("INSERT INTO files_fts(files_fts) VALUES('integrity-check')");
  // FTS5's own settings are back for later writes, and the page cache too.
  EXPECT_EQ(scalar("SELECT v FROM files_fts_config WHERE k = 'hashsize'"), 1048576);
  // These settings live in the table's own config rows and outlast the connection, so a load that
  // left its values behind would affect later writes too.
  EXPECT_EQ(scalar("SELECT v FROM files_fts_config WHERE k = 'automerge'"), 4);
  EXPECT_EQ(scalar("SELECT v FROM files_fts_config WHERE k = 'crisismerge'"), 16);
  EXPECT_EQ(scalar("PRAGMA cache_size"), cache_size);
}

TEST_F(FileIndexTest, DiacriticInsensitiveSearch) {
  // One name has a composed é, the other a plain e followed by U+0301; both must match with and
  // without the accent in the query.
  replace({"/d/Café.txt", "/d/cafe\xCC\x81s.md", "/d/Über.pdf", "/d/plain.txt"});
  auto cafe = paths(search("cafe"));
  // Sorted because the order by rank is not what this test is about.
  std::sort(cafe.begin(), cafe.end());
  EXPECT_EQ(cafe, (std::vector<std::string>{"/d/Café.txt", "/d/cafe\xCC\x81s.md"}));
  EXPECT_EQ(paths(search("CAFÉ")).size(), 2u);
  EXPECT_EQ(paths(search("uber")), std::vector<std::string>{"/d/Über.pdf"});
}

TEST_F(FileIndexTest, QuotesAndNulsInQueriesAreSafe) {
  replace({"/d/say\"hi.txt", "/d/sayhi.txt", "/d/Café.txt"});
  EXPECT_EQ(paths(search("say\"hi")), std::vector<std::string>{"/d/say\"hi.txt"});
  EXPECT_EQ(paths(search(std::string("caf\0e", 5))), std::vector<std::string>{"/d/Café.txt"});
  // These tokens have one or two characters, so they become LIKE patterns and OR can't act as an
  // operator. No stored path contains "or".
  EXPECT_TRUE(search("\" OR \"").empty());
}

TEST_F(FileIndexTest, LimitIsApplied) {
  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i) many.push_back("/d/report" + std::to_string(i) + ".txt");
  replace(many);
  EXPECT_EQ(search("report", 5).size(), 5u);
  EXPECT_EQ(search("re", 3).size(), 3u);
  // The largest size_t would turn into -1 as a signed value, which SQLite reads as no limit;
  // search caps it at the largest int64 first.
  EXPECT_EQ(search("report", std::numeric_limits<std::size_t>::max()).size(), 20u);
  EXPECT_TRUE(search("report", 0).empty());
}

TEST_F(FileIndexTest, ReplaceWritesOnlyTheDifference) {
  replace({"/a", "/b", "/c"});
  auto before = stored();
  ASSERT_EQ(before.size(), 3u);
  const int changes = total_changes();
  // The difference taken through the reader is empty, so the job returns before it opens a
  // transaction.
  replace({"/c", "/a", "/b"});  // same set, other order: no write at all
  EXPECT_EQ(total_changes(), changes);
  EXPECT_EQ(stored(), before);
  replace({"/a", "/c", "/d"});
  auto after = stored();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], before[0]);  // untouched rows keep their rowid
  EXPECT_EQ(after[1], before[2]);
  EXPECT_EQ(after[2].second, "/d");
  EXPECT_GT(total_changes(), changes);
}

TEST_F(FileIndexTest, RepeatedAndDuplicatePaths) {
  replace({"/x", "/y", "/x"});
  EXPECT_EQ(stored().size(), 2u);
  exec("INSERT INTO files_fts(name, path) VALUES ('y', '/y')");  // a stored duplicate
  auto dup = stored();
  ASSERT_EQ(dup.size(), 3u);
  replace({"/x", "/y"});
  auto after = stored();
  ASSERT_EQ(after.size(), 2u);
  // The lowest rowid of a path survives, so the copy added by hand is the row that goes.
  EXPECT_EQ(after, (std::vector<std::pair<std::int64_t, std::string>>{dup[0], dup[1]}));
}

TEST_F(FileIndexTest, EmptyListEmptiesTheIndex) {
  replace({"/a", "/b"});
  // An empty list is a valid request, not a no-op: each stored path counts as vanished.
  replace({});
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(search("a").empty());
}

TEST_F(FileIndexTest, DiffOrder) {
  replace({"/keep", "/gone1", "/gone2"});
  exec("INSERT INTO files_fts(name, path) VALUES ('keep', '/keep')");
  std::vector<std::string> wanted = {"/new1", "/keep", "/new2", "/new1"};
  auto w = db().writer()->lock();
  auto d = SqliteFileIndex::diff(*w, domain::FilePaths(wanted));
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->deletes.size(), 3u);
  // The rows are 1 /keep, 2 /gone1, 3 /gone2 and 4 the second /keep, so 4 precedes the vanished 2
  // and 3. Position 3 repeats /new1 and is left out of the inserts.
  EXPECT_EQ(d->deletes[0], 4);  // the duplicate first
  EXPECT_EQ(d->inserts, (std::vector<std::uint32_t>{0, 2}));
}

// Where one connection serves as both reader and writer, replace_all has to release the first
// before it locks the second, or it would wait for itself.
TEST_F(FileIndexTest, InMemoryDatabaseWorksOnOneConnection) {
  auto mem = Db::open_in_memory();
  ASSERT_TRUE(mem.has_value());
  SqliteFileIndex index(*mem, pool());
  ASSERT_TRUE(run(index.replace_all({"/d/Café.txt"})).has_value());
  auto r = run(index.search(SearchQuery::create("cafe"), 10, {}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 1u);
}

TEST_F(FileIndexTest, UnreadableRowIsAStorageError) {
  // Written directly, since replace_all binds a text for each name. The path still matches, and
  // reading the NULL name must fail the whole search, not drop the row.
  exec("INSERT INTO files_fts(name, path) VALUES (NULL, '/d/nameless')");
  auto r = run(index_->search(SearchQuery::create("nameless"), 10, {}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_storage());
}

}  // namespace
}  // namespace tarvell::persistence
