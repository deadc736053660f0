/*
 * Runs one conversation with an agent tool and keeps its transcript. Starting a turn cancels the
 * previous one, appends a user message and an empty reply, then spawns two coroutines: one drives
 * the provider and sends events into a bounded queue, the other takes them out and folds them into
 * the shared state. That state is guarded by one mutex, and a consumer applies an event only while
 * its turn's generation is still the current one. Each applied change raises the version and
 * publishes it to subscribers.
 */
#include "agents/runtime.h"

#include "async/channel.h"
#include "base/log.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <exception>
#include <variant>

namespace tarvell::agents {

namespace {

constexpr std::string_view kTarget = "tarvell_agents::runtime";

using domain::AgentEvent;
using domain::ChatMessage;
using domain::ChatRole;
namespace ev = domain::agent_event;

// Drops the live marker from the end of `text`.
void cut_marker(std::string& text, std::size_t marker_len) {
  // The size is unsigned, so a marker longer than the text must not be subtracted: 14 - 19 would
  // wrap round to a huge length. Such a text becomes empty instead.
  text.resize(marker_len > text.size() ? 0 : text.size() - marker_len);
}

asio::awaitable<void> send_task(std::shared_ptr<domain::AgentCli> cli, std::string prompt,
                                std::optional<std::string> session_id,
                                async::CancellationToken cancel, domain::AgentEventSender events) {
  // An escaping exception (a failed pipe or spawn set-up, an allocation
  // failure) would otherwise leave the conversation Running for ever.
  std::optional<std::string> failure;
  // C++ forbids co_await inside a catch handler, so the handlers just record the message and the
  // report is sent after them.
  try {
    // `events` is copied, not moved, because this task needs its own sender to report a failure
    // afterwards.
    co_await cli->send(std::move(prompt), std::move(session_id), events, cancel);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  // A cancelled turn has already been settled by whoever cancelled it, so its failure is of no
  // interest.
  if (failure && !cancel.is_cancelled()) {
    // Built outside the co_await expression (g++ 12 and aggregate temporaries).
    AgentEvent event = ev::Error{fmt::format("agent turn failed: {}", *failure)};
    (void)co_await events.send(std::move(event));
  }
}

asio::awaitable<void> consume(domain::AgentEventReceiver events,
                              std::shared_ptr<AgentRuntime::Shared> shared,
                              std::uint64_t generation) {
  // The loop also ends when the queue closes. That alone does not change the phase: a turn without
  // Done or Error stays Running.
  while (std::optional<AgentEvent> event = co_await events.recv()) {
    bool superseded = false;
    {
      // The generation check and the change share one lock, so no new turn can slip in between.
      // The lock ends with this block because a coroutine may resume on another thread, and a
      // std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(shared->mutex);
      if (shared->state.generation != generation) {
        superseded = true;
      } else {
        shared->state.apply(std::move(*event));
        shared->bump();
      }
    }
    // Releasing the receiver makes the old turn's later sends fail.
    if (superseded) co_return;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Tool markers

std::string ToolBurst::marker(const std::vector<std::pair<std::string, std::uint32_t>>& entries,
                              bool live, bool at_start) {
  std::string list;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) list += ", ";
    const auto& [name, count] = entries[i];
    // Counts of 0 and 1 both print the bare name.
    list += count <= 1 ? name : fmt::format("{} \u00d7{}", name, count);
  }
  std::string_view prefix = at_start ? "" : "\n";
  return live ? fmt::format("{}*using {}\u2026*\n", prefix, list)
              : fmt::format("{}*used {}*\n\n", prefix, list);
}

void AgentRuntime::State::settle_reply() {
  if (messages.empty() || burst.marker_len == 0) return;
  std::string& text = messages.back().text;
  // Must be read before the cut. A reply no longer than its marker consists of the marker alone,
  // so the settled form gets no leading newline either.
  bool at_start = text.size() <= burst.marker_len;
  cut_marker(text, burst.marker_len);
  burst.marker_len = 0;
  text += ToolBurst::marker(burst.entries, /*live=*/false, at_start);
  // The next tool use then starts a new list instead of counting on from this one.
  burst.entries.clear();
}

// Takes no lock itself; the caller holds the mutex and publishes the change.
void AgentRuntime::State::apply(AgentEvent event) {
  struct Visitor {
    State& s;
    void operator()(ev::Session& e) const { s.session_id = std::move(e.id); }
    void operator()(ev::TextDelta& e) const {
      // Settling comes first because the marker is found by its length from the end of the reply;
      // text appended behind a live marker would be cut in its place.
      s.settle_reply();
      if (!s.messages.empty()) s.messages.back().text += e.text;
    }
    void operator()(ev::ToolUse& e) const {
      if (s.messages.empty()) return;
      std::string& text = s.messages.back().text;
      // Without a live marker the length is 0, so this holds just for an empty reply.
      bool at_start = text.size() <= s.burst.marker_len;
      cut_marker(text, s.burst.marker_len);
      s.burst.marker_len = 0;
      auto& entries = s.burst.entries;
      // A linear search over a vector keeps the tools in order of first use.
      auto it = std::find_if(entries.begin(), entries.end(),
                             [&](const auto& entry) { return entry.first == e.tool; });
      if (it != entries.end()) {
        ++it->second;
      } else {
        entries.emplace_back(std::move(e.tool), 1);
      }
      std::string m = ToolBurst::marker(entries, /*live=*/true, at_start);
      // Counts bytes, as the cut does: "\n*using search…*\n" takes 19, since the ellipsis is three
      // bytes in UTF-8.
      s.burst.marker_len = m.size();
      text += m;
    }
    void operator()(ev::Done&) const {
      s.settle_reply();
      s.phase = domain::agent_phase::Finished{};
      // With the token gone, a later cancel_turn does nothing. The generation stays, so further
      // events of this turn are still applied.
      s.cancel.reset();
    }
    void operator()(ev::Error& e) const {
      s.settle_reply();
      s.phase = domain::agent_phase::Failed{std::move(e.message)};
      s.cancel.reset();
    }
  };
  std::visit(Visitor{*this}, event);
}

void AgentRuntime::Shared::bump() {
  state.version += 1;
  // The watch value cannot tell whether anyone listens, so the number is
  // stored even without receivers; a later subscriber counts it as seen.
  changes.send(state.version);
}

// ---------------------------------------------------------------------------
// AgentRuntime

std::shared_ptr<AgentRuntime> AgentRuntime::create(
    std::vector<std::shared_ptr<domain::AgentCli>> providers,
    std::vector<std::string> provider_names, asio::any_io_executor runtime) {
  std::unordered_map<std::string, std::shared_ptr<domain::AgentCli>> clis;
  // std::move is a mere cast here; the pointer is emptied by the assignment itself, after the key
  // has been read through it.
  for (auto& cli : providers) clis[std::string(cli->provider())] = std::move(cli);
  return std::make_shared<AgentRuntime>(std::move(clis), std::move(provider_names),
                                        std::move(runtime));
}

AgentRuntime::AgentRuntime(std::unordered_map<std::string, std::shared_ptr<domain::AgentCli>> clis,
                           std::vector<std::string> provider_names,
                           asio::any_io_executor runtime)
    : clis_(std::move(clis)),
      provider_names_(std::move(provider_names)),
      runtime_(std::move(runtime)),
      shared_(std::make_shared<Shared>()) {}

std::vector<std::string> AgentRuntime::providers() { return provider_names_; }

void AgentRuntime::start_turn(std::string provider, std::string prompt) {
  auto found = clis_.find(provider);
  // Returning before any state is touched leaves a running turn undisturbed.
  if (found == clis_.end()) {
    log::warn(kTarget, "start_turn: unknown provider", {{"provider", provider}});
    return;
  }
  std::shared_ptr<domain::AgentCli> cli = found->second;
  async::CancellationToken token;
  std::uint64_t generation = 0;
  std::optional<std::string> session_id;
  {
    std::lock_guard lock(shared_->mutex);
    State& s = shared_->state;
    if (auto previous = std::exchange(s.cancel, std::nullopt)) previous->cancel();
    // Raised under the same lock as the cancel, so events still queued from the old turn are
    // dropped.
    generation = ++s.generation;
    session_id = s.session_id;
    // Must precede the new messages: it works on the last message, and would otherwise write the
    // old marker into the new reply.
    s.settle_reply();
    s.messages.push_back(ChatMessage{prompt, ChatRole::User});
    // Later text and markers are appended to this empty reply.
    s.messages.push_back(ChatMessage{"", ChatRole::Assistant});
    s.provider = provider;
    s.prompt = prompt;
    s.phase = domain::agent_phase::Running{};
    s.cancel = token;
    shared_->bump();
  }

  auto [sender, receiver] = async::bounded_channel<AgentEvent>(kTurnQueueCapacity);
  async::CancellationToken finished;
  asio::co_spawn(runtime_,
                 send_task(std::move(cli), std::move(prompt), std::move(session_id), token,
                           std::move(sender)),
                 [finished](std::exception_ptr) { finished.cancel(); });
  {
    std::lock_guard lock(shared_->mutex);
    shared_->state.task = finished;
  }
  // The consumer holds the shared state, not this object, so the state lives as long as the
  // consumer needs it.
  asio::co_spawn(runtime_, consume(std::move(receiver), shared_, generation), asio::detached);
}

void AgentRuntime::cancel_turn() {
  std::lock_guard lock(shared_->mutex);
  State& s = shared_->state;
  auto running = std::exchange(s.cancel, std::nullopt);
  if (!running) return;
  running->cancel();
  // Keeps out what the cancelled tool may still send, such as an Error about being killed.
  s.generation += 1;
  s.settle_reply();
  if (std::holds_alternative<domain::agent_phase::Running>(s.phase))
    s.phase = domain::agent_phase::Finished{};
  shared_->bump();
}

void AgentRuntime::new_conversation() {
  std::lock_guard lock(shared_->mutex);
  State& s = shared_->state;
  if (auto running = std::exchange(s.cancel, std::nullopt)) running->cancel();
  // Unlike cancel_turn, this goes on and publishes a change even when no turn runs.
  s.generation += 1;
  s.messages.clear();
  s.prompt.clear();
  // A marker length left over here would put the old tools into the first reply of the next
  // conversation.
  s.burst = ToolBurst{};
  s.session_id.reset();
  s.phase = domain::agent_phase::Idle{};
  shared_->bump();
}

domain::ConversationSnapshot AgentRuntime::snapshot() {
  // One lock for the whole copy keeps messages, phase and version consistent with each other.
  std::lock_guard lock(shared_->mutex);
  const State& s = shared_->state;
  domain::ConversationSnapshot snap;
  snap.messages = s.messages;
  snap.phase = s.phase;
  snap.prompt = s.prompt;
  snap.provider = s.provider;
  snap.version = s.version;
  return snap;
}

domain::AgentPhase AgentRuntime::phase() {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.phase;
}

std::uint64_t AgentRuntime::version() {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.version;
}

std::string AgentRuntime::provider() {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.provider;
}

async::WatchReceiver<std::uint64_t> AgentRuntime::subscribe() { return shared_->changes.subscribe(); }

namespace {
asio::awaitable<void> await_task(std::optional<async::CancellationToken> finished) {
  if (finished) co_await finished->cancelled();
}
}  // namespace

// Deliberately no coroutine: an awaitable runs nothing until awaited, so only a plain function can
// cancel during the call. The wait itself is left to await_task.
asio::awaitable<void> AgentRuntime::shutdown() {
  // Done now, not when the caller first awaits the result.
  cancel_turn();
  std::optional<async::CancellationToken> finished;
  {
    std::lock_guard lock(shared_->mutex);
    // Taking the token out makes a second shutdown without a new turn complete at once.
    finished = std::exchange(shared_->state.task, std::nullopt);
  }
  return await_task(std::move(finished));
}

}  // namespace tarvell::agents
