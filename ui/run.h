#pragma once
// The UI host's loop as the shell drives it (ui/run.cpp): `run` (declared in
// ui/tarvell.h) needs the QApplication the executable made before start-up,
// and logs and returns without one.

namespace tarvell::ui {

// The quit of a loop that cannot go on (the X display went away under it):
// the quit hooks run and their completions are awaited with the usual bound,
// without returning to the framework's loop. Main thread; nothing when `run`
// is not running.
void quit_in_place();

}  // namespace tarvell::ui
