#include "launcher/tools/settings_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace tarvell::launcher::settings_link {
namespace {

// Lookup compares all that follows the scheme, so appending "?Privacy_Camera" selects another row,
// and an unknown anchor does not fall back to this one.
const std::string kSecurity = std::string(kScheme) + "com.apple.preference.security";

// The lambda holds its own copy of the list, so it stays valid after the argument is gone; an
// empty list answers false for every program.
std::function<bool(std::string_view)> having(std::vector<std::string> programs) {
  return [programs](std::string_view p) { return std::find(programs.begin(), programs.end(), p) != programs.end(); };
}

TEST(SettingsLinkTest, EachPaneOpensItsPanelOrModule) {
  struct Case {
    std::string link;
    // Empty means no argument at all, not one empty string: the main page.
    std::vector<std::string> gnome;  // arguments of gnome-control-center
    std::vector<std::string> kde;    // arguments of systemsettings
  };
  const Case cases[] = {
      {kSecurity, {"privacy"}, {}},
      {kSecurity + "?Privacy_ScreenCapture", {"sharing"}, {}},
      {kSecurity + "?Privacy_Accessibility", {"universal-access"}, {"kcm_access"}},
      {kSecurity + "?Privacy_AllFiles", {}, {}},
      {kSecurity + "?Privacy_Camera", {"camera"}, {}},
      {kSecurity + "?Privacy_Microphone", {"microphone"}, {"kcm_pulseaudio"}},
      {std::string(kScheme) + "com.apple.LoginItems-Settings.extension", {}, {"kcm_autostart"}},
      {std::string(kScheme) + "com.apple.preferences.softwareupdate", {}, {"kcm_updates"}},
      {std::string(kScheme) + "com.apple.preference.keyboard", {"keyboard"}, {"kcm_keyboard"}},
      {std::string(kScheme) + "com.apple.preference.displays", {"display"}, {"kcm_kscreen"}},
      // A pane the table does not know: the main page.
      {std::string(kScheme) + "com.apple.preference.trackpad", {}, {}},
      {kSecurity + "?Privacy_Unknown", {}, {}},
  };
  const auto both = having({"gnome-control-center", "systemsettings"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(command_for(c.link, {"GNOME"}, both), (Command{"gnome-control-center", c.gnome}));
    EXPECT_EQ(command_for(c.link, {"KDE"}, both), (Command{"systemsettings", c.kde}));
  }
}

TEST(SettingsLinkTest, TheDesktopAndWhatIsInstalledPickTheProgram) {
  struct Case {
    const char* name;
    std::vector<std::string> desktops;
    std::vector<std::string> installed;
    std::optional<std::string> program;  // none: the error
  };
  // "KDE without its own" tries systemsettings first, skips it as not installed, then returns
  // gnome-control-center.
  const Case cases[] = {
      {"GNOME, both", {"ubuntu", "GNOME"}, {"gnome-control-center", "systemsettings"}, "gnome-control-center"},
      {"KDE, both", {"KDE"}, {"gnome-control-center", "systemsettings"}, "systemsettings"},
      {"KDE without its own", {"KDE"}, {"gnome-control-center"}, "gnome-control-center"},
      {"GNOME without its own", {"GNOME"}, {"systemsettings"}, "systemsettings"},
      {"another desktop", {"XFCE"}, {"gnome-control-center", "systemsettings"}, "gnome-control-center"},
      {"no desktop named", {}, {"systemsettings"}, "systemsettings"},
      {"case matters", {"kde"}, {"gnome-control-center", "systemsettings"}, "gnome-control-center"},
      {"neither", {"GNOME"}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto command = command_for(kSecurity + "?Privacy_Camera", c.desktops, having(c.installed));
    if (c.program) {
      // Stops the test before the dereference below, which needs a value; error() is evaluated
      // only when this check fails.
      ASSERT_TRUE(command) << command.error();
      EXPECT_EQ(command->program, *c.program);
    } else {
      ASSERT_FALSE(command);
      EXPECT_EQ(command.error(), kNoSettingsApp);
    }
  }
  EXPECT_TRUE(is_settings_link(kSecurity));
  EXPECT_FALSE(is_settings_link("https://example.com"));
}

}  // namespace
}  // namespace tarvell::launcher::settings_link
