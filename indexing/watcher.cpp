/*
 * Turns file-system events into debounced calls. The notifier's callback filters each event and
 * sends an empty tick for an accepted one; a detached thread waits for a first tick, absorbs the
 * ones that follow, then runs the work. The callback holds the sending end of the queue, so
 * destroying the notifier closes the queue and ends the thread.
 */
#include "indexing/watcher.h"

#include <pthread.h>

#include <thread>

#include "base/log.h"
#include "indexing/file_indexer.h"
#include "indexing/platform/walk.h"

namespace tarvell::indexing {

namespace {
constexpr std::string_view kTarget = "tarvell_indexing::watcher";
}

namespace watcher {

// A rescan flag wins over the kind, since it means events may have been lost. Reads and changes of
// content or metadata are refused because they leave the set of paths as it was.
bool relevant_kind(const platform::FsEvent& e) {
  if (e.need_rescan) return true;
  if (e.kind == platform::EventKind::Access) return false;
  if (e.kind == platform::EventKind::Modify &&
      (e.modify == platform::ModifyKind::Data || e.modify == platform::ModifyKind::Metadata))
    return false;
  return true;
}

bool absorb_burst(async::Receiver<Tick>& queue, std::chrono::milliseconds quiet) {
  using clock = std::chrono::steady_clock;
  // Caps a burst at ten quiet periods, so a steady stream can't put the work off forever: 400 ms
  // of quiet gives at most about 4 s. With a quiet period of zero the deadline has already passed
  // at the first check.
  const auto deadline = clock::now() + 10 * quiet;
  for (;;) {
    const auto now = clock::now();
    if (now >= deadline) return true;
    // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not of zero.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    bool timed_out = false;
    auto msg = queue.recv_blocking_for(std::min(quiet, left), &timed_out);
    if (msg) continue;
    // No message means either silence, which ends the burst, or a closed queue, which cancels the
    // work.
    return timed_out;
  }
}

std::function<bool(const platform::FsEvent&)> file_roots_filter(std::shared_ptr<FileIndexer> indexer) {
  return [indexer = std::move(indexer)](const platform::FsEvent& e) {
    if (e.need_rescan) return true;
    if (!relevant_kind(e)) return false;
    // Fetched for each event, so a scanner replaced later takes effect without a new watcher.
    const auto scanner = indexer->scanner();
    for (const auto& p : e.paths) {
      if (platform::walk::path_is_walkable(scanner->watch_roots(), scanner->ignore_dirs(), p)) return true;
    }
    return false;
  };
}

}  // namespace watcher

std::expected<DebouncedWatcher, std::string> DebouncedWatcher::create(std::vector<std::filesystem::path> paths,
                                                                      std::chrono::milliseconds quiet, Filter filter,
                                                                      OnBurst on_burst) {
  auto [tx, rx] = async::unbounded_channel<watcher::Tick>();
  auto notifier = platform::make_fs_notifier(
      [tx = std::move(tx), filter = std::move(filter)](std::expected<platform::FsEvent, std::string> ev) {
        if (!ev) {
          log::warn(kTarget, "fs watcher error", {{"error", ev.error()}});
          return;
        }
        if (filter(*ev)) (void)tx.try_send(watcher::Tick{});
      });
  if (!notifier) return std::unexpected(notifier.error());
  for (const auto& p : paths) {
    if (auto r = (*notifier)->watch_recursive(p); !r)
      log::info(kTarget, "not watching path", {{"path", p.string()}, {"error", r.error()}});
  }
  std::promise<void> ended;
  std::shared_future<void> ended_future = ended.get_future().share();
  try {
    std::thread([rx = std::move(rx), quiet, on_burst = std::move(on_burst), ended = std::move(ended)]() mutable {
      // Linux allows 15 characters for a thread name, and a longer one would be refused.
      pthread_setname_np(pthread_self(), "tv-fs-debounce");
      for (;;) {
        if (!rx.recv_blocking()) break;
        if (!watcher::absorb_burst(rx, quiet)) break;
        on_burst();
      }
      // The work is released before the promise is set; otherwise stop() could return while
      // captured objects were still alive.
      on_burst = nullptr;
      ended.set_value();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("could not start the tarvell-fs-debounce thread: ") + e.what());
  }
  return DebouncedWatcher(std::move(*notifier), std::move(ended_future));
}

void DebouncedWatcher::stop() {
  // Must come before the wait, because it closes the queue the thread is blocked on. Calling
  // stop() from the work itself would wait for its own end.
  notifier_.reset();
  if (ended_.valid()) ended_.wait();
}

}  // namespace tarvell::indexing
