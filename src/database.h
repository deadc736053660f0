#pragma once
// Opening tarvell.db at start-up without ever losing it: a failure that
// looks passing leaves the file alone and runs in memory; damage moves the
// database and its two companions aside together and starts fresh. The
// three files move as one: either all that exist get the same
// ".corrupt-<seconds>" name, or none moves.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "persistence/pool.h"

namespace tarvell::shell::database {

enum class OpenFailure { Passing, Damage };

// By the primary result code (low 8 bits); an error without a code is damage.
OpenFailure classify(const persistence::SqliteError& error);

// Whole seconds since the epoch; 0 for a time before it.
std::uint64_t corrupt_seconds(std::chrono::system_clock::time_point now);

// Moves tarvell.db, then -wal, then -shm (those that exist) to
// "<name>.corrupt-<seconds>", never over an existing file. When the
// database cannot be moved, nothing is; when a companion cannot be moved,
// what was moved goes back. The error is the failed rename's.
std::expected<void, std::string> move_aside(const std::filesystem::path& db, std::uint64_t seconds);

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The Db handle, file-backed or in memory; the error only when not even an
// in-memory database opens.
std::expected<persistence::Db, std::string> open_state_db(const std::filesystem::path& db, const Clock& now);

}  // namespace tarvell::shell::database
