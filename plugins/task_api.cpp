/*
 * Lets plugin code report long work as alerts and read the clock. The three task functions share
 * one TaskBox: start may move the running call's deadline and sets the announced flag, progress
 * sends a throttled fraction, and done sends its alert only if that flag is still set, clearing it
 * in the same step. The deadline and the flags are cells of the TaskContext that may be absent, so
 * each is tested before use.
 */
#include "plugins/task_api.h"

#include "base/text.h"
#include "plugins/deadline.h"
#include "plugins/lua_args.h"
#include "plugins/lua_machine.h"

#include <cmath>
#include <ctime>
#include <mutex>
#include <optional>

namespace tarvell::plugins::task_api {

namespace {

struct Throttle {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> last_sent;
  float last_fraction = 0;
};

struct TaskBox {
  std::string plugin;
  TaskContext task;
  domain::AlertSender alerts;
  // Kept on the heap because a mutex cannot be moved, while the box is moved into place when the
  // table is built.
  std::unique_ptr<Throttle> throttle;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The label, cut to an alert text without first copying all of it out of
// the machine: a plugin's label may be as large as its memory limit.
std::optional<std::string> label_arg(lua_State* L) {
  // Only long, valid strings take this shortcut; everything else goes through arg_opt_text, which
  // also raises the error for a wrong type.
  if (lua_type(L, 1) == LUA_TSTRING) {
    std::size_t len = 0;
    const char* s = lua_tolstring(L, 1, &len);
    std::string_view label(s, len);
    if (len > worker::kMaxAlertText && text::is_valid_utf8(label)) return worker::alert_text(label);
  }
  std::optional<std::string> label = lua_args::arg_opt_text(L, 1);
  if (label) label = worker::alert_text(*label);
  return label;
}

int start(lua_State* L) {
  auto& box = lua_args::upvalue_box<TaskBox>(L);
  // Read first, since a bad label raises an error and must leave the deadline and the flags
  // untouched.
  std::optional<std::string> label = label_arg(L);
  TaskContext& t = box.task;
  // The exchange comes last, so the single extension is used up only when the call is extendable.
  // The new deadline counts from now and replaces the old one: 200 ms after the epoch with a
  // timeout of 60000 it becomes 60200.
  if (t.extendable && t.extendable->load() && t.extended && !t.extended->exchange(true)) {
    std::uint64_t elapsed = millis_since(t.epoch, std::chrono::steady_clock::now());
    if (t.deadline) t.deadline->store(saturating_add(elapsed, t.task_timeout_ms));
  }
  if (t.task_announced) t.task_announced->store(true);
  box.alerts.send(domain::PluginAlert{box.plugin, domain::alert::TaskStarted{label.value_or("Working")}});
  return 0;
}

int progress(lua_State* L) {
  auto& box = lua_args::upvalue_box<TaskBox>(L);
  float fraction = lua_args::to_f32(lua_args::arg_number(L, 1, "f32"));
  if (!std::isfinite(fraction) || fraction < 0) fraction = 0;
  if (fraction > 1) fraction = 1;
  {
    Throttle& th = *box.throttle;
    std::lock_guard lock(th.mutex);
    auto now = std::chrono::steady_clock::now();
    // Dropped only if it is below 1, not lower than the last one sent and too soon after it. 10 ms
    // after 0.5 was sent, 0.6 is dropped, but 0.4 or 1 goes out.
    if (th.last_sent && fraction < 1 && fraction >= th.last_fraction &&
        (now < *th.last_sent || now - *th.last_sent < kProgressInterval)) {
      return 0;
    }
    th.last_sent = now;
    th.last_fraction = fraction;
  }
  box.alerts.send(domain::PluginAlert{box.plugin, domain::alert::TaskProgress{fraction}});
  return 0;
}

int done(lua_State* L) {
  auto& box = lua_args::upvalue_box<TaskBox>(L);
  if (box.task.task_announced && box.task.task_announced->exchange(false)) {
    box.alerts.send(domain::PluginAlert{box.plugin, domain::alert::TaskDone{}});
  }
  return 0;
}

}  // namespace

void push_task_table(lua_State* L, std::string plugin, TaskContext task, domain::AlertSender alerts) {
  lua_createtable(L, 0, 3);
  lua_args::push_box(L, TaskBox{std::move(plugin), std::move(task), std::move(alerts), std::make_unique<Throttle>()});
  const std::pair<const char*, lua_CFunction> functions[] = {
      {"start", &cfunction<start>}, {"progress", &cfunction<progress>}, {"done", &cfunction<done>}};
  for (const auto& [name, fn] : functions) {
    lua_pushvalue(L, -1);
    lua_pushcclosure(L, fn, 1);
    lua_setfield(L, -3, name);
  }
  lua_pop(L, 1);
}

double now_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string format_date(std::string_view format) {
  // c_str() below would end at the zero byte and silently lose the rest of the format.
  if (format.find('\0') != std::string_view::npos) return {};
  std::time_t seconds = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return {};
  char buffer[256];
  std::string fmt(format);
  // strftime returns 0 when the text and its closing zero do not fit, so 255 bytes is the longest
  // result and anything longer gives "".
  std::size_t n = std::strftime(buffer, sizeof buffer, fmt.c_str(), &local);
  return text::from_utf8_lossy(std::string_view(buffer, n));
}

int now(lua_State* L) {
  lua_pushnumber(L, now_seconds());
  return 1;
}

int date(lua_State* L) {
  std::string format = lua_args::arg_opt_text(L, 1).value_or("%H:%M:%S");
  std::string out = format_date(format);
  lua_pushlstring(L, out.data(), out.size());
  return 1;
}

}  // namespace tarvell::plugins::task_api
