// Bulk directory listing on Linux: getdents64 into one 64 KiB buffer per
// thread. It yields names and types only, like the macOS bulk call.
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/text.h"
#include "indexing/platform/macos_apfs.h"

namespace tarvell::indexing::platform::macos_apfs {

namespace {

// linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
constexpr std::size_t kDirentHeader = 19;

// Allocated on a thread's first call and reused by its later ones, so the next bulk_list on the
// same thread overwrites whatever still points into it.
std::byte* thread_buffer() {
  thread_local std::unique_ptr<std::byte[]> buf;
  if (!buf) buf = std::make_unique<std::byte[]>(kBulkBufSize);  // zero-filled
  return buf.get();
}

// Closes the descriptor on every way out of bulk_list, errors included. It is made only after open
// has succeeded, so fd is never negative.
struct FdGuard {
  int fd;
  ~FdGuard() { ::close(fd); }
};

}  // namespace

// Appends to out and stops at the first malformed record; entries parsed before it stay in out,
// and bulk_list drops them by returning the error.
std::expected<void, IoError> parse_dirent64_records(std::span<const std::byte> buf, std::size_t len,
                                                    std::vector<Entry>& out) {
  auto bad = [](const char* t) { return std::unexpected(IoError{IoError::Kind::InvalidData, 0, t}); };
  if (len > buf.size()) return bad("getdents64 returned more than the buffer");
  std::size_t pos = 0;
  while (pos < len) {
    if (pos + kDirentHeader > len) return bad("getdents64 entry header outside the buffer");
    std::uint16_t reclen;
    std::memcpy(&reclen, buf.data() + pos + 16, sizeof reclen);
    // The smallest record is 20 bytes, the header and a lone NUL. This also keeps the loop moving:
    // a length of 0 would never advance pos.
    if (reclen < kDirentHeader + 1) return bad("getdents64 entry shorter than its header");
    if (pos + reclen > len) return bad("getdents64 entry runs past the buffer");
    const auto type = static_cast<unsigned char>(buf[pos + 18]);
    const char* name = reinterpret_cast<const char*>(buf.data()) + pos + kDirentHeader;
    // A record of 24 bytes leaves 5 here: at most four name bytes and the NUL, with padding after
    // a shorter name.
    const std::size_t room = reclen - kDirentHeader;
    const void* nul = std::memchr(name, 0, room);
    if (nul == nullptr) return bad("getdents64 name outside entry");
    std::string_view raw(name, static_cast<const char*>(nul) - name);
    // Advanced before the skip below, or a "." entry would be read again forever.
    pos += reclen;
    if (raw.empty() || raw == "." || raw == "..") continue;
    // Some file systems give no type. The whole listing then fails instead of passing a folder off
    // as a file.
    if (type == DT_UNKNOWN) return bad("getdents64 entry of unknown type");
    out.push_back(Entry{text::from_utf8_lossy(raw), type == DT_DIR});
  }
  return {};
}

std::expected<std::vector<Entry>, IoError> bulk_list(const std::filesystem::path& dir) {
  const std::string& native = dir.native();
  // c_str() would end at the NUL and open a different folder.
  if (native.find('\0') != std::string::npos)
    return std::unexpected(IoError{IoError::Kind::InvalidInput, 0, "path contains an interior NUL"});
  int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError{IoError::Kind::Os, errno, {}});
  FdGuard guard{fd};
  std::byte* buf = thread_buffer();
  std::vector<Entry> entries;
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf, kBulkBufSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError{IoError::Kind::Os, errno, {}});
    }
    if (n == 0) break;
    auto parsed = parse_dirent64_records(std::span<const std::byte>(buf, kBulkBufSize),
                                         static_cast<std::size_t>(n), entries);
    if (!parsed) return std::unexpected(parsed.error());
  }
  return entries;
}

}  // namespace tarvell::indexing::platform::macos_apfs
