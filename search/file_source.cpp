/*
 * Turns one query into at most one batch of rows. The coroutine query fetches more rows than it
 * will show, passes the file rows through rescore, sorts by the new scores, cuts to limit_ and
 * sends. An empty query, a cancelled token or a failed search ends it with nothing sent, while a
 * search that finds nothing still sends an empty batch.
 */
#include "search/file_source.h"

#include "base/log.h"
#include "base/text.h"
#include "search/scoring.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace tarvell::search {

namespace {
constexpr std::string_view kTarget = "tarvell_search::file_source";
}  // namespace

float FileResultSource::rescore(std::string_view name, std::string_view normalized, float raw) {
  const std::string lower = text::to_lower(name);
  const std::size_t n = text::count_chars(lower);
  std::string_view stem = lower;
  // The last dot ends the stem, so "a.tar.gz" gives "a.tar"; a name whose last dot comes first,
  // such as ".bashrc", stays whole.
  if (const std::size_t dot = lower.rfind('.'); dot != std::string::npos && dot != 0) {
    stem = std::string_view(lower).substr(0, dot);
  }
  // The better of the two bands counts, so the extension need not be typed.
  const std::uint8_t band =
      std::max(scoring::name_band(lower, normalized), scoring::name_band(stem, normalized));
  // A NaN store score passes the clamp and zeroes the row below.
  const float clamped = raw < 0.0f ? 0.0f : (raw > 1.0f ? 1.0f : raw);
  return domain::clamp_score(scoring::file_score(clamped, n, band));
}

asio::awaitable<void> FileResultSource::query(domain::SearchQuery query,
                                              async::CancellationToken cancel,
                                              domain::BatchSender sender) {
  if (cancel.is_cancelled() || query.text.empty()) co_return;
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  // Dividing first avoids overflow: a limit above max / 5 asks for max, not a wrapped product.
  const std::size_t want = limit_ > max / 5 ? max : limit_ * 5;
  log::trace(kTarget, "files.search", {{"limit", want}});
  // Copied because the next statement moves query away.
  const std::string normalized = query.normalized;
  auto found = co_await index_->search(std::move(query), want, cancel);
  if (!found) {
    log::warn(kTarget, "file search failed", {{"error", found.error().message()}});
    co_return;
  }
  // The token may have been cancelled while the search was suspended.
  if (cancel.is_cancelled()) co_return;

  std::vector<domain::RankedResult> rows = std::move(*found);
  for (domain::RankedResult& row : rows) {
    if (const auto* file = std::get_if<domain::IndexedFile>(&row.item)) {
      row.score = rescore(file->name, normalized, row.score);
    }
  }
  // Rows of other kinds keep their score; a NaN among them must not break the order.
  auto key = [](float s) { return s == s ? s : -std::numeric_limits<float>::infinity(); };
  std::stable_sort(rows.begin(), rows.end(), [&](const domain::RankedResult& a,
                                                 const domain::RankedResult& b) {
    return key(a.score) > key(b.score);
  });
  // Cut after the sort, since rescoring can lift a row from far down the list.
  if (rows.size() > limit_) rows.resize(limit_);

  domain::ResultBatch batch;
  batch.source = "files";
  batch.results = std::move(rows);
  co_await sender.send(std::move(batch));
}

}  // namespace tarvell::search
