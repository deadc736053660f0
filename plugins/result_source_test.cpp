/*
 * Runs the plugin result source against real workers loaded from small Lua scripts, and checks
 * which batches reach the search. Each test writes its plugins, loads them, runs a query and
 * compares the batches by source name and label text. The cases cover skipped, dead, failing,
 * timed-out and blocked plugins as well as cancellation. Scripts that must wait or count do so
 * through the plugin's store, which the test reads and writes from outside.
 */
#include "plugins/result_source.h"

#include "plugins/host_test_support.h"

#include <gtest/gtest.h>

namespace tarvell::plugins {
namespace {

using namespace testing;

// The label repeats the text the hook received, which shows what the worker passed on: with the
// prefix trigger "he", the query "he llo" arrives as "llo".
constexpr const char* kEcho = R"lua(
tarvell.query = function(text)
  return { { widget = { __kind = "label", text = "echo:" .. text }, id = "e" } }
end
)lua";
constexpr const char* kFailing = "tarvell.query = function(text) error('nope') end";
// Answers only once the test sets the store key "go".
constexpr const char* kWaits = R"lua(
tarvell.query = function(text)
  tarvell.store.set_raw("waiting", "1")
  while tarvell.store.get_raw("go") == nil do end
  return { { widget = { __kind = "label", text = "late:" .. text } } }
end
)lua";

// Counts its calls in the store.
constexpr const char* kCounts = R"lua(
tarvell.query = function(text)
  tarvell.store.set_raw("calls", tostring((tonumber(tarvell.store.get_raw("calls")) or 0) + 1))
  return { { widget = { __kind = "label", text = "counted:" .. text } } }
end
)lua";
// The pattern needs a "b" and the subject is 200000 times "a", so the three lazy repetitions try
// split after split without a match, far beyond the 50 ms the plugin is given.
constexpr const char* kBacktracks = R"lua(
tarvell.query = function(text) return { string.find(string.rep("a", 200000), ".-.-.-b") } end
)lua";

std::vector<std::string> sources_of(const std::vector<domain::ResultBatch>& batches) {
  std::vector<std::string> out;
  for (const auto& b : batches) out.push_back(b.source);
  return out;
}

// Returns the first batch of that source, or null if it sent none. The pointer leads into the
// caller's vector, so it is valid only while that vector lives unchanged.
const domain::ResultBatch* batch_of(const std::vector<domain::ResultBatch>& batches, const std::string& source) {
  for (const auto& b : batches) {
    if (b.source == source) return &b;
  }
  return nullptr;
}

class ResultSourceTest : public SourceFixture {};

TEST_F(ResultSourceTest, NoPluginsEndsAtOnce) {
  load();
  EXPECT_EQ(source().id(), "plugins");
  // With no plugin asked, nothing holds the inner queue's sending side once the source drops its
  // own, so the stream ends without a batch.
  EXPECT_TRUE(run_source(runtime_, source(), "anything").empty());
}

TEST_F(ResultSourceTest, TypedTextForwardsEveryAnswerAndReportsSkippedPlugins) {
  write_plugin("b-echo", kEcho);
  write_plugin("a-skip", kEcho, "trigger = { type = \"prefix\", value = \"zz\" }");
  write_plugin("c-skip", kEcho, "trigger = { type = \"prefix\", value = \"yy\" }");
  write_plugin("d-prefix", kEcho, "trigger = { type = \"prefix\", value = \"he\" }");
  load();
  auto batches = run_source(runtime_, source(), "he llo");
  // The skipped plugins' empty batches come first, in registry order.
  ASSERT_GE(batches.size(), 4u);
  EXPECT_EQ(batches[0], (domain::ResultBatch{"a-skip", {}}));
  EXPECT_EQ(batches[1], (domain::ResultBatch{"c-skip", {}}));
  // Answers are looked up by name because they arrive in whatever order the workers finish; only
  // the skipped plugins have fixed positions.
  const auto* echo = batch_of(batches, "b-echo");
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(labels_of(echo->results.at(0)), (std::vector<std::string>{"echo:he llo"}));
  const auto* prefixed = batch_of(batches, "d-prefix");
  ASSERT_NE(prefixed, nullptr);
  EXPECT_EQ(labels_of(prefixed->results.at(0)), (std::vector<std::string>{"echo:llo"}));
  // The exact count rules out a second batch for a plugin that was already reported.
  EXPECT_EQ(batches.size(), 4u);
}

TEST_F(ResultSourceTest, TextNoTriggerAcceptsGivesOneEmptyBatchPerPlugin) {
  write_plugin("b", kEcho, "trigger = { type = \"prefix\", value = \"bb\" }");
  write_plugin("a", kEcho, "trigger = { type = \"prefix\", value = \"aa\" }");
  load();
  auto batches = run_source(runtime_, source(), "nothing");
  EXPECT_EQ(batches, (std::vector<domain::ResultBatch>{{"a", {}}, {"b", {}}}));
}

TEST_F(ResultSourceTest, EmptyTextAsksPluginsWithHomeQueriesAndThoseWhoseGateAccepts) {
  write_plugin("clock", kEcho);
  write_plugin("prefixed", kEcho, "trigger = { type = \"prefix\", value = \"pp\" }");
  write_plugin("always", kEcho);
  load();
  // Both pins belong to "clock", which therefore answers one empty query with a single batch of
  // two results, "tokyo" first and the bare text second. "prefixed" has no pin and its gate
  // refuses empty text; it gets no empty batch either, as skips are reported only for typed text.
  registry_->set_pinned({"clock:tokyo", "clock"});
  auto batches = run_source(runtime_, source(), "");
  std::sort(batches.begin(), batches.end(), [](const auto& a, const auto& b) { return a.source < b.source; });
  ASSERT_EQ(sources_of(batches), (std::vector<std::string>{"always", "clock"}));
  EXPECT_EQ(labels_of(batches[0].results.at(0)), (std::vector<std::string>{"echo:"}));
  ASSERT_EQ(batches[1].results.size(), 2u);
  EXPECT_EQ(labels_of(batches[1].results[0]), (std::vector<std::string>{"echo:tokyo"}));
  EXPECT_EQ(labels_of(batches[1].results[1]), (std::vector<std::string>{"echo:"}));
}

TEST_F(ResultSourceTest, ADeadWorkerIsReportedOnce) {
  write_plugin("dead", "error('no')");
  write_plugin("alive", kEcho);
  load();
  // The mailbox must already refuse requests as disconnected when the query is sent; a worker
  // still loading could accept one, and the alert would not be raised.
  ASSERT_TRUE(wait_worker_gone("dead"));
  // Discards what the failed load itself reported, so the checks below count only the source's own
  // alert.
  errors_of("dead");
  seen_.clear();
  auto first = run_source(runtime_, source(), "x");
  EXPECT_EQ(sources_of(first), (std::vector<std::string>{"alive"}));
  EXPECT_EQ(errors_of("dead"), (std::vector<std::string>{"plugin is not running (failed to load? check the log)"}));
  auto second = run_source(runtime_, source(), "y");
  EXPECT_EQ(sources_of(second), (std::vector<std::string>{"alive"}));
  // Still one after two queries: the first set the plugin's reported flag, and the second found it
  // set.
  EXPECT_EQ(errors_of("dead").size(), 1u);

  // A restart clears the latch.
  write_plugin("dead", kEcho);
  ASSERT_TRUE(registry_->respawn("dead"));
  auto third = run_source(runtime_, source(), "z");
  EXPECT_EQ(third.size(), 2u);
}

TEST_F(ResultSourceTest, AWorkerWhoseCallsFailSendsNothing) {
  write_plugin("failing", kFailing);
  write_plugin("echo", kEcho);
  load();
  // The failing hook ends its answer queue without a batch, so the plugin is missing from the
  // result, unlike a skipped plugin, which gets an empty batch.
  auto batches = run_source(runtime_, source(), "q");
  EXPECT_EQ(sources_of(batches), (std::vector<std::string>{"echo"}));
}

TEST_F(ResultSourceTest, APluginThatTimesOutLeavesTheStreamWithoutHoldingTheOthers) {
  // The script loops until "go" is set, which this test never does, so only the 50 ms timeout ends
  // it. The source waits 250 ms longer, 300 ms in all, which leaves the worker time to close its
  // answer queue itself; hence no empty batch is expected.
  write_plugin("stuck", kWaits, "timeout_ms = 50");
  write_plugin("echo", kEcho);
  load();
  log::Capture capture;
  auto batches = run_source(runtime_, source(), "q");
  EXPECT_EQ(sources_of(batches), (std::vector<std::string>{"echo"}));
  EXPECT_TRUE(env_.state->get("stuck", "waiting").value().has_value());  // it did run, and was stopped
}

TEST_F(ResultSourceTest, AStuckPluginDoesNotHoldTheQueryOpen) {
  write_plugin("stuck", kCounts, "timeout_ms = 1000");
  write_plugin("pattern", kBacktracks, "timeout_ms = 50");
  write_plugin("echo", kEcho);
  load();
  auto calls = [&] { return env_.state->get("stuck", "calls").value().value_or("0"); };
  // Block the stuck worker outside Lua, where no deadline reaches it: its
  // answer to a query of ours waits for room that we do not make.
  auto [held_tx, held_rx] = async::bounded_channel<domain::ResultBatch>(1);
  // The filler takes the only slot, so the worker's own answer has to wait until the test
  // receives.
  ASSERT_TRUE(held_tx.try_send(domain::ResultBatch{"filler", {}}));
  for (const auto& p : registry_->plugins()) {
    if (p->name() != "stuck") continue;
    ASSERT_TRUE(p->worker.mailbox().try_send(
        Request{request::Query{domain::SearchQuery::create("hold"), 1000ms, std::move(held_tx)}}, alerts_));
  }
  // A count of 1 shows that the hook has run for "hold", so the next query queues up behind that
  // blocked answer.
  ASSERT_TRUE(eventually([&] { return calls() == "1"; }));

  // The worker never begins this query. It is given up 1250 ms after sending (1000 timeout plus
  // 250 grace) if the watch finds the worker stuck, and otherwise at 3250 ms, with the 2000 ms
  // queue allowance added.
  auto batches = run_source(runtime_, source(), "q");
  const auto* stuck = batch_of(batches, "stuck");
  ASSERT_NE(stuck, nullptr);
  EXPECT_TRUE(stuck->results.empty());
  ASSERT_NE(batch_of(batches, "echo"), nullptr);
  EXPECT_EQ(batch_of(batches, "echo")->results.size(), 1u);
  // The backtracking pattern stopped at its deadline; whether the source had
  // already given up on it by then depends on the machine's load.
  EXPECT_TRUE(eventually([&] { return !errors_of("pattern").empty(); }));
  EXPECT_EQ(errors_of("pattern").at(0), "plugin timed out");
  if (const auto* pattern = batch_of(batches, "pattern")) EXPECT_TRUE(pattern->results.empty());

  // Released, the worker skips the abandoned query without running Lua and answers the next one.
  ASSERT_TRUE(held_rx.recv_blocking());
  // The first receive took the filler and made room; this one takes the answer to "hold", after
  // which the worker can go on.
  ASSERT_TRUE(held_rx.recv_blocking());
  auto next = run_source(runtime_, source(), "next");
  ASSERT_NE(batch_of(next, "stuck"), nullptr);
  EXPECT_EQ(labels_of(batch_of(next, "stuck")->results.at(0)), (std::vector<std::string>{"counted:next"}));
  // Two calls, for "hold" and "next"; had the abandoned "q" run as well, the count would be 3.
  EXPECT_EQ(calls(), "2");
}

TEST_F(ResultSourceTest, CancellingStopsForwardingAtOnce) {
  write_plugin("slow", kWaits, "timeout_ms = 5000");
  write_plugin("fast", kEcho);
  load();
  async::CancellationToken cancel;
  auto [tx, rx] = async::bounded_channel<domain::ResultBatch>(8);
  // The query runs on the runtime while this thread receives and cancels. It owns the only sender,
  // so the end of the queue shows that the query has returned.
  asio::co_spawn(runtime_.executor(), source().query(domain::SearchQuery::create("q"), cancel, std::move(tx)),
                 asio::detached);
  bool timed_out = false;
  auto fast = rx.recv_blocking_for(std::chrono::duration_cast<std::chrono::milliseconds>(kWait), &timed_out);
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->source, "fast");
  // Makes sure the slow hook is really running, so that the cancellation comes while an answer is
  // outstanding.
  ASSERT_TRUE(eventually([&] { return env_.state->get("slow", "waiting").value().has_value(); }));
  cancel.cancel();
  // The source ends although the slow plugin has not answered.
  auto end = rx.recv_blocking_for(std::chrono::duration_cast<std::chrono::milliseconds>(kWait), &timed_out);
  EXPECT_FALSE(timed_out);
  EXPECT_FALSE(end);
  // Lets the looping script finish now instead of running on to its 5000 ms timeout.
  ASSERT_TRUE(env_.state->set("slow", "go", "1"));
}

TEST_F(ResultSourceTest, AnAlreadyCancelledQueryStillSendsItsEmptyBatches) {
  write_plugin("skip", kEcho, "trigger = { type = \"prefix\", value = \"zz\" }");
  write_plugin("slow", kWaits, "timeout_ms = 5000");
  load();
  async::CancellationToken cancel;
  cancel.cancel();
  // The source sends the skipped plugins' batches before it first looks at the token, so "skip" is
  // reported even here.
  auto batches = run_source(runtime_, source(), "q", cancel);
  // The slow plugin cannot answer before "go": only the empty batch, then the end.
  EXPECT_EQ(batches, (std::vector<domain::ResultBatch>{{"skip", {}}}));
  ASSERT_TRUE(env_.state->set("slow", "go", "1"));
}

}  // namespace
}  // namespace tarvell::plugins
