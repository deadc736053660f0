#pragma once
// The `tarvell` table (also `nubra`) installed into every plugin machine, the
// environment all plugin machines share, the task cells a worker hands over,
// and the permission denials.
#include "domain/alert.h"
#include "domain/ports.h"
#include "plugins/lua_machine.h"
#include "plugins/manifest.h"
#include "plugins/number.h"
#include "plugins/pasteboard.h"

#include <lua.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvell::plugins {

using ListDefaults = std::map<std::string, std::vector<std::string>>;

// What every plugin machine shares. Copies own the paths and share the
// store, the list defaults, the number style and the pasteboard.
struct HostEnv {
  std::filesystem::path config_path;
  std::filesystem::path keys_path = "keys.toml";
  std::filesystem::path themes_dir = "themes";
  std::shared_ptr<domain::PluginStateStore> state;  // MemoryPluginState unless replaced
  std::shared_ptr<const ListDefaults> list_defaults;
  std::shared_ptr<const NumberStyle> numbers;
  // What tarvell.launch starts: an absolute path, never looked up on PATH.
  // Start-up points it at the built tarvell-open.
  std::filesystem::path open_program = "/usr/bin/open";
  // None: as a system without a pasteboard (copy fails, get gives nil).
  std::shared_ptr<Pasteboard> pasteboard;

  // No config path, an in-memory store, no list defaults, the fallback style.
  HostEnv();

  // keys.toml and themes beside `config_path` (relative names when it has no
  // parent folder), a fresh in-memory store, no list defaults, the fallback style.
  static HostEnv beside(const std::filesystem::path& config_path);
  HostEnv with_list_defaults(ListDefaults defaults) const;
  HostEnv with_numbers(NumberStyle style) const;
};

// The worker's cells for the calls it runs; the task functions share them.
struct TaskContext {
  std::uint64_t task_timeout_ms = 120000;
  DeadlineCell deadline;        // ms since `epoch`; kNoDeadline: none
  SharedFlag task_announced;    // a task was announced and not yet reported done
  SharedFlag extended;          // the running call's deadline was widened
  SharedFlag extendable;        // the running call's deadline may be widened
  std::chrono::steady_clock::time_point epoch;
};

// The folders from which one plugin may show images: its fs:read prefixes
// widened by its own folder. Built once per machine, then only read.
struct ImageScope {
  std::vector<std::filesystem::path> lexical;    // prefixes, folder, canonical prefixes, canonical folder
  std::vector<std::filesystem::path> canonical;  // canonical prefixes, canonical folder

  // The path to keep (canonical when it resolves, else home-expanded), or the
  // scoped-path check's refusal, labelled "tarvell.image".
  std::expected<std::string, std::string> vet(std::string_view path) const;
};

// The machine's application data slot for its ImageScope. Set inside a
// protected call; `image_scope` answers null when none was set.
void set_image_scope(lua_State* L, std::shared_ptr<const ImageScope> scope);
std::shared_ptr<const ImageScope> image_scope(lua_State* L);

namespace bindings {

inline constexpr const char* kLogTarget = "tarvell_plugins::bindings";

// Builds the plugin's API table and sets the globals `nubra` and `tarvell`
// to it (last, so a failure leaves neither). Runs its own protected call.
std::expected<void, std::string> install(lua_State* L, const PluginManifest& manifest, const HostEnv& env,
                                         domain::AlertSender alerts, TaskContext task);

// Pushes a function that ignores its arguments and raises
// "{api} denied: plugin {"plugin"} does not declare the {"permission"}
// permission (add `permissions = ["{permission}"]` to manifest.toml)".
// Call inside a protected call.
void permission_stub(lua_State* L, std::string_view plugin, std::string_view api, std::string_view permission);
// The denial text itself.
std::string denial_message(std::string_view plugin, std::string_view api, std::string_view permission);

// "~/rest" under HOME (else USERPROFILE) when that is set, non-empty and
// absolute; every other text unchanged.
std::filesystem::path expand_tilde(std::string_view text);

}  // namespace bindings

}  // namespace tarvell::plugins
