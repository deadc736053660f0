/*
 * Runs the parts of a plugin's Lua code that list its search targets, open one of them and carry
 * out named commands. Each of these jobs happens inside protected_call: the function is looked up
 * under the tarvell table, the plugin's timeout is armed and the function is called. Problems are
 * noted in `missing` or `failure` and alerted after the protected call has ended. Harvested
 * entries gather in a local vector and reach the shared list in one replace, so readers never see
 * a half-built list.
 */
#include "plugins/targets.h"

#include "base/log.h"
#include "base/text.h"

#include <fmt/format.h>

namespace tarvell::plugins::worker {

namespace {

// Pushes tarvell.<table>.<field> when both are there with the right types
// (a table, then a function or `want_function` false); returns false otherwise
// and leaves the stack as it was.
bool push_table(Context& ctx, const char* key) {
  lua_State* L = ctx.L;
  push_ref(L, ctx.tarvell_ref);
  // An absolute index lets the failure paths drop the tarvell table and all above it with one
  // settop.
  int api = lua_gettop(L);
  if (!get_field(ctx, api, key)) {
    lua_settop(L, api - 1);
    return false;
  }
  if (!lua_istable(L, -1)) {
    lua_settop(L, api - 1);
    return false;
  }
  // Takes the tarvell table out from under the field, so success leaves just one new value on the
  // stack.
  lua_remove(L, api);
  return true;
}

bool push_function_of(Context& ctx, int table, const char* key) {
  lua_State* L = ctx.L;
  if (!get_field(ctx, table, key)) return false;
  if (lua_isfunction(L, -1)) return true;
  lua_pop(L, 1);
  return false;
}

}  // namespace

std::optional<std::string> target_text(Context& ctx, int table, const char* key) {
  lua_State* L = ctx.L;
  if (!get_field(ctx, table, key)) return std::nullopt;
  std::optional<std::string> out;
  int type = lua_type(L, -1);
  if (type == LUA_TSTRING || type == LUA_TNUMBER) {
    // A copy converts, so a number key of a traversal is never changed in place.
    lua_pushvalue(L, -1);
    std::size_t len = 0;
    const char* s = lua_tolstring(L, -1, &len);
    std::string_view view(s, len);
    // The view points into memory owned by the Lua string, so the text is copied out before the
    // values are popped.
    if (len <= kTargetTextLimit && text::is_valid_utf8(view)) out = std::string(view);
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return out;
}

void harvest_targets(Context& ctx, TargetList& targets) {
  const std::string& plugin = ctx.name();
  std::vector<TargetEntry> entries;
  std::optional<std::string> failure;
  bool missing = false;
  auto ran = protected_call(ctx.L, [&](lua_State* L) {
    lua_checkstack(L, 16);
    if (!push_table(ctx, "targets")) {
      missing = true;
      return;
    }
    int tbl = lua_gettop(L);
    // Both functions must exist or nothing is harvested. `open` is only probed and popped again,
    // while `entries` stays on top of the stack for the call below.
    bool has_open = push_function_of(ctx, tbl, "open");
    if (has_open) lua_pop(L, 1);
    if (!has_open || !push_function_of(ctx, tbl, "entries")) {
      missing = true;
      return;
    }
    // The guard is held until the lambda returns, so it covers reading the returned list as well
    // as the call.
    DeadlineGuard guard = ctx.arm_ms(ctx.manifest->timeout_ms);
    if (auto called = call(L, 0, 1); !called) {
      failure = called.error();
      return;
    }
    if (!lua_istable(L, -1)) {
      failure = fmt::format("error converting Lua {} to table", lua_typename(L, lua_type(L, -1)));
      return;
    }
    int list = lua_gettop(L);
    std::size_t total = lua_objlen(L, list);
    for (int i = 1;; ++i) {
      // Drops the previous item and the values read from it, so `continue` needs no cleanup and
      // the stack does not grow with the list.
      lua_settop(L, list);
      lua_rawgeti(L, list, i);
      if (lua_isnil(L, -1)) break;
      // The cap counts accepted entries, not list positions: after 256 accepted ones a further
      // item that is not nil logs the warning, while a list of exactly 256 good entries ends at
      // nil without it.
      if (entries.size() >= kTargetCap) {
        log::warn(kLogTarget, "targets truncated at the per-plugin cap",
                  {{"plugin", plugin}, {"total", total}, {"cap", kTargetCap}});
        break;
      }
      if (!lua_istable(L, -1)) continue;
      int e = lua_gettop(L);
      auto id = target_text(ctx, e, "id");
      auto title = target_text(ctx, e, "title");
      if (!id || !title) {
        log::debug(kLogTarget, "target entry without a usable id/title, skipped", {{"plugin", plugin}});
        continue;
      }
      if (id->empty() || title->empty()) continue;
      std::string subtitle = target_text(ctx, e, "subtitle").value_or("");
      std::string keywords = target_text(ctx, e, "keywords").value_or("");
      std::optional<domain::Icon> icon;
      if (auto name = target_text(ctx, e, "icon")) icon = domain::Icon::from_name(*name);
      // Must be computed before the push_back, which moves the title away.
      std::string title_lower = text::to_lower(*title);
      entries.push_back(TargetEntry{std::move(*id), std::move(*title), std::move(subtitle), std::move(title_lower),
                                    text::to_lower(keywords), icon});
    }
  });
  if (!ran) failure = ran.error();
  if (missing) {
    log::warn(kLogTarget,
              "manifest says targets = true but tarvell.targets.{entries,open} is not fully defined \u2014 no "
              "search targets",
              {{"plugin", plugin}});
    ctx.alert_error("targets = true needs tarvell.targets.entries and .open");
    return;
  }
  if (failure) {
    log::warn(kLogTarget, "tarvell.targets.entries failed",
              {{"plugin", plugin}, {"error", *failure}});
    ctx.alert_error(truncate(*failure, 160));
    return;
  }
  log::debug(kLogTarget, "search targets harvested", {{"plugin", plugin}, {"count", entries.size()}});
  // Reached only on success; after a failure the shared list keeps its earlier contents.
  targets.replace(std::move(entries));
}

// The id goes to the plugin's function as given, without being looked up among the harvested
// entries.
void open_target(Context& ctx, std::string_view id) {
  bool missing = false;
  std::optional<std::string> failure;
  auto ran = protected_call(ctx.L, [&](lua_State* L) {
    lua_checkstack(L, 8);
    if (!push_table(ctx, "targets") || !push_function_of(ctx, lua_gettop(L), "open")) {
      missing = true;
      return;
    }
    DeadlineGuard guard = ctx.arm_ms(ctx.manifest->timeout_ms);
    // Pushed above the function, where a call expects its argument, and with its length, so a zero
    // byte does not cut the id.
    lua_pushlstring(L, id.data(), id.size());
    if (auto called = call(L, 1, 0); !called) failure = called.error();
  });
  if (!ran) failure = ran.error();
  if (missing) {
    ctx.alert_error("no tarvell.targets.open (targets not defined?)");
    return;
  }
  if (failure) {
    log::warn(kLogTarget, "target open failed",
              {{"plugin", ctx.name()}, {"target", id}, {"error", *failure}});
    ctx.alert_error(truncate(*failure, 160));
  }
}

void run_command(Context& ctx, std::string_view name) {
  bool missing = false;
  std::optional<std::string> failure;
  // A string_view need not end in a zero byte, but the lookup takes a C string, so this copy
  // supplies the end.
  std::string key(name);
  auto ran = protected_call(ctx.L, [&](lua_State* L) {
    lua_checkstack(L, 8);
    if (!push_table(ctx, "commands") || !push_function_of(ctx, lua_gettop(L), key.c_str())) {
      missing = true;
      return;
    }
    DeadlineGuard guard = ctx.arm_ms(ctx.manifest->timeout_ms);
    if (auto called = call(L, 0, 0); !called) failure = called.error();
  });
  if (!ran) failure = ran.error();
  if (missing) {
    ctx.alert_error(fmt::format("no such command {} (check tarvell.commands)", quote_text(name)));
    return;
  }
  if (failure) {
    log::warn(kLogTarget, "command failed",
              {{"plugin", ctx.name()}, {"command", name}, {"error", *failure}});
    ctx.alert_error(truncate(*failure, 160));
  }
}

}  // namespace tarvell::plugins::worker
