#pragma once
// The application source ("apps"): installed applications whose names
// fuzzily match the query, best first. A name band (exact, prefix, word
// prefix, other) decides the coarse order and the matcher's score and the
// name's length the order inside a band. While the user types on, only the
// applications that matched the shorter query are scored again.
#include "async/mutex.h"
#include "domain/ports.h"
#include "search/app_cache.h"
#include "search/fuzzy.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvell::search {

class ApplicationResultSource final : public domain::ResultSource {
 public:
  static constexpr std::size_t kDefaultLimit = 10;

  explicit ApplicationResultSource(std::shared_ptr<AppCache> cache,
                                   std::size_t limit = kDefaultLimit)
      : cache_(std::move(cache)), limit_(limit) {}

  std::string_view id() const override { return "apps"; }
  asio::awaitable<void> query(domain::SearchQuery query, async::CancellationToken cancel,
                              domain::BatchSender sender) override;

 private:
  // What the previous scoring matched, for narrowing the next one.
  struct LastScoring {
    std::string text;
    std::vector<std::uint32_t> matches;  // snapshot indices, candidate order
    SnapshotHandle snapshot;
  };
  struct ScoreState {
    std::optional<LastScoring> last;
    fuzzy::Matcher matcher;
  };

  std::shared_ptr<AppCache> cache_;
  std::size_t limit_;
  async::AsyncMutex state_lock_;
  ScoreState state_;  // guarded by state_lock_
};

}  // namespace tarvell::search
