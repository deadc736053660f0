#pragma once
// Debounced file-system watching: bursts of change events become rare calls
// of one piece of work, run on a detached thread of the watcher's own.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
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

  // Stops the watch, then waits until the debounce thread has finished the
  // work in progress and let go of `on_burst` (and all it holds). Shutdown
  // needs it before it tears down what the work runs on.
  void stop();

 private:
  DebouncedWatcher(std::unique_ptr<platform::FsNotifier> n, std::shared_future<void> ended)
      : notifier_(std::move(n)), ended_(std::move(ended)) {}
  std::unique_ptr<platform::FsNotifier> notifier_;
  std::shared_future<void> ended_;  // ready once the thread holds nothing
};

}  // namespace tarvell::indexing
