/*
 * Gives a child to the shared reaper with a callback that logs a warning when it ends
 * unsuccessfully, by exit code or by signal. The strings move into the callback because it can run
 * after this function has returned. A reaper that cannot start is logged too, and the caller is
 * not told.
 */
#include "launcher/platform/process.h"

#include "base/log.h"
#include "base/reaper.h"

namespace tarvell::launcher::platform::process {

namespace {
constexpr std::string_view kTarget = "tarvell_launcher::platform::process";
}

void reap_in_background(tarvell::process::Child child, std::string target, std::string program) {
  auto started = tarvell::process::reap_in_background(
      std::move(child), "child-reaper",
      [target = std::move(target), program = std::move(program)](const tarvell::process::WaitResult& end) {
        // A failed wait tells nothing about the hand-off; only a real status is reported.
        if (end && !end->success())
          log::warn(kTarget, "child exited non-zero",
                    {{"target", target}, {"status", tarvell::process::describe(*end)}, {"program", program}});
      });
  if (!started) log::warn(kTarget, "could not start the child-reaper thread", {{"error", started.error()}});
}

}  // namespace tarvell::launcher::platform::process
