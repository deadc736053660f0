#pragma once
// Locking down a fresh Lua machine before any other code runs in it.
#include <lua.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tarvell::plugins::sandbox {

// The Lua text run by lock_down.
std::string_view chunk();

// Runs the "tarvell sandbox" chunk with the function at `expired_index` as
// its only argument: protected calls re-raise once `expired()` is true,
// loaders other than a text-only `load` are removed, and so are newproxy,
// getfenv, setfenv and string.dump. The stack is left as it was.
std::expected<void, std::string> lock_down(lua_State* L, int expired_index);

}  // namespace tarvell::plugins::sandbox
