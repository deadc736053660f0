#pragma once
// Debounced file-system watching: bursts of change events become rare calls
// of one piece of work, run on a detached thread of the watcher's own.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "async/channel.h"
#include "indexing/platform/fs_notify.h"

namespace tarvell::indexing {

class FileIndexer;

namespace watcher {

// One message per accepted event; it carries nothing.
struct Tick {};

bool relevant_kind(const platform::FsEvent& event);

// The debounce step: true when the burst is over and the work should run,
// false when the queue was closed.
bool absorb_burst(async::Receiver<Tick>& queue, std::chrono::milliseconds quiet);

// The file-roots filter: a rescan flag, or a relevant kind with at least one
// path that can matter to the indexer's current scanner.
std::function<bool(const platform::FsEvent&)> file_roots_filter(std::shared_ptr<FileIndexer> indexer);

}  // namespace watcher

class DebouncedWatcher {
 public:
  using Filter = std::function<bool(const platform::FsEvent&)>;
  using OnBurst = std::function<void()>;

  // Watches every path recursively; `filter` runs on the notifier's thread,
  // `on_burst` on the debounce thread, once per burst.
  static std::expected<DebouncedWatcher, std::string> create(std::vector<std::filesystem::path> paths,
                                                             std::chrono::milliseconds quiet, Filter filter,
                                                             OnBurst on_burst);

  DebouncedWatcher(DebouncedWatcher&&) noexcept = default;
  DebouncedWatcher& operator=(DebouncedWatcher&&) noexcept = default;
  ~DebouncedWatcher() = default;  // stops the watch and closes the queue

 private:
  explicit DebouncedWatcher(std::unique_ptr<platform::FsNotifier> n) : notifier_(std::move(n)) {}
  std::unique_ptr<platform::FsNotifier> notifier_;
};

}  // namespace tarvell::indexing
