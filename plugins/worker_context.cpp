/*
 * Guards the worker's traffic with Lua: an indexing read runs as a C function under lua_pcall, so
 * an error comes back as false or as a message instead of unwinding through C++ frames. Lua
 * functions are held as registry references, and the callback map releases each one it clears or
 * replaces. A failed read or call pops Lua's error value and so leaves no result behind.
 */
#include "plugins/worker_context.h"

namespace tarvell::plugins::worker {

void Callbacks::clear() {
  for (auto& [key, ref] : map_) luaL_unref(L_, LUA_REGISTRYINDEX, ref);
  map_.clear();
}

void Callbacks::insert(std::string key, int ref) {
  auto [it, inserted] = map_.try_emplace(std::move(key), ref);
  if (!inserted) {
    // Releasing the number that is about to be stored would free a slot the map still points to.
    if (it->second != ref) luaL_unref(L_, LUA_REGISTRYINDEX, it->second);
    it->second = ref;
  }
}

std::optional<int> Callbacks::find(std::string_view key) const {
  auto it = map_.find(std::string(key));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void Context::alert_error(std::string message) const {
  if (stopping()) return;
  alerts.send(domain::PluginAlert::error(manifest->name, alert_text(message)));
}

DeadlineGuard Context::arm_ms(std::uint64_t ms) const {
  return arm_deadline(clock.deadline, clock.epoch, after_ms(ms));
}

int getter_function(lua_State* L) {
  // Exactly table and key remain, so lua_gettable finds its key on top.
  lua_settop(L, 2);
  lua_gettable(L, 1);
  return 1;
}

int registrar_function(lua_State* L) {
  lua_settop(L, 1);
  int ref = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_pushinteger(L, ref);
  return 1;
}

bool get_field(Context& ctx, int table, const char* key) {
  lua_State* L = ctx.L;
  // The pushes below would shift a relative index.
  table = abs_index(L, table);
  lua_checkstack(L, 4);
  push_ref(L, ctx.getter_ref);
  lua_pushvalue(L, table);
  lua_pushstring(L, key);
  if (lua_pcall(L, 2, 1, 0) != 0) {
    lua_pop(L, 1);
    return false;
  }
  return true;
}

std::expected<void, std::string> call(lua_State* L, int nargs, int nresults) {
  if (lua_pcall(L, nargs, nresults, 0) != 0) {
    std::string message = error_text(L, -1);
    lua_pop(L, 1);
    return std::unexpected(std::move(message));
  }
  return {};
}

}  // namespace tarvell::plugins::worker
