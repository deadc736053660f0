#pragma once
// The start-up step of the agent features: build the tool adapter, ask its
// probe, and only when it is ready build the conversation runtime and the
// result source "agent".
#include "agents/claude_cli.h"
#include "agents/runtime.h"
#include "agents/source.h"
#include "async/runtime.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace tarvell::agents {

struct AgentServices {
  std::shared_ptr<AgentRuntime> host;             // the AgentHost of AppDeps
  std::shared_ptr<AgentResultSource> source;      // joins the result sources
};

// Runs the probe to completion on the calling (main) thread inside `runtime`.
// Nothing when the tool is not usable (logged).
std::optional<AgentServices> start_agents(const std::filesystem::path& data_dir,
                                          async::Runtime& runtime,
                                          const ToolSearch& search = ToolSearch::from_environment());

}  // namespace tarvell::agents
