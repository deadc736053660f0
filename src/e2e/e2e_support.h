#pragma once
// What the end-to-end programs share: the X server their main starts, waits,
// screenshots probed for a colour, the real executable with its log read as
// it comes, and the environment of a fresh user.
#include <QColor>
#include <QImage>
#include <QString>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/process.h"
#include "gui/testing/xvfb.h"

namespace tarvell::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program's own server, started by main.
inline gui::testing::Xvfb* g_x = nullptr;

// Generous: the sanitizer build on a machine busy with other builds.
inline constexpr auto kDeadline = 90s;

inline bool wait_for(const std::function<bool()>& pred, std::chrono::seconds limit = kDeadline) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

inline void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A temporary folder, removed with everything in it afterwards.
class TempRoot {
 public:
  TempRoot() {
    std::string pattern = (fs::temp_directory_path() / "tarvell-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    path_ = pattern;
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---- X

// The launcher is the only window of its class that is shown.
inline std::optional<xcb_window_t> mapped_launcher(gui::testing::Xvfb& x = *g_x) {
  for (auto w : x.top_level("tarvell"))
    if (x.viewable(w)) return w;
  return std::nullopt;
}

// Started by hand (no "--autostart"), the resident window opens shown and focused.
inline std::optional<xcb_window_t> shown_with_focus() {
  std::optional<xcb_window_t> w;
  if (!wait_for([&] { return (w = mapped_launcher()).has_value(); })) return std::nullopt;
  if (!wait_for([&] { return g_x->focused(*w); })) return std::nullopt;
  return w;
}

// Pixels within a small distance of `want`, from row `top` down (the query
// row is the top 64 px).
inline int count_colour(const QImage& img, QColor want, int top = 64) {
  int n = 0;
  for (int y = top; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, y);
      if (std::abs(c.red() - want.red()) + std::abs(c.green() - want.green()) + std::abs(c.blue() - want.blue()) < 24)
        ++n;
    }
  return n;
}

inline void save_png(const QImage& img, const std::string& name) {
  img.save(QString::fromStdString((fs::path(TARVELL_TEST_OUTPUT_DIR) / name).string()), "PNG");
}

inline bool xdotool(std::vector<std::string> args) { return g_x->xdotool(std::move(args)); }

// ---- the program under test

// The executable with its standard output collected as it comes.
class Tarvell {
 public:
  Tarvell(std::vector<std::string> env, std::vector<std::string> args = {})
      : child_(options(std::move(env), std::move(args))) {}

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

// A fresh user under `root` (home, XDG folders, runtime folder) with the
// data directory `data`, the system folders on PATH only (no agent tool),
// no session bus, on `display` over xcb.
inline std::vector<std::string> fresh_user_env(const fs::path& root, const fs::path& data,
                                               const std::string& xdg_data_dirs, const std::string& display) {
  for (const char* d : {"home", "xdg/config", "xdg/data", "run"}) fs::create_directories(root / d);
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  return {"HOME=" + (root / "home").string(),
          "TARVELL_HOME=" + data.string(),
          "XDG_CONFIG_HOME=" + (root / "xdg/config").string(),
          "XDG_DATA_HOME=" + (root / "xdg/data").string(),
          "XDG_DATA_DIRS=" + xdg_data_dirs,
          "XDG_RUNTIME_DIR=" + (root / "run").string(),
          "PATH=/usr/bin:/bin",
          "DISPLAY=" + display,
          "QT_QPA_PLATFORM=xcb",
          "NO_COLOR=1",
          "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tarvell-e2e-bus",
          "ASAN_OPTIONS=detect_leaks=0"};
}

// A fresh user under `root` on this program's own X server, with the
// application folders of `root`/xdg/dirs only.
inline std::vector<std::string> run_env(const fs::path& root, const fs::path& data) {
  return fresh_user_env(root, data, (root / "xdg/dirs").string(), g_x->display());
}

// Answers any query that holds "cyanotype" with one row: a solid cyan canvas.
inline constexpr const char* kCyanPlugin = R"lua(
tarvell.query = function(text)
  if not string.find(text, "cyanotype", 1, true) then return {} end
  return { { id = "tint:cyan", score = 1, widget = tarvell.canvas({ width = 320, height = 28, commands = {
    { op = "rect", x = 0, y = 0, w = 320, h = 28, fill = "#00ffff" } } }) } }
end
)lua";

// The main of an end-to-end program: its own Xvfb, then the tests.
inline int run_under_xvfb(int argc, char** argv) {
  std::optional<gui::testing::Xvfb> x;
  try {
    x.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  g_x = &*x;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace tarvell::e2e
