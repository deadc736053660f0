#pragma once
// Keeps the login item in line with [startup] launch_at_login. On Linux the
// login item is an XDG autostart entry, tarvell.desktop in
// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart), whose Exec line
// starts this executable with --autostart, whether it is the installed
// program or one in a build folder. Every outcome is a log line; reconcile
// is synchronous, keeps no state and holds no lock.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/env.h"

namespace tarvell::shell::login_item {

enum class Status { NotRegistered, Enabled, RequiresApproval, NotFound };
std::string_view status_name(Status s);

enum class Action { None, Register, Unregister };
Action decide(bool want, Status current);

// The folder of autostart entries, or nothing when neither variable is usable.
std::optional<std::filesystem::path> autostart_dir(const Env& env);

// The Exec value for `args`, quoted and escaped as desktop entries require,
// so no path can add arguments or commands. Refused (the error text) when
// an argument is not valid UTF-8 or holds a control character.
std::expected<std::string, std::string> exec_value(const std::vector<std::string>& args);

// The whole entry for `executable`.
std::expected<std::string, std::string> desktop_entry(const std::filesystem::path& executable);

// No entry: NotRegistered. Ours (Type=Application, Exec naming
// `executable`): Enabled. Hidden, another program, unreadable: NotFound,
// so it is registered again.
Status status(const std::filesystem::path& entry, const std::filesystem::path& executable);

struct Context {
  std::optional<std::filesystem::path> executable;  // nothing: cannot be determined
  Env env;
  // /proc/self/exe and the process environment.
  static Context of_process();
};

void reconcile(bool want, const Context& context);
inline void reconcile(bool want) { reconcile(want, Context::of_process()); }

}  // namespace tarvell::shell::login_item
