// Key presses and held modifiers on the launcher sheet. Not handled yet: an
// unconsumed press reaches the query field as typed text.
#include "ui/views/launcher.h"

namespace tarvell::ui::views {

void LauncherView::on_key_down(const gui::KeyDownEvent&, gui::EventCx&, gui::Cx<LauncherView>&) {}
void LauncherView::on_modifiers_changed(const gui::ModifiersChangedEvent&, gui::EventCx&, gui::Cx<LauncherView>&) {}

}  // namespace tarvell::ui::views
