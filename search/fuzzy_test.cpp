#include "search/fuzzy.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <random>
#include <string>

namespace tarvell::fuzzy {
namespace {

std::optional<std::uint32_t> match(std::string_view query, std::string_view haystack) {
  Matcher m;
  return m.score(Pattern::parse(query), Text(haystack));
}

std::uint32_t score_of(std::string_view query, std::string_view haystack) {
  const auto s = match(query, haystack);
  EXPECT_TRUE(s.has_value()) << query << " on " << haystack;
  return s.value_or(0);
}

// Case-insensitive subsequence test over ASCII, the reference the prefilter must agree with.
bool is_subsequence(std::string_view needle, std::string_view hay) {
  std::size_t j = 0;
  for (char c : hay) {
    if (j < needle.size() && std::tolower(static_cast<unsigned char>(c)) ==
                                 std::tolower(static_cast<unsigned char>(needle[j]))) {
      ++j;
    }
  }
  return j == needle.size();
}

TEST(FuzzyMatch, SubsequencesMatchAndOthersDoNot) {
  struct Case {
    const char* query;
    const char* haystack;
    bool matches;
  };
  const Case cases[] = {
      {"vsc", "Visual Studio Code", true},
      {"code", "Visual Studio Code", true},
      {"vscode", "Visual Studio Code", true},
      {"sv", "Visual Studio Code", false},  // wrong order
      {"xyz", "Visual Studio Code", false},
      {"saf", "Safari", true},
      {"safarii", "Safari", false},  // longer than the haystack
      {"a", "a", true},
      {"a", "", false},
      {"b", "a", false},
      {"Code", "com.microsoft.VSCode", true},
      {"s-c", "Visual Studio-Code", true},
  };
  for (const Case& c : cases) {
    const auto s = match(c.query, c.haystack);
    EXPECT_EQ(s.has_value(), c.matches) << c.query << " on " << c.haystack;
    if (s) {
      EXPECT_GE(*s, static_cast<std::uint32_t>(kScoreMatch));
    }
  }
}

TEST(FuzzyMatch, BoundariesConsecutiveRunsAndWordStartsWin) {
  // Word starts beat letters inside words.
  EXPECT_GT(score_of("vsc", "Visual Studio Code"), score_of("isu", "Visual Studio Code"));
  // A consecutive run beats the same letters scattered.
  EXPECT_GT(score_of("abc", "xx abc"), score_of("abc", "xx axbxc"));
  EXPECT_GT(score_of("saf", "Safari"), score_of("saf", "Sxaxfari"));
  // A word start beats the same letters mid-word.
  EXPECT_GT(score_of("bar", "foo bar"), score_of("bar", "foobar"));
  // camelCase humps and delimiters count as word starts.
  EXPECT_GT(score_of("fb", "fooBar"), score_of("fb", "foobar"));
  EXPECT_GT(score_of("b", "a/b"), score_of("b", "ab"));
  EXPECT_GT(score_of("b", "a:b"), score_of("b", "ab"));
  // The best alignment is found, not the first: "code" at the word start.
  EXPECT_GT(score_of("code", "cxoxdxe Code"), score_of("code", "cxoxdxe"));
}

TEST(FuzzyMatch, BonusOrderAmongBoundaries) {
  using C = CharClass;
  EXPECT_GT(position_bonus(C::White, C::Lower), position_bonus(C::Delimiter, C::Lower));
  EXPECT_GT(position_bonus(C::Delimiter, C::Lower), position_bonus(C::NonWord, C::Lower));
  EXPECT_GT(position_bonus(C::NonWord, C::Lower), position_bonus(C::Lower, C::Upper));
  EXPECT_GT(position_bonus(C::Lower, C::Upper), position_bonus(C::Lower, C::Lower));
  EXPECT_EQ(position_bonus(C::Lower, C::Number), kBonusCamel123);
  EXPECT_EQ(position_bonus(C::Number, C::Number), 0);
  for (char d : std::string("/,:;|")) EXPECT_EQ(classify(static_cast<char32_t>(d)), C::Delimiter);
  EXPECT_EQ(classify(U'-'), C::NonWord);
  EXPECT_EQ(classify(U'\u3000'), C::White);
  EXPECT_EQ(classify(U'\u00C9'), C::Upper);
  EXPECT_EQ(classify(U'\u65E5'), C::Letter);
}

TEST(FuzzyMatch, NoPreferenceForPrefixBeyondAWordStart) {
  // The start of the text counts as following white space, nothing more.
  EXPECT_EQ(score_of("saf", "Safari"), score_of("saf", "Microsoft Safari"));
}

TEST(FuzzyMatch, CaseIsIgnored) {
  EXPECT_EQ(score_of("SAF", "Safari"), score_of("saf", "Safari"));
  EXPECT_EQ(score_of("saf", "SAFARI"), score_of("saf", "safari"));
  EXPECT_TRUE(match("ÉTÉ", "été").has_value());
  EXPECT_FALSE(match("straße", "STRASSE").has_value());  // simple folding: ß stays ß
}

TEST(FuzzyMatch, AccentsMatchPlainFormsUnlessTheAtomHasAccents) {
  EXPECT_TRUE(match("cafe", "Café").has_value());
  EXPECT_TRUE(match("cafe", "CAFÉ").has_value());
  EXPECT_FALSE(match("café", "cafe").has_value());
  EXPECT_TRUE(match("café", "Café").has_value());
  EXPECT_TRUE(match("CAFÉ", "café").has_value());
  // Decomposed text is composed first, so either spelling of é is one character.
  EXPECT_TRUE(match("cafe", "Cafe\u0301").has_value());
  EXPECT_TRUE(match("café", "Cafe\u0301").has_value());
  EXPECT_TRUE(match("cafe\u0301", "Café").has_value());
  // Per atom: the accent of one atom does not switch off stripping for the other.
  EXPECT_TRUE(match("café creme", "Café Crème").has_value());
  EXPECT_FALSE(match("café crème", "Café Creme").has_value());
  // Letters with a stroke strip too.
  EXPECT_TRUE(match("lodz", "Łódź").has_value());
  EXPECT_TRUE(match("oresund", "Øresund").has_value());
  EXPECT_EQ(strip_accent(U'\u1EA1'), U'a');  // ạ, Latin Extended Additional
  EXPECT_EQ(strip_accent(U'\u00E6'), U'\u00E6');  // æ has no one-letter plain form
}

TEST(FuzzyMatch, NonAsciiHaystacksAreMatchedPerGraphemeCluster) {
  EXPECT_TRUE(match("日本", "日本語入力").has_value());
  EXPECT_FALSE(match("本日", "日本語入力").has_value());
  // A flag is one cluster of two code points: the atom "x" must not match
  // inside it, and a letter after it is still found.
  EXPECT_TRUE(match("ab", "a\U0001F1E9\U0001F1EAb").has_value());
  const Text t("a\U0001F1E9\U0001F1EAb");
  EXPECT_EQ(t.size(), 3u);
  EXPECT_FALSE(t.is_ascii());
  // A non-ASCII atom never matches ASCII text.
  EXPECT_FALSE(match("é", "e").has_value());
}

TEST(FuzzyMatch, PatternSplitsAtSpacesWithEscapedSpaces) {
  const Pattern two = Pattern::parse("  visual   code ");
  ASSERT_EQ(two.atoms().size(), 2u);
  EXPECT_EQ(two.atoms()[0].chars, U"visual");
  EXPECT_EQ(two.atoms()[1].chars, U"code");

  const Pattern one = Pattern::parse("a\\ b");
  ASSERT_EQ(one.atoms().size(), 1u);
  EXPECT_EQ(one.atoms()[0].chars, U"a b");

  const Pattern literal = Pattern::parse("a\\b \\");
  ASSERT_EQ(literal.atoms().size(), 2u);
  EXPECT_EQ(literal.atoms()[0].chars, U"a\\b");
  EXPECT_EQ(literal.atoms()[1].chars, U"\\");

  EXPECT_TRUE(Pattern::parse("   ").empty());
  EXPECT_FALSE(match("", "anything").has_value());
  EXPECT_FALSE(match("   ", "anything").has_value());

  // The escaped space must match a space; the split atoms need not be adjacent.
  EXPECT_TRUE(match("l\\ s", "Visual Studio").has_value());
  EXPECT_FALSE(match("l\\ s", "Visualstudio").has_value());
  EXPECT_TRUE(match("l s", "Visualstudio").has_value());
}

TEST(FuzzyMatch, EveryAtomMustMatchInAnyOrder) {
  EXPECT_TRUE(match("code visual", "Visual Studio Code").has_value());
  EXPECT_TRUE(match("visual code", "Visual Studio Code").has_value());
  EXPECT_FALSE(match("visual xcode", "Visual Studio Code").has_value());
  // The sum of both atoms.
  EXPECT_EQ(score_of("vis code", "Visual Studio Code"),
            score_of("vis", "Visual Studio Code") + score_of("code", "Visual Studio Code"));
}

TEST(FuzzyMatch, MasksFollowTheirDefinitions) {
  EXPECT_EQ(query_mask("aZ9"), (1ull << 0) | (1ull << 25) | (1ull << 35));
  EXPECT_EQ(query_mask("é- "), 0u);
  EXPECT_EQ(haystack_mask("ab"), 3u);
  EXPECT_EQ(haystack_mask("abé"), ~0ull);
  EXPECT_EQ(Text("Safari").mask(), query_mask("safari"));
}

TEST(FuzzyMatch, PrefilterNeverRejectsARealMatch) {
  std::mt19937 rng(42);
  const std::string alphabet = "abcdeABCDE01 /-_.xyz";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> hay_len(0, 40);
  std::uniform_int_distribution<int> atom_len(1, 5);
  Matcher m;  // one matcher: reused working memory must not leak between calls
  for (int round = 0; round < 20000; ++round) {
    std::string hay;
    for (int i = hay_len(rng); i > 0; --i) hay.push_back(alphabet[pick(rng)]);
    std::string needle;
    for (int i = atom_len(rng); i > 0; --i) {
      char c = alphabet[pick(rng)];
      if (c == ' ') c = 'a';
      needle.push_back(c);
    }
    const Pattern pattern = Pattern::parse(needle);
    ASSERT_EQ(pattern.atoms().size(), 1u);
    const Text text(hay);
    const bool expected = is_subsequence(needle, hay);
    const bool mask_ok = (pattern.atoms()[0].mask & ~text.mask()) == 0;
    if (expected) {
      ASSERT_TRUE(mask_ok) << needle << " in " << hay;
    }
    const auto s = m.score(pattern, text);
    ASSERT_EQ(s.has_value(), expected) << needle << " in " << hay;
    if (s) {
      ASSERT_GE(*s, static_cast<std::uint32_t>(kScoreMatch));
      // The result does not depend on what the matcher scored before.
      Matcher fresh;
      ASSERT_EQ(fresh.score(pattern, text), s);
    }
  }
}

TEST(FuzzyMatch, PrefilterNeverRejectsARealMatchInUnicodeText) {
  std::mt19937 rng(42);
  const std::vector<std::string> alphabet = {"a", "e", "o", "E", "\u00e9", "\u00c9", "\u00f8",
                                             "\u00df", "\u65e5", "-", "k", "\u212a", "e\u0301"};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> hay_len(0, 20);
  std::uniform_int_distribution<int> atom_len(1, 4);
  Matcher m;
  for (int round = 0; round < 5000; ++round) {
    std::string hay;
    for (int i = hay_len(rng); i > 0; --i) hay += alphabet[pick(rng)];
    std::string needle;
    for (int i = atom_len(rng); i > 0; --i) needle += alphabet[pick(rng)];
    const Pattern pattern = Pattern::parse(needle);
    ASSERT_EQ(pattern.atoms().size(), 1u);
    const Atom& atom = pattern.atoms()[0];
    const Text text(hay);
    // Reference: an in-order scan over the haystack's characters, compared
    // the way the atom asks for.
    std::size_t j = 0;
    for (char32_t c : text.chars()) {
      const char32_t folded = fold_case(c);
      const char32_t h = atom.normalize ? strip_accent(folded) : folded;
      if (j < atom.chars.size() && h == atom.chars[j]) ++j;
    }
    const bool expected = j == atom.chars.size();
    ASSERT_EQ(m.score(pattern, text).has_value(), expected) << needle << " in " << hay;
  }
}

TEST(FuzzyMatch, APackedCorpusScoresLikeTheTextsItHolds) {
  const std::vector<std::string> texts = {"Safari", "Café Crème", "", "Visual Studio Code",
                                          "日本語", "a/b:c", std::string(300, 'q') + "end"};
  Corpus corpus;
  for (const auto& t : texts) corpus.add(t);
  ASSERT_EQ(corpus.size(), texts.size());
  Matcher m;
  for (const char* q : {"saf", "cafe", "crème", "vsc", "日", "bc", "qend", "q"}) {
    const Pattern p = Pattern::parse(q);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(corpus.mask(i), haystack_mask(texts[i]));
      EXPECT_EQ(m.score(p, corpus[i]), m.score(p, Text(texts[i]))) << q << " on " << texts[i];
    }
  }
}

TEST(FuzzyMatch, LongHaystacksUseTheGreedyAlignmentAndStayCorrect) {
  std::string hay(200000, 'x');
  hay[10] = 'a';
  hay[100000] = 'b';
  hay[199990] = 'c';
  Matcher m;
  const Pattern abc = Pattern::parse("abc");
  const auto s = m.score(abc, Text(hay));
  ASSERT_TRUE(s.has_value());
  EXPECT_GE(*s, static_cast<std::uint32_t>(kScoreMatch));
  EXPECT_EQ(m.greedy_runs(), 1u);
  EXPECT_FALSE(m.score(Pattern::parse("abcd"), Text(hay)).has_value());
  EXPECT_FALSE(m.score(Pattern::parse("cba"), Text(hay)).has_value());

  // The greedy pass still prefers a tight run at the end over the scattered start.
  std::string tight = hay;
  tight.replace(199000, 3, "abc");
  EXPECT_GT(*m.score(abc, Text(tight)), *s);
}

TEST(FuzzyMatch, ScoresSaturateAtSixteenBits) {
  const std::string many(6000, 'a');
  Matcher m;
  const auto s = m.score(Pattern::parse(many).atoms()[0], Text(many));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, 65535);
}

}  // namespace
}  // namespace tarvell::fuzzy
