#include "search/orchestrator.h"

#include "async/channel.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>

#include <algorithm>

namespace tarvell::search {

namespace {

// `||` ends on the first branch that succeeds, so a source that throws must
// still complete normally here, or its task would linger until the token.
asio::awaitable<void> guarded(std::shared_ptr<domain::ResultSource> source,
                              domain::SearchQuery query, async::CancellationToken cancel,
                              domain::BatchSender sender) {
  try {
    co_await source->query(std::move(query), std::move(cancel), std::move(sender));
  } catch (...) {
    // A source that fails ends alone; the others and the stream carry on.
  }
}

// Whichever ends first wins: the source or the token. `||` cancels the loser
// and waits for it, so the source's frame (and its sending end) is gone when
// this returns.
asio::awaitable<void> run_source(std::shared_ptr<domain::ResultSource> source,
                                 domain::SearchQuery query, async::CancellationToken cancel,
                                 domain::BatchSender sender) {
  using namespace asio::experimental::awaitable_operators;
  try {
    co_await (guarded(std::move(source), std::move(query), cancel, std::move(sender)) ||
              cancel.cancelled());
  } catch (...) {
  }
}

}  // namespace

SearchOrchestrator::SearchOrchestrator(std::vector<std::shared_ptr<domain::ResultSource>> sources,
                                       asio::any_io_executor executor)
    : sources_(std::move(sources)), executor_(std::move(executor)) {}

std::size_t SearchOrchestrator::queue_capacity() const {
  return 4 * std::max<std::size_t>(sources_.size(), 1);
}

std::pair<async::CancellationToken, domain::BatchReceiver> SearchOrchestrator::query_filtered(
    const domain::SearchQuery& query, std::optional<std::string_view> filter) const {
  async::CancellationToken cancel;
  auto [sender, receiver] = async::bounded_channel<domain::ResultBatch>(queue_capacity());
  for (const auto& source : sources_) {
    if (filter && source->id() != *filter) continue;
    // A strand per task: the branches of its `||` never run at once, and the
    // sources still run in parallel with each other.
    asio::co_spawn(asio::make_strand(executor_), run_source(source, query, cancel, sender), asio::detached);
  }
  // Our own handle goes now, so the stream ends with the last task.
  sender.reset();
  return {cancel, std::move(receiver)};
}

}  // namespace tarvell::search
