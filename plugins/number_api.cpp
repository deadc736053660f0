/*
 * Makes number formatting callable from Lua. The shared style travels in the closure's upvalue,
 * and each call reads it back, checks the number, resolves the options and returns one string.
 */
#include "plugins/number_api.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "plugins/lua_args.h"
#include "plugins/lua_machine.h"

namespace tarvell::plugins::number_api {

namespace {

// Holding a shared_ptr keeps the style alive as long as the box.
struct StyleBox {
  std::shared_ptr<const NumberStyle> style;
};

// A decimals option: nothing when absent, negative, NaN or infinite; else
// truncated and clamped to the 15 decimals that can ever be used (a cast of
// 1e300 to an integer would be undefined).
std::optional<std::size_t> read_decimals(lua_State* L, int opts, const char* key) {
  lua_getfield(L, opts, key);
  std::optional<std::size_t> out;
  int type = lua_type(L, -1);
  // Numeric strings count as well: '2.9' is truncated to 2.
  if (type == LUA_TNUMBER || (type == LUA_TSTRING && lua_isnumber(L, -1))) {
    double v = lua_tonumber(L, -1);
    if (std::isfinite(v) && v >= 0) out = static_cast<std::size_t>(std::min(std::trunc(v), 15.0));
  } else if (type != LUA_TNIL) {
    raise(L, lua_args::conversion_error(lua_args::type_name(L, -1), "f64", lua_args::kNumberDetail));
  }
  lua_pop(L, 1);
  return out;
}

int format_number(lua_State* L) {
  const NumberStyle& style = *lua_args::upvalue_box<StyleBox>(L).style;
  double n = lua_args::arg_number(L, 1, "f64");
  std::size_t min = 0, max = 6;
  bool grouping = true;
  if (!lua_isnoneornil(L, 2)) {
    lua_args::arg_table(L, 2);
    // All three are read before any is chosen, so a max_decimals of the wrong type raises an error
    // even beside a valid `decimals`.
    auto decimals = read_decimals(L, 2, "decimals");
    auto min_decimals = read_decimals(L, 2, "min_decimals");
    auto max_decimals = read_decimals(L, 2, "max_decimals");
    lua_getfield(L, 2, "grouping");
    // Only the boolean false turns grouping off; 0 or nil leaves it on.
    grouping = !(lua_type(L, -1) == LUA_TBOOLEAN && !lua_toboolean(L, -1));
    lua_pop(L, 1);
    // `decimals` fixes both bounds. When it is unusable, such as -1, the other two options apply.
    min = decimals ? *decimals : min_decimals.value_or(0);
    max = decimals ? *decimals : max_decimals.value_or(6);
  }
  std::string text = style.format(min, max, grouping, n);
  lua_pushlstring(L, text.data(), text.size());
  return 1;
}

}  // namespace

void push_format_number(lua_State* L, std::shared_ptr<const NumberStyle> style) {
  lua_args::push_box(L, StyleBox{std::move(style)});
  lua_pushcclosure(L, &cfunction<format_number>, 1);
}

}  // namespace tarvell::plugins::number_api
