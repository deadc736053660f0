/*
 * Collects the files below a set of roots by depth-first recursion, and decides whether a changed
 * path could matter to them. Directory reading is passed in as a function, so the same recursion
 * runs over a real disk or a made-up tree. One result list and one set of seen paths go through
 * the whole scan, which makes the cap and the removal of duplicates hold across roots. Hidden
 * names and ignored folders are tested in the walk and again in the path filter, so a change to
 * those rules has to be made in both.
 */
#include "indexing/platform/walk.h"

#include <system_error>

#include "base/list_dir.h"
#include "base/log.h"
#include "base/text.h"

namespace tarvell::indexing::platform::walk {

namespace {

constexpr std::string_view kTarget = "tarvell_indexing::platform::walk";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Path components as Path::starts_with compares them: separators collapsed,
// "." components dropped, a leading "/" kept as its own component.
std::vector<std::string_view> components(const std::string& p) {
  // The views point into `p`, so that string must stay alive and unchanged while they are used.
  std::vector<std::string_view> out;
  std::string_view s(p);
  if (!s.empty() && s.front() == '/') out.emplace_back("/");
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == '/') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != '/') ++j;
    std::string_view c = s.substr(i, j - i);
    // A "." survives only as the first component, so "./a" and "a" stay different. The empty piece
    // after a trailing slash is dropped: "/r/" gives "/" and "r".
    if (!c.empty() && !(c == "." && !out.empty())) out.push_back(c);
    i = j;
  }
  return out;
}

}  // namespace

// Tests the text after the last dot, so "archive.tar.gz" is compared as "gz". A dot at position 0
// marks a hidden name and not an extension, so ".pdf" does not match.
bool has_indexed_extension(std::string_view name, const std::vector<std::string>& extensions) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  if (extensions.empty()) return false;
  const std::string_view ext = name.substr(dot + 1);
  for (const auto& want : extensions) {
    // Equal lengths also keep the index into `want` in range below.
    if (want.size() != ext.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < ext.size() && same; ++i) same = ascii_lower(want[i]) == ascii_lower(ext[i]);
    if (same) return true;
  }
  return false;
}

// A failed listing comes back empty, as Lister promises, so a caller cannot tell it from an empty
// folder.
std::vector<Entry> read_dir_list(const std::filesystem::path& dir) {
  std::vector<Entry> out;
  auto listed = list_dir(dir);
  if (!listed) return out;
  out.reserve(listed->size());
  for (const auto& e : *listed)
    out.push_back(Entry{text::from_utf8_lossy(e.name), e.type == std::filesystem::file_type::directory});
  return out;
}

// `depth` counts the levels still allowed below `dir`: at 0 its files are taken but no folder is
// entered.
void walk(const std::filesystem::path& dir, unsigned depth, const std::vector<std::string>& extensions,
          const std::vector<std::string>& ignore_dirs, const Lister& lister,
          domain::FilePaths& out, std::unordered_set<std::string>& visited) {
  // When an earlier root has filled the list, this returns before the lister runs, so later roots
  // are not read and the warning is not repeated.
  if (out.size() >= kFileCap) return;
  const auto entries = lister(dir);
  for (const auto& e : entries) {
    if (!e.name.empty() && e.name.front() == '.') continue;
    // The full path is formed only for entries that get past the name tests:
    // most files of a large tree fail the extension test.
    if (e.is_dir) {
      bool ignored = false;
      for (const auto& ig : ignore_dirs) {
        if (ig == e.name) { ignored = true; break; }
      }
      if (ignored || depth == 0) continue;
      walk(dir / e.name, depth - 1, extensions, ignore_dirs, lister, out, visited);
      // The nested call may have filled the list. Going on would push one file more, and the
      // equality test below would then never hold again.
      if (out.size() >= kFileCap) return;
    } else {
      if (!has_indexed_extension(e.name, extensions)) continue;
      auto full = (dir / e.name).native();
      // Roots may overlap and a lister may repeat a name; a path seen before does not count
      // towards the cap. Only files are remembered, so a folder reached from two roots is walked
      // for each, with the depth left from that root.
      if (!visited.insert(full).second) continue;
      out.push_back(std::move(full));
      if (out.size() == kFileCap) {
        log::warn(kTarget, "file index cap reached; remaining files and roots are not indexed",
                  {{"cap", kFileCap}, {"dir", dir.string()}});
        return;
      }
    }
  }
}

domain::FilePaths scan_with(const std::vector<std::filesystem::path>& roots, unsigned max_depth,
                            const std::vector<std::string>& extensions,
                            const std::vector<std::string>& ignore_dirs, const Lister& lister) {
  domain::FilePaths out;
  std::unordered_set<std::string> visited;
  for (const auto& root : roots) {
    // status() follows symbolic links, so a linked root is accepted, while a missing one sets `ec`
    // and is skipped.
    std::error_code ec;
    (void)std::filesystem::status(root, ec);
    if (ec) continue;
    walk(root, max_depth, extensions, ignore_dirs, lister, out, visited);
  }
  return out;
}

// One root that reaches the path is enough, because only components below that root are tested:
// with "build" ignored, /r/build/x is blocked from /r but accepted from a root /r/build. A path
// under no root is accepted too, so false means that it lies under a root and is blocked from each
// root that holds it.
bool path_is_walkable(const std::vector<std::filesystem::path>& roots, const std::vector<std::string>& ignore_dirs,
                      const std::filesystem::path& path) {
  const auto parts = components(path.native());
  bool contained = false;
  for (const auto& root : roots) {
    const auto root_parts = components(root.native());
    if (root_parts.size() > parts.size()) continue;
    bool prefix = true;
    // Whole components are compared, so /rx/a does not count as lying under /r.
    for (std::size_t i = 0; i < root_parts.size() && prefix; ++i) prefix = root_parts[i] == parts[i];
    if (!prefix) continue;
    contained = true;
    bool blocked = false;
    for (std::size_t i = root_parts.size(); i < parts.size() && !blocked; ++i) {
      const std::string name = text::from_utf8_lossy(parts[i]);
      if (!name.empty() && name.front() == '.') blocked = true;
      for (const auto& ig : ignore_dirs) {
        if (ig == name) blocked = true;
      }
    }
    if (!blocked) return true;
  }
  return !contained;
}

}  // namespace tarvell::indexing::platform::walk
