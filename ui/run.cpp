// The UI host. Not built yet: returns at once.
#include "ui/tarvell.h"

namespace tarvell::ui {

void run(AppDeps) {}

}  // namespace tarvell::ui
