#pragma once
// tarvell.launch.app and tarvell.launch.open: start the open program (an
// absolute path, never looked up on PATH) and never wait for it; each started
// process is waited for by an "open-reaper" thread of its own. When the open
// program fails and says why on its standard error, the last line it wrote
// reaches the user as the plugin's error toast.
#include <lua.hpp>

#include <cstddef>

#include "domain/alert.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvell::plugins::launch_api {

inline constexpr std::string_view kDefaultOpenProgram = "/usr/bin/open";

// Bounds of tarvell.launch.app's argument table, well under the system's
// argument limit, checked while the table is read and before any copy: a
// table of many references to one large string costs the plugin little and
// would cost the host a copy of each.
inline constexpr std::size_t kMaxArgs = 1024;
inline constexpr std::size_t kMaxArgBytes = 256 * 1024;  // all entries together

// "{role} {text:?} starts with '-' and would be read as an option of open"
std::string hyphen_refusal(std::string_view role, std::string_view text);

// Pushes the `tarvell.launch` table (app, open) of the named plugin, whose
// refusals and failures are logged through the plugin line limiter. Inside a
// protected call.
void push_table(lua_State* L, std::filesystem::path open_program, std::string plugin, domain::AlertSender alerts);

}  // namespace tarvell::plugins::launch_api
