#pragma once
// Keeping the application and file indexes current: the two start-up
// tasks, the three folder watchers (indexed folders, application folders,
// plugin folder), the post-wake refresh, and the helpers the configuration
// watcher shares (build_file_scanner, watch_file_roots, files_in).
//
// Each watcher runs its action on its own debounce thread and waits on the
// runtime for it, so one watcher never runs two actions at once; rebuilds
// from different watchers queue on the indexing services' own locks.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "async/runtime.h"
#include "indexing/file_indexer.h"
#include "indexing/service.h"
#include "indexing/watcher.h"
#include "search/app_cache.h"
#include "src/config.h"
#include "ui/hot_reload.h"

namespace tarvell::plugins {
class PluginRegistry;
}

namespace tarvell::shell {

inline constexpr std::chrono::milliseconds kFolderQuiet{2000};
inline constexpr std::chrono::milliseconds kPluginsQuiet{500};

// The watcher of the indexed folders, replaced when [index] changes.
struct FileRootsSlot {
  std::mutex mu;
  std::optional<indexing::DebouncedWatcher> watcher;
  bool replaced = false;  // a reload has put its own watcher in

  // Start-up's watcher, which finishes its walk of the folders beside the
  // rest of start-up: a reload that came first keeps its own, and this one
  // is stopped.
  void offer_first(std::optional<indexing::DebouncedWatcher> first);
  // A reload's watcher; the one it replaces is returned, to be stopped.
  std::optional<indexing::DebouncedWatcher> replace(std::optional<indexing::DebouncedWatcher> next);
};

// A max_depth beyond the scanner's range saturates instead of wrapping.
std::shared_ptr<const indexing::FileScanner> build_file_scanner(const IndexConfig& config);

// Nothing for empty roots (silently) or when the watcher cannot be created
// ("could not watch file roots"). The runtime must outlive the watcher.
std::optional<indexing::DebouncedWatcher> watch_file_roots(std::vector<std::filesystem::path> roots,
                                                           std::shared_ptr<const indexing::FileScanner> scanner,
                                                           std::shared_ptr<indexing::FileIndexer> indexer,
                                                           async::Runtime& runtime,
                                                           std::chrono::milliseconds quiet = kFolderQuiet);

// The app_roots when set, else the scanner's default folders.
std::vector<std::filesystem::path> application_roots(const IndexConfig& config);

// Reindex then cache refresh per burst; nothing (and no message) for empty
// roots; "could not watch application roots" when it cannot be created.
std::optional<indexing::DebouncedWatcher> watch_application_roots(std::vector<std::filesystem::path> roots,
                                                                  std::shared_ptr<indexing::IndexingService> service,
                                                                  std::shared_ptr<search::AppCache> cache,
                                                                  async::Runtime& runtime,
                                                                  std::chrono::milliseconds quiet = kFolderQuiet);

// Every event counts: plugin reload, keys-default.toml rewritten in `home`,
// the rebuilt keymap broadcast. "could not watch plugins dir" on failure.
std::optional<indexing::DebouncedWatcher> watch_plugins_dir(const std::filesystem::path& plugins_dir,
                                                            const std::filesystem::path& home,
                                                            const std::filesystem::path& keys,
                                                            std::shared_ptr<plugins::PluginRegistry> registry,
                                                            ui::ReloadSender reloads,
                                                            std::chrono::milliseconds quiet = kPluginsQuiet);

// The plugin-folder action alone.
void reload_plugins(plugins::PluginRegistry& registry, const std::filesystem::path& home,
                    const std::filesystem::path& keys, const ui::ReloadSender& reloads);

// "application index: scanning", the reindex, "application index: built"
// (or "application index failed"), then the cache refresh whatever happened.
asio::awaitable<void> application_index_task(std::shared_ptr<indexing::IndexingService> service,
                                             std::shared_ptr<search::AppCache> cache);
asio::awaitable<void> file_index_task(std::shared_ptr<indexing::FileIndexer> indexer);

// Reindex, cache refresh (also after a failed reindex), rescan.
asio::awaitable<void> post_wake_refresh(std::shared_ptr<indexing::IndexingService> service,
                                        std::shared_ptr<search::AppCache> cache,
                                        std::shared_ptr<indexing::FileIndexer> indexer);

// The on_wake callback: each call starts one detached post-wake refresh and
// returns at once. The runtime must outlive the callback.
std::function<void()> make_on_wake(async::Runtime& runtime, std::shared_ptr<indexing::IndexingService> service,
                                   std::shared_ptr<search::AppCache> cache,
                                   std::shared_ptr<indexing::FileIndexer> indexer);

// The non-directories under `dir`, descending at most `depth` levels, in
// listing order, depth first; links followed; entries whose metadata cannot
// be read (a dangling link) are listed; an unlistable `dir` gives nothing.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir, unsigned depth);

}  // namespace tarvell::shell
