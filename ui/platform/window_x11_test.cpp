// The launcher window's control under a real X server: a Qt window on the
// xcb platform, read back through the test's own X connection.
#include "gui/host.h"
#include "gui/window.h"
#include "ui/platform/hotkey_x11.h"
#include "ui/platform/x11_test_support.h"
#include "ui/snap_macos.h"
#include "ui/tarvell.h"

#include <QPainter>
#include <QRasterWindow>

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>

namespace tarvell::ui {
namespace {

using namespace x11_test;

struct Solid {
  gui::Rgba color;
  gui::Element render(gui::Window&, gui::Cx<Solid>&) { return gui::div().size_full().bg(color); }
};

// An App with one launcher window (not shown).
struct Launcher {
  gui::App app;
  gui::QtExecutorDriver driver{app.executor()};
  std::unique_ptr<gui::Window> window;

  explicit Launcher(gui::ActivationPolicy policy = gui::ActivationPolicy::Accessory, gui::Size size = {300, 200},
                    gui::Rgba color = {0, 0, 1, 1}) {
    app.set_activation_policy(policy);
    gui::Window::Options o;
    o.size = size;
    o.kind = gui::WindowKind::PopUp;
    window = gui::open_qt_window(app, o);
    window->set_root(app.new_entity<Solid>([color](gui::Cx<Solid>&) { return Solid{color}; }));
  }
  QWindow& q() { return *window->host()->native_window(); }
  xcb_window_t xid() { return static_cast<xcb_window_t>(q().winId()); }
  void show_and_wait() {
    window->show();
    ASSERT_TRUE(wait_until([&] { return q().isExposed(); }));
  }
};

// Where the X server has the window's top-left corner.
std::pair<int, int> server_position(xcb_window_t w) {
  auto* r = xcb_translate_coordinates_reply(conn(), xcb_translate_coordinates(conn(), w, root(), 0, 0), nullptr);
  std::pair<int, int> p{r ? r->dst_x : -99999, r ? r->dst_y : -99999};
  free(r);
  return p;
}

TEST(GuideOverlayX11, HideBeforeAnyRequestCreatesNothing) {
  snap_macos::hide_guides();
  EXPECT_EQ(snap_macos::overlay_window(), nullptr);
}

TEST(WindowControlX11, OriginIsTheBottomLeftCornerInYUpSpace) {
  Launcher l;
  // Placed while hidden, as the view does before showing the window.
  set_window_origin(l.app, 100, 200);
  auto o = window_origin(l.app);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->x, 100);
  EXPECT_EQ(o->y, 200);
  l.show_and_wait();
  // Top-left in X: (100, screen height - 200 - window height).
  std::pair<int, int> want{100, kScreenH - 200 - 200};
  EXPECT_TRUE(wait_until([&] { return server_position(l.xid()) == want; }));
  EXPECT_EQ(server_position(l.xid()), want);
  o = window_origin(l.app);
  EXPECT_EQ(o->x, 100);
  EXPECT_EQ(o->y, 200);
}

TEST(WindowControlX11, NoWindowMeansNoOrigin) {
  gui::App app;
  EXPECT_FALSE(window_origin(app));
  set_window_origin(app, 1, 2);  // nothing to move
  set_window_fade(app, true);
}

TEST(WindowControlX11, FadeShowsInTheOpacitySteps) {
  for (bool fade : {true, false}) {
    SCOPED_TRACE(fade ? "fade on" : "fade off");
    Launcher l;
    set_window_fade(l.app, fade);
    l.q().create();
    xcb_window_t w = l.xid();
    // The server's value, read at every turn of the event loop while the
    // window shows or hides.
    std::vector<uint32_t> steps;
    auto drain = [&] {
      auto v = property32(w, "_NET_WM_WINDOW_OPACITY");
      if (!v.empty()) steps.push_back(v[0]);
    };
    auto between = [&] {
      return std::any_of(steps.begin(), steps.end(), [](uint32_t v) { return v > 0 && v < 0xFFFFFFFFu; });
    };
    // The values are read as they change, while the animation runs.
    l.window->show();
    ASSERT_TRUE(wait_until([&] {
      drain();
      return l.q().isExposed() && l.q().opacity() == 1.0;
    }));
    sync();
    drain();
    EXPECT_EQ(between(), fade);
    steps.clear();
    l.window->hide();
    ASSERT_TRUE(wait_until([&] {
      drain();
      return !l.q().isVisible();
    }));
    sync();
    drain();
    EXPECT_EQ(between(), fade);
  }
}

TEST(WindowControlX11, PopUpTraitsFollowTheActivationPolicy) {
  struct Case {
    const char* name;
    gui::ActivationPolicy policy;
    bool skip_taskbar;
  };
  for (auto c : {Case{"resident", gui::ActivationPolicy::Accessory, true},
                 Case{"ordinary", gui::ActivationPolicy::Regular, false}}) {
    SCOPED_TRACE(c.name);
    Launcher l(c.policy);
    l.show_and_wait();
    sync();
    auto states = property32(l.xid(), "_NET_WM_STATE");
    auto has = [&](const char* s) { return std::find(states.begin(), states.end(), atom(s)) != states.end(); };
    EXPECT_TRUE(has("_NET_WM_STATE_ABOVE"));
    EXPECT_TRUE(has("_NET_WM_STATE_STICKY"));
    EXPECT_EQ(has("_NET_WM_STATE_SKIP_TASKBAR"), c.skip_taskbar);
    EXPECT_EQ(has("_NET_WM_STATE_SKIP_PAGER"), c.skip_taskbar);
    EXPECT_EQ(property32(l.xid(), "_NET_WM_DESKTOP"), std::vector<uint32_t>{0xFFFFFFFFu});
    auto frameless = l.q().flags() & Qt::FramelessWindowHint;
    EXPECT_TRUE(frameless);
  }
}

TEST(WindowControlX11, ActivationWithThePressTimeGivesTheInputFocus) {
  Launcher l;
  l.show_and_wait();
  xcb_set_input_focus(conn(), XCB_INPUT_FOCUS_POINTER_ROOT, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_CURRENT_TIME);
  sync();
  // A real press gives the time, as the summon path has it.
  auto reg = platform::X11HotkeyRegistrar::create();
  ASSERT_TRUE(reg);
  std::atomic<uint32_t> time{0};
  (*reg)->set_handler([&](platform::HotkeyEvent ev) {
    if (ev.pressed) time = ev.time;
  });
  ASSERT_TRUE((*reg)->register_hotkey(*parse_hotkey("ctrl+alt+a")));
  tap({keycode_of(XKB_KEY_Control_L), keycode_of(XKB_KEY_Alt_L)}, keycode_of(XKB_KEY_a));
  ASSERT_TRUE(wait_until([&] { return time.load() != 0; }));
  activate_window(l.app, time.load());
  auto focus = [&] {
    auto* r = xcb_get_input_focus_reply(conn(), xcb_get_input_focus(conn()), nullptr);
    xcb_window_t f = r ? r->focus : 0;
    free(r);
    return f;
  };
  EXPECT_TRUE(wait_until([&] { return focus() == l.xid(); }));
  EXPECT_TRUE(wait_until([&] { return l.window->is_active(); }));
}

// A plain white window under everything.
class Backdrop final : public QRasterWindow {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(QRect(QPoint(0, 0), size()), Qt::white);
  }
};

snap_macos::GuideRequest request(gui::RectD screen, double v1, double v2, double h1, double h2, bool vertical,
                                 snap_macos::ActiveHorizontal horizontal) {
  snap_macos::GuideRequest r;
  r.screen = screen;
  r.vertical1 = v1;
  r.vertical2 = v2;
  r.horizontal1 = h1;
  r.horizontal2 = h2;
  r.red = 1;
  r.vertical_active = vertical;
  r.horizontal_active = horizontal;
  return r;
}

TEST(GuideOverlayX11, OnlyTheDashedLinesShowAndTheLauncherCoversThem) {
  Backdrop back;
  back.setFlags(Qt::Window | Qt::FramelessWindowHint);
  back.setGeometry(0, 0, kScreenW, kScreenH);
  back.show();
  ASSERT_TRUE(wait_until([&] { return back.isExposed(); }));
  Launcher l;
  set_window_origin(l.app, 540, 550);  // Qt rect x 540..840, y 50..250
  l.show_and_wait();
  // Vertical guides at x 640 (active, through the launcher) and 200; the
  // horizontal ones at y-up 600 (inactive) and 150 (active).
  snap_macos::show_guides(l.app, request({0, 0, kScreenW, kScreenH}, 640, 200, 600, 150, true,
                                         snap_macos::ActiveHorizontal::Second));
  QWindow* ov = snap_macos::overlay_window();
  ASSERT_NE(ov, nullptr);
  ASSERT_TRUE(wait_until([&] { return ov->isExposed(); }));
  QImage shot;
  auto red = [&](int x, int y) { return qRed(shot.pixel(x, y)); };
  auto white = [&](int x, int y) { return shot.pixel(x, y) == qRgb(255, 255, 255); };
  // The first dash of a vertical line: y-up 0..7, rows 793..799.
  ASSERT_TRUE(wait_until([&] {
    shot = grab_screen();
    return red(640, 796) > 150 && qGreen(shot.pixel(640, 796)) < 60;
  }));
  shot.save("guides_over_white.png");
  EXPECT_TRUE(white(400, 400));       // away from every guide
  EXPECT_TRUE(white(640, 790));       // the gap between two dashes
  EXPECT_TRUE(white(100, 204));       // beside a horizontal line
  EXPECT_GT(red(200, 796), 150);      // the other vertical, active
  EXPECT_GT(red(3, 650), 150);        // horizontal 2 (row 800 - 150), active
  EXPECT_LT(red(3, 200), red(3, 650) - 50);  // horizontal 1, inactive: fainter
  EXPECT_GT(red(3, 200), 60);
  EXPECT_EQ(qGreen(shot.pixel(3, 200)), qBlue(shot.pixel(3, 200)));
  // The launcher covers the vertical line where it crosses it.
  EXPECT_EQ(shot.pixel(640, 150), qRgb(0, 0, 255));
  // A drag step: the line moves, and its old place shows the window below.
  snap_macos::show_guides(l.app, request({0, 0, kScreenW, kScreenH}, 900, 200, 600, 150, true,
                                         snap_macos::ActiveHorizontal::Second));
  ASSERT_TRUE(wait_until([&] {
    shot = grab_screen();
    return red(900, 796) > 150 && white(640, 796);
  }));
  EXPECT_GT(red(200, 796), 150);
  snap_macos::hide_guides();
  EXPECT_TRUE(wait_until([&] { return !ov->isVisible(); }));
}

TEST(GuideOverlayX11, ActiveFlagsAndASecondScreenInTheOverlaysPixels) {
  Launcher l;
  using H = snap_macos::ActiveHorizontal;
  constexpr int kActive = 229, kInactive = 114;  // alpha 0.9 and 0.45 of 255
  struct Case {
    const char* name;
    gui::RectD screen;
    double v1, v2, h1, h2;
    bool vertical;
    H horizontal;
    int v1_alpha, v2_alpha, h1_alpha, h2_alpha;
  };
  const Case cases[] = {
      {"vertical and the second horizontal", {0, 0, 1280, 800}, 640, 300, 600, 150, true, H::Second, kActive, kActive,
       kInactive, kActive},
      {"the first horizontal", {0, 0, 1280, 800}, 640, 300, 600, 150, false, H::First, kInactive, kInactive, kActive,
       kInactive},
      {"nothing active", {0, 0, 1280, 800}, 640, 300, 600, 150, false, H::None, kInactive, kInactive, kInactive,
       kInactive},
      // A screen left of the primary: global x -720 is 720 from its left edge.
      {"second screen", {-1440, 0, 1440, 900}, -720, -1000, 450, 100, true, H::None, kActive, kActive, kInactive,
       kInactive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    snap_macos::show_guides(l.app, request(c.screen, c.v1, c.v2, c.h1, c.h2, c.vertical, c.horizontal));
    QImage img = snap_macos::overlay_image();
    ASSERT_EQ(img.size(), QSize(static_cast<int>(c.screen.w), static_cast<int>(c.screen.h)));
    int h = img.height();
    auto alpha = [&](double x, double y) { return qAlpha(img.pixel(static_cast<int>(x), static_cast<int>(y))); };
    // First dashes: vertical lines near the bottom row, horizontal ones at x 3.
    EXPECT_NEAR(alpha(c.v1 - c.screen.x, h - 4), c.v1_alpha, 1);
    EXPECT_NEAR(alpha(c.v2 - c.screen.x, h - 4), c.v2_alpha, 1);
    EXPECT_NEAR(alpha(3, h - (c.h1 - c.screen.y)), c.h1_alpha, 1);
    EXPECT_NEAR(alpha(3, h - (c.h2 - c.screen.y)), c.h2_alpha, 1);
    EXPECT_EQ(alpha(c.v1 - c.screen.x - 20, h - 4), 0);
    EXPECT_EQ(alpha(c.v1 - c.screen.x, h - 10), 0);  // the gap after the first dash
    if (std::string_view(c.name) == "second screen") {
      EXPECT_EQ(img.width(), 1440);
      EXPECT_NEAR(alpha(720, h - 4), kActive, 1);
      img.save("guides_second_screen.png");
    }
  }
  snap_macos::hide_guides();
}

}  // namespace
}  // namespace tarvell::ui
