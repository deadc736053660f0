#include "plugins/launch_api.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "base/log.h"
#include "base/log_limit.h"
#include "base/process.h"
#include "base/reaper.h"
#include "base/text.h"
#include "plugins/deadline.h"
#include "plugins/lua_args.h"
#include "plugins/lua_machine.h"
#include "plugins/manifest.h"

namespace tarvell::plugins::launch_api {

namespace {

constexpr std::string_view kLogTarget = "tarvell_plugins::launch";

struct LaunchBox {
  std::filesystem::path program;
  std::string plugin;
  domain::AlertSender alerts;
};

// Lines a plugin's launch calls cause, limited per plugin and kind.
void warn(const LaunchBox& box, std::string_view what, std::string_view message,
          std::initializer_list<log::Field> fields) {
  log::plugin_lines().write(log::Level::Warn, kLogTarget, box.plugin, what, message, fields);
}

// What the open program says on its standard error when it cannot do the
// job, at most this much of its end.
constexpr std::size_t kErrorTail = 1024;

// The last line the open program wrote, without its line break.
std::string last_line(std::string_view said) {
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.remove_suffix(1);
  const auto nl = said.rfind('\n');
  return std::string(nl == std::string_view::npos ? said : said.substr(nl + 1));
}

void reap(process::Child child, std::string app, const LaunchBox& box) {
  auto on_end = [app, box](const process::WaitResult& end, std::string_view said) {
    if (!end) {
      warn(box, "waiting on tarvell-open failed", "waiting on tarvell-open failed",
           {{"plugin", box.plugin}, {"app", app}, {"error", end.error()}});
    } else if (!end->success()) {
      // The user is told why, as the opener said it ("no settings
      // application found: ..."), rather than by a log line alone.
      std::string why = last_line(said);
      if (!why.empty())
        box.alerts.send(domain::PluginAlert::error(box.plugin, worker::alert_text(text::from_utf8_lossy(why))));
      warn(box, "tarvell-open exited non-zero", "tarvell-open exited non-zero",
           {{"plugin", box.plugin}, {"app", app}, {"status", process::describe(*end)}});
    }
  };
  auto started = process::reap_in_background(std::move(child), "open-reaper", kErrorTail, std::move(on_end));
  if (!started) log::warn(kLogTarget, "could not start the open-reaper thread", {{"error", started.error()}});
}

// Starts the open program; false (logged under `what`) when it cannot start.
bool start(const LaunchBox& box, std::vector<std::string> args, const std::string& app, std::string_view what) {
  process::SpawnOptions opts;
  opts.program = box.program.string();
  opts.args = std::move(args);
  opts.capture_stderr = true;
  auto child = process::spawn(opts);
  if (!child) {
    const std::string message = fmt::format("{} failed", what);
    warn(box, message, message, {{"plugin", box.plugin}, {"app", app}, {"error", child.error()}});
    return false;
  }
  reap(std::move(*child), app, box);
  return true;
}

int app(lua_State* L) {
  const auto& box = lua_args::upvalue_box<LaunchBox>(L);
  std::string name = lua_args::arg_text(L, 1);
  // Entries 1, 2, ... up to the first nil; every entry is checked (type,
  // count, total size) before anything is copied or started.
  int count = 0;
  if (!lua_isnoneornil(L, 2)) {
    lua_args::arg_table(L, 2);
    std::size_t bytes = 0;
    for (;; ++count) {
      lua_rawgeti(L, 2, count + 1);
      const int type = lua_type(L, -1);
      if (type == LUA_TNIL) {
        lua_pop(L, 1);
        break;
      }
      if (type != LUA_TSTRING && type != LUA_TNUMBER) {
        lua_args::arg_error(L, 2, lua_args::read_text(L, -1).error);
      }
      if (static_cast<std::size_t>(count) == kMaxArgs) {
        raise(L, fmt::format("tarvell.launch.app: more than {} arguments", kMaxArgs));
      }
      // A number's text is short; a string's length is known without a copy.
      bytes += type == LUA_TSTRING ? lua_objlen(L, -1) : 32;
      if (bytes > kMaxArgBytes) {
        raise(L, fmt::format("tarvell.launch.app: the arguments exceed {} bytes", kMaxArgBytes));
      }
      lua_pop(L, 1);
    }
  }
  std::vector<std::string> argv;
  if (count == 0) {
    argv = {"-a", name};
  } else {
    // Everything after --args belongs to the application, hyphens included.
    argv = {"-na", name, "--args"};
    argv.reserve(argv.size() + static_cast<std::size_t>(count));
    for (int i = 1; i <= count; ++i) {
      lua_rawgeti(L, 2, i);
      auto read = lua_args::read_text(L, -1);
      if (!read.text) lua_args::arg_error(L, 2, read.error);
      argv.push_back(std::move(*read.text));
      lua_pop(L, 1);
    }
  }
  if (!name.empty() && name.front() == '-') {
    warn(box, "tarvell.launch.app refused", fmt::format("tarvell.launch.app refused: {}", hyphen_refusal("app name", name)),
         {{"plugin", box.plugin}, {"app", name}});
    lua_pushboolean(L, 0);
    return 1;
  }
  lua_pushboolean(L, start(box, std::move(argv), name, "tarvell.launch.app"));
  return 1;
}

int open(lua_State* L) {
  const auto& box = lua_args::upvalue_box<LaunchBox>(L);
  std::string app = lua_args::arg_text(L, 1);
  std::string target = lua_args::arg_text(L, 2);
  std::optional<std::string> refusal;
  if (!app.empty() && app.front() == '-') {
    refusal = hyphen_refusal("app name", app);
  } else if (!target.empty() && target.front() == '-') {
    refusal = hyphen_refusal("target", target);
  }
  if (refusal) {
    warn(box, "tarvell.launch.open refused", fmt::format("tarvell.launch.open refused: {}", *refusal),
         {{"plugin", box.plugin}, {"app", app}});
    lua_pushboolean(L, 0);
    return 1;
  }
  lua_pushboolean(L, start(box, {"-a", app, target}, app, "tarvell.launch.open"));
  return 1;
}

}  // namespace

std::string hyphen_refusal(std::string_view role, std::string_view text) {
  return fmt::format("{} {} starts with '-' and would be read as an option of open", role, quote_text(text));
}

void push_table(lua_State* L, std::filesystem::path open_program, std::string plugin, domain::AlertSender alerts) {
  lua_createtable(L, 0, 2);
  lua_args::push_box(L, LaunchBox{std::move(open_program), std::move(plugin), std::move(alerts)});
  lua_pushvalue(L, -1);
  lua_pushcclosure(L, &cfunction<app>, 1);
  lua_setfield(L, -3, "app");
  lua_pushcclosure(L, &cfunction<open>, 1);
  lua_setfield(L, -2, "open");
}

}  // namespace tarvell::plugins::launch_api
