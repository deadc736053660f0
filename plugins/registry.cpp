/*
 * Finds plugins in a list of root directories, starts a worker for each usable one, and passes
 * requests to those workers by plugin name. scan() builds the records, reload() swaps in a freshly
 * scanned list, and respawn() replaces one dead worker inside its record. Readers hold
 * plugins_mutex_ shared, through a View, and changes to the list or to a record's worker take it
 * exclusively. Slow work such as loading manifests and starting workers happens outside the lock,
 * so generation_ tells respawn() whether a reload came in between.
 */
#include "plugins/registry.h"

#include "base/drop_notice.h"
#include "base/duration.h"
#include "base/list_dir.h"
#include "base/log.h"
#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

namespace tarvell::plugins {

namespace fs = std::filesystem;

namespace {

// A path may hold bytes that are not valid UTF-8, and the conversion is lossy: use the result for
// logs and alerts, not to open files.
std::string path_text(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

// Gives the text that starts a query for this plugin: its prefix without trailing whitespace, then
// exactly one space, so both "gh" and "gh  " become "gh ". A trigger without a prefix, including
// an evaluator that sets none, gives nothing.
std::optional<std::string> launch_query_of(const Trigger& trigger) {
  std::optional<std::string_view> prefix;
  if (const auto* p = std::get_if<Trigger::Prefix>(&trigger.kind)) prefix = p->value;
  if (const auto* e = std::get_if<Trigger::Evaluator>(&trigger.kind); e && e->prefix) prefix = *e->prefix;
  if (!prefix) return std::nullopt;
  return fmt::format("{} ", text::trim_end(*prefix));
}

// Starts the worker for one manifest and wraps it in a record with the details the registry needs
// later. Returns null when the worker cannot start; scan() then leaves the plugin out of the list.
std::unique_ptr<LoadedPlugin> make_record(PluginManifest manifest, const fs::path& dir, const HostEnv& env,
                                          const domain::AlertSender& alerts,
                                          const PluginWorker::ThreadStarter& start_thread) {
  std::vector<TextPair> commands, bindings, menu;
  for (const auto& [command, declared] : manifest.commands) {
    commands.emplace_back(command, declared.label());
    // The second half names the action: command "add" of plugin "notes" becomes
    // "plugin:notes:add". A command without keys gets no binding but still appears in commands.
    if (declared.keys()) bindings.emplace_back(*declared.keys(), fmt::format("plugin:{}:{}", manifest.name, command));
    if (declared.menu()) menu.emplace_back(command, declared.label());
  }
  // Sorting makes the order of these lists independent of how the manifest stores its commands.
  std::sort(commands.begin(), commands.end());
  std::sort(bindings.begin(), bindings.end());
  std::sort(menu.begin(), menu.end());
  // What the record needs is copied out from here on, because spawn() below takes the manifest by
  // move.
  std::optional<std::string> launch_query = launch_query_of(manifest.trigger);
  std::optional<std::string> description = manifest.description;
  std::optional<std::uint64_t> refresh_ms = manifest.refresh_ms;
  auto query_timeout = base::duration_from_ms(manifest.timeout_ms);
  std::size_t history = manifest.history;
  // 255 stands for no icon; otherwise this is the index of the variant alternative the icon
  // resolved to.
  std::uint8_t icon = manifest.resolved_icon ? static_cast<std::uint8_t>(manifest.resolved_icon->index()) : 255;

  auto worker = PluginWorker::spawn(std::move(manifest), env, alerts, start_thread);
  if (!worker) {
    log::warn(kRegistryLog, "failed to spawn plugin", {{"plugin", path_text(dir)}, {"error", worker.error().message()}});
    return nullptr;
  }
  auto record = std::make_unique<LoadedPlugin>(std::move(*worker));
  record->refresh_ms = refresh_ms;
  record->dir = dir;
  record->commands = std::move(commands);
  record->bindings = std::move(bindings);
  record->menu = std::move(menu);
  record->launch_query = std::move(launch_query);
  record->description = std::move(description);
  record->query_timeout = query_timeout;
  record->history = history;
  record->icon = icon;
  return record;
}

}  // namespace

// ---- View --------------------------------------------------------------------------

namespace {
// For plugins_ the caller must hold plugins_mutex_, and the pointer must not be used after the
// lock is released, since a reload destroys the records. Names are unique in a scanned list, so
// the first match is the sole one.
LoadedPlugin* find_in(const PluginRegistry::Plugins& list, std::string_view name) {
  for (const auto& p : list) {
    if (p->name() == name) return p.get();
  }
  return nullptr;
}
}  // namespace

const LoadedPlugin* PluginRegistry::View::find(std::string_view name) const { return find_in(*list_, name); }

// ---- construction, scan, reload, respawn ------------------------------------------------

PluginRegistry::PluginRegistry(Plugins plugins, std::vector<fs::path> roots, HostEnv env, domain::AlertSender alerts,
                               PluginWorker::ThreadStarter start_thread)
    : plugins_(std::move(plugins)),
      roots_(std::move(roots)),
      env_(std::move(env)),
      alerts_(std::move(alerts)),
      start_thread_(std::move(start_thread)) {}

PluginRegistry::~PluginRegistry() = default;

std::shared_ptr<PluginRegistry> PluginRegistry::load_on(std::vector<fs::path> roots, HostEnv env,
                                                        domain::AlertSender alerts,
                                                        PluginWorker::ThreadStarter start_thread) {
  // The scan borrows its arguments, so it must finish before they are moved into the constructor
  // on the next line.
  Plugins plugins = scan(roots, env, alerts, start_thread);
  return std::shared_ptr<PluginRegistry>(
      new PluginRegistry(std::move(plugins), std::move(roots), std::move(env), std::move(alerts), std::move(start_thread)));
}

// Earlier roots win over later ones, and within a root the first directory in path order wins.
// With directories a and b in root 0 both naming themselves "x", a is loaded and b is skipped with
// an alert; an "x" in root 1 is skipped with just a debug line, so a plugin can be overridden from
// an earlier root.
PluginRegistry::Plugins PluginRegistry::scan(const std::vector<fs::path>& roots, const HostEnv& env,
                                             const domain::AlertSender& alerts,
                                             const PluginWorker::ThreadStarter& start_thread) {
  Plugins result;
  // Maps a plugin name to the index of the root that claimed it and the directory it came from.
  std::map<std::string, std::pair<std::size_t, fs::path>> seen;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const fs::path& root = roots[i];
    auto listed = list_dir(root);
    if (!listed) {
      log::info(kRegistryLog, "plugin root missing — skipping", {{"path", path_text(root)}});
      continue;
    }
    std::vector<fs::path> paths;
    paths.reserve(listed->size());
    for (const auto& e : *listed) paths.push_back(root / e.name);
    // Fixes which of two directories with the same name is loaded, whatever order the file system
    // lists them in.
    std::sort(paths.begin(), paths.end());
    for (const fs::path& dir : paths) {
      std::error_code st;
      if (!fs::is_directory(dir, st) || st) continue;  // follows links; plain files are skipped silently
      auto manifest = PluginManifest::load(dir);
      const fs::path manifest_path = dir / "manifest.toml";
      if (!manifest) {
        log::debug(kRegistryLog, "no usable plugin manifest",
                   {{"plugin", path_text(dir)}, {"error", manifest.error().message()}});
        // A folder without a manifest is no plugin (plugins/bundled is one); a
        // manifest that is there but unusable is a plugin the user expects, so
        // it is told once, in the log and in the window.
        if (manifest.error().kind != ManifestError::Kind::NotFound &&
            tell_drop(kRegistryLog, "plugin could not be loaded", manifest_path, manifest.error().message())) {
          alerts.send(domain::PluginAlert::error(
              path_text(dir.filename()),
              fmt::format("The plugin in {} could not be loaded: {}", path_text(dir), manifest.error().message())));
        }
        continue;
      }
      forget_drop(manifest_path);
      const std::string name = manifest->name;
      if (auto found = seen.find(name); found != seen.end()) {
        const auto& [root_index, loaded] = found->second;
        if (root_index == i) {
          log::warn(kRegistryLog, "two plugin directories in one root share a name",
                    {{"plugin", name}, {"loaded", path_text(loaded)}, {"skipped", path_text(dir)}});
          alerts.send(domain::PluginAlert::error(
              name, fmt::format("Two plugin directories are named \"{}\": loaded {}, skipped {}. Rename one.", name,
                                path_text(loaded), path_text(dir))));
        } else {
          log::debug(kRegistryLog, "plugin name already loaded from an earlier root, skipping",
                     {{"plugin", name}, {"shadowed_by", path_text(root)}});
        }
        continue;
      }
      // The name is claimed before the worker starts, so it stays taken even if make_record()
      // fails, and a later directory does not step in.
      seen.emplace(name, std::make_pair(i, dir));
      if (auto record = make_record(std::move(*manifest), dir, env, alerts, start_thread)) {
        result.push_back(std::move(record));
      }
    }
  }
  return result;
}

void PluginRegistry::reload() {
  // Scanning before the lock lets readers go on using the old list meanwhile. The new workers
  // therefore start while the old ones still exist.
  Plugins fresh = scan(roots_, env_, alerts_, start_thread_);
  Plugins old;
  std::size_t count = 0;
  {
    // Waits until every View is gone, so a thread that holds a View must not call reload().
    std::unique_lock lock(plugins_mutex_);
    old.swap(plugins_);
    plugins_ = std::move(fresh);
    // Raised in the same locked section as the swap, so a respawn() that sees the old number also
    // sees the old list.
    ++generation_;
    count = plugins_.size();
  }
  old.clear();  // ends the old workers, outside the lock
  restamp_home();
  log::info(kRegistryLog, "plugins reloaded", {{"count", count}});
}

// Replaces the worker of a plugin in three steps: look up the record under a shared lock, load and
// start with no lock, then install under an exclusive lock. True means the plugin has a running
// worker afterwards. fetch_add returns the count before the call, so 0, 1 and 2 pass and the
// fourth attempt on the same record is refused. The caller must not hold a View, or the exclusive
// lock would never be granted.
bool PluginRegistry::respawn(std::string_view plugin) {
  fs::path dir;
  std::uint64_t generation = 0;
  {
    std::shared_lock lock(plugins_mutex_);
    LoadedPlugin* found = find_in(plugins_, plugin);
    if (found == nullptr) return false;
    // The attempt counts whether or not it succeeds.
    if (found->respawns.fetch_add(1) >= 3) return false;
    // Copied because the record may be gone once the lock is released.
    dir = found->dir;
    // If this reads 4 and a reload makes it 5 before the install step, the worker started below is
    // dropped instead of being put into the new record.
    generation = generation_;
  }
  auto manifest = PluginManifest::load(dir);
  if (!manifest) return false;
  // A manifest renamed since the scan belongs to the next reload, not to this slot.
  if (manifest->name != plugin) return false;
  auto worker = PluginWorker::spawn(std::move(*manifest), env_, alerts_, start_thread_);
  if (!worker) {
    log::warn(kRegistryLog, "respawn failed", {{"plugin", plugin}, {"error", worker.error().message()}});
    return false;
  }
  log::info(kRegistryLog, "worker respawned after crash", {{"plugin", plugin}});
  // Done before the worker is installed, so no request sent through post() can reach it ahead of
  // its home queries.
  worker->home_queries()->replace(home_queries_for(plugin));

  std::unique_lock lock(plugins_mutex_);
  // Looked up again because the pointer from the first lookup is not valid across the unlocked
  // stretch.
  LoadedPlugin* found = find_in(plugins_, plugin);
  // A reload in between made new records with fresh workers: leave them be,
  // and report the plugin running when the reload gave it a live one.
  if (generation != generation_) return found != nullptr && !found->worker.exit_signal()->done();
  if (found == nullptr) return false;
  found->worker = std::move(*worker);  // the old handle is dropped here; that never blocks
  found->not_running_reported.store(false);
  return true;
}

// The returned View keeps the shared lock for as long as it lives. Keep it short-lived, and do not
// call reload() or respawn() while holding one.
PluginRegistry::View PluginRegistry::plugins() const {
  return View(std::shared_lock<std::shared_mutex>(plugins_mutex_), &plugins_);
}

// ---- host operations ---------------------------------------------------------------------

PluginRegistry::Posted PluginRegistry::post(std::string_view plugin, Request request) {
  // Filled under the lock but used after it, so the send does not hold up a reload. A worker
  // replaced in between shows up as a refused send.
  std::optional<Mailbox> mailbox;
  {
    View view = plugins();
    const LoadedPlugin* found = view.find(plugin);
    if (found == nullptr) return Posted::NotLoaded;
    mailbox.emplace(found->worker.mailbox());
  }
  auto sent = mailbox->try_send(std::move(request), alerts_);
  if (sent) return Posted::Sent;
  // A refusal other than Full is treated as a dead worker, and that is what makes the callers try
  // a respawn.
  return sent.error().kind == MailboxRefusal::Kind::Full ? Posted::Full : Posted::Disconnected;
}

void PluginRegistry::activate(std::string_view plugin, std::string_view callback, domain::ActivationArg arg) {
  switch (post(plugin, Request{request::Activate{std::string(callback), arg}})) {
    case Posted::NotLoaded:
      log::warn(kRegistryLog, "activate: plugin not in registry", {{"plugin", plugin}});
      return;
    case Posted::Sent:
      return;
    case Posted::Full:
      log::warn(kRegistryLog, "plugin Activate: mailbox full, dropped", {{"plugin", plugin}});
      return;
    case Posted::Disconnected:
      log::error(kRegistryLog, "plugin Activate: worker gone", {{"plugin", plugin}});
      // Callback keys belong to the worker that made the row: the click is not sent again.
      if (respawn(plugin)) {
        log::warn(kRegistryLog, "worker respawned; this click was lost — callbacks don't survive a respawn",
                  {{"plugin", plugin}});
      }
      return;
  }
}

// Shared path for commands and search targets. Unlike a callback key, both are named by plain text
// that a new worker can also understand, so after a respawn the request is sent once more. A
// missing plugin or a failed retry raises an alert, while a full mailbox on the first try is just
// logged.
void PluginRegistry::run_or_open(std::string_view plugin, std::string_view what, bool is_command) {
  // post() consumes its request, so the retry needs a newly built one.
  auto make = [&]() -> Request {
    if (is_command) return Request{request::Command{std::string(what)}};
    return Request{request::OpenTarget{std::string(what)}};
  };
  const char* field = is_command ? "command" : "target";
  auto not_running = [&] {
    std::string message = is_command ? fmt::format("command {} couldn't run: plugin {} isn't running",
                                                   quote_text(what), quote_text(plugin))
                                     : fmt::format("target couldn't open: plugin {} isn't running", quote_text(plugin));
    alerts_.send(domain::PluginAlert::error(std::string(plugin), std::move(message)));
  };
  switch (post(plugin, make())) {
    case Posted::NotLoaded: {
      std::string message = is_command
                                ? fmt::format("keybinding points at plugin {}, which isn't loaded", quote_text(plugin))
                                : fmt::format("search target belongs to plugin {}, which isn't loaded", quote_text(plugin));
      alerts_.send(domain::PluginAlert::error(std::string(plugin), std::move(message)));
      return;
    }
    case Posted::Sent:
      return;
    case Posted::Full:
      log::warn(kRegistryLog, is_command ? "plugin Command: mailbox full, dropped" : "plugin OpenTarget: mailbox full, dropped",
                {{"plugin", plugin}, {field, what}});
      return;
    case Posted::Disconnected:
      log::error(kRegistryLog,
                 is_command ? "plugin Command: worker gone, respawning" : "plugin OpenTarget: worker gone, respawning",
                 {{"plugin", plugin}, {field, what}});
      // One retry and no loop: a refused respawn, or a second post with any result but Sent, ends
      // in the alert.
      if (respawn(plugin) && post(plugin, make()) == Posted::Sent) return;
      not_running();
      return;
  }
}

void PluginRegistry::run_command(std::string_view plugin, std::string_view command) {
  run_or_open(plugin, command, true);
}

void PluginRegistry::open_target(std::string_view plugin, std::string_view target) {
  run_or_open(plugin, target, false);
}

// An empty result means either that the plugin is not loaded or that its manifest sets no refresh;
// the caller cannot tell which.
std::optional<std::uint64_t> PluginRegistry::refresh_ms(std::string_view plugin) {
  View view = plugins();
  const LoadedPlugin* found = view.find(plugin);
  if (found == nullptr) return std::nullopt;
  return found->refresh_ms;
}

std::vector<domain::MenuCommand> PluginRegistry::menu_commands() {
  std::vector<domain::MenuCommand> out;
  {
    // The entries are copied out under the lock, and the sort runs after it is released.
    View view = plugins();
    for (const auto& p : view) {
      for (const auto& [command, label] : p->menu) out.push_back(domain::MenuCommand{p->name(), command, label});
    }
  }
  // Plugin and command break ties, so two entries labelled "Refresh" from plugins "a" and "b" keep
  // that order across reloads, whatever order the roots were scanned in.
  std::stable_sort(out.begin(), out.end(), [](const domain::MenuCommand& a, const domain::MenuCommand& b) {
    return std::tie(a.label, a.plugin, a.command) < std::tie(b.label, b.plugin, b.command);
  });
  return out;
}

}  // namespace tarvell::plugins
