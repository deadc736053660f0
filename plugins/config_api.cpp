/*
 * Reads and writes single entries of a TOML file for Lua code and converts values between the two
 * type systems. The three closures share one box with the plugin name, scope, path and default
 * lists, and the scope decides how a key becomes a path. A get parses the file afresh, walks down
 * its tables and converts the node it reaches. A set converts the Lua value first, then reads,
 * edits and rewrites the file under the lock, so an unusable value stops before the file is
 * opened.
 */
#include "plugins/config_api.h"

#include "base/log.h"
#include "base/log_limit.h"
#include "base/text.h"
#include "plugins/config_io.h"
#include "plugins/lua_args.h"
#include "plugins/lua_machine.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <vector>

namespace tarvell::plugins::config_api {

namespace {

struct ConfigBox {
  std::string plugin;
  ConfigScope scope = ConfigScope::Own;
  std::filesystem::path config_path;
  std::shared_ptr<const ListDefaults> list_defaults;
};

// Lossy on purpose of use in messages: a path that is not valid UTF-8 can still be named in an
// error.
std::string path_text(const std::filesystem::path& p) { return text::from_utf8_lossy(p.native()); }

// System-scope keys: section before the first ".", the whole rest as one key.
std::optional<std::pair<std::string, std::string>> split_key(std::string_view key) {
  std::size_t dot = key.find('.');
  // Refuses a key with no dot ("home"), an empty section (".count") and an empty field ("home.").
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == key.size()) return std::nullopt;
  return std::make_pair(std::string(key.substr(0, dot)), std::string(key.substr(dot + 1)));
}

std::optional<toml_edit::Value> scalar_to_toml(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TBOOLEAN:
      return toml_edit::Value(lua_toboolean(L, index) != 0);
    case LUA_TNUMBER: {
      double d = lua_tonumber(L, index);
      // Stores whole numbers as TOML integers: 5.0 becomes 5, while 5.5 stays a float. The upper
      // bound is exclusive because 2^63 does not fit in an int64 and the cast would be undefined,
      // whereas -2^63 fits. NaN fails the first comparison and infinities fail the range, so both
      // go on as floats.
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return toml_edit::Value(static_cast<std::int64_t>(d));
      }
      return toml_edit::Value(d);
    }
    case LUA_TSTRING: {
      std::size_t len = 0;
      const char* s = lua_tolstring(L, index, &len);
      std::string text(s, len);
      // Lua strings may hold any bytes but TOML text must be UTF-8, so '\255' is refused.
      if (!text::is_valid_utf8(text)) return std::nullopt;
      return toml_edit::Value(std::move(text));
    }
    default:
      return std::nullopt;
  }
}

int config_default(lua_State* L) {
  auto& box = lua_args::upvalue_box<ConfigBox>(L);
  std::string key = lua_args::arg_text(L, 1);
  // The key is matched whole, without splitting. Own scope gets nil even for a key that has a
  // default list.
  if (box.scope == ConfigScope::System && box.list_defaults) {
    if (auto it = box.list_defaults->find(key); it != box.list_defaults->end()) {
      lua_createtable(L, static_cast<int>(it->second.size()), 0);
      int i = 1;
      for (const std::string& item : it->second) {
        lua_pushlstring(L, item.data(), item.size());
        lua_rawseti(L, -2, i++);
      }
      return 1;
    }
  }
  lua_pushnil(L);
  return 1;
}

int config_get(lua_State* L) {
  auto& box = lua_args::upvalue_box<ConfigBox>(L);
  std::string key = lua_args::arg_text(L, 1);
  auto doc = read_doc(box.config_path);
  // A failed read costs the script a nil and a log line, not an error. A missing file does not
  // come here, since read_doc gives an empty document for it.
  if (!doc) {
    log::plugin_warn(box.plugin, kLogTarget, "tarvell.config.get: read failed",
                     {{"plugin", box.plugin}, {"error", doc.error().message}});
    lua_pushnil(L);
    return 1;
  }
  std::vector<std::string> path;
  if (box.scope == ConfigScope::System) {
    auto split = split_key(key);
    if (!split) {
      lua_pushnil(L);
      return 1;
    }
    path = {split->first, split->second};
  } else {
    // The key stays one step even with dots in it: "home.count" is looked up as a single name
    // inside the plugin's table.
    path = {"plugins", box.plugin, key};
  }
  const toml::node* node = &doc->table();
  for (const std::string& step : path) {
    // A plain value in the middle of the path, such as home = 3 for "home.count", has no table
    // form and ends as nil, just like a missing key.
    const toml::table* table = node->as_table();
    node = table ? table->get(step) : nullptr;
    if (node == nullptr) {
      lua_pushnil(L);
      return 1;
    }
  }
  // A table or an array of tables where a value is expected reads as nothing.
  if (node->is_table() || doc->kind(path) == toml_edit::EntryKind::ArrayOfTables) {
    lua_pushnil(L);
    return 1;
  }
  toml_value_to_lua(L, *node);
  return 1;
}

int config_set(lua_State* L) {
  auto& box = lua_args::upvalue_box<ConfigBox>(L);
  std::string key = lua_args::arg_text(L, 1);
  // An omitted second argument has no convertible type, so it raises the same error as an explicit
  // nil.
  std::optional<toml_edit::Value> value = lua_to_toml(L, 2);
  if (!value) raise(L, fmt::format("tarvell.config.set: unsupported value type for {}", key));
  // The lock is released before any error is raised.
  auto done = set_entry(box.config_path, box.scope, box.plugin, key, *value);
  if (!done) raise(L, done.error());
  return 0;
}

}  // namespace

std::optional<toml_edit::Value> lua_to_toml(lua_State* L, int index) {
  // The pushes below would shift a relative index, so it is fixed first.
  index = abs_index(L, index);
  if (lua_type(L, index) != LUA_TTABLE) return scalar_to_toml(L, index);
  lua_checkstack(L, 2);
  toml_edit::Value::Array items;
  // Reads 1, 2, 3 and so on up to the first nil. Named keys are therefore dropped, { 1, nil, 3 }
  // may keep only the 1, and {} becomes an empty array.
  for (int i = 1;; ++i) {
    lua_rawgeti(L, index, i);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      break;
    }
    // Takes scalars only, so a nested table counts as unusable.
    std::optional<toml_edit::Value> item = scalar_to_toml(L, -1);
    lua_pop(L, 1);
    if (!item) return std::nullopt;  // one unusable element refuses the whole value
    items.push_back(std::move(*item));
  }
  return toml_edit::Value(std::move(items));
}

void toml_value_to_lua(lua_State* L, const toml::node& value) {
  // Runs again for each nested array, because every level leaves its own table on the stack while
  // its elements are converted.
  lua_checkstack(L, 3);
  if (const auto* s = value.as_string()) {
    lua_pushlstring(L, s->get().data(), s->get().size());
  } else if (const auto* i = value.as_integer()) {
    lua_pushnumber(L, static_cast<lua_Number>(i->get()));
  } else if (const auto* f = value.as_floating_point()) {
    lua_pushnumber(L, f->get());
  } else if (const auto* b = value.as_boolean()) {
    lua_pushboolean(L, b->get() ? 1 : 0);
  } else if (const auto* a = value.as_array()) {
    lua_createtable(L, static_cast<int>(a->size()), 0);
    int i = 1;
    for (const toml::node& element : *a) {
      toml_value_to_lua(L, element);
      if (lua_isnil(L, -1)) {
        lua_pop(L, 1);  // leaves index i empty
      } else {
        lua_rawseti(L, -2, i);
      }
      // Advances past a skipped element too, so later ones keep their position: [1, 1979-05-27, 3]
      // gives a[1] = 1 and a[3] = 3.
      ++i;
    }
  } else {
    lua_pushnil(L);  // date-times, inline tables
  }
}

std::expected<void, std::string> set_entry(const std::filesystem::path& config_path, ConfigScope scope,
                                           std::string_view plugin, std::string_view key,
                                           const toml_edit::Value& value) {
  // Held from the read to the write. Otherwise two writers could start from the same text and the
  // later one would drop the earlier one's entry.
  std::lock_guard lock(config_io_lock());
  auto doc = read_doc(config_path);
  if (!doc) {
    return std::unexpected(
        fmt::format("tarvell.config.set: refusing to overwrite {}: {}", path_text(config_path), doc.error().message));
  }
  std::expected<void, std::string> edited;
  if (scope == ConfigScope::System) {
    auto split = split_key(key);
    if (!split) return std::unexpected(fmt::format("tarvell.config.set: bad key {} (expected section.field)", quote_text(key)));
    edited = doc->set({split->first}, split->second, value);
  } else {
    if (key.empty()) return std::unexpected(std::string("tarvell.config.set: empty key"));
    edited = doc->set({"plugins", std::string(plugin)}, key, value);
  }
  if (!edited) return std::unexpected(fmt::format("tarvell.config.set: {}", edited.error()));
  auto written = write_config_atomically(config_path, doc->text());
  if (!written) {
    log::warn(kLogTarget, "tarvell.config.set: write failed", {{"plugin", plugin}, {"error", written.error().message}});
    return std::unexpected(written.error().message);
  }
  return {};
}

void push_table(lua_State* L, std::string plugin, ConfigScope scope, std::filesystem::path config_path,
                std::shared_ptr<const ListDefaults> list_defaults) {
  lua_createtable(L, 0, 3);
  lua_args::push_box(L, ConfigBox{std::move(plugin), scope, std::move(config_path), std::move(list_defaults)});
  // An absolute position, still valid while the loop pushes more values.
  int box = lua_gettop(L);
  const std::pair<const char*, lua_CFunction> functions[] = {
      {"default", &cfunction<config_default>}, {"get", &cfunction<config_get>}, {"set", &cfunction<config_set>}};
  for (const auto& [name, fn] : functions) {
    lua_pushvalue(L, box);
    lua_pushcclosure(L, fn, 1);
    // The stack holds table, box, closure, so the table is at -3; the call pops the closure.
    lua_setfield(L, -3, name);
  }
  lua_pop(L, 1);
}

}  // namespace tarvell::plugins::config_api
