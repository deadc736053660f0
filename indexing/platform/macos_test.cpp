/*
 * Tests the application scan from bundle folders to cached PNG icons, then the default roots and
 * the asynchronous scanner port. The fixture copies sample bundles into a temporary tree and
 * points the settings at them, so a test can delete or replace icons freely. Most icon tests swap
 * the converter for a shell script that logs its arguments, and the log then shows whether and how
 * it was run. The last tests change environment variables of the whole process and rely on guards
 * to put them back.
 */
#include "indexing/platform/macos.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QImage>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/desktop_entry.h"
#include "base/log.h"
#include "indexing/platform/defaults.h"
#include "indexing/testing/env_guard.h"
#include "indexing/testing/icns.h"
#include "indexing/testing/temp_tree.h"

namespace tarvell::indexing::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

const fs::path kData = TARVELL_INDEXING_TESTDATA;

// A file that cannot be opened gives an empty list, which is how a converter that never ran shows
// up as no calls.
std::vector<std::string> lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class ScannerTest : public ::testing::Test {
 protected:
  // Runs before each test, so every one starts with fresh copies of the bundles, an empty cache
  // and the real conversion tool rather than a script.
  void SetUp() override {
    t.dir("apps");
    t.dir("cache");
    fs::copy(kData / "bundles", t.path("apps"), fs::copy_options::recursive);
    settings.roots = {t.path("apps")};
    settings.icon_cache = t.path("cache");
    settings.converter = TARVELL_SIPS_TOOL;
  }

  // A converter that records its arguments, then runs `then`.
  fs::path fake_converter(std::string_view then) {
    // Each argument goes on a line of its own, and the log is appended to, so repeated runs add
    // up. One conversion passes eight arguments and so adds eight lines.
    auto p = t.file("bin/converter",
                    "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + t.path("calls.log").string() + "'\n" + std::string(then) + "\n");
    ::chmod(p.c_str(), 0755);
    return p;
  }
  std::vector<std::string> calls() { return lines(t.path("calls.log")); }

  // Points into the given vector, so the result is good only while that vector lives unchanged;
  // null when no application has the name.
  const domain::Application* find(const std::vector<domain::Application>& apps, std::string_view name) {
    auto it = std::find_if(apps.begin(), apps.end(), [&](const auto& a) { return a.display_name == name; });
    return it == apps.end() ? nullptr : &*it;
  }

  // A conversion writes to a temporary name beside its target, so whatever is found here was not
  // cleaned up.
  std::vector<fs::path> leftover_tmp() {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(t.path("cache")))
      if (e.path().extension() == ".tmp") out.push_back(e.path());
    return out;
  }

  TempTree t;
  ScannerSettings settings;
};

TEST_F(ScannerTest, FixtureBundlesGetCachedPngIcons) {
  auto apps = scan_applications(settings);
  ASSERT_EQ(apps.size(), 2u);
  const auto* x = find(apps, "Xml App");
  const auto* b = find(apps, "Binary App");
  ASSERT_TRUE(x && b);
  EXPECT_EQ(x->path, t.path("apps/XmlApp.app"));
  // The id comes from the bundle's path alone, which lets tests work out the cached icon's name
  // without scanning first.
  EXPECT_EQ(x->id, domain::AppId::from_path(t.path("apps/XmlApp.app")));
  EXPECT_EQ(x->bundle_id, "com.example.xml");
  EXPECT_EQ(x->version, "1.2.3");
  EXPECT_EQ(b->version, "42");
  for (const auto* app : {x, b}) {
    ASSERT_TRUE(app->icon_path);
    EXPECT_EQ(*app->icon_path, t.path("cache") / (app->id.to_string() + ".png"));
    QImage img(QString::fromStdString(app->icon_path->string()));
    ASSERT_FALSE(img.isNull());
    // The 256 px entry is the largest; it is scaled down to 128.
    EXPECT_EQ(img.width(), 128);
    EXPECT_EQ(img.height(), 128);
    // The centre pixel shows that real image data came through, not just a picture of the right
    // size.
    EXPECT_EQ(QColor(img.pixel(64, 64)), QColor(0, 128, 255));
  }
  EXPECT_TRUE(leftover_tmp().empty());
}

TEST_F(ScannerTest, ConverterGetsTheExactArgumentsAndAUniqueTemporaryName) {
  settings.converter = fake_converter("exit 1");
  // Leaves a single bundle, so the log holds the calls for one icon only.
  fs::remove_all(t.path("apps/BinApp.app"));
  scan_applications(settings);
  // The failed first run left nothing in the cache, so this scan has to convert again.
  scan_applications(settings);
  auto c = calls();
  // Two scans of one bundle at eight arguments each: entries 0 to 7 are the first call, 8 to 15
  // the second.
  ASSERT_EQ(c.size(), 16u);
  const auto icon = t.path("apps/XmlApp.app/Contents/Resources/AppIcon.icns").string();
  const auto target = (t.path("cache") / (domain::AppId::from_path(t.path("apps/XmlApp.app")).to_string() + ".png")).string();
  EXPECT_EQ(std::vector<std::string>(c.begin(), c.begin() + 7),
            (std::vector<std::string>{"-s", "format", "png", "-Z", "128", icon, "--out"}));
  // The temporary name is the target, the process id, a part that varies and ".tmp". Entries 7 and
  // 15 are the output paths of the two calls.
  const std::string prefix = target + "." + std::to_string(::getpid()) + ".";
  EXPECT_EQ(c[7].rfind(prefix, 0), 0u) << c[7];
  EXPECT_EQ(c[7].substr(c[7].size() - 4), ".tmp");
  EXPECT_NE(c[7], c[15]);  // a second conversion never reuses the name
}

// The loop in the script leaves its last argument, the output path, in `last`, so a partial file
// really exists when the converter fails. It must be gone afterwards, and the bundles must still
// be listed.
TEST_F(ScannerTest, FailedConversionLeavesNoIconAndNoTemporaryFile) {
  // Writes the temporary file, then fails.
  settings.converter = fake_converter("for last; do :; done; echo partial > \"$last\"; exit 3");
  auto apps = scan_applications(settings);
  ASSERT_EQ(apps.size(), 2u);
  for (const auto& a : apps) EXPECT_EQ(a.icon_path, std::nullopt) << a.display_name;
  // One scan of two bundles at eight lines each, so a failure on the first does not stop the
  // second.
  EXPECT_EQ(calls().size(), 16u);
  EXPECT_TRUE(leftover_tmp().empty());
  EXPECT_TRUE(fs::is_empty(t.path("cache")));
}

// exec replaces the shell with sleep, so the process that gets killed is the one that hangs and no
// child is left running.
TEST_F(ScannerTest, HungConverterIsKilledAndGivesNoIcon) {
  settings.converter = fake_converter("for last; do :; done; echo partial > \"$last\"; exec sleep 600");
  // Far below the 600 seconds of sleep, so the test ends quickly only if the limit is enforced.
  settings.convert_timeout = std::chrono::milliseconds(300);
  fs::remove_all(t.path("apps/BinApp.app"));
  auto apps = scan_applications(settings);
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].icon_path, std::nullopt);
  EXPECT_TRUE(leftover_tmp().empty());
}

TEST_F(ScannerTest, CachedPngIsReusedWithoutConverting) {
  settings.converter = fake_converter("exit 0");
  const auto id = domain::AppId::from_path(t.path("apps/XmlApp.app"));
  // The content is not a PNG, so a hit depends on the file being there and not on decoding it.
  t.file("cache/" + id.to_string() + ".png", "old");
  // With the source icon gone, only the cached file can supply a path for this bundle.
  fs::remove(t.path("apps/XmlApp.app/Contents/Resources/AppIcon.icns"));
  fs::remove(t.path("apps/BinApp.app/Contents/Resources/Icon.icns"));
  auto apps = scan_applications(settings);
  EXPECT_EQ(find(apps, "Xml App")->icon_path, t.path("cache") / (id.to_string() + ".png"));
  // No cached PNG and no icon file: no icon and no run.
  EXPECT_EQ(find(apps, "Binary App")->icon_path, std::nullopt);
  EXPECT_TRUE(calls().empty());
}

TEST_F(ScannerTest, ConverterRunsOnlyOnRegularFiles) {
  settings.converter = fake_converter("exit 0");
  auto icon = t.path("apps/XmlApp.app/Contents/Resources/AppIcon.icns");
  fs::remove(icon);
  // A converter opening this FIFO could wait forever for a writer. The other bundle gets a
  // directory in place of its icon, and neither may reach the converter.
  ASSERT_EQ(::mkfifo(icon.c_str(), 0644), 0);
  auto bin_icon = t.path("apps/BinApp.app/Contents/Resources/Icon.icns");
  fs::remove(bin_icon);
  fs::create_directory(bin_icon);
  auto apps = scan_applications(settings);
  for (const auto& a : apps) EXPECT_EQ(a.icon_path, std::nullopt);
  EXPECT_TRUE(calls().empty());
}

TEST_F(ScannerTest, WithoutIconCacheTheBundleIconIsUsedAsIs) {
  settings.icon_cache.reset();
  settings.converter = fake_converter("exit 0");
  // The path is still expected below, so without a cache it is passed on without checking that the
  // file exists.
  fs::remove(t.path("apps/BinApp.app/Contents/Resources/Icon.icns"));
  auto apps = scan_applications(settings);
  EXPECT_EQ(find(apps, "Xml App")->icon_path, t.path("apps/XmlApp.app/Contents/Resources/AppIcon.icns"));
  EXPECT_EQ(find(apps, "Binary App")->icon_path, t.path("apps/BinApp.app/Contents/Resources/Icon.icns"));
  EXPECT_TRUE(calls().empty());
}

TEST_F(ScannerTest, IconMadeHereIsScaledKeepingItsShape) {
  t.file("apps/Wide.app/Contents/Info.plist",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIconFile</key><string>w</string>"
         "<key>CFBundleIdentifier</key><string>x.wide</string></dict></plist>");
  // The image is 300 by 150, so fitting the longer side to 128 gives a height of 150 * 128 / 300 =
  // 64. The junk entry beside it must not spoil the conversion.
  t.file("apps/Wide.app/Contents/Resources/w.icns",
         testing::icns({{"ic07", testing::png_bytes(300, 150, Qt::red)}, {"TOC ", "junk"}}));
  auto apps = scan_applications(settings);
  const auto* w = find(apps, "Wide");
  ASSERT_TRUE(w && w->icon_path);
  QImage img(QString::fromStdString(w->icon_path->string()));
  EXPECT_EQ(img.width(), 128);
  EXPECT_EQ(img.height(), 64);
}

TEST_F(ScannerTest, BundlesWithoutPlistAreSkippedWithADebugLog) {
  t.dir("apps/Foo.app");
  // Deep.app lies five levels below the root and is found; TooDeep.app lies one level further down
  // and is not.
  t.dir("apps/a/b/c/d/Deep.app/Contents");
  t.file("apps/a/b/c/d/Deep.app/Contents/Info.plist", "<?xml version=\"1.0\"?><plist><dict/></plist>");
  t.file("apps/a/b/c/d/e/TooDeep.app/Contents/Info.plist", "<?xml version=\"1.0\"?><plist><dict/></plist>");
  log::Capture cap;
  auto apps = scan_applications(settings);
  // The two fixtures and Deep.app. Foo.app has no plist, and it alone is logged as skipped.
  EXPECT_EQ(apps.size(), 3u);
  EXPECT_NE(find(apps, "Deep"), nullptr);
  EXPECT_EQ(find(apps, "TooDeep"), nullptr);
  auto skipped = cap.find("skipping bundle");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, log::Level::Debug);
  EXPECT_EQ(skipped[0].field("path")->value, t.path("apps/Foo.app").string());
  EXPECT_EQ(skipped[0].field("error")->value,
            "plist not found at " + t.path("apps/Foo.app/Contents/Info.plist").string());
}

TEST_F(ScannerTest, MissingRootsGiveNothingAndRootsAreNotMerged) {
  settings.roots = {t.path("nope"), t.path("also-nope")};
  EXPECT_TRUE(scan_applications(settings).empty());
  // The same root is given twice and its two bundles are listed each time, making four; the
  // missing root adds nothing and is no error.
  settings.roots = {t.path("apps"), t.path("missing"), t.path("apps")};
  settings.icon_cache.reset();
  EXPECT_EQ(scan_applications(settings).size(), 4u);
}

// Restores HOME when it goes out of scope. The old value is copied because a later setenv may
// invalidate the pointer from getenv, and an unset HOME is unset again rather than left empty.
class HomeGuard {
 public:
  HomeGuard() {
    if (const char* h = std::getenv("HOME")) old_ = h;
  }
  ~HomeGuard() {
    if (old_) ::setenv("HOME", old_->c_str(), 1); else ::unsetenv("HOME");
  }
 private:
  std::optional<std::string> old_;
};

TEST(DefaultRoots, AreTheXdgApplicationFolders) {
  HomeGuard guard;
  testing::EnvGuard env;
  ::setenv("HOME", "/home/someone", 1);
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("XDG_DATA_DIRS", std::nullopt);
  EXPECT_EQ(default_app_roots(), (std::vector<fs::path>{"/home/someone/.local/share/applications",
                                                        "/usr/local/share/applications", "/usr/share/applications"}));
  env.set("XDG_DATA_HOME", "/data/me");
  // The entry "relative" is not an absolute path and yields no root, while the order of the others
  // is kept.
  env.set("XDG_DATA_DIRS", "/opt/share:relative:/usr/share");
  EXPECT_EQ(default_app_roots(),
            (std::vector<fs::path>{"/data/me/applications", "/opt/share/applications", "/usr/share/applications"}));
  for (const auto& root : default_app_roots()) EXPECT_FALSE(root.string().starts_with("/System")) << root;
  EXPECT_EQ(default_index_paths(), (std::vector<std::string>{"~/Documents", "~/Desktop"}));
}

TEST(MacOsScanner, ThePortScansTheXdgApplicationsOnTheBlockingPool) {
  HomeGuard guard;
  TempTree t;
  ::setenv("HOME", t.root().c_str(), 1);
  testing::EnvGuard env;
  // This folder is never created, so the scan meets a missing root and the log check below has
  // something to catch.
  env.set("XDG_DATA_HOME", t.path("data").string());
  env.set("XDG_DATA_DIRS", t.path("no-data").string());
  fs::create_directories(t.path("data/applications"));
  std::ofstream(t.path("data/applications/home-app.desktop"))
      << "[Desktop Entry]\nType=Application\nName=Home App\nExec=home-app\n";
  async::Runtime rt(2);
  auto scanner = std::make_shared<MacOsScanner>(rt.blocking_pool());
  ASSERT_EQ(scanner->settings().roots.at(0), t.path("data/applications"));
  // Has to be in place before the scan runs, or its messages would be missed.
  log::Capture cap;
  auto apps = rt.block_on(scanner->scan());
  ASSERT_TRUE(apps) << apps.error().message();
  // Only the XDG folders are looked at, and nothing above debug level is
  // logged about folders this machine does not have.
  std::vector<std::string> names;
  for (const auto& a : *apps) names.push_back(a.display_name);
  EXPECT_EQ(names, (std::vector<std::string>{"Home App"}));
  // More verbose levels have higher numbers, so this demands that every message is less severe
  // than Info.
  for (const auto& e : cap.events()) EXPECT_GT(static_cast<int>(e.level), static_cast<int>(log::Level::Info)) << e.message;
}

}  // namespace
}  // namespace tarvell::indexing::platform
