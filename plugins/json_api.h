#pragma once
// tarvell.json: JSON text to Lua values and back, with the null marker (the
// null light userdata) and the array mark (a per-machine metatable whose
// only field is __metatable = false) that keep JSON null and empty arrays.
#include <lua.hpp>

#include <string>

namespace tarvell::plugins::json_api {

inline constexpr int kMaxParseDepth = 127;
inline constexpr int kMaxStringifyDepth = 128;

// Creates the machine's array mark (once). Inside a protected call.
void create_array_mark(lua_State* L);
// Whether the table at `index` carries the array mark. Does not allocate.
bool has_array_mark(lua_State* L, int index);
// Whether the value at `index` is the null marker.
inline bool is_null_marker(lua_State* L, int index) {
  return lua_type(L, index) == LUA_TLIGHTUSERDATA && lua_touserdata(L, index) == nullptr;
}

// Pushes the `tarvell.json` table (parse, stringify) of the named plugin,
// whose failed parses are logged through the plugin line limiter. Inside a
// protected call.
void push_json_table(lua_State* L, std::string plugin);

int parse(lua_State* L);      // tarvell.json.parse; upvalue 1: the plugin's name
int stringify(lua_State* L);  // tarvell.json.stringify

}  // namespace tarvell::plugins::json_api
