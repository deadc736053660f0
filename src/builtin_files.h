#pragma once
// The files the shell puts into the data directory: the built-in plugins
// (brought back to the program's text at every start), the four first-run
// templates (written once, only when missing), and keys-default.toml (brought
// back at every start and after every plugin reload). A file that already
// holds the program's text is read and left alone. Nothing here is fatal:
// failures are logged.
#include <filesystem>
#include <span>
#include <string_view>

#include "plugins/builtin.h"
#include "src/login_item.h"
#include "ui/keymap.h"

namespace tarvell::plugins {
class PluginRegistry;
}

namespace tarvell::shell {

// One folder per row under `bundled`, each with manifest.toml and main.lua;
// a file that differs from the row's text is written again, other files in
// those folders are left alone.
void ensure_sample_plugins(const std::filesystem::path& bundled,
                           std::span<const plugins::BuiltinPlugin> rows = plugins::BUILTIN_PLUGINS);

// Removes the folder of the retired built-in plugin "hello".
void remove_retired_plugins(const std::filesystem::path& bundled);

// Writes `text` to `path` only when nothing exists under that name.
void ensure_template(const std::filesystem::path& path, std::string_view text, std::string_view file_name);

// theme.toml, theme.lua, keys.toml and config.toml of the data directory, in this order.
void ensure_templates(const std::filesystem::path& home);

// keys-default.toml in `dir`, from the plugins' declared default bindings.
void write_keys_reference(const std::filesystem::path& dir, const ui::PluginBindings& plugin_defaults);
void write_keys_reference(const std::filesystem::path& dir, const plugins::PluginRegistry& registry);

// One warning per row that has a user copy at plugins/<name>/manifest.toml.
void warn_shadowed_bundled_plugins(const std::filesystem::path& user_plugins,
                                   std::span<const plugins::BuiltinPlugin> rows = plugins::BUILTIN_PLUGINS);

// The short start-up thread: login item, then the shadow check. Detached;
// nothing waits for it.
void spawn_startup_thread(bool launch_at_login, std::filesystem::path user_plugins,
                          login_item::Context login = login_item::Context::of_process(),
                          std::span<const plugins::BuiltinPlugin> rows = plugins::BUILTIN_PLUGINS);

}  // namespace tarvell::shell
