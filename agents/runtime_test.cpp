/*
 * Drives the runtime through a scripted provider whose calls are held open until the test ends
 * them or the turn is cancelled. A test starts a turn, waits for the matching call, feeds events
 * into its queue and compares the transcript, phase and version. Coroutines run on the runtime's
 * executor while the test runs on its own thread, so the helpers wait for an effect before it is
 * checked. The cases cover tool markers, superseded and cancelled turns, session ids, failures,
 * shutdown and change notices.
 */
#include "agents/runtime.h"

#include "agents/testing/fake_tool.h"
#include "async/runtime.h"
#include "base/log.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvell::agents {
namespace {

using domain::AgentEvent;
using domain::ChatMessage;
using domain::ChatRole;
using testing::wait_until;
namespace ev = domain::agent_event;
namespace phase = domain::agent_phase;

// One call of the scripted provider. The test feeds events through `events`
// and lets the call return with `finish` (or the turn's cancellation).
struct Call {
  std::string prompt;
  std::optional<std::string> session;
  // A copy of the turn's sender. While it exists the queue stays open, even after the provider has
  // returned.
  domain::AgentEventSender events;
  async::CancellationToken cancel;
  async::CancellationToken finish;
  // Atomic because the provider's coroutine sets it while the test thread polls it.
  std::atomic<bool> returned{false};

  // A refused send fails the test, so this suits the current turn; late events of old turns are
  // sent directly and their result is ignored.
  void push(AgentEvent e) { ASSERT_TRUE(events.send_blocking(std::move(e))); }
  // Lets the call return and closes the queue from this side too.
  void end() {
    // Both steps are needed to close the queue: the first lets the provider and its task drop
    // their senders, the second drops the one held here.
    finish.cancel();
    events.reset();
  }
};

// Records each send as a Call and then waits, so that the test decides when and how the provider
// returns. The two flags make it throw before or after that wait; tests set them before starting
// the turn that reads them.
class ScriptedCli : public domain::AgentCli {
 public:
  explicit ScriptedCli(std::string name) : name_(std::move(name)) {}
  std::string_view provider() const override { return name_; }
  asio::awaitable<domain::Availability> probe() override {
    domain::Availability ready = domain::availability::Ready{};
    co_return ready;
  }
  asio::awaitable<void> send(std::string prompt, std::optional<std::string> session_id,
                             domain::AgentEventSender events, async::CancellationToken cancel) override {
    using namespace asio::experimental::awaitable_operators;
    // Shared between this coroutine and the test, so the record stays valid after the send has
    // returned.
    auto call = std::make_shared<Call>(std::move(prompt), std::move(session_id), events, cancel);
    {
      // Released before the co_await below, so call() can take the mutex while the send is
      // waiting.
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
    }
    if (throw_at_once) throw std::runtime_error("pipe set-up failed");
    // The || operator resumes as soon as one side completes and cancels the other wait.
    co_await (cancel.cancelled() || call->finish.cancelled());
    // Set before the possible throw, so tests can wait for it in both cases.
    call->returned = true;
    if (throw_on_return) throw std::runtime_error("late failure");
  }

  std::size_t call_count() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  std::shared_ptr<Call> call(std::size_t i) {
    // start_turn only spawns the send, so the call may not have arrived yet when it returns.
    EXPECT_TRUE(wait_until([&] { return call_count() > i; })) << "no call " << i;
    std::lock_guard lock(mutex_);
    return calls_.at(i);
  }

  bool throw_at_once = false;
  bool throw_on_return = false;

 private:
  std::string name_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Call>> calls_;
};

// Gives each test a fresh host with the single provider "claude".
class Conversation : public ::testing::Test {
 protected:
  Conversation() : cli_(std::make_shared<ScriptedCli>("claude")) {
    host_ = AgentRuntime::create({cli_}, {"claude"}, rt_.executor());
  }

  // Feeds one event and waits until the consumer applied it.
  void apply(Call& call, AgentEvent e) {
    // Read before the push, since the consumer may apply the event at once. The wait relies on
    // each applied event raising the version and on nothing else changing the conversation
    // meanwhile.
    std::uint64_t before = host_->version();
    call.push(std::move(e));
    ASSERT_TRUE(wait_until([&] { return host_->version() > before; }));
  }

  std::string last_text() {
    auto snap = host_->snapshot();
    return snap.messages.empty() ? std::string() : snap.messages.back().text;
  }

  // Declared first, so it exists before the constructor body asks for its executor and is
  // destroyed after the host and the provider.
  async::Runtime rt_{2};
  std::shared_ptr<ScriptedCli> cli_;
  std::shared_ptr<AgentRuntime> host_;
};

// The sizes matter because the live marker is later removed by its byte length. A second "search"
// adds " ×2", which is 4 bytes as × takes two, so 19 becomes 23; ", edit" adds 6 more and gives
// 29. At the start of a reply the leading newline goes, so 19 becomes 18.
TEST(ToolBurst, MarkerForms) {
  using Entries = std::vector<std::pair<std::string, std::uint32_t>>;
  EXPECT_EQ(ToolBurst::marker(Entries{{"search", 1}}, true, false), "\n*using search\u2026*\n");
  EXPECT_EQ(ToolBurst::marker(Entries{{"search", 1}}, true, false).size(), 19u);
  EXPECT_EQ(ToolBurst::marker(Entries{{"search", 2}}, true, false).size(), 23u);
  EXPECT_EQ(ToolBurst::marker(Entries{{"search", 2}, {"edit", 1}}, true, false),
            "\n*using search \u00d72, edit\u2026*\n");
  EXPECT_EQ(ToolBurst::marker(Entries{{"search", 2}, {"edit", 1}}, true, false).size(), 29u);
  EXPECT_EQ(ToolBurst::marker(Entries{{"search", 1}}, true, true), "*using search\u2026*\n");
  EXPECT_EQ(ToolBurst::marker(Entries{{"search", 1}}, true, true).size(), 18u);
  EXPECT_EQ(ToolBurst::marker(Entries{{"search", 2}, {"edit", 1}}, false, false),
            "\n*used search \u00d72, edit*\n\n");
  EXPECT_EQ(ToolBurst::marker(Entries{{"search", 0}}, false, true), "*used search*\n\n");
}

TEST_F(Conversation, WorkedExample) {
  host_->start_turn("claude", "look around");
  auto call = cli_->call(0);
  EXPECT_EQ(call->prompt, "look around");
  EXPECT_EQ(call->session, std::nullopt);
  // Can be checked without waiting: both messages are added within start_turn itself.
  auto snap = host_->snapshot();
  EXPECT_EQ(snap.messages, (std::vector<ChatMessage>{{"look around", ChatRole::User},
                                                     {"", ChatRole::Assistant}}));
  EXPECT_EQ(snap.phase, domain::AgentPhase(phase::Running{}));

  struct Step {
    AgentEvent event;
    std::string text;
  };
  // Follows one reply through a burst of tools. "Let me look." has 12 bytes and the first marker
  // adds 19; the second search cuts those 19 and appends 23, and "edit" cuts 23 and appends 29.
  // The text "Done." then turns the live marker into its settled form before it is appended.
  const Step steps[] = {
      {ev::TextDelta{"Let me look."}, "Let me look."},
      {ev::ToolUse{"search"}, "Let me look.\n*using search\u2026*\n"},
      {ev::ToolUse{"search"}, "Let me look.\n*using search \u00d72\u2026*\n"},
      {ev::ToolUse{"edit"}, "Let me look.\n*using search \u00d72, edit\u2026*\n"},
      {ev::TextDelta{"Done."}, "Let me look.\n*used search \u00d72, edit*\n\nDone."},
      {ev::Done{}, "Let me look.\n*used search \u00d72, edit*\n\nDone."},
  };
  for (const Step& step : steps) {
    // This works for the last step too: Done leaves the text alone here but still raises the
    // version.
    apply(*call, step.event);
    EXPECT_EQ(last_text(), step.text);
  }
  EXPECT_EQ(host_->phase(), domain::AgentPhase(phase::Finished{}));
  EXPECT_EQ(host_->provider(), "claude");
}

TEST_F(Conversation, MarkersAtTheStartAndBurstsStartAfresh) {
  host_->start_turn("claude", "q");
  auto call = cli_->call(0);
  apply(*call, ev::ToolUse{"search"});
  EXPECT_EQ(last_text(), "*using search\u2026*\n");
  apply(*call, ev::ToolUse{"search"});
  EXPECT_EQ(last_text(), "*using search \u00d72\u2026*\n");
  apply(*call, ev::Session{"s"});  // never settles a marker
  EXPECT_EQ(last_text(), "*using search \u00d72\u2026*\n");
  apply(*call, ev::TextDelta{""});  // even an empty delta settles it
  EXPECT_EQ(last_text(), "*used search \u00d72*\n\n");
  // The settled marker ends in two newlines and the new one brings its own, as it does not start
  // the reply; hence three in a row. The count starts again at one.
  apply(*call, ev::ToolUse{"search"});
  EXPECT_EQ(last_text(), "*used search \u00d72*\n\n\n*using search\u2026*\n");
  apply(*call, ev::Done{});  // settles the live marker
  EXPECT_EQ(last_text(), "*used search \u00d72*\n\n\n*used search*\n\n");
  apply(*call, ev::TextDelta{"after"});  // same generation: still applied
  EXPECT_EQ(last_text(), "*used search \u00d72*\n\n\n*used search*\n\nafter");
}

TEST_F(Conversation, UnknownProviderChangesNothing) {
  auto before = host_->snapshot();
  std::uint64_t version = host_->version();
  // Names are matched exactly, including case, and an empty name selects no default.
  for (const char* name : {"Claude", "codex", ""}) {
    // A new capture in each round, so that exactly one warning is expected for each name.
    log::Capture capture;
    host_->start_turn(name, "hi");
    auto warned = capture.find("start_turn: unknown provider");
    ASSERT_EQ(warned.size(), 1u) << name;
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_EQ(warned[0].field("provider")->value, name);
  }
  EXPECT_EQ(host_->snapshot(), before);
  EXPECT_EQ(host_->version(), version);
  EXPECT_EQ(cli_->call_count(), 0u);

  // A host without providers treats every name as unknown and stays at version 0.
  auto empty = AgentRuntime::create({}, {}, rt_.executor());
  log::Capture capture;
  empty->start_turn("claude", "hi");
  EXPECT_TRUE(capture.contains("start_turn: unknown provider"));
  EXPECT_EQ(empty->version(), 0u);
}

TEST_F(Conversation, NewTurnSupersedesTheRunningOne) {
  host_->start_turn("claude", "one");
  auto first = cli_->call(0);
  apply(*first, ev::TextDelta{"a"});
  apply(*first, ev::ToolUse{"grep"});
  // Starts the second turn while the first reply still ends in a live marker, which must be
  // settled in the old message and not in the new reply.
  host_->start_turn("claude", "two");
  EXPECT_TRUE(first->cancel.is_cancelled());
  auto second = cli_->call(1);
  EXPECT_FALSE(second->cancel.is_cancelled());
  auto snap = host_->snapshot();
  EXPECT_EQ(snap.messages, (std::vector<ChatMessage>{{"one", ChatRole::User},
                                                     {"a\n*used grep*\n\n", ChatRole::Assistant},
                                                     {"two", ChatRole::User},
                                                     {"", ChatRole::Assistant}}));
  // The old turn's late events are dropped; its queue is closed by the consumer.
  std::uint64_t version = host_->version();
  (void)first->events.send_blocking(ev::TextDelta{"late"});
  (void)first->events.send_blocking(ev::Done{});
  // Waiting for this event gives a fixed point to count from: had a late event been applied as
  // well, the version would have risen by more than one.
  apply(*second, ev::TextDelta{"b"});
  EXPECT_EQ(host_->version(), version + 1);
  EXPECT_EQ(host_->snapshot().messages.back().text, "b");
  EXPECT_EQ(host_->snapshot().messages[1].text, "a\n*used grep*\n\n");
  EXPECT_EQ(host_->phase(), domain::AgentPhase(phase::Running{}));
}

TEST_F(Conversation, CancelTurn) {
  std::uint64_t version = host_->version();
  host_->cancel_turn();  // nothing runs
  // Without a running turn there is no change to publish.
  EXPECT_EQ(host_->version(), version);

  host_->start_turn("claude", "q");
  auto call = cli_->call(0);
  apply(*call, ev::TextDelta{"partial"});
  apply(*call, ev::ToolUse{"edit"});
  version = host_->version();
  host_->cancel_turn();
  host_->cancel_turn();  // counts once
  // The first cancel takes the token out, so the second finds none and returns early.
  EXPECT_EQ(host_->version(), version + 1);
  EXPECT_TRUE(call->cancel.is_cancelled());
  EXPECT_EQ(last_text(), "partial\n*used edit*\n\n");
  EXPECT_EQ(host_->phase(), domain::AgentPhase(phase::Finished{}));
  // The cancelled turn's late result changes nothing.
  (void)call->events.send_blocking(ev::Error{"killed"});
  // The provider returns because of the cancellation alone; finish is not used here.
  EXPECT_TRUE(wait_until([&] { return call->returned.load(); }));
  EXPECT_EQ(host_->phase(), domain::AgentPhase(phase::Finished{}));
  EXPECT_EQ(host_->version(), version + 1);
}

TEST_F(Conversation, ErrorFailsTheTurnAndANewTurnRunsAgain) {
  host_->start_turn("claude", "q");
  auto call = cli_->call(0);
  apply(*call, ev::TextDelta{"x"});
  apply(*call, ev::Error{"claude exited early: exit status: 1: boom"});
  EXPECT_EQ(host_->phase(),
            domain::AgentPhase(phase::Failed{"claude exited early: exit status: 1: boom"}));
  // A failed turn does not block the conversation; the next start replaces the phase with Running.
  host_->start_turn("claude", "again");
  EXPECT_EQ(host_->phase(), domain::AgentPhase(phase::Running{}));
}

TEST_F(Conversation, SessionIdCarriesAcrossTurnsUntilANewConversation) {
  host_->start_turn("claude", "1");
  auto c1 = cli_->call(0);
  apply(*c1, ev::Session{"s1"});
  apply(*c1, ev::Done{});
  // Done dropped the host's token without cancelling it, so the next start_turn would not wake
  // this call; the test has to release it.
  c1->end();

  host_->start_turn("claude", "2");  // after a finished turn
  auto c2 = cli_->call(1);
  EXPECT_EQ(c2->session, "s1");
  apply(*c2, ev::Session{"s2"});
  apply(*c2, ev::Error{"bad"});

  host_->start_turn("claude", "3");  // after a failed turn
  auto c3 = cli_->call(2);
  // "s2" came from a turn that failed afterwards: a reported session id is kept whatever the
  // outcome of its turn.
  EXPECT_EQ(c3->session, "s2");
  host_->cancel_turn();

  host_->start_turn("claude", "4");  // after a cancelled turn
  auto c4 = cli_->call(3);
  EXPECT_EQ(c4->session, "s2");

  host_->new_conversation();  // during a turn
  EXPECT_TRUE(c4->cancel.is_cancelled());
  auto snap = host_->snapshot();
  EXPECT_TRUE(snap.messages.empty());
  EXPECT_EQ(snap.phase, domain::AgentPhase(phase::Idle{}));
  // The provider name survives, unlike messages, prompt and session id.
  EXPECT_EQ(host_->provider(), "claude");

  host_->start_turn("claude", "5");
  EXPECT_EQ(cli_->call(4)->session, std::nullopt);
}

TEST_F(Conversation, LateSessionOfASupersededTurnIsDiscarded) {
  host_->start_turn("claude", "1");
  auto c1 = cli_->call(0);
  host_->start_turn("claude", "2");
  auto c2 = cli_->call(1);
  // The first turn had not reported a session when the second one started, so there was none to
  // pass on.
  EXPECT_EQ(c2->session, std::nullopt);
  (void)c1->events.send_blocking(ev::Session{"old"});
  // Whether the "old" event was refused by a closed queue or taken out and dropped, only this id
  // may reach the third turn.
  apply(*c2, ev::Session{"new"});
  apply(*c2, ev::Done{});
  host_->start_turn("claude", "3");
  EXPECT_EQ(cli_->call(2)->session, "new");
}

TEST_F(Conversation, QueueClosingWithoutAResultKeepsRunning) {
  host_->start_turn("claude", "q");
  auto call = cli_->call(0);
  apply(*call, ev::TextDelta{"half"});
  // Closes the queue with neither Done nor Error sent.
  call->end();
  ASSERT_TRUE(wait_until([&] { return call->returned.load(); }));
  EXPECT_EQ(host_->phase(), domain::AgentPhase(phase::Running{}));
  // The turn still counts as running, so the host kept its token and cancelling can finish it.
  host_->cancel_turn();
  EXPECT_EQ(host_->phase(), domain::AgentPhase(phase::Finished{}));
}

TEST_F(Conversation, LaterProviderOfTheSameNameWins) {
  auto first = std::make_shared<ScriptedCli>("claude");
  auto second = std::make_shared<ScriptedCli>("claude");
  auto host = AgentRuntime::create({first, second}, {"claude"}, rt_.executor());
  EXPECT_EQ(host->providers(), std::vector<std::string>{"claude"});
  host->start_turn("claude", "q");
  // Used for its wait: it fails the test if the second provider is not called. Only then is a
  // count of 0 for the first one meaningful.
  second->call(0);
  EXPECT_EQ(first->call_count(), 0u);
  // Lets the waiting send return.
  host->cancel_turn();
}

TEST_F(Conversation, Shutdown) {
  // No task has been stored, so there is nothing to wait for.
  rt_.block_on(host_->shutdown());  // no turn yet: at once

  host_->start_turn("claude", "q");
  auto call = cli_->call(0);
  rt_.block_on(host_->shutdown());
  EXPECT_TRUE(call->cancel.is_cancelled());
  // No polling needed: the token that shutdown awaits is set when the send task has ended.
  EXPECT_TRUE(call->returned.load());  // the send returned before shutdown completed
  EXPECT_EQ(host_->phase(), domain::AgentPhase(phase::Finished{}));

  // Shutdown ends the turn, not the host, which accepts new turns afterwards.
  host_->start_turn("claude", "still usable");
  EXPECT_EQ(cli_->call(1)->prompt, "still usable");
}

TEST_F(Conversation, ExceptionInTheSendTaskFailsTheTurn) {
  cli_->throw_at_once = true;
  host_->start_turn("claude", "q");
  // Index 3 is the Failed alternative, as the comparison below confirms. Waiting on the index
  // leaves the message to be checked separately.
  ASSERT_TRUE(wait_until([&] { return host_->phase().index() == 3; }));
  EXPECT_EQ(host_->phase(), domain::AgentPhase(phase::Failed{"agent turn failed: pipe set-up failed"}));
}

TEST_F(Conversation, ExceptionWhileReturning) {
  cli_->throw_on_return = true;
  host_->start_turn("claude", "q");
  auto call = cli_->call(0);
  apply(*call, ev::TextDelta{"part"});
  call->end();  // returns without cancellation, then throws
  ASSERT_TRUE(wait_until([&] { return host_->phase().index() == 3; }));
  EXPECT_EQ(host_->phase(), domain::AgentPhase(phase::Failed{"agent turn failed: late failure"}));
  // A failure keeps the partial reply.
  EXPECT_EQ(last_text(), "part");

  // After a cancellation the failure is not reported.
  host_->start_turn("claude", "q2");
  auto second = cli_->call(1);
  // The throw_on_return flag is still set, so this send throws as well, but only after its token
  // was cancelled. Shutdown returns once the send task has dealt with that, so the phase below is
  // final.
  rt_.block_on(host_->shutdown());
  EXPECT_TRUE(second->returned.load());
  EXPECT_EQ(host_->phase(), domain::AgentPhase(phase::Finished{}));
}

// Compares just the two snapshot fields that the other tests leave out.
void expect_extras(const domain::ConversationSnapshot& snap, const std::string& provider, std::uint64_t version) {
  EXPECT_EQ(snap.provider, provider);
  EXPECT_EQ(snap.version, version);
}

// A start counts as one change although it adds two messages, so the version goes from 0 to 1. A
// new conversation raises it to 2 and does not reset it.
TEST_F(Conversation, SnapshotCarriesProviderAndVersion) {
  expect_extras(host_->snapshot(), "", 0);
  host_->start_turn("claude", "q");
  expect_extras(host_->snapshot(), "claude", 1);
  host_->new_conversation();
  expect_extras(host_->snapshot(), "claude", 2);
  EXPECT_EQ(host_->version(), 2u);
}

TEST_F(Conversation, SubscribeWakesOnlyForLaterChanges) {
  host_->start_turn("claude", "q");
  auto call = cli_->call(0);
  auto changes = host_->subscribe();
  // The start of the turn was published before the subscription, so it counts as seen.
  EXPECT_FALSE(changes.has_changed());
  apply(*call, ev::TextDelta{"x"});
  EXPECT_TRUE(changes.has_changed());
  // borrow also marks the value as seen, which is why the next check finds no change.
  EXPECT_EQ(changes.borrow(), host_->version());
  EXPECT_FALSE(changes.has_changed());
  host_->cancel_turn();
}

}  // namespace
}  // namespace tarvell::agents
