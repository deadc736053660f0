#pragma once
// tarvell.clipboard.copy and tarvell.clipboard.get over the Pasteboard port.
// Without a pasteboard, copy fails with its warning and get gives nil.
#include <lua.hpp>

#include <memory>
#include <string>

#include "plugins/pasteboard.h"

namespace tarvell::plugins::clipboard_api {

// Push the functions, each holding a share of `board` (may be null). Inside
// a protected call. Failed copies are logged through the plugin line limiter.
void push_copy(lua_State* L, std::string plugin, std::shared_ptr<Pasteboard> board);
void push_get(lua_State* L, std::shared_ptr<Pasteboard> board);

}  // namespace tarvell::plugins::clipboard_api
