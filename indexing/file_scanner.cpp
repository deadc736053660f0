/*
 * Turns folder settings into a scanner and finds files with it. create normalises the settings
 * once, and the later steps only read them. scan first warns about roots it cannot open, then runs
 * the macOS search on the blocking pool. The root checks open the directories anew each time, so a
 * volume that comes back is noticed without a new scanner.
 */
#include "indexing/file_scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/text.h"
#include "indexing/platform/macos_files.h"

namespace tarvell::indexing {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "tarvell_indexing::file_scanner";

// Opens `dir` as a directory: 0 on success, else the error number.
int open_dir_errno(const fs::path& dir) {
  // O_DIRECTORY makes a plain file fail with ENOTDIR instead of opening.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // On success the stream owns fd and closedir closes it; on failure fd still has to be closed
  // here.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return err;
  }
  ::closedir(d);
  return 0;
}

}  // namespace

std::shared_ptr<const FileScanner> FileScanner::create(std::vector<fs::path> roots, unsigned max_depth,
                                                       std::vector<std::string> extensions,
                                                       std::vector<std::string> ignore_dirs) {
  auto s = std::shared_ptr<FileScanner>(new FileScanner());
  for (const auto& raw : extensions) {
    std::string_view e = text::trim(raw);
    while (!e.empty() && e.front() == '.') e.remove_prefix(1);
    // Only ASCII letters are lowered below; other characters stay as given.
    std::string lower(e);
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!lower.empty()) s->extensions_.push_back(std::move(lower));
  }
  for (const auto& root : roots) {
    s->watch_roots_.push_back(root);
    std::error_code ec;
    auto canonical = fs::canonical(root, ec);
    // A root that cannot be resolved is watched under its given path alone.
    if (!ec && canonical != root) s->watch_roots_.push_back(std::move(canonical));
  }
  // Moved only after the loop has read the roots.
  s->roots_ = std::move(roots);
  s->ignore_dirs_ = std::move(ignore_dirs);
  s->max_depth_ = max_depth;
  return s;
}

void FileScanner::warn_unlistable_roots() const {
  for (const auto& root : roots_) {
    const int err = open_dir_errno(root);
    // A missing root is passed over in silence, as an unmounted volume looks just like that.
    if (err != 0 && err != ENOENT)
      log::warn(kTarget, "file index root cannot be listed",
                {{"path", root.string()}, {"error", fmt::format("{} (os error {})", std::strerror(err), err)}});
  }
}

bool FileScanner::roots_configured_but_unavailable() const {
  if (roots_.empty()) return false;
  for (const auto& root : roots_)
    if (open_dir_errno(root) == 0) return false;
  return true;
}

asio::awaitable<std::optional<domain::FilePaths>> FileScanner::scan(
    std::shared_ptr<async::BlockingPool> pool) const {
  warn_unlistable_roots();
  // The job copies the settings, so the pool thread does not depend on this scanner's lifetime.
  auto job = [roots = roots_, exts = extensions_, ignore = ignore_dirs_, depth = max_depth_] {
    return platform::macos_files::scan(roots, depth, exts, ignore);
  };
  auto result = co_await async::spawn_blocking(std::move(pool), std::move(job));
  // An empty optional means the job itself failed, which the caller can tell from a scan that
  // found nothing.
  if (!result) {
    log::error(kTarget, "file scan task failed", {{"error", result.error().what}});
    co_return std::nullopt;
  }
  co_return std::move(*result);
}

}  // namespace tarvell::indexing
