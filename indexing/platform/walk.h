#pragma once
// The platform-neutral file walk: recursion over a lister, the extension
// test, plain directory reading and the path filter of the file-roots watcher.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "domain/records.h"

namespace tarvell::indexing::platform::walk {

struct Entry {
  std::string name;   // lossy UTF-8
  bool is_dir = false;  // never set for a symbolic link
  bool operator==(const Entry&) const = default;
};

// Files collected by one scan_with call, over all roots together.
inline constexpr std::size_t kFileCap = 50000;

// Lists one directory; never fails (an unreadable directory lists empty).
using Lister = std::function<std::vector<Entry>(const std::filesystem::path&)>;

domain::FilePaths scan_with(const std::vector<std::filesystem::path>& roots, unsigned max_depth,
                            const std::vector<std::string>& extensions,
                            const std::vector<std::string>& ignore_dirs, const Lister& lister);

void walk(const std::filesystem::path& dir, unsigned depth, const std::vector<std::string>& extensions,
          const std::vector<std::string>& ignore_dirs, const Lister& lister,
          domain::FilePaths& out, std::unordered_set<std::string>& visited);

bool has_indexed_extension(std::string_view name, const std::vector<std::string>& extensions);

std::vector<Entry> read_dir_list(const std::filesystem::path& dir);

// Whether a changed path can matter to the file index.
bool path_is_walkable(const std::vector<std::filesystem::path>& roots, const std::vector<std::string>& ignore_dirs,
                      const std::filesystem::path& path);

}  // namespace tarvell::indexing::platform::walk
