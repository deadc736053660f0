#pragma once
// The menu-bar item: on Linux a tray icon with its menu. Clicks become
// MenuAction values on an unbounded queue that the menu pump reads.
// Main thread only. Building menus needs a QApplication (Qt Widgets).
//
// The item is docked whenever a tray appears, not only when one runs at the
// start: at login the panel often comes after the launcher, and panels
// restart. Its glyph takes the colour the tray offers, else a light one,
// because most panels are dark and a black glyph vanishes on them.
#include "async/channel.h"
#include "domain/records.h"

#include <QColor>
#include <QImage>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QMenu;
class QSystemTrayIcon;

namespace tarvell::ui::platform {
class TrayWatch;
struct TrayPresence;
}  // namespace tarvell::ui::platform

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

// The glyph's colour when the tray offers none.
inline const QColor kLightGlyph{0xf2, 0xf2, 0xf2};
// The colour for a tray's _NET_SYSTEM_TRAY_COLORS (16-bit red, green, blue
// of the normal foreground first): that foreground, else the light glyph.
QColor glyph_tint(const std::vector<uint32_t>& tray_colors);
// The mask in `tint`, alpha kept.
QImage glyph(QColor tint);

// The tray icon and the menu it owns.
struct Tray {
  std::unique_ptr<QMenu> menu;
  // Null while no tray runs; made again for each tray that appears.
  std::unique_ptr<QSystemTrayIcon> icon;
  std::unique_ptr<platform::TrayWatch> watch;  // null where nothing can be watched
  ~Tray();

  // Docks a new item, or drops it when no tray is left.
  void place(const platform::TrayPresence& presence);
};

struct MenuBar {
  std::unique_ptr<Tray> tray;  // dropping it removes the item
  async::Receiver<MenuAction> actions;
};

// The menu with a sender behind each entry.
std::unique_ptr<QMenu> build_menu(const std::vector<domain::MenuCommand>& commands, bool updates,
                                  async::Sender<MenuAction> sender);

// Without a tray yet the item waits for one. Nothing (logged) when no tray
// runs and none can be watched for (no X display and no session bus).
std::optional<MenuBar> install(const std::vector<domain::MenuCommand>& commands, bool updates);

}  // namespace tarvell::ui::menubar
