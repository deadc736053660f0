// One launcher-like frame: render, lay out and paint 12 result rows (icon,
// two text lines, chip) into a 750 x 500 image. Target: well under 8 ms.
#include "bench/qt_bench_main.h"
#include "gui/gui.h"

#include <QPainter>
#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

using namespace tarvell::gui;

// Stored below under "icons/app.svg", the same path the rows pass to svg(); the two strings must
// stay equal.
constexpr const char* kGlyph =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">)"
    R"(<path d="M2 2h12v12H2z" fill="black"/></svg>)";

struct Rows {
  int selected = 3;
  // Kept as a member because render builds a new element tree on each call, while the scroll state
  // has to carry over between frames.
  ScrollHandle scroll;
  Element render(Window&, Cx<Rows>&) {
    auto list = div().id("results").flex_1().flex_col().overflow_y(Overflow::Scroll).track_scroll(scroll);
    for (int i = 0; i < 12; ++i) {
      auto row = div().id(ElementId("row", static_cast<uint64_t>(i))).flex_row().items_center().gap(10).pad_x(12)
                     .pad_y(6).rounded(8).relative().hover_bg(Rgba{1, 1, 1, 0.05f});
      // With selected at 3, the fourth row gets the gradient and the left border, so each frame
      // covers both plain and highlighted rows.
      if (i == selected)
        row.bg(LinearGradient{90, Rgba{0.2f, 0.3f, 0.8f, 1}, Rgba{0.5f, 0.2f, 0.8f, 1}})
            .border(Edges<float>{0, 0, 0, 2}, Rgba{1, 0.8f, 0.2f, 1});
      // The middle column takes the spare width, and min_w_0 lets it become narrower than its text
      // so that truncate has an effect. The chip keeps its own width; its digit wraps, so rows 10
      // and 11 show 0 and 1 again.
      row.child(svg("icons/app.svg").size(28).text_color(Rgba{0.9f, 0.9f, 0.95f, 1}))
          .child(div().flex_1().min_w_0().flex_col()
                     .child(text("Application number " + std::to_string(i)).truncate())
                     .child(text("/Applications/Some Folder/Application number " + std::to_string(i) + ".app")
                                .truncate().text_size(12).text_color(Rgba{0.7f, 0.7f, 0.75f, 1})))
          .child(div().flex_none().pad_x(6).rounded(4).bg(Rgba{1, 1, 1, 0.1f}).child(text("⌘" + std::to_string(i % 10)).text_size(11)));
      list.child(std::move(row));
    }
    // Padding takes 16 of the 500 height and the query bar 44, which leaves the scrolling list at
    // most 440.
    return div().id("launcher").size_full().flex_col().p(8).rounded(12).overflow_hidden()
        .bg(Rgba{0.12f, 0.12f, 0.14f, 1}).border(1, Rgba{1, 1, 1, 0.1f}).text_color(Rgba{0.95f, 0.95f, 0.97f, 1})
        .text_size(14)
        .child(div().h(44).flex_row().items_center().pad_x(12).border(Edges<float>{0, 0, 1, 0}, Rgba{1, 1, 1, 0.1f})
                   .child(text("query").text_size(20)))
        .child(std::move(list));
  }
};

void BM_RenderLayoutPaint12Rows(benchmark::State& state) {
  // Declared before the window and the entity, so it is destroyed after both of them.
  App app;
  auto assets = std::make_shared<MemoryAssets>();
  assets->add("icons/app.svg", kGlyph);
  app.set_assets(assets);
  Window::Options o;
  o.size = {750, 500};
  Window w(app, nullptr, o);
  auto v = app.new_entity<Rows>([](Cx<Rows>&) { return Rows{}; });
  w.set_root(v);
  QImage img(750, 500, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    // Nothing in the view changes between iterations, so a new frame has to be requested
    // explicitly.
    w.request_frame();
    // Clears the previous frame, since translucent colours and rounded corners would otherwise
    // blend with old pixels. The fill is part of the measured time.
    img.fill(Qt::transparent);
    QPainter p(&img);
    w.draw(p);
    benchmark::DoNotOptimize(img.constBits());
  }
}
BENCHMARK(BM_RenderLayoutPaint12Rows)->Unit(benchmark::kMicrosecond);

}  // namespace

TARVELL_QT_BENCHMARK_MAIN()
