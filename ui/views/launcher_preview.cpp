// File previews from the launcher. The platform has no previewer yet.
#include "ui/views/launcher.h"

namespace tarvell::ui::views {

void LauncherView::bind_preview_keys(gui::Cx<LauncherView>&) {}
bool LauncherView::preview_selected(gui::Window&, gui::Cx<LauncherView>&) { return false; }
void LauncherView::preview_path(const std::filesystem::path&, gui::Window&, gui::Cx<LauncherView>&) {}

}  // namespace tarvell::ui::views
