#pragma once
// tarvell.__format_number(n, opts): NumberStyle::format from Lua, bound to
// the environment's shared style.
#include <lua.hpp>

#include <memory>

#include "plugins/number.h"

namespace tarvell::plugins::number_api {

// Pushes the function, holding a share of `style`. Inside a protected call.
void push_format_number(lua_State* L, std::shared_ptr<const NumberStyle> style);

}  // namespace tarvell::plugins::number_api
