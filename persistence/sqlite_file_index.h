#pragma once
// The file index: what the file walk found, in the FTS5 table files_fts, and
// the substring search over names and paths.
#include "async/runtime.h"
#include "domain/ports.h"
#include "persistence/pool.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvell::persistence {

// The search built from one query.
struct SearchPlan {
  std::vector<std::string> likes;  // one LIKE pattern per short token, in token order
  std::optional<std::string> fts;  // match expression of the long tokens
  bool operator==(const SearchPlan&) const = default;
};

// What replace_all has to change.
struct FileDiff {
  std::vector<std::int64_t> deletes;  // rowids: duplicates first, then vanished paths
  std::vector<std::size_t> inserts;   // positions in the new list, ascending
};

class SqliteFileIndex final : public domain::FileIndex {
 public:
  static constexpr std::size_t kMaxTokens = 8;

  SqliteFileIndex(Db db, std::shared_ptr<async::BlockingPool> pool)
      : db_(std::move(db)), pool_(std::move(pool)) {}

  asio::awaitable<std::expected<void, domain::DomainError>> replace_all(
      std::vector<domain::IndexedFile> files) override;
  asio::awaitable<std::expected<std::vector<domain::RankedResult>, domain::DomainError>> search(
      domain::SearchQuery query, std::size_t limit, async::CancellationToken cancel) override;

  // The pieces, exposed for tests and benchmarks.
  static SearchPlan build_plan(std::string_view normalized);
  static std::string like_pattern(std::string_view token);
  static std::string phrase(std::string_view token);
  static std::string fts_sql(std::size_t n_likes);
  static std::string like_only_sql(std::size_t n_likes);
  // bm25 rank (lower is better) to a score in [0, 1].
  static float rank_score(double rank);
  static SqlResult<std::vector<domain::RankedResult>> run_plan(Connection& reader,
                                                               const SearchPlan& plan,
                                                               std::int64_t limit);
  static SqlResult<FileDiff> diff(Connection& conn, const std::vector<std::string>& new_paths);
  // Makes the stored index equal to `files` (the whole job of replace_all).
  static SqlResult<void> replace_all_on(const Db& db, const std::vector<domain::IndexedFile>& files);

 private:
  Db db_;
  std::shared_ptr<async::BlockingPool> pool_;
};

}  // namespace tarvell::persistence
