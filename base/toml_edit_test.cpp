/*
 * Exercises the TOML editor on small literal documents and compares the resulting text, byte for
 * byte, with the expected text. Edit tests parse a document through one shared helper, change it
 * in place and read its text back, so two edits on the same document depend on their order. The
 * larger groups are tables of before and after strings walked by a loop, where a new case is one
 * more row. The rest check reading and rendering: parse errors, the kind and order of entries, and
 * how fresh keys and values are written.
 */
#include "base/toml_edit.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tarvell::toml_edit {
namespace {

// A failed parse is recorded with EXPECT_TRUE and an empty Document is returned, so the caller
// goes on and may report further mismatches. ASSERT_TRUE cannot be used here, because it returns
// without a value and this function must return a Document.
Document parsed(const std::string& text) {
  auto d = Document::parse(text);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message);
  return d ? std::move(*d) : Document{};
}

TEST(TomlEdit, UntouchedDocumentsComeBackByteForByte) {
  // No edit is made on these, so they pin down what parsing alone keeps: odd spacing, literal and
  // multi-line strings, arrays with inner comments, CRLF and a missing final newline.
  const std::vector<std::string> docs = {
      "",
      "# only a comment",
      "a = 1\n",
      "  indented   =   'literal'   # trailing\n\n\n[t]\n",
      "[server]\nhost = \"x\" # c\nports = [ 8000,\n  8001, # inner\n]\n\n[[fruit]]\nname = 'apple'\n\n[[fruit]]\nname = \"b\"\n",
      "s = \"\"\"\nmulti\n\"\"\"\nl = '''\nraw \\ ''' \nd = 1979-05-27 07:32:00Z\ni = { x = 1, y = { z = \"w\" } }\n",
      "[a.b.c]\nk.l.m = true\n\"quoted key\" = -0.5e3\n",
      "crlf = 1\r\n[t]\r\nx = 2\r\n",
  };
  for (const auto& doc : docs) {
    auto d = Document::parse(doc);
    // Must be an ASSERT, since the next line dereferences d and an expected without a value may
    // not be dereferenced.
    ASSERT_TRUE(d.has_value()) << doc;
    EXPECT_EQ(d->text(), doc);
  }
}

TEST(TomlEdit, ParseErrorsNameLineAndColumn) {
  auto d = Document::parse("a = 1\nb = = 2\n");
  ASSERT_FALSE(d.has_value());
  EXPECT_NE(d.error().message.find("line 2"), std::string::npos) << d.error().message;
}

struct EditCase {
  const char* name;
  std::string before;
  // Returns the result of the edit instead of checking it, so that the loop can print the case
  // name beside a refusal.
  std::function<std::expected<void, std::string>(Document&)> edit;
  std::string after;
};

TEST(TomlEdit, EditsKeepEverythingElse) {
  using V = Value;
  // Rows fix placement as well as content. In "a table replaced by a value", setting clock under
  // plugins drops the whole [plugins.clock] section with its blank line; that header was all that
  // implied plugins, so a new [plugins] header is written after [home].
  const std::vector<EditCase> cases = {
      {"value replaced in place", "# top\n[home]\ncount = 3 # trailing\npinned = []\n",
       [](Document& d) { return d.set({"home"}, "count", V(5)); },
       "# top\n[home]\ncount = 5 # trailing\npinned = []\n"},
      {"new entry after the table's last entry", "[home]\ncount = 3\n\n# index\n[index]\npaths = []\n",
       [](Document& d) { return d.set({"home"}, "pinned", V::strings({"clock", "currency:1 usd to mxn"})); },
       "[home]\ncount = 3\npinned = [\"clock\", \"currency:1 usd to mxn\"]\n\n# index\n[index]\npaths = []\n"},
      {"new table after the content, no header for the implicit parent", "# c\n[home]\ncount = 3\n",
       [](Document& d) { return d.set({"plugins", "clock"}, "zoom", V(2)); },
       "# c\n[home]\ncount = 3\n\n[plugins.clock]\nzoom = 2\n"},
      {"keys that need quotes", "[bindings]\n",
       [](Document& d) { return d.set({"bindings"}, "ctrl-x ctrl-s", V("activate")); },
       "[bindings]\n\"ctrl-x ctrl-s\" = \"activate\"\n"},
      {"dotted-looking key is one key", "",
       [](Document& d) { return d.set({"plugins"}, "calculator.precision", V(3)); },
       "[plugins]\n\"calculator.precision\" = 3\n"},
      {"a table replaced by a value", "[plugins.clock]\nx = 1\n\n[home]\na = 1\n",
       [](Document& d) { return d.set({"plugins"}, "clock", V(true)); },
       "[home]\na = 1\n\n[plugins]\nclock = true\n"},
      {"a value on the way gives way to a table", "plugins = \"x\"\n[home]\n",
       [](Document& d) { return d.set({"plugins", "me"}, "zoom", V(2)); },
       "[home]\n\n[plugins.me]\nzoom = 2\n"},
      {"an array of tables on the way gives way", "[[home]]\na = 1\n",
       [](Document& d) { return d.set({"home"}, "count", V(2)); }, "[home]\ncount = 2\n"},
      {"inline table grows in place", "bindings = { a = \"x\" } # c\n",
       [](Document& d) { return d.set({"bindings"}, "b", V("y")); },
       "bindings = { a = \"x\", b = \"y\" } # c\n"},
      {"dotted table gets a dotted line", "[a]\nb.c = 1\nz = 0\n",
       [](Document& d) { return d.set({"a", "b"}, "d", V(2)); }, "[a]\nb.c = 1\nb.d = 2\nz = 0\n"},
      {"root entry goes before the first header", "# hi\n[x]\ny = 1\n",
       [](Document& d) { return d.set({}, "top", V(1)); }, "# hi\ntop = 1\n[x]\ny = 1\n"},
      {"CRLF documents stay CRLF", "[home]\r\ncount = 3\r\n",
       [](Document& d) { return d.set({"home"}, "b", V(1.5)); }, "[home]\r\ncount = 3\r\nb = 1.5\r\n"},
      {"missing final newline", "[home]\ncount = 3",
       [](Document& d) { return d.set({"home"}, "b", V(false)); }, "[home]\ncount = 3\nb = false\n"},
      {"multi-line value replaced whole", "b = [\n  1, # c\n  2,\n]\nc = 1\n",
       [](Document& d) { return d.set({}, "b", V(Value::Array{V(1.0), V("x")})); }, "b = [1.0, \"x\"]\nc = 1\n"},
      {"existing header without entries", "[empty]\n\n[other]\nk = 1\n",
       [](Document& d) { return d.set({"empty"}, "k", V(1)); }, "[empty]\nk = 1\n\n[other]\nk = 1\n"},
      {"inline entry spliced alone", "demo = { zoom = 1, alpha = 'x', hex = 0x10, big = 1_000 }\n",
       [](Document& d) { return d.set({"demo"}, "zoom", V(5)); },
       "demo = { zoom = 5, alpha = 'x', hex = 0x10, big = 1_000 }\n"},
      {"nested inline entry spliced alone", "[p]\nd = { a = { b = 'q' }, c.e = 0o7 } # k\n",
       [](Document& d) { return d.set({"p", "d", "c"}, "e", V("z")); },
       "[p]\nd = { a = { b = 'q' }, c.e = \"z\" } # k\n"},
      {"entry added to an inline table keeps the others", "demo = { alpha = 'x', hex = 0x10 }\n",
       [](Document& d) { return d.set({"demo"}, "n", V(1)); }, "demo = { alpha = 'x', hex = 0x10, n = 1 }\n"},
      {"entry added to an empty inline table", "demo = {}\n",
       [](Document& d) { return d.set({"demo"}, "n", V(1)); }, "demo = { n = 1 }\n"},
      {"a byte-order mark stays and the table is found", "\xEF\xBB\xBF# c\n[home]\ncount = 3\n",
       [](Document& d) { return d.set({"home"}, "count", V(4)); }, "\xEF\xBB\xBF# c\n[home]\ncount = 4\n"},
      {"a byte-order mark before a new root entry", "\xEF\xBB\xBF[x]\n",
       [](Document& d) { return d.set({}, "top", V(1)); }, "\xEF\xBB\xBFtop = 1\n[x]\n"},
      {"strings are escaped", "",
       [](Document& d) { return d.set({}, "s", V("a\"b\\c\nd")); }, "s = \"a\\\"b\\\\c\\nd\"\n"},
  };
  for (const auto& c : cases) {
    // Each row gets its own document, so no case sees the edits of an earlier one.
    Document d = parsed(c.before);
    auto r = c.edit(d);
    // A refused edit ends the whole loop, while a text mismatch below lets the remaining rows run.
    // The message operands are evaluated only on failure, which is when r.error() may be read.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    EXPECT_EQ(d.text(), c.after) << c.name;
  }
}

TEST(TomlEdit, RemoveTakesOnlyTheEntry) {
  // The comment on its own line must survive, while the one trailing the removed entry goes with
  // it.
  Document d = parsed("[bindings]\n# keep\ncmd-k = \"none\" # gone\nctrl-a = \"x\"\n\n[t]\n");
  auto r = d.remove({"bindings"}, "cmd-k");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ(d.text(), "[bindings]\n# keep\nctrl-a = \"x\"\n\n[t]\n");

  // Removing a missing key is a success that holds false, not an error, so both levels of the
  // result are checked.
  auto again = d.remove({"bindings"}, "cmd-k");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_EQ(d.text(), "[bindings]\n# keep\nctrl-a = \"x\"\n\n[t]\n");

  Document sub = parsed("[a]\nx = 1\n[a.b]\ny = 2\n[a.b.c]\nz = 3\n[d]\n");
  // Removing b from a takes [a.b] and the deeper [a.b.c] with it, but leaves a's own x and the
  // following [d].
  ASSERT_TRUE(sub.remove({"a"}, "b").value());
  EXPECT_EQ(sub.text(), "[a]\nx = 1\n[d]\n");

  struct InlineCase {
    std::string before;
    std::string key;
    std::string after;
  };
  // The rows cover which comma goes: removing the first entry takes the one after it, removing the
  // last takes the one before it, and removing the only entry leaves {} without inner spaces.
  const InlineCase inline_cases[] = {
      {"bindings = { a = \"x\", b = \"y\" }\n", "a", "bindings = { b = \"y\" }\n"},
      {"bindings = { a = 'x', b = 0x10, c = 1_0 }\n", "b", "bindings = { a = 'x', c = 1_0 }\n"},
      {"bindings = { a = 'x', b = 0x10 } # c\n", "b", "bindings = { a = 'x' } # c\n"},
      {"bindings = { a = { z = 1 } }\n", "a", "bindings = {}\n"},
  };
  for (const auto& c : inline_cases) {
    SCOPED_TRACE(c.before);
    Document inl = parsed(c.before);
    // If the edit is refused, value() throws and the test fails here; otherwise the assertion
    // checks the bool inside.
    ASSERT_TRUE(inl.remove({"bindings"}, c.key).value());
    EXPECT_EQ(inl.text(), c.after);
  }
}

TEST(TomlEdit, KindsAndEntryOrder) {
  Document d = parsed(
      "top = 1\ninl = { a = 1 }\ndot.x = 1\n[plugins.clock]\n[std]\nz = \"1\"\na = 5\nm = \"2\"\n[[arr]]\n");
  EXPECT_EQ(d.kind({"top"}), EntryKind::Value);
  EXPECT_EQ(d.kind({"inl"}), EntryKind::Value);
  EXPECT_EQ(d.kind({"dot"}), EntryKind::DottedTable);
  EXPECT_EQ(d.kind({"plugins"}), EntryKind::ImplicitTable);
  EXPECT_EQ(d.kind({"plugins", "clock"}), EntryKind::Table);
  EXPECT_EQ(d.kind({"arr"}), EntryKind::ArrayOfTables);
  EXPECT_EQ(d.kind({"nope"}), EntryKind::Missing);

  // Keys are copied out because the vector returned by entries lives only as long as the loop. The
  // expected z, a, m is document order; toml++ tables iterate sorted by key, which would give a,
  // m, z.
  std::vector<std::string> keys;
  for (auto& [k, v] : d.entries({"std"})) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
}

TEST(TomlEdit, FreshValuesRender) {
  // The ".0" matters: a bare 5 would read back as an integer, not a float.
  EXPECT_EQ(Document::render_value(Value(5.0)), "5.0");
  EXPECT_EQ(Document::render_value(Value(5.5)), "5.5");
  EXPECT_EQ(Document::render_value(Value(Value::Array{})), "[]");
  EXPECT_EQ(Document::render_value(Value(Value::Array{Value(1), Value(true), Value("s")})), "[1, true, \"s\"]");
  EXPECT_EQ(Document::render_key("plain_key-1"), "plain_key-1");
  // TOML has no empty bare key, so the quotes are required; likewise an unquoted a.b would mean
  // key b inside table a.
  EXPECT_EQ(Document::render_key(""), "\"\"");
  EXPECT_EQ(Document::render_key("a.b"), "\"a.b\"");
}

}  // namespace
}  // namespace tarvell::toml_edit
