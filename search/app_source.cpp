/*
 * Answers a query by scoring the cached applications and sending the best rows as one batch. It
 * takes a snapshot from the cache, waits for its turn on the shared matcher state, and scores
 * either every application or just the previous matches. The new matches are recorded for the next
 * query before the lock is released; sorting, trimming and sending then work on local data. An
 * empty query, a failed load or a cancellation noticed before scoring sends no batch at all.
 */
#include "search/app_source.h"

#include "base/log.h"
#include "base/text.h"
#include "search/scoring.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <utility>
#include <variant>

namespace tarvell::search {

namespace {

constexpr std::string_view kTarget = "tarvell_search::app_source";

struct Scored {
  std::uint32_t index;
  float score;
};

}  // namespace

asio::awaitable<void> ApplicationResultSource::query(domain::SearchQuery query,
                                                     async::CancellationToken cancel,
                                                     domain::BatchSender sender) {
  if (cancel.is_cancelled() || query.text.empty()) co_return;
  auto loaded = co_await cache_->get();
  if (!loaded) {
    log::warn(kTarget, "app cache load failed", {{"error", loaded.error().message()}});
    co_return;
  }
  if (cancel.is_cancelled()) co_return;
  const SnapshotHandle snapshot = std::move(*loaded);

  const std::string lower = text::to_lower(query.text);
  const std::uint64_t qmask = scoring::query_mask(query.text);
  const fuzzy::Pattern pattern = fuzzy::Pattern::parse(query.text);

  // One scoring at a time; a query cancelled while it waits ends here.
  std::optional<async::AsyncMutex::Guard> guard;
  {
    using namespace asio::experimental::awaitable_operators;
    auto locking = state_lock_.lock();
    auto cancelled = cancel.cancelled();
    auto first = co_await (std::move(locking) || std::move(cancelled));
    // Index 0 means the lock was won. The guard is then moved out of this block so that it covers
    // the scoring below.
    if (first.index() != 0) co_return;
    guard.emplace(std::move(std::get<0>(first)));
  }

  ScoreState& state = state_;
  // Stored matches are indices, so they hold only for the same snapshot object. After "sa", the
  // query "saf" scores just the matches of "sa", while "s" scores everything.
  const bool narrow = state.last && state.last->snapshot == snapshot &&
                      !state.last->text.empty() && query.text.starts_with(state.last->text) &&
                      query.text.find('\\') == std::string::npos;
  const std::size_t total = snapshot->size();
  const std::size_t candidates = narrow ? state.last->matches.size() : total;
  log::trace(kTarget, "apps.score", {{"total", total}, {"n", candidates}});

  std::vector<std::uint32_t> matches;
  std::vector<Scored> results;
  const fuzzy::Corpus& corpus = snapshot->corpus();
  auto score_one = [&](std::uint32_t index) {
    std::uint32_t c = 0;
    const std::uint32_t last = snapshot->last_haystack(index);
    for (std::uint32_t h = snapshot->first_haystack(index); h < last; ++h) {
      // A query bit missing from the text's mask rules the text out without running the matcher.
      // An all-ones mask never does.
      if ((qmask & ~corpus.mask(h)) != 0) continue;
      if (auto s = state.matcher.score(pattern, corpus[h]); s && *s > c) c = *s;
    }
    if (c == 0) return;
    const std::uint8_t band = scoring::name_band(snapshot->lower_name(index), lower);
    matches.push_back(index);
    results.push_back({index, scoring::app_score(c, snapshot->lower_name_chars(index), band)});
  };
  if (narrow) {
    for (std::uint32_t index : state.last->matches) score_one(index);
  } else {
    for (std::size_t index = 0; index < total; ++index) score_one(static_cast<std::uint32_t>(index));
  }
  // Assigned only after the loop, which may still be reading the old matches. The list is stored
  // before the limit applies, since a low-ranked application can rise as the query grows.
  state.last = LastScoring{query.text, std::move(matches), snapshot};
  // Released before the send, so a slow receiver does not hold up other queries' scoring.
  guard.reset();

  std::stable_sort(results.begin(), results.end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });
  if (results.size() > limit_) results.resize(limit_);

  domain::ResultBatch batch;
  batch.source = "apps";
  batch.results.reserve(results.size());
  for (const Scored& r : results) {
    domain::RankedResult row;
    row.item = (*snapshot)[r.index].app;
    row.score = domain::clamp_score(r.score);
    batch.results.push_back(std::move(row));
  }
  // A receiver that is gone just drops the rows.
  co_await sender.send(std::move(batch));
}

}  // namespace tarvell::search
