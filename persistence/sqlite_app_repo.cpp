/*
 * Stores and lists applications by running SQL jobs on a blocking pool. Each awaitable method
 * captures a copy of the Db and its arguments, and its job locks the writer or the reader and
 * calls the matching static function on it. Writes of a batch share one transaction and one cached
 * statement, so they all take effect or none do. SQL errors travel up as SqlResult values and
 * reach the awaiting caller as DomainError.
 */
#include "persistence/sqlite_app_repo.h"

#include "base/text.h"
#include "persistence/job.h"

namespace tarvell::persistence {

using domain::Application;
using domain::DomainError;

// Only a clash on `path` becomes an update, and it leaves the stored id alone; a new path with an
// id already in use still fails. IS NOT compares NULL as a value: a version going from NULL to
// '17.1' counts as changed, where <> would yield NULL and skip the update. If all four columns
// match, nothing is written and updated_at stays.
const char* const SqliteApplicationRepository::kUpsertSql =
    "INSERT INTO applications(id, path, display_name, bundle_id, icon_path, version)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "ON CONFLICT(path) DO UPDATE SET\n"
    "display_name = excluded.display_name,\n"
    "bundle_id    = excluded.bundle_id,\n"
    "icon_path    = excluded.icon_path,\n"
    "version      = excluded.version,\n"
    "updated_at   = strftime('%s','now')\n"
    "WHERE display_name IS NOT excluded.display_name\n"
    "OR bundle_id    IS NOT excluded.bundle_id\n"
    "OR icon_path    IS NOT excluded.icon_path\n"
    "OR version      IS NOT excluded.version";

namespace {

// Bytes that are not valid UTF-8 are replaced, so the stored text can differ from the path on
// disk.
std::string path_text(const std::filesystem::path& p) { return text::from_utf8_lossy(p.native()); }

SqlResult<void> upsert_one(Statement& stmt, const Application& app) {
  if (auto r = stmt.bind_int64(1, app.id.as_i64()); !r) return r;
  if (auto r = stmt.bind_text(2, path_text(app.path)); !r) return r;
  if (auto r = stmt.bind_text(3, app.display_name); !r) return r;
  if (auto r = stmt.bind_optional_text(4, app.bundle_id); !r) return r;
  // An absent icon stays NULL, while an empty path is stored as empty text.
  std::optional<std::string> icon;
  if (app.icon_path) icon = path_text(*app.icon_path);
  if (auto r = stmt.bind_optional_text(5, icon); !r) return r;
  if (auto r = stmt.bind_optional_text(6, app.version); !r) return r;
  auto r = stmt.run();
  // Runs after a failure too, as the statement must be reset before the next application can be
  // bound; `r` already holds the error.
  stmt.reset();
  return r;
}

}  // namespace

SqlResult<void> SqliteApplicationRepository::upsert_on(Connection& writer,
                                                       std::span<const Application> apps) {
  // Declared before the statement, so on an early return the statement is reset and back in the
  // cache before the guard sends ROLLBACK.
  auto tx = Transaction::begin(writer);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // An empty batch prepares nothing and commits an empty transaction, which succeeds.
  if (!apps.empty()) {
    auto stmt = writer.prepare_cached(kUpsertSql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (const Application& app : apps) {
      if (auto r = upsert_one(*stmt, app); !r) return r;  // the guard rolls back
    }
  }
  return tx->commit();
}

// A single DELETE is atomic by itself, so no Transaction is opened. An id that matches no row
// deletes nothing and still counts as success.
SqlResult<void> SqliteApplicationRepository::remove_on(Connection& writer, domain::AppId id) {
  auto stmt = writer.prepare("DELETE FROM applications WHERE id = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind_int64(1, id.as_i64()); !r) return r;
  return stmt->run();
}

// The id is not selected, because Application::create takes none and supplies it itself. Rows come
// in no promised order, and the first unreadable one fails the whole list rather than being
// skipped.
SqlResult<std::vector<Application>> SqliteApplicationRepository::all_on(Connection& reader) {
  auto stmt =
      reader.prepare("SELECT path, display_name, bundle_id, icon_path, version FROM applications");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<Application> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto path = stmt->text(0);
    if (!path) return std::unexpected(std::move(path.error()));
    auto name = stmt->text(1);
    if (!name) return std::unexpected(std::move(name.error()));
    auto bundle = stmt->optional_text(2);
    if (!bundle) return std::unexpected(std::move(bundle.error()));
    auto icon = stmt->optional_text(3);
    if (!icon) return std::unexpected(std::move(icon.error()));
    auto version = stmt->optional_text(4);
    if (!version) return std::unexpected(std::move(version.error()));
    std::optional<std::string> bundle_id = std::move(*bundle);
    // An empty stored bundle id is read as none. The icon path gets no such treatment: empty text
    // gives an empty path.
    if (bundle_id && bundle_id->empty()) bundle_id.reset();
    std::optional<std::filesystem::path> icon_path;
    // The first star unwraps the expected, the second the optional.
    if (*icon) icon_path = std::filesystem::path(std::move(**icon));
    out.push_back(Application::create(std::filesystem::path(std::move(*path)), std::move(*name),
                                      std::move(bundle_id), std::move(icon_path),
                                      std::move(*version)));
  }
  return out;
}

asio::awaitable<std::expected<void, DomainError>> SqliteApplicationRepository::upsert(
    Application app) {
  // The job owns the application, so the one-element span made from it stays valid while upsert_on
  // runs.
  auto job = [db = db_, app = std::move(app)]() -> SqlResult<void> {
    auto conn = db.writer()->lock();
    return upsert_on(*conn, std::span<const Application>(&app, 1));
  };
  co_return co_await run_job(pool_, std::move(job));
}

asio::awaitable<std::expected<void, DomainError>> SqliteApplicationRepository::upsert_all(
    std::vector<Application> apps) {
  auto job = [db = db_, apps = std::move(apps)]() -> SqlResult<void> {
    // The lock covers the whole batch, so other users of the writer wait until it is committed or
    // rolled back.
    auto conn = db.writer()->lock();
    return upsert_on(*conn, apps);
  };
  co_return co_await run_job(pool_, std::move(job));
}

asio::awaitable<std::expected<void, DomainError>> SqliteApplicationRepository::remove(
    domain::AppId id) {
  auto job = [db = db_, id]() -> SqlResult<void> {
    auto conn = db.writer()->lock();
    return remove_on(*conn, id);
  };
  co_return co_await run_job(pool_, std::move(job));
}

asio::awaitable<std::expected<std::vector<Application>, DomainError>>
SqliteApplicationRepository::all() {
  auto job = [db = db_]() -> SqlResult<std::vector<Application>> {
    // Uses the reader, so listing does not wait for a job that holds the writer's lock.
    auto conn = db.reader()->lock();
    return all_on(*conn);
  };
  co_return co_await run_job(pool_, std::move(job));
}

}  // namespace tarvell::persistence
