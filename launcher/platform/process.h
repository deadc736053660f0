#pragma once
// Waiting for hand-off children on "child-reaper" threads of the shared
// reaper, so no child is left unreaped and no caller blocks on it.
#include <string>

#include "base/process.h"

namespace tarvell::launcher::platform::process {

// Takes the child; `target` (the path's display form) and `program` appear
// only in log fields. Never fails towards the caller.
void reap_in_background(tarvell::process::Child child, std::string target, std::string program = "open");

}  // namespace tarvell::launcher::platform::process
