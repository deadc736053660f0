// The launcher's window among real ones: placement over the screens the
// offscreen platform is given (the ui_screens run gives it two), the origin
// saved on dismissal from the window's real position, losing the keyboard to
// a second real window, and an open file preview closed on dismissal.
#include "ui/views/launcher_test_support.h"

#include "ui/tarvell.h"

#include <QCursor>
#include <QGuiApplication>
#include <QRasterWindow>
#include <QScreen>

namespace tarvell::ui::views {
namespace {

using namespace testing_support;

class LauncherScreensTest : public LauncherWindowTest {
 protected:
  void SetUp() override {
    if (QGuiApplication::screens().size() < 2) GTEST_SKIP() << "needs the two-screen offscreen configuration";
  }
  // Places the window and runs the posted move; its top-left in Qt's terms.
  QPoint place(std::optional<Origin> saved, QPoint pointer) {
    QCursor::setPos(pointer);
    with_view([&](LauncherView& lv, gui::Cx<LauncherView>& cx) {
      lv.saved_origin = saved;
      lv.place_window(*window, cx);
    });
    h.app.run_until_idle();
    return qw()->position();
  }
};

// Qt's terms: Main 0,0 1200x900, Left -1000,150 1000x600 (y down). The
// view's terms count y up from the bottom of the screen Qt calls primary (the
// offscreen platform picks Left), so origins are converted through it.
Origin view_origin(QPoint top_left) {
  return {static_cast<double>(top_left.x()), gui::primary_screen_bottom() - top_left.y() - 440.0};
}

TEST_F(LauncherScreensTest, PlacementOverRealScreens) {
  open();
  ASSERT_EQ(gui::screen_frames().size(), 2u);
  struct Case {
    const char* what;
    std::optional<QPoint> saved;
    QPoint pointer, want;
  };
  const std::vector<Case> cases = {
      // Centred on Left, its top 600/6 = 100 below Left's top.
      {"no saved origin: the screen under the pointer", std::nullopt, {-500, 400}, {-860, 250}},
      {"a saved origin touching Main's right edge only", QPoint{1200, 300}, {-500, 400}, {-860, 250}},
      {"one point of overlap keeps it", QPoint{1199, 300}, {-500, 400}, {1199, 300}},
      {"a saved origin touching Main's bottom edge only", QPoint{100, 900}, {600, 450}, {240, 150}},
      {"the pointer on Main", std::nullopt, {600, 450}, {240, 150}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Origin> saved;
    if (c.saved) saved = view_origin(*c.saved);
    EXPECT_EQ(place(saved, c.pointer), c.want);
  }
  // No screen under the pointer: window and origin stay.
  const auto before = v().origin;
  EXPECT_EQ(place(std::nullopt, {-500, 50}), QPoint(240, 150));
  EXPECT_EQ(v().origin, before);
}

TEST_F(LauncherScreensTest, DismissalSavesTheOriginAfterARealMove) {
  open();
  place(std::nullopt, {-500, 400});
  ASSERT_EQ(v().origin, view_origin({-860, 250}));
  auto dismiss = [&] {
    with_view([](LauncherView& lv, gui::Cx<LauncherView>& cx) { lv.dismiss(cx); });
    h.app.run_until_idle();
  };
  dismiss();
  EXPECT_TRUE(saved.empty()) << "not moved";
  qw()->setPosition(-859, 250);
  dismiss();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved.back(), view_origin({-859, 250}));
  qw()->setPosition(-859, 249);
  dismiss();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved.back(), view_origin({-859, 249})) << "one point up";
  // Half a point on both axes is no move.
  with_view([](LauncherView& lv, gui::Cx<LauncherView>&) {
    lv.origin = Origin{lv.origin->first - 0.5, lv.origin->second + 0.5};
  });
  dismiss();
  EXPECT_EQ(saved.size(), 2u);
}

class RecordingPreview final : public gui::FilePreview {
 public:
  bool available() const override { return true; }
  void preview(const std::filesystem::path&, std::vector<gui::Keystroke>) override { open = true; }
  bool exists() const override { return open; }
  bool is_key() const override { return false; }
  void close() override {
    open = false;
    ++closed;
  }
  bool open = false;
  int closed = 0;
};

TEST_F(LauncherWindowTest, LosingTheKeyboardToAnotherRealWindowDismissesAndClosesThePreview) {
  auto rec = std::make_shared<RecordingPreview>();
  preview = rec;
  open();
  ASSERT_TRUE(v().can_preview);
  qw()->requestActivate();
  ASSERT_TRUE(qt_wait([&] { return v().window_active; }));
  settle();
  rec->open = true;  // a file preview is up, not holding the keyboard

  QRasterWindow other;
  other.resize(200, 100);
  other.show();
  other.requestActivate();
  ASSERT_TRUE(qt_wait([&] { return !v().window_active; }));
  EXPECT_FALSE(window->visible()) << "a resident launcher goes";
  EXPECT_FALSE(v().active);
  EXPECT_EQ(rec->closed, 1);
  EXPECT_FALSE(rec->open);
}

}  // namespace
}  // namespace tarvell::ui::views
