// A real drag of the launcher window under Xvfb (no window manager, no
// compositor): the pointer and button are the X server's (XTEST), and what
// the screen shows is read back from the server.
#include "ui/platform/x11_test_support.h"
#include "ui/snap_macos.h"
#include "ui/tarvell.h"
#include "ui/views/launcher.h"

#include <QPainter>
#include <QRasterWindow>

#include <gtest/gtest.h>
#include <xcb/xtest.h>

namespace tarvell::ui::views {
namespace {

using namespace x11_test;

void pointer_to(int x, int y) {
  xcb_test_fake_input(conn(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root(), static_cast<int16_t>(x),
                      static_cast<int16_t>(y), 0);
  sync();
}
void button(bool down) {
  xcb_test_fake_input(conn(), down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  sync();
}

class WhiteBackdrop final : public QRasterWindow {
 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRect(QPoint(0, 0), size()), Qt::white); }
};

TEST(LauncherDragX11, TheGuidesShowOnlyTheirDashesAndTheLauncherCoversThem) {
  gui::App app;
  gui::QtExecutorDriver driver{app.executor()};
  // An earlier drag showed the guides, so the overlay is older than the
  // window opened below.
  snap_macos::GuideRequest earlier;
  earlier.screen = {0, 0, kScreenW, kScreenH};
  snap_macos::show_guides(app, earlier);
  ASSERT_TRUE(wait_until([&] { return snap_macos::overlay_window()->isExposed(); }));
  snap_macos::hide_guides();
  ASSERT_TRUE(wait_until([&] { return !snap_macos::overlay_window()->isVisible(); }));

  WhiteBackdrop back;
  back.setFlags(Qt::Window | Qt::FramelessWindowHint);
  back.setGeometry(0, 0, kScreenW, kScreenH);
  back.show();
  ASSERT_TRUE(wait_until([&] { return back.isExposed(); }));

  Theme theme = Theme::dark();
  theme.window_width = 400;
  theme.window_height = 200;
  theme.accent = HslaColor{0, 1, 0.5f, 1};  // pure red guides
  AppDeps deps;
  deps.theme = std::make_shared<const Theme>(theme);
  deps.keymap = Keymap::default_keymap();
  gui::Window::Options o;
  o.size = {400, 200};
  o.kind = gui::WindowKind::PopUp;
  auto window = gui::open_qt_window(app, o);
  auto view = LauncherView::create(std::move(deps), true, *window, app);
  window->set_root(view);
  set_window_origin(app, 100, 100);  // X: top-left (100, 500)
  window->show();
  QWindow* q = window->host()->native_window();
  ASSERT_TRUE(wait_until([&] { return q->isExposed() && q->position() == QPoint(100, 500); }));
  ASSERT_TRUE(wait_until([&] { return !window->frame_pending(); }));

  // A press on the sheet below the query row, at X (300, 650): the grab is (200, 50).
  pointer_to(300, 650);
  button(true);
  ASSERT_TRUE(wait_until([&] { return view.read().drag.has_value(); }));
  EXPECT_EQ(view.read().drag->grab_x, 200);
  EXPECT_EQ(view.read().drag->grab_y, 50);

  // To an unsnapped origin of (445, 470), outside the window as it was:
  // centred at 440, and the top (670) snaps to the five-sixths line at
  // 666.67. The window keeps the pointer while the button is held.
  pointer_to(645, 280);
  ASSERT_TRUE(wait_until([&] { return view.read().drag && view.read().drag->snapped_line; }));
  EXPECT_TRUE(view.read().drag->centred);
  EXPECT_EQ(view.read().drag->snapped_line, 1u);
  // The launcher's top-left in X: (440, 800 - 466.67 - 200).
  ASSERT_TRUE(wait_until([&] { return q->position() == QPoint(440, 133); }));
  QWindow* ov = snap_macos::overlay_window();
  ASSERT_NE(ov, nullptr);
  ASSERT_TRUE(wait_until([&] { return ov->isExposed(); }));

  QImage shot;
  auto red = [&](int x, int y) { return qRed(shot.pixel(x, y)); };
  auto white = [&](int x, int y) { return shot.pixel(x, y) == qRgb(255, 255, 255); };
  // The held vertical guide at x 440 is the launcher's left edge: its left
  // half (x 439) shows beside the window. Its first dash: X rows 793..799.
  ASSERT_TRUE(wait_until([&] {
    shot = grab_screen();
    return red(439, 796) > 200 && qGreen(shot.pixel(439, 796)) < 60 && q->isExposed();
  }));
  shot.save("snap_guides.png");
  EXPECT_TRUE(white(100, 400)) << "away from the guides the window below shows";
  EXPECT_TRUE(white(1000, 700));
  EXPECT_TRUE(white(439, 790)) << "the gap after the first dash";
  EXPECT_GT(red(839, 796), 200) << "the right guide is the window's right edge";
  // The held five-sixths line (X row 133) against the two-thirds line (row 266).
  EXPECT_GT(red(3, 133), 200);
  EXPECT_GT(red(3, 266), 60);
  EXPECT_LT(red(3, 266), red(3, 133) - 50) << "the line that holds the window is the brighter";
  EXPECT_TRUE(white(3, 250));
  // The two-thirds line crosses the launcher: the launcher shows there.
  EXPECT_EQ(shot.pixel(600, 266), shot.pixel(600, 300));
  EXPECT_NE(shot.pixel(600, 266), shot.pixel(3, 266));

  button(false);
  ASSERT_TRUE(wait_until([&] { return !view.read().drag; }));
  ASSERT_TRUE(wait_until([&] { return !ov->isVisible(); }));
  ASSERT_TRUE(wait_until([&] {
    shot = grab_screen();
    return white(3, 266) && white(439, 796);
  })) << "the guides are gone after the release";
}

}  // namespace
}  // namespace tarvell::ui::views
