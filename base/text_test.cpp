#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvell::text {
namespace {

TEST(Text, LossyDecodingReplacesEachMaximalSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\x80", r},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC0\xAF", r + r},                  // overlong lead bytes are never valid
      {"\xE0\x80\x80", r + r + r},          // E0 needs A0..BF next
      {"\xED\xA0\x80", r + r + r},          // surrogates
      {"\xF0\x9F\x98", r},                  // truncated 4-byte sequence: one
      {"\xF0\x9F\x98" "x", r + "x"},
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xE2\x82", r},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x80\x80", r + r + r},          // F0 needs 90..BF next: the lead alone is a subpart
      {"\xE0\x80", r + r},
      {"\xC2", r},
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},  // U+D7FF, last before the surrogates
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      // The examples of the Unicode Standard's chapter 3 (U+FFFD substitution of maximal subparts).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41", r + r + r + r + r + r + r + r + "A"},
      {"\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", r + r + r + r + r + r + r + r + "A"},
      {"\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42", r + r + r + r + r + "A" + r + r + "B"},
      {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", r + r + r + r + "A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Text, WhiteSpaceAndControlSets) {
  for (char32_t c : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c : {0x08, 0x0E, 0x200B, 0x180E, 0xFEFF, 0x41}) EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  for (char32_t c : {0x00, 0x1F, 0x7F, 0x9F}) EXPECT_TRUE(is_control(c));
  for (char32_t c : {0x20, 0xA0, 0x7E}) EXPECT_FALSE(is_control(c));
}

TEST(Text, TrimAndSplitUseTheUnicodeSet) {
  EXPECT_EQ(trim("\xE3\x80\x80 \tsafari\xC2\xA0\n"), "safari");
  EXPECT_EQ(trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not white space
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim(" \xE2\x80\xA8 "), "");
  EXPECT_EQ(split_white_space("  ctrl-x \xE2\x80\x83 ctrl-s "), (std::vector<std::string_view>{"ctrl-x", "ctrl-s"}));
  EXPECT_TRUE(split_white_space(" \t ").empty());
}

TEST(Text, FullLowerCaseMapping) {
  EXPECT_EQ(to_lower("Visual Studio CODE"), "visual studio code");
  EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");        // ÉTÉ
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");                        // İ -> i + combining dot
  EXPECT_EQ(to_lower("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");          // ΟΣ -> ος (final sigma)
  EXPECT_EQ(to_lower("\xCE\xA3\xCE\x9F"), "\xCF\x83\xCE\xBF");          // ΣΟ -> σο (not final)
  EXPECT_EQ(to_lower("I"), "i");                                          // root locale, not Turkish
  EXPECT_EQ(to_lower(""), "");
}

TEST(Text, DecodingInvalidInputNeverOverruns) {
  EXPECT_EQ(to_u32("a\xE2\x82"), (std::u32string{U'a', 0xFFFD}));
  EXPECT_EQ(count_chars("\xF0\x9F"), 1u);
  EXPECT_EQ(trim(" \x80 "), "\x80");
  EXPECT_EQ(to_lower("\xC3\x89\xFF"), "\xC3\xA9\xEF\xBF\xBD");
  std::string s;
  append_utf8(s, 0xD800);  // a lone surrogate cannot be encoded
  append_utf8(s, 0x110000);
  EXPECT_EQ(s, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Text, CodePointsAndGraphemes) {
  std::string s = "e\xCC\x81" "a\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // e + acute, a, flag FR
  EXPECT_EQ(count_chars(s), 5u);
  EXPECT_EQ(to_utf8(to_u32(s)), s);
  EXPECT_EQ(grapheme_boundaries(s), (std::vector<std::size_t>{0, 3, 4, 12}));
  EXPECT_EQ(grapheme_boundaries(""), (std::vector<std::size_t>{0}));
  EXPECT_EQ(grapheme_boundaries("ab"), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(grapheme_boundaries("\r\n"), (std::vector<std::size_t>{0, 2}));
  // family emoji joined by ZWJ is one cluster
  std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  EXPECT_EQ(grapheme_boundaries(family + "x"), (std::vector<std::size_t>{0, family.size(), family.size() + 1}));
}

}  // namespace
}  // namespace tarvell::text
