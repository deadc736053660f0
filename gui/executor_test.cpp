/*
 * Exercises timers, tasks, background jobs and Asio operations by stepping an executor by hand on
 * the test's own thread. The fixture's clock stands still until advanced, so timer tests alternate
 * advance() with run_ready() and check exact boundaries. Tests that involve worker threads use
 * run_until, which waits in real time. The path prompt tests apply the same stepping to an answer
 * that arrives through a stored callback.
 */
#include "gui/executor.h"

#include "gui/test_support.h"

#include "base/log.h"

#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace tarvell::gui {
namespace {

using namespace std::chrono_literals;

// Placed inside a coroutine, it shows that the frame's locals were really destroyed and not merely
// left suspended.
struct Flag {
  bool* out;
  ~Flag() { *out = true; }
};

class ExecutorTest : public ::testing::Test {
 protected:
  // Declared before `ex`, which is initialised from it.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  UiExecutor ex{clock};
};

TEST_F(ExecutorTest, TimersFireInDeadlineOrderOnTheManualClock) {
  std::vector<int> fired;
  ex.schedule_after(30ms, [&] { fired.push_back(30); });
  ex.schedule_after(10ms, [&] { fired.push_back(10); });
  auto id = ex.schedule_after(20ms, [&] { fired.push_back(20); });
  ex.cancel_timer(id);
  ex.run_ready();
  EXPECT_TRUE(fired.empty());
  clock->advance(10ms);
  ex.run_ready();
  EXPECT_EQ(fired, std::vector<int>{10});
  // Now 35 ms in, past both 20 and 30, so the missing 20 proves the cancellation and not a lack of
  // time.
  clock->advance(25ms);
  ex.run_ready();
  EXPECT_EQ(fired, (std::vector<int>{10, 30}));
  EXPECT_FALSE(ex.next_deadline());
}

TEST_F(ExecutorTest, TaskSleepsOnTheClockAndFinishes) {
  std::vector<std::string> log;
  auto handle = spawn(ex, [&]() -> Task<void> {
    log.push_back("start");
    co_await timer(33ms);
    log.push_back("after 33");
    co_await timer(33ms);
    log.push_back("after 66");
  });
  EXPECT_TRUE(log.empty());  // starts on the next turn, never inside the caller
  ex.run_ready();
  EXPECT_EQ(log, std::vector<std::string>{"start"});
  // One millisecond short of the deadline: nothing may resume yet.
  clock->advance(32ms);
  ex.run_ready();
  EXPECT_EQ(log.size(), 1u);
  clock->advance(1ms);
  ex.run_ready();
  EXPECT_EQ(log.back(), "after 33");
  // The second sleep counts from the moment the first one resumed, at 33 ms, so it ends at 66.
  clock->advance(33ms);
  ex.run_ready();
  EXPECT_EQ(log.back(), "after 66");
  EXPECT_TRUE(handle.finished());
}

TEST_F(ExecutorTest, DroppingTheHandleCancelsAndDestroysTheFrame) {
  bool destroyed = false, resumed = false;
  {
    auto handle = spawn(ex, [&]() -> Task<void> {
      Flag f{&destroyed};
      co_await timer(1s);
      resumed = true;
    });
    // Needed before the drop: without a turn the body would not have started, and neither the Flag
    // nor the timer would exist.
    ex.run_ready();
    EXPECT_EQ(ex.pending_timers(), 1u);
  }
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(ex.pending_timers(), 0u);  // the frame took its timer with it
  clock->advance(2s);
  ex.run_ready();
  EXPECT_FALSE(resumed);
}

TEST_F(ExecutorTest, ReplacingAKeptHandleCancelsTheOldTask) {
  int ticks_a = 0, ticks_b = 0;
  auto loop = [](int* ticks) -> Task<void> {
    for (;;) {
      co_await timer(10ms);
      ++*ticks;
    }
  };
  // The counter goes in as a pointer argument, which is copied into the frame, so one captureless
  // lambda can serve both tasks.
  TaskHandle kept = spawn(ex, loop, &ticks_a);
  ex.run_ready();
  clock->advance(10ms);
  ex.run_ready();
  // The new task is spawned first, then the assignment cancels the old one along with its timer.
  // At 20 ms only the new loop ticks, leaving both counters at 1.
  kept = spawn(ex, loop, &ticks_b);
  ex.run_ready();
  clock->advance(10ms);
  ex.run_ready();
  EXPECT_EQ(ticks_a, 1);
  EXPECT_EQ(ticks_b, 1);
}

TEST_F(ExecutorTest, DetachedTaskRunsToItsEnd) {
  bool done = false;
  // The handle is a temporary: detach() makes the task own itself, so the temporary's destructor
  // finds nothing to cancel.
  spawn(ex, [&]() -> Task<void> {
    co_await timer(5ms);
    done = true;
  }).detach();
  ex.run_ready();
  clock->advance(5ms);
  ex.run_ready();
  EXPECT_TRUE(done);
}

TEST_F(ExecutorTest, NestedTasksReturnValuesAndExceptions) {
  auto child = [](int v) -> Task<int> {
    co_await timer(1ms);
    if (v < 0) throw std::runtime_error("negative");
    co_return v * 2;
  };
  int got = 0;
  std::string error;
  auto h = spawn(ex, [&]() -> Task<void> {
    got = co_await child(21);
    try {
      // The exception is stored in the child's promise and rethrown here in the parent when it
      // resumes.
      co_await child(-1);
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  // Round one starts child(21), round two returns 42 at 1 ms and starts child(-1), round three
  // throws at 2 ms.
  for (int i = 0; i < 3; ++i) {
    ex.run_ready();
    clock->advance(1ms);
  }
  ex.run_ready();
  EXPECT_EQ(got, 42);
  EXPECT_EQ(error, "negative");
}

TEST_F(ExecutorTest, BackgroundWorkResumesOnTheUiThread) {
  BackgroundExecutor pool(2);
  auto ui_thread = std::this_thread::get_id();
  std::thread::id worker, resumed_on;
  int value = 0;
  auto h = spawn(ex, [&]() -> Task<void> {
    value = co_await background(pool, [&] {
      worker = std::this_thread::get_id();
      return 7;
    });
    resumed_on = std::this_thread::get_id();
  });
  // value and resumed_on are set in the same resume, so both are ready when the predicate is
  // checked.
  ASSERT_TRUE(ex.run_until([&] { return value == 7; }, 10s));
  EXPECT_NE(worker, ui_thread);
  EXPECT_EQ(resumed_on, ui_thread);
}

TEST_F(ExecutorTest, AThrowingBackgroundJobIsLoggedAndThePoolGoesOn) {
  // A single worker keeps the jobs in order: once `later` is true, the failure has already been
  // logged.
  BackgroundExecutor pool(1);
  log::Capture capture;
  pool.post([] { throw std::runtime_error("decoder blew up"); }, "image load");
  std::atomic<bool> later{false};
  pool.post([&] { later = true; });
  ASSERT_TRUE(ex.run_until([&] { return later.load(); }, 10s));
  auto failed = capture.find("background job failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("job")->value, "image load");
  EXPECT_EQ(failed[0].field("error")->value, "decoder blew up");
}

TEST_F(ExecutorTest, RuntimeAwaitableResumesOnTheUiThread) {
  asio::thread_pool runtime(2);
  auto ui_thread = std::this_thread::get_id();
  std::thread::id ran_on, resumed_on;
  std::string got;
  auto work = [&]() -> asio::awaitable<std::string> {
    ran_on = std::this_thread::get_id();
    co_return std::string("from runtime");
  };
  auto h = spawn(ex, [&]() -> Task<void> {
    got = co_await on_runtime(runtime.get_executor(), work());
    resumed_on = std::this_thread::get_id();
  });
  ASSERT_TRUE(ex.run_until([&] { return !got.empty(); }, 10s));
  EXPECT_EQ(got, "from runtime");
  EXPECT_NE(ran_on, ui_thread);
  EXPECT_EQ(resumed_on, ui_thread);
  runtime.join();
}

TEST_F(ExecutorTest, DroppingTheTaskCancelsTheRuntimeOperation) {
  asio::thread_pool runtime(1);
  std::atomic<bool> started{false}, aborted{false};
  bool resumed = false;
  auto long_wait = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    started = true;
    try {
      co_await t.async_wait(asio::use_awaitable);
    } catch (const std::system_error& e) {
      if (e.code() == asio::error::operation_aborted) aborted = true;
      // Rethrown so the operation completes with an error; its completion then finds the UI task
      // gone.
      throw;
    }
  };
  {
    auto h = spawn(ex, [&]() -> Task<void> {
      co_await on_runtime(runtime.get_executor(), long_wait());
      resumed = true;
    });
    // Waits until the operation is running, so the drop at the end of this block has something to
    // cancel.
    ASSERT_TRUE(ex.run_until([&] { return started.load(); }, 10s));
  }
  // The hour-long wait ends at once: the drop reached the Asio operation.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!aborted && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(aborted);
  // Joined before run_ready so the late completion is already in the inbox; running it must not
  // resume the dead task.
  runtime.join();
  ex.run_ready();
  EXPECT_FALSE(resumed);
}

TEST_F(ExecutorTest, PostIsThreadSafeAndDroppedAfterTheExecutorIsGone) {
  auto inbox = ex.inbox();
  std::atomic<int> n{0};
  std::thread t([&] {
    for (int i = 0; i < 100; ++i) inbox->post([&] { ++n; });
  });
  // Joining first guarantees all 100 posts are queued; the increments themselves happen on this
  // thread.
  t.join();
  ex.run_ready();
  EXPECT_EQ(n, 100);
  auto other = std::make_unique<UiExecutor>(clock);
  auto dead = other->inbox();
  other.reset();
  // The inbox outlives its executor through the shared pointer, but it was closed and discards the
  // work.
  dead->post([&] { ++n; });  // no crash, no run
  EXPECT_EQ(n, 100);
}

}  // namespace
}  // namespace tarvell::gui

#include "gui/path_prompt.h"

namespace tarvell::gui {
namespace {

// Completes when the test says so, like a dialog the user answers later.
struct LaterPrompt : PathPrompt {
  // Held by the prompt and not by the task, so a test can still answer after the task is gone.
  std::function<void(PathPromptResult)> pending;
  PathPromptOptions seen;
  void prompt(PathPromptOptions o, std::function<void(PathPromptResult)> done) override {
    seen = o;
    pending = std::move(done);
  }
};

TEST(PathPromptTest, AwaitedInAUiTask) {
  auto clock = std::make_shared<ManualClock>();
  UiExecutor ex(clock);
  auto prompt = std::make_shared<LaterPrompt>();
  std::optional<PathPromptResult> got;
  auto h = spawn(ex, [&]() -> Task<void> { got = co_await prompt_for_paths(prompt, {}); });
  ex.run_ready();
  EXPECT_EQ(prompt->seen.accept_label, "Add");
  EXPECT_TRUE(prompt->seen.directories && !prompt->seen.files && prompt->seen.multiple);
  ASSERT_TRUE(prompt->pending);
  prompt->pending(std::optional(std::vector<std::filesystem::path>{"/tmp/a", "/tmp/b"}));
  ex.run_ready();
  // Three layers: the task stored a result, the result is not an error, and it contains paths.
  ASSERT_TRUE(got && got->has_value() && **got);
  EXPECT_EQ((**got)->size(), 2u);
}

TEST(PathPromptTest, AnswerAfterTheTaskWasDroppedIsIgnored) {
  auto clock = std::make_shared<ManualClock>();
  UiExecutor ex(clock);
  auto prompt = std::make_shared<LaterPrompt>();
  bool resumed = false;
  {
    auto h = spawn(ex, [&]() -> Task<void> {
      co_await prompt_for_paths(prompt, {});
      resumed = true;
    });
    // The task must take its first turn for the prompt to receive its callback; calling an empty
    // std::function would throw.
    ex.run_ready();
  }
  prompt->pending(std::optional<std::vector<std::filesystem::path>>{});
  ex.run_ready();
  EXPECT_FALSE(resumed);
}

TEST(PathPromptTest, QtPromptWithoutWidgetsReportsAnError) {
  std::optional<PathPromptResult> got;
  QtPathPrompt().prompt({}, [&](PathPromptResult r) { got = std::move(r); });
  // No event loop runs here, so the error has to arrive before prompt() returns.
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

}  // namespace
}  // namespace tarvell::gui
