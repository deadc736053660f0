/*
 * Builds the Lua tables that plugin scripts hand back as widgets, stamping a `__kind` on each
 * constructor's result. Label, button, toggle, canvas and the table form of icon go through
 * push_copy, so later changes to the script's own table do not reach the widget; row, column and
 * table store their argument tables themselves, so later changes do. The image constructor runs as
 * a closure made by push_image, which carries the ImageScope that a path must pass before it is
 * stored. Wrong arguments leave as Lua errors through raise.
 */
#include "plugins/widget_api.h"

#include "base/text.h"
#include "domain/records.h"
#include "plugins/lua_args.h"
#include "plugins/lua_machine.h"

namespace tarvell::plugins::widget_api {

namespace {

// Userdata payload held as the closure's upvalue, so the scope lives as long as the function does.
// A null scope refuses every path but leaves the `data` form usable.
struct ImageBox {
  std::shared_ptr<const ImageScope> scope;
};

// Raised for an argument that is neither string nor table, and for a table with neither `data` nor
// `path`.
constexpr std::string_view kImageUsage =
    "tarvell.image: pass a path string, { path = ... }, or { data = <encoded image bytes> }";
constexpr std::string_view kIconUsage = "tarvell.icon: pass an icon name or { name = ..., muted = ... }";

// The target table must be on top: once the kind string is pushed the table sits at -2, and
// lua_setfield pops the string again.
void push_kind(lua_State* L, const char* kind) {
  lua_pushstring(L, kind);
  lua_setfield(L, -2, "__kind");
}

// A new table stamped with `kind`, then every entry of the table at `source`
// under its key's text (so a `__kind` entry of the source wins).
void push_copy(lua_State* L, int source, const char* kind) {
  // The pushes below would shift a relative index.
  source = abs_index(L, source);
  lua_checkstack(L, 6);
  lua_newtable(L);
  int target = lua_gettop(L);
  push_kind(L, kind);
  lua_pushnil(L);
  while (lua_next(L, source) != 0) {
    int key_type = lua_type(L, -2);
    if (key_type == LUA_TSTRING) {
      std::size_t len = 0;
      const char* k = lua_tolstring(L, -2, &len);
      if (!text::is_valid_utf8(std::string_view(k, len))) {
        raise(L, lua_args::conversion_error("string", "string", lua_args::kUtf8Detail));
      }
      lua_pushvalue(L, -2);
    } else if (key_type == LUA_TNUMBER) {
      // The key on the stack has to stay a number, because lua_next continues from it;
      // lua_tolstring on it would change it in place. Keys 1 and "1" both become "1", and the one
      // visited later stays.
      std::string k = lua_args::number_text(L, -2);
      lua_pushlstring(L, k.data(), k.size());
    } else {
      raise(L, lua_args::conversion_error(lua_args::type_name(L, -2), "string", lua_args::kTextDetail));
    }
    lua_pushvalue(L, -2);  // the value
    // For { [2] = 'two' } the stack above the target is 2, 'two', "2", 'two'. The rawset takes the
    // last two and the pop drops the value, leaving key 2 for lua_next.
    lua_rawset(L, target);
    lua_pop(L, 1);
  }
}

int copying(lua_State* L, const char* kind) {
  lua_args::arg_table(L, 1);
  push_copy(L, 1, kind);
  return 1;
}

// The field `key` of the table at `table` (ordinary indexing) as an optional
// Lua string left on the stack: nil, or a string (a number becomes its text).
bool push_optional_string(lua_State* L, int table, const char* key) {
  lua_getfield(L, table, key);
  switch (lua_type(L, -1)) {
    case LUA_TNIL: lua_pop(L, 1); return false;
    case LUA_TSTRING: return true;
    case LUA_TNUMBER: {
      std::string text = lua_args::number_text(L, -1);
      lua_pop(L, 1);
      lua_pushlstring(L, text.data(), text.size());
      return true;
    }
    default: raise(L, lua_args::conversion_error(lua_args::type_name(L, -1), "string", lua_args::kTextDetail));
  }
}

// The value must already be a string, as both callers ensure; the explicit length keeps embedded
// zero bytes.
std::string lossy_string(lua_State* L, int index) {
  std::size_t len = 0;
  const char* s = lua_tolstring(L, index, &len);
  return text::from_utf8_lossy(std::string_view(s, len));
}

// Needs the result table on top of the stack. What gets stored is the path returned by vet, not
// the one passed in.
void set_vetted_path(lua_State* L, const ImageScope* scope, const std::string& path) {
  std::expected<std::string, std::string> vetted =
      scope != nullptr ? scope->vet(path)
                       : std::expected<std::string, std::string>(std::unexpected(
                             "tarvell.image: " + quote_text(path) + " is outside the granted fs:read prefixes"));
  if (!vetted) raise(L, vetted.error());
  lua_pushlstring(L, vetted->data(), vetted->size());
  lua_setfield(L, -2, "path");
}

int image(lua_State* L) {
  const auto& box = lua_args::upvalue_box<ImageBox>(L);
  lua_checkstack(L, 6);
  int type = lua_type(L, 1);
  if (type == LUA_TSTRING) {
    std::string path = lossy_string(L, 1);
    lua_newtable(L);
    push_kind(L, "image");
    set_vetted_path(L, box.scope.get(), path);
    return 1;
  }
  if (type != LUA_TTABLE) raise(L, kImageUsage);
  lua_newtable(L);
  int result = lua_gettop(L);
  push_kind(L, "image");
  // Both fields are read before one is chosen, so a `path` of a wrong type raises even when `data`
  // is present and would win.
  bool has_data = push_optional_string(L, 1, "data");
  int data = has_data ? lua_gettop(L) : 0;
  bool has_path = push_optional_string(L, 1, "path");
  int path = has_path ? lua_gettop(L) : 0;
  if (has_data) {
    // The bytes go on untouched; conversion judges them.
    lua_pushvalue(L, data);
    lua_setfield(L, result, "data");
  } else if (has_path) {
    std::string text = lossy_string(L, path);
    // The text is already copied out of Lua, so the slots above the result can go; set_vetted_path
    // needs the table on top.
    lua_settop(L, result);
    set_vetted_path(L, box.scope.get(), text);
  } else {
    raise(L, kImageUsage);
  }
  lua_settop(L, result);
  return 1;
}

}  // namespace

int label(lua_State* L) { return copying(L, "label"); }
int button(lua_State* L) { return copying(L, "button"); }
int toggle(lua_State* L) { return copying(L, "toggle"); }
int canvas(lua_State* L) { return copying(L, "canvas"); }

int row(lua_State* L) {
  lua_args::arg_table(L, 1);
  lua_createtable(L, 0, 2);
  push_kind(L, "row");
  // The list itself is stored, so its non-list keys stay on it: a `spread` given in the list is
  // found at children.spread.
  lua_pushvalue(L, 1);
  lua_setfield(L, -2, "children");
  return 1;
}

int column(lua_State* L) {
  lua_args::arg_table(L, 1);
  lua_createtable(L, 0, 2);
  push_kind(L, "column");
  lua_pushvalue(L, 1);
  lua_setfield(L, -2, "children");
  return 1;
}

int table(lua_State* L) {
  lua_args::arg_table(L, 1);
  lua_args::arg_table(L, 2);
  lua_createtable(L, 0, 3);
  push_kind(L, "table");
  lua_pushvalue(L, 1);
  lua_setfield(L, -2, "headers");
  lua_pushvalue(L, 2);
  lua_setfield(L, -2, "rows");
  return 1;
}

int icon(lua_State* L) {
  int type = lua_type(L, 1);
  if (type == LUA_TSTRING) {
    lua_createtable(L, 0, 2);
    push_kind(L, "icon");
    lua_pushvalue(L, 1);
    lua_setfield(L, -2, "name");
    return 1;
  }
  if (type == LUA_TTABLE) {
    // Fields are copied without a look at them, and the string form does not check its name
    // against the known icons either.
    push_copy(L, 1, "icon");
    return 1;
  }
  raise(L, kIconUsage);
}

int icons(lua_State* L) {
  lua_createtable(L, static_cast<int>(domain::Icon::kCount), 0);
  int i = 0;
  for (std::string_view name : domain::Icon::kNames) {
    lua_pushlstring(L, name.data(), name.size());
    // The pre-increment makes the list start at Lua index 1.
    lua_rawseti(L, -2, ++i);
  }
  return 1;
}

void push_image(lua_State* L, std::shared_ptr<const ImageScope> scope) {
  // lua_pushcclosure takes the box off the stack as its single upvalue, so only the function
  // remains.
  lua_args::push_box(L, ImageBox{std::move(scope)});
  lua_pushcclosure(L, &cfunction<image>, 1);
}

}  // namespace tarvell::plugins::widget_api
