// The action menu as the user sees it: opened with a real key press over a
// file row and plugin rows, drawn with the real fonts and the dark theme into
// action_menu.png, with pixel probes on the scrim, the highlighted first
// item, its rounded top corners, the panel's shadow and the shortcut chips.
#include "ui/icons.h"
#include "ui/views/launcher_actions_fixture.h"
#include "ui/views/launcher_test_support.h"

#include <QImage>

namespace tarvell::ui::views {
namespace {

using namespace testing_support;

float luma(QRgb p) { return 0.2126f * qRed(p) + 0.7152f * qGreen(p) + 0.0722f * qBlue(p); }
float distance(QRgb p, gui::Rgba c) {
  return std::abs(qRed(p) - c.r * 255) + std::abs(qGreen(p) - c.g * 255) + std::abs(qBlue(p) - c.b * 255);
}
// `top` over an opaque `under`.
gui::Rgba over(gui::Rgba top, QRgb under) {
  auto mix = [&](float t, int u) { return t * top.a + (u / 255.f) * (1 - top.a); };
  return {mix(top.r, qRed(under)), mix(top.g, qGreen(under)), mix(top.b, qBlue(under)), 1};
}

class LauncherMenuPictureTest : public LauncherWindowTest {
 protected:
  LauncherMenuPictureTest() : LauncherWindowTest(false) { h.app.set_assets(std::make_shared<icons::Assets>()); }
};

TEST_F(LauncherMenuPictureTest, ActionMenuPng) {
  preview = std::make_shared<testing::FakePreview>();
  open();
  ASSERT_TRUE(v().can_preview);
  auto label_row = [](std::string plugin, std::string id, std::string text) {
    domain::PluginRow p;
    p.plugin = std::move(plugin);
    p.id = std::move(id);
    p.ranked = true;
    p.widget = domain::widget::Label{.text = std::move(text)};
    p.actions.push_back({p.plugin, {domain::invocation::Callback{"open"}}, "Open note"});
    return RankedResult{p, 0.5f};
  };
  with_view([&](LauncherView& lv, gui::Cx<LauncherView>& cx) {
    std::vector<RankedResult> list = {file_row("/home/ada/Documents/weekly-report.pdf", 0.8f),
                                      label_row("notes", "weekly", "Weekly notes"),
                                      label_row("notes", "groceries", "Groceries"),
                                      label_row("todo", "call", "Call the plumber")};
    for (auto& r : list) lv.rows.push_back(std::make_shared<const RankedResult>(std::move(r)));
    lv.selected = 0;
    cx.notify();
  });
  const QImage before = frame().convertToFormat(QImage::Format_ARGB32);

  frame();  // the field registers for text input when it paints
  QKeyEvent k(QEvent::KeyPress, Qt::Key_K, Qt::ControlModifier);
  send(k);
  h.app.run_until_idle();
  ASSERT_TRUE(v().menu.has_value());
  ASSERT_EQ(v().menu->items.size(), 4u);
  const QImage img = frame().convertToFormat(QImage::Format_ARGB32);
  ASSERT_TRUE(img.save(QString::fromStdString((std::filesystem::current_path() / "action_menu.png").string())));

  const auto panel = window->bounds_of({"launcher", "menu-overlay", "action-menu"});
  ASSERT_TRUE(panel);
  auto item = [&](std::size_t i) {
    return window->bounds_of({"launcher", "menu-overlay", "action-menu", gui::ElementId("menu-item", i)});
  };
  ASSERT_TRUE(item(0));
  auto px = [](const QImage& i, float x, float y) { return i.pixel(static_cast<int>(x), static_cast<int>(y)); };

  // The scrim: a row's pixel left of the panel is darker than before.
  const auto row = window->bounds_of({"launcher", "results", gui::ElementId("row", row_identity(*v().rows[1]))});
  ASSERT_TRUE(row);
  const float sx = (row->x + panel->x) / 2, sy = row->y + row->h / 2;
  EXPECT_LT(luma(px(img, sx, sy)), luma(px(before, sx, sy)) - 3) << "the scrim darkens the rows";

  // The highlighted first item carries menu_selection.
  const auto first = *item(0);
  const gui::Rgba selection = std::get<gui::Rgba>(theme.menu_selection.to_gui());
  const QRgb inside = px(img, first.x + 4, first.y + first.h / 2);
  EXPECT_LT(distance(inside, selection), 12) << "the highlight, " << std::hex << inside;
  // Its top corners follow menu_radius - 1: the very corner is the panel's.
  // (One pixel row down: the item's top edge may fall between two rows.)
  const float top = first.y + 1;
  for (float cx : {first.x, first.x + first.w - 1}) {
    const QRgb corner = px(img, cx, top);
    EXPECT_GT(distance(corner, selection), 20) << "the corner at x " << cx << " is not the highlight's";
  }
  const QRgb straight = px(img, first.x + first.w / 2, top);
  EXPECT_LT(distance(straight, selection), 12) << "but the straight top edge is";

  // Below the panel: darker than the scrim alone would make that pixel.
  const float bx = panel->x + panel->w / 2, by = panel->y + panel->h + 2;
  const gui::Rgba scrim_only = over(theme.scrim.to_rgba(), px(before, bx, by));
  const QRgb below = px(img, bx, by);
  EXPECT_LT(luma(below), 255 * (0.2126f * scrim_only.r + 0.7152f * scrim_only.g + 0.0722f * scrim_only.b) - 1)
      << "the panel's shadow";

  // The chips "1" to "4": each item's right end holds more than its plain background.
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto b = *item(i);
    const QRgb plain = px(img, b.x + theme.menu_pad_x / 2, b.y + b.h / 2);
    int marked = 0;
    for (float y = b.y + b.h / 2 - 4; y <= b.y + b.h / 2 + 4; y += 1) {
      for (float x = b.x + b.w - theme.menu_pad_x - 30; x < b.x + b.w - theme.menu_pad_x; x += 1) {
        if (std::abs(luma(px(img, x, y)) - luma(plain)) > 12) ++marked;
      }
    }
    EXPECT_GT(marked, 6) << "no chip beside the item";
    // Left of the chip, between label and chip, the item is plain.
    int stray = 0;
    for (float x = b.x + b.w * 0.75f - 10; x < b.x + b.w * 0.75f; x += 1) {
      if (std::abs(luma(px(img, x, b.y + b.h / 2)) - luma(plain)) > 12) ++stray;
    }
    EXPECT_EQ(stray, 0) << "the chip stands at the item's right end";
  }
}

}  // namespace
}  // namespace tarvell::ui::views
