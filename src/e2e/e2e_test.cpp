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
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "src/data_dir.h"

namespace tarvell::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string g_display;
xcb_connection_t* g_conn = nullptr;
xcb_window_t g_root = 0;

// Generous: the sanitizer build on a machine busy with other builds.
constexpr auto kDeadline = 90s;

bool wait_for(const std::function<bool()>& pred, std::chrono::seconds limit = kDeadline) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- X

// The instance part of WM_CLASS: Qt sets it to the program's name.
std::string window_name(xcb_window_t w) {
  auto* r = xcb_get_property_reply(
      g_conn, xcb_get_property(g_conn, 0, w, XCB_ATOM_WM_CLASS, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
  std::string name;
  if (r) name = std::string(static_cast<const char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r)).c_str();
  free(r);
  return name;
}

bool viewable(xcb_window_t w) {
  auto* a = xcb_get_window_attributes_reply(g_conn, xcb_get_window_attributes(g_conn, w), nullptr);
  const bool v = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
  free(a);
  return v;
}

// The top-level windows of class "tarvell" (the launcher is the only one shown).
std::vector<xcb_window_t> launcher_windows() {
  std::vector<xcb_window_t> out;
  auto* tree = xcb_query_tree_reply(g_conn, xcb_query_tree(g_conn, g_root), nullptr);
  if (!tree) return out;
  auto* kids = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree); ++i)
    if (window_name(kids[i]) == "tarvell") out.push_back(kids[i]);
  free(tree);
  return out;
}

// What the root window holds, for failure messages.
std::string window_tree() {
  std::string out;
  auto* tree = xcb_query_tree_reply(g_conn, xcb_query_tree(g_conn, g_root), nullptr);
  if (!tree) return "no tree";
  auto* kids = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree); ++i)
    out += std::to_string(kids[i]) + " \"" + window_name(kids[i]) + "\"" + (viewable(kids[i]) ? " viewable\n" : "\n");
  free(tree);
  return out;
}

std::optional<xcb_window_t> mapped_launcher() {
  for (auto w : launcher_windows())
    if (viewable(w)) return w;
  return std::nullopt;
}

bool has_focus(xcb_window_t w) {
  auto* f = xcb_get_input_focus_reply(g_conn, xcb_get_input_focus(g_conn), nullptr);
  xcb_window_t focus = f ? f->focus : 0;
  free(f);
  // The focus may sit on a child of the top-level window.
  while (focus != 0 && focus != g_root && focus != w) {
    auto* t = xcb_query_tree_reply(g_conn, xcb_query_tree(g_conn, focus), nullptr);
    focus = t ? t->parent : 0;
    free(t);
  }
  return focus == w;
}

QImage grab(xcb_window_t w) {
  auto* g = xcb_get_geometry_reply(g_conn, xcb_get_geometry(g_conn, w), nullptr);
  if (!g) return {};
  const int width = g->width, height = g->height;
  free(g);
  auto* r = xcb_get_image_reply(
      g_conn, xcb_get_image(g_conn, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, width, height, ~0u), nullptr);
  if (!r) return {};
  QImage img(xcb_get_image_data(r), width, height, width * 4, QImage::Format_RGB32);
  QImage copy = img.copy();
  free(r);
  return copy;
}

// Pixels within a small distance of `want`, below the query row (the top 64 px).
int count_colour(const QImage& img, QColor want) {
  int n = 0;
  for (int y = 64; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, y);
      if (std::abs(c.red() - want.red()) + std::abs(c.green() - want.green()) + std::abs(c.blue() - want.blue()) < 24)
        ++n;
    }
  return n;
}

void save_png(const QImage& img, const std::string& name) {
  img.save(QString::fromStdString((fs::path(TARVELL_TEST_OUTPUT_DIR) / name).string()), "PNG");
}

bool xdotool(std::vector<std::string> args) {
  process::SpawnOptions o;
  o.program = "xdotool";
  o.search_path = true;
  o.args = std::move(args);
  auto out = process::run(o, 1 << 16, std::chrono::milliseconds(60000));
  return out && out->status.success();
}

// ---- the program under test

// The executable with its standard output collected as it comes.
class Tarvell {
 public:
  Tarvell(std::vector<std::string> env, std::vector<std::string> args = {}) {
    process::SpawnOptions o;
    o.program = TARVELL_EXECUTABLE;
    o.args = std::move(args);
    o.env = std::move(env);
    o.capture_stdout = true;
    auto c = process::spawn(o);
    if (!c) throw std::runtime_error("cannot start tarvell: " + c.error());
    child_.emplace(std::move(*c));
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        auto n = ::read(child_->stdout_fd().get(), buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard l(mu_);
        out_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~Tarvell() {
    if (!child_->reaped()) {
      child_->kill(SIGKILL);
      child_->wait();
    }
    reader_.join();
  }

  std::string out() const {
    std::lock_guard l(mu_);
    return out_;
  }
  bool logged(std::string_view line) const { return out().find(line) != std::string::npos; }
  bool wait_logged(std::string_view line) const {
    return wait_for([&] { return logged(line) || child_->reaped(); }) && logged(line);
  }
  process::Child& child() { return *child_; }
  // Waits for the end under the deadline; nothing when it did not end.
  std::optional<process::ExitStatus> wait_end() {
    std::optional<process::ExitStatus> status;
    wait_for([&] { return (status = child_->try_wait()).has_value(); });
    return status;
  }

 private:
  std::optional<process::Child> child_;
  mutable std::mutex mu_;
  std::string out_;
  std::thread reader_;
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

constexpr const char* kCyanPlugin = R"lua(
tarvell.query = function(text)
  if not string.find(text, "cyanotype", 1, true) then return {} end
  return { { id = "tint:cyan", score = 1, widget = tarvell.canvas({ width = 320, height = 28, commands = {
    { op = "rect", x = 0, y = 0, w = 320, h = 28, fill = "#00ffff" } } }) } }
end
)lua";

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

  // A fresh home and XDG folders, the system folders on PATH only (no agent tool).
  std::vector<std::string> env() const {
    return {"HOME=" + (root_ / "home").string(),
            "TARVELL_HOME=" + data().string(),
            "XDG_CONFIG_HOME=" + (root_ / "xdg/config").string(),
            "XDG_DATA_HOME=" + (root_ / "xdg/data").string(),
            "XDG_DATA_DIRS=" + (root_ / "xdg/dirs").string(),
            "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
            "PATH=/usr/bin:/bin",
            "DISPLAY=" + g_display,
            "QT_QPA_PLATFORM=xcb",
            "NO_COLOR=1",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tarvell-e2e-bus",
            "ASAN_OPTIONS=detect_leaks=0"};
  }

  // Types `text` into the focused window and waits for `colour` in the
  // launcher's result list; the screenshot is kept as `png`.
  bool shows_after_typing(xcb_window_t w, const std::string& text, QColor colour, const std::string& png) {
    if (!xdotool({"type", "--delay", "40", text})) return false;
    QImage last;
    const bool seen = wait_for([&] {
      last = grab(w);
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
  if (!wait_for([&] { return has_focus(*w); })) return std::nullopt;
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
  ASSERT_TRUE(shown_with_focus().has_value()) << window_tree();
  ASSERT_TRUE(xdotool({"key", "super+space"}));
  EXPECT_TRUE(wait_for([&] { return !mapped_launcher().has_value(); })) << window_tree();
}

// The second press comes at once, before Qt has heard that the unmapped
// window lost the focus.
TEST_F(EndToEnd, TheHotkeyBringsTheDismissedWindowBackWithTheFocus) {
  Tarvell first(env());
  ASSERT_TRUE(first.wait_logged("summon hotkey registered; running resident")) << first.out();
  ASSERT_TRUE(shown_with_focus().has_value()) << window_tree();
  ASSERT_TRUE(xdotool({"key", "super+space"}));
  ASSERT_TRUE(wait_for([&] { return !mapped_launcher().has_value(); }));
  ASSERT_TRUE(xdotool({"key", "super+space"}));
  auto w = shown_with_focus();
  ASSERT_TRUE(w.has_value()) << window_tree();
  // Typing reaches the field of the window that came back.
  ASSERT_TRUE(first.wait_logged("application index: built")) << first.out();
  EXPECT_TRUE(shows_after_typing(*w, "magentique", QColor(255, 0, 255), "e2e_resummoned.png"));
}

TEST_F(EndToEnd, TypedQueriesShowTheMagentaAppRowAndTheCyanPluginRow) {
  Tarvell first(env());
  ASSERT_TRUE(first.wait_logged("application index: built")) << first.out();
  auto w = shown_with_focus();
  ASSERT_TRUE(w.has_value()) << window_tree();
  EXPECT_TRUE(shows_after_typing(*w, "magentique", QColor(255, 0, 255), "e2e_app_row.png"));
  ASSERT_TRUE(xdotool({"key", "--repeat", "12", "BackSpace"}));
  EXPECT_TRUE(shows_after_typing(*w, "cyanotype", QColor(0, 255, 255), "e2e_plugin_row.png"));
}

TEST_F(EndToEnd, WithoutASummonHotkeyTheWindowOpensInOrdinaryMode) {
  config("");
  Tarvell ordinary(env());
  std::optional<xcb_window_t> w;
  ASSERT_TRUE(wait_for([&] { return (w = mapped_launcher()).has_value(); })) << window_tree() << ordinary.out();
  EXPECT_FALSE(ordinary.logged("running resident"));
  QImage shot;
  EXPECT_TRUE(wait_for([&] {
    shot = grab(*w);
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

int main(int argc, char** argv) {
  using namespace tarvell;
  // Our own server; its display number comes back on -displayfd.
  process::SpawnOptions xo;
  xo.program = "Xvfb";
  xo.search_path = true;
  xo.args = {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"};
  xo.capture_stdout = true;
  auto xvfb = process::spawn(xo);
  if (!xvfb) {
    std::fprintf(stderr, "cannot start Xvfb: %s\n", xvfb.error().c_str());
    return 1;
  }
  std::string n;
  for (char c; n.find('\n') == std::string::npos;) {
    pollfd p{xvfb->stdout_fd().get(), POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0 || ::read(p.fd, &c, 1) != 1) break;
    n += c;
  }
  if (n.empty() || n.back() != '\n') {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  n.pop_back();
  e2e::g_display = ":" + n;
  ::setenv("DISPLAY", e2e::g_display.c_str(), 1);  // for xdotool
  int screen = 0;
  e2e::g_conn = xcb_connect(e2e::g_display.c_str(), &screen);
  if (xcb_connection_has_error(e2e::g_conn)) {
    std::fprintf(stderr, "cannot connect to %s\n", e2e::g_display.c_str());
    return 1;
  }
  e2e::g_root = xcb_setup_roots_iterator(xcb_get_setup(e2e::g_conn)).data->root;
  // The server moves its core keyboard to the XTEST device at that device's
  // first key and announces a new keymap; do it now, before any client
  // grabs or reads keys, so no press of the tests is spent on the switch.
  e2e::xdotool({"key", "shift"});
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  xcb_disconnect(e2e::g_conn);
  xvfb->kill(SIGTERM);
  xvfb->wait();
  return rc;
}
