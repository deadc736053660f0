#pragma once
// The built-in plugins the executable carries: one row per plugin with the
// full texts of its manifest.toml and main.lua. The shell writes every row
// under plugins/bundled/<name>/ at each start.
#include <span>
#include <string_view>

namespace tarvell::plugins {

struct BuiltinPlugin {
  std::string_view name;
  std::string_view manifest;
  std::string_view script;
};

// In the order they are written and checked for user copies.
extern const std::span<const BuiltinPlugin> BUILTIN_PLUGINS;

// The "tarvell-sdk" chunk every plugin machine runs before its main.lua.
extern const std::string_view SDK_SOURCE;

}  // namespace tarvell::plugins
