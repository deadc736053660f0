// Result rows as the launcher draws them, with real fonts and the embedded
// glyphs: a frame of 12 mixed rows (render, layout, paint) in a 720 x 440
// window; one streaming step of a 4 KB markdown reply (a new source each
// frame: hash, parse, reveal ramp, layout and paint of its row); and a
// redraw of unchanged markdown (hash and cache hit). The rows must leave room
// in the launcher's 2 ms frame on one core.
#include "bench/qt_bench_main.h"
#include "gui/gui.h"
#include "gui/test_support.h"
#include "ui/icons.h"
#include "ui/views/result_item.h"

#include <QPainter>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

namespace {

using namespace tarvell;
using namespace tarvell::ui;
namespace w = domain::widget;

// The size is tested before each append and the text is never cut, so the result is at least
// `bytes` long and can run over by almost a whole part. That keeps the code fence closed, because
// its opening and closing marks sit in the same part. With `bytes` at 0 only the 13-byte heading
// comes back. All the text is ASCII, which lets BM_StreamingStep4K cut it at any byte.
std::string markdown_of(std::size_t bytes) {
  std::string s = "## Findings\n\n";
  const char* parts[] = {"The **index** covers every folder you listed, and `cmd+k` opens the menu. ",
                         "See [the guide](https://example.com/guide) for the details.\n\n",
                         "- first point about the search\n- second point with _emphasis_\n\n",
                         "```\nlet answer = 42;\nprint(answer)\n```\n\n"};
  for (std::size_t i = 0; s.size() < bytes; ++i) s += parts[i % 4];
  return s;
}

// Everything a row needs to be drawn, held for a whole benchmark. Fill `rows`, call open() once,
// then frame() as often as needed; `window` is null until open(). Member order matters: `app`
// takes `clock`, `images` comes from `app`, and `lent` is built from five members above it, so
// each must be declared before its user. The window is also destroyed before the app it was made
// with.
struct Scene {
  // Shared with the App, so a benchmark that advances this clock moves the time that app.now()
  // returns. Left alone, every frame is drawn at the same instant.
  std::shared_ptr<gui::ManualClock> clock = std::make_shared<gui::ManualClock>();
  gui::App app{gui::App::Options{.clock = clock,
                                 .clipboard = std::make_shared<gui::MemoryClipboard>(),
                                 .open_url = [](const std::string&) {},
                                 .quit = [] {},
                                 .background_threads = 2,
                                 .image_limits = {}}};
  std::shared_ptr<const Theme> theme = std::make_shared<Theme>(Theme::dark());
  views::PathCache paths;
  views::IconMap icon_map;
  MarkdownCache markdown;
  MotionFrame motion;
  ImageCache images{app.images()};
  ViewContext view;
  Lent lent{paths, markdown, motion, images, view};
  std::vector<result_item::Inputs> rows;
  std::unique_ptr<gui::Window> window;
  QImage image{720, 440, QImage::Format_ARGB32_Premultiplied};

  Scene() { app.set_assets(std::make_shared<icons::Assets>()); }

  void open() {
    gui::Window::Options o;
    o.size = {720, 440};
    window = std::make_unique<gui::Window>(app, nullptr, o);
    // The callback captures `this` and reads `rows` afresh at each render. Rows can therefore be
    // replaced between frames without a new window, but the Scene must not be moved or copied
    // after this point.
    view_entity = app.new_entity<gui::testing::FnView>([this](gui::Cx<gui::testing::FnView>&) {
      return gui::testing::FnView{[this](gui::Window&) {
        auto list = gui::div().size_full().flex_col().p(theme->row_inset).overflow_y(gui::Overflow::Scroll)
                        .bg(gui::Fill(theme->background.with_alpha(1).to_rgba())).text_color(theme->text.to_rgba())
                        .text_size(theme->font.size);
        for (std::size_t i = 0; i < rows.size(); ++i)
          list.child(gui::div().id(gui::ElementId("row", i)).flex_none().child(
              result_item::render(rows[i], icon_map, lent)));
        return list;
      }};
    });
    window->set_root(view_entity);
  }

  // One complete frame. The motion and image brackets open before the draw and close after it,
  // because the rows reach both objects through `lent` while they render. The frame is requested
  // explicitly since a benchmark may draw the same rows again with nothing changed.
  void frame() {
    motion.begin(app.now(), false);
    images.begin_frame();
    window->request_frame();
    // Clears the previous frame's pixels; this fill is part of the measured time.
    image.fill(Qt::transparent);
    {
      // The inner scope ends the painter before the pixels are read below.
      QPainter p(&image);
      window->draw(p);
    }
    images.end_frame();
    motion.end();
    benchmark::DoNotOptimize(image.constBits());
  }

  // Each call wraps the item in a new shared RankedResult, with selection and task left at their
  // defaults, so callers set those afterwards.
  result_item::Inputs row(domain::RankedItem item) {
    return {.row = std::make_shared<const domain::RankedResult>(domain::RankedResult{std::move(item), 1}),
            .theme = theme};
  }
  gui::Entity<gui::testing::FnView> view_entity;
};

domain::PluginRow plugin(domain::PluginWidget widget, const char* icon) {
  return domain::PluginRow{.plugin = "bench", .widget = std::move(widget), .icon = domain::Icon::from_name(icon)};
}

// Three applications, three files and six plugin widgets make the twelve rows. Argument 0 times
// whole frames and argument 1 only the building of the element trees. One frame is drawn before
// either loop, which keeps first-time work out of the timing.
void BM_TwelveMixedRows(benchmark::State& state) {
  Scene s;
  std::vector<domain::CanvasCmd> cmds;
  // Remainders 3 and 4 both give a line, so the 50 commands are 10 rectangles, 10 circles, 10
  // texts and 20 lines. x runs from 0 to 98, inside the canvas width of 100 used below.
  for (int i = 0; i < 50; ++i) {
    float x = static_cast<float>(i * 2);
    if (i % 5 == 0)
      cmds.push_back(domain::canvas::Rect{x, 10, 6, 20, "#335577", "#88aacc"});
    else if (i % 5 == 1)
      cmds.push_back(domain::canvas::Circle{x, 25, 4, "#ffb020", std::nullopt});
    else if (i % 5 == 2)
      cmds.push_back(domain::canvas::Text{x, 2, "t", 10, "#ffffff"});
    else
      cmds.push_back(domain::canvas::Line{x, 40, x + 2, 30, "#7fd1ff", 1});
  }
  auto png = gui::testing::png(48, 32, QColor(40, 180, 90));
  for (int i = 0; i < 3; ++i)
    s.rows.push_back(s.row(domain::Application::create("/Applications/App " + std::to_string(i) + ".app",
                                                       "Application " + std::to_string(i), std::nullopt,
                                                       std::nullopt, std::nullopt)));
  for (int i = 0; i < 3; ++i)
    s.rows.push_back(s.row(domain::IndexedFile::create("/home/ada/Documents/report-" + std::to_string(i) + ".pdf")));
  // Index 3 is the first file row, after the three applications; the index depends on the order of
  // the pushes.
  s.rows[3].selected = true;
  s.rows.push_back(s.row(plugin(w::Row{{w::Label{.text = "Timer", .bold = true}, w::Button{"Start", "a"},
                                        w::Button{"Reset", "b"}, w::Toggle{"Sound", "c", true}}},
                                "clock")));
  s.rows.push_back(s.row(plugin(w::Table{{"City", "Temp", "Wind"},
                                         {{"Oslo", "-3°", "12"}, {"Lima", "19°", "4"}, {"Pune", "31°", "9"}}},
                                "globe-alt")));
  s.rows.push_back(s.row(plugin(w::Canvas{100, 50, cmds}, "swatch")));
  s.rows.push_back(s.row(plugin(w::Image{png}, "camera")));
  s.rows.push_back(s.row(plugin(w::Markdown{markdown_of(1024)}, "information-circle")));
  s.rows.push_back(s.row(plugin(w::Label{"Indexing files"}, "arrow-path")));
  s.rows.back().task = result_item::RunningTask{0, 0.5f};
  s.open();
  s.frame();
  if (state.range(0) == 0) {
    for (auto _ : state) s.frame();
    return;
  }
  // The rows' own share: building their element trees, without the layer's layout and paint.
  for (auto _ : state) {
    // The same begin and end calls as in frame(), needed here because render() is called directly,
    // without the window.
    s.motion.begin(s.app.now(), false);
    s.images.begin_frame();
    for (const auto& r : s.rows) benchmark::DoNotOptimize(result_item::render(r, s.icon_map, s.lent));
    s.images.end_frame();
    s.motion.end();
  }
}
BENCHMARK(BM_TwelveMixedRows)->ArgName("trees_only")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Each iteration shows one byte more of a fixed text, as a reply that grows would. The prefix may
// stop in the middle of a link or a code fence, so unfinished markup is parsed too.
void BM_StreamingStep4K(benchmark::State& state) {
  Scene s;
  const std::string full = markdown_of(4096 + 4096);
  std::size_t len = 4096;
  // Captures `len` by reference, so each call builds the row for the current length. The second
  // widget value trails the end by 64 bytes: at length 4097 it is 4033. The test before the
  // subtraction keeps the unsigned value from wrapping.
  auto conv = [&] {
    return domain::PluginRow{.plugin = "agent",
                             .id = "agent:conversation",
                             .widget = w::Markdown{full.substr(0, len), len > 64 ? len - 64 : 0, std::nullopt}};
  };
  s.rows.push_back(s.row(conv()));
  s.rows[0].selected = true;
  s.open();
  s.frame();
  for (auto _ : state) {
    // `full` holds at least 8,192 bytes, so at least 4,097 different sources are drawn before the
    // wrap brings the first one back.
    if (++len > full.size()) len = 4096;  // a new source each frame
    s.rows[0] = s.row(conv());
    // The line above replaced the whole row, which dropped the selection.
    s.rows[0].selected = true;
    // Moves time on before frame() reads it for the motion state.
    s.clock->advance(std::chrono::milliseconds(16));
    s.frame();
  }
}
BENCHMARK(BM_StreamingStep4K)->Unit(benchmark::kMicrosecond);

// The parser alone, without cache, layout or paint, for comparison with the streaming step.
void BM_ParseMarkdown4K(benchmark::State& state) {
  const std::string source = markdown_of(4096);
  for (auto _ : state) benchmark::DoNotOptimize(markdown::parse(source));
}
BENCHMARK(BM_ParseMarkdown4K)->Unit(benchmark::kMicrosecond);

void BM_UnchangedMarkdownRedraw(benchmark::State& state) {
  MarkdownCache cache;
  const std::string source = markdown_of(4096);
  // Fills the cache before timing, so the loop measures only repeated lookups of the same text.
  cache.blocks(source);
  for (auto _ : state) benchmark::DoNotOptimize(cache.blocks(source));
}
BENCHMARK(BM_UnchangedMarkdownRedraw)->Unit(benchmark::kMicrosecond);

}  // namespace

// The macro's main() keeps a QGuiApplication alive while the benchmarks run, which Qt needs for
// fonts and text painting.
TARVELL_QT_BENCHMARK_MAIN()
