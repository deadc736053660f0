/*
 * Scans the configured folders and swaps the result in as the complete index. rescan takes
 * rescan_lock_, copies the current scanner, scans on the blocking pool, then either passes the
 * files to replace_all or logs why the old index stays. scanner_mu_ covers just the pointer and is
 * not held across a co_await, so set_scanner need not wait for a scan.
 */
#include "indexing/file_indexer.h"

#include <chrono>
#include <limits>

#include "base/log.h"

namespace tarvell::indexing {

namespace {

constexpr std::string_view kTarget = "tarvell_indexing::file_indexer";

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(d).count();
  if (ms <= 0) return 0;
  // Converting a double beyond the target's range is undefined, hence the limits first. Fractions
  // are cut: 1.9 ms gives 1.
  if (ms >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

}  // namespace

FileIndexer::FileIndexer(std::shared_ptr<domain::FileIndex> index, std::shared_ptr<const FileScanner> scanner,
                         std::shared_ptr<async::BlockingPool> pool)
    : index_(std::move(index)), pool_(std::move(pool)), scanner_(std::move(scanner)) {}

void FileIndexer::set_scanner(std::shared_ptr<const FileScanner> scanner) {
  std::lock_guard lock(scanner_mu_);
  scanner_ = std::move(scanner);
}

std::shared_ptr<const FileScanner> FileIndexer::scanner() const {
  std::lock_guard lock(scanner_mu_);
  return scanner_;
}

asio::awaitable<void> FileIndexer::rescan() {
  // Held to the end of the coroutine, through both the scan and replace_all.
  auto guard = co_await rescan_lock_.lock();
  const auto scanner = this->scanner();
  log::info(kTarget, "file index: scanning");
  const auto start = std::chrono::steady_clock::now();
  auto files = co_await scanner->scan(pool_);
  if (!files) {
    log::error(kTarget, "file index: scan failed \xE2\x80\x94 keeping the existing index");
    co_return;
  }
  // Taken now because the files are moved away before the last log line needs the number.
  const std::size_t count = files->size();
  log::info(kTarget, "file index: scan complete", {{"count", count}, {"scan_ms", ms_since(start)}});
  // An empty result alone is valid and empties the index, as with a readable but empty folder.
  if (files->empty() && scanner->roots_configured_but_unavailable()) {
    log::warn(kTarget,
              "file index: scan returned nothing and no configured root is readable \xE2\x80\x94 keeping the "
              "existing index");
    co_return;
  }
  auto replaced = co_await index_->replace_all(std::move(*files));
  if (replaced) {
    log::info(kTarget, "file index: built", {{"count", count}, {"total_ms", ms_since(start)}});
  } else {
    log::error(kTarget, "file indexing failed", {{"error", replaced.error().message()}});
  }
}

}  // namespace tarvell::indexing
