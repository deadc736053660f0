#pragma once
// Each plugin's durable key/value store, in the table `plugin_state`, with
// quotas of 1024 keys and 8388608 value bytes per plugin. Synchronous: it
// runs on the calling plugin worker thread.
#include "domain/ports.h"
#include "persistence/pool.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvell::persistence {

class SqlitePluginState final : public domain::PluginStateStore {
 public:
  static constexpr std::uint64_t kMaxKeys = 1024;
  static constexpr std::uint64_t kMaxValueBytes = 8388608;

  explicit SqlitePluginState(Db db) : db_(std::move(db)) {}

  std::expected<std::optional<std::string>, domain::DomainError> get(std::string_view plugin,
                                                                     std::string_view key) override;
  std::expected<void, domain::DomainError> set(std::string_view plugin, std::string_view key,
                                               std::string_view value) override;
  std::expected<void, domain::DomainError> remove(std::string_view plugin,
                                                  std::string_view key) override;

 private:
  Db db_;
};

}  // namespace tarvell::persistence
