// The prefs and chrome plugins as shipped, through real workers. What they
// hand to other applications goes through the open program: a script that
// records its arguments, or the real tarvell-open with recording settings
// applications and a browser of a desktop entry; HOME is a temporary folder
// that holds the browser's "Local State" where the browser keeps it.
#include <gtest/gtest.h>

#include "plugins/builtin_test_support.h"
#include "plugins/registry_sources.h"

#include <sys/stat.h>

#include <cstdlib>

namespace tarvell::plugins {
namespace {

using namespace testing;

// The scheme and the security pane's link are kept apart because several ids below are built from
// them: the bare link is the parent pane, and a "?Privacy_..." suffix selects one list inside it.
const std::string kScheme = "x-apple.systempreferences:";
const std::string kSecurity = kScheme + "com.apple.preference.security";

// Three profiles: a lower-case name sorts among capitals, and the third has a
// number for a name (a damaged entry).
constexpr std::string_view kLocalState =
    R"({"profile":{"info_cache":{"Profile 1":{"name":"Work"},"Default":{"name":"alice"},)"
    R"("Profile 2":{"name":42}},"last_used":"Default"}})";

// Tests call start() themselves, after SetUp, so they can first write a profile file or change
// env_. By then HOME and the open program already point into the temporary folder.
class AppsTest : public BuiltinFixture {
 protected:
  void SetUp() override {
    BuiltinFixture::SetUp();
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    fs::create_directories(base_ / "home");
    ::setenv("HOME", (base_ / "home").c_str(), 1);
    env_.open_program = recorder(base_ / "open", "open.log");
    // Only these two plugins are written to the bundled folder, with the manifest and script texts
    // of their table rows.
    for (std::string_view name : {"prefs", "chrome"}) {
      const auto& row = builtin_row(name);
      write_plugin_texts(bundled_root(), name, row.manifest, row.script);
    }
  }
  void TearDown() override {
    // HOME is put back after the base teardown, so whatever that still runs sees the temporary
    // folder.
    BuiltinFixture::TearDown();
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
  }

  // The default is the folder of Google Chrome; the Chromium test passes "chromium" to get
  // home/.config/chromium/Local State instead.
  fs::path local_state(std::string_view browser = "google-chrome") const {
    return base_ / "home/.config" / std::string(browser) / "Local State";
  }
  void write_local_state(std::string_view text, std::string_view browser = "google-chrome") const {
    fs::create_directories(local_state(browser).parent_path());
    std::ofstream(local_state(browser), std::ios::binary) << text;
  }

  // A program at `path` that records its arguments into `log`, one run per
  // line, each argument in brackets.
  fs::path recorder(const fs::path& path, const std::string& log) const {
    fs::create_directories(path.parent_path());
    // The newline comes from a separate echo after the loop, so it marks the end of a run. A run
    // with arguments -a and x leaves "[-a][x]"; a run without arguments leaves an empty line,
    // which still counts as a run.
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" << (base_ / log).string()
                        << "'\necho >> '" << (base_ / log).string() << "'\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // The argument lists a recorder wrote into `log`, once `runs` of them ended.
  std::vector<std::string> recorded(const std::string& log, std::size_t runs) const {
    std::vector<std::string> lines;
    // The log is read again from the start on each attempt, hence the clear. A log that does not
    // exist yet reads as no lines. When the wait runs out, the lines found so far are returned and
    // the caller's comparison reports the difference.
    eventually([&] {
      lines.clear();
      std::ifstream in(base_ / log);
      // Only ended lines: a run still writing its arguments has no newline yet.
      for (std::string line; std::getline(in, line) && !in.eof();) lines.push_back(line);
      return lines.size() >= runs;
    });
    return lines;
  }
  // The open program's runs.
  std::vector<std::string> launches(std::size_t runs) const { return recorded("open.log", runs); }

  // The row `id` among the plugin's answer to `text`.
  std::optional<domain::RankedResult> row_with(const std::string& plugin, const std::string& text,
                                               const std::string& id) {
    // The row is returned as a copy, since the answer it belongs to ends with this function.
    for (auto& r : query(plugin, text)) {
      if (row_of(r).id == id) return r;
    }
    // The failure is recorded here but does not end the test, so callers assert on the optional
    // before they dereference it.
    ADD_FAILURE() << text << " gives no row " << id;
    return std::nullopt;
  }

  std::optional<std::string> saved_home_;
};

// Targets are what the bare launcher searches, without the plugin's prefix. The test follows one
// from the harvest through TargetResultSource to the open program's arguments.
TEST_F(AppsTest, PrefsHarvestsItsTenPanesAsTargets) {
  start();
  struct Pane {
    std::string id;
    std::string title;
    std::string subtitle;
    std::string icon;
  };
  const std::string inside = "System Settings \u00b7 Privacy & Security";
  const std::vector<Pane> panes = {
      {kSecurity, "Privacy & Security", "System Settings", "shield-check"},
      {kSecurity + "?Privacy_ScreenCapture", "Screen Recording", inside, "video-camera"},
      {kSecurity + "?Privacy_Accessibility", "Accessibility", inside, "cursor-arrow-rays"},
      {kSecurity + "?Privacy_AllFiles", "Full Disk Access", inside, "folder-open"},
      {kSecurity + "?Privacy_Camera", "Camera", inside, "camera"},
      {kSecurity + "?Privacy_Microphone", "Microphone", inside, "microphone"},
      {kScheme + "com.apple.LoginItems-Settings.extension", "Login Items", "System Settings \u00b7 General", "power"},
      {kScheme + "com.apple.preferences.softwareupdate", "Software Update", "System Settings \u00b7 General",
       "arrow-path"},
      {kScheme + "com.apple.preference.keyboard", "Keyboard", "System Settings", "cog-6-tooth"},
      {kScheme + "com.apple.preference.displays", "Displays", "System Settings", "computer-desktop"},
  };
  auto harvested = [&] { return registry_->plugins().find("prefs")->worker.targets()->snapshot(); };
  // The harvest runs on the worker, so the first snapshots may still be empty. Once it is not, its
  // size must be right before the loop uses one index for both lists.
  EXPECT_TRUE(eventually([&] { return !harvested().empty(); }));  // at load, on the worker
  auto targets = harvested();
  ASSERT_EQ(targets.size(), panes.size());
  for (std::size_t i = 0; i < panes.size(); ++i) {
    SCOPED_TRACE(panes[i].title);
    EXPECT_EQ(targets[i].id, panes[i].id);
    EXPECT_EQ(targets[i].title, panes[i].title);
    EXPECT_EQ(targets[i].subtitle, panes[i].subtitle);
    EXPECT_EQ(targets[i].icon, domain::Icon::from_name(panes[i].icon));
  }
  // The search text is the lower-case title, the group, the pane's own extra words and two shared
  // words. Screen Recording has the group "privacy & security"; Keyboard below has none and
  // carries "system settings" in that place.
  EXPECT_EQ(targets[1].keywords_lower, "screen recording privacy & security privacy capture settings preferences");
  EXPECT_EQ(targets[8].keywords_lower, "keyboard system settings input shortcuts settings preferences");

  // The bare launcher finds a pane without the prefix, and opening it hands the link on.
  TargetResultSource source(registry_);
  auto rows = source.rows(domain::SearchQuery::create("screen rec"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(labels_of(rows[0]), (std::vector<std::string>{"Screen Recording", inside}));
  // get_if gives null for another kind of invocation, so this also proves that the row opens a
  // target and runs no callback.
  const auto* target = std::get_if<domain::invocation::Target>(&row_of(rows[0]).actions.at(0).invocation.kind);
  ASSERT_NE(target, nullptr);
  registry_->open_target("prefs", target->id);
  EXPECT_EQ(launches(1), std::vector<std::string>{"[-a][System Settings][" + kSecurity + "?Privacy_ScreenCapture]"});
  // Opening a target must leave the harvested list as it was.
  EXPECT_EQ(harvested(), targets);
}

TEST_F(AppsTest, PrefsRowsFilterOnTheirWordsAndOpenTheirPane) {
  start();
  struct Case {
    std::string query;
    std::vector<std::string> titles;  // of the rows, in order
  };
  // "priv" finds six panes because the group name is searched along with the title. "GENERAL"
  // shows that case and outer spaces are ignored. "monitor" is in neither the title nor the
  // subtitle of Displays, so it matches one of the pane's extra words.
  const std::vector<Case> cases = {
      {"prefs screen", {"Screen Recording"}},
      {"sys priv",
       {"Privacy & Security", "Screen Recording", "Accessibility", "Full Disk Access", "Camera", "Microphone"}},
      {"prefs  GENERAL ", {"Login Items", "Software Update"}},
      {"sys monitor", {"Displays"}},
      {"prefs xyz", {"No pane matches 'xyz'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::string> titles;
    for (const auto& r : query("prefs", c.query)) titles.push_back(labels_of(r).at(0));
    EXPECT_EQ(titles, c.titles);
  }
  EXPECT_EQ(query("prefs", "prefs").size(), 10u);

  auto rows = query("prefs", "prefs screen");
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = row_of(rows[0]);
  EXPECT_EQ(row.id, "prefs:" + kSecurity + "?Privacy_ScreenCapture");
  // In the plugin's own rows the second label is the group alone, while the harvested target of
  // the same pane shows "System Settings" before it.
  EXPECT_EQ(labels_of(rows[0]), (std::vector<std::string>{"Screen Recording", "Privacy & Security"}));
  EXPECT_FALSE(row.keep_open);
  ASSERT_EQ(row.actions.size(), 1u);
  EXPECT_EQ(row.actions[0].label, "Open Screen Recording");
  take_action(rows[0]);
  EXPECT_EQ(launches(1), std::vector<std::string>{"[-a][System Settings][" + kSecurity + "?Privacy_ScreenCapture]"});
  EXPECT_TRUE(errors_of("prefs").empty());
}

TEST_F(AppsTest, ChromeRowsForProfilesWindowsAndAddresses) {
  write_local_state(kLocalState);
  start();
  struct Case {
    std::string query;
    std::vector<std::string> ids;
    std::vector<std::string> first_labels = {};
  };
  const std::vector<Case> cases = {
      {"ch",
       {"chrome:profile:Default", "chrome:profile:Profile 2", "chrome:profile:Profile 1", "chrome:open",
        "chrome:window", "chrome:incognito"},
       {"New Window as alice", "ch 1 \u00b7 Default"}},
      {"ch 2", {"chrome:profile:Profile 2"}, {"New Window as Profile 2", "ch 2 \u00b7 Profile 2"}},
      {"ch 3", {"chrome:profile:Profile 1"}, {"New Window as Work", "ch 3 \u00b7 Profile 1"}},
      {"ch 9", {"empty"}, {"No Chrome actions match '9'"}},
      {"ch 0", {"empty"}, {"No Chrome actions match '0'"}},
      {"ch work", {"chrome:profile:Profile 1"}},
      {"chrome  WORK ", {"chrome:profile:Profile 1"}},
      {"ch new window", {"chrome:window"}, {"New Window", "last used profile"}},
      {"ch incognito", {"chrome:incognito"}, {"New Incognito Window", "private browsing"}},
      {"ch open", {"chrome:open"}, {"Open Google Chrome", "bring it to the front"}},
      {"ch profile", {"chrome:profile:Default", "chrome:profile:Profile 2", "chrome:profile:Profile 1"}},
      {"ch example.com", {"chrome:url"}, {"Open https://example.com", "in Google Chrome"}},
      {"ch http://localhost:3000/a b", {"chrome:url"}, {"Open http://localhost:3000/a b", "in Google Chrome"}},
      {"ch 2.5", {"chrome:url"}, {"Open https://2.5", "in Google Chrome"}},
      {"ch new.window tab", {"empty"}, {"No Chrome actions match 'new.window tab'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto rows = query("chrome", c.query);
    EXPECT_EQ(ids(rows), c.ids);
    // The id check above does not stop the test, so the emptiness test guards rows[0] when an
    // answer is missing.
    if (!c.first_labels.empty() && !rows.empty()) {
      EXPECT_EQ(labels_of(rows[0]), c.first_labels);
    }
    for (const auto& r : rows) {
      if (row_of(r).id != "empty") {
        EXPECT_FALSE(row_of(r).keep_open);
      }
    }
  }
  EXPECT_TRUE(errors_of("chrome").empty());
}

TEST_F(AppsTest, EveryChromeLaunchHandsItsArgumentsToTheOpenProgram) {
  write_local_state(kLocalState);
  start();
  struct Case {
    std::string query;
    std::string id;
    std::string args;
  };
  const std::vector<Case> cases = {
      {"ch example.com/x?y=1", "chrome:url", "[-a][google-chrome.desktop][https://example.com/x?y=1]"},
      {"ch file:///tmp/a", "chrome:url", "[-a][google-chrome.desktop][file:///tmp/a]"},
      {"ch", "chrome:open", "[-a][google-chrome.desktop]"},
      {"ch", "chrome:window", "[-na][google-chrome.desktop][--args][--new-window]"},
      {"ch", "chrome:incognito", "[-na][google-chrome.desktop][--args][--incognito]"},
      {"ch work", "chrome:profile:Profile 1",
       "[-na][google-chrome.desktop][--args][--profile-directory=Profile 1][--new-window]"},
      {"ch 1", "chrome:profile:Default",
       "[-na][google-chrome.desktop][--args][--profile-directory=Default][--new-window]"},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " " + c.id);
    auto row = row_with("chrome", c.query, c.id);
    ASSERT_TRUE(row);
    ASSERT_EQ(row_of(*row).actions.size(), 1u);
    EXPECT_EQ(row_of(*row).actions[0].label, labels_of(*row).at(0));
    take_action(*row);
    want.push_back(c.args);
    // The log keeps growing, so the whole history is compared after each action. That checks the
    // order as well, and an extra launch by an earlier case shows up here.
    EXPECT_EQ(launches(want.size()), want);
  }
  EXPECT_TRUE(errors_of("chrome").empty());
}

TEST_F(AppsTest, ChromeReadsItsProfilesUntilItHasThemAndAgainAfterReload) {
  start();
  const std::vector<std::string> windows = {"chrome:open", "chrome:window", "chrome:incognito"};
  // There is no Local State file yet, so only the rows that need no profile appear.
  EXPECT_EQ(ids(query("chrome", "ch")), windows);
  write_local_state(R"({"profile":{}})");  // no profile list: still nothing to keep
  EXPECT_EQ(ids(query("chrome", "ch")), windows);
  write_local_state(R"({"profile":{"info_cache":{"Profile 3":{"name":"Home"}}}})");
  auto with_one = windows;
  with_one.insert(with_one.begin(), "chrome:profile:Profile 3");
  EXPECT_EQ(ids(query("chrome", "ch")), with_one);

  // Kept for the machine's life, until reload_profiles.
  write_local_state(kLocalState);
  // The file now lists three profiles, but the answer still shows the one read earlier: a list
  // that was found is not read again by a query.
  EXPECT_EQ(ids(query("chrome", "ch")), with_one);
  registry_->run_command("chrome", "reload_profiles");
  // Three profiles and the three fixed rows.
  EXPECT_EQ(ids(query("chrome", "ch")).size(), 6u);
  EXPECT_EQ(ids(query("chrome", "ch 2")), std::vector<std::string>{"chrome:profile:Profile 2"});
  EXPECT_TRUE(errors_of("chrome").empty());
}

// Without Chrome's file, Chromium's profiles, and Chromium is what starts.
TEST_F(AppsTest, ChromiumServesWhereChromeHasNoProfiles) {
  write_local_state(R"({"profile":{"info_cache":{"Default":{"name":"Person 1"}}}})", "chromium");
  start();
  auto row = row_with("chrome", "ch 1", "chrome:profile:Default");
  ASSERT_TRUE(row);
  EXPECT_EQ(labels_of(*row), (std::vector<std::string>{"New Window as Person 1", "ch 1 \u00b7 Default"}));
  take_action(*row);
  EXPECT_EQ(launches(1),
            std::vector<std::string>{"[-na][chromium.desktop][--args][--profile-directory=Default][--new-window]"});
  // Chrome's own file, once it is there, wins after a reload.
  write_local_state(kLocalState);
  // The reload looks for Chrome's file again, although profiles from Chromium were already held.
  registry_->run_command("chrome", "reload_profiles");
  EXPECT_EQ(ids(query("chrome", "ch")).size(), 6u);
  EXPECT_TRUE(errors_of("chrome").empty());
}

// The real opener: settings panes reach the desktop's settings application,
// and a profile's arguments reach the browser's desktop entry.
class RealOpenerTest : public AppsTest {
 protected:
  void SetUp() override {
    AppsTest::SetUp();
    // Replaces the recorder that AppsTest::SetUp installed; it takes effect because start() has
    // not run yet.
    env_.open_program = TARVELL_OPEN_TOOL;
    fs::create_directories(base_ / "bin");
    // The variables are saved before the first change, and one that was not set is kept as nullopt
    // so that TearDown unsets it again. XDG_CURRENT_DESKTOP is only saved here; the panel test
    // sets it.
    for (const char* name : {"PATH", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CURRENT_DESKTOP"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    // Only the recorders: this machine's own settings applications stay out.
    ::setenv("PATH", (base_ / "bin").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (base_ / "home/.local/share").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (base_ / "no-system-data").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1); else ::unsetenv(name.c_str());
    }
    AppsTest::TearDown();
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(RealOpenerTest, EachPaneOpensItsSettingsPanelOrModule) {
  recorder(base_ / "bin/gnome-control-center", "gnome.log");
  recorder(base_ / "bin/systemsettings", "kde.log");
  struct Case {
    std::string pane;  // in the plugin's order
    std::string gnome;
    std::string kde;
  };
  // An empty text means that the application was started without arguments, as for Full Disk
  // Access on both desktops: the recorder then writes an empty line. A pane can have a panel on
  // one desktop only, such as Login Items, which has a module for KDE and none for GNOME.
  const std::vector<Case> cases = {
      {"Privacy & Security", "[privacy]", ""},
      {"Screen Recording", "[sharing]", ""},
      {"Accessibility", "[universal-access]", "[kcm_access]"},
      {"Full Disk Access", "", ""},
      {"Camera", "[camera]", ""},
      {"Microphone", "[microphone]", "[kcm_pulseaudio]"},
      {"Login Items", "", "[kcm_autostart]"},
      {"Software Update", "", "[kcm_updates]"},
      {"Keyboard", "[keyboard]", "[kcm_keyboard]"},
      {"Displays", "[display]", "[kcm_kscreen]"},
  };
  start();
  auto rows = query("prefs", "prefs");
  ASSERT_EQ(rows.size(), cases.size());
  std::vector<std::string> gnome, kde;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.pane);
    // Cases and rows are paired by index, so a change of order stops the test here before a wrong
    // pane is opened.
    ASSERT_EQ(labels_of(rows[i]).at(0), c.pane);
    ::setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
    // The same row is run twice, with the desktop variable changed in between, and each run must
    // reach only that desktop's recorder.
    take_action(rows[i]);
    gnome.push_back(c.gnome);
    EXPECT_EQ(recorded("gnome.log", gnome.size()), gnome);
    ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
    take_action(rows[i]);
    kde.push_back(c.kde);
    EXPECT_EQ(recorded("kde.log", kde.size()), kde);
  }
  EXPECT_TRUE(errors_of("prefs").empty());
}

TEST_F(RealOpenerTest, WithoutASettingsApplicationThePaneSaysSoOnce) {
  start();
  auto rows = query("prefs", "prefs keyboard");
  ASSERT_EQ(rows.size(), 1u);
  take_action(rows[0]);
  // No recorder was placed in bin, which is the whole PATH, so the opener finds no application.
  // Its error arrives some time after the action, hence the wait; the exact list below then shows
  // that it was reported once.
  EXPECT_TRUE(eventually([&] { return !errors_of("prefs").empty(); }));
  EXPECT_EQ(errors_of("prefs"),
            std::vector<std::string>{"no settings application found: install GNOME Settings (gnome-control-center) "
                                     "or KDE System Settings (systemsettings)"});
}

TEST_F(RealOpenerTest, AProfileReachesTheBrowsersDesktopEntry) {
  const fs::path browser = recorder(base_ / "bin/fake-chrome", "chrome.log");
  fs::create_directories(base_ / "home/.local/share/applications");
  // The entry lies under the XDG_DATA_HOME that SetUp chose. Its Exec line names the recorder by
  // full path, so the log shows what is left for the browser itself.
  std::ofstream(base_ / "home/.local/share/applications/google-chrome.desktop")
      << "[Desktop Entry]\nType=Application\nName=Google Chrome\nExec=" << browser.string() << " %U\n";
  write_local_state(kLocalState);
  start();
  auto row = row_with("chrome", "ch work", "chrome:profile:Profile 1");
  ASSERT_TRUE(row);
  take_action(*row);
  // The opener has used up -na, the entry's name and --args. "Profile 1" keeps its space inside
  // one argument.
  EXPECT_EQ(recorded("chrome.log", 1), std::vector<std::string>{"[--profile-directory=Profile 1][--new-window]"});
  EXPECT_TRUE(errors_of("chrome").empty());
}

}  // namespace
}  // namespace tarvell::plugins
