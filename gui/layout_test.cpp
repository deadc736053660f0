/*
 * Builds small element trees in a headless window, draws them and compares the bounds of elements,
 * looked up by id path, with numbers worked out by hand. A parameterised table covers static
 * layouts; separate tests cover nested ids, wrapped text and scrolling. The scroll tests change
 * the handle, request a repaint and draw again before they read anything, since offsets are
 * settled during layout.
 */
#include "gui/layout.h"

#include "gui/test_support.h"

#include <QBuffer>
#include <QImage>
#include <gtest/gtest.h>

namespace tarvell::gui {
namespace {

using testing::Harness;

// The id is looked up directly under "root", so deeper elements cannot be listed in the table.
struct Expect {
  const char* id;
  Rect r;
};

// The name becomes part of the test's name, so it must be unique and keep to letters, digits and
// underscores.
struct LayoutCase {
  const char* name;
  Size viewport;
  std::function<Element()> build;
  std::vector<Expect> expect;
};

// Encodes a plain image in memory, so that no file is needed; only its dimensions matter to
// layout.
std::shared_ptr<const std::vector<uint8_t>> png_bytes(int w, int h) {
  QImage img(w, h, QImage::Format_ARGB32);
  img.fill(Qt::red);
  QByteArray out;
  QBuffer b(&out);
  b.open(QIODevice::WriteOnly);
  img.save(&b, "PNG");
  return std::make_shared<const std::vector<uint8_t>>(out.begin(), out.end());
}

Element box(const char* id) { return div().id(id); }

class LayoutTable : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTable, PlacesEveryElement) {
  const auto& c = GetParam();
  Harness h;
  auto w = h.headless(c.viewport, [&](Window&) { return c.build(); });
  w->draw_image();
  for (const auto& e : c.expect) {
    auto b = w->bounds_of({"root", e.id});
    // Stops the case at a missing element, before the optional is dereferenced.
    ASSERT_TRUE(b) << e.id;
    EXPECT_NEAR(b->x, e.r.x, 0.01) << e.id;
    EXPECT_NEAR(b->y, e.r.y, 0.01) << e.id;
    EXPECT_NEAR(b->w, e.r.w, 0.01) << e.id;
    EXPECT_NEAR(b->h, e.r.h, 0.01) << e.id;
  }
}

// Taller than wide, so that a height limit alone must change the width as well.
auto img_bytes = png_bytes(100, 400);

INSTANTIATE_TEST_SUITE_P(
    Flex, LayoutTable,
    ::testing::Values(
        LayoutCase{"grow_basis0", {300, 100},
                   [] {
                     // c keeps its 100, and the other 200 is split 1:3 into 50 and 150.
                     return div().id("root").size_full().flex_row()
                         .child(box("a").flex_1())
                         .child(box("b").flex_1().flex_grow(3))
                         .child(box("c").w(100).flex_none());
                   },
                   {{"a", {0, 0, 50, 100}}, {"b", {50, 0, 150, 100}}, {"c", {200, 0, 100, 100}}}},
        LayoutCase{"grow_cells_of_a_content_sized_row_are_as_wide_as_the_widest", {300, 100},
                   [] {
                     // items_start keeps the row from being stretched to 300, so its width comes
                     // from its content.
                     return div().id("root").size_full().flex_col().items_start().child(
                         box("r").flex_row()
                             .child(box("a").flex_1().child(div().w(30).h(10)))
                             .child(box("b").flex_1().child(div().w(50).h(10))));
                   },
                   {{"r", {0, 0, 100, 10}}}},  // two cells of 50, not 30 + 50 (nor 0)
        LayoutCase{"shrink_weighted_by_basis", {200, 50},
                   [] {
                     return div().id("root").size_full().flex_row()
                         .child(box("a").w(300))
                         .child(box("b").w(100))
                         .child(box("c").w(50).flex_none());
                   },
                   // 250 too much, shared 3:1 by basis: a 300-187.5, b 100-62.5
                   {{"a", {0, 0, 112.5, 50}}, {"b", {112.5, 0, 37.5, 50}}, {"c", {150, 0, 50, 50}}}},
        LayoutCase{"gap", {300, 50},
                   [] {
                     // Nothing grows, so the 130 px left over stay empty at the end. The items
                     // have no height and are stretched to 50.
                     return div().id("root").size_full().flex_row().gap(10)
                         .child(box("a").w(50)).child(box("b").w(50)).child(box("c").w(50));
                   },
                   {{"a", {0, 0, 50, 50}}, {"b", {60, 0, 50, 50}}, {"c", {120, 0, 50, 50}}}},
        LayoutCase{"justify_between", {300, 50},
                   [] {
                     // The content box is 280 wide and the items take 150, which leaves 130, or 65
                     // in each of the two spaces: 10 + 50 + 65 = 125.
                     return div().id("root").size_full().flex_row().justify_between().pad_x(10)
                         .child(box("a").w(50)).child(box("b").w(50)).child(box("c").w(50));
                   },
                   {{"a", {10, 0, 50, 50}}, {"b", {125, 0, 50, 50}}, {"c", {240, 0, 50, 50}}}},
        LayoutCase{"centred_both_ways", {300, 100},
                   [] {
                     // (300 - 50) / 2 = 125 across and (100 - 20) / 2 = 40 down.
                     return div().id("root").size_full().flex_row().items_center().justify_center()
                         .child(box("a").w(50).h(20));
                   },
                   {{"a", {125, 40, 50, 20}}}},
        LayoutCase{"absolute_overlay_inset0", {300, 200},
                   [] {
                     // The flow child starts after border and padding, at 1 + 10, while the
                     // overlay fills the padding box and is inset by the border alone.
                     return div().id("root").size_full().p(10).border(1, Rgba{})
                         .child(box("flow").h(30))
                         .child(box("overlay").absolute().inset(0));
                   },
                   {{"flow", {11, 11, 278, 30}}, {"overlay", {1, 1, 298, 198}}}},
        LayoutCase{"absolute_top_bottom_right", {300, 100},
                   [] {
                     // The absolute child takes no room from the row. Its x is 300 - 8 - 20 = 272,
                     // and its height comes from the two insets.
                     return div().id("root").size_full().flex_row()
                         .child(box("row").flex_1())
                         .child(box("side").absolute().top(0).bottom(0).right(8).w(20));
                   },
                   {{"row", {0, 0, 300, 100}}, {"side", {272, 0, 20, 100}}}},
        LayoutCase{"percent_width_of_content_box", {400, 100},
                   [] {
                     // Percentages refer to the 300 px left inside the padding, not to the full
                     // 400.
                     return div().id("root").size_full().pad_x(50).items_start()
                         .child(box("half").w(pct(50)).h(10))
                         .child(box("full").w(pct(100)).h(10));
                   },
                   {{"half", {50, 0, 150, 10}}, {"full", {50, 10, 300, 10}}}},
        LayoutCase{"max_height_image_scales_down", {400, 400},
                   [] {
                     // The scale is 160 / 400 = 0.4, so the width becomes 40. Without items_start
                     // the image would be stretched across the root.
                     return div().id("root").size_full().items_start()
                         .child(img(ImageBytes{img_bytes, ImageFormat::Png}).id("img").max_h(px(160)));
                   },
                   {{"img", {0, 0, 40, 160}}}},
        LayoutCase{"nested_column_stretch", {300, 200},
                   [] {
                     // The inner column takes its height from its leaves, 20 + 30, and its width
                     // from stretching, 300 - 10.
                     return div().id("root").size_full().flex_col().p(5)
                         .child(box("col").flex_col().child(box("leaf").h(20)).child(box("leaf2").h(30)));
                   },
                   {{"col", {5, 5, 290, 50}}}},
        LayoutCase{"negative_margin_keeps_width", {300, 100},
                   [] {
                     // The margins add up to 0, so the item still gets the full 300 and is only
                     // shifted by 56.
                     return div().id("root").size_full().flex_row()
                         .child(box("list").flex_1().ml(56).mr(-56));
                   },
                   {{"list", {56, 0, 300, 100}}}},
        LayoutCase{"column_grow_below_fixed_row", {300, 200},
                   [] {
                     // The list takes what the head leaves: 200 - 44 = 156.
                     return div().id("root").size_full().flex_col()
                         .child(box("head").h(44))
                         .child(box("list").flex_1());
                   },
                   {{"head", {0, 0, 300, 44}}, {"list", {0, 44, 300, 156}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Both rows hold a child called "inline", and only the full path tells them apart; the different
// heights show which one was found.
TEST(LayoutTest, NestedIdsAreScopedByPath) {
  Harness h;
  auto w = h.headless({200, 100}, [](Window&) {
    return div().id("root").size_full().flex_row()
        .child(div().id("row1").flex_1().child(div().id("inline").h(10)))
        .child(div().id("row2").flex_1().child(div().id("inline").h(20)));
  });
  w->draw_image();
  auto a = w->bounds_of({"root", "row1", "inline"});
  auto b = w->bounds_of({"root", "row2", "inline"});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->h, 10);
  EXPECT_EQ(b->h, 20);
  EXPECT_EQ(b->x, 100);
}

// The whole text would be 19 * 8 = 152 px wide, too much for 100, so the height must come from
// wrapping at the imposed width.
TEST(LayoutTest, WrappedTextMeasuresHeightAtItsWidth) {
  Harness h;  // fake text: 8 px per character at 16 px
  auto w = h.headless({100, 300}, [](Window&) {
    return div().id("root").size_full().items_start().child(
        div().id("wrap").w(100).child(text("aaaa bbbb cccc dddd").line_height(px(20))));
  });
  w->draw_image();
  auto b = w->bounds_of({"root", "wrap"});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->h, 40);  // "aaaa bbbb " is 80 px; two lines
}

// Five rows of 40 in a list 100 high. The window is declared last because its initializer uses the
// harness and its builder reads the scroll handle, and so it is also destroyed first.
class ScrollTest : public ::testing::Test {
 protected:
  Harness h;
  ScrollHandle scroll;
  std::unique_ptr<Window> w = h.headless({200, 100}, [this](Window&) {
    auto list = div().id("list").size_full().flex_col().overflow_y(Overflow::Scroll).track_scroll(scroll);
    for (int i = 0; i < 5; ++i) list.child(div().id(ElementId("row", i)).h(40));
    return div().id("root").size_full().child(std::move(list));
  });
  // Window coordinates with the scroll offset applied, so a row moves up as the list scrolls down.
  float row_top(int i) { return w->bounds_of({"root", "list", ElementId("row", static_cast<uint64_t>(i))})->y; }
};

TEST_F(ScrollTest, OffsetIsClampedToTheContent) {
  w->draw_image();
  EXPECT_EQ(scroll.max_offset().h, 100);  // 200 of rows in 100
  scroll.set_offset({0, -500});
  w->request_repaint();
  w->draw_image();
  // Row 4 starts at 160 in the content, so at offset -100 it is drawn at 60.
  EXPECT_EQ(scroll.offset().y, -100);
  EXPECT_EQ(row_top(4), 60);
  scroll.set_offset({0, 30});
  w->request_repaint();
  w->draw_image();
  EXPECT_EQ(scroll.offset().y, 0);
}

// The steps build on each other, each starting from the offset the last one left. Row 3 spans
// 120..160 and ends 60 below the view, hence -60.
TEST_F(ScrollTest, ScrollToItemMovesTheLeastAmount) {
  w->draw_image();
  scroll.scroll_to_item(3);  // below: its bottom meets the list's bottom
  w->request_repaint();
  w->draw_image();
  EXPECT_EQ(scroll.offset().y, -60);
  EXPECT_EQ(row_top(3), 60);
  scroll.scroll_to_item(2);  // already visible (40..80 of 60..160): no move
  w->request_repaint();
  w->draw_image();
  EXPECT_EQ(scroll.offset().y, -60);
  scroll.scroll_to_item(0);  // above: its top meets the list's top
  w->request_repaint();
  w->draw_image();
  EXPECT_EQ(scroll.offset().y, 0);
  scroll.scroll_to_bottom();
  w->request_repaint();
  w->draw_image();
  EXPECT_EQ(scroll.offset().y, -100);
}

}  // namespace
}  // namespace tarvell::gui
