/*
 * Checks the embedded icons through the public calls and then through Qt's SVG and PNG decoders,
 * so the bytes are shown to be drawable and not just present. The path tests compare loaded bytes
 * with svg_bytes, and the glyph test renders every icon at its native 16 x 16 size.
 */
#include "ui/icons.h"

#include <QByteArray>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <gtest/gtest.h>

namespace tarvell::ui::icons {
namespace {

std::string as_text(std::span<const unsigned char> b) { return std::string(b.begin(), b.end()); }

TEST(IconAssetsTest, LoadsOnlyTheIconPaths) {
  Assets assets;
  auto clock = assets.load("icons/clock.svg");
  ASSERT_TRUE(clock);
  EXPECT_EQ(std::string(clock->begin(), clock->end()), as_text(svg_bytes(*domain::Icon::from_name("clock"))));
  // Near misses of the path form: "icons/svg" has 9 bytes, one short of folder plus extension,
  // while "icons/.svg" has exactly 10 and fails on its empty name.
  for (const char* path : {"icons/not-an-icon.svg", "icons/.svg", "icons/svg", "other/clock.svg",
                           "icons/sub/clock.svg", "icons/clock.png", "icons/Clock.svg", ""}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(assets.load(path));
  }
}

TEST(IconAssetsTest, ListsByPrefixInIconOrder) {
  Assets assets;
  EXPECT_EQ(assets.list("icons/c"),
            (std::vector<std::string>{"icons/calculator.svg", "icons/camera.svg", "icons/check-circle.svg",
                                      "icons/clock.svg", "icons/cog-6-tooth.svg", "icons/computer-desktop.svg",
                                      "icons/cursor-arrow-rays.svg"}));
  EXPECT_EQ(assets.list("icons/").size(), 33u);
  EXPECT_TRUE(assets.list("nope").empty());
}

TEST(IconAssetsTest, EveryGlyphKeepsTheAssetContract) {
  for (std::size_t i = 0; i < domain::Icon::kCount; ++i) {
    auto icon = *domain::Icon::from_index(i);
    SCOPED_TRACE(std::string(icon.name()));
    std::string svg = as_text(svg_bytes(icon));
    EXPECT_NE(svg.find("viewBox=\"0 0 16 16\""), std::string::npos);
    EXPECT_NE(svg.find("fill=\"currentColor\""), std::string::npos);
    QSvgRenderer r(QByteArray(svg.data(), static_cast<qsizetype>(svg.size())));
    ASSERT_TRUE(r.isValid());
    EXPECT_EQ(r.defaultSize(), QSize(16, 16));
    // Something is drawn.
    QImage img(16, 16, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, so without this the count below could pass on
    // leftovers.
    img.fill(Qt::transparent);
    {
      // The inner scope ends the painter before the pixels are read.
      QPainter p(&img);
      r.render(&p);
    }
    int ink = 0;
    // Counts pixels more than half opaque. More than 10 of the 256 must be, so a valid but blank
    // SVG fails.
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) ink += qAlpha(img.pixel(x, y)) > 128;
    EXPECT_GT(ink, 10);
  }
}

TEST(IconAssetsTest, TheAppIconIsA128PixelRgbaPng) {
  auto png = app_icon_png();
  QImage img = QImage::fromData(png.data(), static_cast<int>(png.size()), "PNG");
  ASSERT_FALSE(img.isNull());
  EXPECT_EQ(img.size(), QSize(128, 128));
  EXPECT_TRUE(img.hasAlphaChannel());
  EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0);
  EXPECT_EQ(&app_icon(), &app_icon());  // one image for the process
}

}  // namespace
}  // namespace tarvell::ui::icons
