#pragma once
// The file index: what the file walk found, in the FTS5 table files_fts, and
// the substring search over names and paths.
#include "async/runtime.h"
#include "domain/ports.h"
#include "persistence/file_accelerator.h"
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
  std::vector<std::uint32_t> inserts;  // positions in the new list, ascending
};

// The accelerator of one store and what keeps it in step with the table.
struct AcceleratorState;

// Searches are answered by the in-memory accelerator once it is built (the
// first search starts building it from the table on the blocking pool); until
// then, and for the queries it does not serve, by the statements themselves.
// The table stays the store: the accelerator is rebuilt from it, follows
// every replace_all through the same difference, and a search that finds it
// out of step with what the reader sees runs the statements instead.
class SqliteFileIndex final : public domain::FileIndex {
 public:
  static constexpr std::size_t kMaxTokens = 8;

  SqliteFileIndex(Db db, std::shared_ptr<async::BlockingPool> pool);

  asio::awaitable<std::expected<void, domain::DomainError>> replace_all(domain::FilePaths paths) override;
  asio::awaitable<std::expected<std::vector<domain::RankedResult>, domain::DomainError>> search(
      domain::SearchQuery query, std::size_t limit, async::CancellationToken cancel) override;

  // Builds the accelerator from the table now, on the calling thread (tests,
  // benchmarks); false when the table holds rows it cannot serve.
  bool build_accelerator() const;
  bool accelerator_ready() const;
  std::size_t accelerator_bytes() const;
  // The accelerator's own answer (rowid and rank or LIKE group); nullopt when
  // it is not ready or does not serve the query. For tests and benchmarks.
  std::optional<std::vector<AcceleratedHit>> accelerated_hits(
      std::string_view normalized, std::int64_t limit, const async::CancellationToken& cancel = {}) const;

  // The pieces, exposed for tests and benchmarks.
  static QueryTokens split_tokens(std::string_view normalized);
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
  static SqlResult<FileDiff> diff(Connection& conn, const domain::FilePaths& new_paths);
  // Makes the stored index equal to the files at `paths` (the whole job of
  // replace_all), bringing `accel` along when given.
  static SqlResult<void> replace_all_on(const Db& db, domain::FilePaths paths, AcceleratorState* accel = nullptr);

 private:
  Db db_;
  std::shared_ptr<async::BlockingPool> pool_;
  std::shared_ptr<AcceleratorState> accel_;
};

}  // namespace tarvell::persistence
