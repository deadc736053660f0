/*
 * Gives Lua plugins a table for reading and editing the key bindings kept in a TOML file.
 * push_table builds it from closures that share one box of two paths; a closure turns its
 * arguments into text, then calls list_bindings, set_binding or remove_binding. The two edits
 * report errors as values and leave raising them to the Lua side, so they also work without a Lua
 * state. Listing takes no lock of its own, while an edit holds the config lock from its read to
 * its write.
 */
#include "plugins/keys_api.h"

#include "base/log.h"
#include "base/text.h"
#include "base/toml_edit.h"
#include "plugins/config_io.h"
#include "plugins/lua_args.h"
#include "plugins/lua_machine.h"

#include <fmt/format.h>

#include <mutex>

namespace tarvell::plugins::keys_api {

namespace {

const std::vector<std::string> kBindings{"bindings"};

std::string path_text(const std::filesystem::path& p) { return text::from_utf8_lossy(p.native()); }

struct KeysBox {
  std::filesystem::path keys;
  std::filesystem::path reference;
};

int list(lua_State* L) {
  list_bindings(L, lua_args::upvalue_box<KeysBox>(L).keys);
  return 1;
}

int defaults(lua_State* L) {
  list_bindings(L, lua_args::upvalue_box<KeysBox>(L).reference);
  return 1;
}

int set(lua_State* L) {
  const auto& box = lua_args::upvalue_box<KeysBox>(L);
  std::string sequence = lua_args::arg_text(L, 1);
  std::string action = lua_args::arg_text(L, 2);
  // Outlives the `done` of the if statement, so the text is still there for raise after the edit
  // has returned and given up its lock.
  std::string failure;
  if (auto done = set_binding(box.keys, sequence, action); !done) failure = std::move(done.error());
  if (!failure.empty()) raise(L, failure);
  return 0;
}

int remove(lua_State* L) {
  const auto& box = lua_args::upvalue_box<KeysBox>(L);
  std::string sequence = lua_args::arg_text(L, 1);
  std::string failure;
  if (auto done = remove_binding(box.keys, sequence); !done) failure = std::move(done.error());
  if (!failure.empty()) raise(L, failure);
  return 0;
}

}  // namespace

std::filesystem::path reference_path(const std::filesystem::path& keys_path) {
  std::filesystem::path parent = keys_path.parent_path();
  if (parent.empty()) return "keys-default.toml";
  return parent / "keys-default.toml";
}

std::string normalize(std::string_view sequence) {
  std::string out;
  // Lua arguments are checked UTF-8 before they get here.
  for (std::string_view piece : text::split_white_space(sequence)) {
    // The space goes in only before a second or later piece, so "  a   b " becomes "a b" and a
    // blank sequence stays empty.
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

void list_bindings(lua_State* L, const std::filesystem::path& path) {
  std::vector<std::pair<std::string, std::string>> found;
  {
    // The document is gone at the end of this block, before the Lua tables are built, so `found`
    // keeps its own copies of keys and actions.
    auto doc = read_doc(path);
    if (!doc) {
      log::warn(kLogTarget, "tarvell.keys: read failed", {{"path", path_text(path)}, {"error", doc.error().message}});
    } else {
      for (const auto& [key, node] : doc->entries(kBindings))
        if (const auto* s = node->as_string()) found.emplace_back(key, s->get());
    }
  }
  lua_createtable(L, static_cast<int>(found.size()), 0);
  // Counts the kept strings, not the file's entries, so skipped values leave no gap that would
  // stop ipairs early.
  int index = 1;
  for (const auto& [sequence, action] : found) {
    lua_createtable(L, 0, 2);
    lua_pushlstring(L, sequence.data(), sequence.size());
    lua_setfield(L, -2, "sequence");
    lua_pushlstring(L, action.data(), action.size());
    lua_setfield(L, -2, "action");
    // Pops the finished entry, which leaves the list on top for the next round.
    lua_rawseti(L, -2, index++);
  }
}

std::expected<void, std::string> set_binding(const std::filesystem::path& keys_path, std::string_view sequence,
                                             std::string_view action) {
  std::string normal = normalize(sequence);
  // Tested before the lock and the read, so a refused call neither creates nor rewrites the file.
  if (normal.empty() || action.empty()) return std::unexpected(std::string("tarvell.keys.set: empty sequence or action"));
  std::lock_guard lock(config_io_lock());
  auto doc = read_doc(keys_path);
  // Going on without a readable document would replace the user's text with one that lacks it.
  if (!doc) {
    return std::unexpected(
        fmt::format("tarvell.keys.set: refusing to overwrite {}: {}", path_text(keys_path), doc.error().message));
  }
  // A `bindings` that is not a table gives way to a new [bindings] table.
  if (auto done = doc->set(kBindings, normal, toml_edit::Value(std::string(action))); !done)
    return std::unexpected("tarvell.keys.set: " + done.error());
  // A write error is passed on as it is, without the "tarvell.keys.set: " prefix of the errors
  // above.
  if (auto written = write_config_atomically(keys_path, doc->text()); !written)
    return std::unexpected(std::move(written.error().message));
  return {};
}

std::expected<void, std::string> remove_binding(const std::filesystem::path& keys_path, std::string_view sequence) {
  std::string normal = normalize(sequence);
  std::lock_guard lock(config_io_lock());
  auto doc = read_doc(keys_path);
  if (!doc) {
    return std::unexpected(
        fmt::format("tarvell.keys.remove: refusing to overwrite {}: {}", path_text(keys_path), doc.error().message));
  }
  // An inline table, `bindings = {...}`, has the kind Value, so its value must be looked at too;
  // the kind is tested first because the lookup result is dereferenced.
  toml_edit::EntryKind kind = doc->kind(kBindings);
  bool is_table = kind == toml_edit::EntryKind::Table || kind == toml_edit::EntryKind::DottedTable ||
                  kind == toml_edit::EntryKind::ImplicitTable ||
                  (kind == toml_edit::EntryKind::Value && doc->table().get("bindings")->is_table());
  if (is_table) {
    if (auto done = doc->remove(kBindings, normal); !done) return std::unexpected("tarvell.keys.remove: " + done.error());
  }
  // Written also when nothing changed: a missing keys.toml is created empty.
  if (auto written = write_config_atomically(keys_path, doc->text()); !written)
    return std::unexpected(std::move(written.error().message));
  return {};
}

void push_table(lua_State* L, std::filesystem::path keys_path) {
  lua_createtable(L, 0, 4);
  // Has to come before keys_path is moved into the box.
  std::filesystem::path reference = reference_path(keys_path);
  lua_args::push_box(L, KeysBox{std::move(keys_path), std::move(reference)});
  int box = lua_gettop(L);
  const std::pair<const char*, lua_CFunction> functions[] = {{"list", &cfunction<list>},
                                                             {"defaults", &cfunction<defaults>},
                                                             {"set", &cfunction<set>},
                                                             {"remove", &cfunction<remove>}};
  for (const auto& [name, fn] : functions) {
    // The closure takes this copy of the box as its upvalue. With the closure on top and the box
    // under it, the table is at -3.
    lua_pushvalue(L, box);
    lua_pushcclosure(L, fn, 1);
    lua_setfield(L, -3, name);
  }
  // Drops the box from the stack and leaves the table as the result; the closures keep the box
  // alive.
  lua_pop(L, 1);
}

}  // namespace tarvell::plugins::keys_api
