/*
 * Guards which files a plugin may read and lists the themes and plugins on disk. A path from Lua
 * goes through vet_scoped_path, which compares its text with the granted prefixes, then its
 * resolved form with the resolved ones, and only a path that passes both reaches the bounded
 * reader. The Lua functions hold no global state: the push functions move prefixes or folders into
 * a box that becomes the closure's single upvalue, and each call reads it back. Refusals and
 * oversized files raise a Lua error, while a file that cannot be resolved, read or decoded gives
 * nil.
 */
#include "plugins/path_scope.h"

#include "base/list_dir.h"
#include "base/read_file.h"
#include "base/text.h"
#include "plugins/bindings.h"
#include "plugins/lua_args.h"
#include "plugins/lua_machine.h"
#include "plugins/manifest.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

namespace tarvell::plugins {

namespace {

// The components that count: "." and empty ones (doubled or trailing
// separators) say nothing about where a path leads.
std::vector<std::filesystem::path> components(const std::filesystem::path& p) {
  // The root "/" stays as a component of its own, so an absolute path never matches a relative
  // prefix.
  std::vector<std::filesystem::path> out;
  for (const auto& part : p) {
    if (part.empty() || part == ".") continue;
    out.push_back(part);
  }
  return out;
}

}  // namespace

bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  auto whole = components(path);
  auto head = components(prefix);
  // std::equal below takes its length from head alone, so without this test a longer prefix would
  // read past the end of whole.
  if (head.size() > whole.size()) return false;
  return std::equal(head.begin(), head.end(), whole.begin());
}

// A granted folder that does not exist cannot be resolved; keeping it as written avoids both an
// exception and a lost entry.
std::filesystem::path canonical_or_self(const std::filesystem::path& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return path;
  return resolved;
}

// There are three outcomes: an error for a refusal, an empty optional for a path that does not
// resolve, and the canonical path. Callers should open that returned path, since the text they
// passed in may still lead through links.
std::expected<std::optional<std::filesystem::path>, std::string> vet_scoped_path(std::string_view label,
                                                                                 std::string_view path,
                                                                                 const Paths& lexical,
                                                                                 const Paths& canonical) {
  // 1. '..' pieces, with either separator, before anything touches the disk
  std::size_t start = 0;
  // The bound is inclusive so that a last piece is tested even when it is empty: "a/.." gives "a"
  // at 0 and ".." at 2, then start becomes 5 and the loop ends. Backslashes are split by hand
  // because std::filesystem treats them as ordinary characters on POSIX.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") {
      return std::unexpected(fmt::format("{}: '..' segments are not allowed", label));
    }
    start = end + 1;
  }
  // 2, 3. the lexical scope
  std::filesystem::path expanded = bindings::expand_tilde(path);
  bool inside = std::any_of(lexical.begin(), lexical.end(),
                            [&](const auto& prefix) { return starts_with_components(expanded, prefix); });
  // This refusal comes before resolution, so its text is the same whether or not the file exists.
  if (!inside) {
    return std::unexpected(fmt::format("{}: {} is outside the granted fs:read prefixes", label, quote_text(path)));
  }
  // 4. resolution; a path that leads nowhere is no error
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(expanded, ec);
  if (ec) return std::optional<std::filesystem::path>();
  // 5. the canonical scope: a link out of every granted folder is refused
  bool resolved_inside = std::any_of(canonical.begin(), canonical.end(),
                                     [&](const auto& prefix) { return starts_with_components(resolved, prefix); });
  if (!resolved_inside) {
    return std::unexpected(
        fmt::format("{}: {} resolves outside the granted fs:read prefixes", label, quote_text(path)));
  }
  return std::optional<std::filesystem::path>(std::move(resolved));
}

namespace fs_api {

namespace {

struct ReadBox {
  Paths lexical;
  Paths canonical;
};

// Shared by themes and plugins. themes takes front(), so its box must hold at least one folder.
struct FolderBox {
  std::vector<std::filesystem::path> folders;
};

int read(lua_State* L) {
  const auto& box = lua_args::upvalue_box<ReadBox>(L);
  std::string path = lua_args::arg_text(L, 1);
  auto vetted = vet_scoped_path("tarvell.fs.read", path, box.lexical, box.canonical);
  // raise must not return, because the next statement dereferences vetted.
  if (!vetted) raise(L, vetted.error());
  if (!*vetted) {
    lua_pushnil(L);
    return 1;
  }
  // Through the one bounded reader: a file swapped for a pipe or a device
  // after the check cannot stall the plugin, and nothing past the cap is kept.
  auto bytes = read_file(**vetted, kMaxReadBytes);
  // Tested before the general failure below, which would turn an oversized file into a plain nil.
  if (!bytes && bytes.error().kind == ReadFileError::Kind::TooLarge) {
    raise(L, fmt::format("tarvell.fs.read: {} is larger than the {}-byte (16 MiB) limit", path, kMaxReadBytes));
  }
  if (!bytes || !text::is_valid_utf8(*bytes)) {
    lua_pushnil(L);
    return 1;
  }
  lua_pushlstring(L, bytes->data(), bytes->size());
  return 1;
}

// Leaves one table on top of the stack, empty for no names. Lua arrays count from 1, hence i + 1.
void push_list(lua_State* L, const std::vector<std::string>& names) {
  lua_createtable(L, static_cast<int>(names.size()), 0);
  for (std::size_t i = 0; i < names.size(); ++i) {
    lua_pushlstring(L, names[i].data(), names[i].size());
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
}

int themes(lua_State* L) {
  const auto& box = lua_args::upvalue_box<FolderBox>(L);
  push_list(L, list_themes(box.folders.front()));
  return 1;
}

int plugins(lua_State* L) {
  const auto& box = lua_args::upvalue_box<FolderBox>(L);
  push_list(L, list_plugins(box.folders));
  return 1;
}

bool is_regular(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

// An unreadable folder still yields the two built-in names. Byte order puts "Ocean" before
// "ocean", and ocean.toml next to a folder ocean gives one entry.
std::vector<std::string> list_themes(const std::filesystem::path& themes_dir) {
  std::vector<std::string> result = {"dark", "light"};
  auto listed = list_dir(themes_dir);
  if (!listed) return result;
  std::set<std::string> found;  // byte order, duplicates folded
  for (auto& e : *listed) {
    // Built before e.name is moved from on the next line.
    const std::filesystem::path entry = themes_dir / e.name;
    std::string file_name = std::move(e.name);
    std::error_code stat_ec;
    bool folder = std::filesystem::is_directory(entry, stat_ec);  // follows links
    std::string name;
    if (!stat_ec && folder) {
      if (!is_regular(entry / "theme.toml") && !is_regular(entry / "theme.lua")) continue;
      name = file_name;
    } else {
      // Whatever is not known to be a folder, a broken link included, is judged by its name alone.
      // The last dot counts, so "a.b.toml" is the theme "a.b".
      std::size_t dot = file_name.rfind('.');
      if (dot == std::string::npos || dot == 0) continue;  // no extension
      std::string_view extension = std::string_view(file_name).substr(dot + 1);
      if (!ascii_iequals(extension, "toml") && !ascii_iequals(extension, "lua")) continue;
      name = file_name.substr(0, dot);
    }
    // Converted before the comparison and the insert, so names that become equal here are folded
    // too.
    name = text::from_utf8_lossy(name);
    if (name == "dark" || name == "light") continue;
    found.insert(std::move(name));
  }
  result.insert(result.end(), found.begin(), found.end());
  return result;
}

// The name comes from the manifest, not from the folder; entries whose manifest does not load are
// skipped.
std::vector<std::string> list_plugins(const std::vector<std::filesystem::path>& folders) {
  std::set<std::string> names;
  for (const auto& folder : folders) {
    auto listed = list_dir(folder);
    if (!listed) continue;
    for (const auto& e : *listed) {
      auto manifest = PluginManifest::load(folder / e.name);
      if (manifest) names.insert(manifest->name);
    }
  }
  return {names.begin(), names.end()};
}

void push_read(lua_State* L, Paths lexical, Paths canonical) {
  // lua_pushcclosure takes the value on top of the stack as its upvalue, so the box has to be
  // pushed right before it.
  lua_args::push_box(L, ReadBox{std::move(lexical), std::move(canonical)});
  lua_pushcclosure(L, &cfunction<read>, 1);
}

void push_themes(lua_State* L, std::filesystem::path themes_dir) {
  lua_args::push_box(L, FolderBox{{std::move(themes_dir)}});
  lua_pushcclosure(L, &cfunction<themes>, 1);
}

void push_plugins(lua_State* L, std::vector<std::filesystem::path> folders) {
  lua_args::push_box(L, FolderBox{std::move(folders)});
  lua_pushcclosure(L, &cfunction<plugins>, 1);
}

}  // namespace fs_api

}  // namespace tarvell::plugins
