#pragma once
// Fans one query out to every registered result source, each in a task of its
// own, and hands back the query's token and the receiving end of its batch
// queue. Nothing is merged, ranked or timed out here: cancelling the token is
// the only way a query ends early.
#include "async/cancellation.h"
#include "domain/ports.h"
#include "domain/records.h"

#include <asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvell::search {

class SearchOrchestrator {
 public:
  // `sources` in registration order; `executor` is the async runtime's
  // io_context executor (not a strand: every source task gets a strand of
  // its own on it, so sources run in parallel).
  SearchOrchestrator(std::vector<std::shared_ptr<domain::ResultSource>> sources,
                     asio::any_io_executor executor);

  // Starts every registered source (or only those whose id equals `filter`
  // exactly) and returns at once. The stream ends when the last started task
  // has ended; at once when none was started.
  std::pair<async::CancellationToken, domain::BatchReceiver> query_filtered(
      const domain::SearchQuery& query, std::optional<std::string_view> filter) const;

  // 4 x max(registered sources, 1), whatever the filter starts.
  std::size_t queue_capacity() const;

  const std::vector<std::shared_ptr<domain::ResultSource>>& sources() const { return sources_; }

 private:
  std::vector<std::shared_ptr<domain::ResultSource>> sources_;
  asio::any_io_executor executor_;
};

}  // namespace tarvell::search
