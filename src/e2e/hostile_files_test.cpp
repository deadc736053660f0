// Files from outside that are not files: the real executable under its own
// Xvfb, with each file it reads from the user's folders replaced in turn by a
// FIFO and by a link to /dev/zero, before it starts and, for the files the
// data-directory watcher follows, while it runs. Each time the window must
// show and answer a typed query, stay small, end on SIGTERM with success,
// and have told the file once in its log.
#include <QColor>
#include <QImage>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "gui/testing/xvfb.h"
#include "src/e2e/e2e_support.h"

namespace tarvell::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// SIGTERM must end the program within this (a frozen reader once kept it up).
constexpr auto kShutdown = 5s;
// Resident memory stays under 200 MB; the address sanitizer's shadow and
// quarantine take about twice what the program holds, so its build gets three times that.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMaxRssKib = 3 * 200 * 1024;
#else
constexpr long kMaxRssKib = 200 * 1024;
#endif

enum class Kind { Fifo, DevZero };

const char* kind_name(Kind k) { return k == Kind::Fifo ? "a FIFO" : "a link to /dev/zero"; }

// Puts the hostile file in place of `p` in one rename, as an editor's save would.
void plant(const fs::path& p, Kind kind) {
  fs::create_directories(p.parent_path());
  const fs::path tmp = p.parent_path() / (".hostile-" + p.filename().string());
  std::error_code ec;
  fs::remove(tmp, ec);
  if (kind == Kind::Fifo) {
    ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0) << tmp;
  } else {
    fs::create_symlink("/dev/zero", tmp);
  }
  fs::rename(tmp, p);
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Log lines at warning level that contain `needle`.
int warnings_naming(const std::string& log, const std::string& needle) {
  std::istringstream in(log);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.find(" WARN ") != std::string::npos && line.find(needle) != std::string::npos;
  return n;
}

std::optional<xcb_window_t> focused_launcher() {
  std::optional<xcb_window_t> w;
  const bool up = wait_for([&] {
    for (auto win : g_x->top_level("tarvell"))
      if (g_x->viewable(win) && g_x->focused(win)) w = win;
    return w.has_value();
  });
  return up ? w : std::nullopt;
}

constexpr const char* kPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleName</key><string>Plainly</string></dict></plist>
)";

// One file the program reads from outside.
struct File {
  const char* name;
  fs::path where;      // below the test's root
  bool watched;        // followed by the data-directory watcher while running
  std::string needle;  // what the one warning about it contains
};

class HostileFiles : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  void TearDown() override { remove(); }

  // A new root with every fixture file in its good form.
  void fresh() {
    remove();
    std::string pattern = (fs::temp_directory_path() / "tarvell-hostile-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* d : {"home", "xdg/config", "xdg/dirs", "files", "run"}) fs::create_directories(root_ / d);
    ::chmod((root_ / "run").c_str(), 0700);
    write(root_ / "files/report.txt", "quarterly figures");
    write(root_ / "Applications/Plainly.app/Contents/Info.plist", kPlist);
    write(root_ / "xdg/data/icons/hicolor/index.theme", "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps\n"
                                                      "[48x48/apps]\nSize=48\n");
    // Desktop entries are scanned in the application folders, with the bundles;
    // one names its icon, so the icon theme's index is read.
    write(root_ / "Applications/iconic.desktop",
        "[Desktop Entry]\nType=Application\nName=Iconic\nExec=true\nIcon=iconic-app\n");
    write(root_ / "Applications/other.desktop", "[Desktop Entry]\nType=Application\nName=Other\nExec=true\n");
    write(root_ / "data/plugins/tint/manifest.toml", "name = \"tint\"\nversion = \"1.0\"\ntrigger = { type = \"always\" }\n");
    write(root_ / "data/plugins/tint/main.lua", kCyanPlugin);
    // A second plugin, whose manifest is the one made hostile: the cyan one still answers.
    write(root_ / "data/plugins/other/manifest.toml", "name = \"other\"\nversion = \"1.0\"\ntrigger = { type = \"always\" }\n");
    write(root_ / "data/plugins/other/main.lua", "tarvell.query = function(text) return {} end\n");
    write(root_ / "data/config.toml", "[hotkey]\nsummon = \"cmd+space\"\n[index]\npaths = [\"" +
                                        (root_ / "files").string() + "\"]\napp_paths = [\"" +
                                        (root_ / "Applications").string() + "\"]\n[updates]\ncheck = false\n");
  }
  void remove() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
    root_.clear();
  }

  std::vector<File> files() const {
    auto at = [&](const char* rel) { return (root_ / rel).string(); };
    return {
        {"config.toml", "data/config.toml", true, "config.toml unreadable"},
        {"keys.toml", "data/keys.toml", true, at("data/keys.toml")},
        {"theme.toml", "data/theme.toml", true, at("data/theme.toml")},
        {"theme.lua", "data/theme.lua", true, at("data/theme.lua")},
        {"index.theme", "xdg/data/icons/hicolor/index.theme", false, at("xdg/data/icons/hicolor/index.theme")},
        {"a desktop entry", "Applications/other.desktop", false, at("Applications/other.desktop")},
        {"Info.plist", "Applications/Plainly.app/Contents/Info.plist", false,
         at("Applications/Plainly.app/Contents/Info.plist")},
        {"a plugin's manifest.toml", "data/plugins/other/manifest.toml", false, at("data/plugins/other/manifest.toml")},
    };
  }

  std::vector<std::string> env() const { return run_env(root_, root_ / "data"); }

  std::unique_ptr<gui::testing::LoggedChild> start() const {
    process::SpawnOptions o;
    o.program = TARVELL_EXECUTABLE;
    o.env = env();
    return std::make_unique<gui::testing::LoggedChild>(std::move(o));
  }

  // The window shows with the focus and answers `word` with the plugin's
  // cyan row; the field is cleared afterwards for the next query.
  void answers(const std::string& png) {
    auto w = focused_launcher();
    ASSERT_TRUE(w.has_value()) << g_x->window_tree();
    ASSERT_TRUE(g_x->xdotool({"type", "--delay", "40", "cyanotype"}));
    QImage last;
    const bool seen = wait_for([&] {
      last = g_x->grab(*w);
      return count_colour(last, QColor(0, 255, 255)) >= 200;
    });
    last.save(QString::fromStdString((fs::path(TARVELL_TEST_OUTPUT_DIR) / png).string()), "PNG");
    EXPECT_TRUE(seen) << "no answer to a typed query";
    ASSERT_TRUE(g_x->xdotool({"key", "--repeat", "12", "BackSpace"}));
  }

  // Its resident memory is small, and SIGTERM ends it promptly with success.
  static void stays_small_and_ends_on_sigterm(gui::testing::LoggedChild& child) {
    const long rss = rss_kib(child.child().pid());
    EXPECT_GT(rss, 0);
    EXPECT_LT(rss, kMaxRssKib) << "resident memory in KiB";
    child.child().kill(SIGTERM);
    auto status = child.wait_end(kShutdown);
    ASSERT_TRUE(status.has_value()) << "still running " << kShutdown.count() << " s after SIGTERM\n" << child.out();
    EXPECT_TRUE(status->success()) << child.out();
  }

  fs::path root_;
};

TEST_F(HostileFiles, InPlaceBeforeStartNothingHangsAndEachIsToldOnce) {
  for (const Kind kind : {Kind::Fifo, Kind::DevZero}) {
    for (std::size_t row = 0; row < files().size(); ++row) {
      fresh();  // a new root, so the row's paths are read after it
      const File f = files()[row];
      SCOPED_TRACE(std::string(f.name) + " as " + kind_name(kind));
      plant(root_ / f.where, kind);
      auto child = start();
      ASSERT_TRUE(child->wait_logged("application index: built", kDeadline)) << child->out();
      answers(std::string("hostile_before_") + (kind == Kind::Fifo ? "fifo_" : "zero_") +
              fs::path(f.where).filename().string() + ".png");
      stays_small_and_ends_on_sigterm(*child);
      EXPECT_EQ(warnings_naming(child->out(), f.needle), 1) << child->out();
    }
  }
}

TEST_F(HostileFiles, PutInPlaceWhileRunningTheWatcherGoesOnAndEachIsToldOnce) {
  for (const Kind kind : {Kind::Fifo, Kind::DevZero}) {
    SCOPED_TRACE(kind_name(kind));
    fresh();
    auto child = start();
    ASSERT_TRUE(child->wait_logged("application index: built", kDeadline)) << child->out();
    answers(std::string("hostile_running_start_") + (kind == Kind::Fifo ? "fifo" : "zero") + ".png");
    for (const File& f : files()) {
      if (!f.watched) continue;
      SCOPED_TRACE(f.name);
      plant(root_ / f.where, kind);
      // The watcher read it (or it would never tell) and went on.
      ASSERT_TRUE(wait_for([&] { return warnings_naming(child->out(), f.needle) >= 1; })) << child->out();
      answers(std::string("hostile_running_") + (kind == Kind::Fifo ? "fifo_" : "zero_") +
              fs::path(f.where).filename().string() + ".png");
    }
    stays_small_and_ends_on_sigterm(*child);
    for (const File& f : files()) {
      SCOPED_TRACE(f.name);
      if (f.watched) EXPECT_EQ(warnings_naming(child->out(), f.needle), 1) << child->out();
    }
  }
}

}  // namespace
}  // namespace tarvell::e2e

int main(int argc, char** argv) { return tarvell::e2e::run_under_xvfb(argc, argv); }
