#pragma once
// Keeps the stored applications in line with what the scanner finds.
#include <cstddef>
#include <memory>

#include "async/mutex.h"
#include "domain/ports.h"

namespace tarvell::indexing {

struct ReindexCounts {
  std::size_t upserted = 0;
  std::size_t removed = 0;
  bool operator==(const ReindexCounts&) const = default;
};

class IndexingService {
 public:
  IndexingService(std::shared_ptr<domain::ApplicationScanner> scanner,
                  std::shared_ptr<domain::ApplicationRepository> repo);

  // Writes every scanned application and deletes the stored ones the scan no
  // longer found; an empty scan never empties a filled store.
  asio::awaitable<std::expected<ReindexCounts, domain::DomainError>> reindex();

 private:
  std::shared_ptr<domain::ApplicationScanner> scanner_;
  std::shared_ptr<domain::ApplicationRepository> repo_;
  async::AsyncMutex lock_;
};

}  // namespace tarvell::indexing
