#include "persistence/sqlite_file_index.h"

#include "base/hash.h"
#include "base/text.h"
#include "persistence/job.h"

#include <cmath>
#include <limits>
#include <unordered_map>

namespace tarvell::persistence {

using domain::DomainError;
using domain::IndexedFile;
using domain::RankedResult;

namespace {

std::string path_text(const std::filesystem::path& p) { return text::from_utf8_lossy(p.native()); }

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

SearchPlan SqliteFileIndex::build_plan(std::string_view normalized) {
  // A U+0000 inside a phrase makes FTS5 fail with "unterminated string"; it
  // can never match a stored path either, so it is dropped first.
  std::string cleaned(normalized);
  std::erase(cleaned, '\0');
  SearchPlan plan;
  std::string fts;
  std::size_t kept = 0;
  for (std::string_view token : text::split_white_space(cleaned)) {
    if (token.empty()) continue;
    if (kept++ == kMaxTokens) break;
    if (text::count_chars(token) <= 2) {
      plan.likes.push_back(like_pattern(token));
    } else {
      if (!fts.empty()) fts += " AND ";
      fts += phrase(token);
    }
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
  explicit PathTable(const std::vector<std::string>& paths) : paths_(paths) {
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
          first_[i] = i;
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
  const std::vector<std::string>& paths_;
  std::vector<std::uint32_t> slots_;
  std::vector<std::size_t> first_;
  std::size_t mask_ = 0;
};

}  // namespace

SqlResult<FileDiff> SqliteFileIndex::diff(Connection& conn,
                                          const std::vector<std::string>& new_paths) {
  if (new_paths.size() >= 0xFFFFFFFFu) return std::unexpected(make_error(SQLITE_TOOBIG, ""));
  auto stmt = conn.prepare("SELECT rowid, path FROM files_fts ORDER BY rowid");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  const PathTable wanted(new_paths);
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
    out.inserts.push_back(i);
  }
  return out;
}

SqlResult<void> SqliteFileIndex::replace_all_on(const Db& db, const std::vector<IndexedFile>& files) {
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const IndexedFile& f : files) paths.push_back(path_text(f.path));
  {
    auto reader = db.reader()->lock();
    auto first = diff(*reader, paths);
    if (!first) return std::unexpected(std::move(first.error()));
    if (first->deletes.empty() && first->inserts.empty()) return {};
  }  // the reader is released before the writer is taken
  auto writer = db.writer()->lock();
  auto tx = Transaction::begin(*writer);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Act on the writer's own view, inside its transaction.
  auto changes = diff(*writer, paths);
  if (!changes) return std::unexpected(std::move(changes.error()));
  {
    auto del = writer->prepare("DELETE FROM files_fts WHERE rowid = ?1");
    if (!del) return std::unexpected(std::move(del.error()));
    for (std::int64_t rowid : changes->deletes) {
      if (auto r = del->bind_int64(1, rowid); !r) return r;
      if (auto r = del->run(); !r) return r;
      del->reset();
    }
  }
  {
    auto ins = writer->prepare("INSERT INTO files_fts(name, path) VALUES (?1, ?2)");
    if (!ins) return std::unexpected(std::move(ins.error()));
    for (std::size_t i : changes->inserts) {
      if (auto r = ins->bind_text(1, files[i].name); !r) return r;
      if (auto r = ins->bind_text(2, paths[i]); !r) return r;
      if (auto r = ins->run(); !r) return r;
      ins->reset();
    }
  }
  return tx->commit();
}

asio::awaitable<std::expected<void, DomainError>> SqliteFileIndex::replace_all(
    std::vector<IndexedFile> files) {
  auto job = [db = db_, files = std::move(files)]() -> SqlResult<void> {
    return replace_all_on(db, files);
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
  auto job = [db = db_, plan = std::move(plan), bound,
       cancel = std::move(cancel)]() -> SqlResult<std::vector<RankedResult>> {
        return db.with_read_cancellable(
            cancel, [&](Connection& reader) { return run_plan(reader, plan, bound); });
      };
  co_return co_await run_job(pool_, std::move(job));
}

}  // namespace tarvell::persistence
