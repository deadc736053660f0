#pragma once
// The platform's path prompt (a folder/file picker), awaited in a UI task.
#include "gui/executor.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvell::gui {

struct PathPromptOptions {
  bool files = false;
  bool directories = true;
  bool multiple = true;
  // Trivially copyable on purpose: g++ 12 mishandles temporaries with
  // strings inside co_await expressions.
  std::string_view accept_label = "Add";
};

// None: the user cancelled. An error: the prompt could not be shown.
using PathPromptResult = std::expected<std::optional<std::vector<std::filesystem::path>>, std::string>;

class PathPrompt {
 public:
  virtual ~PathPrompt() = default;
  // Shows the prompt without blocking; `done` runs once, on the UI thread.
  virtual void prompt(PathPromptOptions opts, std::function<void(PathPromptResult)> done) = 0;
};

// QFileDialog; it needs a QApplication (Qt Widgets) and reports an error without one.
class QtPathPrompt final : public PathPrompt {
 public:
  void prompt(PathPromptOptions opts, std::function<void(PathPromptResult)> done) override;
};

struct PathPromptAwaiter {
  std::shared_ptr<PathPrompt> prompt;
  PathPromptOptions opts;
  std::shared_ptr<std::optional<PathPromptResult>> slot = std::make_shared<std::optional<PathPromptResult>>();
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    auto st = detail::state_of(h);
    auto inbox = st->ex->inbox();
    prompt->prompt(opts, [slot = slot, st, h, inbox](PathPromptResult r) {
      *slot = std::move(r);
      inbox->post([st, h] {
        if (st->alive()) st->resume(h);
      });
    });
  }
  PathPromptResult await_resume() { return std::move(**slot); }
};
inline PathPromptAwaiter prompt_for_paths(std::shared_ptr<PathPrompt> p, PathPromptOptions opts = {}) {
  return PathPromptAwaiter{std::move(p), opts};
}

}  // namespace tarvell::gui
