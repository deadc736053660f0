/*
 * Checks the result source against a fake host whose providers and snapshot each test sets
 * directly. The helpers at the top build the expected widgets and rows by hand, with literal ids,
 * titles and scores, so a changed constant or layout in the source shows up as a mismatch. The
 * Source fixture drives query() through a real channel and runtime and hands back the batch that
 * arrived. The later tests call transcript_row(), trigger_prompt() and capitalize_provider()
 * directly, without a host.
 */
#include "agents/source.h"

#include "async/channel.h"
#include "async/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace tarvell::agents {
namespace {

using domain::ChatMessage;
using domain::ChatRole;
using domain::ConversationSnapshot;
using domain::PluginWidget;
using domain::RankedResult;
namespace phase = domain::agent_phase;
namespace widget = domain::widget;

// Stands in for the conversation host. A query may only read the provider list and the snapshot,
// so the calls that would start, cancel, reset, watch or separately ask for the phase fail the
// test as soon as they happen.
class FakeHost : public domain::AgentHost {
 public:
  std::vector<std::string> providers() override {
    ++provider_calls;
    return names;
  }
  void start_turn(std::string, std::string) override { ADD_FAILURE() << "start_turn"; }
  void cancel_turn() override { ADD_FAILURE() << "cancel_turn"; }
  void new_conversation() override { ADD_FAILURE() << "new_conversation"; }
  ConversationSnapshot snapshot() override {
    ++snapshot_calls;
    return snap;
  }
  domain::AgentPhase phase() override {
    ADD_FAILURE() << "phase";
    return snap.phase;
  }
  async::WatchReceiver<std::uint64_t> subscribe() override {
    ADD_FAILURE() << "subscribe";
    return changes.subscribe();
  }
  asio::awaitable<void> shutdown() override { co_return; }

  std::vector<std::string> names{"claude"};
  ConversationSnapshot snap;
  // Let a test prove that a call was or was not made, which the returned rows alone cannot show.
  std::atomic<int> provider_calls{0}, snapshot_calls{0};
  // Exists so that subscribe() has a valid receiver to return after it has reported the failure.
  async::WatchSender<std::uint64_t> changes{0};
};

// Expected widgets, written out independently of the source.
PluginWidget label(std::string text, bool bold, bool muted, bool small, bool pulse = false) {
  widget::Label l;
  l.text = std::move(text);
  l.bold = bold;
  l.muted = muted;
  l.small = small;
  l.pulse = pulse;
  return l;
}
// Complete messages leave both offsets unset; a streaming reply sets both.
PluginWidget md(std::string source, std::optional<std::size_t> reveal_from = std::nullopt,
                std::optional<std::size_t> stream_len = std::nullopt) {
  widget::Markdown m;
  m.source = std::move(source);
  m.reveal_from = reveal_from;
  m.stream_len = stream_len;
  return m;
}
// The empty first label and `spread` belong together: the row has two children, with the text as
// the second.
PluginWidget user(std::string text) {
  return widget::Row{.children = {label("", false, false, false), label(std::move(text), false, true, true)},
                     .spread = true};
}
// Small, unlike the empty label inside user(), so the two are not interchangeable in a comparison.
PluginWidget spacer() { return label("", false, false, true); }

// The title is a separate argument so that the expected capitalisation is spelled out in each case
// and not computed by the function under test. The action's label uses the plain name: provider
// "ai" has the title "Ask Ai" but the action "Ask ai".
RankedResult ask(std::string provider, std::string title, std::string prompt) {
  domain::PluginRow row;
  row.plugin = "agent";
  row.actions = {domain::NamedAction{"agent", domain::invocation::Agent{provider, prompt},
                                     "Ask " + provider}};
  row.id = "agent:ask:" + provider;
  row.widget = widget::Row{.children = {label(std::move(title), true, false, false),
                                        label(prompt, false, true, false)},
                           .spread = false};
  row.keep_open = true;
  return RankedResult{row, 0.95f};
}

// `running` settles two things at once: a running row has no action and scores 0.99, any other
// offers "New conversation" and scores 0.9.
RankedResult transcript(std::vector<PluginWidget> children, bool running) {
  domain::PluginRow row;
  row.plugin = "agent";
  if (!running)
    row.actions = {domain::NamedAction{"agent", domain::invocation::NewConversation{}, "New conversation"}};
  row.id = "agent:conversation";
  row.widget = widget::Column{.children = std::move(children)};
  row.keep_open = true;
  return RankedResult{row, running ? 0.99f : 0.9f};
}

ConversationSnapshot snapshot(std::vector<ChatMessage> messages, domain::AgentPhase p) {
  ConversationSnapshot s;
  s.messages = std::move(messages);
  s.phase = std::move(p);
  return s;
}

const ConversationSnapshot kIdle = snapshot({}, phase::Idle{});
// Differs from kStreaming only in the empty reply, which is what selects the "thinking" line over
// streamed text.
const ConversationSnapshot kThinking =
    snapshot({{"q", ChatRole::User}, {"", ChatRole::Assistant}}, phase::Running{});
const ConversationSnapshot kStreaming =
    snapshot({{"q", ChatRole::User}, {"Hello", ChatRole::Assistant}}, phase::Running{});
const ConversationSnapshot kFinished =
    snapshot({{"q", ChatRole::User}, {"Hi *there*", ChatRole::Assistant}}, phase::Finished{});
// Holds the same messages as kThinking, so only the phase accounts for the different row.
const ConversationSnapshot kFailed =
    snapshot({{"q", ChatRole::User}, {"", ChatRole::Assistant}}, phase::Failed{"claude CLI not found"});

RankedResult finished_row() { return transcript({user("q"), md("Hi *there*")}, false); }
// The empty reply stays as an empty Markdown here, because it is left out only while the turn is
// running. The error text follows it as the status line.
RankedResult failed_row() {
  return transcript({user("q"), md(""), label("claude CLI not found", false, true, false)}, false);
}
RankedResult thinking_row() {
  return transcript({user("q"), label("thinking\u2026", false, true, false, true)}, true);
}
// "Hello" is shorter than the reveal window, so revealing starts at 0. The 5 is its length without
// the cursor mark.
RankedResult streaming_row() { return transcript({user("q"), md("Hello\u258d", 0, 5)}, true); }

class Source : public ::testing::Test {
 protected:
  // The batch the source sent, or nothing.
  std::optional<domain::ResultBatch> query(const std::string& text, bool cancelled = false) {
    // Nothing reads until the query has finished, so the queue needs free room or a send would
    // wait forever. Space beyond one batch also lets a surplus batch arrive and be noticed below.
    auto [tx, rx] = async::bounded_channel<domain::ResultBatch>(4);
    async::CancellationToken token;
    if (cancelled) token.cancel();
    AgentResultSource source(host_);
    // The coroutine uses `source` through its this pointer, so the object must outlive it;
    // block_on returns only when the query is done.
    rt_.block_on(source.query(domain::SearchQuery::create(text), token, std::move(tx)));
    auto batch = rx.try_recv();
    EXPECT_EQ(rx.try_recv(), std::nullopt) << "more than one batch";
    return batch;
  }

  async::Runtime rt_{1};
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
};

// Runs one table through query(). Empty `Rows{}` and `std::nullopt` are different outcomes:
// "hello" beside a finished conversation must send a batch without rows, whereas empty text with
// an idle host must send nothing.
TEST_F(Source, RowsForEachQueryAndConversationState) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> providers;
    ConversationSnapshot snap;
    std::optional<std::vector<RankedResult>> rows;  // nothing: no batch at all
  };
  using Rows = std::vector<RankedResult>;
  const std::vector<std::string> claude{"claude"};
  // Where both kinds of row appear, the Ask rows come first, since the comparison is sensitive to
  // order. The white space cases follow Unicode: U+00A0 counts as a separator, U+200B does not.
  const Case cases[] = {
      {"ask", "claude fix the build", claude, kIdle, Rows{ask("claude", "Ask Claude", "fix the build")}},
      {"trimmed, folded, case kept", "  CLAUDE   Fix It  ", claude, kIdle,
       Rows{ask("claude", "Ask Claude", "Fix It")}},
      {"tab after the name", "claude\tfix", claude, kIdle, Rows{ask("claude", "Ask Claude", "fix")}},
      {"no-break space after the name", "claude\u00a0fix", claude, kIdle,
       Rows{ask("claude", "Ask Claude", "fix")}},
      {"zero-width space is no white space", "claude\u200bfix", claude, kIdle, Rows{}},
      {"glued to the name", "claudefix", claude, kIdle, Rows{}},
      {"shorter name", "claud fix", claude, kIdle, Rows{}},
      {"name alone, no conversation", "claude", claude, kIdle, Rows{}},
      {"name alone, finished", "Claude", claude, kFinished, Rows{finished_row()}},
      {"name alone, failed", "claude", claude, kFailed, Rows{failed_row()}},
      {"ask beside a finished conversation", "claude more", claude, kFinished,
       Rows{ask("claude", "Ask Claude", "more"), finished_row()}},
      {"other text, finished", "hello", claude, kFinished, Rows{}},
      {"other text, running", "hello", claude, kThinking, Rows{thinking_row()}},
      {"ask while running", "claude next", claude, kStreaming,
       Rows{ask("claude", "Ask Claude", "next"), streaming_row()}},
      {"empty, no conversation", "", claude, kIdle, std::nullopt},
      {"empty, finished", "", claude, kFinished, Rows{finished_row()}},
      {"empty, failed", "", claude, kFailed, Rows{failed_row()}},
      {"empty, running", "", claude, kStreaming, Rows{streaming_row()}},
      {"non-ASCII letters must match exactly", "\u00c9mile hi", {"\u00e9mile"}, kIdle, Rows{}},
      {"non-ASCII name, exact", "\u00e9mile hi", {"\u00e9mile"}, kIdle,
       Rows{ask("\u00e9mile", "Ask \u00c9mile", "hi")}},
      {"capitalised with a full mapping", "\u00dfot go", {"\u00dfot"}, kIdle,
       Rows{ask("\u00dfot", "Ask SSot", "go")}},
      {"every matching provider, in order", "ai x", {"ai", "AI"}, kIdle,
       Rows{ask("ai", "Ask Ai", "x"), ask("AI", "Ask AI", "x")}},
      {"no providers, finished", "claude", {}, kFinished, Rows{}},
      {"no providers, running", "anything", {}, kThinking, Rows{thinking_row()}},
      {"no providers, empty, idle", "", {}, kIdle, std::nullopt},
  };
  for (const Case& c : cases) {
    // All cases share the fixture's one host, so both fields are set anew each time and nothing
    // carries over from the case before.
    host_->names = c.providers;
    host_->snap = c.snap;
    auto batch = query(c.text);
    if (!c.rows) {
      EXPECT_EQ(batch, std::nullopt) << c.name;
      continue;
    }
    // ASSERT rather than EXPECT, because the next lines dereference the batch.
    ASSERT_TRUE(batch.has_value()) << c.name;
    EXPECT_EQ(batch->source, "agent") << c.name;
    EXPECT_EQ(batch->results, *c.rows) << c.name;
  }
}

TEST_F(Source, CancelledTokenAsksNothingAndSendsNothing) {
  // Empty text with a finished conversation would normally send a transcript, so the silence can
  // only come from the token.
  host_->snap = kFinished;
  EXPECT_EQ(query("", /*cancelled=*/true), std::nullopt);
  EXPECT_EQ(host_->provider_calls.load(), 0);
  EXPECT_EQ(host_->snapshot_calls.load(), 0);
}

// The inner block destroys the receiver before the query starts. Finished phase and empty text
// guarantee a row, so the query really reaches its send on the closed queue, and block_on must
// still return normally.
TEST_F(Source, ClosedQueueIsNoError) {
  auto [tx, rx] = async::bounded_channel<domain::ResultBatch>(1);
  { auto gone = std::move(rx); }
  AgentResultSource source(host_);
  host_->snap = kFinished;
  rt_.block_on(source.query(domain::SearchQuery::create(""), {}, std::move(tx)));
  // Shows that the query got past its first cancellation check and did not simply return early.
  EXPECT_EQ(host_->snapshot_calls.load(), 1);
}

TEST(Transcript, SpacersBeforeLaterUserTurnsOnly) {
  auto row = transcript_row(snapshot({{"one", ChatRole::User},
                                      {"first", ChatRole::Assistant},
                                      {"two", ChatRole::User},
                                      {"", ChatRole::Assistant}},
                                     phase::Finished{}));
  // The user message at index 0 has no spacer, the one at index 2 has. The last reply is empty but
  // kept, as the turn is finished.
  EXPECT_EQ(row, transcript({user("one"), md("first"), spacer(), user("two"), md("")}, false));
}

TEST(Transcript, ThinkingLeavesTheEmptyReplyOut) {
  // A running turn without messages has no last message to inspect and must still give the status
  // line.
  EXPECT_EQ(transcript_row(snapshot({}, phase::Running{})),
            transcript({label("thinking\u2026", false, true, false, true)}, true));
  // The same messages as in the spacer test, now running: the empty reply gives way to the
  // "thinking" line and the earlier turns stay as they were.
  auto row = transcript_row(snapshot({{"one", ChatRole::User},
                                      {"first", ChatRole::Assistant},
                                      {"two", ChatRole::User},
                                      {"", ChatRole::Assistant}},
                                     phase::Running{}));
  EXPECT_EQ(row, transcript({user("one"), md("first"), spacer(), user("two"),
                             label("thinking\u2026", false, true, false, true)},
                            true));
}

TEST(Transcript, StreamingReplyRevealsAtMostItsLast240Bytes) {
  struct Case {
    const char* name;
    std::string reply;
    std::size_t reveal_from;
  };
  // "é" is two bytes; with 999 bytes before, offset 760 falls inside one.
  std::string mixed = std::string(759, 'a') + "\u00e9" + std::string(239, 'b');
  // Up to 240 bytes everything is revealed, from 0. Beyond that it is the length minus 240: 241
  // gives 1, 1000 gives 760. `mixed` is 759 + 2 + 239 = 1000 bytes, and its offset 760 is the
  // second byte of "é", so the start moves back to 759.
  const Case cases[] = {
      {"short", "Hello", 0},
      {"exactly 240", std::string(240, 'x'), 0},
      {"241", std::string(241, 'x'), 1},
      {"1000", std::string(1000, 'x'), 760},
      {"inside a character", mixed, 759},
  };
  for (const Case& c : cases) {
    auto row = transcript_row(snapshot({{"q", ChatRole::User}, {c.reply, ChatRole::Assistant}},
                                       phase::Running{}));
    EXPECT_EQ(row, transcript({user("q"), md(c.reply + "\u258d", c.reveal_from, c.reply.size())}, true))
        << c.name;
  }
}

TEST(TriggerPrompt, Rules) {
  // Only the front is trimmed, so the trailing space survives here; query() trims the whole text
  // beforehand.
  EXPECT_EQ(trigger_prompt("claude  go on ", "claude"), std::optional<std::string_view>("go on "));
  // The three refusals end at different checks: nothing but white space after the name, nothing at
  // all after it, and a text shorter than the name.
  EXPECT_EQ(trigger_prompt("claude ", "claude"), std::nullopt);
  EXPECT_EQ(trigger_prompt("claude", "claude"), std::nullopt);
  EXPECT_EQ(trigger_prompt("cl", "claude"), std::nullopt);
  // The name's length must end on a character boundary of the text.
  EXPECT_EQ(trigger_prompt("\xc3\xa9 x", "\xc3"), std::nullopt);
  // Kept in a named string because the returned view points into it and is used after the call.
  std::string text = "CLAUDE hi";
  auto prompt = trigger_prompt(text, "claude");
  ASSERT_TRUE(prompt);
  // Six letters and one space precede the prompt, hence 7.
  EXPECT_EQ(prompt->data(), text.data() + 7);  // a part of the text, not a copy
}

TEST(CapitalizeProvider, FirstCharacterOnly) {
  // The rest of the name is left alone, so "gPT" becomes "GPT" and not "Gpt". "ß" takes two bytes
  // and becomes two letters, which checks that the remainder is cut after the whole character.
  EXPECT_EQ(capitalize_provider("claude"), "Claude");
  EXPECT_EQ(capitalize_provider("\u00dfx"), "SSx");
  EXPECT_EQ(capitalize_provider("gPT"), "GPT");
  EXPECT_EQ(capitalize_provider(""), "");
}

}  // namespace
}  // namespace tarvell::agents
