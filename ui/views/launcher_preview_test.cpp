// File previews from the launcher with the layer's real previewer on the
// offscreen platform: which rows preview, the closing keys a keymap gives,
// and the watch that keeps the launcher up while the preview has the
// keyboard (on the app's manual clock, with real window activation).
#include "base/log.h"
#include "search/test_fakes.h"
#include "ui/quick_look.h"
#include "ui/views/launcher_view_fixture.h"

#include <QPainter>
#include <QRasterWindow>


namespace tarvell::ui::views {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives a LauncherView on offscreen windows: a test puts rows in place, asks for a preview
// through the view and reads back preview_state, the previewer and the window. The states run from
// None through Asked and, once the preview has the keyboard, Watching, then back to None. Focus
// changes and loading are waited for with until(), while the watch's period passes by tick(), so a
// test waits for Watching before it moves the clock.
domain::RankedResult app_row() { return {search::testing::app("/Applications/Mail.app", "Mail"), 0.5f}; }
// Holds no IndexedFile, so preview_selected finds nothing to show and returns false.
domain::RankedResult plugin_row() {
  domain::PluginRow p;
  p.plugin = "notes";
  p.ranked = true;
  return {p, 0.5f};
}
domain::RankedResult file_row(const fs::path& p) { return {domain::IndexedFile::create(p), 0.5f}; }

class LauncherPreviewTest : public testing::LauncherViewFixture {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) { return tmp.write(name, bytes); }
  // The view's method needs a Cx, so it runs inside with_view and its answer comes out through a
  // captured local.
  bool preview_selected() {
    bool out = false;
    with_view([&](LauncherView& lv, gui::Cx<LauncherView>& cx) { out = lv.preview_selected(*window, cx); });
    return out;
  }
  // The layer's bindings as (keystroke, action) texts.
  std::vector<std::pair<std::string, std::string>> bindings() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& b : h.app.key_bindings()) out.emplace_back(b.keystroke.text(), b.action);
    return out;
  }
  // Moves the clock by one watch period, so the timer in watch_preview comes due, then runs the
  // executor dry so that the check is over before the test reads the state.
  void tick() {
    h.clock->advance(LauncherView::kPreviewWatch);
    h.app.run_until_idle();
  }
  // Must stay above file: members are initialized in declaration order, and file's initializer
  // writes into this directory.
  gui::testing::TempDir tmp{"tarvell-lpreview"};
  fs::path file = write("notes.txt", "first line\nsecond line\n");
};

TEST_F(LauncherPreviewTest, OnlyAFileRowPreviewsAndTheOthersLetAChainGoOn) {
  open();
  struct Case {
    const char* what;
    std::vector<domain::RankedResult> rows;
    std::size_t selected;
    bool previews;
  };
  // A file stands behind the first two rows, so the refusal comes from the selected row and not
  // from a list without files. The file row is last because its preview is read after the loop.
  const std::vector<Case> cases = {
      {"an application row", {app_row(), file_row(file)}, 0, false},
      {"a plugin row", {plugin_row(), file_row(file)}, 0, false},
      {"no row", {}, 0, false},
      {"a file row", {app_row(), file_row(file)}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_rows(c.rows, c.selected);
    EXPECT_EQ(preview_selected(), c.previews);
    EXPECT_EQ(v().preview_state, c.previews ? PreviewState::Asked : PreviewState::None);
    EXPECT_EQ(preview->exists(), c.previews);
  }
  // The preview exists at once but its text arrives later, so it is waited for.
  ASSERT_TRUE(until([&] { return preview->content().has_value(); }));
  EXPECT_EQ(preview->content()->text, "first line\nsecond line\n");

  // A preview asked for again while watching keeps watching.
  with_view([&](LauncherView& lv, gui::Cx<LauncherView>& cx) {
    // Set by hand to reach the guard in preview_path without focus changes. Were the state put
    // back to Asked, the next check in watch_preview would stop the watch.
    lv.preview_state = PreviewState::Watching;
    lv.preview_path(file, *window, cx);
  });
  EXPECT_EQ(v().preview_state, PreviewState::Watching);
}

// With can_preview false, preview_selected returns before it looks at the row, so even a file row
// leaves the state at None.
TEST_F(LauncherPreviewTest, AWindowWithoutAPreviewerPreviewsNothing) {
  open(/*with_preview=*/false);
  set_rows({file_row(file)});
  EXPECT_FALSE(v().can_preview);
  EXPECT_FALSE(preview_selected());
  EXPECT_EQ(v().preview_state, PreviewState::None);
}

TEST_F(LauncherPreviewTest, TheKeysBoundToPreviewFileCloseIt) {
  open();
  EXPECT_EQ(bindings(), (decltype(bindings()){{"ctrl-y", "tarvell::TogglePreview"}})) << "the default keymap";

  // keys.toml moves the preview to ctrl-space and unbinds ctrl-y; a chord
  // opens the preview too but is no closing key.
  auto keys = write("keys.toml", "[bindings]\n\"ctrl-space\" = \"preview_file\"\n\"ctrl-y\" = \"none\"\n"
                                 "\"ctrl-k p\" = \"preview_file\"\n");
  Keymap keymap = Keymap::load_with(keys, {});
  const KeyLookup preview_file = KeyLookup::matched(Action::simple(Action::Kind::PreviewFile));
  // Both sequences are in the keymap, so the chord's absence from the bindings further down is not
  // a failed load.
  EXPECT_EQ(keymap.lookup("ctrl-space"), preview_file);
  EXPECT_EQ(keymap.lookup("ctrl-k p"), preview_file);
  EXPECT_NE(keymap.lookup("ctrl-y"), preview_file);
  // Planted before the reload, to show that rebinding clears what was there.
  h.app.bind_keys(std::vector<gui::KeyBinding>{{"ctrl-q", "other", std::nullopt}});
  with_view([&](LauncherView& lv, gui::Cx<LauncherView>& cx) {
    lv.apply_reload(HotReload{HotReload::Keymap{keymap}}, *window, cx);
  });
  EXPECT_EQ(bindings(), (decltype(bindings()){{"ctrl-space", "tarvell::TogglePreview"}}))
      << "every earlier binding is cleared; only one-stroke sequences are bound";

  activate_launcher();
  set_rows({file_row(file)});
  ASSERT_TRUE(preview_selected());
  ASSERT_TRUE(until([&] { return preview->is_key(); }));
  key(Qt::Key_Y, Qt::ControlModifier);
  key(Qt::Key_P, Qt::NoModifier);
  EXPECT_TRUE(preview->exists()) << "ctrl-y and the chord's last key do not close";
  // The same key opens and closes the preview, so if repeats counted, holding it would shut the
  // preview again.
  key(Qt::Key_Space, Qt::ControlModifier, /*repeat=*/true);
  EXPECT_TRUE(preview->exists()) << "nor does a repeated closing key";
  key(Qt::Key_Space, Qt::ControlModifier);
  EXPECT_FALSE(preview->exists());
  EXPECT_TRUE(until([&] { return window->is_active(); })) << "closing by key gives the launcher the keyboard back";
  EXPECT_EQ(v().preview_state, PreviewState::None);
  EXPECT_TRUE(window->visible());
}

// Another application's window: it takes the keyboard when shown.
class OtherApp final : public QRasterWindow {
 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRect(QPoint(0, 0), size()), Qt::gray); }
};

// Takes both ways out of Watching in turn: focus back to the launcher ends the watch quietly,
// focus to a third window dismisses.
TEST_F(LauncherPreviewTest, TheWatchKeepsTheLauncherUpWhileThePreviewHasTheKeyboard) {
  log::Capture logs;
  open();
  activate_launcher();
  set_rows({file_row(file)});
  ASSERT_TRUE(preview_selected());
  ASSERT_TRUE(until([&] { return preview->is_key() && v().preview_state == PreviewState::Watching; }));
  EXPECT_TRUE(logs.contains("file preview took focus; launcher stays up"));
  EXPECT_TRUE(window->visible());
  tick();
  // The second tick shows that the loop goes round: it has a timer to fire because the first check
  // set watching to true again.
  tick();
  EXPECT_EQ(v().preview_state, PreviewState::Watching) << "watching on while the preview is key";
  EXPECT_TRUE(window->visible());

  // Clicking back into the launcher stops the watch.
  activate_launcher();
  EXPECT_EQ(v().preview_state, PreviewState::None);
  // A timer left from the stopped watch may come due here. Its check finds a state other than
  // Watching and ends the loop without dismissing.
  tick();
  EXPECT_TRUE(window->visible());
  EXPECT_TRUE(preview->exists());

  // The preview again, then another application: the next check dismisses
  // the launcher, and the dismissal closes the preview.
  ASSERT_TRUE(preview_selected());
  ASSERT_TRUE(until([&] { return v().preview_state == PreviewState::Watching; }));
  OtherApp other;
  other.resize(100, 100);
  other.show();
  other.requestActivate();
  ASSERT_TRUE(until([&] { return !preview->is_key(); }));
  // The loss of focus alone does not hide the launcher; that waits for the next check.
  EXPECT_TRUE(window->visible());
  tick();
  EXPECT_EQ(v().preview_state, PreviewState::None);
  EXPECT_FALSE(window->visible());
  EXPECT_FALSE(preview->exists());
  EXPECT_TRUE(logs.contains("file preview ended elsewhere; dismissing"));
  EXPECT_EQ(logs.find("file preview asked for").at(0).field("path")->value, file.string());
}

// No tick here: dismiss itself has to close the preview and reset the state.
TEST_F(LauncherPreviewTest, ADismissalClosesAnOpenPreview) {
  open();
  set_rows({file_row(file)});
  ASSERT_TRUE(preview_selected());
  EXPECT_TRUE(preview->exists());
  with_view([](LauncherView& lv, gui::Cx<LauncherView>& cx) { lv.dismiss(cx); });
  EXPECT_FALSE(preview->exists());
  EXPECT_EQ(v().preview_state, PreviewState::None);
}

TEST_F(LauncherPreviewTest, ShowcaseATextFileBesideASmallImage) {
  open();
  auto red = gui::testing::png(48, 48, QColor(220, 30, 30));
  // Built from a range, the string keeps the zero bytes inside the PNG.
  auto image = write("swatch.png", std::string(red->begin(), red->end()));
  auto text = write("README.md", "# tarvell\n\nA keyboard launcher.\nThis line is long enough to wrap across the "
                                 "width of the preview window, so the wrapping shows in the picture too.\n");
  // Draws anew on each try until ready accepts the picture, since content may be present before it
  // shows in a drawn frame.
  auto shot = [&](const fs::path& p, auto ready) {
    with_view([&](LauncherView& lv, gui::Cx<LauncherView>& cx) { lv.preview_path(p, *window, cx); });
    QImage img;
    EXPECT_TRUE(until([&] {
      if (!preview->content()) return false;
      img = preview->window()->draw_image();
      return ready(img);
    })) << p;
    return img;
  };
  // Two pixels in from the bottom right corner, so (398, 298) in a 400 by 300 picture.
  auto background = [](const QImage& img) { return img.pixel(img.width() - 2, img.height() - 2); };
  // Glyph pixels in the text's first lines.
  auto glyphs = [&](const QImage& img) {
    for (int y = 12; y < 60; ++y)
      for (int x = 12; x < 200; ++x)
        if (img.pixel(x, y) != background(img)) return true;
    return false;
  };
  QImage left = shot(text, glyphs);
  QImage right = shot(image, [](const QImage& img) {
    return img.pixelColor(img.width() / 2, img.height() / 2) == QColor(220, 30, 30);
  });
  EXPECT_TRUE(glyphs(left));
  EXPECT_EQ(right.pixelColor(right.width() / 2, right.height() / 2), QColor(220, 30, 30));
  EXPECT_EQ(preview->window()->host()->native_window()->title(), "swatch.png");
  // Pictures 400 and 300 wide give 708, with the right one starting at 408 after a black gap of
  // eight.
  QImage both(left.width() + right.width() + 8, std::max(left.height(), right.height()), QImage::Format_ARGB32);
  both.fill(Qt::black);
  QPainter p(&both);
  p.drawImage(0, 0, left);
  p.drawImage(left.width() + 8, 0, right);
  // Ends the painter before the image is saved, as it would otherwise stay active on it until the
  // scope closes.
  p.end();
  EXPECT_TRUE(both.save("file_preview.png"));
}

}  // namespace
}  // namespace tarvell::ui::views
