#pragma once
// What the worker thread keeps for the calls it makes into one plugin's
// machine: the plugin's hooks, the deadline cells, the callback map.
#include "domain/alert.h"
#include "plugins/deadline.h"
#include "plugins/lua_machine.h"
#include "plugins/manifest.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarvell::plugins::worker {

inline constexpr const char* kLogTarget = "tarvell_plugins::worker";

// Callback key -> registry reference of a Lua function. Every removal
// releases its reference, or each answer would pin its functions in the
// machine until the memory limit. Call clear/insert inside protected calls.
class Callbacks {
 public:
  explicit Callbacks(lua_State* L = nullptr) : L_(L) {}
  Callbacks(const Callbacks&) = delete;
  Callbacks& operator=(const Callbacks&) = delete;
  Callbacks(Callbacks&&) = default;
  Callbacks& operator=(Callbacks&&) = default;

  void clear();
  void insert(std::string key, int ref);  // a key already present is replaced
  std::optional<int> find(std::string_view key) const;
  std::size_t size() const { return map_.size(); }
  // Drops the entries without touching the machine (it is being closed).
  void forget() { map_.clear(); }

 private:
  lua_State* L_;
  std::unordered_map<std::string, int> map_;
};

struct Context {
  lua_State* L = nullptr;
  std::shared_ptr<const PluginManifest> manifest;
  domain::AlertSender alerts;
  DeadlineClock clock;  // epoch (the worker's start), deadline cell, stop flag
  SharedFlag announced;
  SharedFlag extended;
  SharedFlag in_query;  // set while the query hook runs for a query request
  int tarvell_ref = LUA_NOREF;
  int query_ref = LUA_NOREF;
  int evaluate_ref = LUA_NOREF;  // LUA_NOREF: the plugin has no evaluate hook
  int getter_ref = LUA_NOREF;     // function(t, k) return t[k] end, for guarded reads
  int registrar_ref = LUA_NOREF;  // function(f) return luaL_ref(registry, f) end, for guarded refs
  Callbacks callbacks;
  bool unknown_icon_latch = false;

  Context(domain::AlertSender a) : alerts(std::move(a)) {}

  const std::string& name() const { return manifest->name; }
  bool stopping() const { return clock.stop && clock.stop->load(std::memory_order_acquire); }
  // Error alert with the plugin as source. Once the worker is being
  // stopped, failures are its own doing and not reported to the user.
  void alert_error(std::string message) const;
  DeadlineGuard arm_ms(std::uint64_t ms) const;
};

// Reads t[key] with ordinary indexing (metamethods apply) under a protected
// call; pushes the value and returns true, or pushes nothing on a failed read.
bool get_field(Context& ctx, int table, const char* key);
// Calls the function below `nargs` arguments; on failure returns the error
// text and leaves nothing; on success leaves `nresults` values.
std::expected<void, std::string> call(lua_State* L, int nargs, int nresults);
// The two C functions behind getter_ref and registrar_ref.
int getter_function(lua_State* L);
int registrar_function(lua_State* L);
// Pushes the registry value `ref`.
inline void push_ref(lua_State* L, int ref) { lua_rawgeti(L, LUA_REGISTRYINDEX, ref); }

}  // namespace tarvell::plugins::worker
