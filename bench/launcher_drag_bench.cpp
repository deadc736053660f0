// One move of a launcher window drag, as the window-wide move listener sees
// it: the pointer read from the platform, the drag's maths, the window moved
// and the guides' request with the overlay's repaint. Offscreen platform
// (one 800 x 600 screen).
#include "bench/qt_bench_main.h"
#include "gui/gui.h"
#include "ui/snap_macos.h"
#include "ui/tarvell.h"
#include "ui/views/launcher.h"

#include <QCoreApplication>
#include <QCursor>

namespace {

using namespace tarvell;

void BM_DragMove(benchmark::State& state) {
  gui::App app;
  ui::Theme theme = ui::Theme::dark();
  theme.window_width = 400;
  theme.window_height = 200;
  ui::AppDeps deps;
  deps.theme = std::make_shared<const ui::Theme>(theme);
  deps.keymap = ui::Keymap::default_keymap();
  gui::Window::Options o;
  o.size = {400, 200};
  auto window = gui::open_qt_window(app, o);
  auto view = ui::views::LauncherView::create(std::move(deps), true, *window, app);
  window->set_root(view);
  window->show();
  ui::set_window_origin(app, 200, 300);
  app.run_until_idle();
  double bottom = gui::primary_screen_bottom();
  QCursor::setPos(400, static_cast<int>(bottom - 350));
  view.update(app, [&](ui::views::LauncherView& v, gui::Cx<ui::views::LauncherView>& cx) {
    gui::EventCx ecx(app, *window, gui::DispatchPhase::Bubble);
    v.on_sheet_mouse_down(gui::MouseDownEvent{gui::MouseButton::Left, {200, 150}, {}, 1}, ecx, cx);
  });
  int step = 0;
  for (auto _ : state) {
    // The pointer sweeps through the centre and both lines, so snaps engage
    // and release along the way.
    QCursor::setPos(300 + step % 200, static_cast<int>(bottom - (200 + step % 300)));
    view.update(app, [&](ui::views::LauncherView& v, gui::Cx<ui::views::LauncherView>& cx) {
      gui::EventCx ecx(app, *window, gui::DispatchPhase::Bubble);
      v.drag_moved(gui::MouseMoveEvent{{0, 0}, gui::MouseButton::Left, {}}, ecx, cx);
    });
    app.run_until_idle();
    QCoreApplication::processEvents();
    ++step;
  }
  ui::snap_macos::hide_guides();
}
BENCHMARK(BM_DragMove)->Unit(benchmark::kMicrosecond);

// The drag's maths alone.
void BM_DragStep(benchmark::State& state) {
  const std::vector<gui::RectD> screens{{0, 0, 1728, 1117}, {-1440, 0, 1440, 900}};
  ui::views::DragState d{200, 50, 750, 474, false, std::nullopt};
  int step = 0;
  for (auto _ : state) {
    auto [next, u] = ui::views::drag_step(d, {700.0 + step % 100, 900.0 - step % 100}, screens, {0.6f, 0.8f, 0.6f, 1});
    benchmark::DoNotOptimize(u);
    d = next;
    ++step;
  }
}
BENCHMARK(BM_DragStep);

}  // namespace

TARVELL_QT_BENCHMARK_MAIN()
