#include "persistence/sqlite_file_index.h"

#include "base/free_memory.h"
#include "base/hash.h"
#include "base/text.h"
#include "persistence/fts_shim.h"
#include "persistence/job.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace tarvell::persistence {

struct AcceleratorState {
  enum class Phase { Idle, Building, Ready, Unservable };
  std::mutex mu;
  std::shared_ptr<const FileAccelerator> current;  // set only when Ready
  Phase phase = Phase::Idle;
  // Moves before every commit that changes the table, so that a reader can
  // tell whether what it read still belongs to the accelerator it used.
  std::uint64_t generation = 0;

  std::pair<std::shared_ptr<const FileAccelerator>, std::uint64_t> snapshot() {
    std::lock_guard lock(mu);
    return {current, generation};
  }
  bool unchanged_since(std::uint64_t g) {
    std::lock_guard lock(mu);
    return generation == g;
  }
};

using domain::DomainError;
using domain::IndexedFile;
using domain::RankedResult;

namespace {


std::string conditions(const char* column, std::size_t n, std::size_t first_param) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += " AND ";
    out += fmt::format("{} LIKE ?{} ESCAPE '\\'", column, first_param + i);
  }
  return out;
}

}  // namespace

std::string SqliteFileIndex::like_pattern(std::string_view token) {
  std::string out = "%";
  for (char c : token) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

std::string SqliteFileIndex::phrase(std::string_view token) {
  std::string out = "\"";
  for (char c : token) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

QueryTokens SqliteFileIndex::split_tokens(std::string_view normalized) {
  // A U+0000 inside a phrase makes FTS5 fail with "unterminated string"; it
  // can never match a stored path either, so it is dropped first.
  std::string cleaned(normalized);
  std::erase(cleaned, '\0');
  QueryTokens tokens;
  std::size_t kept = 0;
  for (std::string_view token : text::split_white_space(cleaned)) {
    if (token.empty()) continue;
    if (kept++ == kMaxTokens) break;
    (text::count_chars(token) <= 2 ? tokens.shorts : tokens.longs).emplace_back(token);
  }
  return tokens;
}

SearchPlan SqliteFileIndex::build_plan(std::string_view normalized) {
  const QueryTokens tokens = split_tokens(normalized);
  SearchPlan plan;
  for (const std::string& t : tokens.shorts) plan.likes.push_back(like_pattern(t));
  std::string fts;
  for (const std::string& t : tokens.longs) {
    if (!fts.empty()) fts += " AND ";
    fts += phrase(t);
  }
  if (!fts.empty()) plan.fts = std::move(fts);
  return plan;
}

std::string SqliteFileIndex::fts_sql(std::size_t n_likes) {
  std::string where = n_likes == 0 ? "" : "AND " + conditions("path", n_likes, 3);
  return fmt::format(
      "SELECT name, path, bm25(files_fts, 8.0, 1.0) AS rank\n"
      "FROM files_fts\n"
      "WHERE files_fts MATCH ?1 {}\n"
      "ORDER BY rank\n"
      "LIMIT ?2",
      where);
}

std::string SqliteFileIndex::like_only_sql(std::size_t n_likes) {
  return fmt::format(
      "SELECT name, path, (CASE WHEN {} THEN 0 ELSE 1 END) AS grp\n"
      "FROM files_fts\n"
      "WHERE {}\n"
      "ORDER BY grp, length(path)\n"
      "LIMIT ?{}",
      conditions("name", n_likes, 1), conditions("path", n_likes, 1), n_likes + 1);
}

float SqliteFileIndex::rank_score(double rank) {
  const float s = static_cast<float>(rank) / -10.0f;
  return domain::clamp_score(s);
}

SqlResult<std::vector<RankedResult>> SqliteFileIndex::run_plan(Connection& reader,
                                                               const SearchPlan& plan,
                                                               std::int64_t limit) {
  std::vector<RankedResult> out;
  if (!plan.fts && plan.likes.empty()) return out;
  const bool full_text = plan.fts.has_value();
  auto stmt = reader.prepare_cached(full_text ? fts_sql(plan.likes.size())
                                              : like_only_sql(plan.likes.size()));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (full_text) {
    if (auto r = stmt->bind_text(1, *plan.fts); !r) return std::unexpected(std::move(r.error()));
    if (auto r = stmt->bind_int64(2, limit); !r) return std::unexpected(std::move(r.error()));
    for (std::size_t i = 0; i < plan.likes.size(); ++i) {
      if (auto r = stmt->bind_text(static_cast<int>(i + 3), plan.likes[i]); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
  } else {
    for (std::size_t i = 0; i < plan.likes.size(); ++i) {
      if (auto r = stmt->bind_text(static_cast<int>(i + 1), plan.likes[i]); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    if (auto r = stmt->bind_int64(static_cast<int>(plan.likes.size() + 1), limit); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto name = stmt->text(0);
    if (!name) return std::unexpected(std::move(name.error()));
    auto path = stmt->text(1);
    if (!path) return std::unexpected(std::move(path.error()));
    float score = 0;
    if (full_text) {
      auto rank = stmt->real(2);
      if (!rank) return std::unexpected(std::move(rank.error()));
      score = rank_score(*rank);
    } else {
      auto grp = stmt->int64(2);
      if (!grp) return std::unexpected(std::move(grp.error()));
      score = *grp == 0 ? 0.5f : 0.3f;
    }
    out.push_back(RankedResult{
        IndexedFile{std::filesystem::path(std::move(*path)), std::move(*name)}, score});
  }
  return out;
}

namespace {

// The new list's paths, each mapped to its first position. Open addressing
// over one array: a rebuild compares a million paths twice, and node-based
// maps spend most of that time allocating.
class PathTable {
 public:
  explicit PathTable(const domain::FilePaths& paths) : paths_(paths) {
    std::size_t cap = 16;
    while (cap < paths.size() * 2) cap <<= 1;
    mask_ = cap - 1;
    slots_.assign(cap, kEmpty);
    first_.resize(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      std::size_t slot = xxh3_64(paths[i]) & mask_;
      for (;;) {
        const std::uint32_t at = slots_[slot];
        if (at == kEmpty) {
          slots_[slot] = static_cast<std::uint32_t>(i);
          first_[i] = static_cast<std::uint32_t>(i);
          break;
        }
        if (paths[at] == paths[i]) {
          first_[i] = at;
          break;
        }
        slot = (slot + 1) & mask_;
      }
    }
  }
  // First position of `path` in the new list, or npos.
  std::size_t find(std::string_view path) const {
    std::size_t slot = xxh3_64(path) & mask_;
    for (;;) {
      const std::uint32_t at = slots_[slot];
      if (at == kEmpty) return npos;
      if (paths_[at] == path) return at;
      slot = (slot + 1) & mask_;
    }
  }
  std::size_t first(std::size_t i) const { return first_[i]; }
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  const domain::FilePaths& paths_;
  std::vector<std::uint32_t> slots_;
  std::vector<std::uint32_t> first_;
  std::size_t mask_ = 0;
};

}  // namespace

namespace {

// Settings for a large batch of inserts (the first index above all). Nearly
// all of a load's time is FTS5's own: tokenizing into its pending-term hash,
// writing a segment whenever the hash is full, and merging segments as they
// pile up. During the load no segments are merged (one merge of a million
// rows costs about as much again as writing them) and the hash is large
// enough that a million paths leave fewer segments than FTS5's crisis
// threshold, so neither this commit nor a later write has to merge them all
// at once. The pending terms are written out before FTS5's own settings are
// put back, inside the same transaction. Rows, rowids and every search stay
// exactly as without these settings; only the segment layout differs.
class BulkLoad {
 public:
  static constexpr std::size_t kThreshold = 10'000;
  static constexpr std::int64_t kHashBytes = 24 << 20;  // pending terms held in memory
  static constexpr std::int64_t kCacheKib = 8 << 10;
  // A bound on the segments a very large load leaves; at 24 MiB of pending
  // terms per segment that is several million paths.
  static constexpr int kLoadCrisisMerge = 64;
  // FTS5's own defaults, which later writes use.
  static constexpr std::int64_t kDefaultHashBytes = 1 << 20;
  static constexpr int kDefaultAutomerge = 4;
  static constexpr int kDefaultCrisisMerge = 16;

  BulkLoad(Connection& conn, std::size_t inserts) : conn_(conn), on_(inserts >= kThreshold) {}
  BulkLoad(const BulkLoad&) = delete;
  BulkLoad& operator=(const BulkLoad&) = delete;
  // A failed load rolls FTS5's settings back with its transaction; the page
  // cache is a setting of the connection and is put back here.
  ~BulkLoad() {
    if (on_ && !finished_) (void)conn_.exec(fmt::format("PRAGMA cache_size = {}", cache_size_).c_str());
  }
  SqlResult<void> start() {
    if (!on_) return {};
    auto size = conn_.prepare("PRAGMA cache_size");
    if (!size) return std::unexpected(std::move(size.error()));
    auto row = size->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) {
      auto v = size->int64(0);
      if (!v) return std::unexpected(std::move(v.error()));
      cache_size_ = *v;
    }
    if (auto r = set("hashsize", kHashBytes); !r) return r;
    if (auto r = set("automerge", 0); !r) return r;
    if (auto r = set("crisismerge", kLoadCrisisMerge); !r) return r;
    return conn_.exec(fmt::format("PRAGMA cache_size = -{}", kCacheKib).c_str());
  }
  SqlResult<void> finish() {
    if (!on_) return {};
    // FTS5 writes its pending terms when a savepoint opens; done here, under
    // the load's settings, the commit has nothing left to write and so
    // nothing to merge under the defaults.
    if (auto r = conn_.exec("SAVEPOINT bulk_flush"); !r) return r;
    if (auto r = conn_.exec("RELEASE bulk_flush"); !r) return r;
    if (auto r = set("hashsize", kDefaultHashBytes); !r) return r;
    if (auto r = set("automerge", kDefaultAutomerge); !r) return r;
    if (auto r = set("crisismerge", kDefaultCrisisMerge); !r) return r;
    finished_ = true;
    return conn_.exec(fmt::format("PRAGMA cache_size = {}", cache_size_).c_str());
  }

 private:
  SqlResult<void> set(const char* option, std::int64_t value) {
    return conn_.exec(
        fmt::format("INSERT INTO files_fts(files_fts, rank) VALUES('{}', {})", option, value).c_str());
  }
  Connection& conn_;
  bool on_;
  bool finished_ = false;
  std::int64_t cache_size_ = -2000;
};

}  // namespace

namespace {

// The difference against `wanted`, a table of `new_paths`: replace_all takes
// it twice (before and after it has the writer) from one table.
SqlResult<FileDiff> diff_against(Connection& conn, const domain::FilePaths& new_paths,
                                 const PathTable& wanted) {
  auto stmt = conn.prepare("SELECT rowid, path FROM files_fts ORDER BY rowid");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<bool> present(new_paths.size(), false);
  FileDiff out;
  std::vector<std::int64_t> vanished;
  // Stored paths that are not wanted; only needed to tell their later copies
  // apart as duplicates, and usually few.
  std::unordered_map<std::string, std::int64_t> unwanted;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto rowid = stmt->int64(0);
    if (!rowid) return std::unexpected(std::move(rowid.error()));
    auto path = stmt->text_view(1);
    if (!path) return std::unexpected(std::move(path.error()));
    // Rows come in rowid order, so the lowest rowid of a path is seen first
    // and stays; later copies go.
    if (const std::size_t at = wanted.find(*path); at != PathTable::npos) {
      if (present[at]) {
        out.deletes.push_back(*rowid);
      } else {
        present[at] = true;
      }
    } else if (unwanted.try_emplace(std::string(*path), *rowid).second) {
      vanished.push_back(*rowid);
    } else {
      out.deletes.push_back(*rowid);
    }
  }
  out.deletes.insert(out.deletes.end(), vanished.begin(), vanished.end());
  for (std::size_t i = 0; i < new_paths.size(); ++i) {
    const std::size_t first = wanted.first(i);
    if (first != i || present[first]) continue;  // stored already, or a repeat
    present[first] = true;
    out.inserts.push_back(static_cast<std::uint32_t>(i));
  }
  return out;
}

}  // namespace

SqlResult<FileDiff> SqliteFileIndex::diff(Connection& conn, const domain::FilePaths& new_paths) {
  if (new_paths.size() >= 0xFFFFFFFFu) return std::unexpected(make_error(SQLITE_TOOBIG, ""));
  return diff_against(conn, new_paths, PathTable(new_paths));
}

SqlResult<void> SqliteFileIndex::replace_all_on(const Db& db, domain::FilePaths paths, AcceleratorState* accel) {
  // Paths are stored as valid UTF-8. A name is taken from the path as walked,
  // so the few paths that change here keep theirs aside, and only then is the
  // list copied with them converted.
  std::unordered_map<std::size_t, std::string> raw_names;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!text::is_valid_utf8(paths[i])) raw_names.emplace(i, IndexedFile::name_of(paths[i]));
  }
  if (!raw_names.empty()) {
    domain::FilePaths valid;
    for (std::string_view p : paths) {
      if (text::is_valid_utf8(p)) {
        valid.push_back(p);
      } else {
        valid.push_back(text::from_utf8_lossy(p));
      }
    }
    paths = std::move(valid);
  }
  const auto name_at = [&](std::size_t i) {
    const auto it = raw_names.find(i);
    return it != raw_names.end() ? it->second : IndexedFile::name_of(paths[i]);
  };
  if (paths.size() >= 0xFFFFFFFFu) return std::unexpected(make_error(SQLITE_TOOBIG, ""));
  auto wanted = std::make_unique<PathTable>(paths);
  {
    auto reader = db.reader()->lock();
    auto first = diff_against(*reader, paths, *wanted);
    if (!first) return std::unexpected(std::move(first.error()));
    if (first->deletes.empty() && first->inserts.empty()) return {};
  }  // the reader is released before the writer is taken
  auto writer = db.writer()->lock();
  auto tx = Transaction::begin(*writer);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Act on the writer's own view, inside its transaction.
  auto changes = diff_against(*writer, paths, *wanted);
  if (!changes) return std::unexpected(std::move(changes.error()));
  wanted.reset();  // not held while the rows go in
  {
    auto del = writer->prepare("DELETE FROM files_fts WHERE rowid = ?1");
    if (!del) return std::unexpected(std::move(del.error()));
    for (std::int64_t rowid : changes->deletes) {
      if (auto r = del->bind_int64(1, rowid); !r) return r;
      if (auto r = del->run(); !r) return r;
      del->reset();
    }
  }
  std::shared_ptr<const FileAccelerator> old;
  if (accel != nullptr) {
    std::lock_guard lock(accel->mu);
    if (accel->phase == AcceleratorState::Phase::Ready) old = accel->current;
  }
  FileAccelerator::Builder next;
  bool next_ok = old != nullptr;
  std::vector<std::int64_t> sorted_deletes;
  std::vector<std::int64_t> inserted;  // the builder's second pass is given the same rows
  if (next_ok) {
    sorted_deletes = changes->deletes;
    std::sort(sorted_deletes.begin(), sorted_deletes.end());
    next.reserve(old->size() + changes->inserts.size());
    next_ok = next.add_kept(*old, sorted_deletes);
    if (next_ok) inserted.reserve(changes->inserts.size());
  }
  BulkLoad bulk(*writer, changes->inserts.size());
  if (auto r = bulk.start(); !r) return r;
  {
    auto ins = writer->prepare("INSERT INTO files_fts(name, path) VALUES (?1, ?2)");
    if (!ins) return std::unexpected(std::move(ins.error()));
    for (std::size_t i : changes->inserts) {
      const std::string name = name_at(i);
      if (auto r = ins->bind_text(1, name); !r) return r;
      if (auto r = ins->bind_text(2, paths[i]); !r) return r;
      if (auto r = ins->run(); !r) return r;
      ins->reset();
      if (next_ok) {
        inserted.push_back(sqlite3_last_insert_rowid(writer->raw()));
        next_ok = next.add(inserted.back(), name, paths[i]);
      }
    }
  }
  if (auto r = bulk.finish(); !r) return r;
  if (accel == nullptr) return tx->commit();
  std::shared_ptr<const FileAccelerator> built;
  if (next_ok) {
    next.fill();
    next_ok = next.add_kept(*old, sorted_deletes);
    for (std::size_t k = 0; next_ok && k < inserted.size(); ++k) {
      next_ok = next.add(inserted[k], {}, paths[changes->inserts[k]]);
    }
    if (next_ok) built = next.finish();
  }
  {
    // From here until the new accelerator is in place, searches use the statements.
    std::lock_guard lock(accel->mu);
    ++accel->generation;
    accel->current = nullptr;
    if (accel->phase == AcceleratorState::Phase::Ready) accel->phase = AcceleratorState::Phase::Idle;
  }
  auto committed = tx->commit();
  std::lock_guard lock(accel->mu);
  ++accel->generation;  // a build started during the commit may have read the old rows
  if (committed && built) {
    accel->current = std::move(built);
    accel->phase = AcceleratorState::Phase::Ready;
  } else if (!committed && old) {
    accel->current = old;
    accel->phase = AcceleratorState::Phase::Ready;
  } else {
    accel->phase = AcceleratorState::Phase::Idle;  // rebuilt from the table on the next search
  }
  return committed;
}

namespace {

enum class BuildOutcome { Built, Unservable, Failed };

// Gives every row of the table to `builder`, in rowid order and in chunks so
// that searches on the reader go on meanwhile.
BuildOutcome read_rows(const Db& db, FileAccelerator::Builder& builder) {
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kChunk = 65536;
  for (;;) {
    auto reader = db.reader()->lock();
    if (!load_fold_table(reader->raw())) return BuildOutcome::Failed;
    auto stmt = reader->prepare_cached(
        "SELECT rowid, name, path FROM files_fts WHERE rowid > ?1 ORDER BY rowid LIMIT ?2");
    if (!stmt || !stmt->bind_int64(1, after) || !stmt->bind_int64(2, kChunk)) {
      return BuildOutcome::Failed;
    }
    std::int64_t rows = 0;
    for (;;) {
      auto row = stmt->step();
      if (!row) return BuildOutcome::Failed;
      if (!*row) break;
      ++rows;
      auto rowid = stmt->int64(0);
      auto name = stmt->text_view(1);
      if (!rowid || !name) return BuildOutcome::Unservable;
      const std::string name_text(*name);  // the next column read may move the first one's text
      auto path = stmt->text_view(2);
      if (!path || !builder.add(*rowid, name_text, *path)) return BuildOutcome::Unservable;
      after = *rowid;
    }
    if (rows < kChunk) return BuildOutcome::Built;
  }
}

// Reads the whole table into a new accelerator, twice (the builder counts,
// then fills); a commit in between makes the caller drop it.
BuildOutcome read_accelerator(const Db& db, std::shared_ptr<const FileAccelerator>& out) {
  FileAccelerator::Builder builder;
  if (auto counted = read_rows(db, builder); counted != BuildOutcome::Built) return counted;
  builder.fill();
  // Rows the first pass could serve that the second cannot hold were changed meanwhile.
  if (read_rows(db, builder) != BuildOutcome::Built) return BuildOutcome::Failed;
  out = builder.finish();
  return out ? BuildOutcome::Built : BuildOutcome::Failed;
}

void build_into(const Db& db, AcceleratorState& state) {
  std::uint64_t started = 0;
  {
    std::lock_guard lock(state.mu);
    if (state.phase != AcceleratorState::Phase::Building) return;
    started = state.generation;
  }
  std::shared_ptr<const FileAccelerator> built;
  BuildOutcome outcome = BuildOutcome::Failed;
  try {
    outcome = read_accelerator(db, built);
  } catch (const std::bad_alloc&) {
    outcome = BuildOutcome::Unservable;
  }
  // The build read every page of the table through the reader, whose cache
  // now holds the last of them: of no use to the searches that follow.
  (void)sqlite3_db_release_memory(db.reader()->lock()->raw());
  // The build's working lists (and a failed build's arrays) are freed by
  // now; give them back at once rather than when this thread next works.
  base::release_free_memory();
  std::lock_guard lock(state.mu);
  if (state.phase != AcceleratorState::Phase::Building) return;
  if (state.generation != started || outcome == BuildOutcome::Failed) {
    state.phase = AcceleratorState::Phase::Idle;  // the next search tries again
  } else if (outcome == BuildOutcome::Built) {
    state.current = std::move(built);
    state.phase = AcceleratorState::Phase::Ready;
  } else {
    state.phase = AcceleratorState::Phase::Unservable;
  }
}

// Name and path of each hit, read by rowid; nullopt when a row is missing or
// the table moved on since `generation`.
SqlResult<std::optional<std::vector<RankedResult>>> read_hits(
    Connection& reader, const std::vector<AcceleratedHit>& hits, bool full_text,
    AcceleratorState& state, std::uint64_t generation) {
  std::vector<RankedResult> out;
  out.reserve(hits.size());
  auto stmt = reader.prepare_cached("SELECT name, path FROM files_fts WHERE rowid = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (const AcceleratedHit& hit : hits) {
    if (auto r = stmt->bind_int64(1, hit.rowid); !r) return std::unexpected(std::move(r.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<std::vector<RankedResult>>{};
    auto name = stmt->text(0);
    if (!name) return std::unexpected(std::move(name.error()));
    auto path = stmt->text(1);
    if (!path) return std::unexpected(std::move(path.error()));
    stmt->reset();
    const float score = full_text ? SqliteFileIndex::rank_score(hit.rank) : (hit.rank == 0 ? 0.5f : 0.3f);
    out.push_back(RankedResult{
        IndexedFile{std::filesystem::path(std::move(*path)), std::move(*name)}, score});
  }
  if (!state.unchanged_since(generation)) return std::optional<std::vector<RankedResult>>{};
  return std::optional<std::vector<RankedResult>>(std::move(out));
}

}  // namespace

SqliteFileIndex::SqliteFileIndex(Db db, std::shared_ptr<async::BlockingPool> pool)
    : db_(std::move(db)), pool_(std::move(pool)), accel_(std::make_shared<AcceleratorState>()) {}

bool SqliteFileIndex::build_accelerator() const {
  {
    std::lock_guard lock(accel_->mu);
    if (accel_->phase == AcceleratorState::Phase::Ready) return true;
    accel_->phase = AcceleratorState::Phase::Building;
  }
  build_into(db_, *accel_);
  return accelerator_ready();
}

bool SqliteFileIndex::accelerator_ready() const {
  std::lock_guard lock(accel_->mu);
  return accel_->phase == AcceleratorState::Phase::Ready;
}

std::optional<std::vector<AcceleratedHit>> SqliteFileIndex::accelerated_hits(
    std::string_view normalized, std::int64_t limit, const async::CancellationToken& cancel) const {
  auto [acc, g] = accel_->snapshot();
  if (!acc) return std::nullopt;
  return acc->search(split_tokens(normalized), limit, cancel);
}

std::size_t SqliteFileIndex::accelerator_bytes() const {
  auto [acc, g] = accel_->snapshot();
  return acc ? acc->memory_bytes() : 0;
}

asio::awaitable<std::expected<void, DomainError>> SqliteFileIndex::replace_all(domain::FilePaths paths) {
  auto job = [db = db_, paths = std::move(paths), accel = accel_]() mutable -> SqlResult<void> {
    return replace_all_on(db, std::move(paths), accel.get());
  };
  co_return co_await run_job(pool_, std::move(job));
}

asio::awaitable<std::expected<std::vector<RankedResult>, DomainError>> SqliteFileIndex::search(
    domain::SearchQuery query, std::size_t limit, async::CancellationToken cancel) {
  if (query.text.empty() || cancel.is_cancelled()) co_return std::vector<RankedResult>{};
  SearchPlan plan = build_plan(query.normalized);
  if (!plan.fts && plan.likes.empty()) co_return std::vector<RankedResult>{};
  const auto max = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  const auto bound = static_cast<std::int64_t>(limit > max ? max : limit);
  bool start_build = false;
  {
    std::lock_guard lock(accel_->mu);
    if (accel_->phase == AcceleratorState::Phase::Idle) {
      accel_->phase = AcceleratorState::Phase::Building;
      start_build = true;
    }
  }
  if (start_build) pool_->post([db = db_, accel = accel_] { build_into(db, *accel); });
  auto job = [db = db_, accel = accel_, tokens = split_tokens(query.normalized),
              plan = std::move(plan), bound,
              cancel]() -> SqlResult<std::vector<RankedResult>> {
    if (auto [acc, generation] = accel->snapshot(); acc) {
      auto hits = acc->search(tokens, bound, cancel);
      if (hits) {
        if (cancel.is_cancelled()) return std::vector<RankedResult>{};
        auto rows = db.with_read_cancellable(cancel, [&](Connection& reader) {
          return read_hits(reader, *hits, plan.fts.has_value(), *accel, generation);
        });
        if (cancel.is_cancelled()) return std::vector<RankedResult>{};
        if (!rows) return std::unexpected(std::move(rows.error()));
        if (*rows) return std::move(**rows);
      }
    }
    return db.with_read_cancellable(
        cancel, [&](Connection& reader) { return run_plan(reader, plan, bound); });
  };
  auto found = co_await run_job(pool_, std::move(job));
  // The next keystroke cancelled the token and dropped this wait: the job
  // runs on detached and nobody wants its answer, which is no failure. A
  // failed wait with the token untouched (the runtime shutting down) is one.
  if (!found && cancel.is_cancelled()) co_return std::vector<RankedResult>{};
  co_return found;
}

}  // namespace tarvell::persistence
