#pragma once
// The binding layer between Lua values and the host: the standard argument
// conversions with their "bad argument" texts, Lua type names as messages
// show them, and boxes that keep C++ state alive as upvalues of C closures.
// Everything here runs inside Lua C functions or protected calls.
#include <lua.hpp>

#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarvell::plugins::lua_args {

// "nil", "boolean", "lightuserdata", "integer" (a whole number), "number",
// "string", "table", "function", "userdata", "thread".
std::string type_name(lua_State* L, int index);

// "error converting Lua {from} to {to}", then " ({detail})" when given.
std::string conversion_error(std::string_view from, std::string_view to, std::string_view detail = {});

inline constexpr std::string_view kTextDetail = "expected string or number";
inline constexpr std::string_view kNumberDetail = "expected number or string coercible to number";
inline constexpr std::string_view kUtf8Detail = "invalid UTF-8";

// Raises "bad argument #{position}: {conversion error}".
[[noreturn]] void arg_error(lua_State* L, int position, std::string_view cause);

// Lua's own text form of the number at `index`, without touching the value.
std::string number_text(lua_State* L, int index);

// A value read as text: a valid UTF-8 string, or a number in its text form.
// Otherwise the conversion error text.
struct TextRead {
  std::optional<std::string> text;
  std::string error;  // set when text is none
};
TextRead read_text(lua_State* L, int index);

// Argument conversions; failures raise the "bad argument" error.
std::string arg_text(lua_State* L, int position);
std::optional<std::string> arg_opt_text(lua_State* L, int position);  // nil or none: nothing
double arg_number(lua_State* L, int position, std::string_view to);    // to: "f32" or "f64"
void arg_table(lua_State* L, int position);

// ---- boxes: a C++ value owned by a full userdata with a __gc ---------------

namespace detail {
template <class T>
inline char box_key = 0;
template <class T>
int box_gc(lua_State* L) {
  static_cast<T*>(lua_touserdata(L, 1))->~T();
  return 0;
}
}  // namespace detail

// Pushes a userdata that owns `value`; returns the boxed object.
template <class T>
T& push_box(lua_State* L, T value) {
  static_assert(alignof(T) <= 8, "Lua userdata is 8-byte aligned");
  // The metatable first: once the value is constructed nothing may fail
  // before the __gc that destroys it is attached.
  lua_pushlightuserdata(L, &detail::box_key<T>);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_createtable(L, 0, 2);
    lua_pushcfunction(L, &detail::box_gc<T>);
    lua_setfield(L, -2, "__gc");
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    lua_pushlightuserdata(L, &detail::box_key<T>);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
  void* memory = lua_newuserdata(L, sizeof(T));
  T* boxed = new (memory) T(std::move(value));
  lua_pushvalue(L, -2);
  lua_setmetatable(L, -2);
  lua_remove(L, -2);
  return *boxed;
}

// The box held by upvalue `n` of the running C closure.
template <class T>
T& upvalue_box(lua_State* L, int n = 1) {
  return *static_cast<T*>(lua_touserdata(L, lua_upvalueindex(n)));
}

}  // namespace tarvell::plugins::lua_args

namespace tarvell::plugins::lua_args {
// A double narrowed to the nearest float; beyond the float range an infinity.
float to_f32(double value);
}  // namespace tarvell::plugins::lua_args
