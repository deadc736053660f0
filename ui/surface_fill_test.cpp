/*
 * Checks the choice between skin and colour in two ways: on the element tree, through backgrounds
 * and child counts, and on pixels read from a headless window. One table pairs each kind of box
 * with its surface, theme colour and radius, and the tree tests walk all of it. Skins are small
 * solid PNGs written to a temporary folder and loaded from there.
 */
#include "ui/surface_fill.h"

#include "gui/test_support.h"
#include "ui/skin_test_support.h"

#include <gtest/gtest.h>

namespace tarvell::ui {
namespace {

using testing_support::TempDir;

// Pointers to members let one table read its values from whichever Theme a test passes in.
struct Box {
  const char* name;
  Surface surface;
  HslaColor Theme::*color;
  float Theme::*radius;  // null: no rounding
};
const Box kBoxes[] = {
    {"window sheet", Surface::Window, &Theme::background, &Theme::window_radius},
    {"action menu", Surface::Menu, &Theme::menu_background, &Theme::menu_radius},
    {"toast strip", Surface::Toast, &Theme::toast_background, nullptr},
    {"action badge", Surface::Badge, &Theme::badge_background, &Theme::button_radius},
    {"plugin button", Surface::Button, &Theme::button_background, &Theme::button_radius},
    {"shortcut chip", Surface::Button, &Theme::button_background, &Theme::button_radius},
    {"pin chip", Surface::Button, &Theme::pin_background, &Theme::button_radius},
};

std::shared_ptr<const SkinImage> solid_skin(const TempDir& tmp, QRgb color, float opacity = 1) {
  // The name is fixed, so a second call with the same folder overwrites the first picture.
  auto file = tmp.path() / "skin.png";
  testing_support::write_png(file, 4, 4, color);
  ImageSpec s;
  s.file = file;
  s.opacity = opacity;
  s.anchored = true;
  return *skin::load(s);
}

gui::Element fill_box(const Theme& t, const Box& b) {
  float r = b.radius ? t.*b.radius : 0;
  // The content is added before the fill here, so a skin layer lands at index 1, after it.
  return skin::fill(gui::div().child(gui::text("content")), t.skins, b.surface, gui::Corners<float>::all(r), t.*b.color);
}

TEST(SurfaceFill, WithoutImagesEveryBoxShowsItsColour) {
  Theme t = Theme::dark();
  for (const auto& b : kBoxes) {
    SCOPED_TRACE(b.name);
    gui::Element e = fill_box(t, b);
    ASSERT_TRUE(e.node().style.background);
    EXPECT_EQ(std::get<gui::Rgba>(*e.node().style.background), (t.*b.color).to_rgba());
    EXPECT_EQ(e.node().children.size(), 1u);  // the content only
  }
}

TEST(SurfaceFill, AButtonImageSkinsButtonsAndChipsOnly) {
  TempDir tmp;
  Theme t = Theme::dark();
  t.skins[Surface::Button] = solid_skin(tmp, qRgb(0, 255, 0));
  for (const auto& b : kBoxes) {
    SCOPED_TRACE(b.name);
    gui::Element e = fill_box(t, b);
    // Three of the seven rows use the Button surface, among them the pin chip, whose own
    // background colour then gives way to the image too.
    bool skinned = b.surface == Surface::Button;
    EXPECT_EQ(e.node().style.background.has_value(), !skinned);
    EXPECT_EQ(e.node().children.size(), skinned ? 2u : 1u);
    if (skinned) {
      EXPECT_EQ(e.node().children[1]->style.position, gui::Position::Absolute);
    }
  }
}

// The box spans 10 to 50 on both axes of the 60 x 60 window, so (30, 30) is its centre and (11,
// 11) lies just inside its corner.
QImage render(const Theme& t, Surface s, float radius, HslaColor color) {
  gui::testing::Harness h;
  auto w = h.headless({60, 60}, [&](gui::Window&) {
    return gui::div().size_full().child(
        skin::fill(gui::div().ml(10).mt(10).w(40).h(40), t.skins, s, gui::Corners<float>::all(radius), color));
  });
  return w->draw_image();
}

TEST(SurfaceFill, ATranslucentColourIsNotPaintedUnderAnImage) {
  TempDir tmp;
  Theme t = Theme::dark();
  t.skins[Surface::Menu] = solid_skin(tmp, qRgb(0, 0, 255), 0);  // a fully transparent picture
  // Half-transparent red: painted beneath the clear picture, it would leave an alpha above 0.
  HslaColor red = *theme::parse_hex("#ff000080");
  QImage skinned = render(t, Surface::Menu, 0, red);
  EXPECT_EQ(qAlpha(skinned.pixel(30, 30)), 0);
  // The same colour without an image does leave a trace, which shows that the zero above is due to
  // the skin.
  QImage plain = render(Theme::dark(), Surface::Menu, 0, red);
  EXPECT_GT(qAlpha(plain.pixel(30, 30)), 0);
  EXPECT_GT(qRed(plain.pixel(30, 30)), 0);
}

TEST(SurfaceFill, TheWindowSkinIsRoundedAndTheToastsIsNot) {
  TempDir tmp;
  Theme t = Theme::dark();
  auto green = solid_skin(tmp, qRgb(0, 255, 0));
  t.skins[Surface::Window] = green;
  t.skins[Surface::Toast] = green;
  QImage window = render(t, Surface::Window, t.window_radius, t.background);
  QImage toast = render(t, Surface::Toast, 0, t.toast_background);
  // Rounding cuts the corner pixel away, while the toast's radius of 0 leaves it fully covered.
  EXPECT_EQ(qAlpha(window.pixel(11, 11)), 0);
  EXPECT_EQ(qGreen(window.pixel(30, 30)), 255);
  EXPECT_EQ(qAlpha(toast.pixel(11, 11)), 255);
  EXPECT_EQ(qGreen(toast.pixel(11, 11)), 255);
}

}  // namespace
}  // namespace tarvell::ui
