/*
 * Brings the stored applications in line with a fresh scan: what was found is written, and what is
 * stored but was not found is removed.
 */
#include "indexing/service.h"

#include <unordered_set>

#include "base/log.h"

namespace tarvell::indexing {

IndexingService::IndexingService(std::shared_ptr<domain::ApplicationScanner> scanner,
                                 std::shared_ptr<domain::ApplicationRepository> repo)
    : scanner_(std::move(scanner)), repo_(std::move(repo)) {}

asio::awaitable<std::expected<ReindexCounts, domain::DomainError>> IndexingService::reindex() {
  // Held until the coroutine ends, so two runs cannot mix their reads and writes across the
  // suspension points.
  auto guard = co_await lock_.lock();
  auto scanned = co_await scanner_->scan();
  if (!scanned) co_return std::unexpected(scanned.error());
  std::unordered_set<domain::AppId> found;
  // Gathered now because the scanned list is moved away before the removal loop needs the ids.
  for (const auto& app : *scanned) found.insert(app.id);
  auto stored = co_await repo_->all();
  if (!stored) co_return std::unexpected(stored.error());
  // Without this exit the loop below would remove each stored application after a scan that came
  // back empty.
  if (scanned->empty() && !stored->empty()) {
    log::warn("tarvell_indexing::service", "application scan found nothing; keeping the existing index",
              {{"kept", stored->size()}});
    co_return ReindexCounts{};
  }
  // Taken before the move on the next line empties the list.
  const std::size_t upserted = scanned->size();
  if (auto w = co_await repo_->upsert_all(std::move(*scanned)); !w) co_return std::unexpected(w.error());
  std::size_t removed = 0;
  for (const auto& app : *stored) {
    if (found.contains(app.id)) continue;
    if (auto d = co_await repo_->remove(app.id); !d) co_return std::unexpected(d.error());
    ++removed;
  }
  co_return ReindexCounts{upserted, removed};
}

}  // namespace tarvell::indexing
