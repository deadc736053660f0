#pragma once
// tarvell.store: the per-plugin key/value gates in front of the
// PluginStateStore port, and the in-memory store of an environment that
// was given no other.
#include "domain/ports.h"

#include <lua.hpp>

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarvell::plugins {

// Thread-safe; never fails and has no limits beyond those of the Lua gates.
class MemoryPluginState final : public domain::PluginStateStore {
 public:
  std::expected<std::optional<std::string>, domain::DomainError> get(std::string_view plugin,
                                                                     std::string_view key) override;
  std::expected<void, domain::DomainError> set(std::string_view plugin, std::string_view key,
                                               std::string_view value) override;
  std::expected<void, domain::DomainError> remove(std::string_view plugin, std::string_view key) override;

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> values_;
};

namespace install_store {

inline constexpr std::size_t kMaxKeyBytes = 128;
inline constexpr std::size_t kMaxValueBytes = 65536;

// Lengths 1 to 128 pass; otherwise "tarvell.store: key must be 1..=128 bytes".
std::expected<void, std::string> check_key(std::size_t length);

// Pushes the `tarvell.store` table (get_raw, set_raw, remove) bound to the
// plugin's name and the store. Call inside a protected call.
void push_table(lua_State* L, std::string plugin, std::shared_ptr<domain::PluginStateStore> store);

}  // namespace install_store

}  // namespace tarvell::plugins
