// Dragging the launcher window. The window does not move yet.
#include "ui/views/launcher.h"

namespace tarvell::ui::views {

void LauncherView::on_sheet_mouse_down(const gui::MouseDownEvent&, gui::EventCx&, gui::Cx<LauncherView>&) {}
void LauncherView::drag_moved(const gui::MouseMoveEvent&, gui::EventCx&, gui::Cx<LauncherView>&) {}
void LauncherView::drag_ended(const gui::MouseUpEvent&, gui::EventCx&, gui::Cx<LauncherView>&) {}

}  // namespace tarvell::ui::views
