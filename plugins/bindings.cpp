/*
 * Builds the table through which a plugin's Lua code reaches the host. The manifest decides each
 * guarded entry: the working function when the permission is declared, otherwise a function that
 * raises a fixed denial, so the key exists either way. The fs:read prefixes feed both file reading
 * and the image scope, which is kept in the Lua registry for later lookups. Everything is
 * assembled on the stack inside one protected call and published as globals at the end. HostEnv
 * supplies the paths and the shared handles.
 */
#include "plugins/bindings.h"

#include "base/log.h"
#include "base/text.h"
#include "plugins/clipboard_api.h"
#include "plugins/config_api.h"
#include "plugins/http_api.h"
#include "plugins/json_api.h"
#include "plugins/keys_api.h"
#include "plugins/launch_api.h"
#include "plugins/lua_args.h"
#include "plugins/number_api.h"
#include "plugins/path_scope.h"
#include "plugins/store_api.h"
#include "plugins/task_api.h"
#include "plugins/widget_api.h"

#include <fmt/format.h>

#include <cstdlib>

namespace tarvell::plugins {

namespace {

// Only the address matters: pushed as a light userdata, it is a key that no other object in the
// process can share.
char kImageScopeKey;  // registry key of the machine's ImageScope box

struct ScopeBox {
  std::shared_ptr<const ImageScope> scope;
};

struct DenialBox {
  std::string message;
};

// lua_error raises the bare string with no source position in front, so the text is the same
// wherever the call comes from. It never returns, so no local here may need a destructor.
int deny(lua_State* L) {
  const auto& box = lua_args::upvalue_box<DenialBox>(L);
  lua_pushlstring(L, box.message.data(), box.message.size());
  return lua_error(L);
}

std::string path_text(const std::filesystem::path& p) { return text::from_utf8_lossy(p.native()); }

}  // namespace

// ---- HostEnv --------------------------------------------------------------------

HostEnv::HostEnv()
    : state(std::make_shared<MemoryPluginState>()),
      list_defaults(std::make_shared<const ListDefaults>()),
      numbers(std::make_shared<const NumberStyle>()) {}

HostEnv HostEnv::beside(const std::filesystem::path& config_path) {
  HostEnv env;
  env.config_path = config_path;
  // "/data/tarvell/config.toml" has the parent "/data/tarvell" and "config.toml" an empty one, but
  // "/" is its own parent, which is why the root needs a test besides the empty check.
  std::filesystem::path parent = config_path.parent_path();
  // A bare file name or a root has no folder to put the others in.
  if (parent.empty() || config_path == config_path.root_path()) {
    env.keys_path = "keys.toml";
    env.themes_dir = "themes";
  } else {
    env.keys_path = parent / "keys.toml";
    env.themes_dir = parent / "themes";
  }
  return env;
}

HostEnv HostEnv::with_list_defaults(ListDefaults defaults) const {
  // Copying first and then swapping one pointer leaves earlier environments with their old
  // defaults, while the store stays shared.
  HostEnv env = *this;
  env.list_defaults = std::make_shared<const ListDefaults>(std::move(defaults));
  return env;
}

HostEnv HostEnv::with_numbers(NumberStyle style) const {
  HostEnv env = *this;
  env.numbers = std::make_shared<const NumberStyle>(std::move(style));
  return env;
}

// ---- ImageScope -------------------------------------------------------------------

std::expected<std::string, std::string> ImageScope::vet(std::string_view path) const {
  // Three outcomes: a refusal, a path to keep, or success holding nothing, which falls through to
  // the home-expanded text.
  auto checked = vet_scoped_path("tarvell.image", path, lexical, canonical);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (*checked) return path_text(**checked);
  return path_text(bindings::expand_tilde(path));
}

void set_image_scope(lua_State* L, std::shared_ptr<const ImageScope> scope) {
  // Key first, then value, as lua_rawset expects; it pops both, and a second call replaces the
  // earlier scope.
  lua_pushlightuserdata(L, &kImageScopeKey);
  lua_args::push_box(L, ScopeBox{std::move(scope)});
  lua_rawset(L, LUA_REGISTRYINDEX);
}

std::shared_ptr<const ImageScope> image_scope(lua_State* L) {
  lua_pushlightuserdata(L, &kImageScopeKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  std::shared_ptr<const ImageScope> scope;
  // An unset key reads as nil and leaves the pointer null. The shared pointer is copied before the
  // pop, so the caller's scope can outlive the registry entry.
  if (lua_type(L, -1) == LUA_TUSERDATA) scope = static_cast<ScopeBox*>(lua_touserdata(L, -1))->scope;
  lua_pop(L, 1);
  return scope;
}

namespace bindings {

// ---- helpers -----------------------------------------------------------------------

std::filesystem::path expand_tilde(std::string_view input) {
  if (!input.starts_with("~/")) return std::filesystem::path(std::string(input));
  auto usable = [](const char* name) -> const char* {
    const char* value = std::getenv(name);
    // An empty HOME fails the slash test just as a relative one does, so both fall back to
    // USERPROFILE.
    return (value != nullptr && value[0] == '/') ? value : nullptr;
  };
  const char* home = usable("HOME");
  if (home == nullptr) home = usable("USERPROFILE");
  if (home == nullptr) return std::filesystem::path(std::string(input));
  // Joining an absolute rest replaces the home folder, as path joining does.
  return std::filesystem::path(home) / std::string(input.substr(2));
}

std::string denial_message(std::string_view plugin, std::string_view api, std::string_view permission) {
  return fmt::format("{} denied: plugin {} does not declare the {} permission (add `permissions = [\"{}\"]` to manifest.toml)",
                     api, quote_text(plugin), quote_text(permission), permission);
}

void permission_stub(lua_State* L, std::string_view plugin, std::string_view api, std::string_view permission) {
  // The text is built once, when the table is made, and travels as the closure's upvalue; deny
  // only reads it.
  lua_args::push_box(L, DenialBox{denial_message(plugin, api, permission)});
  lua_pushcclosure(L, &deny, 1);
}

// ---- install -------------------------------------------------------------------------

namespace {

void set_function(lua_State* L, int table, const char* key, lua_CFunction fn) {
  lua_pushcfunction(L, fn);
  lua_setfield(L, table, key);
}

// A sub-table whose keys are all bound to one denial function.
void denied_table(lua_State* L, int api, const char* key, std::initializer_list<const char*> names,
                  const std::string& plugin, std::string_view api_name, std::string_view permission) {
  lua_createtable(L, 0, static_cast<int>(names.size()));
  permission_stub(L, plugin, api_name, permission);
  for (const char* name : names) {
    // With the copy pushed the stack holds table, stub, copy, hence -3 for the table. lua_setfield
    // pops the copy, so the stub is on top again for the next name, and all the keys hold the same
    // closure.
    lua_pushvalue(L, -1);
    lua_setfield(L, -3, name);
  }
  lua_pop(L, 1);
  lua_setfield(L, api, key);
}

void install_body(lua_State* L, const PluginManifest& manifest, const HostEnv& env, domain::AlertSender alerts,
                  TaskContext task) {
  lua_checkstack(L, 16);
  // 1. what the functions keep
  const std::string plugin = manifest.name;
  const std::filesystem::path config_path = env.config_path;

  // 2. the API table
  lua_newtable(L);
  // An absolute index, which stays right while the steps below push and pop above it.
  int api = lua_gettop(L);
  json_api::create_array_mark(L);

  // 3. store
  install_store::push_table(L, plugin, env.state);
  lua_setfield(L, api, "store");

  // 4. rows 2 to 9
  set_function(L, api, "label", &cfunction<widget_api::label>);
  set_function(L, api, "button", &cfunction<widget_api::button>);
  set_function(L, api, "toggle", &cfunction<widget_api::toggle>);
  set_function(L, api, "row", &cfunction<widget_api::row>);
  set_function(L, api, "column", &cfunction<widget_api::column>);
  set_function(L, api, "table", &cfunction<widget_api::table>);
  fs_api::push_themes(L, env.themes_dir);
  lua_setfield(L, api, "themes");
  std::filesystem::path data_dir = config_path.parent_path();
  std::filesystem::path plugins_dir = data_dir.empty() ? std::filesystem::path("plugins") : data_dir / "plugins";
  fs_api::push_plugins(L, {plugins_dir, plugins_dir / "bundled"});
  lua_setfield(L, api, "plugins");

  // 5. the image scope and the fs:read prefixes
  Paths lexical_prefixes;
  for (const std::string& raw : manifest.fs_read_prefixes()) {
    if (!text::is_valid_utf8(raw)) continue;  // manifest texts come from TOML, always UTF-8
    // Trimming makes "fs:read:" followed by spaces as empty as "fs:read:" itself, and both are
    // dropped. When no prefix is left, fs.read becomes the denial stub.
    std::string_view trimmed = text::trim(raw);
    if (trimmed.empty()) {
      log::warn(kLogTarget, "ignoring empty 'fs:read:' prefix — it would grant the whole filesystem",
                {{"plugin", plugin}});
      continue;
    }
    lexical_prefixes.push_back(expand_tilde(trimmed));
  }
  Paths canonical_prefixes;
  // Entry i is the resolved form of lexical entry i, or the same path when it can't be resolved,
  // as for a folder that doesn't exist.
  for (const auto& prefix : lexical_prefixes) canonical_prefixes.push_back(canonical_or_self(prefix));
  // The plugin's own folder joins the image scope only; fs.read below gets the prefix lists
  // without it. A prefix link that resolves to real, with the folder plugin, gives lexical link,
  // plugin, real, plugin and canonical real, plugin.
  auto scope = std::make_shared<ImageScope>();
  scope->lexical = lexical_prefixes;
  if (!manifest.dir.empty()) scope->lexical.push_back(manifest.dir);
  scope->lexical.insert(scope->lexical.end(), canonical_prefixes.begin(), canonical_prefixes.end());
  scope->canonical = canonical_prefixes;
  if (!manifest.dir.empty()) {
    std::filesystem::path folder = canonical_or_self(manifest.dir);
    scope->lexical.push_back(folder);
    scope->canonical.push_back(folder);
  }
  std::shared_ptr<const ImageScope> shared_scope = std::move(scope);
  set_image_scope(L, shared_scope);

  // 6. rows 10 to 25
  widget_api::push_image(L, shared_scope);
  lua_setfield(L, api, "image");
  set_function(L, api, "icon", &cfunction<widget_api::icon>);
  set_function(L, api, "icons", &cfunction<widget_api::icons>);
  set_function(L, api, "canvas", &cfunction<widget_api::canvas>);

  // System scope also takes the else branch, so config:system opens tarvell.config too, while keys
  // below asks for System exactly.
  ConfigScope config = manifest.config_scope();
  if (config == ConfigScope::None) {
    denied_table(L, api, "config", {"default", "get", "set"}, plugin, "tarvell.config", "config");
  } else {
    config_api::push_table(L, plugin, config, config_path, env.list_defaults);
    lua_setfield(L, api, "config");
  }
  // The local-network flag is read only inside this branch, so network:local widens a network
  // grant and gives nothing alone.
  if (manifest.allows_network()) {
    lua_createtable(L, 0, 1);
    http::push_get(L, plugin, alerts, manifest.allows_local_network());
    lua_setfield(L, -2, "get");
    lua_setfield(L, api, "http");
  } else {
    denied_table(L, api, "http", {"get"}, plugin, "tarvell.http", "network");
  }
  if (config == ConfigScope::System) {
    keys_api::push_table(L, env.keys_path);
    lua_setfield(L, api, "keys");
  } else {
    denied_table(L, api, "keys", {"list", "defaults", "set", "remove"}, plugin, "tarvell.keys", "config:system");
  }

  lua_createtable(L, 0, 1);
  if (lexical_prefixes.empty()) {
    permission_stub(L, plugin, "tarvell.fs", "fs:read:<path>");
  } else {
    fs_api::push_read(L, lexical_prefixes, canonical_prefixes);
  }
  lua_setfield(L, -2, "read");
  lua_setfield(L, api, "fs");

  if (manifest.allows_launch()) {
    launch_api::push_table(L, env.open_program, plugin, alerts);
    lua_setfield(L, api, "launch");
  } else {
    denied_table(L, api, "launch", {"app", "open"}, plugin, "tarvell.launch", "launch");
  }

  // Each clipboard key is decided on its own.
  lua_createtable(L, 0, 2);
  // The plain clipboard permission passes this test as well; clipboard:write alone leaves get
  // denied.
  if (manifest.allows_clipboard_write()) {
    clipboard_api::push_copy(L, plugin, env.pasteboard);
  } else {
    permission_stub(L, plugin, "tarvell.clipboard.copy", "clipboard:write");
  }
  lua_setfield(L, -2, "copy");
  if (manifest.allows_clipboard()) {
    clipboard_api::push_get(L, env.pasteboard);
  } else {
    permission_stub(L, plugin, "tarvell.clipboard.get", "clipboard");
  }
  lua_setfield(L, -2, "get");
  lua_setfield(L, api, "clipboard");

  set_function(L, api, "now", &cfunction<task_api::now>);
  set_function(L, api, "date", &cfunction<task_api::date>);
  number_api::push_format_number(L, env.numbers);
  lua_setfield(L, api, "__format_number");
  lua_pushliteral(L, "macos");
  lua_setfield(L, api, "os");
  // The last use of both arguments. http and launch above take copies of alerts, so moving it
  // before them would hand them a moved-from sender.
  task_api::push_task_table(L, plugin, std::move(task), std::move(alerts));
  lua_setfield(L, api, "task");
  json_api::push_json_table(L, plugin);
  lua_setfield(L, api, "json");

  // 7. the globals, last
  lua_pushvalue(L, api);
  lua_setglobal(L, "nubra");
  lua_pushvalue(L, api);
  lua_setglobal(L, "tarvell");
  // Drops the table and anything above it, leaving the stack as it was on entry.
  lua_settop(L, api - 1);
}

}  // namespace

std::expected<void, std::string> install(lua_State* L, const PluginManifest& manifest, const HostEnv& env,
                                         domain::AlertSender alerts, TaskContext task) {
  // A Lua error in the body, such as running out of memory, comes back as text. The body runs
  // once, which is what allows it to move the captured arguments.
  return protected_call(L, [&](lua_State* s) { install_body(s, manifest, env, std::move(alerts), std::move(task)); });
}

}  // namespace bindings

}  // namespace tarvell::plugins
