#pragma once
// The schema of tarvell.db and the migrations that bring a connection to it.
#include "persistence/sqlite.h"

#include <cstdint>
#include <span>

namespace tarvell::persistence::migrations {

struct Migration {
  std::int64_t version;
  const char* batch;
};

// The fixed, ordered list: versions 1 to 7.
std::span<const Migration> all();

inline constexpr std::int64_t kLatestVersion = 7;

// Sets the connection pragmas, then applies every migration above the stored
// version, each in its own transaction. Returns the first SQLite error; a
// failing migration is rolled back alone.
SqlResult<void> run(Connection& conn);

// The largest recorded version (0 when none).
SqlResult<std::int64_t> current_version(Connection& conn);

}  // namespace tarvell::persistence::migrations
