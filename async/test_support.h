#pragma once
// Helpers shared by the async tests, and the runtime of a whole test program.
#include "async/runtime.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace tarvell::async::testing_support {

// A hang is a failure: abort the test program when one test runs too long.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit = std::chrono::seconds(60)) {
    thread_ = std::thread([this, limit] {
      std::unique_lock l(m_);
      if (!cv_.wait_for(l, limit, [&] { return done_; })) {
        std::fprintf(stderr, "watchdog: test still running after %llds\n", static_cast<long long>(limit.count()));
        std::abort();
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard l(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Polls `pred` until it holds or `limit` passes.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A one-shot gate plain threads can wait on.
class Gate {
 public:
  void open() {
    {
      std::lock_guard l(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return open_; });
  }
  bool is_open() {
    std::lock_guard l(m_);
    return open_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// One runtime for the whole test program. It is never destroyed: pool
// threads may still hold its executor right after a test has its result. Its
// workers are stopped once the program's last test has run: a worker still
// busy with a late cancellation while exit() destroys statics (Asio's error
// categories, the log) would use them after their destruction.
inline Runtime& program_runtime() {
  struct StopAtProgramEnd final : ::testing::EmptyTestEventListener {
    explicit StopAtProgramEnd(Runtime* r) : rt(r) {}
    void OnTestProgramEnd(const ::testing::UnitTest&) override { rt->shutdown(); }
    Runtime* rt;
  };
  static Runtime* rt = [] {
    auto* r = new Runtime(2);
    ::testing::UnitTest::GetInstance()->listeners().Append(new StopAtProgramEnd(r));
    return r;
  }();
  return *rt;
}

}  // namespace tarvell::async::testing_support
