#pragma once
// tarvell.launch.app and tarvell.launch.open: start the open program (an
// absolute path, never looked up on PATH) and never wait for it; each started
// process is waited for by an "open-reaper" thread of its own. When the open
// program fails and says why on its standard error, the last line it wrote
// reaches the user as the plugin's error toast.
#include <lua.hpp>

#include "domain/alert.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvell::plugins::launch_api {

inline constexpr std::string_view kDefaultOpenProgram = "/usr/bin/open";

// "{role} {text:?} starts with '-' and would be read as an option of open"
std::string hyphen_refusal(std::string_view role, std::string_view text);

// Pushes the `tarvell.launch` table (app, open). Inside a protected call.
void push_table(lua_State* L, std::filesystem::path open_program, std::string plugin, domain::AlertSender alerts);

}  // namespace tarvell::plugins::launch_api
