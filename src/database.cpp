/*
 * Opens the state database and always tries to hand back something usable. open_state_db tries the
 * file first; on failure classify decides between leaving the file alone and moving it aside with
 * move_aside before a second open. Each path that yields no file-backed database ends in
 * in_memory(), whose error is the only one the caller sees. The renames here never replace an
 * existing file.
 */
#include "src/database.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/log.h"

namespace tarvell::shell::database {

namespace {
constexpr const char* kTarget = "tarvell::startup";

// lstat does not follow links, so a dangling link counts as present. A failed lstat, for whatever
// reason, counts as absent.
bool exists_here(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A plain rename would silently replace a copy made in the same second.
std::expected<void, std::string> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The kernel checks and renames in one step, so no file can appear in between; an existing
  // target gives EEXIST.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return std::unexpected(std::string(std::strerror(errno)));
}

// Appends to the text of the path, since operator/ would start a new component.
std::filesystem::path with_suffix(const std::filesystem::path& p, std::string_view suffix) {
  return std::filesystem::path(p.string() + std::string(suffix));
}

std::expected<persistence::Db, std::string> in_memory() {
  auto mem = persistence::Db::open_in_memory();
  if (!mem) return std::unexpected(fmt::format("{}", mem.error()));
  return std::move(*mem);
}

}  // namespace

OpenFailure classify(const persistence::SqliteError& error) {
  // Extended codes keep the primary one in the low byte: SQLITE_IOERR_SHORT_READ is 522, and 522 &
  // 0xff is 10, SQLITE_IOERR.
  switch (error.primary & 0xff) {
    case SQLITE_PERM:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
      return OpenFailure::Passing;
    default:
      return OpenFailure::Damage;
  }
}

std::uint64_t corrupt_seconds(std::chrono::system_clock::time_point now) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Cast unchecked, a negative count would wrap to a huge number.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::expected<void, std::string> move_aside(const std::filesystem::path& db, std::uint64_t seconds) {
  const std::string tag = fmt::format(".corrupt-{}", seconds);
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moved;
  // The database goes first, so when it cannot move there is nothing to undo.
  for (std::string_view suffix : {"", "-wal", "-shm"}) {
    const auto from = with_suffix(db, suffix);
    if (!exists_here(from)) continue;
    // The tag follows the suffix: tarvell.db-wal becomes tarvell.db-wal.corrupt-42.
    const auto to = with_suffix(from, tag);
    if (auto r = rename_no_replace(from, to); !r) {
      log::warn(kTarget, "could not move corrupt db file aside", {{"error", r.error()}, {"path", from.string()}});
      // A fresh database beside an old log, or a damaged one without its
      // log, loses data: put back what already moved.
      for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        // A failed way back is only logged; the caller still gets the error of the first rename.
        if (auto back = rename_no_replace(it->second, it->first); !back)
          log::warn(kTarget, "could not move db file back", {{"error", back.error()}, {"path", it->second.string()}});
      }
      return std::unexpected(r.error());
    }
    moved.emplace_back(from, to);
  }
  return {};
}

std::expected<persistence::Db, std::string> open_state_db(const std::filesystem::path& db, const Clock& now) {
  auto first = persistence::Db::open(db);
  if (first) return std::move(*first);
  const std::string error = fmt::format("{}", first.error());
  if (classify(first.error()) == OpenFailure::Passing) {
    log::error(kTarget, "tarvell.db cannot be opened right now — leaving it alone and running without saved state",
               {{"error", error}, {"path", db.string()}});
    return in_memory();
  }
  // The clock is read once, so the log line and the file names carry the same number.
  const std::uint64_t seconds = corrupt_seconds(now());
  log::error(kTarget, fmt::format("could not open tarvell.db — renaming it to *.corrupt-{} and starting fresh", seconds),
             {{"error", error}, {"path", db.string()}});
  constexpr const char* kNoFresh = "a fresh tarvell.db could not be created — running without saved state";
  if (auto moved = move_aside(db, seconds); !moved) {
    log::error(kTarget, kNoFresh, {{"error", moved.error()}, {"path", db.string()}});
    return in_memory();
  }
  // The old files are out of the way now, so this open creates a new database.
  auto second = persistence::Db::open(db);
  if (second) return std::move(*second);
  log::error(kTarget, kNoFresh, {{"error", fmt::format("{}", second.error())}, {"path", db.string()}});
  return in_memory();
}

}  // namespace tarvell::shell::database
