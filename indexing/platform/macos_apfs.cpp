/*
 * Decodes packed directory records into entries and searches a folder tree for names ending in
 * ".app". The search lists each folder with bulk_list, falls back to the plain reader when that
 * fails, and descends until its depth is used up. The decoder checks each length and offset before
 * reading through it and stops at the first malformed record. Both append to the caller's vector,
 * so a failed decode leaves the entries of earlier records in it.
 */
#include "indexing/platform/macos_apfs.h"

#include <cstring>

#include "base/text.h"
#include "indexing/platform/walk.h"

namespace tarvell::indexing::platform::macos_apfs {

std::string IoError::display() const {
  if (kind == Kind::Os) return std::strerror(os_errno);
  return text;
}

namespace {

// Copies the bytes because a record may start at an unaligned address. There is no bounds check:
// the caller must have checked at + sizeof(T).
template <class T>
T load(std::span<const std::byte> buf, std::size_t at) {
  T v;
  std::memcpy(&v, buf.data() + at, sizeof v);
  return v;
}

std::unexpected<IoError> invalid_data(const char* text) {
  return std::unexpected(IoError{IoError::Kind::InvalidData, 0, text});
}

// Folds ASCII letters only, so "Hidden.APP" matches, and so does a bare ".app".
bool ends_with_app(std::string_view name) {
  if (name.size() < 4) return false;
  std::string_view tail = name.substr(name.size() - 4);
  static constexpr char kApp[] = ".app";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kApp[i]) return false;
  }
  return true;
}

}  // namespace

std::expected<void, IoError> parse_bulk_records(std::span<const std::byte> buf, std::size_t count,
                                                std::vector<Entry>& out) {
  // Every bound is checked in 64-bit signed arithmetic so that no record
  // length or name reference can wrap around.
  const std::int64_t size = static_cast<std::int64_t>(buf.size());
  std::int64_t offset = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (offset + 4 > size) return invalid_data("getattrlistbulk entry header outside the buffer");
    const std::int64_t len = load<std::uint32_t>(buf, static_cast<std::size_t>(offset));
    if (offset + len > size) return invalid_data("getattrlistbulk entry runs past the buffer");
    // The minimum covers the fixed fields read below, up to byte 36, and keeps a zero length from
    // reading the same record again.
    if (len < static_cast<std::int64_t>(kMinRecordLen))
      return invalid_data("getattrlistbulk entry shorter than its header");
    const auto at = static_cast<std::size_t>(offset);
    const auto common = load<std::uint32_t>(buf, at + 4);
    if ((common & kAttrCmnName) == 0 || (common & kAttrCmnObjType) == 0)
      return invalid_data("getattrlistbulk entry missing ATTR_CMN_NAME/ATTR_CMN_OBJTYPE");
    const std::int64_t name_off = load<std::int32_t>(buf, at + 24);
    const std::int64_t name_len = load<std::uint32_t>(buf, at + 28);
    // The offset counts from its own field at byte 24, so -24 is the record's first byte and 12 is
    // byte 36, just after the fixed fields.
    if (name_off < -24) return invalid_data("getattrlistbulk name offset outside entry");
    // The range test must come first, as it guards the read of the last byte. For "abc", 24 + 12 +
    // 4 = 40 fits a 40-byte record.
    if (24 + name_off + name_len > len || name_len == 0 ||
        buf[static_cast<std::size_t>(offset + 24 + name_off + name_len - 1)] != std::byte{0})
      return invalid_data("getattrlistbulk name outside entry");
    const auto* name_start = reinterpret_cast<const char*>(buf.data()) + offset + 24 + name_off;
    std::string name = text::from_utf8_lossy(
        std::string_view(name_start, static_cast<std::size_t>(name_len - 1)));
    const auto obj_type = load<std::uint32_t>(buf, at + 32);
    if (!name.empty()) out.push_back(Entry{std::move(name), obj_type == kObjTypeDir});
    offset += len;
  }
  return {};
}

void walk(const std::filesystem::path& dir, unsigned depth, std::vector<std::filesystem::path>& out) {
  std::vector<Entry> entries;
  if (auto listed = bulk_list(dir)) {
    entries = std::move(*listed);
  } else {
    for (auto& e : platform::walk::read_dir_list(dir)) entries.push_back(Entry{std::move(e.name), e.is_dir});
  }
  for (const auto& e : entries) {
    if (e.name == "." || e.name == "..") continue;
    auto full = dir / e.name;
    if (ends_with_app(e.name)) {
      // A match is never entered, and its type is not checked.
      out.push_back(std::move(full));
    } else if (e.is_dir && depth != 0) {
      // Depth 0 still lists the folder but enters nothing below it.
      walk(full, depth - 1, out);
    }
  }
}

}  // namespace tarvell::indexing::platform::macos_apfs
