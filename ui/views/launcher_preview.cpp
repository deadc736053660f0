// File previews from the launcher. The platform has no previewer yet.
#include "ui/views/launcher.h"

namespace tarvell::ui::views {

void LauncherView::bind_preview_keys(gui::Cx<LauncherView>&) {}

}  // namespace tarvell::ui::views
