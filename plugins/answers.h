#pragma once
// A plugin's answer to a search: the evaluate gate, the query hook's result
// list turned into rows, and the Lua argument of a folder-pick callback.
#include "domain/records.h"
#include "plugins/widget_deser.h"
#include "plugins/worker_context.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvell::plugins::worker {

// The trigger gate and the plugin's optional evaluate hook (under its own
// short deadline): the text to run the query hook with, or nothing.
std::optional<std::string> evaluate_gate(Context& ctx, std::string_view text, bool is_explicit);

// Calls the query hook with `text` under the deadline the caller armed and
// converts its list; nothing when the call failed as a whole. Registers the
// rows' callbacks in ctx.callbacks.
std::optional<std::vector<domain::RankedResult>> query_rows(Context& ctx, widget_deser::WidgetBudget& budget,
                                                            std::string_view text,
                                                            const std::optional<std::string>& answered);

// Pushes a new table t with t[1..n] = the texts.
void paths_table(lua_State* L, const std::vector<std::string>& paths);

}  // namespace tarvell::plugins::worker
