// The launcher view's keys, with real fonts and the embedded glyphs, in an
// offscreen Qt window of the dark theme's size holding 12 rows (applications,
// files and plugin rows):
// - a real "down" (or "up" on the way back) key event to the painted frame;
// - a real "tab" key event, which opens the action menu of the selected
//   file row, to the painted frame.
// Goal: under 2 ms on one core for each. For comparison, the key path alone
// without the frame.
#include "async/current_runtime.h"
#include "async/runtime.h"
#include "bench/qt_bench_main.h"
#include "gui/gui.h"
#include "ui/icons.h"
#include "ui/views/launcher.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QPainter>
#include <benchmark/benchmark.h>

namespace {

using namespace tarvell;
using namespace tarvell::ui;

struct Scene {
  async::Runtime runtime{1};
  async::RuntimeScope scope{runtime.executor()};
  gui::App app{gui::App::Options{.clock = std::make_shared<gui::ManualClock>(),
                                 .clipboard = std::make_shared<gui::MemoryClipboard>(),
                                 .open_url = [](const std::string&) {},
                                 .quit = [] {},
                                 .path_prompt = {},
                                 .image_limits = {}}};
  Theme theme = Theme::dark();
  std::unique_ptr<gui::Window> window;
  gui::Entity<views::LauncherView> view;
  QImage image;

  Scene() {
    app.set_assets(std::make_shared<icons::Assets>());
    AppDeps deps;
    deps.theme = std::make_shared<const Theme>(theme);
    deps.keymap = Keymap::default_keymap();
    gui::Window::Options o;
    o.size = {theme.window_width, theme.window_height};
    window = gui::open_qt_window(app, o);
    view = views::LauncherView::create(std::move(deps), true, *window, app);
    window->set_root(view);
    window->show();
    std::vector<domain::RankedResult> rows;
    for (int i = 0; i < 12; ++i) {
      float score = 0.9f - 0.01f * static_cast<float>(i);
      if (i % 3 == 0) {
        rows.push_back({domain::IndexedFile::create("/home/ada/Documents/report-" + std::to_string(i) + ".pdf"), score});
      } else if (i % 3 == 1) {
        rows.push_back({domain::Application::create("/Applications/App " + std::to_string(i) + ".app",
                                                    "App " + std::to_string(i), std::nullopt, std::nullopt,
                                                    std::nullopt),
                        score});
      } else {
        domain::PluginRow p;
        p.plugin = "notes";
        p.id = "n" + std::to_string(i);
        p.ranked = true;
        p.widget = domain::widget::Label{.text = "note " + std::to_string(i)};
        p.actions.push_back({"notes", {domain::invocation::Callback{"k"}}, "Open note"});
        rows.push_back({p, score});
      }
    }
    view.update(app, [&](views::LauncherView& v, gui::Cx<views::LauncherView>& cx) {
      v.store_delivery(v.generation, {domain::ResultBatch{"bench", rows}}, cx);
    });
    image = QImage(static_cast<int>(o.size.w), static_cast<int>(o.size.h), QImage::Format_ARGB32_Premultiplied);
    frame();
  }
  QWindow* qw() { return static_cast<gui::QtWindowHost*>(window->host())->qwindow(); }
  void key(int k) {
    QKeyEvent down(QEvent::KeyPress, k, {});
    QCoreApplication::sendEvent(qw(), &down);
  }
  void frame() {
    app.run_until_idle();
    QPainter p(&image);
    window->draw(p);
  }
  const views::LauncherView& v() { return view.read(); }
  // "down" to the last row, then "up" back to the first.
  void step() {
    if (v().selected == 11) down = false;
    if (v().selected == 0) down = true;
    key(down ? Qt::Key_Down : Qt::Key_Up);
  }
  bool down = true;
};

void BM_DownToPaintedFrame(benchmark::State& state) {
  Scene s;
  for (auto _ : state) {
    s.step();
    s.frame();
  }
  if (s.v().rows.size() != 12) state.SkipWithError("the rows did not arrive");
}
BENCHMARK(BM_DownToPaintedFrame)->Unit(benchmark::kMicrosecond);

// The key path alone (the keymap, the action, the selection), without the frame.
void BM_DownWithoutTheFrame(benchmark::State& state) {
  Scene s;
  for (auto _ : state) s.step();
}
BENCHMARK(BM_DownWithoutTheFrame)->Unit(benchmark::kMicrosecond);

void BM_TabToPaintedMenu(benchmark::State& state) {
  Scene s;
  for (auto _ : state) {
    state.PauseTiming();
    s.view.update(s.app, [](views::LauncherView& v, gui::Cx<views::LauncherView>& cx) {
      v.menu.reset();
      cx.notify();
    });
    s.frame();
    state.ResumeTiming();
    s.key(Qt::Key_Tab);
    s.frame();
  }
  if (!s.v().menu) state.SkipWithError("tab did not open the menu");
}
BENCHMARK(BM_TabToPaintedMenu)->Unit(benchmark::kMicrosecond);

}  // namespace

TARVELL_QT_BENCHMARK_MAIN()
