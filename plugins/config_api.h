#pragma once
// tarvell.config: default, get and set over config.toml, for the plugin's own
// [plugins.<name>] table ("config") or any "section.field" ("config:system").
#include "base/toml_edit.h"
#include "plugins/bindings.h"
#include "plugins/manifest.h"

#include <lua.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvell::plugins::config_api {

inline constexpr const char* kLogTarget = "tarvell_plugins::config";

// Pushes the granted `tarvell.config` table (scope Own or System). Call
// inside a protected call; scope None gets the denial function instead.
void push_table(lua_State* L, std::string plugin, ConfigScope scope, std::filesystem::path config_path,
                std::shared_ptr<const ListDefaults> list_defaults);

// The value at `index` as a fresh TOML value, or nothing when it has no TOML form.
std::optional<toml_edit::Value> lua_to_toml(lua_State* L, int index);
// Pushes the Lua form of a TOML value (nil for date-times and inline tables).
void toml_value_to_lua(lua_State* L, const toml::node& value);

// The read-modify-write of `set`, under the process-wide config lock; the
// error is the text the Lua call raises.
std::expected<void, std::string> set_entry(const std::filesystem::path& config_path, ConfigScope scope,
                                           std::string_view plugin, std::string_view key,
                                           const toml_edit::Value& value);

}  // namespace tarvell::plugins::config_api
