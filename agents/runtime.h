#pragma once
// The one agent conversation: transcript, the tool's session id, the phase and
// the running turn. Each turn runs as a send task (the provider) and a
// consumer task (folds the provider's events into the transcript) joined by a
// bounded queue; a turn generation keeps events of superseded turns out.
#include "async/cancellation.h"
#include "async/watch.h"
#include "domain/agent.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvell::agents {

inline constexpr std::size_t kTurnQueueCapacity = 64;

// The tool uses of the current reply, shown as one marker line.
struct ToolBurst {
  std::vector<std::pair<std::string, std::uint32_t>> entries;  // by first use
  std::size_t marker_len = 0;  // bytes of live marker at the end of the reply

  // "*using search ×2, edit…*\n" (live) or "*used search ×2, edit*\n\n"
  // (settled), with a leading "\n" unless the marker starts the reply.
  static std::string marker(const std::vector<std::pair<std::string, std::uint32_t>>& entries,
                            bool live, bool at_start);
};

class AgentRuntime : public domain::AgentHost {
 public:
  // A later provider whose name is already taken replaces the earlier one.
  static std::shared_ptr<AgentRuntime> create(std::vector<std::shared_ptr<domain::AgentCli>> providers,
                                              std::vector<std::string> provider_names,
                                              asio::any_io_executor runtime);

  std::vector<std::string> providers() override;
  void start_turn(std::string provider, std::string prompt) override;
  void cancel_turn() override;
  void new_conversation() override;
  domain::ConversationSnapshot snapshot() override;
  domain::AgentPhase phase() override;
  async::WatchReceiver<std::uint64_t> subscribe() override;
  asio::awaitable<void> shutdown() override;

  // The change counter (+1 per change of the conversation).
  std::uint64_t version();
  // The provider name of the latest started turn ("" before the first).
  std::string provider();

  struct State {
    std::string provider;
    std::string prompt;  // the last prompt sent
    std::vector<domain::ChatMessage> messages;
    domain::AgentPhase phase = domain::agent_phase::Idle{};
    std::optional<std::string> session_id;
    std::optional<async::CancellationToken> cancel;
    // Completes when the latest started turn's send task has ended.
    std::optional<async::CancellationToken> task;
    ToolBurst burst;
    std::uint64_t version = 0;
    std::uint64_t generation = 0;

    // A live tool marker at the end of the reply becomes its settled form.
    void settle_reply();
    // Folds one event of the current generation into the conversation.
    void apply(domain::AgentEvent event);
  };

  struct Shared {
    std::mutex mutex;
    State state;
    async::WatchSender<std::uint64_t> changes{0};

    // Publishes one change; runs with `mutex` held.
    void bump();
  };

  AgentRuntime(std::unordered_map<std::string, std::shared_ptr<domain::AgentCli>> clis,
               std::vector<std::string> provider_names, asio::any_io_executor runtime);

 private:
  std::unordered_map<std::string, std::shared_ptr<domain::AgentCli>> clis_;
  std::vector<std::string> provider_names_;
  asio::any_io_executor runtime_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarvell::agents
