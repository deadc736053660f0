/*
 * Gives plugin code in Lua a string key/value store in which a plugin reaches just the values
 * filed under its own name. push_table binds three C functions to one shared box that holds the
 * plugin's name and the store. A call reads its arguments, checks their sizes and then goes to the
 * store, whose errors are raised as Lua errors with their text. The in-memory store guards its map
 * with one mutex, so it may be called from several threads.
 */
#include "plugins/store_api.h"

#include "plugins/lua_args.h"
#include "plugins/lua_machine.h"

#include <fmt/format.h>

namespace tarvell::plugins {

std::expected<std::optional<std::string>, domain::DomainError> MemoryPluginState::get(std::string_view plugin,
                                                                                      std::string_view key) {
  std::lock_guard lock(mutex_);
  // The map is keyed by plugin and key together, so equal keys of two plugins never meet.
  auto it = values_.find({std::string(plugin), std::string(key)});
  if (it == values_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

std::expected<void, domain::DomainError> MemoryPluginState::set(std::string_view plugin, std::string_view key,
                                                                std::string_view value) {
  std::lock_guard lock(mutex_);
  values_.insert_or_assign({std::string(plugin), std::string(key)}, std::string(value));
  return {};
}

std::expected<void, domain::DomainError> MemoryPluginState::remove(std::string_view plugin, std::string_view key) {
  std::lock_guard lock(mutex_);
  values_.erase({std::string(plugin), std::string(key)});
  return {};
}

namespace install_store {

namespace {

struct StoreBox {
  std::string plugin;
  std::shared_ptr<domain::PluginStateStore> store;
};

void checked_key(lua_State* L, const std::string& key) {
  if (auto ok = check_key(key.size()); !ok) raise(L, ok.error());
}

int get_raw(lua_State* L) {
  auto& box = lua_args::upvalue_box<StoreBox>(L);
  std::string key = lua_args::arg_text(L, 1);
  checked_key(L, key);
  auto got = box.store->get(box.plugin, key);
  if (!got) raise(L, got.error().message());
  // A missing key becomes nil, while a stored empty string comes back as "", so a script can tell
  // the two apart.
  if (!*got) {
    lua_pushnil(L);
    return 1;
  }
  lua_pushlstring(L, (*got)->data(), (*got)->size());
  return 1;
}

int set_raw(lua_State* L) {
  auto& box = lua_args::upvalue_box<StoreBox>(L);
  std::string key = lua_args::arg_text(L, 1);
  std::string value = lua_args::arg_text(L, 2);
  // The key is checked before the value's size, so a call with both wrong reports the key; nothing
  // is stored unless both pass.
  checked_key(L, key);
  if (value.size() > kMaxValueBytes) {
    raise(L, fmt::format("tarvell.store: value exceeds {} bytes", kMaxValueBytes));
  }
  if (auto done = box.store->set(box.plugin, key, value); !done) raise(L, done.error().message());
  return 0;
}

int remove(lua_State* L) {
  auto& box = lua_args::upvalue_box<StoreBox>(L);
  std::string key = lua_args::arg_text(L, 1);
  checked_key(L, key);
  if (auto done = box.store->remove(box.plugin, key); !done) raise(L, done.error().message());
  return 0;
}

}  // namespace

std::expected<void, std::string> check_key(std::size_t length) {
  if (length < 1 || length > kMaxKeyBytes) {
    return std::unexpected(fmt::format("tarvell.store: key must be 1..={} bytes", kMaxKeyBytes));
  }
  return {};
}

void push_table(lua_State* L, std::string plugin, std::shared_ptr<domain::PluginStateStore> store) {
  lua_createtable(L, 0, 3);
  lua_args::push_box(L, StoreBox{std::move(plugin), std::move(store)});
  // The absolute index stays valid while closures are pushed, and each closure takes the box as
  // its one upvalue. At lua_setfield the stack is table, box, closure, so -3 is the table.
  int box = lua_gettop(L);
  const std::pair<const char*, lua_CFunction> functions[] = {
      {"get_raw", &cfunction<get_raw>}, {"set_raw", &cfunction<set_raw>}, {"remove", &cfunction<remove>}};
  for (const auto& [name, fn] : functions) {
    lua_pushvalue(L, box);
    lua_pushcclosure(L, fn, 1);
    lua_setfield(L, -3, name);
  }
  lua_pop(L, 1);
}

}  // namespace install_store

}  // namespace tarvell::plugins
