// Agent conversation mode. Nothing captures the field yet.
#include "ui/views/launcher.h"

namespace tarvell::ui::views {

void LauncherView::release_capture(gui::Cx<LauncherView>&) {}

}  // namespace tarvell::ui::views
