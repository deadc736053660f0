#pragma once
// A launcher view on a real offscreen Qt window with the layer's real file
// previewer, and no search behind it: a test sets the rows it needs. Real
// text, so what it draws can be looked at.
#include "gui/file_preview.h"
#include "gui/test_support.h"
#include "ui/views/launcher.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <gtest/gtest.h>

#include <functional>

namespace tarvell::ui::views::testing {

class LauncherViewFixture : public ::testing::Test {
 protected:
  LauncherViewFixture() : h(false) {
    theme.window_width = 400;
    theme.window_height = 200;
  }

  void open(bool with_preview = true, Keymap keymap = Keymap::default_keymap()) {
    AppDeps deps;
    deps.theme = std::make_shared<const Theme>(theme);
    deps.keymap = std::move(keymap);
    deps.save_origin = [this](double x, double y) { saved.emplace_back(x, y); };
    gui::Window::Options o;
    o.size = {theme.window_width, theme.window_height};
    o.kind = gui::WindowKind::PopUp;
    window = gui::open_qt_window(h.app, o);
    if (with_preview) {
      preview = std::make_shared<gui::PreviewWindow>(h.app, *window);
      window->set_file_preview(preview);
    }
    view = LauncherView::create(std::move(deps), true, *window, h.app);
    window->set_root(view);
    window->show();
    window->draw_image();
    h.app.run_until_idle();
  }

  QWindow* qw() { return window->host()->native_window(); }
  const LauncherView& v() { return view.read(); }
  template <class F>
  void with_view(F f) {
    view.update(h.app, [&](LauncherView& lv, gui::Cx<LauncherView>& cx) { f(lv, cx); });
  }
  void set_rows(std::vector<domain::RankedResult> rows, std::size_t selected = 0) {
    with_view([&](LauncherView& lv, gui::Cx<LauncherView>& cx) {
      lv.rows.clear();
      for (auto& r : rows) lv.rows.push_back(std::make_shared<const domain::RankedResult>(std::move(r)));
      lv.selected = selected;
      cx.notify();
    });
    window->draw_image();
  }

  bool until(const std::function<bool()>& pred) { return gui::testing::process_until(h.app, pred); }
  // Really activates the launcher window (as a click on it would).
  void activate_launcher() {
    window->activate();
    ASSERT_TRUE(until([&] { return v().active && window->is_active(); }));
  }

  // A key press on the window that has the keyboard now.
  void key(int k, Qt::KeyboardModifiers m, bool repeat = false) {
    QWindow* to = QGuiApplication::focusWindow();
    ASSERT_NE(to, nullptr);
    QKeyEvent e(QEvent::KeyPress, k, m, QString(), repeat);
    QCoreApplication::sendEvent(to, &e);
    h.app.run_until_idle();
  }

  gui::testing::Harness h;
  Theme theme = Theme::dark();
  std::vector<Origin> saved;
  std::unique_ptr<gui::Window> window;
  std::shared_ptr<gui::PreviewWindow> preview;
  gui::Entity<LauncherView> view;
};

}  // namespace tarvell::ui::views::testing
