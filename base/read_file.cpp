/*
 * Reads regular files into strings under a size limit. Both readers open through open_regular,
 * which checks the type on the opened descriptor, and then loop over read() until end of file or
 * the limit. They differ at the limit: read_file fails with TooLarge, while read_file_head returns
 * what it has. Failures come back as a ReadFileError with the path and a reason.
 */
#include "base/read_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace tarvell {

namespace {

std::string os_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

ReadFileError os_error(const std::filesystem::path& path, int err) {
  return ReadFileError{ReadFileError::Kind::Os, err, path.string(), os_text(err)};
}

ReadFileError too_large(const std::filesystem::path& path, std::size_t cap) {
  return ReadFileError{ReadFileError::Kind::TooLarge, 0, path.string(), fmt::format("larger than {} bytes", cap)};
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The open that never blocks, refusing anything but a regular file.
std::optional<ReadFileError> open_regular(const std::filesystem::path& path, Fd& f, struct stat& st) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once. The type is then taken
  // from the descriptor, so it describes the very file that will be read, even if the path is
  // replaced meanwhile.
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f.fd < 0) return os_error(path, errno);
  if (::fstat(f.fd, &st) != 0) return os_error(path, errno);
  if (!S_ISREG(st.st_mode)) return ReadFileError{ReadFileError::Kind::NotRegular, 0, path.string(), "not a regular file"};
  return std::nullopt;
}

}  // namespace

std::string ReadFileError::message() const { return fmt::format("{}: {}", path, reason); }

std::expected<std::string, ReadFileError> read_file_head(const std::filesystem::path& path, std::size_t limit) {
  Fd f{-1};
  struct stat st {};
  if (auto err = open_regular(path, f, st)) return std::unexpected(std::move(*err));
  // The full limit is allocated up front and trimmed to the bytes read at the end.
  std::string data(limit, '\0');
  std::size_t have = 0;
  while (have < limit) {
    ssize_t n = ::read(f.fd, data.data() + have, limit - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(path, errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  data.resize(have);
  return data;
}

std::expected<std::string, ReadFileError> read_file(const std::filesystem::path& path, std::size_t cap) {
  Fd f{-1};
  struct stat st {};
  if (auto err = open_regular(path, f, st)) return std::unexpected(std::move(*err));
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > cap) return std::unexpected(too_large(path, cap));

  // Size the buffer from fstat, but read to the end: the file may have grown
  // (or shrunk) since; one byte past the cap is enough to know it is too big.
  std::string data;
  // The extra byte lets the final read see end of file without growing the buffer: 5 bytes under a
  // cap of 5 get a buffer of 6, one read fills 5 and the next returns 0.
  data.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, cap + 1));
  std::size_t have = 0;
  for (;;) {
    if (have == data.size()) {
      // A full buffer of cap + 1 bytes already proves the file too large, so reading stops.
      if (data.size() > cap) break;
      data.resize(std::min<std::size_t>(data.size() * 2 + 4096, cap + 1));
    }
    ssize_t n = ::read(f.fd, data.data() + have, data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(path, errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > cap) return std::unexpected(too_large(path, cap));
  data.resize(have);
  return data;
}

}  // namespace tarvell
