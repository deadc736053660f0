// The accelerator against the search statements it stands in for: the same
// rows, order, scores and bm25 ranks, over a generated corpus and a table of
// hand-picked cases.
#include "persistence/sqlite_file_index.h"

#include "base/text.h"
#include "persistence/store_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>
#include <set>
#include <thread>

namespace tarvell::persistence {

void PrintTo(const AcceleratedHit& h, std::ostream* os) { *os << "(" << h.rowid << ", " << h.rank << ")"; }

namespace {

using domain::IndexedFile;
using domain::RankedResult;
using domain::SearchQuery;

// Paths with accents (precomposed and combining), mixed case, repeated names,
// deep folders, names that hold a phrase twice, paths without a folder or
// with a trailing slash, and an invalid byte.
std::vector<std::string> corpus(std::size_t n, unsigned seed) {
  static const std::vector<std::string> kDirs = {
      "Users", "me", "Documents", "Projects", "Réunions", "ÉTÉ", "photos", "Reports", "notes",
      "abc", "x", "deep", "Über", "日本語", "cafe\u0301", "ΣΟΦΙΑ", "src", "ab", "Invoices", "a b"};
  static const std::vector<std::string> kStems = {
      "report", "Report", "notes", "invoice", "INVOICE", "reportreport", "aaaa", "café", "Café",
      "naïve", "résumé", "budget", "a", "ab", "x", "straße", "\uFB01le", "e\u0301te\u0301", "plan",
      "say\"hi", "100%", "a_b", "\uFFFE", "Ünïcödé", "AbAb"};
  static const std::vector<std::string> kExt = {"", ".txt", ".PDF", ".md", ".tar.gz", ".rep"};
  std::mt19937 rng(seed);
  auto pick = [&](const std::vector<std::string>& v) -> const std::string& { return v[rng() % v.size()]; };
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string p;
    const unsigned shape = rng() % 50;
    const unsigned depth = rng() % 7;
    if (shape != 0) {
      for (unsigned d = 0; d < depth; ++d) p += "/" + pick(kDirs);
      p += "/";
    }
    p += pick(kStems);
    if (rng() % 3 == 0) p += "_" + std::to_string(rng() % 100);
    p += pick(kExt);
    if (shape == 1) p += "/";       // names the folder before it
    if (shape == 2) p += "/\xFF";   // no valid name
    out.push_back(std::move(p));
  }
  return out;
}

std::string substring(std::string_view s, std::size_t from, std::size_t len) {
  const std::u32string u = text::to_u32(s);
  if (from >= u.size()) return {};
  return text::to_utf8(std::u32string_view(u).substr(from, len));
}

class AcceleratorTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    index_ = std::make_shared<SqliteFileIndex>(db(), pool());
  }
  void replace(const std::vector<std::string>& paths) {
    auto r = run(index_->replace_all(domain::FilePaths(paths)));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  // The statement's own rowids and ranks (or groups).
  std::vector<AcceleratedHit> reference_hits(const SearchPlan& plan, std::int64_t limit) {
    std::string sql = plan.fts ? SqliteFileIndex::fts_sql(plan.likes.size())
                               : SqliteFileIndex::like_only_sql(plan.likes.size());
    sql.replace(0, std::string("SELECT name, path,").size(), "SELECT rowid,");
    auto reader = db().reader()->lock();
    auto stmt = reader->prepare(sql);
    EXPECT_TRUE(stmt.has_value());
    int at = 1;
    if (plan.fts) {
      EXPECT_TRUE(stmt->bind_text(at++, *plan.fts));
      EXPECT_TRUE(stmt->bind_int64(at++, limit));
    }
    for (const auto& like : plan.likes) {
      EXPECT_TRUE(stmt->bind_text(at++, like));
    }
    if (!plan.fts) {
      EXPECT_TRUE(stmt->bind_int64(at, limit));
    }
    std::vector<AcceleratedHit> out;
    while (stmt->step().value()) out.push_back({stmt->int64(0).value(), stmt->real(1).value()});
    return out;
  }

  static std::vector<std::string> rows(const std::vector<RankedResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) {
      const auto& f = std::get<IndexedFile>(r.item);
      out.push_back(f.name + " | " + f.path.string() + " | " + std::to_string(r.score));
    }
    return out;
  }

  // Compares one query both ways; false when the accelerator did not serve it.
  bool same(const std::string& text, std::int64_t limit = 50) {
    SCOPED_TRACE("query \"" + text + "\" limit " + std::to_string(limit));
    const SearchQuery q = SearchQuery::create(text);
    const SearchPlan plan = SqliteFileIndex::build_plan(q.normalized);
    if (!plan.fts && plan.likes.empty()) return false;
    auto hits = index_->accelerated_hits(q.normalized, limit);
    if (!hits) return false;
    EXPECT_EQ(*hits, reference_hits(plan, limit));
    std::vector<RankedResult> want;
    {
      auto reader = db().reader()->lock();
      want = SqliteFileIndex::run_plan(*reader, plan, limit).value();
    }
    auto got = run(index_->search(q, static_cast<std::size_t>(limit), {}));
    EXPECT_TRUE(got.has_value());
    EXPECT_EQ(rows(got.value_or(std::vector<RankedResult>{})), rows(want));
    return true;
  }

  // A fixed table of queries, then queries cut from stored paths.
  void sweep(const std::vector<std::string>& paths, unsigned seed, int random_queries) {
    static const std::vector<std::string> kFixed = {
        "s", "ab", "AB", "rep", "report", "invoic", "notes ab", "café", "CAFE", "cafe", "ete",
        "été", "aaa", "aaaa", "reportreport", "zzqx", "ab zzqx", "\"", "say\"hi", "日本", "日本語",
        "σοφ", "ΣΟΦ", "straße", "strasse", "fi", "file", "a b c", "rep rep", "x.txt", ".txt",
        "tar.gz", "100%", "a_b", "0%", "ünï", "unicode", "e\u0301", "\uFFFE", "pdf ab x",
        "notes report plan", "me", "ta"};
    std::size_t served = 0;
    for (const std::string& q : kFixed) served += same(q);
    std::mt19937 rng(seed);
    for (int i = 0; i < random_queries; ++i) {
      std::string q;
      const int words = 1 + static_cast<int>(rng() % 3);
      for (int w = 0; w < words; ++w) {
        const std::string& p = paths[rng() % paths.size()];
        const std::size_t len = text::count_chars(p);
        std::string piece = substring(p, rng() % (len + 1), 1 + rng() % 7);
        std::replace(piece.begin(), piece.end(), '/', ' ');
        if (rng() % 4 == 0) piece = text::to_lower(piece);
        if (!q.empty()) q += ' ';
        q += piece;
      }
      const std::int64_t limits[] = {50, 50, 1, 7, 1000};
      served += same(q, limits[rng() % 5]);
    }
    EXPECT_GT(served, (kFixed.size() + random_queries) * 3 / 4);  // the sweep must exercise the accelerator, not the fallback
  }

  // A generated corpus with the texts the typing below needs.
  std::vector<std::string> replace_with_typing_corpus(std::size_t n, unsigned seed) {
    auto paths = corpus(n, seed);
    paths.push_back("/Renamed/notes plan.txt");
    paths.push_back("/x/repoxrepoxrepo.txt");  // late keystrokes: few files left, each holding the phrase twice
    replace(paths);
    exec("INSERT INTO files_fts(name, path) VALUES ('report plan', '/x/other.txt')");  // a name not in its path
    return paths;
  }

  void type_every_keystroke() {
    struct Typing {
      std::string text;
      std::size_t back;  // characters erased and typed again at the end
    };
    const std::vector<Typing> typings = {
        {"reportreport", 5}, {"Invoices ab", 4}, {"café_1", 2},      {"e\u0301te\u0301", 2},
        {"naïve", 2},        {"notes plan", 6},  {"ünïcödé", 3},     {"aaaa.txt", 4},
        {"report plan", 3},  {"\uFB01le", 1},   {"repoxrepo", 2}};
    std::size_t served = 0;
    std::size_t keystrokes = 0;
    int limit_at = 0;
    const std::int64_t limits[] = {50, 7, 1};
    for (const Typing& t : typings) {
      const std::u32string u = text::to_u32(t.text);
      std::vector<std::size_t> lengths;
      for (std::size_t len = 1; len <= u.size(); ++len) lengths.push_back(len);
      for (std::size_t k = 1; k <= t.back; ++k) lengths.push_back(u.size() - k);
      for (std::size_t k = t.back; k-- > 0;) lengths.push_back(u.size() - k);
      for (std::size_t len : lengths) {
        const std::string q = text::to_utf8(std::u32string_view(u).substr(0, len));
        ++keystrokes;
        served += same(q, limits[limit_at++ % 3]);
      }
    }
    EXPECT_GT(served, keystrokes * 3 / 4);
  }

  std::shared_ptr<SqliteFileIndex> index_;
};

TEST_F(AcceleratorTest, SameAnswerAsTheStatementsOverAGeneratedCorpus) {
  const auto paths = corpus(12000, 7);
  const std::int64_t cache_size = scalar("PRAGMA cache_size");
  replace(paths);  // large enough for the bulk-load settings, which must leave nothing behind
  exec("INSERT INTO files_fts(files_fts) VALUES('integrity-check')");
  EXPECT_EQ(scalar("SELECT v FROM files_fts_config WHERE k = 'hashsize'"), 1048576);
  EXPECT_EQ(scalar("PRAGMA cache_size"), cache_size);
  std::set<std::string> distinct;
  for (const auto& p : paths) distinct.insert(text::from_utf8_lossy(p));
  EXPECT_EQ(scalar("SELECT count(*) FROM files_fts"), static_cast<std::int64_t>(distinct.size()));
  ASSERT_TRUE(index_->build_accelerator());
  sweep(paths, 11, 200);
}

TEST_F(AcceleratorTest, FollowsReplaceAllThroughTheDifference) {
  auto paths = corpus(4000, 3);
  replace(paths);
  ASSERT_TRUE(index_->build_accelerator());
  // Drop every tenth path, add new ones and repeat one: the accelerator is
  // carried through the same difference, not rebuilt from the table.
  std::vector<std::string> next;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i % 10 != 0) next.push_back(paths[i]);
  }
  for (const auto& p : corpus(400, 99)) next.push_back("/new" + p);
  next.push_back(next.front());
  replace(next);
  ASSERT_TRUE(index_->accelerator_ready());
  sweep(next, 5, 80);
  replace({});
  ASSERT_TRUE(index_->accelerator_ready());
  EXPECT_TRUE(index_->accelerated_hits("rep", 50)->empty());
}

// Typed one character at a time, with backspaces and retyping: each phrase
// is found from the keystrokes before it (narrowed, or answered again), and
// every answer must still be the statements'.
TEST_F(AcceleratorTest, TypedKeystrokesReuseEarlierOnesWithTheSameAnswer) {
  replace_with_typing_corpus(6000, 13);
  ASSERT_TRUE(index_->build_accelerator());
  type_every_keystroke();
}

// A large table is scanned, narrowed and ranked in chunks on several
// threads at once; cut small, the chunks of this table take those paths,
// and the answers must not change.
TEST_F(AcceleratorTest, ChunkedScansGiveTheSameAnswer) {
  struct SmallChunks {
    SmallChunks() { FileAccelerator::use_small_chunks(true); }
    ~SmallChunks() { FileAccelerator::use_small_chunks(false); }
  } small;
  auto paths = replace_with_typing_corpus(5000, 21);
  ASSERT_TRUE(index_->build_accelerator());
  sweep(paths, 23, 120);
  type_every_keystroke();
  // A short token that only a few dozen folders and names hold, in a table
  // too large for the shortest paths alone: the answer is every match,
  // found by walking every run of folders.
  for (int i = 0; i < 40; ++i) paths.push_back("/zq" + std::to_string(i) + "/f" + std::to_string(i) + ".txt");
  for (int i = 0; i < 5; ++i) paths.push_back("/x/qzq" + std::to_string(i) + ".md");
  replace(paths);
  ASSERT_TRUE(index_->accelerator_ready());
  for (const char* q : {"zq", "qz", "zq f", "zq 7"}) {
    for (std::int64_t limit : {50, 7}) EXPECT_TRUE(same(q, limit));
  }
}

// The table can change between the builder's two reads of it: a second pass
// that is not the first one's rows builds nothing, and writes nothing out of
// the arrays the first pass sized.
TEST(AcceleratorBuilderTest, ASecondPassOverOtherRowsBuildsNothing) {
  struct Row {
    std::int64_t rowid;
    std::string name, path;
  };
  const std::vector<Row> first = {{1, "a.txt", "/x/a.txt"}, {2, "B\u00e9.md", "/y/B\u00e9.md"}, {5, "c", "/x/c"}};
  struct Case {
    const char* what;
    std::vector<Row> second;
    bool built;
  };
  const Case cases[] = {
      {"the same rows", first, true},
      {"the same rows, names aside", {first[0], {2, "", "/y/B\u00e9.md"}, first[2]}, true},
      {"a row fewer", {first[0], first[1]}, false},
      {"a row more", {first[0], first[1], first[2], {6, "d", "/x/d"}}, false},
      {"another rowid", {first[0], {3, "B\u00e9.md", "/y/B\u00e9.md"}, first[2]}, false},
      {"a longer name", {first[0], first[1], {5, "cccccccccccccccccccccccccccccccc", "/x/cccccccccccccccccccccccccccccccc"}}, false},
      {"a shorter name", {{1, "a", "/x/a"}, first[1], first[2]}, false},
      {"another order", {first[1], first[0], first[2]}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileAccelerator::Builder builder;
    for (const Row& r : first) ASSERT_TRUE(builder.add(r.rowid, r.name, r.path));
    builder.fill();
    for (const Row& r : c.second) (void)builder.add(r.rowid, r.name, r.path);
    auto built = builder.finish();
    EXPECT_EQ(built != nullptr, c.built);
    if (built) EXPECT_EQ(built->size(), first.size());
  }
}

TEST_F(AcceleratorTest, HandPickedCases) {
  replace({
      "/notes/notes.txt",        // the phrase in both columns
      "notes.txt",               // a path equal to its name
      "/a/notes/",               // a trailing slash: the name is the folder's
      "/deep/er/notes",          // a shorter name, longer path
      "/Notes/x/NOTES.md",       // case
      "/b/nötes",                // diacritics fold
      "/c/no\u0308tes",          // a combining mark folds away
      "/d/notesnotes",           // twice in one name
      "/d/notesnotes",
  });
  exec("INSERT INTO files_fts(name, path) VALUES ('notes', '/e/other')");  // name not in the path
  exec("INSERT INTO files_fts(name, path) VALUES ('', '/e/notes')");       // path only
  ASSERT_TRUE(index_->build_accelerator());
  for (const char* q : {"notes", "NOTES", "otes", "notesnotes", "no", "s", "notes no", "zzz",
                        "otes tes", "x notes", "e"}) {
    for (std::int64_t limit : {50, 3, 1}) EXPECT_TRUE(same(q, limit));
  }
}

TEST_F(AcceleratorTest, QueriesItDoesNotServeFallBackToTheStatements) {
  replace({"/a/b/c.txt", "/ab/x"});
  ASSERT_TRUE(index_->build_accelerator());
  // A "/" could span a folder and a name; "e" + U+0301 folds to one character.
  for (const char* q : {"/", "b/c", "a/", "e\u0301e\u0301"}) {
    SCOPED_TRACE(q);
    const SearchQuery sq = SearchQuery::create(q);
    EXPECT_FALSE(index_->accelerated_hits(sq.normalized, 50).has_value());
    const SearchPlan plan = SqliteFileIndex::build_plan(sq.normalized);
    std::vector<RankedResult> want;
    {
      auto reader = db().reader()->lock();
      want = SqliteFileIndex::run_plan(*reader, plan, 50).value();
    }
    EXPECT_EQ(run(index_->search(sq, 50, {})).value(), want);
  }
}

TEST_F(AcceleratorTest, UnreadableRowsLeaveTheStatementsInCharge) {
  replace({"/d/report.txt"});
  exec("INSERT INTO files_fts(name, path) VALUES (NULL, '/d/nameless')");
  EXPECT_FALSE(index_->build_accelerator());
  EXPECT_FALSE(run(index_->search(SearchQuery::create("nameless"), 10, {})).has_value());
  // The next change of the table (which drops the row) tries again.
  replace({"/d/report.txt", "/d/more.txt"});
  EXPECT_TRUE(index_->build_accelerator());
  EXPECT_TRUE(same("report"));
  // A last component longer than any file system allows: the statements
  // still find it.
  const std::string huge = "/d/" + std::string(1100, 'q') + "x.txt";
  replace({"/d/report.txt", huge});
  EXPECT_FALSE(index_->build_accelerator());
  auto found = run(index_->search(SearchQuery::create("qqqx"), 10, {}));
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(std::get<IndexedFile>(found->front().item).path.string(), huge);
}

TEST_F(AcceleratorTest, CancelledSearchEndsEmpty) {
  replace(corpus(3000, 1));
  ASSERT_TRUE(index_->build_accelerator());
  async::CancellationToken token;
  token.cancel();
  for (const char* q : {"rep", "s", "notes ab"}) {
    auto hits = index_->accelerated_hits(q, 50, token);
    ASSERT_TRUE(hits.has_value()) << q;
    EXPECT_TRUE(hits->empty()) << q;
  }
}

TEST_F(AcceleratorTest, FirstSearchBuildsItInTheBackground) {
  replace({"/d/report.txt", "/d/other.md"});
  EXPECT_FALSE(index_->accelerator_ready());
  // Answered by the statements meanwhile.
  EXPECT_EQ(run(index_->search(SearchQuery::create("report"), 10, {})).value().size(), 1u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!index_->accelerator_ready() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(index_->accelerator_ready());
  EXPECT_TRUE(same("report"));
}

}  // namespace
}  // namespace tarvell::persistence
