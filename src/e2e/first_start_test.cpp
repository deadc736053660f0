// The first start of a new user, again and again: the real executable with a
// fresh data directory (so an empty icon cache) over about fifty desktop
// entries whose icons start-up must draw (names in the hicolor and Adwaita
// themes of this machine, an XPM and a PNG by absolute path, a name found
// nowhere). Every start must come up, draw the icons, answer typing in its
// window and quit in order; none may crash or have Qt's main thread taken
// by another thread.
#include <QColor>
#include <QImage>
#include <fmt/format.h>

#include "indexing/testing/icns.h"
#include "src/e2e/e2e_support.h"

namespace tarvell::e2e {
namespace {

// Names this machine's icon themes have (the setup step installs
// hicolor-icon-theme and adwaita-icon-theme): drawn from PNG and SVG files.
constexpr const char* kThemeIcons[] = {
    "gvim", "openjdk-17",  // hicolor
    "accessories-calculator", "accessories-text-editor", "accessories-dictionary", "accessories-character-map",
    "applications-games", "applications-graphics", "applications-internet", "applications-office",
    "applications-science", "applications-system", "applications-utilities", "applications-development",
    "dialog-error", "dialog-information", "dialog-warning", "dialog-question", "document-new", "document-open",
    "document-print", "address-book-new", "audio-card", "battery", "camera-photo", "folder-symbolic",
    "help-contents-symbolic", "computer-symbolic", "printer-symbolic", "scanner-symbolic", "phone-symbolic",
    "modem-symbolic", "bluetooth-symbolic", "camera-video-symbolic", "drive-harddisk-symbolic",
    "drive-optical-symbolic", "input-keyboard-symbolic", "input-mouse-symbolic", "input-gaming-symbolic",
    "media-floppy-symbolic", "network-wired-symbolic", "network-wireless-symbolic", "tablet-symbolic",
    "audio-headphones-symbolic", "media-optical-symbolic", "multimedia-player-symbolic"};

const QColor kMagenta(255, 0, 255);

std::string cyan_xpm() {
  std::string s = "/* XPM */\nstatic char * cyan_xpm[] = {\n\"16 16 1 1\",\n\"  c #00FFFF\",\n";
  for (int i = 0; i < 16; ++i) s += std::string("\"") + std::string(16, ' ') + (i < 15 ? "\",\n" : "\"};\n");
  return s;
}

std::string entry(std::string_view name, std::string_view icon) {
  return fmt::format("[Desktop Entry]\nType=Application\nName={}\nExec=/bin/true\nIcon={}\n", name, icon);
}

// The fixture folder of desktop entries; the count of them whose icon exists.
int write_entries(const fs::path& dir, const fs::path& images) {
  int drawable = 0;
  int n = 0;
  for (const char* icon : kThemeIcons) {
    write(dir / fmt::format("fixture-{:02}.desktop", ++n), entry(fmt::format("Fixture {:02} {}", n, icon), icon));
    ++drawable;
  }
  write(images / "quokka.png", indexing::testing::png_bytes(96, 96, kMagenta));
  write(images / "cyan.xpm", cyan_xpm());
  write(dir / "quokka.desktop", entry("Quokka Viewer", (images / "quokka.png").string()));
  write(dir / "pixmap.desktop", entry("Pixmap Painter", (images / "cyan.xpm").string()));
  write(dir / "nowhere.desktop", entry("Nowhere Tool", "tarvell-an-icon-found-nowhere"));
  return drawable + 2;
}

int cached_icons(const fs::path& data) {
  int n = 0;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(data / "cache/icons", ec)) n += f.path().extension() == ".png";
  return n;
}

// Pixels that differ between two shots of the query row (the top 64 px).
int changed_in_query_row(const QImage& before, const QImage& after) {
  if (before.size() != after.size()) return before.width() * 64;
  int n = 0;
  for (int y = 0; y < std::min(64, before.height()); ++y)
    for (int x = 0; x < before.width(); ++x) n += before.pixel(x, y) != after.pixel(x, y);
  return n;
}

class FirstStart : public ::testing::Test {
 protected:
  void SetUp() override {
    drawable_ = write_entries(root_.path() / "entries", root_.path() / "images");
    fs::create_directories(root_.path() / "files");
  }

  // One start with its own fresh data directory: it comes up with at least
  // `icons` icons drawn, shows what is typed and the Quokka row with its
  // magenta icon, and quits in order on SIGTERM.
  void start_once(const std::string& name, bool default_folders, int icons) {
    SCOPED_TRACE(name);
    const fs::path user = root_.path() / name;
    const fs::path data = user / "data";
    std::string config = "[hotkey]\nsummon = \"cmd+space\"\n[index]\npaths = [\"" + (root_.path() / "files").string() + "\"]\n";
    if (!default_folders) config += "app_paths = [\"" + (root_.path() / "entries").string() + "\"]\n";
    write(data / "config.toml", config + "[updates]\ncheck = false\n");
    // The default folders include the user's own: the fixture entries go there.
    auto env = fresh_user_env(user, data, "/usr/share", g_x->display());
    if (default_folders) fs::copy(root_.path() / "entries", user / "xdg/data/applications", fs::copy_options::recursive);
    Tarvell t(std::move(env));

    ASSERT_TRUE(t.wait_logged("application index: built")) << t.out();
    EXPECT_GE(cached_icons(data), icons) << t.out();
    auto w = shown_with_focus();
    ASSERT_TRUE(w.has_value()) << g_x->window_tree() << t.out();
    // Painted, not the black of a fresh window, before typing.
    QImage before;
    ASSERT_TRUE(wait_for([&] {
      before = g_x->grab(*w);
      return !before.isNull() && count_colour(before, QColor(0, 0, 0), 0) < before.width() * before.height() / 2;
    }));
    ASSERT_TRUE(xdotool({"type", "--delay", "30", "quokka"}));
    QImage after;
    const bool row = wait_for([&] {
      after = g_x->grab(*w);
      return count_colour(after, kMagenta) >= 200;
    });
    save_png(after, "first_start_" + name + ".png");
    EXPECT_TRUE(row) << t.out();
    EXPECT_GE(changed_in_query_row(before, after), 40);  // the typed text

    t.child().kill(SIGTERM);
    auto status = t.wait_end();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << t.out();
    EXPECT_TRUE(t.logged("tarvell stopped")) << t.out();
    EXPECT_FALSE(t.logged("not created in the main() thread")) << t.out();
    EXPECT_FALSE(t.logged("panic")) << t.out();
  }

  TempRoot root_;
  int drawable_ = 0;
};

TEST_F(FirstStart, TwentyFreshStartsDrawTheirIconsAndAnswerTyping) {
  for (int i = 1; i <= 20; ++i) start_once(fmt::format("start-{:02}", i), false, drawable_);
}

// The folders of a new user's desktop, not replaced: the system's entries
// (/usr/share/applications) and the user's own, where the fixture lies.
TEST_F(FirstStart, AFreshStartOverTheDefaultApplicationFolders) { start_once("default-folders", true, drawable_); }

}  // namespace
}  // namespace tarvell::e2e

int main(int argc, char** argv) { return tarvell::e2e::run_under_xvfb(argc, argv); }
