/*
 * Edits TOML text in place, so that comments and layout outside the edited spots survive. Parsing
 * runs toml++ first and then a Scanner, which records the byte ranges of headers, key lines and
 * inline-table entries. set and remove work out the table they expect, try the narrowest inline
 * edit first, and otherwise splice whole values, lines or sections. Every edit goes through
 * commit, which parses the new text and compares it with the expected table before replacing the
 * document. Recorded offsets fit just the text they were scanned from, so they are rebuilt with
 * each committed edit.
 */
#include "base/toml_edit.h"

#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>

namespace tarvell::toml_edit {

namespace {

using Path = std::vector<std::string>;
using Item = Document::Item;

// A path counts as its own prefix, and the empty path is a prefix of every path.
bool starts_with(const Path& p, const Path& prefix) {
  return p.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), p.begin());
}

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}


// A scanner over text that toml++ has already accepted, so it only has to
// find where things are, not to validate them.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Tables are recorded when their brace opens, entries once their value has been read. For `a = {
  // b = { c = 1 } }` the tables come as a, a.b and the entries as a.b.c, a.b. An entry refers to
  // its table by index.
  std::vector<Document::InlineTable> inline_tables;
  std::vector<Document::InlineEntry> inline_entries;

  // Returns one item per header or key line, in text order. Comments and blank lines get none, so
  // they lie in the gaps between items.
  std::vector<Item> scan() {
    std::vector<Item> items;
    Path section;
    // -1 marks the root, before the first header; otherwise this is the index of the current
    // header in `items`.
    int section_index = -1;
    // toml++ accepts a byte-order mark; it belongs to no item.
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") p_ = 3;
    while (true) {
      // Taken before the blanks are skipped, so removing an item also removes its indentation.
      std::size_t line_begin = p_;
      skip_blank();
      if (p_ >= s_.size()) break;
      char c = s_[p_];
      if (c == '\n' || c == '\r') {
        skip_newline();
        continue;
      }
      if (c == '#') {
        skip_to_eol();
        skip_newline();
        continue;
      }
      Item it{};
      it.line_begin = line_begin;
      if (c == '[') {
        bool array = p_ + 1 < s_.size() && s_[p_ + 1] == '[';
        p_ += array ? 2 : 1;
        it.kind = array ? Item::Kind::ArrayHeader : Item::Kind::Header;
        it.path = key_path();
        skip_blank();
        p_ += array ? 2 : 1;  // the closing bracket(s)
        finish_line(it);
        section = it.path;
        // The header has not been pushed yet, so the current size is the index it is about to get.
        section_index = static_cast<int>(items.size());
      } else {
        it.kind = Item::Kind::KeyValue;
        it.path = section;
        // Separates the part of the path given by the header from the part written on the line:
        // under `[a.b]`, the line `c.d = 1` gets path a.b.c.d with depth 2.
        it.section_depth = section.size();
        it.section = section_index;
        for (auto& k : key_path()) it.path.push_back(std::move(k));
        skip_blank();
        ++p_;  // '='
        skip_blank();
        it.value_begin = p_;
        value(&it.path);
        it.value_end = p_;
        finish_line(it);
      }
      items.push_back(std::move(it));
    }
    return items;
  }

 private:
  std::string_view s_;
  std::size_t p_ = 0;

  bool at(char c) const { return p_ < s_.size() && s_[p_] == c; }
  // p_ may equal the text size here, which gives an empty view, but must not exceed it, because
  // substr throws then.
  bool at(std::string_view t) const { return s_.substr(p_, t.size()) == t; }
  void skip_blank() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t')) ++p_;
  }
  void skip_to_eol() {
    while (p_ < s_.size() && s_[p_] != '\n') ++p_;
    // Stops before the '\r' of a "\r\n" pair, so that skip_newline takes both characters together.
    if (p_ > 0 && p_ <= s_.size() && s_[p_ - 1] == '\r') --p_;
  }
  void skip_newline() {
    if (at('\r')) ++p_;
    if (at('\n')) ++p_;
  }
  // White space, newlines and comments, as allowed inside arrays.
  void skip_ws_comments() {
    while (p_ < s_.size()) {
      char c = s_[p_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++p_;
      } else if (c == '#') {
        while (p_ < s_.size() && s_[p_] != '\n') ++p_;
      } else {
        break;
      }
    }
  }
  // Ends the item just past its newline, with any trailing comment included. Cutting from
  // line_begin to line_end therefore leaves no empty line behind; on a last line without a
  // newline, line_end is the text size.
  void finish_line(Item& it) {
    skip_blank();
    if (at('#')) skip_to_eol();
    while (at('\r') && !(p_ + 1 < s_.size() && s_[p_ + 1] == '\n')) ++p_;
    skip_newline();
    it.line_end = p_;
  }

  // Reads a dotted key into its decoded parts, with blanks allowed around the dots: `a . "b.c"`
  // gives the two parts a and b.c.
  Path key_path() {
    Path path;
    while (true) {
      skip_blank();
      path.push_back(key());
      skip_blank();
      if (at('.')) {
        ++p_;
        continue;
      }
      return path;
    }
  }

  std::string key() {
    // Quoted keys are decoded rather than copied, so `"a"` and `a` compare equal as path parts.
    if (at('"')) return basic_string();
    if (at('\'')) return literal_string();
    std::size_t b = p_;
    while (p_ < s_.size() && is_bare_key_char(s_[p_])) ++p_;
    return std::string(s_.substr(b, p_ - b));
  }

  // Starts on the opening quote and ends just past the closing one. Keys use the decoded text,
  // while value() calls this just to move p_.
  std::string basic_string() {
    ++p_;
    std::string out;
    while (p_ < s_.size() && s_[p_] != '"') {
      char c = s_[p_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      // The character after a backslash is taken here, so an escaped quote does not end the
      // string.
      char e = s_[p_++];
      switch (e) {
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case 'e': out += '\x1b'; break;
        case 'u':
        case 'U': {
          std::size_t n = e == 'u' ? 4 : 8;
          char32_t cp = static_cast<char32_t>(std::stoul(std::string(s_.substr(p_, n)), nullptr, 16));
          p_ += n;
          text::append_utf8(out, cp);
          break;
        }
        default: out += e; break;
      }
    }
    ++p_;
    return out;
  }

  std::string literal_string() {
    ++p_;
    std::size_t b = p_;
    while (p_ < s_.size() && s_[p_] != '\'') ++p_;
    std::string out(s_.substr(b, p_ - b));
    ++p_;
    return out;
  }

  // Moves past a triple-quoted string. With `escapes`, a backslash and the character after it are
  // skipped as a pair, so an escaped quote cannot start the closing delimiter. For a string ending
  // in five quotes, the first three match and the loop then takes the other two.
  void multiline(std::string_view quote, bool escapes) {
    p_ += 3;
    while (p_ < s_.size()) {
      if (escapes && s_[p_] == '\\') {
        p_ += 2;
        continue;
      }
      if (at(quote)) {
        p_ += 3;
        // Up to two quotes right before the closing delimiter belong to the content.
        for (int i = 0; i < 2 && at(quote[0]); ++i) ++p_;
        return;
      }
      ++p_;
    }
  }

  // `here` is the path of the value when a key holds it (not an array).
  void value(const Path* here = nullptr) {
    // The triple quotes must be tested before the single ones; otherwise the first two quotes
    // would be read as an empty string.
    if (at("\"\"\"")) return multiline("\"\"\"", true);
    if (at("'''")) return multiline("'''", false);
    if (at('"')) {
      basic_string();
      return;
    }
    if (at('\'')) {
      literal_string();
      return;
    }
    if (at('[')) {
      ++p_;
      while (true) {
        skip_ws_comments();
        if (p_ >= s_.size() || at(']')) break;
        // Elements are scanned without a path, so inline tables inside arrays are not recorded and
        // cannot be edited entry by entry.
        value();
        skip_ws_comments();
        // After a trailing comma the loop comes round and stops at the closing bracket.
        if (at(',')) ++p_;
      }
      ++p_;
      return;
    }
    if (at('{')) {
      // Kept as an index because nested tables are appended to the same vector during the loop,
      // which may move its elements.
      std::size_t table = inline_tables.size();
      // The closing position is 0 for now and is filled in once the matching brace is reached.
      if (here) inline_tables.push_back({*here, p_, 0});
      ++p_;
      while (true) {
        skip_ws_comments();
        if (p_ >= s_.size() || at('}')) break;
        std::size_t begin = p_;
        Path key = key_path();
        skip_blank();
        ++p_;  // '='
        skip_blank();
        std::size_t value_begin = p_;
        if (here) {
          Path child = *here;
          child.insert(child.end(), key.begin(), key.end());
          // The full path goes down with the value, so a nested inline table records its own
          // entries under the right prefix.
          value(&child);
          inline_entries.push_back({std::move(child), table, begin, value_begin, p_});
        } else {
          value();
        }
        skip_ws_comments();
        if (at(',')) ++p_;
      }
      if (here) inline_tables[table].close = p_;
      ++p_;
      return;
    }
    // Numbers, booleans and date-times: up to a delimiter, without trailing blanks.
    std::size_t b = p_;
    while (p_ < s_.size() && std::string_view(",]}#\r\n").find(s_[p_]) == std::string_view::npos) ++p_;
    while (p_ > b && (s_[p_ - 1] == ' ' || s_[p_ - 1] == '\t')) --p_;
  }
};

std::unique_ptr<toml::node> to_node(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::unique_ptr<toml::node> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Value::Array>) {
          auto arr = std::make_unique<toml::array>();
          for (const auto& e : x) {
            // Elements are appended by their concrete type. Value holds a bool, integer, double,
            // string or array, so what is left after the four tests is an array.
            auto n = to_node(e);
            if (auto* b = n->as_boolean()) arr->push_back(b->get());
            else if (auto* i = n->as_integer()) arr->push_back(i->get());
            else if (auto* f = n->as_floating_point()) arr->push_back(f->get());
            else if (auto* s = n->as_string()) arr->push_back(s->get());
            else arr->push_back(std::move(*n->as_array()));
          }
          return arr;
        } else {
          return std::make_unique<toml::value<T>>(x);
        }
      },
      v.v);
}

// Adds the key or replaces what it held, whatever type that was. set uses it to build the expected
// result, not to change the text.
void assign(toml::table& t, std::string_view key, const Value& v) {
  auto n = to_node(v);
  if (auto* b = n->as_boolean()) t.insert_or_assign(key, b->get());
  else if (auto* i = n->as_integer()) t.insert_or_assign(key, i->get());
  else if (auto* f = n->as_floating_point()) t.insert_or_assign(key, f->get());
  else if (auto* s = n->as_string()) t.insert_or_assign(key, s->get());
  else t.insert_or_assign(key, std::move(*n->as_array()));
}

// Equality that counts NaN equal to NaN, so documents holding nan compare.
bool same(const toml::node& a, const toml::node& b) {
  // With the types known to be equal, the casts of `b` below cannot give null. It also keeps the
  // integer 1 and the float 1.0 apart.
  if (a.type() != b.type()) return false;
  if (auto* ta = a.as_table()) {
    auto* tb = b.as_table();
    // Equal sizes plus every key of `a` found in `b` mean the same set of keys; their order plays
    // no part.
    if (ta->size() != tb->size()) return false;
    for (auto&& [k, v] : *ta) {
      auto* o = tb->get(k.str());
      if (!o || !same(v, *o)) return false;
    }
    return true;
  }
  if (auto* aa = a.as_array()) {
    auto* ab = b.as_array();
    if (aa->size() != ab->size()) return false;
    for (std::size_t i = 0; i < aa->size(); ++i)
      if (!same(*aa->get(i), *ab->get(i))) return false;
    return true;
  }
  if (auto* fa = a.as_floating_point()) {
    double x = fa->get(), y = b.as_floating_point()->get();
    return (std::isnan(x) && std::isnan(y)) || x == y;
  }
  if (auto* x = a.as_string()) return x->get() == b.as_string()->get();
  if (auto* x = a.as_integer()) return x->get() == b.as_integer()->get();
  if (auto* x = a.as_boolean()) return x->get() == b.as_boolean()->get();
  if (auto* x = a.as_date()) return x->get() == b.as_date()->get();
  if (auto* x = a.as_time()) return x->get() == b.as_time()->get();
  if (auto* x = a.as_date_time()) return x->get() == b.as_date_time()->get();
  return false;
}

// The table at `path` inside `root`, made a table where needed.
toml::table& make_table(toml::table& root, const Path& path) {
  toml::table* t = &root;
  for (const auto& k : path) {
    toml::node* n = t->get(k);
    // Something other than a table on the way is overwritten, arrays of tables included. set drops
    // the matching text in the same cases, so that the two agree.
    if (!n || !n->is_table()) {
      t->insert_or_assign(k, toml::table{});
      n = t->get(k);
    }
    t = n->as_table();
  }
  return *t;
}

}  // namespace

Value Value::strings(const std::vector<std::string>& items) {
  Array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  return Value(std::move(a));
}

std::expected<toml::table, std::string> read_table(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    return std::unexpected(fmt::format("{} at line {}, column {}", e.description(), b.line, b.column));
  }
}

Document::Document() = default;

std::expected<Document, ParseError> Document::parse(std::string text) {
  Document d;
  d.text_ = std::move(text);
  try {
    // Must succeed before the scan, because Scanner relies on the text being well formed.
    d.table_ = toml::parse(d.text_);
  } catch (const toml::parse_error& e) {
    return std::unexpected(ParseError{fmt::format("{} at line {} column {}", e.description(),
                                                  e.source().begin.line, e.source().begin.column)});
  }
  // Scanner keeps a view of d.text_, so that string must not change or move until the scan is
  // over.
  Scanner scanner(d.text_);
  d.items_ = scanner.scan();
  d.inline_tables_ = std::move(scanner.inline_tables);
  d.inline_entries_ = std::move(scanner.inline_entries);
  // One "\r\n" anywhere makes inserted lines use it; the lines already there keep their own
  // endings.
  if (d.text_.find("\r\n") != std::string::npos) d.newline_ = "\r\n";
  return d;
}

std::expected<void, std::string> Document::reparse() {
  auto d = parse(text_);
  if (!d) return std::unexpected(d.error().message);
  *this = std::move(*d);
  return {};
}

// Checks the new text fully before taking it over, so on either error the document stays as it
// was. On success the whole object is replaced, and references into items_ or table_ from before
// the call no longer hold.
std::expected<void, std::string> Document::commit(std::string new_text, const toml::table& expected) {
  auto d = parse(new_text);
  if (!d) return std::unexpected("edit produced a document that does not parse: " + d.error().message);
  if (!same(d->table_, expected)) return std::unexpected(std::string("edit did not read back as intended"));
  *this = std::move(*d);
  return {};
}

// Answers from the scanned items, not from table_. A key line or header with exactly this path
// decides at once; otherwise a dotted key line outranks a deeper header. Keys inside inline tables
// have no items, so they come out as Missing.
EntryKind Document::kind(const Path& path) const {
  if (path.empty()) return EntryKind::Table;
  bool implicit = false, dotted = false;
  for (const auto& it : items_) {
    if (it.kind == Item::Kind::KeyValue) {
      if (it.path == path) return EntryKind::Value;
      // The path must reach into the part written on the line. With `b.c = 1` under `[a]`, a.b has
      // size 2 against depth 1 and is a dotted table, while a itself is settled by its header.
      if (starts_with(it.path, path) && path.size() > it.section_depth) dotted = true;
    } else {
      if (it.path == path) return it.kind == Item::Kind::Header ? EntryKind::Table : EntryKind::ArrayOfTables;
      if (starts_with(it.path, path)) implicit = true;
    }
  }
  if (dotted) return EntryKind::DottedTable;
  if (implicit) return EntryKind::ImplicitTable;
  return EntryKind::Missing;
}

// Gives an empty list when the path is missing or leads to something other than a table. The node
// pointers point into table_, so a successful edit invalidates them.
std::vector<std::pair<std::string, const toml::node*>> Document::entries(const Path& table_path) const {
  std::vector<std::pair<std::string, const toml::node*>> out;
  const toml::node* node = &table_;
  for (const auto& k : table_path) {
    const auto* t = node->as_table();
    node = t ? t->get(k) : nullptr;
    if (!node) return out;
  }
  const auto* t = node->as_table();
  if (!t) return out;
  // Document order: the first item that mentions each direct child.
  std::vector<std::string> seen;
  auto note = [&](const Path& p) {
    if (p.size() <= table_path.size() || !starts_with(p, table_path)) return;
    // The part right after the table's own path names the direct child, however deep the item
    // goes.
    const std::string& k = p[table_path.size()];
    if (std::find(seen.begin(), seen.end(), k) == seen.end()) seen.push_back(k);
  };
  for (const auto& it : items_) note(it.path);
  // Entries inside inline tables have no items of their own; keep toml++'s order for those.
  for (auto&& [k, v] : *t)
    if (std::find(seen.begin(), seen.end(), k.str()) == seen.end()) seen.emplace_back(k.str());
  for (const auto& k : seen)
    if (const auto* n = t->get(k)) out.emplace_back(k, n);
  return out;
}

std::string Document::render_key(std::string_view key) {
  // The empty key must be quoted, as a bare key needs at least one character.
  if (!key.empty() && std::all_of(key.begin(), key.end(), is_bare_key_char)) return std::string(key);
  std::string out = "\"";
  for (unsigned char c : key) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Document::render_value(const Value& value) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return fmt::format("{}", x);
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isnan(x)) return "nan";
          if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
          std::string s = fmt::format("{}", x);
          // Without a point or exponent the number would read back as an integer, and commit would
          // reject the edit: 3 is written as 3.0. nan and inf have returned earlier and get no
          // suffix.
          if (s.find_first_of(".eE") == std::string::npos) s += ".0";
          return s;
        } else if constexpr (std::is_same_v<T, std::string>) {
          std::string k = render_key(x);
          // render_key leaves bare words unquoted, but a string value needs its quotes: abc gets
          // them here, while `a b` already has them.
          return k.front() == '"' ? k : "\"" + k + "\"";
        } else {
          std::string out = "[";
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out += ", ";
            out += render_value(x[i]);
          }
          return out + "]";
        }
      },
      value.v);
}

namespace {

// The reverse of Scanner::key_path: a part that contains a dot is quoted, so it stays one part
// when read back.
std::string render_path(const Path& p) {
  std::string out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (i) out += '.';
    out += Document::render_key(p[i]);
  }
  return out;
}

// An existing value in its plain one-line form (used when an inline table
// has to be rewritten as a whole).
std::string render_node(const toml::node& n) {
  if (auto* t = n.as_table()) {
    if (t->empty()) return "{}";
    std::string out = "{ ";
    bool first = true;
    // Built from the parsed nodes, so comments and spacing inside the old braces are not carried
    // over.
    for (auto&& [k, v] : *t) {
      if (!first) out += ", ";
      first = false;
      out += Document::render_key(k.str()) + " = " + render_node(v);
    }
    return out + " }";
  }
  if (auto* a = n.as_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i) out += ", ";
      out += render_node(*a->get(i));
    }
    return out + "]";
  }
  if (auto* s = n.as_string()) return Document::render_value(Value(s->get()));
  if (auto* i = n.as_integer()) return Document::render_value(Value(i->get()));
  if (auto* f = n.as_floating_point()) return Document::render_value(Value(f->get()));
  if (auto* b = n.as_boolean()) return b->get() ? "true" : "false";
  std::ostringstream os;
  if (auto* d = n.as_date()) os << *d;
  else if (auto* tm = n.as_time()) os << *tm;
  else if (auto* dt = n.as_date_time()) os << *dt;
  return os.str();
}

// A half-open byte range of the original text and its replacement; equal ends make a pure
// insertion.
struct Splice {
  std::size_t begin, end;
  std::string with;
};

// Offsets refer to the text before any change, so callers need not shift them. With "abcdef",
// replacing 1..3 by "X" and removing 2..5 gives "aXf": the second range starts before p = 3, so it
// just moves p to 5.
std::string splice(const std::string& text, std::vector<Splice> splices) {
  std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.begin < b.begin; });
  std::string out;
  std::size_t p = 0;
  for (const auto& s : splices) {
    if (s.begin < p) {  // overlapping removals merge
      if (s.end > p) p = s.end;
      out += s.with;
      continue;
    }
    out.append(text, p, s.begin - p);
    out += s.with;
    p = s.end;
  }
  out.append(text, p, std::string::npos);
  return out;
}

}  // namespace

// Tries, in order: one entry of an inline table, an inline table rewritten whole, the value of an
// existing line, a new line in an existing table, and a new table at the end. The first route that
// fits commits and returns.
std::expected<void, std::string> Document::set(const Path& table_path, std::string_view key, const Value& value) {
  Path entry = table_path;
  entry.emplace_back(key);

  // The wanted result is worked out on a copy of the parsed table, apart from the text edits, so
  // commit can check one against the other.
  toml::table expected = table_;
  assign(make_table(expected, table_path), key, value);

  bool done = false;
  auto spliced = set_inline(entry, key, value, expected, done);
  // `done` false means that no inline entry or table matched and nothing was changed, so the
  // search goes on.
  if (done) return spliced;

  // A value on the way that holds an inline table: rewrite that inline table.
  for (std::size_t n = 1; n <= table_path.size(); ++n) {
    Path prefix(table_path.begin(), table_path.begin() + static_cast<std::ptrdiff_t>(n));
    auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& i) {
      return i.kind == Item::Kind::KeyValue && i.path == prefix;
    });
    if (it == items_.end()) continue;
    const toml::node* node = &table_;
    for (const auto& k : prefix) node = node->as_table()->get(k);
    // Leaving the loop, rather than looking at longer prefixes, lets the removal code below clear
    // the plain value away.
    if (!node->is_table()) break;  // a plain value: replaced below like any non-table
    toml::table inline_copy = *node->as_table();
    // The part of the path inside the braces. Setting d = 2 in a.c when the text has `a = { b = 1
    // }` finds prefix a and rest c, and writes `a = { b = 1, c = { d = 2 } }`.
    Path rest(table_path.begin() + static_cast<std::ptrdiff_t>(n), table_path.end());
    assign(make_table(inline_copy, rest), key, value);
    std::string new_text = splice(text_, {{it->value_begin, it->value_end, render_node(inline_copy)}});
    return commit(std::move(new_text), expected);
  }

  // Collects edits against the unchanged text_. items_ keeps describing the old text until commit,
  // so the lambdas and kind still see lines that are about to go.
  std::vector<Splice> splices;
  auto remove_line = [&](const Item& i) { splices.push_back({i.line_begin, i.line_end, ""}); };
  auto remove_section = [&](std::size_t header_index) {
    const Item& h = items_[header_index];
    std::size_t end = h.line_end;
    // The section runs to its last key line before the next header, which also takes the comments
    // between those lines.
    for (std::size_t j = header_index + 1; j < items_.size() && items_[j].kind == Item::Kind::KeyValue; ++j)
      end = items_[j].line_end;
    // Swallow the blank lines that separated it from what follows.
    std::size_t k = end;
    while (k < text_.size()) {
      std::size_t e = text_.find('\n', k);
      std::string_view line(text_.data() + k, (e == std::string::npos ? text_.size() : e) - k);
      if (line.find_first_not_of(" \t\r") != std::string_view::npos) break;
      // A last blank line without a newline moves k to the end of the text, which stops the loop.
      k = e == std::string::npos ? text_.size() : e + 1;
      end = k;
    }
    splices.push_back({h.line_begin, end, ""});
  };
  auto remove_all_under = [&](const Path& p, bool include_value) {
    for (std::size_t i = 0; i < items_.size(); ++i) {
      const Item& it = items_[i];
      if (!starts_with(it.path, p)) continue;
      if (it.kind == Item::Kind::KeyValue) {
        // A line whose own header lies under `p` goes with that section. What remains here are
        // dotted lines written under a header outside `p`.
        if (it.section >= 0 && starts_with(items_[static_cast<std::size_t>(it.section)].path, p)) continue;
        if (it.path.size() == p.size() && !include_value) continue;
        remove_line(it);
      } else {
        remove_section(i);
      }
    }
  };

  // Anything on the way that is not a table gives way to one.
  for (std::size_t n = 1; n <= table_path.size(); ++n) {
    Path prefix(table_path.begin(), table_path.begin() + static_cast<std::ptrdiff_t>(n));
    EntryKind k = kind(prefix);
    if (k == EntryKind::Value || k == EntryKind::ArrayOfTables) remove_all_under(prefix, true);
  }

  const Item* existing = nullptr;
  for (const auto& it : items_)
    if (it.kind == Item::Kind::KeyValue && it.path == entry) existing = &it;
  std::string rendered = render_value(value);
  EntryKind table_kind = kind(table_path);
  // True when the loop above has already marked the table's place for removal. A key found inside
  // it cannot then be reused, and a new header is needed.
  bool table_gone = table_kind == EntryKind::Value || table_kind == EntryKind::ArrayOfTables;
  if (existing && !table_gone) {
    // Replaces just the value, so the key's spelling and a comment at the end of the line stay.
    splices.push_back({existing->value_begin, existing->value_end, rendered});
    return commit(splice(text_, std::move(splices)), expected);
  }
  // The key may so far name a table, through headers or dotted lines; these must go before it can
  // hold a value.
  if (!existing) remove_all_under(entry, false);

  // Where the new line goes.
  auto line_for = [&](const Path& key_path) { return render_path(key_path) + " = " + rendered + newline_; };
  auto insert_after = [&](std::size_t pos, std::string line) {
    // Right after a byte-order mark is already the start of a line, so no newline is put before
    // the text.
    bool after_bom = pos == 3 && text_.starts_with("\xEF\xBB\xBF");
    // The line before may be the last one without a newline; the new key would otherwise be joined
    // to it.
    if (pos > 0 && text_[pos - 1] != '\n' && !after_bom) line = newline_ + line;
    splices.push_back({pos, pos, std::move(line)});
  };
  if (!table_gone && (table_kind == EntryKind::Table || table_kind == EntryKind::DottedTable)) {
    int header = -1;
    std::size_t header_end = 0;
    if (!table_path.empty()) {
      for (std::size_t i = 0; i < items_.size(); ++i) {
        const Item& it = items_[i];
        if (it.kind == Item::Kind::Header && it.path == table_path) {
          header = static_cast<int>(i);
          header_end = it.line_end;
        }
      }
    }
    const Item* last = nullptr;
    // -1 stands for the root here as well, matching what the scanner stores in Item::section.
    int section = header;
    std::size_t depth = table_path.size();
    if (table_kind == EntryKind::DottedTable) {
      // The dotted lines live in the section of the deepest header above them.
      for (const auto& it : items_)
        if (it.kind == Item::Kind::KeyValue && starts_with(it.path, table_path) && it.path.size() > table_path.size() &&
            depth > it.section_depth)
          last = &it;
      // kind reported a dotted table just because such a line exists, so `last` is set here.
      section = last ? last->section : -1;
      std::size_t section_depth = last ? last->section_depth : 0;
      // The key is written relative to the header above it. With `b.c = 1` under `[a]`, adding d
      // to a.b drops the first part and gives a line starting with `b.d`.
      Path key_path(table_path.begin() + static_cast<std::ptrdiff_t>(section_depth), table_path.end());
      key_path.emplace_back(key);
      insert_after(last->line_end, line_for(key_path));
      return commit(splice(text_, std::move(splices)), expected);
    }
    for (const auto& it : items_)
      if (it.kind == Item::Kind::KeyValue && it.section == section &&
          !(it.path.size() == entry.size() && it.path == entry))
        last = &it;
    std::size_t pos;
    if (last) {
      // After the last line of the same section, so the key still belongs to this header, or to
      // the root when no header has started yet.
      pos = last->line_end;
    } else if (header >= 0) {
      pos = header_end;
    } else {
      // The root table without entries: before the first header.
      auto first = std::find_if(items_.begin(), items_.end(), [](const Item& i) { return i.kind != Item::Kind::KeyValue; });
      // Comments at the top of the text stay above the new line.
      pos = first == items_.end() ? text_.size() : first->line_begin;
    }
    insert_after(pos, line_for({std::string(key)}));
    return commit(splice(text_, std::move(splices)), expected);
  }

  // A new table after the existing content.
  std::string block;
  // The splices are copied, not moved, and applied first, so the spacing below is judged on the
  // text that will really stand before the new header.
  std::string current = splice(text_, splices);
  std::size_t tail = current.find_last_not_of(" \t\r\n");
  if (tail != std::string::npos) {
    // Finishes an open last line, then adds one empty line: "a = 1" is followed by two newlines
    // and the header. Text holding just white space gets neither.
    if (current.back() != '\n') block += newline_;
    block += newline_;
  }
  block += "[" + render_path(table_path) + "]" + newline_ + line_for({std::string(key)});
  return commit(current + block, expected);
}

// Returns false, with the text untouched, when the key or a table on the way does not exist. An
// error means that the key was there but commit refused the edit.
std::expected<bool, std::string> Document::remove(const Path& table_path, std::string_view key) {
  Path entry = table_path;
  entry.emplace_back(key);

  toml::table expected = table_;
  {
    toml::node* n = &expected;
    for (const auto& k : table_path) {
      auto* t = n->as_table();
      n = t ? t->get(k) : nullptr;
      if (!n) return false;
    }
    auto* t = n->as_table();
    if (!t || !t->contains(key)) return false;
    // The key is erased from the copy first; the text edits below then have to produce this same
    // table.
    t->erase(key);
  }

  bool done = false;
  auto spliced = remove_inline(entry, expected, done);
  if (done) {
    if (!spliced) return std::unexpected(spliced.error());
    return true;
  }

  // Inside an inline table: rewrite that inline table.
  for (std::size_t n = 1; n <= table_path.size(); ++n) {
    Path prefix(table_path.begin(), table_path.begin() + static_cast<std::ptrdiff_t>(n));
    auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& i) {
      return i.kind == Item::Kind::KeyValue && i.path == prefix;
    });
    if (it == items_.end()) continue;
    // Taken from `expected`, where the key is already gone. This route serves keys that have no
    // entry of their own: removing b from `a = { b.c = 1 }` writes `a = {}`.
    const toml::node* node = &expected;
    for (const auto& k : prefix) node = node->as_table()->get(k);
    auto r = commit(splice(text_, {{it->value_begin, it->value_end, render_node(*node)}}), expected);
    if (!r) return std::unexpected(r.error());
    return true;
  }

  std::vector<Splice> splices;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const Item& it = items_[i];
    if (!starts_with(it.path, entry)) continue;
    if (it.kind == Item::Kind::KeyValue) {
      // This line lies inside a section that is cut as a whole when its header is reached.
      if (it.section >= 0 && starts_with(items_[static_cast<std::size_t>(it.section)].path, entry)) continue;
      splices.push_back({it.line_begin, it.line_end, ""});
    } else {
      // Unlike the section removal in set, this leaves the blank lines after the section in place.
      std::size_t end = it.line_end;
      for (std::size_t j = i + 1; j < items_.size() && items_[j].kind == Item::Kind::KeyValue; ++j)
        end = items_[j].line_end;
      splices.push_back({it.line_begin, end, ""});
    }
  }
  auto r = commit(splice(text_, std::move(splices)), expected);
  if (!r) return std::unexpected(r.error());
  return true;
}

// An entry of an inline table is spliced alone: replaced in place, or added
// after the table's last entry. Anything more involved (a new table inside an
// inline one, dotted keys) leaves `done` false and the caller rewrites the
// inline table whole.
std::expected<void, std::string> Document::set_inline(const Path& entry, std::string_view key, const Value& value,
                                                      const toml::table& expected, bool& done) {
  std::string rendered = render_value(value);
  for (const auto& e : inline_entries_) {
    if (e.path != entry) continue;
    done = true;
    return commit(splice(text_, {{e.value_begin, e.value_end, rendered}}), expected);
  }
  // The entry has at least the key that set appended, so there is a last part to drop.
  Path table_path(entry.begin(), entry.end() - 1);
  for (std::size_t t = 0; t < inline_tables_.size(); ++t) {
    const InlineTable& table = inline_tables_[t];
    if (table.path != table_path) continue;
    const InlineEntry* last = nullptr;
    for (const auto& e : inline_entries_)
      if (e.table == t && (!last || e.value_end > last->value_end)) last = &e;
    std::string line = render_key(key) + " = " + rendered;
    done = true;
    // An empty table has no entry to add after, so the braces are replaced too; close is the
    // position of the brace itself, hence the + 1.
    if (!last) return commit(splice(text_, {{table.open, table.close + 1, "{ " + line + " }"}}), expected);
    // Placed right after the last value, before any blank or brace: `{ a = 1 }` becomes `{ a = 1,
    // b = 2 }`.
    return commit(splice(text_, {{last->value_end, last->value_end, ", " + line}}), expected);
  }
  return {};
}

std::expected<void, std::string> Document::remove_inline(const Path& entry, const toml::table& expected,
                                                         bool& done) {
  auto it = std::find_if(inline_entries_.begin(), inline_entries_.end(),
                         [&](const InlineEntry& e) { return e.path == entry; });
  // `done` stays false here, which tells remove to try the other routes.
  if (it == inline_entries_.end()) return {};
  std::vector<const InlineEntry*> direct;  // the entries written in the same braces
  for (const auto& e : inline_entries_)
    if (e.table == it->table) direct.push_back(&e);
  std::sort(direct.begin(), direct.end(), [](const InlineEntry* a, const InlineEntry* b) { return a->begin < b->begin; });
  // `direct` holds pointers into the same vector that `it` walks, so the entry is found by its
  // address.
  auto pos = std::find(direct.begin(), direct.end(), &*it) - direct.begin();
  const InlineTable& table = inline_tables_[it->table];
  done = true;
  if (direct.size() == 1) return commit(splice(text_, {{table.open, table.close + 1, "{}"}}), expected);
  // Cutting up to the start of the next entry takes the comma along: without a, `{ a = 1, b = 2 }`
  // becomes `{ b = 2 }`.
  if (static_cast<std::size_t>(pos) + 1 < direct.size())
    return commit(splice(text_, {{it->begin, direct[static_cast<std::size_t>(pos) + 1]->begin, ""}}), expected);
  // The last entry goes together with the comma before it: without b, `{ a = 1, b = 2 }` becomes
  // `{ a = 1 }`. With two or more entries there is one before it, so the index cannot fall below
  // zero.
  return commit(splice(text_, {{direct[static_cast<std::size_t>(pos) - 1]->value_end, it->value_end, ""}}), expected);
}

}  // namespace tarvell::toml_edit
