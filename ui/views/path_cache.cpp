/*
 * Answers whether a path exists, looking under its normalised key first and storing the result of
 * one stat call, found or missing, when the map has no entry.
 */
#include "ui/views/path_cache.h"

#include <string>
#include <sys/stat.h>

namespace tarvell::ui::views {

std::filesystem::path normalize_path_key(const std::filesystem::path& p) {
  const std::string& s = p.native();
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  // The size test keeps a lone "/" as the root.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return std::filesystem::path(std::move(out));
}

bool path_exists_cached(PathCache& cache, const std::filesystem::path& path) {
  auto key = normalize_path_key(path);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  // Any error counts as missing.
  struct stat st {};
  bool exists = ::stat(key.c_str(), &st) == 0;
  cache.emplace(std::move(key), exists);
  return exists;
}

}  // namespace tarvell::ui::views
