#include "gui/text.h"

#include <gtest/gtest.h>

namespace tarvell::gui {
namespace {

TEST(TextTest, Utf16OffsetsAtTheInputMethodBoundary) {
  std::string s = "a\xc3\xa9\xf0\x9f\x98\x80z";  // a é 😀 z: bytes 0,1,3,7; UTF-16 0,1,2,4
  EXPECT_EQ(utf16_length(s), 5u);
  EXPECT_EQ(utf8_to_utf16_offset(s, 3), 2u);
  EXPECT_EQ(utf8_to_utf16_offset(s, 7), 4u);
  EXPECT_EQ(utf16_to_utf8_offset(s, 2), 3u);
  EXPECT_EQ(utf16_to_utf8_offset(s, 3), 7u);  // inside the surrogate pair: to the character's end
  EXPECT_EQ(utf16_to_utf8_offset(s, 99), s.size());
  EXPECT_EQ(floor_char_boundary(s, 5), 3u);
}

TEST(TextTest, FakeShapingGivesExactPositions) {
  FakeTextSystem ts;
  auto line = ts.shape_line("abcd", 20, {});  // 10 px a character
  EXPECT_EQ(line.width, 40);
  EXPECT_EQ(line.x_for_index(0), 0);
  EXPECT_EQ(line.x_for_index(2), 20);
  EXPECT_EQ(line.x_for_index(4), 40);  // none at or after: the width
  EXPECT_EQ(line.index_for_x(14), 1u);   // last glyph starting at or before
  EXPECT_EQ(line.index_for_x(-3), 0u);
  EXPECT_EQ(line.closest_index_for_x(14), 1u);
  EXPECT_EQ(line.closest_index_for_x(16), 2u);
  EXPECT_EQ(line.closest_index_for_x(100), 4u);
}

TEST(TextTest, WrapsAtSpacesAndBreaksLongWords) {
  FakeTextSystem ts;  // 8 px a character at 16 px
  auto w = ts.wrap("aaaa bbbb cc", 16, 20, {}, 80.f);
  ASSERT_EQ(w.lines.size(), 2u);
  EXPECT_EQ(w.lines[0].text, "aaaa bbbb ");
  EXPECT_EQ(w.lines[1].text, "cc");
  EXPECT_EQ(w.line_starts[1], 10u);
  EXPECT_EQ(w.size.h, 40);
  auto long_word = ts.wrap("abcdefghijkl", 16, 20, {}, 40.f);
  ASSERT_EQ(long_word.lines.size(), 3u);
  EXPECT_EQ(long_word.lines[0].text, "abcde");
  auto lf = ts.wrap("one\ntwo", 16, 20, {}, std::nullopt);
  EXPECT_EQ(lf.lines.size(), 2u);
  EXPECT_EQ(lf.index_for_point({9, 25}), 5u);
}

TEST(TextTest, TruncatesWithAnEllipsisAtACharacterBoundary) {
  FakeTextSystem ts;
  auto fits = ts.truncate("short", 16, {}, 100);
  EXPECT_EQ(fits.text, "short");
  auto cut = ts.truncate("a longer title", 16, {}, 48);  // five slots of 8 px + the ellipsis
  EXPECT_EQ(cut.text, "a lon\u2026");
  EXPECT_LE(cut.width, 48);
  auto multi = ts.truncate("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 16, {}, 24);
  EXPECT_EQ(multi.text, "\xc3\xa9\xc3\xa9\u2026");
}

TEST(TextTest, QtShapingMeasuresRealGlyphs) {
  QtTextSystem ts;
  std::vector<TextRun> runs(2);
  runs[0].len = 3;
  runs[1].len = 3;
  runs[1].font.weight = 700;
  auto line = ts.shape_line("abcdef", 16, runs);
  EXPECT_GT(line.width, 20);
  EXPECT_GT(line.ascent, 5);
  ASSERT_EQ(line.starts.size(), 6u);
  for (size_t i = 1; i < line.xs.size(); ++i) EXPECT_GT(line.xs[i], line.xs[i - 1]);
  EXPECT_EQ(line.index_for_x(line.xs[3] + 0.5f), 3u);
  // A combining mark is not a place for the caret.
  auto accent = ts.shape_line("e\xcc\x81x", 16, {});
  EXPECT_EQ(accent.starts, (std::vector<size_t>{0, 3}));
}

}  // namespace
}  // namespace tarvell::gui
