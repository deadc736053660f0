#include "src/index_tasks.h"

#include <limits>

#include "base/list_dir.h"
#include "base/log.h"
#include "indexing/platform/defaults.h"
#include "plugins/registry.h"
#include "src/builtin_files.h"

namespace tarvell::shell {

namespace {
constexpr const char* kTarget = "tarvell::index_tasks";

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

// Reindex and refresh, as the application-folder watcher and the post-wake
// refresh do them; only their messages differ.
struct AppRefreshTexts {
  const char* refreshed;
  const char* reindex_failed;
  const char* cache_failed;
};

asio::awaitable<void> refresh_apps(std::shared_ptr<indexing::IndexingService> service,
                                   std::shared_ptr<search::AppCache> cache, AppRefreshTexts texts) {
  auto counts = co_await service->reindex();
  if (counts)
    log::info(kTarget, texts.refreshed, {{"upserted", counts->upserted}, {"removed", counts->removed}});
  else
    log::warn(kTarget, texts.reindex_failed, {{"error", counts.error().message()}});
  auto refreshed = co_await cache->refresh();
  if (!refreshed) log::warn(kTarget, texts.cache_failed, {{"error", refreshed.error().message()}});
}

constexpr AppRefreshTexts kWatcherTexts{"application index: refreshed by watcher", "watcher reindex failed",
                                        "app cache refresh failed"};
constexpr AppRefreshTexts kWakeTexts{"application index: refreshed after wake", "post-wake app reindex failed",
                                     "post-wake app cache refresh failed"};
}  // namespace

std::shared_ptr<const indexing::FileScanner> build_file_scanner(const IndexConfig& config) {
  const auto depth = static_cast<unsigned>(
      std::min<std::uint64_t>(config.max_depth, std::numeric_limits<unsigned>::max()));
  return indexing::FileScanner::create(config.roots, depth, config.extensions, config.ignore_dirs);
}

std::optional<indexing::DebouncedWatcher> watch_file_roots(std::vector<std::filesystem::path> roots,
                                                           std::shared_ptr<const indexing::FileScanner> scanner,
                                                           std::shared_ptr<indexing::FileIndexer> indexer,
                                                           async::Runtime& runtime, std::chrono::milliseconds quiet) {
  // The filter reads the indexer's scanner, which is this one from here on.
  scanner.reset();
  if (roots.empty()) return std::nullopt;
  auto filter = indexing::watcher::file_roots_filter(indexer);
  auto w = indexing::DebouncedWatcher::create(std::move(roots), quiet, std::move(filter),
                                              [indexer, rt = &runtime] { rt->block_on(indexer->rescan()); });
  if (!w) {
    log::warn(kTarget, "could not watch file roots", {{"error", w.error()}});
    return std::nullopt;
  }
  return std::move(*w);
}

std::vector<std::filesystem::path> application_roots(const IndexConfig& config) {
  return config.app_roots.empty() ? indexing::platform::default_app_roots() : config.app_roots;
}

std::optional<indexing::DebouncedWatcher> watch_application_roots(std::vector<std::filesystem::path> roots,
                                                                  std::shared_ptr<indexing::IndexingService> service,
                                                                  std::shared_ptr<search::AppCache> cache,
                                                                  async::Runtime& runtime,
                                                                  std::chrono::milliseconds quiet) {
  if (roots.empty()) return std::nullopt;
  auto w = indexing::DebouncedWatcher::create(
      std::move(roots), quiet, [](const indexing::platform::FsEvent& e) { return indexing::watcher::relevant_kind(e); },
      [service, cache, rt = &runtime] { rt->block_on(refresh_apps(service, cache, kWatcherTexts)); });
  if (!w) {
    log::warn(kTarget, "could not watch application roots", {{"error", w.error()}});
    return std::nullopt;
  }
  return std::move(*w);
}

void reload_plugins(plugins::PluginRegistry& registry, const std::filesystem::path& home,
                    const std::filesystem::path& keys, const ui::ReloadSender& reloads) {
  registry.reload();
  write_keys_reference(home, registry);
  auto keymap = ui::Keymap::load_with(keys, registry.default_bindings());
  reloads.send(ui::HotReload{ui::HotReload::Keymap{std::move(keymap)}});
}

std::optional<indexing::DebouncedWatcher> watch_plugins_dir(const std::filesystem::path& plugins_dir,
                                                            const std::filesystem::path& home,
                                                            const std::filesystem::path& keys,
                                                            std::shared_ptr<plugins::PluginRegistry> registry,
                                                            ui::ReloadSender reloads, std::chrono::milliseconds quiet) {
  auto w = indexing::DebouncedWatcher::create(
      {plugins_dir}, quiet, [](const indexing::platform::FsEvent&) { return true; },
      [registry = std::move(registry), home, keys, reloads = std::move(reloads)] {
        reload_plugins(*registry, home, keys, reloads);
      });
  if (!w) {
    log::warn(kTarget, "could not watch plugins dir", {{"error", w.error()}});
    return std::nullopt;
  }
  return std::move(*w);
}

asio::awaitable<void> application_index_task(std::shared_ptr<indexing::IndexingService> service,
                                             std::shared_ptr<search::AppCache> cache) {
  log::info(kTarget, "application index: scanning");
  const auto start = std::chrono::steady_clock::now();
  auto counts = co_await service->reindex();
  if (counts) {
    log::info(kTarget, "application index: built",
              {{"upserted", counts->upserted}, {"removed", counts->removed}, {"elapsed_ms", elapsed_ms(start)}});
  } else {
    log::error(kTarget, "application index failed", {{"error", counts.error().message()}});
  }
  auto refreshed = co_await cache->refresh();
  if (!refreshed) log::warn(kTarget, "app cache refresh failed", {{"error", refreshed.error().message()}});
}

asio::awaitable<void> file_index_task(std::shared_ptr<indexing::FileIndexer> indexer) { co_await indexer->rescan(); }

asio::awaitable<void> post_wake_refresh(std::shared_ptr<indexing::IndexingService> service,
                                        std::shared_ptr<search::AppCache> cache,
                                        std::shared_ptr<indexing::FileIndexer> indexer) {
  co_await refresh_apps(service, cache, kWakeTexts);
  co_await indexer->rescan();
}

std::function<void()> make_on_wake(async::Runtime& runtime, std::shared_ptr<indexing::IndexingService> service,
                                   std::shared_ptr<search::AppCache> cache,
                                   std::shared_ptr<indexing::FileIndexer> indexer) {
  return [rt = &runtime, service = std::move(service), cache = std::move(cache), indexer = std::move(indexer)] {
    rt->spawn(post_wake_refresh(service, cache, indexer));
  };
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir, unsigned depth) {
  std::vector<std::filesystem::path> out;
  auto listed = list_dir(dir);
  if (!listed) return out;
  for (const auto& e : *listed) {
    const auto path = dir / e.name;
    std::error_code sec;
    const auto st = std::filesystem::status(path, sec);
    if (!sec && std::filesystem::is_directory(st)) {
      if (depth > 0) {
        auto inner = files_in(path, depth - 1);
        out.insert(out.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
      }
      continue;
    }
    out.push_back(path);
  }
  return out;
}

void FileRootsSlot::offer_first(std::optional<indexing::DebouncedWatcher> first) {
  {
    std::lock_guard lock(mu);
    if (!replaced) {
      watcher = std::move(first);
      return;
    }
  }
  if (first) first->stop();
}

std::optional<indexing::DebouncedWatcher> FileRootsSlot::replace(std::optional<indexing::DebouncedWatcher> next) {
  std::lock_guard lock(mu);
  replaced = true;
  return std::exchange(watcher, std::move(next));
}

}  // namespace tarvell::shell
