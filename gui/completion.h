#pragma once
// A completion: finished once, from any thread; a callback hears of it.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tarvell::gui {

class Completion {
 public:
  Completion() : s_(std::make_shared<State>()) {}
  static Completion ready() {
    Completion c;
    c.complete();
    return c;
  }
  // Any thread; later calls do nothing.
  void complete() const {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lk(s_->mu);
      if (s_->done) return;
      s_->done = true;
      fns.swap(s_->waiters);
    }
    for (auto& f : fns) f();
  }
  bool done() const {
    std::lock_guard lk(s_->mu);
    return s_->done;
  }
  // `f` runs once the completion is done: now when it is, else on the
  // completing thread.
  void on_done(std::function<void()> f) const {
    {
      std::lock_guard lk(s_->mu);
      if (!s_->done) {
        s_->waiters.push_back(std::move(f));
        return;
      }
    }
    f();
  }

 private:
  struct State {
    std::mutex mu;
    bool done = false;
    std::vector<std::function<void()>> waiters;
  };
  std::shared_ptr<State> s_;
};

}  // namespace tarvell::gui
