/*
 * Runs the orchestrator on a real async runtime against scripted sources and checks when a query's
 * stream ends, what its token does and how large its queue is. A test registers sources through
 * the fixture, then builds the orchestrator, which takes a copy of the list, so a source added
 * after that would not take part. The query runs on the runtime while the test thread reads
 * batches from the receiver. Both sides share the sources' atomic counters and the mutex-guarded
 * record of queries. Because a source's frame lowers its counter before it drops its sender, a
 * test may check the counter right after the stream has ended.
 */
#include "search/orchestrator.h"

#include "async/runtime.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace tarvell::search {
namespace {

using namespace std::chrono_literals;
using domain::BatchSender;
using domain::ResultBatch;
using domain::SearchQuery;

constexpr auto kLong = 20s;  // generous: the machine is shared

// Polls on the test thread until `done` holds. The deadline matters only for a failing test, since
// success returns within about a millisecond of the condition turning true.
bool wait_until(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kLong;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Counts the source frames alive: up when `query` starts, down when its frame unwinds.
struct Live {
  std::atomic<int> now{0};
  // Not lowered again, unlike `now`, so it still tells that a source ran after its frame has gone.
  std::atomic<int> started{0};
};
// The destructor also runs when cancellation unwinds the coroutine by an exception, so `now` falls
// on each way out of the frame.
struct LiveGuard {
  Live& live;
  explicit LiveGuard(Live& l) : live(l) { ++live.now, ++live.started; }
  ~LiveGuard() { --live.now; }
};

// Carries no items; the tests tell batches apart by `source` alone.
ResultBatch batch(std::string source) { return ResultBatch{std::move(source), {}}; }

// What a source does once started; each gets its own query copy, token and sender.
using Behaviour = std::function<asio::awaitable<void>(SearchQuery, async::CancellationToken, BatchSender)>;

class TestSource : public domain::ResultSource {
 public:
  TestSource(std::string id, Behaviour behaviour) : id_(std::move(id)), behaviour_(std::move(behaviour)) {}
  std::string_view id() const override { return id_; }
  asio::awaitable<void> query(SearchQuery query, async::CancellationToken cancel,
                              BatchSender sender) override {
    LiveGuard guard(live);
    {
      // One source object can serve two queries on different threads at once. The lock's scope
      // closes before the `co_await` below, because the coroutine may resume on another thread and
      // a std::mutex has to be unlocked by the thread that locked it.
      std::lock_guard lock(mutex);
      seen.push_back(query);
    }
    // A copy: our own handle goes only when this frame does, after the guard,
    // so the stream cannot end while the guard still counts this frame.
    co_await behaviour_(std::move(query), std::move(cancel), sender);
  }

  Live live;
  std::mutex mutex;
  std::vector<SearchQuery> seen;

 private:
  std::string id_;
  Behaviour behaviour_;
};

// Sends one batch named after `id`, unless the token is already set.
Behaviour answers(std::string id) {
  // A coroutine lambda reads its captures from the closure object, not from its own frame. The
  // closure lives in the source's `behaviour_`, and the running task shares ownership of the
  // source, so `id` stays valid across suspension.
  return [id](SearchQuery, async::CancellationToken cancel, BatchSender sender) -> asio::awaitable<void> {
    if (cancel.is_cancelled()) co_return;
    co_await sender.send(batch(id));
  };
}

// Never sends; waits on a timer that would fire only after a day.
asio::awaitable<void> wait_forever_on_timer() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
  // Cancelling the wait makes it throw here, which unwinds this frame and then the source's.
  co_await timer.async_wait(asio::use_awaitable);
}

Behaviour never_sends_timer() {
  return [](SearchQuery, async::CancellationToken, BatchSender) -> asio::awaitable<void> {
    co_await wait_forever_on_timer();
  };
}

// Never sends; waits on a token nobody cancels.
Behaviour never_sends_foreign_token(async::CancellationToken never) {
  // Ignores the query's own token, so this source can end only when the orchestrator cancels the
  // coroutine from outside.
  return [never](SearchQuery, async::CancellationToken, BatchSender) -> asio::awaitable<void> {
    co_await never.cancelled();
  };
}

// Sends once, then keeps running until cancelled.
Behaviour sends_then_waits(std::string id) {
  return [id](SearchQuery, async::CancellationToken, BatchSender sender) -> asio::awaitable<void> {
    co_await sender.send(batch(id));
    co_await wait_forever_on_timer();
  };
}

class OrchestratorTest : public ::testing::Test {
 protected:
  // Returns the concrete type so that a test can read `live` and `seen`; the fixture's list holds
  // a second share.
  std::shared_ptr<TestSource> add(std::string id, Behaviour b) {
    auto s = std::make_shared<TestSource>(std::move(id), std::move(b));
    sources_.push_back(s);
    return s;
  }
  SearchOrchestrator make() { return SearchOrchestrator(sources_, runtime_.context().get_executor()); }

  // Every batch until the stream ends; fails the test if it stays open.
  std::vector<ResultBatch> drain(domain::BatchReceiver& rx) {
    std::vector<ResultBatch> got;
    for (;;) {
      bool timed_out = false;
      // An empty result means either a timeout or the end of the stream, and the flag tells them
      // apart. The limit applies to each receive, not to the whole drain.
      auto b = rx.recv_blocking_for(std::chrono::duration_cast<std::chrono::milliseconds>(kLong), &timed_out);
      if (timed_out) {
        ADD_FAILURE() << "stream did not end";
        return got;
      }
      if (!b) return got;
      got.push_back(std::move(*b));
    }
  }

  // True when nothing arrives and the stream is still open after a short wait.
  static bool stays_open(domain::BatchReceiver& rx) {
    bool timed_out = false;
    auto b = rx.recv_blocking_for(100ms, &timed_out);
    // An ended stream gives false because it does not time out. A batch that arrives also gives
    // false, and is consumed.
    return timed_out && !b;
  }

  async::Runtime runtime_{2};
  std::vector<std::shared_ptr<domain::ResultSource>> sources_;
};

TEST_F(OrchestratorTest, NoRegisteredSourceEndsAtOnceWithCapacityFour) {
  const SearchOrchestrator orch = make();
  EXPECT_EQ(orch.queue_capacity(), 4u);
  auto [token, rx] = orch.query_filtered(SearchQuery::create("safari"), std::nullopt);
  EXPECT_EQ(rx.capacity(), 4u);
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_FALSE(token.is_cancelled());
}

TEST_F(OrchestratorTest, EverySourceAnswersWithItsOwnCopyOfTheQuery) {
  auto apps = add("apps", answers("apps"));
  auto files = add("files", answers("files"));
  auto recents = add("recents", answers("recents"));
  const SearchOrchestrator orch = make();
  const SearchQuery query = SearchQuery::create("  Mail ");
  auto [token, rx] = orch.query_filtered(query, std::nullopt);
  std::multiset<std::string> got;
  // Sources run in parallel, so batches come in no fixed order; the multiset ignores order yet
  // would still show a duplicate.
  for (const auto& b : drain(rx)) got.insert(b.source);
  EXPECT_EQ(got, (std::multiset<std::string>{"apps", "files", "recents"}));
  for (const auto& s : {apps, files, recents}) {
    std::lock_guard lock(s->mutex);
    ASSERT_EQ(s->seen.size(), 1u);
    EXPECT_EQ(s->seen[0], query);
  }
}

TEST_F(OrchestratorTest, FilterStartsOnlyTheExactId) {
  auto apps = add("apps", answers("apps"));
  auto agent = add("agent", answers("agent"));
  const SearchOrchestrator orch = make();

  // "app" is a prefix of "apps", so a prefix match would start a source here.
  auto [t1, none] = orch.query_filtered(SearchQuery::create(""), std::string_view("app"));
  EXPECT_TRUE(drain(none).empty());
  auto [t2, missing] = orch.query_filtered(SearchQuery::create(""), std::string_view("targets"));
  EXPECT_TRUE(drain(missing).empty());
  EXPECT_EQ(apps->live.started, 0);
  EXPECT_EQ(agent->live.started, 0);

  auto [t3, only] = orch.query_filtered(SearchQuery::create(""), std::string_view("agent"));
  // 4 x 2 registered sources, although the filter starts one.
  EXPECT_EQ(only.capacity(), 8u);
  const auto got = drain(only);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].source, "agent");
  EXPECT_EQ(apps->live.started, 0);
}

TEST_F(OrchestratorTest, CancelBeforeAnySendEndsEveryTask) {
  async::CancellationToken never;
  auto timer = add("apps", never_sends_timer());
  auto foreign = add("files", never_sends_foreign_token(never));
  const SearchOrchestrator orch = make();

  // Cancelled once every source is parked in its endless wait.
  {
    auto [token, rx] = orch.query_filtered(SearchQuery::create("x"), std::nullopt);
    ASSERT_TRUE(wait_until([&] { return timer->live.now == 1 && foreign->live.now == 1; }));
    EXPECT_TRUE(stays_open(rx));
    token.cancel();
    EXPECT_TRUE(drain(rx).empty());
    EXPECT_EQ(timer->live.now, 0);
    EXPECT_EQ(foreign->live.now, 0);
  }
  // Cancelled before the tasks had a chance to run.
  {
    // The cancel may land before or after a source's frame is created; both orders must leave the
    // counters at zero.
    auto [token, rx] = orch.query_filtered(SearchQuery::create("x"), std::nullopt);
    token.cancel();
    EXPECT_TRUE(drain(rx).empty());
    EXPECT_EQ(timer->live.now, 0);
    EXPECT_EQ(foreign->live.now, 0);
  }
  EXPECT_FALSE(never.is_cancelled());
}

TEST_F(OrchestratorTest, TwoQueriesHaveIndependentTokens) {
  // Each query's source waits for the gate, then answers.
  async::CancellationToken gate;
  add("apps", [gate](SearchQuery, async::CancellationToken, BatchSender sender) -> asio::awaitable<void> {
    co_await gate.cancelled();
    co_await sender.send(batch("apps"));
  });
  const SearchOrchestrator orch = make();
  auto [first, rx1] = orch.query_filtered(SearchQuery::create("a"), std::nullopt);
  auto [second, rx2] = orch.query_filtered(SearchQuery::create("ab"), std::nullopt);
  EXPECT_FALSE(first.same_as(second));

  first.cancel();
  EXPECT_TRUE(drain(rx1).empty());
  EXPECT_FALSE(second.is_cancelled());
  EXPECT_TRUE(stays_open(rx2));

  // The source captured a copy of `gate`, and copies share one state, so this wakes it.
  gate.cancel();  // opens the gate for the query still running
  const auto got = drain(rx2);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].source, "apps");
}

TEST_F(OrchestratorTest, SourceThatKeepsRunningKeepsTheStreamOpenUntilCancelled) {
  auto lingering = add("recents", sends_then_waits("recents"));
  add("apps", answers("apps"));
  const SearchOrchestrator orch = make();
  auto [token, rx] = orch.query_filtered(SearchQuery::create("x"), std::nullopt);
  std::multiset<std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto b = rx.recv_blocking_for(std::chrono::duration_cast<std::chrono::milliseconds>(kLong));
    ASSERT_TRUE(b);
    got.insert(b->source);
  }
  EXPECT_EQ(got, (std::multiset<std::string>{"apps", "recents"}));
  EXPECT_TRUE(stays_open(rx));
  EXPECT_EQ(lingering->live.now, 1);
  token.cancel();
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_EQ(lingering->live.now, 0);
}

TEST_F(OrchestratorTest, CapacityIsCountedOverAllRegisteredSources) {
  std::atomic<int> accepted{-1};
  add("apps", answers("apps"));
  add("files", answers("files"));
  add("plugins", [&accepted](SearchQuery, async::CancellationToken, BatchSender sender) -> asio::awaitable<void> {
    int n = 0;
    while (sender.try_send(batch("plugins"))) ++n;
    accepted = n;
    co_return;
  });
  const SearchOrchestrator orch = make();
  EXPECT_EQ(orch.queue_capacity(), 12u);
  auto [token, rx] = orch.query_filtered(SearchQuery::create("x"), std::string_view("plugins"));
  EXPECT_EQ(rx.capacity(), 12u);
  // Nothing may be received before the source has finished counting: a drained slot would let
  // `try_send` succeed again and push the count past 12.
  ASSERT_TRUE(wait_until([&] { return accepted >= 0; }));
  EXPECT_EQ(accepted, 12);
  EXPECT_EQ(drain(rx).size(), 12u);
}

TEST_F(OrchestratorTest, FailingSourceEndsAlone) {
  auto failing = add("files", [](SearchQuery, async::CancellationToken, BatchSender) -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    // Not reached, but it makes the lambda a coroutine, so the exception surfaces when the result
    // is awaited.
    co_return;
  });
  add("apps", answers("apps"));
  const SearchOrchestrator orch = make();
  // Three shares at this point: `failing`, the fixture's list and the orchestrator's copy. The
  // task's own share can outlast the stream briefly, hence the polling below.
  const long held = failing.use_count();
  auto [token, rx] = orch.query_filtered(SearchQuery::create("x"), std::nullopt);
  const auto got = drain(rx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].source, "apps");
  // The failed source's task is gone too, not parked on the token.
  EXPECT_TRUE(wait_until([&] { return failing.use_count() == held; }));
  EXPECT_FALSE(token.is_cancelled());
}

TEST_F(OrchestratorTest, DroppingTheReceiverLetsSourcesFinish) {
  async::CancellationToken gate;
  std::atomic<int> send_result{-1};
  add("apps", [&, gate](SearchQuery, async::CancellationToken, BatchSender sender) -> asio::awaitable<void> {
    co_await gate.cancelled();
    send_result = (co_await sender.send(batch("apps"))) ? 1 : 0;
  });
  const SearchOrchestrator orch = make();
  auto [token, rx] = orch.query_filtered(SearchQuery::create("x"), std::nullopt);
  { auto dropped = std::move(rx); }
  // Opened after the receiver is destroyed, so the send finds no reader and reports false, stored
  // as 0; -1 means not yet sent.
  gate.cancel();
  ASSERT_TRUE(wait_until([&] { return send_result >= 0; }));
  EXPECT_EQ(send_result, 0);
  EXPECT_FALSE(token.is_cancelled());
}

}  // namespace
}  // namespace tarvell::search
