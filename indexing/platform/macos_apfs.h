#pragma once
// Fast directory listing (names and object types only) and the search for
// application bundles. The record layout parsed here is the one the macOS
// bulk-attribute call returns; on Linux the listing itself is done with
// getdents64 (bulk_listing_linux.cpp).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace tarvell::indexing::platform::macos_apfs {

struct Entry {
  std::string name;   // lossy UTF-8
  bool is_dir = false;
  bool operator==(const Entry&) const = default;
};

// An I/O error: the operating system's (errno set) or our own invalid-input /
// invalid-data texts.
struct IoError {
  enum class Kind { Os, InvalidInput, InvalidData };
  Kind kind = Kind::Os;
  int os_errno = 0;
  std::string text;
  std::string display() const;
};

inline constexpr std::size_t kBulkBufSize = 65536;

// Attribute bits of the common group that a record must carry.
inline constexpr std::uint32_t kAttrCmnName = 0x00000001;
inline constexpr std::uint32_t kAttrCmnObjType = 0x00000008;
inline constexpr std::uint32_t kObjTypeDir = 2;
inline constexpr std::size_t kMinRecordLen = 36;

// Parses `count` bulk-attribute records at the start of `buf` (native byte
// order, each record starting where the previous one's length ends) and
// appends their entries to `out`. Pure: touches nothing but its arguments.
std::expected<void, IoError> parse_bulk_records(std::span<const std::byte> buf, std::size_t count,
                                                std::vector<Entry>& out);

// Parses one buffer of linux_dirent64 records (`len` bytes filled by
// getdents64). Fails with invalid data on a malformed record, and when an
// entry's type is DT_UNKNOWN (the caller then reads the directory plainly).
// "." and ".." are left out.
std::expected<void, IoError> parse_dirent64_records(std::span<const std::byte> buf, std::size_t len,
                                                    std::vector<Entry>& out);

// Lists `dir`: entries in the order the kernel delivers them, or an error.
std::expected<std::vector<Entry>, IoError> bulk_list(const std::filesystem::path& dir);

// Appends every application bundle found under `dir` (up to `depth` levels
// below it) to `out`.
void walk(const std::filesystem::path& dir, unsigned depth, std::vector<std::filesystem::path>& out);

}  // namespace tarvell::indexing::platform::macos_apfs
