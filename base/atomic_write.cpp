#include "base/atomic_write.h"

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
  std::filesystem::path dir = file.parent_path();
  std::filesystem::path tmp = dir / ("." + file.filename().string() + ".tmp");

  mode_t mode = 0666;  // less the umask, as for any new file
  bool keep_mode = false;
  struct stat st{};
  if (::stat(file.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    keep_mode = true;
  }

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(error_text(errno));
  auto fail = [&](int err) -> std::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(error_text(err));
  };
  if (keep_mode && ::fchmod(fd, mode) != 0) return fail(errno);
  const char* p = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(tmp.c_str(), file.c_str()) != 0) return fail(errno);
  // Make the rename itself durable; a failure here no longer loses data.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace tarvell
