/*
 * Converts values on the Lua stack to C++ values and words the errors for those that do not fit.
 * read_text hands a failure back as text, so its caller may go on; the arg_ functions turn the
 * same kind of text into a Lua error through arg_error and raise, and so return only on success.
 */
#include "plugins/lua_args.h"

#include "base/text.h"
#include "plugins/lua_machine.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace tarvell::plugins::lua_args {

std::string type_name(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TNONE:
    case LUA_TNIL: return "nil";
    case LUA_TBOOLEAN: return "boolean";
    case LUA_TLIGHTUSERDATA: return "lightuserdata";
    case LUA_TNUMBER: {
      double n = lua_tonumber(L, index);
      // 3.0 is an integer here and 3.5 a number; infinity equals its own truncation, so the
      // isfinite test is what makes it a number.
      return (std::isfinite(n) && n == std::trunc(n)) ? "integer" : "number";
    }
    case LUA_TSTRING: return "string";
    case LUA_TTABLE: return "table";
    case LUA_TFUNCTION: return "function";
    case LUA_TUSERDATA: return "userdata";
    case LUA_TTHREAD: return "thread";
    default: return "unknown";
  }
}

std::string conversion_error(std::string_view from, std::string_view to, std::string_view detail) {
  if (detail.empty()) return fmt::format("error converting Lua {} to {}", from, to);
  return fmt::format("error converting Lua {} to {} ({})", from, to, detail);
}

void arg_error(lua_State* L, int position, std::string_view cause) {
  std::string message = fmt::format("bad argument #{}: {}", position, cause);
  raise(L, message);
}

std::string number_text(lua_State* L, int index) {
  // On a copy: lua_tolstring turns a number into a string in place.
  lua_pushvalue(L, index);
  std::size_t len = 0;
  const char* s = lua_tolstring(L, -1, &len);
  // Copied before the pop, after which the collector may free the string Lua made.
  std::string out(s, len);
  lua_pop(L, 1);
  return out;
}

TextRead read_text(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING: {
      std::size_t len = 0;
      const char* s = lua_tolstring(L, index, &len);
      std::string_view bytes(s, len);
      // The length comes from Lua, so zero bytes inside the string are kept. Numbers skip this
      // check, as their text is plain ASCII.
      if (!text::is_valid_utf8(bytes)) return {std::nullopt, conversion_error("string", "string", kUtf8Detail)};
      return {std::string(bytes), {}};
    }
    case LUA_TNUMBER: return {number_text(L, index), {}};
    default: return {std::nullopt, conversion_error(type_name(L, index), "string", kTextDetail)};
  }
}

std::string arg_text(lua_State* L, int position) {
  TextRead read = read_text(L, position);
  if (!read.text) arg_error(L, position, read.error);
  return std::move(*read.text);
}

std::optional<std::string> arg_opt_text(lua_State* L, int position) {
  // Only nil and a missing argument count as absent: false goes on to arg_text and raises.
  if (lua_isnoneornil(L, position)) return std::nullopt;
  return arg_text(L, position);
}

double arg_number(lua_State* L, int position, std::string_view to) {
  int type = lua_type(L, position);
  // lua_isnumber also takes strings that Lua converts to numbers.
  if (type == LUA_TNUMBER || (type == LUA_TSTRING && lua_isnumber(L, position))) {
    // The string "0x10" gives 16, while "abc" falls through to the error.
    return lua_tonumber(L, position);
  }
  arg_error(L, position, conversion_error(type_name(L, position), to, kNumberDetail));
}

void arg_table(lua_State* L, int position) {
  if (lua_type(L, position) != LUA_TTABLE) {
    arg_error(L, position, conversion_error(type_name(L, position), "table"));
  }
}

}  // namespace tarvell::plugins::lua_args

namespace tarvell::plugins::lua_args {

// Compares as doubles before any cast, since casting a double beyond the float range is undefined.
// 1e39 becomes infinity, -1e39 minus infinity, and 3.4028235e38, between the two bounds, becomes
// FLT_MAX.
float to_f32(double value) {
  constexpr double kMax = 3.4028234663852886e38;       // FLT_MAX
  constexpr double kOverflow = 3.4028235677973366e38;  // FLT_MAX + half an ulp: rounds to infinity
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  double magnitude = std::fabs(value);
  if (magnitude >= kOverflow) return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(value > 0 ? 1 : -1));
  if (magnitude > kMax) return value > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
  return static_cast<float>(value);
}

}  // namespace tarvell::plugins::lua_args
