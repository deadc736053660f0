#pragma once
// A TOML editor that keeps the user's layout: comments, blank lines, key
// order, quoting and spacing of everything an edit does not touch come back
// byte for byte. Values are read through toml++; edits splice the text.
//
// Every edit re-reads its own output and compares it with the old document
// with just that change applied; an edit that would not read back as
// intended is refused and the document stays as it was.
#include <toml++/toml.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvell::toml_edit {

// A fresh value to write. Arrays may mix kinds.
struct Value {
  using Array = std::vector<Value>;
  std::variant<bool, std::int64_t, double, std::string, Array> v;

  Value(bool b) : v(b) {}
  Value(std::int64_t i) : v(i) {}
  Value(int i) : v(std::int64_t{i}) {}
  Value(double d) : v(d) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(Array a) : v(std::move(a)) {}
  static Value strings(const std::vector<std::string>& items);
};

// How an entry of a table is held in the text.
enum class EntryKind {
  Missing,
  Value,          // key = value (an inline table is a Value too; see is_inline_table)
  Table,          // a [header] of its own
  DottedTable,    // defined through dotted keys (a.b = 1)
  ImplicitTable,  // exists only as the parent of [deeper.headers]
  ArrayOfTables,  // [[header]]
};

struct ParseError {
  std::string message;  // the parser's message with line and column
};

// Parses a whole TOML text for reading; the error names the place as
// "{message} at line L, column C", as the configuration readers report it.
std::expected<toml::table, std::string> read_table(std::string_view text);

class Document {
 public:
  Document();  // empty
  static std::expected<Document, ParseError> parse(std::string text);

  const std::string& text() const { return text_; }
  const toml::table& table() const { return table_; }

  EntryKind kind(const std::vector<std::string>& path) const;
  // The direct entries of a standard or inline table, in document order.
  // Nothing when the path is not a table.
  std::vector<std::pair<std::string, const toml::node*>> entries(const std::vector<std::string>& table_path) const;

  // Sets `key` of the table at `table_path` to `value`. Tables on the way
  // are created when missing, and anything that is not a table on the way
  // (a value, an array of tables) is replaced by a new table. A value entry
  // keeps its place; a table held at `key` is dropped; a new entry goes after
  // the table's last entry; a new table goes after the existing content.
  std::expected<void, std::string> set(const std::vector<std::string>& table_path, std::string_view key,
                                       const Value& value);
  // Removes `key` of the table at `table_path` (whatever it holds). False
  // when there was nothing to remove.
  std::expected<bool, std::string> remove(const std::vector<std::string>& table_path, std::string_view key);

  // Helpers, public for the writers of fresh files.
  static std::string render_key(std::string_view key);
  static std::string render_value(const Value& value);

  // One header or key/value line of the text. Offsets are byte offsets.
  struct Item {
    enum class Kind { Header, ArrayHeader, KeyValue } kind;
    std::vector<std::string> path;  // headers: the table path; key/values: section path + key path
    std::size_t section_depth = 0;  // key/values: length of the owning header's path
    int section = -1;               // key/values: index of the owning header item, -1 for the root
    std::size_t line_begin = 0;
    std::size_t value_begin = 0;    // key/values only
    std::size_t value_end = 0;      // key/values only
    std::size_t line_end = 0;       // after the trailing comment and newline
  };

  // Inline tables held by a key (not those inside arrays) and their entries,
  // so that an edit inside one splices that entry alone.
  struct InlineTable {
    std::vector<std::string> path;
    std::size_t open = 0;   // the '{'
    std::size_t close = 0;  // the '}'
  };
  struct InlineEntry {
    std::vector<std::string> path;  // the full path of the entry
    std::size_t table = 0;          // index into the inline tables
    std::size_t begin = 0;          // where its key starts
    std::size_t value_begin = 0;
    std::size_t value_end = 0;
  };

 private:
  std::string text_;
  toml::table table_;
  std::vector<Item> items_;
  std::vector<InlineTable> inline_tables_;
  std::vector<InlineEntry> inline_entries_;
  std::string newline_ = "\n";

  std::expected<void, std::string> set_inline(const std::vector<std::string>& entry, std::string_view key,
                                              const Value& value, const toml::table& expected, bool& done);
  std::expected<void, std::string> remove_inline(const std::vector<std::string>& entry,
                                                 const toml::table& expected, bool& done);

  std::expected<void, std::string> reparse();
  std::expected<void, std::string> commit(std::string new_text, const toml::table& expected);
};

}  // namespace tarvell::toml_edit
