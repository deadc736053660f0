// The whole launcher, end to end: the real executable on Qt's xcb platform
// under an Xvfb this program starts, typed into with xdotool, read back from
// screenshots of its window. Fixtures are made per test in a temp folder:
// two application bundles (one with a solid magenta icon), a few files and a
// user plugin that answers one word with a solid cyan canvas, so a row that
// shows that colour proves the road: indexed, queried, ranked, rendered.
#include <QColor>
#include <QImage>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "indexing/testing/icns.h"
#include "src/data_dir.h"
#include "src/e2e/e2e_support.h"

namespace tarvell::e2e {
namespace {

// ---- fixtures

// A PNG of one colour, as an icns file's single image.
std::string solid_icns(QColor colour) {
  return indexing::testing::icns({{"ic07", indexing::testing::png_bytes(128, 128, colour)}});
}

std::string info_plist(std::string_view name, bool icon) {
  std::string s = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleName</key>
	<string>)" + std::string(name) + R"(</string>
	<key>CFBundleIdentifier</key>
	<string>com.example.)" + std::string(name) + "</string>\n";
  if (icon) s += "\t<key>CFBundleIconFile</key>\n\t<string>AppIcon</string>\n";
  return s + "</dict>\n</plist>\n";
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"xdg/dirs", "files"}) fs::create_directories(root_ / d);
    write(apps() / "Magentique.app/Contents/Info.plist", info_plist("Magentique", true));
    write(apps() / "Magentique.app/Contents/Resources/AppIcon.icns", solid_icns(QColor(255, 0, 255)));
    write(apps() / "Plainly.app/Contents/Info.plist", info_plist("Plainly", false));
    write(root_ / "files/report.txt", "quarterly figures");
    write(root_ / "files/notes/ideas.md", "- one");
    write(data() / "plugins/tint/manifest.toml",
          "name = \"tint\"\nversion = \"1.0\"\ntrigger = { type = \"always\" }\n");
    write(data() / "plugins/tint/main.lua", kCyanPlugin);
    config("ctrl+space");
  }
  fs::path apps() const { return root_ / "Applications"; }
  fs::path data() const { return root_ / "data"; }

  void config(std::string_view summon) {
    write(data() / "config.toml", "[hotkey]\nsummon = \"" + std::string(summon) + "\"\n[index]\npaths = [\"" +
                                      (root_ / "files").string() + "\"]\napp_paths = [\"" + apps().string() +
                                      "\"]\n[updates]\ncheck = false\n");
  }

  // A fresh home and XDG folders, the system folders on PATH only (no agent tool).
  std::vector<std::string> env() const {
    return fresh_user_env(root_, data(), (root_ / "xdg/dirs").string(), g_x->display());
  }

  // Types `text` into the focused window and waits for `colour` in the
  // launcher's result list; the screenshot is kept as `png`.
  bool shows_after_typing(xcb_window_t w, const std::string& text, QColor colour, const std::string& png) {
    if (!xdotool({"type", "--delay", "40", text})) return false;
    QImage last;
    const bool seen = wait_for([&] {
      last = g_x->grab(w);
      return count_colour(last, colour) >= 200;
    });
    save_png(last, png);
    return seen;
  }

  TempRoot tmp_;
  const fs::path root_ = tmp_.path();
};

TEST_F(EndToEnd, ResidentLauncherKeepsItsLockAgainstASecondStartAndQuitsOnSigterm) {
  Tarvell first(env());
  ASSERT_TRUE(first.wait_logged("summon hotkey registered; running resident")) << first.out();
  ASSERT_TRUE(first.wait_logged("application index: built")) << first.out();

  // A second start on the same data directory leaves at once, rewriting nothing.
  std::vector<std::pair<fs::path, fs::file_time_type>> before;
  for (const char* f : {"config.toml", "theme.toml", "theme.lua", "keys.toml"})
    before.emplace_back(data() / f, fs::last_write_time(data() / f));
  for (const auto& e : fs::recursive_directory_iterator(data() / "plugins/bundled"))
    before.emplace_back(e.path(), fs::last_write_time(e.path()));
  {
    Tarvell second(env());
    auto status = second.wait_end();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success());
    EXPECT_TRUE(second.logged("another tarvell instance is running for this data dir; exiting")) << second.out();
  }
  for (const auto& [path, when] : before) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(fs::last_write_time(path), when);
  }
  EXPECT_FALSE(first.child().try_wait().has_value());

  // SIGTERM: an orderly quit with success, the lock free afterwards.
  first.child().kill(SIGTERM);
  auto status = first.wait_end();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << first.out();
  EXPECT_TRUE(first.logged("quit signal received"));
  EXPECT_EQ(shell::InstanceLock::take(data()).outcome(), shell::InstanceLock::Outcome::Held);
}

TEST_F(EndToEnd, ResidentWindowOpensShownAndTheHotkeyDismissesIt) {
  Tarvell first(env());
  ASSERT_TRUE(first.wait_logged("summon hotkey registered; running resident")) << first.out();
  ASSERT_TRUE(shown_with_focus().has_value()) << g_x->window_tree();
  ASSERT_TRUE(xdotool({"key", "ctrl+space"}));
  EXPECT_TRUE(wait_for([&] { return !mapped_launcher().has_value(); })) << g_x->window_tree();
}

// The second press comes at once, before Qt has heard that the unmapped
// window lost the focus.
TEST_F(EndToEnd, TheHotkeyBringsTheDismissedWindowBackWithTheFocus) {
  Tarvell first(env());
  ASSERT_TRUE(first.wait_logged("summon hotkey registered; running resident")) << first.out();
  ASSERT_TRUE(shown_with_focus().has_value()) << g_x->window_tree();
  ASSERT_TRUE(xdotool({"key", "ctrl+space"}));
  ASSERT_TRUE(wait_for([&] { return !mapped_launcher().has_value(); }));
  ASSERT_TRUE(xdotool({"key", "ctrl+space"}));
  auto w = shown_with_focus();
  ASSERT_TRUE(w.has_value()) << g_x->window_tree();
  // Typing reaches the field of the window that came back.
  ASSERT_TRUE(first.wait_logged("application index: built")) << first.out();
  EXPECT_TRUE(shows_after_typing(*w, "magentique", QColor(255, 0, 255), "e2e_resummoned.png"));
}

TEST_F(EndToEnd, TypedQueriesShowTheMagentaAppRowAndTheCyanPluginRow) {
  Tarvell first(env());
  ASSERT_TRUE(first.wait_logged("application index: built")) << first.out();
  auto w = shown_with_focus();
  ASSERT_TRUE(w.has_value()) << g_x->window_tree();
  EXPECT_TRUE(shows_after_typing(*w, "magentique", QColor(255, 0, 255), "e2e_app_row.png"));
  ASSERT_TRUE(xdotool({"key", "--repeat", "12", "BackSpace"}));
  EXPECT_TRUE(shows_after_typing(*w, "cyanotype", QColor(0, 255, 255), "e2e_plugin_row.png"));
}

TEST_F(EndToEnd, WithoutASummonHotkeyTheWindowOpensInOrdinaryMode) {
  config("");
  Tarvell ordinary(env());
  std::optional<xcb_window_t> w;
  ASSERT_TRUE(wait_for([&] { return (w = mapped_launcher()).has_value(); })) << g_x->window_tree() << ordinary.out();
  EXPECT_FALSE(ordinary.logged("running resident"));
  QImage shot;
  EXPECT_TRUE(wait_for([&] {
    shot = g_x->grab(*w);
    return !shot.isNull() && count_colour(shot, QColor(0, 0, 0)) < shot.width() * (shot.height() - 64);
  }));  // painted, not the black of a fresh window
  save_png(shot, "e2e_ordinary.png");
  ordinary.child().kill(SIGTERM);
  auto status = ordinary.wait_end();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << ordinary.out();
}

// Before anything is built: one clear line on standard error, a failure
// status, and no data directory.
TEST_F(EndToEnd, WithoutADisplayItPrintsOneLineAndFails) {
  struct Row {
    const char* name;
    std::vector<std::string> set;  // replaces DISPLAY and QT_QPA_PLATFORM
    const char* says;
  };
  const Row rows[] = {
      {"no DISPLAY", {}, "DISPLAY is not set"},
      {"a platform whose plugin is missing", {"DISPLAY=" + g_x->display(), "QT_QPA_PLATFORM=wayland"},
       "\"wayland\" platform plugin"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path home = root_ / "never-written";
    auto e = env();
    std::erase_if(e, [](const std::string& v) {
      return v.starts_with("DISPLAY=") || v.starts_with("QT_QPA_PLATFORM=") || v.starts_with("TARVELL_HOME=");
    });
    e.insert(e.end(), row.set.begin(), row.set.end());
    e.push_back("TARVELL_HOME=" + home.string());
    process::SpawnOptions o;
    o.program = TARVELL_EXECUTABLE;
    o.env = e;
    auto out = process::run(o, 1 << 16, std::chrono::milliseconds(60000));
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->status.code.has_value()) << "ended by signal " << out->status.signal.value_or(0);
    EXPECT_FALSE(out->status.success());
    EXPECT_EQ(std::ranges::count(out->err, '\n'), 1) << out->err;
    EXPECT_NE(out->err.find(row.says), std::string::npos) << out->err;
    EXPECT_FALSE(fs::exists(home));
  }
}

// The X server dies under the running launcher: the ordered quit runs (index
// tasks, watchers, the lock) instead of Qt's exit, and the lock is free.
TEST_F(EndToEnd, AnXServerThatGoesAwayEndsItThroughTheOrderedQuit) {
  std::optional<gui::testing::Xvfb> own(std::in_place);
  auto e = env();
  std::ranges::replace_if(e, [](const std::string& v) { return v.starts_with("DISPLAY="); }, "DISPLAY=" + own->display());
  Tarvell t(e);
  ASSERT_TRUE(t.wait_logged("application index: built")) << t.out();
  ASSERT_TRUE(wait_for([&] { return mapped_launcher(*own).has_value(); })) << own->window_tree() << t.out();
  own.reset();
  auto status = t.wait_end();
  ASSERT_TRUE(status.has_value()) << t.out();
  EXPECT_EQ(status->code, std::optional<int>(EXIT_FAILURE)) << t.out();
  const std::string out = t.out();
  const auto broke = out.find("The X11 connection broke");
  const auto stopped = out.find("tarvell stopped");
  ASSERT_NE(broke, std::string::npos) << out;
  ASSERT_NE(stopped, std::string::npos) << out;
  EXPECT_LT(broke, stopped);
  EXPECT_EQ(shell::InstanceLock::take(data()).outcome(), shell::InstanceLock::Outcome::Held);
}

}  // namespace
}  // namespace tarvell::e2e

int main(int argc, char** argv) { return tarvell::e2e::run_under_xvfb(argc, argv); }
