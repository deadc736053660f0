/*
 * Answers the empty query with at most one batch of applications. Usage entries come from the
 * frecency store, are reordered by a boost computed against the current time, and are then matched
 * by numeric id to the cached application snapshot, which supplies the row contents. A failure of
 * either read is logged as a warning and ends the query without a batch.
 */
#include "search/recents_source.h"

#include "base/log.h"
#include "persistence/sqlite_frecency.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace tarvell::search {

namespace {
constexpr std::string_view kTarget = "tarvell_search::recents_source";
}  // namespace

namespace recents_source {

std::optional<std::uint64_t> parse_app_key(std::string_view key) {
  if (key.starts_with('+')) key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char ch : key) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Tested before multiplying, so value * 10 + digit can't wrap. With value 1844674407370955161,
    // a digit 5 passes and gives the 64-bit maximum, while a 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace recents_source

asio::awaitable<void> RecentsSource::query(domain::SearchQuery query,
                                           async::CancellationToken cancel,
                                           domain::BatchSender sender) {
  if (!query.text.empty() || cancel.is_cancelled()) co_return;
  if (!settings_->show_recents.load(std::memory_order_relaxed)) co_return;
  const std::size_t count = settings_->count.load(std::memory_order_relaxed);
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  // Four candidates per row leave spares for the reordering and for skipped keys: a count of 8
  // asks for 32. Large counts saturate instead of wrapping.
  const std::size_t want = count > max / 4 ? max : count * 4;

  auto top = co_await frecency_->top(domain::UsageKind::App, want);
  if (!top) {
    log::warn(kTarget, "usage.top failed", {{"error", top.error().message()}});
    co_return;
  }
  if (top->empty() || cancel.is_cancelled()) co_return;

  const std::int64_t now = persistence::unix_now();
  struct Ranked {
    float boost;
    // Points into top, which must stay unchanged until the rows are built.
    const domain::UsageEntry* entry;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(top->size());
  for (const domain::UsageEntry& e : *top) {
    ranked.push_back({persistence::frecency_boost(e.launches, e.last_launch, now), &e});
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Ranked& a, const Ranked& b) { return a.boost > b.boost; });

  auto snapshot = co_await cache_->get();
  if (!snapshot) {
    log::warn(kTarget, "recents: loading applications failed; home list omitted",
              {{"error", snapshot.error().message()}});
    co_return;
  }

  domain::ResultBatch batch;
  batch.source = "recents";
  for (const Ranked& r : ranked) {
    // Counts rows built, not entries tried, so a skipped key takes neither a place nor a score
    // step: the third row gets 0.998 whatever was skipped before it.
    if (batch.results.size() >= count) break;
    const auto id = recents_source::parse_app_key(r.entry->key);
    if (!id) continue;
    const auto& apps = **snapshot;
    const auto found = std::find_if(apps.begin(), apps.end(), [&](const SearchableApp& a) {
      return a.app.id.value == *id;
    });
    if (found == apps.end()) continue;
    domain::RankedResult row;
    row.item = found->app;
    const float i = static_cast<float>(batch.results.size());
    row.score = domain::clamp_score(1.0f - 0.001f * i);
    batch.results.push_back(std::move(row));
  }
  co_await sender.send(std::move(batch));
}

}  // namespace tarvell::search
