/*
 * Turns the names that the probe reports ready into a conversation host and a result source built
 * on that host.
 */
#include "agents/startup.h"

namespace tarvell::agents {

std::optional<AgentServices> start_agents(const std::filesystem::path& data_dir,
                                          async::Runtime& runtime, const ToolSearch& search) {
  std::shared_ptr<domain::AgentCli> cli = ClaudeCli::create(data_dir / kWorkDirName, search);
  std::vector<std::string> names = runtime.block_on(ready_providers(cli));
  if (names.empty()) return std::nullopt;
  AgentServices services;
  services.host = AgentRuntime::create({std::move(cli)}, std::move(names), runtime.executor());
  // Built from the host, so the host has to be assigned first.
  services.source = std::make_shared<AgentResultSource>(services.host);
  return services;
}

}  // namespace tarvell::agents
