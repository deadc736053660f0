/*
 * Turns what a plugin's Lua hooks return into typed result rows. `evaluate_gate` decides whether a
 * query goes on and with what text; `query_rows` calls the query hook and passes each list entry
 * to `convert_entry`, which charges its widget, icon, actions and texts to one budget shared by
 * the whole list. Lua functions found on the way are kept in the registry as pending references
 * and join the context's callbacks only once nothing in the row can be refused any more.
 */
#include "plugins/answers.h"

#include "base/log.h"
#include "base/log_limit.h"
#include "base/text.h"

#include <fmt/format.h>

namespace tarvell::plugins::worker {

namespace {

using domain::NamedAction;
using domain::PluginInvocation;

// A registry reference that `ctx.callbacks` doesn't own yet; until it is handed over, `release`
// has to free it.
struct PendingRef {
  std::string key;
  int ref;
};

// Registers the function at `index` in the registry through a protected
// call (a C function of our own kept in the registry, so nothing is created
// here); nothing when the machine cannot, at its memory limit.
std::optional<int> register_function(Context& ctx, int index) {
  lua_State* L = ctx.L;
  // Must come before the push: -1 would afterwards mean the registrar, not the function.
  index = abs_index(L, index);
  lua_checkstack(L, 3);
  push_ref(L, ctx.registrar_ref);
  lua_pushvalue(L, index);
  if (lua_pcall(L, 1, 1, 0) != 0) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  int ref = static_cast<int>(lua_tointeger(L, -1));
  lua_pop(L, 1);
  if (ref == LUA_NOREF || ref == LUA_REFNIL) return std::nullopt;
  return ref;
}

void release(lua_State* L, std::vector<PendingRef>& refs) {
  for (auto& p : refs) luaL_unref(L, LUA_REGISTRYINDEX, p.ref);
  // Emptied so that no reference is freed twice.
  refs.clear();
}

// Takes the key from a throwaway action, so that keys made here come from the same source as those
// of other plugin actions.
std::string fresh_key() {
  auto action = domain::PluginAction::create("");
  return std::get<domain::invocation::Callback>(action.invocation.kind).key;
}

float read_score(Context& ctx, int entry) {
  lua_State* L = ctx.L;
  // A missing score, like one of the wrong type, counts as 0.5, while the string "0.8" is read as
  // 0.8. The stack is left as it was found.
  if (!get_field(ctx, entry, "score")) return 0.5f;
  double value = 0.5;
  // lua_isnumber also accepts strings Lua reads as numbers.
  if (lua_type(L, -1) == LUA_TNUMBER || (lua_type(L, -1) == LUA_TSTRING && lua_isnumber(L, -1))) {
    value = lua_tonumber(L, -1);
  }
  lua_pop(L, 1);
  return domain::clamp_score(static_cast<float>(value));
}

// One result entry at `entry`; the row, or the reason it was dropped
// (nothing for a malformed entry without a recorded reason).
struct EntryOutcome {
  std::optional<domain::RankedResult> row;
  std::optional<std::string> reason;
};

EntryOutcome convert_entry(Context& ctx, widget_deser::WidgetBudget& budget, int entry, std::size_t row_number,
                           const std::optional<std::string>& answered) {
  lua_State* L = ctx.L;
  lua_checkstack(L, 16);
  if (!lua_istable(L, entry)) return {};
  if (!get_field(ctx, entry, "widget")) return {};
  int widget_index = lua_gettop(L);
  float score = read_score(ctx, entry);

  auto converted = widget_deser::convert(L, ctx.name(), widget_index, budget);
  // Nothing is pending yet, so this return has no references to free; from here on, refusals go
  // through `fail`.
  if (!converted) return {std::nullopt, converted.error()};
  domain::PluginWidget widget = std::move(converted->first);
  std::vector<PendingRef> pending;
  for (auto& [key, ref] : converted->second) pending.push_back({key, ref});

  auto fail = [&](std::string reason) {
    release(L, pending);
    return EntryOutcome{std::nullopt, std::move(reason)};
  };

  auto icon = budget.icon_field(L, entry, "icon");
  if (!icon) return fail(icon.error());

  std::vector<NamedAction> actions;
  bool actions_table = false;
  if (get_field(ctx, entry, "actions")) {
    actions_table = lua_istable(L, -1);
    if (!actions_table) lua_pop(L, 1);
  }
  // An `actions` table, even an empty one, keeps `on_activate` from being looked at.
  if (actions_table) {
    int list = lua_gettop(L);
    for (int j = 1;; ++j) {
      // Drops whatever the previous action left on the stack, so a long list doesn't outgrow the
      // slots reserved above.
      lua_settop(L, list);
      lua_rawgeti(L, list, j);
      if (!lua_istable(L, -1)) break;  // nil ends the list, so does any non-table
      int action = lua_gettop(L);
      // Each action costs a node, and running out drops the whole row, not just this action.
      if (auto charged = budget.node(); !charged) return fail(charged.error());
      auto label = budget.row_text(L, action, "label");
      if (!label) return fail(label.error());
      auto query = budget.row_text(L, action, "query");
      if (!query) return fail(query.error());
      std::string action_label = label->value_or("Action");
      // A `query` wins over any function in the same action. After it the order is `pick_folders`,
      // `capture_shortcut`, `invoke`, and the first field that holds a function decides.
      if (*query) {
        actions.push_back({ctx.name(), domain::invocation::Complete{**query}, std::move(action_label)});
        continue;
      }
      auto function_field = [&](const char* key) {
        if (!get_field(ctx, action, key)) return false;
        if (lua_isfunction(L, -1)) return true;
        lua_pop(L, 1);
        return false;
      };
      if (function_field("pick_folders")) {
        // If the function can't be stored, the action is left out; an `invoke` action in the same
        // case stays in the list, with a key that has no callback.
        if (auto ref = register_function(ctx, -1)) {
          std::string key = fresh_key();
          pending.push_back({key, *ref});
          actions.push_back({ctx.name(), domain::invocation::Pick{std::move(key)}, std::move(action_label)});
        }
      } else if (function_field("capture_shortcut")) {
        if (auto ref = register_function(ctx, -1)) {
          std::string key = fresh_key();
          pending.push_back({key, *ref});
          actions.push_back({ctx.name(), domain::invocation::Capture{std::move(key)}, std::move(action_label)});
        }
      } else if (function_field("invoke")) {
        std::string key = fresh_key();
        if (auto ref = register_function(ctx, -1)) pending.push_back({key, *ref});
        actions.push_back({ctx.name(), domain::invocation::Callback{std::move(key)}, std::move(action_label)});
      } else {
        // An action with neither query nor function is still listed under its label, with a key
        // nothing is registered for.
        actions.push_back({ctx.name(), domain::invocation::Callback{fresh_key()}, std::move(action_label)});
      }
    }
    lua_settop(L, list - 1);
  } else if (get_field(ctx, entry, "on_activate")) {
    if (lua_isfunction(L, -1)) {
      std::string key = fresh_key();
      if (auto ref = register_function(ctx, -1)) {
        pending.push_back({key, *ref});
        actions.push_back({ctx.name(), domain::invocation::Callback{std::move(key)}, "Activate"});
      }
    }
    lua_pop(L, 1);
  }

  auto id = budget.row_text(L, entry, "id");
  if (!id) return fail(id.error());
  std::optional<std::string> row_id = std::move(*id);
  // A row with neither id nor actions is named by its place among the rows kept so far, counted
  // from 0. If the second of three such entries is dropped, the other two become "#0" and "#1".
  if (!row_id && actions.empty()) row_id = fmt::format("#{}", row_number);

  bool keep_open = false;
  if (get_field(ctx, entry, "keep_open")) {
    keep_open = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
  }

  // The callbacks take over the references here, after the last check that can refuse the row.
  for (auto& p : pending) ctx.callbacks.insert(std::move(p.key), p.ref);
  pending.clear();

  domain::PluginRow row;
  row.plugin = ctx.name();
  row.actions = std::move(actions);
  row.id = std::move(row_id);
  row.query = answered;
  row.widget = std::move(widget);
  row.ranked = false;
  row.keep_open = keep_open;
  row.icon = *icon;
  return {domain::RankedResult{std::move(row), score}, std::nullopt};
}

}  // namespace

// Returns the text to query with, or nothing when the plugin sits this query out. The manifest's
// precheck can settle it alone, by skipping or by running with its own text; only an Evaluate
// verdict asks the plugin's hook.
std::optional<std::string> evaluate_gate(Context& ctx, std::string_view text, bool is_explicit) {
  Precheck verdict = ctx.manifest->precheck(text);
  if (std::holds_alternative<Precheck::Skip>(verdict.verdict)) return std::nullopt;
  if (auto* run = std::get_if<Precheck::Run>(&verdict.verdict)) return std::string(run->text);
  const auto& eval = std::get<Precheck::Evaluate>(verdict.verdict);
  std::string gated(eval.text);
  // Without an evaluate hook, the precheck's text goes through as it is.
  if (ctx.evaluate_ref == LUA_NOREF) return gated;

  std::optional<std::string> result;
  // The guard lives until the function returns, so the deadline covers the whole hook call.
  DeadlineGuard guard = ctx.arm_ms(ctx.manifest->evaluator_timeout_ms);
  log::trace(kLogTarget, "plugin.evaluate", {{"plugin", ctx.name()}});
  (void)protected_call(ctx.L, [&](lua_State* L) {
    lua_checkstack(L, 4);
    push_ref(L, ctx.evaluate_ref);
    lua_pushlstring(L, gated.data(), gated.size());
    lua_pushboolean(L, eval.is_explicit || is_explicit);
    if (!call(L, 2, 1)) return;  // an error or a time-out sits the query out, silently
    // A string replaces the query text and `true` keeps it; false, nil or any other type leaves
    // the result empty.
    if (lua_type(L, -1) == LUA_TSTRING) {
      std::size_t len = 0;
      const char* s = lua_tolstring(L, -1, &len);
      result = text::from_utf8_lossy(std::string_view(s, len));
    } else if (lua_type(L, -1) == LUA_TBOOLEAN && lua_toboolean(L, -1)) {
      result = gated;
    }
  });
  return result;
}

// Nothing means that the call failed or didn't return a list. An empty vector is a valid answer,
// and also what is left when every entry was dropped.
std::optional<std::vector<domain::RankedResult>> query_rows(Context& ctx, widget_deser::WidgetBudget& budget,
                                                            std::string_view text,
                                                            const std::optional<std::string>& answered) {
  std::vector<domain::RankedResult> rows;
  std::optional<std::string> failure;
  bool not_a_list = false;
  std::size_t dropped = 0;
  std::optional<std::string> first_reason;

  log::trace(kLogTarget, "plugin.query", {{"plugin", ctx.name()}});
  auto ran = protected_call(ctx.L, [&](lua_State* L) {
    lua_checkstack(L, 8);
    push_ref(L, ctx.query_ref);
    lua_pushlstring(L, text.data(), text.size());
    if (auto called = call(L, 1, 1); !called) {
      failure = called.error();
      return;
    }
    if (!lua_istable(L, -1)) {
      not_a_list = true;
      return;
    }
    int list = lua_gettop(L);
    for (int i = 1;; ++i) {
      lua_settop(L, list);
      lua_rawgeti(L, list, i);
      // Only nil ends the list. An entry that isn't a table is counted as dropped and reading goes
      // on, so a number between two good entries costs one row, not the rest.
      if (lua_isnil(L, -1)) break;
      EntryOutcome outcome = convert_entry(ctx, budget, lua_gettop(L), rows.size(), answered);
      if (outcome.row) {
        rows.push_back(std::move(*outcome.row));
      } else if (ctx.clock.expired()) {
        // Stopped while its entries were read (an __index that loops): a
        // time-out, not a malformed entry.
        failure = kTimeoutMessage;
        return;
      } else {
        ++dropped;
        // Only the first known reason is kept; the alert shows it next to the total.
        if (!first_reason && outcome.reason) first_reason = std::move(outcome.reason);
      }
    }
  });
  // A failure outside the plugin's own call (the memory limit while
  // converting) fails the call as a whole, like an error of the hook.
  if (!ran) failure = ran.error();

  if (failure) {
    log::warn(kLogTarget, "query call failed",
              {{"plugin", ctx.name()}, {"error", *failure}});
    // The log gets the full error, the alert a shortened one.
    ctx.alert_error(truncate(*failure, 160));
    return std::nullopt;
  }
  if (not_a_list) {
    ctx.alert_error("tarvell.query returned something that isn't a list of results");
    return std::nullopt;
  }
  if (dropped > 0) {
    log::plugin_warn(ctx.name(), kLogTarget, "results dropped during conversion",
                     {{"plugin", ctx.name()}, {"dropped", dropped}});
    ctx.alert_error(fmt::format("{} result(s) dropped: {}", dropped,
                                first_reason ? truncate(*first_reason, 120) : std::string("malformed result entry")));
  }
  return rows;
}

// Leaves a new list of the paths on top of the stack. The caller must have two free stack slots
// and be inside a protected call, since creating the table or the strings can raise a Lua memory
// error.
void paths_table(lua_State* L, const std::vector<std::string>& paths) {
  lua_createtable(L, static_cast<int>(paths.size()), 0);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    lua_pushlstring(L, paths[i].data(), paths[i].size());
    // Lua lists start at 1, so `paths[0]` goes to index 1; the call also pops the string, which
    // puts the table back on top.
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
}

}  // namespace tarvell::plugins::worker
