/*
 * Registers the preview action's name with the UI framework during static initialisation and
 * returns that same name to callers.
 */
#include "ui/quick_look.h"

#include "gui/app.h"

namespace tarvell::ui::quick_look {

namespace {
constexpr std::string_view kName = "tarvell::TogglePreview";
const bool kRegistered = [] {
  gui::register_global_action(std::string(kName));
  return true;
}();
}  // namespace

std::string_view TogglePreview::name() {
  (void)kRegistered;
  return kName;
}

}  // namespace tarvell::ui::quick_look
