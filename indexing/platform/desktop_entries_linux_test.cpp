/*
 * Runs the application scan over desktop entries and checks the records, log lines and cached
 * icons it leaves. The fixture lays out a temporary XDG tree and points the environment at it, so
 * most tests see only entries they know; one follows a record through the store and the search,
 * and the last scans the real folders of the machine. The icon checks need a QGuiApplication to
 * exist before the scan, because the renderer draws nothing without one.
 */
#include "indexing/platform/desktop_entries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QColor>
#include <QImage>
#include <algorithm>
#include <cstdlib>
#include <map>

#include "async/runtime.h"
#include "base/desktop_entry.h"
#include "base/log.h"
#include "indexing/service.h"
#include "persistence/pool.h"
#include "persistence/sqlite_app_repo.h"
#include "search/app_source.h"
#include "search/orchestrator.h"
#include "indexing/platform/defaults.h"
#include "indexing/testing/env_guard.h"
#include "indexing/testing/icns.h"
#include "indexing/testing/temp_tree.h"

namespace tarvell::indexing::platform {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempTree;

const fs::path kData = TARVELL_INDEXING_TESTDATA;

// The fixture tree copied into a temporary XDG layout: the user's data
// folder ("home") and one system data folder ("system") with an icon theme.
class DesktopScanTest : public ::testing::Test {
 protected:
  // The environment must be set before default_app_roots() is called, since the roots come from
  // the XDG variables. The desktop list lets only-gnome through and shuts not-gnome out, and the
  // German locale turns the name of files.desktop into "Dateien".
  void SetUp() override {
    fs::copy(kData / "desktop", t.root(), fs::copy_options::recursive);
    env.set("XDG_DATA_HOME", t.path("home").string());
    env.set("XDG_DATA_DIRS", t.path("system").string());
    env.set("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
    // LC_ALL outranks LC_MESSAGES, so a value inherited from the shell would undo the German
    // locale set next.
    env.set("LC_ALL", std::nullopt);
    env.set("LC_MESSAGES", "de_DE.UTF-8");
    env.set("HOME", t.path("user").string());
    settings.roots = default_app_roots();
    settings.icon_cache = t.dir("cache");
  }

  // Keys each record by its path relative to the temporary root, such as
  // "home/applications/org.example.Calc.desktop". A path listed twice fails here, because the map
  // would otherwise hide the second record.
  std::map<std::string, domain::Application> scan_by_file() {
    std::map<std::string, domain::Application> out;
    for (auto& a : scan_applications(settings)) {
      auto rel = a.path.lexically_relative(t.root()).string();
      EXPECT_TRUE(out.emplace(rel, a).second) << "listed twice: " << rel;
    }
    return out;
  }

  // The middle pixel tells which image was drawn: a picture that is not square is centred on a
  // transparent canvas, so its edges may be empty but its middle is not. An unreadable file gives
  // an invalid colour, which equals none of the wanted ones.
  static QColor centre(const fs::path& png) {
    QImage img(QString::fromStdString(png.string()));
    EXPECT_FALSE(img.isNull()) << png;
    EXPECT_LE(std::max(img.width(), img.height()), 128);
    return img.isNull() ? QColor() : QColor(img.pixel(img.width() / 2, img.height() / 2));
  }

  EnvGuard env;
  TempTree t;
  ScannerSettings settings;
};

TEST_F(DesktopScanTest, EntriesBecomeRecordsByTheDesktopRules) {
  // Files no reader may block on or take for an entry.
  const fs::path sys = t.path("system/applications");
  // Opening a FIFO for reading waits for a writer, and /dev/zero never ends, so a scan that opened
  // either without checking its kind would hang this test.
  ASSERT_EQ(::mkfifo((sys / "fifo.desktop").c_str(), 0644), 0);
  t.symlink("/dev/zero", "system/applications/device.desktop");
  t.file("system/applications/folder.desktop/.keep");
  // Larger than the icon size and not square: 256x200 is scaled to 128x100 and drawn 14 pixels
  // from the top, which still leaves pixel (64, 64) green.
  t.file("pictures/own.png", testing::png_bytes(256, 200, Qt::green));
  t.file("system/applications/icon-absolute.desktop",
         "[Desktop Entry]\nType=Application\nName=Absolute\nExec=x\nIcon=" + t.path("pictures/own.png").string() + "\n");
  // The Icon value names a folder that exists. locate_icon takes regular files only, so the entry
  // is listed without an icon.
  t.file("system/applications/icon-absolute-dir.desktop",
         "[Desktop Entry]\nType=Application\nName=Absolute Folder\nExec=x\nIcon=" + t.path("pictures").string() + "\n");

  // Must stand before the first scan, whose log lines are counted below.
  log::Capture cap;
  const auto apps = scan_by_file();

  enum class Icon { None, Red, Blue, Green };
  struct Case {
    std::string file;
    std::optional<std::string> name;  // none: not listed
    std::string id = {};
    Icon icon = Icon::None;
  };
  // A bad icon costs an entry its icon, not its place in the list: the climbing, slash and unknown
  // names all stay. The id is the path below the applications folder with "-" for "/", so
  // kde/konsole.desktop becomes "kde-konsole".
  const std::vector<Case> cases = {
      {"home/applications/org.example.Calc.desktop", "My Calculator", "org.example.Calc", Icon::Red},
      {"system/applications/org.example.Calc.desktop", std::nullopt},  // hidden by the user's copy
      {"home/applications/gone.desktop", std::nullopt},
      {"system/applications/gone.desktop", std::nullopt},  // deleted by the user's Hidden copy
      {"system/applications/kde/konsole.desktop", "Konsole", "kde-konsole"},
      {"system/applications/files.desktop", "Dateien", "files"},
      {"system/applications/nodisplay.desktop", std::nullopt},
      {"system/applications/only-kde.desktop", std::nullopt},
      {"system/applications/only-gnome.desktop", "Only GNOME", "only-gnome"},
      {"system/applications/not-gnome.desktop", std::nullopt},
      {"system/applications/tryexec-missing.desktop", std::nullopt},
      {"system/applications/tryexec-present.desktop", "Present TryExec", "tryexec-present"},
      {"system/applications/link.desktop", std::nullopt},
      {"system/applications/latin1.desktop", std::nullopt},
      {"system/applications/no-name.desktop", std::nullopt},
      {"system/applications/no-group.desktop", std::nullopt},
      {"system/applications/notes.txt", std::nullopt},
      {"system/applications/fifo.desktop", std::nullopt},
      {"system/applications/device.desktop", std::nullopt},
      {"system/applications/folder.desktop", std::nullopt},
      {"system/applications/icon-theme.desktop", "Themed", "icon-theme", Icon::Blue},
      {"system/applications/icon-absolute.desktop", "Absolute", "icon-absolute", Icon::Green},
      {"system/applications/icon-absolute-dir.desktop", "Absolute Folder", "icon-absolute-dir"},
      {"system/applications/icon-climbs.desktop", "Climbs", "icon-climbs"},
      {"system/applications/icon-slash.desktop", "Slash", "icon-slash"},
      {"system/applications/icon-unknown.desktop", "Unknown Icon", "icon-unknown"},
  };
  std::size_t listed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto it = apps.find(c.file);
    // Has to be an ASSERT: after a mismatch the iterator below could be the end of the map.
    ASSERT_EQ(it != apps.end(), c.name.has_value());
    if (!c.name) continue;
    ++listed;
    const auto& a = it->second;
    EXPECT_EQ(a.display_name, *c.name);
    EXPECT_EQ(a.bundle_id, c.id);
    EXPECT_FALSE(a.version);
    EXPECT_EQ(a.id, domain::AppId::from_path(t.path(c.file)));
    if (c.icon == Icon::None) {
      EXPECT_FALSE(a.icon_path);
      continue;
    }
    ASSERT_TRUE(a.icon_path);
    // Holds for the absolute icon too: with a cache set, the record names the drawn copy and not
    // pictures/own.png.
    EXPECT_EQ(*a.icon_path, t.path("cache") / (a.id.to_string() + ".png"));
    const QColor want = c.icon == Icon::Red ? QColor(Qt::red) : c.icon == Icon::Blue ? QColor(Qt::blue) : QColor(Qt::green);
    EXPECT_EQ(centre(*a.icon_path), want);
  }
  // Each listed row was found under its own key, so equal counts leave no room for an extra
  // record.
  EXPECT_EQ(listed, apps.size()) << "a record the table does not expect";

  // The broken files were passed over with a debug line each.
  std::size_t reported = 0;
  // Entries kept out of the menu log the same message, so only the five broken files are counted.
  // This has to come before the rescan, which would log them again.
  for (const auto& e : cap.find("skipping desktop entry")) {
    EXPECT_EQ(e.level, log::Level::Debug);
    for (const char* f : {"fifo", "device", "latin1", "no-group", "no-name"})
      if (const auto* path = e.field("path"); path && path->value.ends_with(std::string("/") + f + ".desktop")) ++reported;
  }
  EXPECT_EQ(reported, 5u);
  // Those that cannot be read are also told, once each, at the default level;
  // a rescan (the watcher's) says nothing more while they stay so.
  (void)scan_by_file();
  struct Told {
    const char* file;
    const char* reason;
  };
  // no-name is missing here on purpose: it gets the debug line but no warning. The reasons carry
  // no path, because the scan strips the leading "<path>: " from the reader's text.
  const Told told[] = {
      {"fifo", "not a regular file"},
      {"device", "not a regular file"},
      {"latin1", "not valid UTF-8"},
      {"no-group", "no [Desktop Entry] group"},
  };
  const auto warnings = cap.find("desktop entry could not be read");
  // Counted over both scans, so four warnings also show that the rescan added none.
  EXPECT_EQ(warnings.size(), std::size(told));
  for (const auto& w : told) {
    SCOPED_TRACE(w.file);
    const std::string path = t.path(std::string("system/applications/") + w.file + ".desktop").string();
    auto n = std::ranges::count_if(warnings, [&](const log::Event& e) {
      return e.level == log::Level::Warn && e.field("path")->value == path && e.field("reason")->value == w.reason;
    });
    EXPECT_EQ(n, 1);
  }
  // Nothing but the cached icons was written there.
  std::size_t cached = 0;
  for (const auto& f : fs::directory_iterator(t.path("cache"))) cached += f.path().extension() == ".png";
  // One each for the Red, Blue and Green rows; the second scan reused them.
  EXPECT_EQ(cached, 3u);
}

TEST_F(DesktopScanTest, CachedIconsAreReusedAndWithoutACacheTheImageFileIsTheIcon) {
  const auto first = scan_by_file();
  const fs::path themed = "system/applications/icon-theme.desktop";
  // Without this, two missing icons would compare equal below and the test would prove nothing.
  ASSERT_TRUE(first.at(themed).icon_path);
  // A cached icon stands even when the theme no longer has the image.
  fs::remove(t.path("system/icons/hicolor/scalable/apps/tarvell-themed.svg"));
  EXPECT_EQ(scan_by_file().at(themed).icon_path, first.at(themed).icon_path);

  // With no cache the icon is looked up in the theme on every scan. The themed entry therefore
  // loses its icon, as its SVG was removed above, while the calculator gets the path of the
  // theme's own SVG.
  settings.icon_cache.reset();
  const auto uncached = scan_by_file();
  EXPECT_FALSE(uncached.at(themed).icon_path);
  EXPECT_EQ(uncached.at("home/applications/org.example.Calc.desktop").icon_path,
            t.path("system/icons/hicolor/scalable/apps/tarvell-calc.svg"));
}

TEST_F(DesktopScanTest, ConfiguredFoldersAreScannedForBundlesAndEntries) {
  fs::copy(kData / "bundles", t.dir("mine"), fs::copy_options::recursive);
  t.file("mine/tools/editor.desktop", "[Desktop Entry]\nType=Application\nName=Editor\nExec=ed\n");
  // Replaces the XDG roots, so none of the fixture's own desktop entries can appear among the
  // names.
  settings.roots = {t.path("mine")};
  settings.icon_cache.reset();
  std::vector<std::string> names;
  // Name and id are joined into one string, with "-" for a missing id, so that a single sort fixes
  // the order whatever order the scan used.
  for (const auto& a : scan_applications(settings)) names.push_back(a.display_name + " " + a.bundle_id.value_or("-"));
  std::sort(names.begin(), names.end());
  // Guards the indexing below. The record that sorts first is only counted, not compared.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[1], "Editor tools-editor");
  EXPECT_EQ(names[2], "Xml App com.example.xml");
}

// The whole path a user meets: a real reindex into the SQLite store, the
// application cache, and the apps source answering a query.
TEST_F(DesktopScanTest, TheAppsSourceFindsAnEntryAsItFindsABundleOfTheSameName) {
  // The user's copy has the same id and would hide the system entry; its name, "My Calculator",
  // would not begin with "calc" either.
  fs::remove(t.path("home/applications/org.example.Calc.desktop"));  // the system "Calculator" stands
  // Shares both name and bundle id with the desktop entry, so the two rows expected below show
  // that neither record replaces the other.
  t.file("bundles/Calculator.app/Contents/Info.plist",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleName</key><string>Calculator</string>"
         "<key>CFBundleIdentifier</key><string>org.example.Calc</string></dict></plist>\n");
  // Declared before the store, the scanner and the service that use its pool, so it is destroyed
  // after them.
  async::Runtime rt(2);
  auto db = persistence::Db::open(t.path("tarvell.db"));
  ASSERT_TRUE(db.has_value()) << db.error().message;
  auto scanner = std::make_shared<MacOsScanner>(rt.blocking_pool());
  std::vector<fs::path> roots = {t.path("bundles")};
  for (const auto& d : desktop::application_dirs()) roots.push_back(d);
  scanner->set_roots(roots);
  scanner->set_icon_cache(t.path("cache"));
  auto repo = std::make_shared<persistence::SqliteApplicationRepository>(*db, rt.blocking_pool());
  IndexingService service(scanner, repo);
  // Waits for the reindex to finish, so the store is filled before the search reads it.
  auto counts = rt.block_on(service.reindex());
  ASSERT_TRUE(counts) << counts.error().message();
  // The first test lists eleven entries, two of which it writes itself; the other nine are in the
  // fixture, with the system calculator now in place of the user's.
  EXPECT_EQ(counts->upserted, 10u);  // the bundle and the nine shown entries

  auto cache = std::make_shared<search::AppCache>(repo);
  search::SearchOrchestrator orchestrator({std::make_shared<search::ApplicationResultSource>(cache)},
                                          rt.context().get_executor());
  auto receiver = orchestrator.query_filtered(domain::SearchQuery::create("calc"), std::nullopt).second;
  // Each batch replaces the rows of the one before, so the last one received is what gets checked.
  // The loop ends when the receiver has no more to give.
  std::vector<domain::RankedResult> rows;
  while (auto batch = receiver.recv_blocking()) rows = batch->results;
  ASSERT_EQ(rows.size(), 2u);
  std::map<std::string, float> score_by_path;
  for (const auto& r : rows) {
    const auto& a = std::get<domain::Application>(r.item);
    EXPECT_EQ(a.display_name, "Calculator");
    score_by_path[a.path.string()] = r.score;
  }
  const float entry = score_by_path.at(t.path("system/applications/org.example.Calc.desktop").string());
  const float bundle = score_by_path.at(t.path("bundles/Calculator.app").string());
  // Exact equality is meant: the same name and query must score the same whether the record is a
  // bundle or an entry.
  EXPECT_EQ(entry, bundle);
  EXPECT_GE(entry, 0.70f);  // the prefix band
  EXPECT_LT(entry, 0.88f);
}

// This machine's own entries, installed by its Debian packages, through the
// default roots and the desktop's real icon themes.
TEST(DesktopScanOfThisMachine, FindsTheInstalledEntries) {
  // Collected by a plain walk, apart from the scanner, to have something to compare its records
  // with. A folder that is missing or fails part way ends its own walk and leaves the others to go
  // on.
  std::vector<fs::path> installed;
  for (const auto& dir : desktop::application_dirs()) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".desktop" && it->is_regular_file()) installed.push_back(it->path());
  }
  if (installed.empty()) GTEST_SKIP() << "no desktop entries in this machine's XDG application folders";
  // The drawn icons stay in the working folder, to be looked at.
  const fs::path cache = fs::current_path() / "desktop-icons-of-this-machine";
  // An existing PNG is reused and not drawn again, so icons of an earlier run have to go first.
  fs::remove_all(cache);
  fs::create_directories(cache);
  ScannerSettings settings;
  settings.roots = default_app_roots();
  settings.icon_cache = cache;
  const auto apps = scan_applications(settings);
  std::size_t found = 0;
  for (const auto& a : apps) {
    if (std::find(installed.begin(), installed.end(), a.path) == installed.end()) continue;
    SCOPED_TRACE(a.path.string());
    ++found;
    EXPECT_FALSE(a.display_name.empty());
    ASSERT_TRUE(a.bundle_id);
    // Only the end is compared, because an entry in a subfolder carries the folder in its id:
    // "kde-konsole" for konsole.desktop.
    EXPECT_TRUE(a.bundle_id->ends_with(a.path.stem().string())) << *a.bundle_id;
    // An icon is optional here, as the installed themes may lack one; only those that were drawn
    // are checked.
    if (a.icon_path) {
      QImage img(QString::fromStdString(a.icon_path->string()));
      EXPECT_FALSE(img.isNull());
      EXPECT_LE(std::max(img.width(), img.height()), 128);
    }
  }
  // One match is enough, since entries hidden from the menus are installed but rightly not listed.
  EXPECT_GT(found, 0u) << installed.size() << " entries installed, none listed (all hidden from menus?)";
}

}  // namespace
}  // namespace tarvell::indexing::platform
