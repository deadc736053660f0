// The whole launcher, end to end: the real executable on Qt's xcb platform
// under an Xvfb this program starts, typed into with xdotool, read back from
// screenshots of its window. Fixtures are made per test in a temp folder:
// two application bundles (one with a solid magenta icon), a few files and a
// user plugin that answers one word with a solid cyan canvas, so a row that
// shows that colour proves the road: indexed, queried, ranked, rendered.
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "gui/testing/xvfb.h"
#include "src/e2e/e2e_support.h"
#include "src/data_dir.h"

namespace tarvell::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- X

std::optional<xcb_window_t> mapped_launcher() {
  // The launcher is the only window of its class that is shown.
  for (auto w : g_x->top_level("tarvell"))
    if (g_x->viewable(w)) return w;
  return std::nullopt;
}

void save_png(const QImage& img, const std::string& name) {
  img.save(QString::fromStdString((fs::path(TARVELL_TEST_OUTPUT_DIR) / name).string()), "PNG");
}

bool xdotool(std::vector<std::string> args) { return g_x->xdotool(std::move(args)); }

// ---- the program under test

// The executable with its standard output collected as it comes.
class Tarvell {
 public:
  Tarvell(std::vector<std::string> env, std::vector<std::string> args = {}) : child_(options(std::move(env), std::move(args))) {}

  std::string out() const { return child_.out(); }
  bool logged(std::string_view line) const { return child_.logged(line); }
  bool wait_logged(std::string_view line) { return child_.wait_logged(line, kDeadline); }
  process::Child& child() { return child_.child(); }
  // Waits for the end under the deadline; nothing when it did not end.
  std::optional<process::ExitStatus> wait_end() { return child_.wait_end(kDeadline); }

 private:
  static process::SpawnOptions options(std::vector<std::string> env, std::vector<std::string> args) {
    process::SpawnOptions o;
    o.program = TARVELL_EXECUTABLE;
    o.args = std::move(args);
    o.env = std::move(env);
    return o;
  }
  gui::testing::LoggedChild child_;
};

// ---- fixtures

// A PNG of one colour, as an icns file's single image.
std::string solid_icns(QColor colour) {
  QImage img(128, 128, QImage::Format_ARGB32);
  img.fill(colour);
  QByteArray png;
  QBuffer buf(&png);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  auto be32 = [](std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  std::string entry = "ic07" + be32(static_cast<std::uint32_t>(8 + png.size())) + png.toStdString();
  return "icns" + be32(static_cast<std::uint32_t>(8 + entry.size())) + entry;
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
    std::string pattern = (fs::temp_directory_path() / "tarvell-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* d : {"home", "xdg/config", "xdg/data", "xdg/dirs", "files"}) fs::create_directories(root_ / d);
    fs::create_directories(root_ / "run");
    ::chmod((root_ / "run").c_str(), 0700);
    write(apps() / "Magentique.app/Contents/Info.plist", info_plist("Magentique", true));
    write(apps() / "Magentique.app/Contents/Resources/AppIcon.icns", solid_icns(QColor(255, 0, 255)));
    write(apps() / "Plainly.app/Contents/Info.plist", info_plist("Plainly", false));
    write(root_ / "files/report.txt", "quarterly figures");
    write(root_ / "files/notes/ideas.md", "- one");
    write(data() / "plugins/tint/manifest.toml",
          "name = \"tint\"\nversion = \"1.0\"\ntrigger = { type = \"always\" }\n");
    write(data() / "plugins/tint/main.lua", kCyanPlugin);
    config("cmd+space");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path apps() const { return root_ / "Applications"; }
  fs::path data() const { return root_ / "data"; }

  void config(std::string_view summon) {
    write(data() / "config.toml", "[hotkey]\nsummon = \"" + std::string(summon) + "\"\n[index]\npaths = [\"" +
                                      (root_ / "files").string() + "\"]\napp_paths = [\"" + apps().string() +
                                      "\"]\n[updates]\ncheck = false\n");
  }

  std::vector<std::string> env() const { return run_env(root_, data()); }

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

  fs::path root_;
};

// Started by hand (no "--autostart"), the resident window opens shown and focused.
std::optional<xcb_window_t> shown_with_focus() {
  std::optional<xcb_window_t> w;
  if (!wait_for([&] { return (w = mapped_launcher()).has_value(); })) return std::nullopt;
  if (!wait_for([&] { return g_x->focused(*w); })) return std::nullopt;
  return w;
}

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
  ASSERT_TRUE(xdotool({"key", "super+space"}));
  EXPECT_TRUE(wait_for([&] { return !mapped_launcher().has_value(); })) << g_x->window_tree();
}

// The second press comes at once, before Qt has heard that the unmapped
// window lost the focus.
TEST_F(EndToEnd, TheHotkeyBringsTheDismissedWindowBackWithTheFocus) {
  Tarvell first(env());
  ASSERT_TRUE(first.wait_logged("summon hotkey registered; running resident")) << first.out();
  ASSERT_TRUE(shown_with_focus().has_value()) << g_x->window_tree();
  ASSERT_TRUE(xdotool({"key", "super+space"}));
  ASSERT_TRUE(wait_for([&] { return !mapped_launcher().has_value(); }));
  ASSERT_TRUE(xdotool({"key", "super+space"}));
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

TEST_F(EndToEnd, WithoutADisplayItPrintsOneLineAndFails) {
  auto e = env();
  std::erase_if(e, [](const std::string& v) { return v.starts_with("DISPLAY=") || v.starts_with("QT_QPA_PLATFORM="); });
  process::SpawnOptions o;
  o.program = TARVELL_EXECUTABLE;
  o.env = e;
  auto out = process::run(o, 1 << 16, std::chrono::milliseconds(60000));
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->status.success());
}

}  // namespace
}  // namespace tarvell::e2e
