// Activating the selected row and a row widget's buttons and toggles. Not
// handled yet.
#include "ui/views/launcher.h"

namespace tarvell::ui::views {

void LauncherView::activate(gui::Window&, gui::Cx<LauncherView>&) {}
void LauncherView::on_widget_button(const std::string&, const std::string&, bool, gui::Window&,
                                    gui::Cx<LauncherView>&) {}
void LauncherView::on_widget_toggle(const std::string&, const std::string&, bool, gui::Window&,
                                    gui::Cx<LauncherView>&) {}

}  // namespace tarvell::ui::views
