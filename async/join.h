#pragma once
// A task on the runtime that someone waits for: spawn_joinable starts it and
// hands back a JoinHandle, whose wait_for says, within a time limit, whether
// the task ended, failed, or is still running. Dropping the handle neither
// cancels nor detaches anything: the task runs on either way.
#include "async/runtime.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace tarvell::async {

struct JoinOutcome {
  enum class Kind { Ended, Failed, Running };
  Kind kind = Kind::Running;
  std::string error;  // Failed: the exception's text

  static JoinOutcome ended() { return {Kind::Ended, {}}; }
  static JoinOutcome failed(std::string what) { return {Kind::Failed, std::move(what)}; }
  static JoinOutcome running() { return {Kind::Running, {}}; }
  bool operator==(const JoinOutcome&) const = default;
};

class JoinHandle {
 public:
  struct State;
  explicit JoinHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Completes as soon as the task is over, or after `limit` with Running.
  // A task that the runtime dropped at its shutdown stays Running.
  asio::awaitable<JoinOutcome> wait_for(std::chrono::steady_clock::duration limit) const;
  // The outcome so far, without waiting.
  JoinOutcome poll() const;

 private:
  std::shared_ptr<State> state_;
};

// Starts `task` on a strand of its own. Its exception is not logged here:
// it is the handle's Failed outcome ("unknown exception" for a non-standard one).
JoinHandle spawn_joinable(Runtime& runtime, asio::awaitable<void> task);

}  // namespace tarvell::async
