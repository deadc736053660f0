#pragma once
// tarvell.task (announcing long work, progress, the end), tarvell.now and
// tarvell.date.
#include "domain/alert.h"
#include "plugins/bindings.h"

#include <lua.hpp>

#include <string>
#include <string_view>

namespace tarvell::plugins::task_api {

inline constexpr auto kProgressInterval = std::chrono::milliseconds(33);

// Pushes the `tarvell.task` table (start, progress, done). Inside a protected call.
void push_task_table(lua_State* L, std::string plugin, TaskContext task, domain::AlertSender alerts);

// Seconds since the Unix epoch with their fraction; 0 before the epoch.
double now_seconds();
// Local time through strftime into 256 bytes; "" for a zero byte in the
// format, a failed conversion or a result that does not fit.
std::string format_date(std::string_view format);

int now(lua_State* L);   // tarvell.now
int date(lua_State* L);  // tarvell.date

}  // namespace tarvell::plugins::task_api
