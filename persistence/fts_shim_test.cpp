#include "persistence/fts_shim.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace tarvell::persistence {
namespace {

using fts_detail::Trigram;

class FtsShimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open(":memory:");
    ASSERT_TRUE(c.has_value()) << c.error().message;
    conn_ = std::move(*c);
    // Tests run the shim even where the library would not need it.
    ASSERT_TRUE(register_fts_shim_always(conn_->raw()).has_value());
    // The folding helpers below are called directly, before any table exists.
    ASSERT_TRUE(load_fold_table(conn_->raw()).has_value());
  }

  void exec_ok(const std::string& sql) {
    auto r = conn_->exec(sql.c_str());
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
  }

  std::set<std::string> match(const std::string& table, const std::string& expr) {
    auto s = conn_->prepare("SELECT name FROM " + table + " WHERE " + table + " MATCH ?1");
    EXPECT_TRUE(s.has_value()) << s.error().message;
    EXPECT_TRUE(s->bind_text(1, expr).has_value());
    std::set<std::string> out;
    for (;;) {
      auto row = s->step();
      EXPECT_TRUE(row.has_value()) << row.error().message;
      if (!row || !*row) break;
      out.insert(s->text(0).value());
    }
    return out;
  }

  std::unique_ptr<Connection> conn_;
};

TEST_F(FtsShimTest, FoldTableLowersAndStripsDiacritics) {
  struct Case {
    std::uint32_t in, out;
  };
  const Case cases[] = {
      {'A', 'a'},   {'z', 'z'},   {'5', '5'},       {0xC9, 'e'} /* É */, {0xE9, 'e'} /* é */,
      {0xDC, 'u'} /* Ü */, {0x0301, 0} /* combining acute */, {0x0308, 0} /* combining diaeresis */,
      {0x0394, 0x03B4} /* Δ */, {0x10400, 0x10428}, {0x4E2D, 0x4E2D} /* 中 */,
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fts_detail::fold(c.in), c.out) << std::hex << c.in;
  }
}

TEST_F(FtsShimTest, TrigramsSkipFoldedAwayMarksAndKeepOffsets) {
  EXPECT_TRUE(fts_detail::tokenize_folded("ab").empty());
  EXPECT_EQ(fts_detail::tokenize_folded("Café"),
            (std::vector<Trigram>{{"caf", 0, 3}, {"afe", 1, 5}}));
  // "cafe" + U+0301 + "s": the mark is skipped, the trigram spans it.
  EXPECT_EQ(fts_detail::tokenize_folded("cafe\xCC\x81s"),
            (std::vector<Trigram>{{"caf", 0, 3}, {"afe", 1, 6}, {"fes", 2, 7}}));
  // Marks at the very end extend the last token to the end of the text.
  EXPECT_EQ(fts_detail::tokenize_folded("abc\xCC\x81"), (std::vector<Trigram>{{"abc", 0, 5}}));
  EXPECT_EQ(fts_detail::tokenize_folded("e\xCC\x81x"), std::vector<Trigram>{});
}

// Plain ASCII takes a shortcut; it must give the general loop's tokens and
// offsets, and everything else must still reach the general loop.
TEST_F(FtsShimTest, AsciiShortcutGivesTheGeneralTokens) {
  const std::string cases[] = {
      "",
      "ab",
      "abc",
      "/Users/Me/Documents/REPORT_12.PDF",
      "a\tb\x7F\x01Zq",
      std::string("ab\0cd", 5),             // NUL folds away
      "Caf\xC3\xA9 Notes.txt",               // accent after ASCII
      "\xC3\x89T\xC3\xA9 readme",             // accent first
      "bad\xFF" "byte\x80here",              // invalid bytes
      "cafe\xCC\x81s",                       // combining mark
      std::string(700, 'Q') + "/tail",      // longer than the shortcut's stack buffer
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(fts_detail::tokenize_folded(text), fts_detail::tokenize_folded_general(text));
  }
  // Random texts over an alphabet of the interesting bytes.
  const char alphabet[] = {'a', 'Z', 'm', '/', '.', ' ', '\0', '\x7F', '\xC3', '\xA9', '\x80',
                           '\xFF', '\xCC', '\x81', '\xE4', '\xB8', '\xAD'};
  std::mt19937 rng(7);
  for (int n = 0; n < 2000; ++n) {
    std::string text;
    const int len = n % 40;
    for (int i = 0; i < len; ++i) {
      // Mostly ASCII letters so that many texts take the shortcut.
      text.push_back(alphabet[rng() % (n % 3 == 0 ? sizeof alphabet : 6)]);
    }
    SCOPED_TRACE(testing::PrintToString(text));
    ASSERT_EQ(fts_detail::tokenize_folded(text), fts_detail::tokenize_folded_general(text));
  }
  EXPECT_EQ(fts_detail::tokenize_folded("AbCd"),
            (std::vector<Trigram>{{"abc", 0, 3}, {"bcd", 1, 4}}));
}

TEST_F(FtsShimTest, DiacriticInsensitiveSearch) {
  exec_ok("CREATE VIRTUAL TABLE f USING fts5(name, path, tokenize='trigram remove_diacritics 1')");
  exec_ok("INSERT INTO f(name, path) VALUES ('Café.txt', '/d/Café.txt'),"
          "('cafe\xCC\x81s.md', '/d/cafe\xCC\x81s.md'), ('Über.pdf', '/d/Über.pdf'),"
          "('other.txt', '/d/other.txt')");
  const std::set<std::string> cafes = {"Café.txt", "cafe\xCC\x81s.md"};
  EXPECT_EQ(match("f", "\"cafe\""), cafes);
  EXPECT_EQ(match("f", "\"CAFÉ\""), cafes);
  EXPECT_EQ(match("f", "\"uber\""), (std::set<std::string>{"Über.pdf"}));
  EXPECT_EQ(match("f", "\"cafe\" AND \"txt\""), (std::set<std::string>{"Café.txt"}));
  exec_ok("INSERT INTO f(f) VALUES ('integrity-check')");
  // bm25 with column weights and a LIKE filter work over our tokens.
  auto s = conn_->prepare(
      "SELECT name, bm25(f, 8.0, 1.0) FROM f WHERE f MATCH '\"caf\"' AND path LIKE '%txt%'");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  ASSERT_TRUE(s->step().value());
  EXPECT_EQ(s->text(0).value(), "Café.txt");
  EXPECT_TRUE(s->real(1).has_value());
  EXPECT_FALSE(s->step().value());
}

TEST_F(FtsShimTest, PlainOptionsGoToTheBuiltIn) {
  exec_ok("CREATE VIRTUAL TABLE p USING fts5(name, tokenize='trigram')");
  exec_ok("CREATE VIRTUAL TABLE cs USING fts5(name, tokenize='trigram case_sensitive 1')");
  exec_ok("CREATE VIRTUAL TABLE rd0 USING fts5(name, tokenize='trigram remove_diacritics 0')");
  for (const char* t : {"p", "cs", "rd0"}) {
    exec_ok(std::string("INSERT INTO ") + t + " VALUES ('Café.txt')");
  }
  EXPECT_EQ(match("p", "\"CAF\"").size(), 1u);   // case folded
  EXPECT_EQ(match("p", "\"cafe\"").size(), 0u);  // diacritics kept
  EXPECT_EQ(match("cs", "\"caf\"").size(), 0u);  // case kept
  EXPECT_EQ(match("cs", "\"Caf\"").size(), 1u);
  EXPECT_EQ(match("rd0", "\"café\"").size(), 1u);
}

TEST_F(FtsShimTest, RejectsBadOptions) {
  const char* bad[] = {
      "trigram remove_diacritics 3",
      "trigram case_sensitive 1 remove_diacritics 1",
      "trigram remove_diacritics",
      "trigram case_sensitive 2",
      "trigram unknown 1",
      "trigram remove_diacritics 11",
  };
  int i = 0;
  for (const char* opts : bad) {
    SCOPED_TRACE(opts);
    const std::string sql = "CREATE VIRTUAL TABLE bad" + std::to_string(i++) +
                            " USING fts5(name, tokenize='" + opts + "')";
    auto r = conn_->exec(sql.c_str());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().primary, SQLITE_ERROR);
    EXPECT_EQ(r.error().message, "error in tokenizer constructor");
  }
  // remove_diacritics 2 is accepted and means the same as 1.
  exec_ok("CREATE VIRTUAL TABLE ok2 USING fts5(name, tokenize='trigram remove_diacritics 2')");
}

TEST(FtsShimVersionTest, WithoutTheShimOldSqliteRejectsTheSchema) {
  if (!fts_shim_needed()) GTEST_SKIP() << "the linked SQLite has remove_diacritics";
  auto c = Connection::open(":memory:", ConnectionOptions{.register_fts_shim = false});
  ASSERT_TRUE(c.has_value());
  auto r = (*c)->exec(
      "CREATE VIRTUAL TABLE f USING fts5(name, path, tokenize='trigram remove_diacritics 1')");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "error in tokenizer constructor");
}

}  // namespace
}  // namespace tarvell::persistence
