/*
 * Applies edits under the watched home directory to the running program. After a quiet period the
 * watcher calls reload_pass, which fingerprints the configuration files by path and modification
 * time and stops if nothing differs from the last pass. Otherwise it loads the configuration and
 * hands the results to the theme, keymap, plugin registry, home view, login item and file index.
 * ConfigWatch carries the state between passes: the last fingerprint and the index settings in
 * force, each compared and replaced under its own mutex, with the slow work done after the lock is
 * released.
 */
#include "src/hot_reload.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/list_dir.h"
#include "base/drop_notice.h"
#include "base/log.h"
#include "plugins/registry.h"

namespace tarvell::shell {

namespace {
constexpr const char* kTarget = "tarvell::hot_reload";

// A file that cannot be read by stat has no time, so creating or deleting it changes the
// fingerprint just as an edit does. stat follows links, so the target's time counts.
std::optional<FileTime> modified(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1000000000) return std::nullopt;
  return FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// The text after the last dot; a name whose only dot leads has none.
std::string lower_extension(const std::filesystem::path& p) {
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    // Only ASCII letters are folded, whatever the locale: "Photo.JPG" gives "jpg", while ".png"
    // and "name." both give an empty string.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return ext;
}

constexpr std::array<std::string_view, 6> kImageExtensions = {"bmp", "gif", "jpg", "png", "webp", "jpeg"};

}  // namespace

bool is_image_file(const std::filesystem::path& p) {
  const auto ext = lower_extension(p);
  return std::find(kImageExtensions.begin(), kImageExtensions.end(), ext) != kImageExtensions.end();
}

bool is_theme_file(const std::filesystem::path& p) {
  const auto ext = lower_extension(p);
  return ext == "lua" || ext == "toml" || is_image_file(p);
}

bool Fingerprint::operator==(const Fingerprint& o) const {
  // Entries are compared pairwise in order, so both sides must be built in the same order; a
  // different number of entries is unequal.
  return std::equal(entries.begin(), entries.end(), o.entries.begin(), o.entries.end(),
                    [](const Entry& a, const Entry& b) {
                      return a.modified == b.modified && same_components(a.path, b.path);
                    });
}

Fingerprint config_fingerprint(const std::filesystem::path& theme_toml, const std::filesystem::path& theme_lua,
                               const std::filesystem::path& themes, const std::filesystem::path& keys,
                               const std::filesystem::path& config) {
  Fingerprint fp;
  // These four are recorded even when absent, and stay ahead of the sorted rest.
  for (const auto* p : {&theme_toml, &theme_lua, &keys, &config}) fp.entries.push_back({*p, modified(*p)});

  std::vector<std::filesystem::path> further;
  // A bare "theme.toml" has an empty parent, which stands for the current directory.
  const auto config_dir = theme_toml.parent_path().empty() ? std::filesystem::path(".") : theme_toml.parent_path();
  if (auto listed = list_dir(config_dir)) {
    for (const auto& e : *listed) {
      const auto path = config_dir / e.name;
      std::error_code sec;
      if (!std::filesystem::is_directory(path, sec) && is_image_file(path)) further.push_back(path);
    }
  }
  if (auto listed = list_dir(themes)) {
    for (const auto& e : *listed) {
      const auto path = themes / e.name;
      std::error_code sec;
      const auto st = std::filesystem::status(path, sec);
      if (sec) continue;
      if (std::filesystem::is_directory(st)) {
        // Files inside a theme's folder count whatever their extension; those directly in the
        // themes folder must pass is_theme_file.
        auto inner = files_in(path, 3);
        further.insert(further.end(), inner.begin(), inner.end());
      } else if (is_theme_file(path)) {
        further.push_back(path);
      }
    }
  }
  // Sorted so that the order of a directory listing cannot pass for a change.
  std::sort(further.begin(), further.end());
  for (auto& p : further) {
    // Read before the path is moved from in the next statement.
    auto t = modified(p);
    fp.entries.push_back({std::move(p), t});
  }
  return fp;
}

Fingerprint config_fingerprint(const Paths& p) {
  return config_fingerprint(p.theme_toml, p.theme_lua, p.themes, p.keys, p.config);
}

namespace {
// Reads the registry's default bindings afresh on each call, along with the keys file.
void broadcast_keymap(ConfigWatch& w) {
  auto keymap = ui::Keymap::load_with(w.paths.keys, w.registry->default_bindings());
  w.reloads.send(ui::HotReload{ui::HotReload::Keymap{std::move(keymap)}});
}

void apply_index(ConfigWatch& w, const ConfigFile& config) {
  IndexConfig next = IndexConfig::from_loaded(config, w.home_dir);
  {
    std::lock_guard lock(w.index_mu);
    // An edit that leaves the index settings alone, such as a new theme, costs no rescan.
    if (next == w.in_force) return;
    w.in_force = next;
  }
  auto scanner = build_file_scanner(next);
  w.indexer->set_scanner(scanner);
  // Started before the rescan, so that a file changed during the scan can still be noticed. The
  // old watcher stays in place until the replace below.
  auto watcher = watch_file_roots(next.roots, scanner, w.indexer, *w.runtime, w.file_roots_quiet);
  w.runtime->block_on(w.indexer->rescan());
  auto replaced = w.file_roots->replace(std::move(watcher));
  // Stopped, not merely dropped: its thread may be inside a rescan of its
  // own, which would run on, detached, past quit and the runtime's end. Quit
  // waits for this pass, so it never meets an old watcher still at work.
  if (replaced) replaced->stop();
  log::info(kTarget, "file index reconfigured and rebuilt", {{"roots", roots_text(next.roots)}});
}
}  // namespace

bool reload_pass(ConfigWatch& w) {
  // Taken before the files are loaded: a save that lands in between differs from the stored
  // fingerprint and is picked up by the next pass.
  Fingerprint now = config_fingerprint(w.paths);
  {
    std::lock_guard lock(w.fingerprint_mu);
    if (now == w.last) return false;
    // Stored before loading, so a broken file is not retried until it changes.
    w.last = std::move(now);
  }
  auto loaded = LoadedConfig::reload(w.paths.config);
  if (!loaded) {
    // Told once while the file stays broken the same way: a change of another
    // watched file reloads it too.
    if (first_told(w.paths.config, loaded.error())) {
      const std::string text = loaded.error() + "; keeping the current settings";
      log::warn(kTarget, text);
      w.alerts.send(domain::PluginAlert::error("config", text));
    }
    (void)w.theme.try_send(ui::ThemeMsg::rebuild());
    // The theme and the keymap are refreshed even though the configuration failed to load, since
    // their own files may be what changed. True therefore means that a change was seen, not that
    // it loaded.
    broadcast_keymap(w);
    return true;
  }
  // A good load clears the notice, so the same error is told again if it comes back.
  forget_drop(w.paths.config);
  const ConfigFile& c = *loaded;
  (void)w.theme.try_send(ui::ThemeMsg::switch_to(c.appearance.theme));
  broadcast_keymap(w);
  w.registry->set_pinned(c.home.pinned);
  w.home->show_recents.store(c.home.show_recents);
  w.home->count.store(static_cast<std::size_t>(c.home.count));
  login_item::reconcile(c.startup.launch_at_login, w.login);
  // Last of the settings, because it blocks until the rescan ends; the others need not wait for
  // it.
  apply_index(w, c);
  log::info(kTarget, "configuration hot-reloaded");
  return true;
}

std::expected<indexing::DebouncedWatcher, std::string> watch_config_dir(std::shared_ptr<ConfigWatch> watch,
                                                                       std::chrono::milliseconds quiet) {
  // Copied out first, because the callback's capture moves `watch` and the order in which
  // arguments are evaluated is not fixed. Every event passes the filter; the fingerprint decides
  // what matters.
  auto root = watch->paths.home;
  return indexing::DebouncedWatcher::create(
      {std::move(root)}, quiet, [](const indexing::platform::FsEvent&) { return true; },
      [watch = std::move(watch)] { reload_pass(*watch); });
}

}  // namespace tarvell::shell
