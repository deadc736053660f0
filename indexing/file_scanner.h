#pragma once
// The file index's scan settings and one walk of them on the blocking pool.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "domain/records.h"

namespace tarvell::indexing {

class FileScanner {
 public:
  // Extensions are normalised (trimmed, leading dots removed, ASCII
  // lower-cased, empty ones dropped); watch roots add each root's canonical
  // path when it differs.
  static std::shared_ptr<const FileScanner> create(std::vector<std::filesystem::path> roots, unsigned max_depth,
                                                   std::vector<std::string> extensions,
                                                   std::vector<std::string> ignore_dirs);

  // Absent only when the blocking scan job failed.
  asio::awaitable<std::optional<domain::FilePaths>> scan(
      std::shared_ptr<async::BlockingPool> pool) const;

  void warn_unlistable_roots() const;
  bool roots_configured_but_unavailable() const;

  const std::vector<std::filesystem::path>& roots() const { return roots_; }
  const std::vector<std::filesystem::path>& watch_roots() const { return watch_roots_; }
  const std::vector<std::string>& extensions() const { return extensions_; }
  const std::vector<std::string>& ignore_dirs() const { return ignore_dirs_; }
  unsigned max_depth() const { return max_depth_; }

 private:
  FileScanner() = default;
  std::vector<std::filesystem::path> roots_;
  std::vector<std::filesystem::path> watch_roots_;
  std::vector<std::string> extensions_;
  std::vector<std::string> ignore_dirs_;
  unsigned max_depth_ = 0;
};

}  // namespace tarvell::indexing
