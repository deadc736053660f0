// The action menu and its badge. No row offers a menu yet.
#include "ui/views/launcher.h"

namespace tarvell::ui::views {

std::optional<std::string> LauncherView::badge_text() const { return std::nullopt; }
void LauncherView::open_action_menu(gui::Window&, gui::Cx<LauncherView>&) {}
void LauncherView::invoke_menu_item(std::size_t, gui::Window&, gui::Cx<LauncherView>&) {}

}  // namespace tarvell::ui::views
