/*
 * Checks plain geometry and colour functions by number, and whole windows by the pixels they
 * render. The ShowcaseTest fixture builds one element tree with a gradient row, tinted glyph,
 * shadowed panel, image, linked paragraph and scrolling list; its tests show the tree in a window,
 * draw it, locate elements and then sample the image or send mouse events. The last tests cover
 * image decoding limits, background loading and raw pixels.
 */
#include "gui/paint.h"

#include "gui/test_support.h"

#include <QBuffer>
#include <QPainter>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace tarvell::gui {
namespace {

using testing::Harness;
namespace fs = std::filesystem;

using testing::png;

constexpr const char* kDot =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">)"
    R"(<circle cx="8" cy="8" r="7" fill="black"/></svg>)";

// CSS angles start at 0 for up and turn clockwise, so 180 runs top to bottom and 90 left to right.
// At 45 degrees in a 100 by 100 box the line is about 141.4 long, which takes it exactly from
// corner to corner.
TEST(PaintTest, GradientLineFollowsCssAngles) {
  Rect box{0, 0, 100, 50};
  auto down = gradient_line(180, box);
  EXPECT_NEAR(down.start.x, 50, 1e-3);
  EXPECT_NEAR(down.start.y, 0, 1e-3);
  EXPECT_NEAR(down.end.y, 50, 1e-3);
  auto right = gradient_line(90, box);
  EXPECT_NEAR(right.start.x, 0, 1e-3);
  EXPECT_NEAR(right.end.x, 100, 1e-3);
  EXPECT_NEAR(right.end.y, 25, 1e-3);
  auto diag = gradient_line(45, {0, 0, 100, 100});
  EXPECT_NEAR(diag.start.x, 0, 1e-3);
  EXPECT_NEAR(diag.start.y, 100, 1e-3);
  EXPECT_NEAR(diag.end.x, 100, 1e-3);
  EXPECT_NEAR(diag.end.y, 0, 1e-3);
}

// The shorter side of 40 by 20 is 20, so 9999 drops to 10 while 3 stays. Negative and NaN radii
// must come out as 0.
TEST(PaintTest, RadiiAreClampedToHalfTheShorterSide) {
  auto c = clamp_radii({9999, 3, -2, NAN}, {40, 20});
  EXPECT_EQ(c, (Corners<float>{10, 3, 0, 0}));
}

TEST(PaintTest, HslaRoundTrips) {
  Rgba c{0.2f, 0.4f, 0.8f, 0.5f};
  Rgba back = hsla_to_rgba(rgba_to_hsla(c));
  EXPECT_NEAR(back.r, c.r, 1e-5);
  EXPECT_NEAR(back.g, c.g, 1e-5);
  EXPECT_NEAR(back.b, c.b, 1e-5);
  EXPECT_EQ(back.a, 0.5f);
  auto red = hsla_to_rgba({0, 1, 0.5f, 1});
  EXPECT_NEAR(red.r, 1, 1e-5);
  EXPECT_NEAR(red.g, 0, 1e-5);
  EXPECT_NEAR(red.b, 0, 1e-5);
}

// Shares one tree between the tests. The scroll handle and the click log live in the fixture, not
// in the tree, so a test can move the list or read clicks after the elements were built.
class ShowcaseTest : public ::testing::Test {
 protected:
  Harness h{false};  // real fonts
  ScrollHandle scroll;
  std::vector<size_t> links;
  std::shared_ptr<const std::vector<uint8_t>> green = png(40, 40, QColor(0, 200, 0));

  void SetUp() override {
    auto assets = std::make_shared<MemoryAssets>();
    assets->add("icons/dot.svg", kDot);
    h.app.set_assets(assets);
  }

  Element tree() {
    Rgba ink{0.1f, 0.1f, 0.12f, 1};
    std::string para = "Wrapped styled text that runs over more than one line, with a link in it and a marked word.";
    size_t link_at = para.find("a link"), mark_at = para.find("marked");
    // The runs cover the paragraph end to end: 60 + 6 + 13 + 6 + 6 = 91 bytes. The literal 6s are
    // the lengths of "a link" and "marked" and must change with the text.
    std::vector<TextRun> runs(5);
    runs[0].len = link_at;
    runs[0].color = ink;
    runs[1].len = 6;
    runs[1].color = Rgba{0, 0.3f, 1, 1};
    runs[1].underline = Underline{Rgba{0, 0.3f, 1, 1}, 1};
    runs[2].len = mark_at - link_at - 6;
    runs[2].color = ink;
    runs[3].len = 6;
    runs[3].color = ink;
    runs[3].background = Rgba{1, 0.9f, 0.2f, 1};
    runs[4].len = para.size() - mark_at - 6;
    runs[4].color = ink;
    for (auto& r : runs) r.font.families = {".SystemUIFont"};
    // Six rows of 30 make 180 in a box of 90, and flex_none keeps them from shrinking to fit, so
    // there is something to scroll.
    auto list = div().id("list").h(90).flex_col().overflow_y(Overflow::Scroll).track_scroll(scroll).rounded(6);
    for (int i = 0; i < 6; ++i)
      list.child(div().id(ElementId("item", i)).h(30).flex_none().pad_x(8).flex_row().items_center()
                     .bg(i % 2 ? Rgba{0.8f, 0.85f, 1, 1} : Rgba{0.6f, 0.7f, 1, 1})
                     .child(text("List row " + std::to_string(i)).truncate()));
    // The ids form the paths that bounds_of takes. Containers without an id are left out of the
    // path: the panel is found as root, panel although an unnamed row lies between.
    return div().id("root").size_full().flex_col().p(12).gap(10).bg(Rgba{0.93f, 0.93f, 0.93f, 1}).text_color(ink)
        .text_size(14)
        .child(div().id("row").h(44).flex_row().items_center().gap(8).pad_x(12).rounded(8)
                   .bg(LinearGradient{90, Rgba{0.1f, 0.3f, 0.9f, 1}, Rgba{0.7f, 0.1f, 0.8f, 1}})
                   .border(Edges<float>{0, 0, 0, 2}, Rgba{1, 0.85f, 0, 1})
                   .child(svg("icons/dot.svg").id("glyph").size(16).text_color(Rgba{1, 0, 0, 1}))
                   .child(text("A gradient row with a tinted glyph").truncate().text_color(Rgba{1, 1, 1, 1})
                              .flex_1().min_w_0())
                   .child(div().id("chip").pad_x(6).rounded(9999).bg(Rgba{1, 1, 1, 0.3f})
                              .child(text("chip").text_size(11))))
        .child(div().flex_row().gap(16).items_start()
                   .child(div().id("panel").w(260).h(70).rounded(10).bg(Rgba{1, 1, 1, 1}).p(10)
                              .shadow(BoxShadow{Rgba{0, 0, 0, 0.6f}, {0, 6}, 14, 0})
                              .child(text("A shadowed panel")))
                   .child(img(ImageBytes{green, ImageFormat::Png}).id("img").size(40).rounded(6)))
        .child(interactive_text("para", para, runs, {{link_at, link_at + 6}})
                   .on_link_click([this](size_t i, EventCx&) { links.push_back(i); }))
        .child(std::move(list));
  }
};

TEST_F(ShowcaseTest, RendersARepresentativeTreeToAPng) {
  Window::Options o;
  o.size = {600, 420};
  Window w(h.app, nullptr, o);
  h.show(w, [this](Window&) { return tree(); });
  w.draw_image();
  scroll.set_offset({0, -45});
  w.request_repaint();
  QImage img = w.draw_image();
  auto out = fs::path(TARVELL_TEST_OUTPUT_DIR) / "gui_showcase.png";
  // Saved before the colour checks, so a failing run still leaves a picture to look at.
  ASSERT_TRUE(img.save(QString::fromStdString(out.string())));

  auto px = [&](float x, float y) { return img.pixelColor(static_cast<int>(x), static_cast<int>(y)); };
  Rect row = *w.bounds_of({"root", "row"});
  // Both samples lie 4 below the row's top edge, clear of the 16-high glyph centred in the 44-high
  // row.
  QColor left = px(row.x + 20, row.y + 4), right = px(row.right() - 8, row.y + 4);
  EXPECT_GT(left.blue(), left.red());  // the gradient runs from blue...
  EXPECT_GT(right.red(), left.red() + 60);  // ...to purple
  EXPECT_EQ(px(row.x + 0.5f, row.y + 22), QColor(255, 217, 0));  // the left border only
  EXPECT_NE(px(row.right() - 1, row.y + 22), QColor(255, 217, 0));
  EXPECT_EQ(px(row.x, row.y).alpha(), 255);
  EXPECT_EQ(px(row.x, row.y), QColor(237, 237, 237));  // rounded corner: the sheet shows

  Rect glyph = *w.bounds_of({"root", "row", "glyph"});
  EXPECT_EQ(px(glyph.x + 8, glyph.y + 8), QColor(255, 0, 0));  // tinted to red

  Rect panel = *w.bounds_of({"root", "panel"});
  // The shadow is shifted down by 6 and its blur of 14 reaches 21 further, so it ends 27 below the
  // panel: 6 is inside it, 40 beyond.
  QColor under = px(panel.x + 130, panel.bottom() + 6), far = px(panel.x + 130, panel.bottom() + 40);
  EXPECT_LT(under.red(), far.red() - 30);  // the shadow darkens the sheet beneath the panel
  EXPECT_EQ(px(panel.x + 130, panel.y + 50), QColor(255, 255, 255));

  Rect image = *w.bounds_of({"root", "img"});
  EXPECT_EQ(px(image.x + 20, image.y + 20), QColor(0, 200, 0));

  Rect para = *w.bounds_of({"root", "para"});
  EXPECT_GT(para.h, 30);  // wrapped over two lines or more
  // Glyph positions depend on the machine's fonts, so pixels are counted rather than sampled at
  // fixed points. Blue is matched loosely because antialiasing blends the edges; the flat
  // background can be matched exactly.
  int blue = 0, yellow = 0;
  for (int y = static_cast<int>(para.y); y < para.bottom(); ++y)
    for (int x = static_cast<int>(para.x); x < para.right(); ++x) {
      QColor c = img.pixelColor(x, y);
      if (c.blue() > 200 && c.red() < 60) ++blue;
      if (c == QColor(255, 230, 51)) ++yellow;
    }
  EXPECT_GT(blue, 10);    // the link and its underline
  EXPECT_GT(yellow, 50);  // the marked word's background

  Rect list = *w.bounds_of({"root", "list"});
  Rect item1 = *w.bounds_of({"root", "list", ElementId("item", 1)});
  // The row now starts 15 above the list's top. The next check looks 2 above the list, where this
  // row would show without the clip, and the last finds its colour 5 below the edge.
  EXPECT_EQ(item1.y, list.y + 30 - 45);  // scrolled
  EXPECT_EQ(px(list.x + 2, list.y - 2), QColor(237, 237, 237));  // clipped: nothing above the list
  EXPECT_EQ(px(list.right() - 3, list.y + 5), QColor(204, 217, 255));
}

TEST_F(ShowcaseTest, LinksClickOnPressAndReleaseInTheSameRange) {
  Window::Options o;
  o.size = {600, 420};
  Window w(h.app, nullptr, o);
  h.show(w, [this](Window&) { return tree(); });
  w.draw_image();
  Node* para = nullptr;
  std::function<void(Node&)> find = [&](Node& n) {
    if (!n.link_ranges.empty()) para = &n;
    for (auto& c : n.children) find(*c);
  };
  find(*w.root_node());
  ASSERT_TRUE(para && para->wrapped);
  const auto& wt = *para->wrapped;
  size_t start = para->link_ranges[0].start;
  // Finds the wrapped line holding the link's start: the last one that does not begin past it. If
  // lines began at 0 and 50, a link at 60 would give li = 1.
  size_t li = 0;
  while (li + 1 < wt.line_starts.size() && wt.line_starts[li + 1] <= start) ++li;
  float x = para->bounds.x + wt.lines[li].x_for_index(start - wt.line_starts[li]) + 2;
  float y = para->bounds.y + wt.line_height * (static_cast<float>(li) + 0.5f);
  w.dispatch_mouse_down({MouseButton::Left, {x, y}});
  w.dispatch_mouse_up({MouseButton::Left, {x + 1, y}});
  EXPECT_EQ(links, std::vector<size_t>{0});
  // This release lands on the first word, outside the link, so the log must stay at one entry.
  w.dispatch_mouse_down({MouseButton::Left, {x, y}});
  w.dispatch_mouse_up({MouseButton::Left, {para->bounds.x + 1, para->bounds.y + 2}});  // released off the link
  EXPECT_EQ(links, std::vector<size_t>{0});
}

TEST_F(ShowcaseTest, PaintsAtDevicePixelRatioTwo) {
  Window::Options o;
  o.size = {600, 420};
  o.scale = 2;
  Window w(h.app, nullptr, o);
  h.show(w, [this](Window&) { return tree(); });
  QImage img = w.draw_image();
  EXPECT_EQ(img.width(), 1200);
  // Bounds stay in logical units whatever the scale, hence the factor 2 when reading image pixels.
  Rect glyph = *w.bounds_of({"root", "row", "glyph"});
  EXPECT_EQ(img.pixelColor(static_cast<int>((glyph.x + 8) * 2), static_cast<int>((glyph.y + 8) * 2)), QColor(255, 0, 0));
}

// Nothing is compared here: the test passes if both draws finish. The first shadow far exceeds
// paint_shadow's limit and is drawn unblurred; the 50 by 50 one has a margin of 12, so its mask is
// 74 by 74 at scale 1.
TEST(PaintTest, ShadowsAreCachedAndAbsurdSizesAllocateNothingLarge) {
  Harness h;
  auto assets = std::make_shared<MemoryAssets>();
  assets->add("icons/dot.svg", kDot);
  h.app.set_assets(assets);
  Window w(h.app, nullptr);
  h.show(w, [](Window&) {
    return div().size_full()
        .child(div().w(1e9f).h(1e9f).rounded(9999).shadow(BoxShadow{Rgba{0, 0, 0, 1}, {0, 0}, 1e6f, 1e6f}).bg(Rgba{0, 0, 0, 1}))
        .child(svg("icons/dot.svg").size(1e7f))
        .child(div().absolute().left(10).top(10).w(50).h(50).shadow(BoxShadow{Rgba{0, 0, 0, 1}, {0, 2}, 8, 0}));
  });
  w.draw_image();
  w.request_frame();
  w.draw_image();  // the same shadow again: from the cache
}

// The limit applies to the decoded size, 1024 by 1024 by 4 bytes, not to the PNG data: 1 MiB
// refuses it, 8 MiB lets it through.
TEST(ImageTest, DecodingStopsAtTheAllocationLimit) {
  auto big = png(1024, 1024, Qt::blue);  // 4 MiB decoded
  QByteArray data(reinterpret_cast<const char*>(big->data()), static_cast<qsizetype>(big->size()));
  EXPECT_TRUE(ImageCache::decode(data, nullptr, 1u << 20).isNull());
  EXPECT_FALSE(ImageCache::decode(data, nullptr, 8u << 20).isNull());
  EXPECT_TRUE(ImageCache::decode(QByteArray("not an image"), nullptr, 8u << 20).isNull());
}

TEST(ImageTest, PathImagesLoadOffTheUiThreadAndRefuseSpecialFiles) {
  Harness h;
  auto dir = fs::temp_directory_path() / ("gui-img-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto good = dir / "ok.png";
  {
    auto bytes = png(8, 6, Qt::red);
    FILE* f = fopen(good.c_str(), "wb");
    fwrite(bytes->data(), 1, bytes->size(), f);
    fclose(f);
  }
  // Reading a FIFO that has no writer would block, so the cache must turn it down for the wait
  // below to end in time.
  auto fifo = dir / "x.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto& ok = h.app.images().get(ImagePath{good});
  EXPECT_EQ(ok.state, ImageCache::State::Loading);
  (void)h.app.images().get(ImagePath{fifo});
  ASSERT_TRUE(h.app.executor().run_until(
      [&] {
        return h.app.images().get(ImagePath{good}).state != ImageCache::State::Loading &&
               h.app.images().get(ImagePath{fifo}).state != ImageCache::State::Loading;
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(h.app.images().get(ImagePath{good}).state, ImageCache::State::Ready);
  EXPECT_EQ(h.app.images().get(ImagePath{good}).intrinsic, (Size{8, 6}));
  EXPECT_EQ(h.app.images().get(ImagePath{fifo}).state, ImageCache::State::Failed);
  EXPECT_EQ(h.app.images().get(ImagePath{dir / "missing.png"}).state, ImageCache::State::Loading);
  fs::remove_all(dir);
}

// Premultiplied storage would hold 128 for blue, but the colour read back must be the straight
// 255. A 4 by 4 image needs 64 bytes and gets 4, hence the null image.
TEST(ImageTest, PixelsFromBgraKeepStraightAlpha) {
  std::vector<uint8_t> bgra{255, 0, 0, 128};  // blue at half alpha
  auto ri = RenderImage::from_bgra(1, 1, bgra);
  QColor c = ri->image().pixelColor(0, 0);
  EXPECT_EQ(c.blue(), 255);
  EXPECT_EQ(c.red(), 0);
  EXPECT_EQ(c.alpha(), 128);
  EXPECT_TRUE(RenderImage::from_bgra(4, 4, bgra)->image().isNull());  // too few bytes
}

}  // namespace
}  // namespace tarvell::gui
