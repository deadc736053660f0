#pragma once
// An existence test for file paths that asks the file system once per path
// and then answers from a map the caller owns (the launcher view). Entries
// never expire; the owner decides when to start over. UI thread only.
#include <filesystem>
#include <unordered_map>

namespace tarvell::ui::views {

// The key form of a path: repeated and trailing separators dropped, the root
// kept, nothing else changed ("." and ".." stay, since links make them
// meaningful). `std::filesystem::path` equality holds "a/b/" and "a/b" apart;
// keys that went through this compare component by component.
std::filesystem::path normalize_path_key(const std::filesystem::path& p);

struct PathKeyHash {
  std::size_t operator()(const std::filesystem::path& p) const noexcept { return std::filesystem::hash_value(p); }
};

// Normalised path -> whether it existed when first asked.
using PathCache = std::unordered_map<std::filesystem::path, bool, PathKeyHash>;

// Whether the path exists (metadata readable, links followed), asking the
// file system only when the map has no answer yet.
bool path_exists_cached(PathCache& cache, const std::filesystem::path& path);

}  // namespace tarvell::ui::views
