#pragma once
// Keeps the file index in line with the configured folders: a full rescan
// replaces the whole index, unless the scan clearly went wrong.
#include <memory>
#include <mutex>

#include "async/mutex.h"
#include "async/runtime.h"
#include "domain/ports.h"
#include "indexing/file_scanner.h"

namespace tarvell::indexing {

class FileIndexer {
 public:
  FileIndexer(std::shared_ptr<domain::FileIndex> index, std::shared_ptr<const FileScanner> scanner,
              std::shared_ptr<async::BlockingPool> pool);

  // Takes effect at the next rescan; a running one keeps its copy.
  void set_scanner(std::shared_ptr<const FileScanner> scanner);
  std::shared_ptr<const FileScanner> scanner() const;

  // Never fails towards the caller; the outcome is logged. Rescans never overlap.
  asio::awaitable<void> rescan();

 private:
  std::shared_ptr<domain::FileIndex> index_;
  std::shared_ptr<async::BlockingPool> pool_;
  mutable std::mutex scanner_mu_;
  std::shared_ptr<const FileScanner> scanner_;
  async::AsyncMutex rescan_lock_;
};

}  // namespace tarvell::indexing
