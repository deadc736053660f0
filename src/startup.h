#pragma once
// The start-up routine and the ordered shutdown: every store, service and
// result source is built here, on the main thread, in one fixed order, and
// handed to the UI host in one AppDeps. When the UI loop has ended, the index
// tasks get a bounded wait, everything is released, and the instance lock
// goes last.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "agents/claude_cli.h"
#include "async/join.h"
#include "async/runtime.h"
#include "src/env.h"
#include "src/login_item.h"
#include "ui/app.h"

namespace tarvell::shell {

inline constexpr std::chrono::seconds kIndexTaskWait{5};

struct StartOptions {
  // The command line, the program name first.
  std::vector<std::string> args;
  Env env = Env::from_process();
  // Our own executable: the updater looks around it, and the helper
  // programs (tarvell-open, tarvell-sips) are looked for beside it.
  std::filesystem::path executable;
  agents::ToolSearch agent_search = agents::ToolSearch::from_environment();
  login_item::Context login = login_item::Context::of_process();
  std::chrono::steady_clock::duration index_wait = kIndexTaskWait;
  // Application roots used when config.toml names none (tests keep the
  // machine's own folders out); nothing: the scanner's defaults.
  std::optional<std::vector<std::filesystem::path>> default_app_roots;
  // The UI host; returns when the UI loop has ended.
  std::function<void(ui::AppDeps)> run_ui;
};

// True when an argument after the program name is exactly "--autostart".
bool has_autostart_flag(std::span<const std::string> args);

// The whole life of the process after logging and the panic hook: start-up,
// the UI loop, shutdown. Success also when another instance holds the lock;
// the error is what the caller prints before ending with a failure status.
std::expected<void, std::string> run(StartOptions options);

// One index task to wait for at shutdown, under its log name.
struct IndexTask {
  std::string name;
  async::JoinHandle handle;
};

// Awaits each task in turn for at most `limit` (each, not in all): an ended
// one is passed over, a failed one is logged "index task failed at shutdown",
// one still running "index task still running at quit; not waiting" and is
// left to the runtime. Blocks the calling (non-runtime) thread.
void await_index_tasks(async::Runtime& runtime, std::vector<IndexTask> tasks,
                       std::chrono::steady_clock::duration limit = kIndexTaskWait);

}  // namespace tarvell::shell
