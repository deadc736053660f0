#pragma once
// tarvell.keys: list, defaults, set and remove over the [bindings] table of
// keys.toml and of the keys-default.toml reference beside it, for plugins
// with "config:system". Edits keep the rest of the file as the user wrote it.
#include <lua.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarvell::plugins::keys_api {

inline constexpr const char* kLogTarget = "tarvell_plugins::keys";

// keys-default.toml in the folder of the keys path (a bare name when the
// keys path has none).
std::filesystem::path reference_path(const std::filesystem::path& keys_path);

// White-space runs become one space; leading and trailing ones go. Case,
// modifier order and keystroke syntax stay as written.
std::string normalize(std::string_view sequence);

// Pushes the list of {sequence, action} tables of the file's [bindings]
// strings, in document order. A missing file gives an empty list; any other
// failure is logged ("tarvell.keys: read failed") and gives an empty list.
void list_bindings(lua_State* L, const std::filesystem::path& path);

// The read-modify-writes of set and remove under the config lock; the error
// is the text the Lua call raises.
std::expected<void, std::string> set_binding(const std::filesystem::path& keys_path, std::string_view sequence,
                                             std::string_view action);
std::expected<void, std::string> remove_binding(const std::filesystem::path& keys_path, std::string_view sequence);

// Pushes the granted `tarvell.keys` table. Call inside a protected call.
void push_table(lua_State* L, std::filesystem::path keys_path);

}  // namespace tarvell::plugins::keys_api
