/*
 * Checks text measuring at two levels. The fixed-advance text system gives positions that can be
 * worked out by hand, so wrapping, truncation and hit testing are compared with exact numbers. The
 * QTextLayout-backed one depends on the installed fonts, so it is held to rough bounds or to a
 * reference layout of the same text made in the test. The UTF-8 and UTF-16 offset helpers need no
 * text system and are tested on their own.
 */
#include "gui/text.h"

#include <QFontDatabase>
#include <QImage>
#include <QPainter>
#include <QTextLayout>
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
  // An offset past the end gives the byte length.
  EXPECT_EQ(utf16_to_utf8_offset(s, 99), s.size());
  // Byte 5 lies inside the four-byte character that starts at 3.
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
  // The midpoint between the starts at 10 and 20 is 15, so 14 goes back to character 1 and 16 goes
  // on to character 2.
  EXPECT_EQ(line.closest_index_for_x(14), 1u);
  EXPECT_EQ(line.closest_index_for_x(16), 2u);
  EXPECT_EQ(line.closest_index_for_x(100), 4u);
}

TEST(TextTest, WrapsAtSpacesAndBreaksLongWords) {
  FakeTextSystem ts;  // 8 px a character at 16 px
  // 80 px hold ten characters. "aaaa bbbb " fills them exactly, with the space kept on the first
  // line, so the second line starts at byte 10.
  auto w = ts.wrap("aaaa bbbb cc", 16, 20, {}, 80.f);
  ASSERT_EQ(w.lines.size(), 2u);
  EXPECT_EQ(w.lines[0].text, "aaaa bbbb ");
  EXPECT_EQ(w.lines[1].text, "cc");
  EXPECT_EQ(w.line_starts[1], 10u);
  EXPECT_EQ(w.size.h, 40);
  // Five characters fit in 40 px, so twelve letters without a space break into 5, 5 and 2.
  auto long_word = ts.wrap("abcdefghijkl", 16, 20, {}, 40.f);
  ASSERT_EQ(long_word.lines.size(), 3u);
  EXPECT_EQ(long_word.lines[0].text, "abcde");
  auto lf = ts.wrap("one\ntwo", 16, 20, {}, std::nullopt);
  EXPECT_EQ(lf.lines.size(), 2u);
  // y 25 is in the second line (20 to 40), which starts at byte 4, after the line feed. x 9 is
  // nearest to the boundary at 8, one character in, hence 5.
  EXPECT_EQ(lf.index_for_point({9, 25}), 5u);
}

TEST(TextTest, TruncatesWithAnEllipsisAtACharacterBoundary) {
  FakeTextSystem ts;
  auto fits = ts.truncate("short", 16, {}, 100);
  EXPECT_EQ(fits.text, "short");
  auto cut = ts.truncate("a longer title", 16, {}, 48);  // five slots of 8 px + the ellipsis
  EXPECT_EQ(cut.text, "a lon\u2026");
  EXPECT_LE(cut.width, 48);
  // 24 px are three slots: two letters of two bytes and the ellipsis. A cut that counted bytes as
  // characters would split a letter.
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
  // The letter and its two-byte mark form one cluster of three bytes, so the next start is 3.
  EXPECT_EQ(accent.starts, (std::vector<size_t>{0, 3}));
}


TEST(TextTest, ALongLineIsShapedInPiecesWithTheWholeLinesGeometry) {
  // Appends whole units until the length is reached, so the text never ends inside a character;
  // the 18-byte unit gives 702 bytes for 700.
  auto repeat = [](std::string_view unit, size_t bytes) {
    std::string t;
    while (t.size() < bytes) t += unit;
    return t;
  };
  struct Case {
    const char* what;
    std::string text;
    double tolerance;  // px; a cut inside a word loses the kerning across it
  };
  const std::vector<Case> cases = {
      {"words, cut after spaces", repeat("lorem ipsum dolor ", 700), 1.0},
      {"one word without spaces", repeat("loremipsumdolorsitamet", 700), 2.5},
      {"accents that combine, never cut from their letter", repeat("e\xcc\x81", 700), 2.5},
      {"Hebrew words, laid out from the right", repeat("\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd ", 700), 1.0},
      {"Hebrew without spaces", repeat("\u05e9\u05dc\u05d5\u05dd\u05e2\u05d5\u05dc\u05dd", 700), 2.5},
  };
  QtTextSystem ts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& text = c.text;
    std::vector<TextRun> runs(1);
    runs[0].len = text.size();
    runs[0].color = {1, 1, 1, 1};
    auto line = ts.shape_line(text, 16, runs);
    // The same text laid out whole.
    QFont f(QStringList{QFontDatabase::systemFont(QFontDatabase::GeneralFont).family()});
    // The same pixel size as the one passed to shape_line(); the comparison means something only
    // when both sides use the same face and size.
    f.setPixelSize(16);
    const QString qs = QString::fromStdString(text);
    QTextLayout whole(qs, f);
    QTextOption opt;
    opt.setWrapMode(QTextOption::NoWrap);
    whole.setTextOption(opt);
    whole.beginLayout();
    QTextLine ql = whole.createLine();
    ql.setLineWidth(1e7);
    whole.endLayout();
    // Caret places are the whole layout's, none inside a cluster.
    size_t places = 0;
    // The end position is left out because `starts` does not hold it either.
    for (int u = 0; u < qs.size(); ++u)
      if (whole.isValidCursorPosition(u)) ++places;
    ASSERT_EQ(line.starts.size(), places);
    for (size_t i = 0; i < line.starts.size(); i += 7) {
      SCOPED_TRACE(i);
      // `starts` counts bytes while QTextLayout counts UTF-16 units.
      const int u16 = static_cast<int>(utf8_to_utf16_offset(text, line.starts[i]));
      EXPECT_TRUE(whole.isValidCursorPosition(u16));
      EXPECT_NEAR(line.xs[i], ql.cursorToX(u16), c.tolerance);
    }
    EXPECT_NEAR(line.width, ql.naturalTextWidth(), c.tolerance);
    // Every piece is painted at its own place, the far ones too.
    QImage img(static_cast<int>(std::ceil(line.width)) + 10, 30, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    {
      // The block ends the painter before the pixels are read.
      QPainter p(&img);
      line.paint(p, {0, 0}, 30);
    }
    // True when a column from x0 up to but not including x1 has a pixel that is not fully
    // transparent.
    auto inked = [&](int x0, int x1) {
      for (int x = x0; x < x1; ++x)
        for (int y = 0; y < 30; ++y)
          if (qAlpha(img.pixel(x, y)) > 0) return true;
      return false;
    };
    EXPECT_TRUE(inked(0, 50));
    EXPECT_TRUE(inked(static_cast<int>(line.width) - 60, static_cast<int>(line.width)));
  }
}

}  // namespace
}  // namespace tarvell::gui
