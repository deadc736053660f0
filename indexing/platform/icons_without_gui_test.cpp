// The icon renderer in a program that never makes a QGuiApplication (as the
// launcher's start-up was before its UI existed): it draws nothing, finds
// files all the same, and a scan gives its entries no icon instead of
// crashing. This program must never make an application.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <filesystem>

#include "indexing/platform/desktop_entries.h"
#include "indexing/platform/system_icons.h"
#include "indexing/testing/env_guard.h"
#include "indexing/testing/icns.h"
#include "indexing/testing/temp_tree.h"

namespace tarvell::indexing::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

TEST(IconsWithoutAnApplication, NothingIsDrawnAndFilesAreStillFound) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  TempTree t;
  t.file("share/icons/hicolor/index.theme",
         "[Icon Theme]\nName=Hicolor\nDirectories=scalable/places,48x48/apps\n\n"
         "[scalable/places]\nSize=64\nType=Scalable\n\n[48x48/apps]\nSize=48\nType=Fixed\n");
  const fs::path svg = t.file("share/icons/hicolor/scalable/places/folder.svg",
                              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\">"
                              "<rect width=\"64\" height=\"64\" fill=\"#00ff00\"/></svg>");
  const fs::path png = t.file("share/icons/hicolor/48x48/apps/pencil.png", testing::png_bytes(48, 48, Qt::red));
  auto renderer = make_desktop_icon_renderer({t.path("share")}, "hicolor");

  struct Row {
    const char* name;
    fs::path file;
  };
  const Row rows[] = {{"an SVG", svg}, {"a PNG", png}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(renderer->render_file_png(row.file, 128).has_value());
  }
  EXPECT_FALSE(renderer->render_png(t.dir("docs"), 128).has_value());  // a folder's icon is the SVG
  EXPECT_EQ(renderer->locate_icon("folder", 128), svg);
  EXPECT_EQ(renderer->locate_icon(png.string(), 128), png);
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
}

TEST(IconsWithoutAnApplication, AScanGivesNoIconAndCachesNothing) {
  TempTree t;
  fs::copy(fs::path(TARVELL_INDEXING_TESTDATA) / "desktop", t.root(), fs::copy_options::recursive);
  testing::EnvGuard env;
  env.set("XDG_DATA_DIRS", t.path("system").string());
  ScannerSettings settings;
  settings.roots = {t.path("system/applications")};
  settings.icon_cache = t.dir("cache");
  std::vector<domain::Application> apps;
  scan_desktop_entries(settings, apps);
  const auto themed = std::ranges::find_if(apps, [](const auto& a) { return a.path.filename() == "icon-theme.desktop"; });
  ASSERT_NE(themed, apps.end());
  EXPECT_FALSE(themed->icon_path.has_value());
  EXPECT_TRUE(fs::is_empty(t.path("cache")));
}

}  // namespace
}  // namespace tarvell::indexing::platform
