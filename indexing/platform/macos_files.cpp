/*
 * Lists a directory for the indexer's walk and decides what package directories count as. scan
 * hands the walk a lister bound to the caller's extensions, and list_dir tries the bulk listing
 * first, then the plain read. Ordinary entries pass through in listing order, while packages are
 * either turned into files or dropped.
 */
#include "indexing/platform/macos_files.h"

#include "indexing/platform/macos_apfs.h"

namespace tarvell::indexing::platform::macos_files {

namespace {

// Compares the end of the name with each suffix after folding ASCII capitals, so "Foo.APP" matches
// ".app". The name must be longer than the suffix, so a folder called just ".app" is no package.
bool is_package_name(std::string_view name) {
  for (auto suffix : kPackageSuffixes) {
    if (name.size() <= suffix.size()) continue;
    auto tail = name.substr(name.size() - suffix.size());
    bool same = true;
    for (std::size_t i = 0; i < tail.size() && same; ++i) {
      char c = tail[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == suffix[i];
    }
    if (same) return true;
  }
  return false;
}

}  // namespace

std::vector<walk::Entry> list_dir(const std::filesystem::path& dir, const std::vector<std::string>& extensions) {
  std::vector<walk::Entry> listed;
  if (auto bulk = macos_apfs::bulk_list(dir)) {
    listed.reserve(bulk->size());
    for (auto& e : *bulk) listed.push_back(walk::Entry{std::move(e.name), e.is_dir});
  } else {
    listed = walk::read_dir_list(dir);
  }
  std::vector<walk::Entry> out;
  out.reserve(listed.size());
  for (auto& e : listed) {
    if (e.is_dir && is_package_name(e.name)) {
      // A bundle document of an indexed kind counts as one file; other
      // packages are opaque and left out.
      if (!walk::has_indexed_extension(e.name, extensions)) continue;
      e.is_dir = false;
    }
    out.push_back(std::move(e));
  }
  return out;
}

domain::FilePaths scan(const std::vector<std::filesystem::path>& roots, unsigned max_depth,
                       const std::vector<std::string>& extensions,
                       const std::vector<std::string>& ignore_dirs) {
  return walk::scan_with(roots, max_depth, extensions, ignore_dirs,
                         [&extensions](const std::filesystem::path& dir) { return list_dir(dir, extensions); });
}

}  // namespace tarvell::indexing::platform::macos_files
