#pragma once
// The main thread's handle to the async runtime: UI code reaches the runtime
// through the executor set here for a scope (the UI host sets it around the
// UI loop, tests around the view) and hands it to gui::on_runtime.
// Thread-local: a scope set on one thread is not seen by another.
#include <asio/any_io_executor.hpp>

#include <optional>

namespace tarvell::async {

// The executor of the innermost scope on this thread, or nothing.
std::optional<asio::any_io_executor> current_runtime();

// Sets the current runtime for its lifetime and restores the previous one.
class RuntimeScope {
 public:
  explicit RuntimeScope(asio::any_io_executor ex);
  ~RuntimeScope();
  RuntimeScope(const RuntimeScope&) = delete;
  RuntimeScope& operator=(const RuntimeScope&) = delete;

 private:
  std::optional<asio::any_io_executor> previous_;
};

}  // namespace tarvell::async
