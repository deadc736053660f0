/*
 * Checks the parts of the tray menu that need no running tray: the row list, the id format and the
 * glyph's pixels. The expected ids are written out in full rather than built from the header's
 * constants, so changing a constant shows up here as a failure. The image tests read raw bytes,
 * which ties them to the RGBA byte order that they assert first.
 */
#include "ui/menubar.h"

#include <QPainter>

#include <gtest/gtest.h>

namespace tarvell::ui::menubar {
namespace {

using K = MenuAction::Kind;

MenuEntry item(std::string label, std::string id, std::string key = {}) { return {false, label, id, key}; }
MenuEntry sep() { return {true, {}, {}, {}}; }

TEST(MenuEntriesTest, Table) {
  struct Case {
    const char* name;
    std::vector<domain::MenuCommand> commands;
    bool updates;
    std::vector<MenuEntry> want;
  };
  // The rows differ in which groups are present. Without commands a single separator remains, and
  // without updates the last separator stands directly before the quit entry.
  const Case cases[] = {
      {"no plugin commands",
       {},
       true,
       {item("Settings\u2026", "tarvell:settings", "ctrl-,"), sep(),
        item("Check for Updates\u2026", "tarvell:updates"), item("Quit tarvell", "tarvell:quit", "ctrl-q")}},
      {"two commands",
       {{"clock", "world", "World Clock"}, {"color", "pick", "Pick Colour"}},
       true,
       {item("Settings\u2026", "tarvell:settings", "ctrl-,"), sep(),
        item("World Clock", "tarvell:cmd:clock\x1fworld"), item("Pick Colour", "tarvell:cmd:color\x1fpick"), sep(),
        item("Check for Updates\u2026", "tarvell:updates"), item("Quit tarvell", "tarvell:quit", "ctrl-q")}},
      {"no update host",
       {{"clock", "world", "World Clock"}},
       false,
       {item("Settings\u2026", "tarvell:settings", "ctrl-,"), sep(), item("World Clock", "tarvell:cmd:clock\x1fworld"),
        sep(), item("Quit tarvell", "tarvell:quit", "ctrl-q")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(menu_entries(c.commands, c.updates), c.want);
  }
}

TEST(MenuIdParseTest, Table) {
  struct Case {
    std::string id;
    std::optional<MenuAction> want;
  };
  // The split string literals are needed: "b" and "c" are hexadecimal digits, so written directly
  // after \x1f they would become part of the escape.
  const Case cases[] = {
      {"tarvell:quit", MenuAction{K::Quit, {}, {}}},
      {"tarvell:updates", MenuAction{K::Updates, {}, {}}},
      {"tarvell:settings", MenuAction{K::Settings, {}, {}}},
      {"tarvell:cmd:clock\x1fworld", MenuAction{K::Command, "clock", "world"}},
      // Split at the first U+001F: the rest is the command's.
      {"tarvell:cmd:a\x1f" "b\x1f" "c", MenuAction{K::Command, "a", "b\x1f" "c"}},
      {"tarvell:cmd:\x1f", MenuAction{K::Command, "", ""}},
      {"tarvell:cmd:", std::nullopt},
      {"tarvell:cmd:clock", std::nullopt},
      {"tarvell:settings ", std::nullopt},
      {"TARVELL:QUIT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(parse_item_id(c.id), c.want);
  }
}

TEST(MenuIconTest, MaskAlphaAtProbePoints) {
  QImage m = icon_mask();
  ASSERT_EQ(m.size(), QSize(36, 36));
  ASSERT_EQ(m.format(), QImage::Format_RGBA8888);
  // 36 rows of 36 * 4 bytes, with no padding between rows.
  EXPECT_EQ(m.sizeInBytes(), 5184);
  struct Probe {
    int x, y, alpha;
  };
  // In order: the top corner of the square, where 14 of 16 samples are covered (14 * 255 / 16 =
  // 223); the hole in the square; the hole in the ellipse; the gap between the two shapes; and the
  // solid left part of the ellipse ring.
  for (auto p : {Probe{18, 3, 223}, Probe{18, 13, 0}, Probe{18, 30, 0}, Probe{18, 25, 0}, Probe{8, 30, 255}}) {
    SCOPED_TRACE(testing::Message() << p.x << "," << p.y);
    const uchar* px = m.constScanLine(p.y) + p.x * 4;
    EXPECT_EQ(px[3], p.alpha);
    // The OR is zero only if all three colour bytes are zero.
    EXPECT_EQ(px[0] | px[1] | px[2], 0);
  }
  // For the eye: the mask over white, eight times larger.
  QImage look(288, 288, QImage::Format_ARGB32);
  look.fill(Qt::white);
  QPainter p(&look);
  p.drawImage(QRect(0, 0, 288, 288), m);
  p.end();
  look.save("menubar_icon_mask.png");
}

TEST(MenuGlyphTest, TintFollowsTheTraysOfferedColours) {
  struct Case {
    const char* name;
    std::vector<uint32_t> colors;
    QColor want;
  };
  // Each value is cut to its high byte, so 0x8080 is expected as 0x80. Only the first three values
  // count, and fewer than three fall back to the light glyph instead of a partly filled colour.
  const Case cases[] = {
      {"none offered", {}, kLightGlyph},
      {"too few values", {0xffff, 0x8000}, kLightGlyph},
      {"normal foreground of all twelve", {0x0000, 0x8080, 0xffff, 0xffff, 0, 0, 0xffff, 0xffff, 0, 0, 0xffff, 0},
       QColor(0x00, 0x80, 0xff)},
      {"only the foreground", {0x2000, 0x2000, 0x2000}, QColor(0x20, 0x20, 0x20)},
      {"out of range is full", {0x1ffff, 0, 0}, QColor(0xff, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(glyph_tint(c.colors), c.want);
  }
  EXPECT_GT(qGray(kLightGlyph.rgb()), 200);  // light enough for a dark panel
}

TEST(MenuGlyphTest, GlyphIsTheMaskInOneColour) {
  QImage m = icon_mask(), g = glyph(QColor(0x12, 0x34, 0x56));
  ASSERT_EQ(g.size(), m.size());
  ASSERT_EQ(g.format(), QImage::Format_RGBA8888);
  // Visits transparent pixels too, since the tint is written regardless of alpha. ASSERT stops at
  // the first wrong pixel rather than reporting up to 1296 of them.
  for (int y = 0; y < 36; ++y)
    for (int x = 0; x < 36; ++x) {
      const uchar* px = g.constScanLine(y) + x * 4;
      ASSERT_EQ(px[3], m.constScanLine(y)[x * 4 + 3]) << x << "," << y;
      // Packs the bytes as 0xRRGGBB, so swapped channels would give another number.
      ASSERT_EQ(px[0] << 16 | px[1] << 8 | px[2], 0x123456) << x << "," << y;
    }
}

}  // namespace
}  // namespace tarvell::ui::menubar
