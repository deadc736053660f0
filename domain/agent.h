#pragma once
// Records of the agent conversation and the two agent ports.
#include "async/cancellation.h"
#include "async/channel.h"
#include "async/watch.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvell::domain {

namespace agent_event {
struct Session { std::string id{}; bool operator==(const Session&) const = default; };
struct TextDelta { std::string text{}; bool operator==(const TextDelta&) const = default; };
struct ToolUse { std::string tool{}; bool operator==(const ToolUse&) const = default; };
struct Done { bool operator==(const Done&) const = default; };
struct Error { std::string message{}; bool operator==(const Error&) const = default; };
}  // namespace agent_event

// Session, TextDelta, ToolUse, Done, Error, in this order.
using AgentEvent = std::variant<agent_event::Session, agent_event::TextDelta,
                                agent_event::ToolUse, agent_event::Done, agent_event::Error>;

namespace availability {
struct Ready { bool operator==(const Ready&) const = default; };
struct NotInstalled { bool operator==(const NotInstalled&) const = default; };
struct Error { std::string message{}; bool operator==(const Error&) const = default; };
}  // namespace availability

using Availability = std::variant<availability::Ready, availability::NotInstalled,
                                  availability::Error>;

enum class ChatRole : std::uint8_t { User, Assistant };

struct ChatMessage {
  std::string text{};  // an assistant message grows while its turn runs
  ChatRole role = ChatRole::User;
  bool operator==(const ChatMessage&) const = default;
};

namespace agent_phase {
struct Idle { bool operator==(const Idle&) const = default; };
struct Running { bool operator==(const Running&) const = default; };
struct Finished { bool operator==(const Finished&) const = default; };
struct Failed { std::string message{}; bool operator==(const Failed&) const = default; };
}  // namespace agent_phase

// Idle, Running, Finished, Failed, in this order.
using AgentPhase = std::variant<agent_phase::Idle, agent_phase::Running, agent_phase::Finished,
                                agent_phase::Failed>;

struct ConversationSnapshot {
  std::string prompt{};                 // the last prompt sent
  std::string provider{};               // provider of the latest started turn; "" before the first
  std::vector<ChatMessage> messages{};  // oldest first
  AgentPhase phase{};
  std::uint64_t version = 0;            // the change counter when the copy was taken
  bool operator==(const ConversationSnapshot&) const = default;
};

using AgentEventSender = async::Sender<AgentEvent>;
using AgentEventReceiver = async::Receiver<AgentEvent>;

// One external agent command-line tool.
class AgentCli {
 public:
  virtual ~AgentCli() = default;
  virtual std::string_view provider() const = 0;
  virtual asio::awaitable<Availability> probe() = 0;
  // The turn's events, its failure included, arrive on `events`.
  virtual asio::awaitable<void> send(std::string prompt, std::optional<std::string> session_id,
                                     AgentEventSender events, async::CancellationToken cancel) = 0;
};

// The agent conversation runtime.
class AgentHost {
 public:
  virtual ~AgentHost() = default;
  virtual std::vector<std::string> providers() = 0;
  virtual void start_turn(std::string provider, std::string prompt) = 0;
  virtual void cancel_turn() = 0;
  virtual void new_conversation() = 0;
  virtual ConversationSnapshot snapshot() = 0;
  virtual AgentPhase phase() = 0;
  // A change counter that grows on every change of the conversation.
  virtual async::WatchReceiver<std::uint64_t> subscribe() = 0;
  // Ends when the running turn has stopped.
  virtual asio::awaitable<void> shutdown() = 0;
};

}  // namespace tarvell::domain
