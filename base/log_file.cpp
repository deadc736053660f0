/*
 * Holds the process's one log file: a descriptor, its path, byte count and cap, shared by all
 * threads behind one mutex. log_to_file opens and checks the new file before it takes the lock and
 * swaps it in, so a failed call leaves the current one in use. to_file then appends each line
 * under the lock, first moving a full file aside; a failed open or write closes the descriptor,
 * and lines are dropped until log_to_file succeeds again.
 */
#include "base/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace tarvell::log {

namespace {

struct File {
  std::mutex lock;
  int fd = -1;
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::uint64_t cap = 0;
};

File& file() {
  static File* f = new File();  // never destroyed: threads may log during exit
  return *f;
}

int open_log(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
}

bool write_all(int fd, std::string_view data) {
  // A write may take only part of the data: if 60 of 100 bytes go out, the next pass sends the
  // other 40.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Under the lock. Said on standard error: the log itself is what failed.
void give_up(File& f, const char* why) {
  std::fprintf(stderr, "tarvell: log file %s given up: %s\n", f.path.c_str(), why);
  if (f.fd >= 0) ::close(f.fd);
  f.fd = -1;
}

}  // namespace

std::optional<std::filesystem::path> default_log_file(const char* xdg_state_home, const char* home) {
  if (xdg_state_home && xdg_state_home[0] == '/')
    return std::filesystem::path(xdg_state_home) / "tarvell" / "tarvell.log";
  if (home && home[0] == '/') return std::filesystem::path(home) / ".local" / "state" / "tarvell" / "tarvell.log";
  return std::nullopt;
}

std::expected<void, std::string> log_to_file(const std::filesystem::path& path, std::uint64_t cap) {
  // The log names the user's files and queries: folders and file are the user's alone.
  std::filesystem::path dir;
  for (const auto& part : path.parent_path()) {
    dir /= part;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
  }
  const int fd = open_log(path);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  std::string why;
  // Asked of the open descriptor, not the path, so the answers concern the very file that will be
  // written.
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if ((st.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0) {
    why = std::strerror(errno);
  }
  if (!why.empty()) {
    ::close(fd);
    return std::unexpected(why);
  }
  File& f = file();
  std::lock_guard lock(f.lock);
  if (f.fd >= 0) ::close(f.fd);
  f.fd = fd;
  f.path = path;
  f.size = static_cast<std::uint64_t>(st.st_size);
  f.cap = cap;
  return {};
}

void stop_log_file() {
  File& f = file();
  std::lock_guard lock(f.lock);
  if (f.fd >= 0) ::close(f.fd);
  f.fd = -1;
}

namespace detail {

void to_file(std::string_view line) {
  File& f = file();
  std::lock_guard lock(f.lock);
  if (f.fd < 0) return;
  // With a cap of 1000 and 980 bytes written, a line of 20 still fits and one of 21 cuts the file
  // first. An empty file takes a line of any length.
  if (f.size > 0 && f.size + line.size() > f.cap) {
    std::filesystem::path older = f.path;
    older += ".1";
    ::close(f.fd);
    f.fd = -1;
    if (::rename(f.path.c_str(), older.c_str()) != 0) {
      std::fprintf(stderr, "tarvell: log file %s could not be cut: %s\n", f.path.c_str(), std::strerror(errno));
    }
    f.fd = open_log(f.path);
    if (f.fd < 0) return give_up(f, std::strerror(errno));
    f.size = 0;
  }
  if (!write_all(f.fd, line)) return give_up(f, std::strerror(errno));
  f.size += line.size();
}

}  // namespace detail

}  // namespace tarvell::log
