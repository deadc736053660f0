#pragma once
// Hot reload of config.toml and the files beside it. A debounced watcher on
// the whole data directory wakes for every change under it (the database's
// writes included); each burst ends in one pass that compares a fingerprint
// of modification times and, only when it moved, reloads config.toml and
// re-applies what applies while running. Passes run one at a time on the
// watcher's debounce thread; the state's locks are taken only there (the
// file-roots slot also by start-up, only to swap its content).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "domain/alert.h"
#include "indexing/file_indexer.h"
#include "indexing/watcher.h"
#include "search/recents_source.h"
#include "src/config.h"
#include "src/data_dir.h"
#include "src/index_tasks.h"
#include "src/login_item.h"
#include "ui/hot_reload.h"
#include "ui/theme_worker.h"

namespace tarvell::plugins {
class PluginRegistry;
}

namespace tarvell::shell {

inline constexpr std::chrono::milliseconds kConfigQuiet{400};

struct FileTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  bool operator==(const FileTime&) const = default;
};

struct Fingerprint {
  struct Entry {
    std::filesystem::path path;
    std::optional<FileTime> modified;  // nothing: missing, unqueryable or unrepresentable
  };
  std::vector<Entry> entries;
  // Paths by components, times exactly.
  bool operator==(const Fingerprint& other) const;
};

// The four fixed files, then the images beside theme.toml and the theme
// files under themes/ (folders to three more levels), sorted by path.
Fingerprint config_fingerprint(const std::filesystem::path& theme_toml, const std::filesystem::path& theme_lua,
                               const std::filesystem::path& themes, const std::filesystem::path& keys,
                               const std::filesystem::path& config);
Fingerprint config_fingerprint(const Paths& paths);

// Whether a file beside theme.toml, or one directly under themes/, takes part.
bool is_image_file(const std::filesystem::path& p);
bool is_theme_file(const std::filesystem::path& p);

// What the watcher keeps for its whole life.
struct ConfigWatch {
  Paths paths;
  std::optional<std::filesystem::path> home_dir;  // for "~" in [index]

  std::mutex fingerprint_mu;
  Fingerprint last;
  std::mutex index_mu;
  IndexConfig in_force;

  ui::ThemeMsgSender theme;
  ui::ReloadSender reloads{ui::kReloadCapacity};
  domain::AlertSender alerts{domain::kAlertCapacity};
  std::shared_ptr<plugins::PluginRegistry> registry;
  std::shared_ptr<search::HomeSettings> home;
  std::shared_ptr<indexing::FileIndexer> indexer;
  std::shared_ptr<FileRootsSlot> file_roots;
  async::Runtime* runtime = nullptr;
  login_item::Context login = login_item::Context::of_process();
  std::chrono::milliseconds file_roots_quiet = kFolderQuiet;
};

// One pass. False when the fingerprint had not moved and nothing was done.
// A file-roots watcher that it replaces is stopped, and its work in
// progress awaited, before it returns.
bool reload_pass(ConfigWatch& watch);

// The data-directory watcher, quiet period 400 ms.
std::expected<indexing::DebouncedWatcher, std::string> watch_config_dir(std::shared_ptr<ConfigWatch> watch,
                                                                       std::chrono::milliseconds quiet = kConfigQuiet);

}  // namespace tarvell::shell
