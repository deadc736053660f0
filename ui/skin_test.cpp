/*
 * Checks skins stage by stage: raw JSON becomes a declaration, the declaration gets an absolute
 * path inside its theme, that path is decoded to pixels, and a size is cut into pieces. The last
 * tests join loading, cutting and painting, and read colours back from a headless window. Load and
 * paint tests build their declarations with `anchored`, so they do not depend on the anchoring
 * step. Pictures are written into a `TempDir` that each of those tests holds. `paint` sets the box
 * 10 px in from the window's corner, so a probed coordinate is the box coordinate plus 10.
 */
#include "ui/skin.h"

#include "base/log.h"
#include "gui/test_support.h"
#include "ui/skin_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QImage>

#include <cmath>
#include <fstream>

namespace tarvell::ui {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::TempDir;
using testing_support::write_png;

// Reads one entry into a fresh set, so nothing carries over between cases. `key` must name a known
// surface and `json` must parse: the check below is non-fatal and the slot is dereferenced right
// after it.
ImageSpec read_entry(const char* key, const char* json) {
  PerSurface<ImageSpec> images;
  skin::read_image_entry(images, key, JsonValue::parse(json));
  auto s = skin::surface_from_key(key);
  EXPECT_TRUE(s && images[*s]);
  return *images[*s];
}

// The position in this list must equal the enumerator's value, because `PerSurface` uses that
// value as its array index. Reordering either side alone fails here.
TEST(Surfaces, KeysInTheirFixedOrder) {
  const char* keys[] = {"window", "input", "row", "selection", "menu", "menu_selection", "button", "badge", "toast"};
  for (std::size_t i = 0; i < kSurfaceCount; ++i) {
    auto s = skin::surface_from_key(keys[i]);
    ASSERT_TRUE(s);
    EXPECT_EQ(static_cast<std::size_t>(*s), i);
    EXPECT_EQ(skin::surface_key(*s), keys[i]);
  }
  // Keys match by exact case, so a capitalised surface name is as unknown as an invented one.
  EXPECT_FALSE(skin::surface_from_key("Window"));
  EXPECT_FALSE(skin::surface_from_key("wallpaper"));
}

// Separates two kinds of bad input. A value of the wrong form (a slice of three numbers, a table
// without a file) makes the whole declaration a problem, while a number out of range is corrected
// and the declaration stays usable.
TEST(ImageEntries, FormsAndDefaults) {
  struct Case {
    const char* json;
    std::optional<Insets> slice;
    Fit fit;
    float opacity, scale;
    bool problem;
  };
  // Four slice numbers run top, right, bottom, left, so [0,12,0,12] cuts only the sides. A
  // negative slice becomes 0, opacity is held to 0..1 (-1 gives 0, 3 gives 1), and a scale of 0 or
  // below falls back to 1. The unknown field `extra` does not spoil its table.
  const Case cases[] = {
      {R"("w.png")", std::nullopt, Fit::Stretch, 1, 1, false},
      {R"({"file":"w.png","slice":12})", Insets{12, 12, 12, 12}, Fit::Stretch, 1, 1, false},
      {R"({"file":"w.png","slice":[0,12,0,12]})", Insets{0, 12, 0, 12}, Fit::Stretch, 1, 1, false},
      {R"({"file":"w.png","slice":-4})", Insets{0, 0, 0, 0}, Fit::Stretch, 1, 1, false},
      {R"({"file":"w.png","slice":[1,2,3]})", std::nullopt, Fit::Stretch, 1, 1, true},
      {R"({"file":"w.png","slice":[1,2,"x",4]})", std::nullopt, Fit::Stretch, 1, 1, true},
      {R"({"slice":4})", std::nullopt, Fit::Stretch, 1, 1, true},
      {R"(5)", std::nullopt, Fit::Stretch, 1, 1, true},
      {R"({"file":5})", std::nullopt, Fit::Stretch, 1, 1, true},
      {R"({"file":"w.png","fit":"cover"})", std::nullopt, Fit::Cover, 1, 1, false},
      {R"({"file":"w.png","fit":"tile","extra":true})", std::nullopt, Fit::Tile, 1, 1, false},
      {R"({"file":"w.png","opacity":-1})", std::nullopt, Fit::Stretch, 0, 1, false},
      {R"({"file":"w.png","opacity":3})", std::nullopt, Fit::Stretch, 1, 1, false},
      {R"({"file":"w.png","opacity":0.25})", std::nullopt, Fit::Stretch, 0.25f, 1, false},
      {R"({"file":"w.png","scale":2})", std::nullopt, Fit::Stretch, 1, 2, false},
      {R"({"file":"w.png","scale":0})", std::nullopt, Fit::Stretch, 1, 1, false},
      {R"({"file":"w.png","scale":-3})", std::nullopt, Fit::Stretch, 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    ImageSpec s = read_entry("window", c.json);
    EXPECT_EQ(s.problem.has_value(), c.problem);
    // A problem declaration carries no file, even when the table named one: the bad slices above
    // come with "w.png", yet `file` must be empty.
    if (c.problem) {
      EXPECT_EQ(*s.problem, kImageValueProblem);
      EXPECT_TRUE(s.file.empty());
      continue;
    }
    EXPECT_EQ(s.file, "w.png");
    EXPECT_EQ(s.slice, c.slice);
    EXPECT_EQ(s.fit, c.fit);
    EXPECT_EQ(s.opacity, c.opacity);
    EXPECT_EQ(s.scale, c.scale);
    // Reading leaves the path as written and unanchored; only a later call to `anchor` ties it to
    // a folder.
    EXPECT_FALSE(s.anchored);
  }
}

// The capture is created before the reads so that it sees their warnings. An unknown key adds no
// entry, while an unknown fit keeps the entry and falls back to stretch. Fit names are
// case-sensitive, so "Cover" is unknown, and the warning reports the surface key and the value as
// written.
TEST(ImageEntries, UnknownKeysAndFitsWarn) {
  log::Capture cap;
  PerSurface<ImageSpec> images;
  skin::read_image_entry(images, "wallpaper", JsonValue("w.png"));
  EXPECT_TRUE(images.empty());
  EXPECT_EQ(cap.find("unknown theme image, ignored").size(), 1u);
  ImageSpec s = read_entry("row", R"({"file":"r.png","fit":"Cover"})");
  EXPECT_EQ(s.fit, Fit::Stretch);
  auto w = cap.find("unknown image fit, stretching");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].field("key")->value, "row");
  EXPECT_EQ(w[0].field("value")->value, "Cover");
}

// Entries for one surface are not merged field by field. After the second "row" entry the slice of
// 4 is gone and the scale is 1 again, not 2, while the "window" entry read in between is
// untouched.
TEST(ImageEntries, ALaterEntryReplacesTheWholeDeclaration) {
  PerSurface<ImageSpec> images;
  skin::read_image_entry(images, "row", JsonValue::parse(R"({"file":"a.png","slice":4,"scale":2})"));
  skin::read_image_entry(images, "window", JsonValue("w.png"));
  skin::read_image_entry(images, "row", JsonValue("b.png"));
  EXPECT_EQ(images[Surface::Row]->file, "b.png");
  EXPECT_FALSE(images[Surface::Row]->slice);
  EXPECT_EQ(images[Surface::Row]->scale, 1);
  EXPECT_EQ(images[Surface::Window]->file, "w.png");
}

// ---- anchoring ---------------------------------------------------------------

TEST(ImageAnchor, StaysInsideItsThemeFolder) {
  TempDir tmp;
  fs::path theme = tmp.path() / "themes" / "neon";
  fs::create_directories(theme / "art");
  write_png(theme / "w.png", 2, 2, qRgba(1, 2, 3, 255));
  write_png(theme / "art" / "r.png", 2, 2, qRgba(1, 2, 3, 255));
  write_png(tmp.path() / "outside.png", 2, 2, qRgba(1, 2, 3, 255));
  // One link leads out of the theme and the other stays within it. Both sit inside the folder by
  // name, so only a check on the resolved target can tell them apart.
  fs::create_symlink(tmp.path() / "outside.png", theme / "link.png");
  fs::create_symlink(theme / "w.png", theme / "inner-link.png");

  struct Case {
    std::string file;
    std::string error;  // empty: anchored
  };
  // A path containing `..` is refused even when it would end inside the folder, as art/../w.png
  // does. An absolute path is refused too. A missing file inside the folder gets the system's
  // error text instead.
  const Case cases[] = {
      {"w.png", ""},
      {"./w.png", ""},
      {"art/r.png", ""},
      {"inner-link.png", ""},
      {"../outside.png", "../outside.png: an image path stays inside its theme's folder"},
      {"art/../w.png", "art/../w.png: an image path stays inside its theme's folder"},
      {(tmp.path() / "outside.png").string(),
       (tmp.path() / "outside.png").string() + ": an image path stays inside its theme's folder"},
      {"link.png", "link.png: an image path stays inside its theme's folder"},
      {"missing.png", "missing.png: No such file or directory"},
      {"", "an image has no file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ImageSpec s;
    s.file = c.file;
    auto r = s.anchor(theme);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(s.anchored);
      EXPECT_TRUE(s.file.is_absolute());
      // Success replaces `file` with the canonical path, so inner-link.png ends up as the path of
      // w.png. The expected value is canonicalised as well, since the temporary folder may itself
      // be reached through a link.
      EXPECT_EQ(s.file, fs::canonical(theme / c.file));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_FALSE(s.anchored);
      // A failed call must leave the declaration as it was, path included.
      EXPECT_EQ(s.file, c.file);
    }
  }
  // This declaration also has an empty file, so the result shows that a recorded problem is
  // reported ahead of "an image has no file".
  ImageSpec bad;
  bad.problem = std::string(kImageValueProblem);
  EXPECT_EQ(bad.anchor(theme).error(), kImageValueProblem);
}

// The link in neon resolves to neon2/w.png, whose text begins with the path of neon. A plain
// string prefix test would accept it; the folders have to be compared by whole path components.
TEST(ImageAnchor, AFolderThatIsAPrefixByTextIsNotAnAncestor) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "neon");
  fs::create_directories(tmp.path() / "neon2");
  write_png(tmp.path() / "neon2" / "w.png", 2, 2, qRgba(0, 0, 0, 255));
  fs::create_symlink(tmp.path() / "neon2" / "w.png", tmp.path() / "neon" / "w.png");
  ImageSpec s;
  s.file = "w.png";
  EXPECT_FALSE(s.anchor(tmp.path() / "neon"));
}

// ---- loading -------------------------------------------------------------------

ImageSpec anchored(const fs::path& file, float opacity = 1) {
  // Sets the flag by hand rather than calling `anchor`, so `file` should already be a full path
  // that can be opened.
  ImageSpec s;
  s.file = file;
  s.opacity = opacity;
  s.anchored = true;
  return s;
}

TEST(SkinLoad, DecodesToBgraWithTheOpacityApplied) {
  TempDir tmp;
  // ARGB32 stores colour without multiplying it by alpha, so the second pixel's 40, 50, 60 survive
  // beside an alpha of 100 and can be compared exactly after loading.
  QImage img(2, 1, QImage::Format_ARGB32);
  img.setPixel(0, 0, qRgba(10, 20, 30, 255));
  img.setPixel(1, 0, qRgba(40, 50, 60, 100));
  fs::path file = tmp.path() / "art.data";  // the format is read from the content
  ASSERT_TRUE(img.save(QString::fromStdString(file.string()), "PNG"));

  struct Case {
    float opacity;
    int alpha0, alpha1;
  };
  // Opacity scales alpha with rounding: 255 x 0.5 = 127.5 gives 128, and 100 x 0.5 gives 50. The
  // colour bytes stay the same in the three cases, even at opacity 0, because the alpha is
  // straight.
  const Case cases[] = {{1, 255, 100}, {0.5f, 128, 50}, {0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opacity);
    auto skin = skin::load(anchored(file, c.opacity));
    ASSERT_TRUE(skin) << skin.error();
    EXPECT_EQ((*skin)->width, 2u);
    EXPECT_EQ((*skin)->height, 1u);
    const uchar* px = (*skin)->image->image().constBits();
    EXPECT_EQ(px[0], 30);  // blue first
    EXPECT_EQ(px[1], 20);
    EXPECT_EQ(px[2], 10);
    EXPECT_EQ(px[3], c.alpha0);
    EXPECT_EQ(px[4], 60);
    EXPECT_EQ(px[6], 40);
    EXPECT_EQ(px[7], c.alpha1);
  }
}

TEST(SkinLoad, ProblemsNameTheFile) {
  TempDir tmp;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before `load` opens it.
  std::ofstream(tmp.path() / "notes.png") << "this is not an image";
  fs::create_directories(tmp.path() / "dir.png");
  auto garbage = skin::load(anchored(tmp.path() / "notes.png"));
  ASSERT_FALSE(garbage);
  EXPECT_THAT(garbage.error(), ::testing::StartsWith("notes.png: "));
  auto missing = skin::load(anchored(tmp.path() / "gone.png"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "gone.png: No such file or directory");
  auto dir = skin::load(anchored(tmp.path() / "dir.png"));
  ASSERT_FALSE(dir);
  EXPECT_THAT(dir.error(), ::testing::StartsWith("dir.png: "));
}

TEST(SkinLoad, SixteenMebibytesIsTheFileLimit) {
  TempDir tmp;
  fs::path exact = tmp.path() / "exact.png";
  fs::path over = tmp.path() / "over.png";
  write_png(exact, 4, 4, qRgba(9, 9, 9, 255));
  fs::copy_file(exact, over);
  // The copy has to be made before this resize, so both files start from the same small picture.
  // The limit is inclusive: 16 x 1024 x 1024 bytes load, one byte more is refused.
  fs::resize_file(exact, skin::kMaxFileBytes);  // zero bytes after the end of the picture
  fs::resize_file(over, skin::kMaxFileBytes + 1);
  auto ok = skin::load(anchored(exact));
  EXPECT_TRUE(ok) << ok.error();
  auto refused = skin::load(anchored(over));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "over.png: larger than 16 MiB");
}

TEST(SkinLoad, AHugeDeclaredSizeIsRefusedBeforeDecoding) {
  TempDir tmp;
  fs::path bomb = tmp.path() / "bomb.png";
  // The declared picture needs 40000 x 40000 x 4 = 6,400,000,000 bytes against a budget of
  // 67,108,864. That product does not fit in 32 bits, hence the `ull` operands in the check below.
  testing_support::write_png_header_only(bomb, 40000, 40000);
  ASSERT_LT(fs::file_size(bomb), 200u);
  auto r = skin::load_within(anchored(bomb), skin::kDecodedBudget);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().over_budget);
  EXPECT_EQ(r.error().declared_bytes, 40000ull * 40000ull * 4);
  EXPECT_EQ(r.error().message, bomb.string() + ": this theme's images pass 64 MiB decoded");

  // What is left of the budget counts, not the whole of it.
  fs::path small = tmp.path() / "small.png";
  // 100 x 100 x 4 is exactly 40,000 bytes: a budget of 40,000 is enough and 39,999 is not.
  write_png(small, 100, 100, qRgba(1, 1, 1, 255));
  EXPECT_TRUE(skin::load_within(anchored(small), 40000));
  auto tight = skin::load_within(anchored(small), 39999);
  ASSERT_FALSE(tight);
  EXPECT_TRUE(tight.error().over_budget);
}

// ---- pieces ----------------------------------------------------------------------

TEST(NineSlice, Pieces) {
  using P = Piece;
  // 30x30 image, insets 10, on 100x60: corners keep 10 px.
  auto p = skin::nine_slice(Insets{10, 10, 10, 10}, 30, 30, 1, 100, 60);
  // Pieces come row by row from the top, left to right within a row. The middle column gets 100 -
  // 10 - 10 = 80 px and the middle row 60 - 10 - 10 = 40 px. Order matters, since the vectors are
  // compared element by element.
  std::vector<P> want = {
      {{0, 0, 10, 10}, {0, 0, 10, 10}},     {{10, 0, 10, 10}, {10, 0, 80, 10}},   {{20, 0, 10, 10}, {90, 0, 10, 10}},
      {{0, 10, 10, 10}, {0, 10, 10, 40}},   {{10, 10, 10, 10}, {10, 10, 80, 40}}, {{20, 10, 10, 10}, {90, 10, 10, 40}},
      {{0, 20, 10, 10}, {0, 50, 10, 10}},   {{10, 20, 10, 10}, {10, 50, 80, 10}}, {{20, 20, 10, 10}, {90, 50, 10, 10}},
  };
  EXPECT_EQ(p, want);

  // Left and right only.
  auto lr = skin::nine_slice(Insets{0, 12, 0, 12}, 40, 20, 1, 100, 30);
  // Zero top and bottom insets produce no rows of their own, which leaves three pieces of full
  // height. The middle takes 40 - 24 = 16 px of the image and spreads them over 100 - 24 = 76 px.
  ASSERT_EQ(lr.size(), 3u);
  EXPECT_EQ(lr[0], (P{{0, 0, 12, 20}, {0, 0, 12, 30}}));
  EXPECT_EQ(lr[1], (P{{12, 0, 16, 20}, {12, 0, 76, 30}}));
  EXPECT_EQ(lr[2], (P{{28, 0, 12, 20}, {88, 0, 12, 30}}));

  // Insets wider than the image are shared out: 20 + 20 on 24 px becomes 12 + 12.
  auto fitted = skin::nine_slice(Insets{0, 20, 0, 20}, 24, 10, 1, 100, 10);
  // The two sides now use up the full 24 px, so no middle column is left to copy and only two
  // pieces come back.
  ASSERT_EQ(fitted.size(), 2u);
  EXPECT_EQ(fitted[0].src, (gui::Rect{0, 0, 12, 10}));
  EXPECT_EQ(fitted[1].src, (gui::Rect{12, 0, 12, 10}));

  // Scale 2: a 24 px inset takes 12 px.
  auto scaled = skin::nine_slice(Insets{0, 24, 0, 24}, 100, 10, 2, 200, 10);
  EXPECT_EQ(scaled.front().dst, (gui::Rect{0, 0, 12, 10}));
  // The right-hand piece starts at 200 - 12 = 188, so the scale affects its position as well as
  // its width.
  EXPECT_EQ(scaled.back().dst, (gui::Rect{188, 0, 12, 10}));

  // A 30 px target with 20 px insets on each side: 15 px corners, no middle.
  auto narrow = skin::nine_slice(Insets{0, 20, 0, 20}, 60, 10, 1, 30, 10);
  // The insets ask for 40 px where 30 exist, so each shrinks by 30 / 40: 20 px becomes 15 and the
  // two pieces meet at x = 15.
  ASSERT_EQ(narrow.size(), 2u);
  EXPECT_EQ(narrow[0].dst, (gui::Rect{0, 0, 15, 10}));
  EXPECT_EQ(narrow[1].dst, (gui::Rect{15, 0, 15, 10}));

  // Without insets the whole image is stretched as one piece. A zero side, on the image or on the
  // area, gives an empty list.
  EXPECT_EQ(skin::nine_slice(std::nullopt, 5, 6, 1, 50, 60), (std::vector<P>{{{0, 0, 5, 6}, {0, 0, 50, 60}}}));
  EXPECT_TRUE(skin::nine_slice(Insets{1, 1, 1, 1}, 0, 10, 1, 10, 10).empty());
  EXPECT_TRUE(skin::nine_slice(Insets{1, 1, 1, 1}, 10, 10, 1, 10, 0).empty());
}

TEST(FitPieces, StretchCoverTile) {
  // The scale of 3 makes no difference to a stretch, which fills the area in any case.
  EXPECT_EQ(skin::fit_pieces(Fit::Stretch, 10, 20, 3, 100, 50),
            (std::vector<Piece>{{{0, 0, 10, 20}, {0, 0, 100, 50}}}));
  // Cover uses the larger of 100 / 200 and 100 / 100, which is 1, so 100 of the 200 image pixels
  // across are visible. They are centred, which puts the left edge at (200 - 100) / 2 = 50.
  auto cover = skin::fit_pieces(Fit::Cover, 200, 100, 1, 100, 100);
  ASSERT_EQ(cover.size(), 1u);
  EXPECT_EQ(cover[0], (Piece{{50, 0, 100, 100}, {0, 0, 100, 100}}));

  auto tiles = skin::fit_pieces(Fit::Tile, 10, 10, 1, 100, 50);
  EXPECT_EQ(tiles.size(), 50u);
  // An area of 12 x 7 px needs 3 columns and 2 rows. The last column has 12 - 10 = 2 px left,
  // which at scale 2 are 4 image pixels: the cut shortens the source too, so the tile is cropped
  // and not squeezed.
  auto cut = skin::fit_pieces(Fit::Tile, 10, 10, 2, 12, 7);  // 5x5 px tiles
  ASSERT_EQ(cut.size(), 6u);
  EXPECT_EQ(cut[0], (Piece{{0, 0, 10, 10}, {0, 0, 5, 5}}));
  EXPECT_EQ(cut[2], (Piece{{0, 0, 4, 10}, {10, 0, 2, 5}}));  // rows first; right edge cut
  EXPECT_EQ(cut[5], (Piece{{0, 0, 4, 4}, {10, 5, 2, 2}}));
  // This would take 500 x 500 = 250,000 tiles, far above `kMaxTiles`, so the image is stretched as
  // one piece instead.
  auto many = skin::fit_pieces(Fit::Tile, 2, 2, 1, 1000, 1000);
  EXPECT_EQ(many, (std::vector<Piece>{{{0, 0, 2, 2}, {0, 0, 1000, 1000}}}));
  EXPECT_TRUE(skin::fit_pieces(Fit::Cover, 10, 10, 1, 0, 10).empty());
}

// ---- painting --------------------------------------------------------------------

QRgb probe(const QImage& img, int x, int y) { return img.pixel(x, y); }

// Allows a difference of 3 per channel. Alpha is compared as well, so an unpainted transparent
// pixel cannot pass for an opaque colour.
MATCHER_P(Near, want, "") {
  return std::abs(qRed(arg) - qRed(want)) <= 3 && std::abs(qGreen(arg) - qGreen(want)) <= 3 &&
         std::abs(qBlue(arg) - qBlue(want)) <= 3 && std::abs(qAlpha(arg) - qAlpha(want)) <= 3;
}

// Paints `skin` on a box of w x h at (10, 10) in a transparent window.
QImage paint(std::shared_ptr<const SkinImage> skin, float w, float h, gui::Corners<float> radii = {}) {
  // The window is 20 px larger than the box in both directions, which leaves a transparent margin
  // of 10 px on each side for tests to probe. The callback captures by value and so keeps its own
  // reference to the skin.
  gui::testing::Harness harness;
  auto win = harness.headless({w + 20, h + 20}, [=](gui::Window&) {
    return gui::div().size_full().child(gui::div().ml(10).mt(10).w(w).h(h).child(skin::layer(skin, radii)));
  });
  return win->draw_image();
}

// A 30x30 picture of nine 10x10 cells, each its own colour.
const QRgb kCells[9] = {qRgb(255, 0, 0),   qRgb(0, 255, 0),   qRgb(0, 0, 255),   qRgb(255, 255, 0), qRgb(0, 255, 255),
                        qRgb(255, 0, 255), qRgb(128, 0, 0),   qRgb(0, 128, 0),   qRgb(0, 0, 128)};

std::shared_ptr<const SkinImage> cells_skin(const TempDir& tmp, std::optional<Insets> slice, float scale = 1) {
  QImage img(30, 30, QImage::Format_ARGB32);
  // Integer division picks the cell: x = 25, y = 12 gives 1 * 3 + 2 = 5.
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 30; ++x) img.setPixel(x, y, kCells[(y / 10) * 3 + x / 10]);
  fs::path file = tmp.path() / "cells.png";
  img.save(QString::fromStdString(file.string()), "PNG");
  ImageSpec s = anchored(file);
  s.slice = slice;
  s.scale = scale;
  auto skin = skin::load(s);
  EXPECT_TRUE(skin);
  return *skin;
}

TEST(SkinLayer, NineSliceAtAnySize) {
  TempDir tmp;
  auto skin = cells_skin(tmp, Insets{10, 10, 10, 10});
  for (auto [w, h] : {std::pair{100.f, 60.f}, std::pair{300.f, 200.f}, std::pair{24.f, 24.f}}) {
    SCOPED_TRACE(w);
    QImage img = paint(skin, w, h);
    // Sample points sit at the middle of the corners and of the box. For a width of 100 they are x
    // = 15, 60 and 105; for 24 the outer two are 15 and 29, and the middle is skipped below.
    float cx = std::min(10.f, w / 2), cy = std::min(10.f, h / 2);
    int xs[3] = {10 + int(cx / 2), 10 + int(w / 2), 10 + int(w - cx / 2)};
    int ys[3] = {10 + int(cy / 2), 10 + int(h / 2), 10 + int(h - cy / 2)};
    for (int row = 0; row < 3; ++row)
      for (int col = 0; col < 3; ++col) {
        if (w < 30 && col == 1) continue;  // no middle column on a narrow box
        if (h < 30 && row == 1) continue;
        EXPECT_THAT(probe(img, xs[col], ys[row]), Near(kCells[row * 3 + col])) << row << "," << col;
      }
    EXPECT_EQ(qAlpha(probe(img, 5, 5)), 0);  // outside the box
    EXPECT_EQ(qAlpha(probe(img, 10, 10)), 255);  // square corners: several pieces
  }
}

TEST(SkinLayer, ScaleShrinksTheCorners) {
  TempDir tmp;
  auto skin = cells_skin(tmp, Insets{10, 10, 10, 10}, 2);  // corners of 5 px
  // Corners of 5 px cover 10 to 15 in the window, so 12 falls in the first cell and 17 in the
  // centre one. Unscaled corners would reach to 20 and put both probes in the first cell.
  QImage img = paint(skin, 100, 100);
  EXPECT_THAT(probe(img, 12, 12), Near(kCells[0]));
  EXPECT_THAT(probe(img, 17, 17), Near(kCells[4]));  // already the centre
}

TEST(SkinLayer, StretchCoverTileAndRadii) {
  TempDir tmp;
  QImage halves(2, 1, QImage::Format_ARGB32);
  halves.setPixel(0, 0, qRgb(255, 0, 0));
  halves.setPixel(1, 0, qRgb(0, 0, 255));
  fs::path file = tmp.path() / "halves.png";
  halves.save(QString::fromStdString(file.string()), "PNG");

  auto stretch = *skin::load(anchored(file));
  // The box spans x = 10 to 110 with the colour change at 60. Both probes stay far from it,
  // because stretching two pixels this wide may blend them near the seam.
  QImage s = paint(stretch, 100, 40);
  EXPECT_THAT(probe(s, 20, 30), Near(qRgb(255, 0, 0)));
  EXPECT_THAT(probe(s, 100, 30), Near(qRgb(0, 0, 255)));

  // One piece: drawn with the radii.
  QImage round = paint(stretch, 100, 40, gui::Corners<float>::all(20));
  // The corner's arc is centred at (30, 30) with radius 20. The point (11, 11) is about 27 px from
  // that centre, so it is cut away.
  EXPECT_EQ(qAlpha(probe(round, 11, 11)), 0);
  EXPECT_THAT(probe(round, 30, 30), Near(qRgb(255, 0, 0)));

  // Cover of a 3-part picture on a square keeps the middle.
  QImage three(300, 100, QImage::Format_ARGB32);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 300; ++x) three.setPixel(x, y, x < 100 ? qRgb(255, 0, 0) : x < 200 ? qRgb(0, 255, 0) : qRgb(0, 0, 255));
  fs::path tf = tmp.path() / "three.png";
  three.save(QString::fromStdString(tf.string()), "PNG");
  ImageSpec cs = anchored(tf);
  // Covering 80 x 80 with 300 x 100 scales by 80 / 100 = 0.8 and shows 80 / 0.8 = 100 image pixels
  // across, from 100 to 200: exactly the green third. The probes lie 2 px inside the left and
  // right edges, so a crop that is off centre shows red or blue.
  cs.fit = Fit::Cover;
  QImage cover = paint(*skin::load(cs), 80, 80);
  EXPECT_THAT(probe(cover, 12, 50), Near(qRgb(0, 255, 0)));
  EXPECT_THAT(probe(cover, 88, 50), Near(qRgb(0, 255, 0)));

  // Tiles of a 10x10 picture whose top-left quarter is red.
  QImage quarter(10, 10, QImage::Format_ARGB32);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) quarter.setPixel(x, y, (x < 5 && y < 5) ? qRgb(255, 0, 0) : qRgb(0, 0, 255));
  fs::path qf = tmp.path() / "quarter.png";
  quarter.save(QString::fromStdString(qf.string()), "PNG");
  ImageSpec ts = anchored(qf);
  ts.fit = Fit::Tile;
  // Tiles start at x = 10, 20, 30 and 40 in the window, the last one only 3 px wide, and the
  // second row starts at y = 20. Red fills the first 5 px of a tile each way, so (17, 17) is blue.
  QImage tile = paint(*skin::load(ts), 33, 20);
  EXPECT_THAT(probe(tile, 12, 12), Near(qRgb(255, 0, 0)));
  EXPECT_THAT(probe(tile, 22, 12), Near(qRgb(255, 0, 0)));  // second tile
  EXPECT_THAT(probe(tile, 41, 12), Near(qRgb(255, 0, 0)));  // the cut tile shows its top-left part
  EXPECT_THAT(probe(tile, 17, 17), Near(qRgb(0, 0, 255)));
  EXPECT_THAT(probe(tile, 12, 22), Near(qRgb(255, 0, 0)));  // second row
}

TEST(SkinLayer, DegenerateSizesPaintNothing) {
  TempDir tmp;
  auto skin = cells_skin(tmp, Insets{10, 10, 10, 10});
  // The box has no width but spans y = 10 to 50, so the scanned line at y = 20 crosses its height
  // and would show stray paint at any x.
  QImage img = paint(skin, 0, 40);
  for (int x = 0; x < img.width(); ++x) EXPECT_EQ(qAlpha(probe(img, x, 20)), 0);
}

}  // namespace
}  // namespace tarvell::ui
