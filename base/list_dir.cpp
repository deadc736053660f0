/*
 * Reads a folder through readdir and returns its names with their types, skipping entries that
 * fail to be read. Only a failure to open the folder is returned as an error; once reading has
 * begun, the result is what could be read, even if that is nothing.
 */
#include "base/list_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace tarvell {

namespace {

constexpr std::string_view kTarget = "tarvell_base::list_dir";

namespace fs = std::filesystem;

fs::file_type type_of_mode(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return fs::file_type::regular;
    case S_IFDIR: return fs::file_type::directory;
    case S_IFLNK: return fs::file_type::symlink;
    case S_IFIFO: return fs::file_type::fifo;
    case S_IFSOCK: return fs::file_type::socket;
    case S_IFCHR: return fs::file_type::character;
    case S_IFBLK: return fs::file_type::block;
    default: return fs::file_type::unknown;
  }
}

fs::file_type type_of(DIR* d, const dirent& e) {
  switch (e.d_type) {
    case DT_REG: return fs::file_type::regular;
    case DT_DIR: return fs::file_type::directory;
    case DT_LNK: return fs::file_type::symlink;
    case DT_FIFO: return fs::file_type::fifo;
    case DT_SOCK: return fs::file_type::socket;
    case DT_CHR: return fs::file_type::character;
    case DT_BLK: return fs::file_type::block;
    default: break;
  }
  // Some file systems leave the type to a lookup of the entry itself.
  struct stat st {};
  // The link itself is examined, not its target. An entry removed since it was read gets none and
  // stays in the listing.
  if (::fstatat(::dirfd(d), e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fs::file_type::none;
  return type_of_mode(st.st_mode);
}

struct Dir {
  DIR* d;
  ~Dir() {
    if (d != nullptr) ::closedir(d);
  }
};

}  // namespace

std::expected<std::vector<DirEntry>, std::error_code> list_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  // The stream now owns fd and Dir closes both; only when fdopendir fails is fd still ours to
  // close.
  Dir d{::fdopendir(fd)};
  if (d.d == nullptr) {
    // Saved first, since close may change errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  std::vector<DirEntry> out;
  for (int failures = 0; failures < kListDirFailureLimit;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // it must be zero beforehand.
    errno = 0;
    const dirent* e = ::readdir(d.d);
    if (e == nullptr) {
      const int err = errno;
      if (err == 0) break;  // the end
      ++failures;
      log::debug(kTarget, "folder entry unreadable, skipping",
                 {{"path", dir.string()}, {"error", fmt::format("{} (os error {})", std::strerror(err), err)}});
      continue;
    }
    // Only failures in a row count: seven, a good entry and seven more do not end the listing.
    failures = 0;
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    out.push_back(DirEntry{std::string(name), type_of(d.d, *e)});
  }
  return out;
}

}  // namespace tarvell
