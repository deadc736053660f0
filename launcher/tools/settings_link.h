#pragma once
// The system settings links of the prefs plugin ("x-apple.systempreferences:"
// followed by a pane and an optional "?anchor") on a Linux desktop: one table
// maps each pane to its GNOME Settings panel (`gnome-control-center <panel>`)
// and its KDE System Settings module (`systemsettings <module>`); a pane
// without a counterpart opens the application's main page. Pure: the caller
// says which desktop runs and which programs are installed.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvell::launcher::settings_link {

inline constexpr std::string_view kScheme = "x-apple.systempreferences:";

// The text given when neither settings application is installed.
inline constexpr std::string_view kNoSettingsApp =
    "no settings application found: install GNOME Settings (gnome-control-center) or KDE System Settings "
    "(systemsettings)";

struct Command {
  std::string program;  // "gnome-control-center" or "systemsettings", looked up on PATH
  std::vector<std::string> args;
  friend bool operator==(const Command&, const Command&) = default;
};

bool is_settings_link(std::string_view target);

// `desktops` are those of $XDG_CURRENT_DESKTOP: on KDE its System Settings
// comes first, everywhere else GNOME Settings; the other one serves when
// the first is not installed. The error is kNoSettingsApp.
std::expected<Command, std::string> command_for(std::string_view link, const std::vector<std::string>& desktops,
                                                const std::function<bool(std::string_view)>& installed);

}  // namespace tarvell::launcher::settings_link
