#include "launcher/platform/process.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "base/log.h"

namespace tarvell::launcher::platform::process {

namespace {
constexpr std::string_view kTarget = "tarvell_launcher::platform::process";
}

std::string describe(const tarvell::process::ExitStatus& status) {
  if (status.code) return fmt::format("exit status: {}", *status.code);
  if (status.signal) return fmt::format("signal: {}", *status.signal);
  return "unknown status";
}

void reap_in_background(tarvell::process::Child child, std::string target, std::string program) {
  struct Job {
    std::string target;
    tarvell::process::Child child;
    std::string program;
  };
  auto job = std::make_unique<Job>(Job{std::move(target), std::move(child), std::move(program)});
  try {
    std::thread([job = std::move(job)] {
      pthread_setname_np(pthread_self(), "child-reaper");
      const auto status = job->child.wait();
      if (!status.success())
        log::warn(kTarget, "child exited non-zero",
                  {{"target", job->target}, {"status", describe(status)}, {"program", job->program}});
    }).detach();
  } catch (const std::system_error& e) {
    log::warn(kTarget, "could not start the child-reaper thread", {{"error", e.what()}});
  }
}

}  // namespace tarvell::launcher::platform::process
