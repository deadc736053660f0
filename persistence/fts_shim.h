#pragma once
// Our FTS5 "trigram" tokenizer for SQLite builds older than 3.45, whose
// built-in trigram tokenizer lacks the remove_diacritics option that the
// files_fts schema uses. Registered per connection, it shadows the built-in
// one on that connection only; it accepts the 3.45 options, hands the plain
// cases to the built-in tokenizer and folds case and diacritics itself the
// way 3.45 does.
#include "persistence/sqlite.h"

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvell::persistence {

// Whether the linked library (not the header) needs the shim.
bool fts_shim_needed();

// Registers the shim on `db` when fts_shim_needed(); otherwise does nothing.
// Must run before any statement touches a trigram table.
SqlResult<void> register_fts_shim(sqlite3* db);

// Registers it regardless of the library version (tests).
SqlResult<void> register_fts_shim_always(sqlite3* db);

// Loads the fold table from the library behind `db` when no shim has done so
// yet (a 3.45+ build registers none, but the file search still folds).
SqlResult<void> load_fold_table(sqlite3* db);

namespace fts_detail {

// SQLite's unicode fold with diacritic removal (mode 2): lower case and
// Latin base letters; combining marks that fold away give 0. Valid once the
// fold table is loaded: by load_fold_table, or when a connection with the
// shim first opens a folding trigram table (the table is read from the
// linked library's unicode61 tokenizer).
std::uint32_t fold(std::uint32_t c);

struct Trigram {
  std::string text;
  int start;
  int end;
  bool operator==(const Trigram&) const = default;
};
// `text` as the tokenizer sees it with folding on: every code point read the
// way SQLite reads it, folded, and dropped when it folds to 0.
std::string fold_text(std::string_view text);

// The folding trigram loop on its own, for tests.
std::vector<Trigram> tokenize_folded(std::string_view text);
// The same without the plain-ASCII shortcut (tests hold the two equal).
std::vector<Trigram> tokenize_folded_general(std::string_view text);

}  // namespace fts_detail

}  // namespace tarvell::persistence
