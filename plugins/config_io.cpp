#include "plugins/config_io.h"

#include "base/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tarvell::plugins {
namespace {

IoError os_error(int err) { return IoError{IoError::Kind::Other, std::system_category().message(err)}; }

}  // namespace

std::mutex& config_io_lock() {
  static std::mutex lock;
  return lock;
}

std::expected<toml_edit::Document, IoError> read_doc(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return toml_edit::Document{};
    return std::unexpected(os_error(errno));
  }
  std::string text;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!text::is_valid_utf8(text)) return std::unexpected(IoError{IoError::Kind::InvalidData, "stream did not contain valid UTF-8"});
  auto doc = toml_edit::Document::parse(std::move(text));
  if (!doc) return std::unexpected(IoError{IoError::Kind::InvalidData, doc.error().message});
  return std::move(*doc);
}

std::expected<void, IoError> write_config_atomically(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (ec) target = path;
  std::string name = target.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) name = "config";
  std::filesystem::path tmp = target.parent_path() / ("." + name + ".tmp");

  // A leftover temporary (a crash mid-write) or a planted link is taken away
  // first; unlink never follows a link, and O_EXCL|O_NOFOLLOW refuses anything
  // that appears at the name in between.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error(errno));

  auto fail = [&](IoError e) -> std::expected<void, IoError> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    if (n == 0) return fail(IoError{IoError::Kind::Other, "failed to write whole buffer"});
    done += static_cast<std::size_t>(n);
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && ::fchmod(fd, st.st_mode & 07777) != 0) return fail(os_error(errno));
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(os_error(errno));
  }
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0 && errno != EINTR) return fail(os_error(errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(os_error(errno));
  return {};
}

std::expected<void, IoError> config_set_string_list(const std::filesystem::path& path, std::string_view section,
                                                    std::string_view key, const std::vector<std::string>& values) {
  std::lock_guard lock(config_io_lock());
  auto doc = read_doc(path);
  if (!doc) return std::unexpected(doc.error());
  auto r = doc->set({std::string(section)}, key, toml_edit::Value::strings(values));
  if (!r) return std::unexpected(IoError{IoError::Kind::InvalidData, r.error()});
  return write_config_atomically(path, doc->text());
}

}  // namespace tarvell::plugins
