#include "base/reaper.h"

#include <pthread.h>

#include <fmt/format.h>

#include <memory>
#include <system_error>
#include <thread>

namespace tarvell::process {

std::string describe(const ExitStatus& status) {
  if (status.code) return fmt::format("exit status: {}", *status.code);
  if (status.signal) return fmt::format("signal: {}", *status.signal);
  return "unknown status";
}

std::expected<void, std::string> reap_in_background(Child child, std::string thread_name,
                                                    std::function<void(const WaitResult&)> on_end) {
  struct Job {
    Child child;
    std::string name;
    std::function<void(const WaitResult&)> on_end;
  };
  auto job = std::make_unique<Job>(Job{std::move(child), std::move(thread_name), std::move(on_end)});
  try {
    std::thread([job = std::move(job)] {
      pthread_setname_np(pthread_self(), job->name.substr(0, 15).c_str());
      const ExitStatus status = job->child.wait();
      // Neither a code nor a signal: waitpid found no such child of ours.
      WaitResult result = (status.code || status.signal) ? WaitResult(status)
                                                         : WaitResult(std::unexpected(std::string("No child processes")));
      if (job->on_end) job->on_end(result);
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

}  // namespace tarvell::process
