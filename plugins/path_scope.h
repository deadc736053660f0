#pragma once
// Path scopes of tarvell.fs.read and of plugin images, tarvell.fs.read
// itself, and the two listings every plugin may call (tarvell.themes,
// tarvell.plugins).
#include <lua.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvell::plugins {

using Paths = std::vector<std::filesystem::path>;

// Refuses '..' pieces, requires the home-expanded path to lie under a
// lexical prefix (component by component) and, when the path resolves, its
// canonical form under a canonical prefix. The value is the canonical path,
// or nothing when the path does not resolve; the error the refusal text
// beginning with `label`.
std::expected<std::optional<std::filesystem::path>, std::string> vet_scoped_path(std::string_view label,
                                                                                 std::string_view path,
                                                                                 const Paths& lexical,
                                                                                 const Paths& canonical);

// Whether `path` begins with `prefix`, whole component by component
// ("." and empty components count for nothing).
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix);

// The file system's canonical form, or the path itself when that fails.
std::filesystem::path canonical_or_self(const std::filesystem::path& path);

namespace fs_api {

inline constexpr std::size_t kMaxReadBytes = 16777216;

// Pushes tarvell.fs.read bound to the two prefix lists. Inside a protected call.
void push_read(lua_State* L, Paths lexical, Paths canonical);

// "dark", "light", then the sorted themes of the folder.
std::vector<std::string> list_themes(const std::filesystem::path& themes_dir);
// The sorted, distinct names of the plugins the folders hold.
std::vector<std::string> list_plugins(const std::vector<std::filesystem::path>& folders);

// Pushes tarvell.themes / tarvell.plugins bound to their folders.
void push_themes(lua_State* L, std::filesystem::path themes_dir);
void push_plugins(lua_State* L, std::vector<std::filesystem::path> folders);

}  // namespace fs_api

}  // namespace tarvell::plugins
