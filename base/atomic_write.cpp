#include "base/atomic_write.h"

#include "base/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tarvell {
namespace {

std::string error_text(int err) { return std::system_category().message(err); }

}  // namespace

std::recursive_mutex& write_lock() {
  static std::recursive_mutex* lock = new std::recursive_mutex();  // never destroyed: used until exit
  return *lock;
}

std::expected<void, std::string> write_atomic(const std::filesystem::path& file, std::string_view contents) {
  std::lock_guard guard(write_lock());
  // The resolved target, so a file that is a symbolic link stays a link and
  // its target gets the new contents.
  std::error_code ec;
  std::filesystem::path target = std::filesystem::canonical(file, ec);
  if (ec) target = file;
  std::string name = target.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) name = "config";
  std::filesystem::path dir = target.parent_path();
  std::filesystem::path tmp = dir / ("." + name + ".tmp");

  mode_t mode = 0666;  // less the umask, as for any new file
  bool keep_mode = false;
  struct stat st{};
  if (::stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    keep_mode = true;
  }

  // A temporary left by a crash, or a link planted at its name, goes first
  // (unlink never follows a link); O_EXCL|O_NOFOLLOW then refuses anything
  // that appears at the name in between.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(error_text(errno));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(error_text(errno));
  auto fail = [&](std::string why) -> std::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(why));
  };
  if (keep_mode && ::fchmod(fd, mode) != 0) return fail(error_text(errno));
  const char* p = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error_text(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(error_text(errno));
  }
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0 && errno != EINTR) return fail(error_text(errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(error_text(errno));
  // Make the rename itself durable; a failure here no longer loses data.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace tarvell
