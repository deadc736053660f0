#pragma once
// The result source "agent": an Ask row for a query that names an agent
// provider followed by a prompt, and one transcript row for the conversation.
#include "domain/agent.h"
#include "domain/ports.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvell::agents {

inline constexpr float kAskScore = 0.95f;
inline constexpr float kRunningTranscriptScore = 0.99f;
inline constexpr float kTranscriptScore = 0.9f;
// Bytes of a streaming reply that are revealed progressively at most.
inline constexpr std::size_t kRevealWindow = 240;

// The prompt of `text` when it starts with `provider` (ASCII letters folded)
// followed by white space and something else; a part of `text`.
std::optional<std::string_view> trigger_prompt(std::string_view text, std::string_view provider);

// The first character replaced by its full upper-case mapping ("claude" -> "Claude").
std::string capitalize_provider(std::string_view provider);

domain::RankedResult ask_row(const std::string& provider, std::string_view prompt);
// The conversation as one row: its messages, then the status line.
domain::RankedResult transcript_row(const domain::ConversationSnapshot& snapshot);

class AgentResultSource : public domain::ResultSource {
 public:
  explicit AgentResultSource(std::shared_ptr<domain::AgentHost> host) : host_(std::move(host)) {}

  std::string_view id() const override { return "agent"; }
  asio::awaitable<void> query(domain::SearchQuery query, async::CancellationToken cancel,
                              domain::BatchSender sender) override;

 private:
  std::shared_ptr<domain::AgentHost> host_;
};

}  // namespace tarvell::agents
