#pragma once
// The menu-bar item: on Linux a tray icon with its menu. Clicks become
// MenuAction values on an unbounded queue that the menu pump reads.
// Main thread only. Building menus needs a QApplication (Qt Widgets).
#include "async/channel.h"
#include "domain/records.h"

#include <QImage>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QMenu;
class QSystemTrayIcon;

namespace tarvell::ui::menubar {

struct MenuAction {
  enum class Kind { Settings, Updates, Quit, Command };
  Kind kind = Kind::Settings;
  std::string plugin, command;  // Command only
  friend bool operator==(const MenuAction&, const MenuAction&) = default;
};

// One row of the menu, top to bottom.
struct MenuEntry {
  bool separator = false;
  std::string label, id;
  std::string key;  // key equivalent in the keymap's form ("ctrl-,"), or empty
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

inline constexpr std::string_view kSettingsId = "tarvell:settings";
inline constexpr std::string_view kUpdatesId = "tarvell:updates";
inline constexpr std::string_view kQuitId = "tarvell:quit";
inline constexpr std::string_view kCommandPrefix = "tarvell:cmd:";

std::vector<MenuEntry> menu_entries(const std::vector<domain::MenuCommand>& commands, bool updates);
// Nothing for an id that matches no rule.
std::optional<MenuAction> parse_item_id(std::string_view id);
// The status icon's 36 x 36 mask: black, alpha = covered samples of 16.
QImage icon_mask();

// The tray icon and the menu it owns.
struct Tray {
  std::unique_ptr<QMenu> menu;
  std::unique_ptr<QSystemTrayIcon> icon;
  ~Tray();
};

struct MenuBar {
  std::unique_ptr<Tray> tray;  // dropping it removes the item
  async::Receiver<MenuAction> actions;
};

// The menu with a sender behind each entry.
std::unique_ptr<QMenu> build_menu(const std::vector<domain::MenuCommand>& commands, bool updates,
                                  async::Sender<MenuAction> sender);

// Nothing (logged) when the status item cannot be created: no
// StatusNotifierItem host or XEmbed tray is running.
std::optional<MenuBar> install(const std::vector<domain::MenuCommand>& commands, bool updates);

}  // namespace tarvell::ui::menubar
