/*
 * Finds or makes a PNG icon for a path and keeps it in a cache directory under a key shared by
 * paths that should look alike. icon_for_path looks in memory, then on disk, and only then asks
 * the renderer, storing the result through write_icon_file. The mutex guards just the memo and is
 * not held while rendering, so two threads may render the same key; each writes its own temporary
 * file and the last rename stands.
 */
#include "indexing/platform/system_icons.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/log.h"
#include "base/text.h"

namespace tarvell::indexing::platform {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "tarvell_indexing::platform::system_icons";
constexpr int kIconSize = 128;
constexpr std::size_t kMaxExtChars = 32;
// Files of these kinds can each carry an icon of their own, so they are keyed by path and not by
// extension. Entries must be lower case to match.
constexpr std::array<std::string_view, 7> kOwnIconExts = {"app", "exe", "lnk", "url", "ico", "cur", "appref-ms"};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The extension of the last component: none without a dot, when the only
// dot is the first character, and for "..".
std::optional<std::string> extension_of(const fs::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  auto slash = s.rfind('/');
  std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
  if (name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

bool write_icon_file(const fs::path& target, const std::vector<std::uint8_t>& bytes) {
  static std::atomic<std::uint64_t> counter{0};
  // The temporary file sits beside the target because rename is atomic only within one file
  // system. Process id and counter keep concurrent writers apart.
  fs::path tmp = target.parent_path() /
                 fmt::format(".{}.{}.{}.tmp", target.filename().string(), ::getpid(), counter.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  std::size_t done = 0;
  // A write may take only part of the data, so each round resumes at done; an interrupted call is
  // simply repeated.
  while (ok && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false; else done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that the final name does not appear ahead of its data after a
  // crash.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) ok = false;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// For example "report.PDF" gives "ext-pdf", a plain directory "folder" and a file without an
// extension "file". "Foo.app" gives "app-" and 16 hex digits hashed from its full path.
std::string icon_cache_key(const fs::path& path) {
  const std::string& raw = path.native();
  const auto ext = extension_of(path);
  const bool shell = raw.size() >= 6 && ascii_lower(std::string_view(raw).substr(0, 6)) == "shell:";
  bool own = false;
  if (ext) {
    const auto lower = ascii_lower(*ext);
    for (auto e : kOwnIconExts) own = own || lower == e;
  }
  // Decided before the directory test, or application bundles, being directories, would all share
  // the "folder" icon.
  if (shell || own) return fmt::format("app-{:016x}", xxh3_64(raw));
  std::error_code ec;
  if (fs::is_directory(fs::status(path, ec))) return "folder";
  if (ext && !ext->empty() && text::is_valid_utf8(*ext)) {
    std::string key = "ext-";
    std::size_t chars = 0;
    // Counts code points, not bytes: each one outside letters, digits and "-" becomes a single
    // "_", which keeps the key a plain file name.
    for (char32_t c : text::to_u32(ascii_lower(*ext))) {
      if (chars == kMaxExtChars) break;
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      key.push_back(keep ? static_cast<char>(c) : '_');
      ++chars;
    }
    return key;
  }
  return "file";
}

SystemIconProvider::SystemIconProvider(fs::path dir, std::shared_ptr<FileIconRenderer> renderer)
    : dir_(std::move(dir)), renderer_(std::move(renderer)) {}

std::optional<fs::path> SystemIconProvider::icon_for_path(const fs::path& path) {
  const std::string key = icon_cache_key(path);
  {
    std::lock_guard lock(memo_mu_);
    // A stored failure is returned as well, so a key that gave no icon is not rendered again while
    // its entry remains.
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
  }
  const fs::path file = dir_ / (key + ".png");
  std::optional<fs::path> outcome;
  std::error_code ec;
  if (fs::is_regular_file(fs::status(file, ec))) {
    outcome = file;
  } else {
    // An error here is only logged; if the directory is missing, the write below fails and the
    // outcome stays empty.
    fs::create_directories(dir_, ec);
    if (ec) log::debug(kTarget, "icons cache dir", {{"dir", dir_.string()}, {"error", ec.message()}});
    if (text::is_valid_utf8(path.native()) && renderer_) {
      if (auto png = renderer_->render_png(path, kIconSize); png && !png->empty()) {
        if (write_icon_file(file, *png)) outcome = file;
      }
    }
  }
  std::lock_guard lock(memo_mu_);
  memo_[key] = outcome;
  return outcome;
}

}  // namespace tarvell::indexing::platform
