/*
 * Keeps launch counts and last launch times in memory and mixes them into the scores of result
 * rows. `record`, `top` and `apply` first await `ensure_loaded` and return its error if the load
 * fails, while `boost` goes straight to the inner store. Passes over the map hold `lock_` for
 * reading; loading and counting hold it for writing. Nothing here empties `cache_` once it is set,
 * which is why `top` and `apply` dereference it without a check.
 */
#include "frecency/frecency_service.h"

#include "base/log.h"
#include "base/text.h"
#include "persistence/sqlite_frecency.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvell::frecency {

using domain::DomainError;
using domain::RankedResult;
using domain::UsageEntry;
using domain::UsageKind;

std::optional<UsageKey> usage_key(const domain::RankedItem& item) {
  if (const auto* app = std::get_if<domain::Application>(&item)) {
    return UsageKey{UsageKind::App, app->id.to_string()};
  }
  if (const auto* file = std::get_if<domain::IndexedFile>(&item)) {
    // Invalid bytes turn into replacement characters, so two paths that differ only in such bytes
    // share one key and one history.
    return UsageKey{UsageKind::File, text::from_utf8_lossy(file->path.native())};
  }
  return std::nullopt;
}

asio::awaitable<std::expected<void, DomainError>> FrecencyService::ensure_loaded() {
  {
    // The inner scope releases the read lock before the write lock is requested; a task holding
    // both would wait for itself.
    auto read = co_await lock_.read();
    if (cache_) co_return std::expected<void, DomainError>{};
  }
  auto write = co_await lock_.write();
  if (cache_) co_return std::expected<void, DomainError>{};  // loaded by another caller meanwhile
  // The limit is the largest that fits a signed 64-bit integer. The write lock stays held during
  // this await, so other first callers wait and then find the cache filled instead of loading
  // again.
  auto entries = co_await inner_->top(
      std::nullopt, static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()));
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  Map map;
  map.reserve(entries->size());
  for (UsageEntry& e : *entries) {
    map.insert_or_assign(UsageKey{e.kind, std::move(e.key)}, Entry{e.launches, e.last_launch});
  }
  cache_ = std::move(map);
  co_return std::expected<void, DomainError>{};
}

asio::awaitable<std::expected<void, DomainError>> FrecencyService::record(UsageKind kind,
                                                                           std::string key) {
  if (auto loaded = co_await ensure_loaded(); !loaded) co_return loaded;
  // The store first, so the cache never counts a launch the store lacks.
  if (auto stored = co_await inner_->record(kind, key); !stored) co_return stored;
  auto write = co_await lock_.write();
  if (cache_) {
    // A key not seen before starts from a zeroed entry and becomes 1. The count stops at its
    // maximum, since wrapping to 0 would put the most launched item last.
    Entry& e = (*cache_)[UsageKey{kind, std::move(key)}];
    if (e.launches != std::numeric_limits<std::uint64_t>::max()) ++e.launches;
    e.last_launch = persistence::unix_now();
  }
  co_return std::expected<void, DomainError>{};
}

asio::awaitable<std::expected<float, DomainError>> FrecencyService::boost(UsageKind kind,
                                                                          std::string key) {
  co_return co_await inner_->boost(kind, std::move(key));
}

asio::awaitable<std::expected<std::vector<UsageEntry>, DomainError>> FrecencyService::top(
    std::optional<UsageKind> kind, std::size_t limit) {
  if (auto loaded = co_await ensure_loaded(); !loaded) co_return std::unexpected(loaded.error());
  auto read = co_await lock_.read();
  std::vector<UsageEntry> out;
  for (const auto& [k, e] : *cache_) {
    if (kind && k.kind != *kind) continue;
    out.push_back(UsageEntry{k.key, e.launches, e.last_launch, k.kind});
  }
  // The map has no defined order, so ties go to the later launch and then to the smaller key.
  std::stable_sort(out.begin(), out.end(), [](const UsageEntry& a, const UsageEntry& b) {
    if (a.launches != b.launches) return a.launches > b.launches;
    if (a.last_launch != b.last_launch) return a.last_launch > b.last_launch;
    return a.key < b.key;  // byte order: char_traits<char> compares as unsigned
  });
  if (out.size() > limit) out.resize(limit);
  co_return out;
}

asio::awaitable<std::expected<void, DomainError>> FrecencyService::apply(
    std::vector<RankedResult>& rows) {
  if (auto loaded = co_await ensure_loaded(); !loaded) co_return loaded;
  auto read = co_await lock_.read();
  log::trace("tarvell_frecency", "frecency.blend", {{"n", rows.size()}});
  // Read once, so all rows of the batch are aged against the same moment.
  const std::int64_t now = persistence::unix_now();
  for (RankedResult& row : rows) {
    // Stays 0 for rows without history, which still lose a fifth of their score: 0.5 becomes 0.4.
    float contribution = 0.0f;
    // The else branch relies on items without a key being plugin rows; `std::get` throws for any
    // other type.
    if (auto key = usage_key(row.item)) {
      if (auto it = cache_->find(*key); it != cache_->end()) {
        contribution =
            persistence::frecency_boost(it->second.launches, it->second.last_launch, now) * 0.2f;
      }
    } else if (!std::get<domain::PluginRow>(row.item).ranked) {
      continue;  // answer rows keep their own score
    }
    row.score = domain::clamp_score(contribution + row.score * 0.8f);
  }
  if (rows.size() >= 2) {
    // Rows are large; sort (score, position) pairs and move each row once.
    // An unchanged answer row may still hold NaN; it sorts as 0 so that the
    // comparison stays a strict weak order.
    std::vector<std::pair<float, std::size_t>> order;
    order.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      order.emplace_back(std::isnan(rows[i].score) ? 0.0f : rows[i].score, i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<RankedResult> sorted;
    sorted.reserve(rows.size());
    // Each position occurs once in `order`, so no row is read after it was moved from.
    for (const auto& [score, i] : order) sorted.push_back(std::move(rows[i]));
    rows = std::move(sorted);
  }
  co_return std::expected<void, DomainError>{};
}

}  // namespace tarvell::frecency
