#include "launcher/tools/settings_link.h"

#include <algorithm>
#include <array>

namespace tarvell::launcher::settings_link {

namespace {

struct Pane {
  std::string_view link;  // after the scheme
  std::string_view gnome;  // panel; empty: the main page
  std::string_view kde;    // module; empty: the main page
};

// The panes the prefs plugin lists. The privacy grants of macOS have no
// counterpart in System Settings, and GNOME Settings has none for login
// items or updates: those open the main page.
constexpr std::array<Pane, 10> kPanes{{
    {"com.apple.preference.security", "privacy", ""},
    {"com.apple.preference.security?Privacy_ScreenCapture", "sharing", ""},
    {"com.apple.preference.security?Privacy_Accessibility", "universal-access", "kcm_access"},
    {"com.apple.preference.security?Privacy_AllFiles", "", ""},
    {"com.apple.preference.security?Privacy_Camera", "camera", ""},
    {"com.apple.preference.security?Privacy_Microphone", "microphone", "kcm_pulseaudio"},
    {"com.apple.LoginItems-Settings.extension", "", "kcm_autostart"},
    {"com.apple.preferences.softwareupdate", "", "kcm_updates"},
    {"com.apple.preference.keyboard", "keyboard", "kcm_keyboard"},
    {"com.apple.preference.displays", "display", "kcm_kscreen"},
}};

constexpr std::string_view kGnome = "gnome-control-center";
constexpr std::string_view kKde = "systemsettings";

}  // namespace

bool is_settings_link(std::string_view target) { return target.starts_with(kScheme); }

std::expected<Command, std::string> command_for(std::string_view link, const std::vector<std::string>& desktops,
                                                const std::function<bool(std::string_view)>& installed) {
  if (link.starts_with(kScheme)) link.remove_prefix(kScheme.size());
  const Pane* pane = nullptr;
  for (const auto& p : kPanes)
    if (p.link == link) pane = &p;
  const bool kde_first = std::find(desktops.begin(), desktops.end(), "KDE") != desktops.end();
  const std::array<std::string_view, 2> order = kde_first ? std::array{kKde, kGnome} : std::array{kGnome, kKde};
  for (std::string_view program : order) {
    if (!installed(program)) continue;
    Command command{std::string(program), {}};
    std::string_view place = pane == nullptr ? std::string_view{} : program == kGnome ? pane->gnome : pane->kde;
    if (!place.empty()) command.args.emplace_back(place);
    return command;
  }
  return std::unexpected(std::string(kNoSettingsApp));
}

}  // namespace tarvell::launcher::settings_link
