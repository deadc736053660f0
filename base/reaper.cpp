/*
 * Turns a child handed over by a caller into a detached thread that drains its captured standard
 * error, waits for it and reports the result through a callback. Child, name and callback travel
 * together in one heap object that the thread owns. Both forms of reap_in_background end in the
 * same thread body.
 */
#include "base/reaper.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>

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

namespace {

// The child's captured standard error read to its end, keeping its last
// `keep` bytes; nothing when it was not captured.
std::string drain_errors(Child& child, std::size_t keep) {
  std::string tail;
  Fd& err = child.stderr_fd();
  if (!err) return tail;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(err.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    tail.append(buf, static_cast<std::size_t>(n));
    // Trimmed after each read, so memory stays near `keep` plus one buffer however much the child
    // writes.
    if (tail.size() > keep) tail.erase(0, tail.size() - keep);
  }
  err = Fd();
  return tail;
}

}  // namespace

std::expected<void, std::string> reap_in_background(Child child, std::string thread_name,
                                                    std::function<void(const WaitResult&)> on_end) {
  return reap_in_background(std::move(child), std::move(thread_name), 0,
                            [on_end = std::move(on_end)](const WaitResult& end, std::string_view) {
                              // The wrapper itself is not empty, so the check in the thread would
                              // pass; an empty callback from the caller has to be caught here.
                              if (on_end) on_end(end);
                            });
}

std::expected<void, std::string> reap_in_background(Child child, std::string thread_name, std::size_t keep,
                                                    std::function<void(const WaitResult&, std::string_view)> on_end) {
  struct Job {
    Child child;
    std::string name;
    std::size_t keep;
    std::function<void(const WaitResult&, std::string_view)> on_end;
  };
  // The job moves into the thread's closure before the thread starts, so a failed start destroys
  // child and callback with it.
  auto job = std::make_unique<Job>(Job{std::move(child), std::move(thread_name), keep, std::move(on_end)});
  try {
    std::thread([job = std::move(job)] {
      // Linux refuses a longer name outright instead of cutting it, which would leave the thread
      // unnamed.
      pthread_setname_np(pthread_self(), job->name.substr(0, 15).c_str());
      // Read first: a child that fills the pipe would otherwise never end.
      const std::string errors = drain_errors(job->child, job->keep);
      const ExitStatus status = job->child.wait();
      // Neither a code nor a signal: waitpid found no such child of ours.
      WaitResult result = (status.code || status.signal) ? WaitResult(status)
                                                         : WaitResult(std::unexpected(std::string("No child processes")));
      if (job->on_end) job->on_end(result, errors);
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

}  // namespace tarvell::process
