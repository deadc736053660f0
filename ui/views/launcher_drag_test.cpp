// Dragging the launcher window: the drag's maths as one table, and the drag
// on a real offscreen window with real presses and a scripted pointer.
#include "ui/snap_macos.h"
#include "ui/tarvell.h"
#include "ui/views/launcher_view_fixture.h"

#include <cmath>
#include <limits>

namespace tarvell::ui::views {
namespace {

const gui::RectD kScreen{0, 0, 1440, 900};
const gui::RectD kLeftScreen{-1440, 0, 1440, 900};

TEST(LauncherDragStep, SnapsHapticsAndGuidesTable) {
  // A window of 600 x 300: centred at x 420; lines at 600 and 750.
  struct Case {
    const char* what;
    bool centred_before;
    std::optional<std::size_t> line_before;
    gui::PointD pointer;  // the grab is (50, 20)
    std::vector<gui::RectD> screens;
    double x, y;
    bool centred;
    std::optional<std::size_t> line;
    bool haptic, show;
  };
  const std::vector<Case> cases = {
      {"430 snaps to the centre 420 with the haptic", false, {}, {480, 120}, {kScreen}, 420, 100, true, {}, true,
       true},
      {"433 releases the snap (13 > 12) without a haptic", true, {}, {483, 120}, {kScreen}, 433, 100, false, {},
       false, true},
      {"moving within the centre snap plays nothing", true, {}, {475, 120}, {kScreen}, 420, 100, true, {}, false,
       true},
      {"an origin y of 305 snaps the top to 600", false, {}, {150, 325}, {kScreen}, 100, 300, false, 0, true, true},
      {"440 snaps the top to 750", false, {}, {150, 460}, {kScreen}, 100, 450, false, 1, true, true},
      {"a top of exactly 675 picks the 600 line and is too far", false, {}, {150, 395}, {kScreen}, 100, 375, false,
       {}, false, true},
      {"straight from one line to the other plays again", false, 0, {150, 460}, {kScreen}, 100, 450, false, 1, true,
       true},
      {"moving within a line snap plays nothing", false, 1, {150, 465}, {kScreen}, 100, 450, false, 1, false, true},
      {"leaving a line snap plays nothing", false, 1, {150, 520}, {kScreen}, 100, 500, false, {}, false, true},
      {"a pointer outside every screen moves unsnapped, guides hidden", true, 0, {2050, 120}, {kScreen}, 2000, 100,
       false, {}, false, false},
      {"a screen's far edge belongs to no screen", false, {}, {1440, 120}, {kScreen}, 1390, 100, false, {}, false,
       false},
      {"the screen under the pointer: the second, at x -1440", false, {}, {-970, 120}, {kScreen, kLeftScreen},
       -1020, 100, true, {}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DragState before{50, 20, 600, 300, c.centred_before, c.line_before};
    auto [after, u] = drag_step(before, c.pointer, c.screens, HslaColor{0, 1, 0.5f, 1});
    EXPECT_EQ(u.x, c.x);
    EXPECT_EQ(u.y, c.y);
    EXPECT_EQ(after.centred, c.centred);
    EXPECT_EQ(after.snapped_line, c.line);
    EXPECT_EQ(u.centred, c.centred);
    EXPECT_EQ(u.snapped_line, c.line);
    EXPECT_EQ(u.haptic, c.haptic);
    EXPECT_EQ(u.show, c.show);
    EXPECT_EQ(after.grab_x, 50);
    EXPECT_EQ(after.window_width, 600);
    if (c.show) {
      const gui::RectD& s = c.pointer.x < 0 ? kLeftScreen : kScreen;
      EXPECT_EQ(u.screen.x, s.x);
      EXPECT_EQ(u.screen.w, s.w);
      // The centred window's edges, not the screen's centre line.
      EXPECT_EQ(u.left_x, s.x + 420);
      EXPECT_EQ(u.right_x, s.x + 1020);
      EXPECT_EQ(u.two_thirds_y, 600);
      EXPECT_EQ(u.five_sixths_y, 750);
    }
  }
}

TEST(LauncherDragStep, TheColourIsTheAccentAsClampedRgb) {
  struct Case {
    const char* what;
    HslaColor accent;
    double r, g, b;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {"red; the alpha is not used", {0, 1, 0.5f, 0.1f}, 1, 0, 0},
      {"blue", {2.f / 3, 1, 0.5f, 1}, 0, 0, 1},
      {"a lightness past 1 is white", {0.3f, 1, 2, 1}, 1, 1, 1},
      {"a NaN hue stays inside 0..1", {nan, 1, 0.5f, 1}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [after, u] = drag_step(DragState{0, 0, 100, 100, false, {}}, {10, 10}, std::vector{kScreen}, c.accent);
    EXPECT_NEAR(u.red, c.r, 1e-6);
    EXPECT_NEAR(u.green, c.g, 1e-6);
    EXPECT_NEAR(u.blue, c.b, 1e-6);
  }
}

// The offscreen screen is 800 x 800; the window 400 x 200 is placed at
// (200, 467), centred with its top a sixth below the screen's top (the
// platform rounds 466.67). The lines are at 533.33 and 666.67.
class LauncherDragTest : public testing::LauncherViewFixture {
 public:
  void SetUp() override {
    open();
    pointer_to({300, 300});
    with_view([&](LauncherView& lv, gui::Cx<LauncherView>& cx) { lv.place_window(*window, cx); });
    h.app.run_until_idle();
    ASSERT_EQ(here(), (Origin{200, 467}));
  }
  // The pointer in y-up screen space.
  static void pointer_to(gui::PointD p) {
    QCursor::setPos(static_cast<int>(p.x), static_cast<int>(gui::primary_screen_bottom() - p.y));
  }
  std::optional<Origin> here() {
    auto o = window_origin(h.app);
    return o ? std::optional<Origin>(Origin{o->x, o->y}) : std::nullopt;
  }
  // A real press at a point of the window (its own y-down pixels).
  void press(QPointF local, Qt::MouseButton b = Qt::LeftButton) {
    pointer_to({here()->first + local.x(), here()->second + theme.window_height - local.y()});
    QMouseEvent e(QEvent::MouseButtonPress, local, qw()->mapToGlobal(local), b, b, Qt::NoModifier);
    QCoreApplication::sendEvent(qw(), &e);
    h.app.run_until_idle();
  }
  // A real pointer move with `held` down: the pointer moves on screen and
  // the window gets the move (the drag canvas hands it to the drag), then
  // the guide task runs.
  void move(gui::PointD to, std::optional<gui::MouseButton> held = gui::MouseButton::Left) {
    pointer_to(to);
    Qt::MouseButtons buttons = !held                               ? Qt::NoButton
                               : *held == gui::MouseButton::Left  ? Qt::LeftButton
                               : *held == gui::MouseButton::Right ? Qt::RightButton
                                                                  : Qt::MiddleButton;
    QPointF global = QCursor::pos();
    QMouseEvent e(QEvent::MouseMove, qw()->mapFromGlobal(global), global, Qt::NoButton, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(qw(), &e);
    h.app.run_until_idle();
  }
  void release(Qt::MouseButton b) {
    QPointF global = QCursor::pos();
    QMouseEvent e(QEvent::MouseButtonRelease, qw()->mapFromGlobal(global), global, b, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(qw(), &e);
    h.app.run_until_idle();
  }
  bool guides_shown() {
    QWindow* ov = snap_macos::overlay_window();
    return ov && ov->isVisible();
  }
};

TEST_F(LauncherDragTest, APressOnTheSheetDragsToTheSnappedOriginsAndTheDismissalSavesIt) {
  press({200, 20});  // the query field occludes the sheet
  EXPECT_FALSE(v().drag) << "a press on the query field starts no drag";
  set_rows({domain::RankedResult{domain::IndexedFile::create("/tmp/notes.txt"), 0.5f}});
  press({200, theme.input_row_height + 12});
  EXPECT_FALSE(v().drag) << "nor does a press on a row";
  press({200, 150}, Qt::RightButton);
  EXPECT_FALSE(v().drag) << "only the left button drags";

  press({200, 150});  // the pointer at (400, 517): the grab is (200, 50)
  ASSERT_TRUE(v().drag);
  EXPECT_EQ(v().drag->grab_x, 200);
  EXPECT_EQ(v().drag->grab_y, 50);
  EXPECT_EQ(v().drag->window_width, 400);

  move({250, 200});  // unsnapped (50, 150), far from both lines
  EXPECT_EQ(here(), (Origin{50, 150}));
  EXPECT_TRUE(guides_shown());
  move({395, 390});  // (195, 340): centred, the top at 540 snaps to 533.33
  EXPECT_EQ(here(), (Origin{200, 333}));
  EXPECT_TRUE(v().drag->centred);
  EXPECT_EQ(v().drag->snapped_line, 0u);
  EXPECT_TRUE(saved.empty()) << "nothing is saved during the drag";

  move({420, 270}, std::nullopt);  // a move with no button held ends it
  EXPECT_FALSE(v().drag);
  EXPECT_FALSE(guides_shown());
  EXPECT_EQ(here(), (Origin{200, 333})) << "the ending move does not move the window";

  with_view([](LauncherView& lv, gui::Cx<LauncherView>& cx) { lv.dismiss(cx); });
  EXPECT_EQ(saved, (std::vector<Origin>{{200, 333}})) << "the next dismissal saves the moved origin";
}

TEST_F(LauncherDragTest, AnyReleaseOrAMoveWithoutTheLeftButtonEndsTheDrag) {
  struct Case {
    const char* what;
    std::function<void(LauncherDragTest&)> end;
  };
  const std::vector<Case> cases = {
      {"left release", [](LauncherDragTest& t) { t.release(Qt::LeftButton); }},
      {"right release", [](LauncherDragTest& t) { t.release(Qt::RightButton); }},
      {"a move with only the right button held", [](LauncherDragTest& t) { t.move({300, 300}, gui::MouseButton::Right); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    press({200, 150});
    ASSERT_TRUE(v().drag);
    move({350, 320});
    EXPECT_TRUE(guides_shown());
    c.end(*this);
    EXPECT_FALSE(v().drag);
    EXPECT_FALSE(guides_shown());
  }
  move({100, 100});
  EXPECT_EQ(here(), (Origin{150, 270})) << "moves after the end move nothing";
}

// The two-screen offscreen configuration (the ui_screens run): Left at Qt
// (-1000, 150) 1000 x 600, the primary, and Main at (0, 0) 1200 x 900. In y-up
// terms Left is (-1000, 0, 1000, 600) and Main (0, -150, 1200, 900).
class LauncherScreensDragTest : public LauncherDragTest {
 public:
  void SetUp() override {
    if (QGuiApplication::screens().size() < 2) GTEST_SKIP() << "needs the two-screen offscreen configuration";
    open();
    pointer_to({-500, 300});
    with_view([&](LauncherView& lv, gui::Cx<LauncherView>& cx) { lv.place_window(*window, cx); });
    h.app.run_until_idle();
    ASSERT_EQ(here(), (Origin{-700, 300}));
  }
  QRect guides_geometry() { return snap_macos::overlay_window()->geometry(); }
};

TEST_F(LauncherScreensDragTest, TheDragSnapsOnTheScreenUnderThePointer) {
  press({200, 150});  // the pointer at (-500, 350)
  ASSERT_TRUE(v().drag);
  move({595, 445});  // on Main: (395, 395) snaps to Main's centre 400 and its line at 600
  EXPECT_EQ(here(), (Origin{400, 400}));
  EXPECT_TRUE(guides_shown());
  EXPECT_EQ(guides_geometry(), QRect(0, 0, 1200, 900));
  move({-505, 250});  // back on Left: (-705, 200) snaps to its centre -700 and its line at 400
  EXPECT_EQ(here(), (Origin{-700, 200}));
  EXPECT_EQ(guides_geometry(), QRect(-1000, 150, 1000, 600));
  EXPECT_TRUE(v().drag->centred);
  EXPECT_EQ(v().drag->snapped_line, 0u);
  release(Qt::LeftButton);
  EXPECT_FALSE(guides_shown());
}

}  // namespace
}  // namespace tarvell::ui::views
