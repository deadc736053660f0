#pragma once
// The widget constructors of the tarvell table: tables stamped with their
// `__kind`, checked only where the argument's form matters (image, icon).
#include "plugins/bindings.h"

#include <lua.hpp>

#include <memory>

namespace tarvell::plugins::widget_api {

int label(lua_State* L);
int button(lua_State* L);
int toggle(lua_State* L);
int canvas(lua_State* L);
int row(lua_State* L);
int column(lua_State* L);
int table(lua_State* L);
int icon(lua_State* L);
int icons(lua_State* L);

// Pushes tarvell.image bound to the scope. Inside a protected call.
void push_image(lua_State* L, std::shared_ptr<const ImageScope> scope);

}  // namespace tarvell::plugins::widget_api
