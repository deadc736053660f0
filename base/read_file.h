#pragma once
// Whole files that others control (plugin folders, bundles, themes, the
// user's configuration, images) are read through here and nowhere else.
// The open never blocks (a FIFO named like the file is refused, not waited
// on), only regular files are read, and no more than `cap` bytes are ever
// taken in: a file over its cap, or one that grows past it while it is read,
// is refused before its contents are kept.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace tarvell {

struct ReadFileError {
  enum class Kind { Os, NotRegular, TooLarge };
  Kind kind = Kind::Os;
  int os_error = 0;  // errno for Kind::Os
  std::string path;
  std::string reason;  // "not a regular file", "larger than N bytes", or the system's text

  // "{path}: {reason}"
  std::string message() const;
};

// Reads the file at `path` (symbolic links are followed, the target must be a
// regular file). Safe to call from any thread.
std::expected<std::string, ReadFileError> read_file(const std::filesystem::path& path, std::size_t cap);

// The first `limit` bytes (or fewer, the whole file) of the regular file at
// `path`, opened as read_file opens it; a longer file is not an error.
std::expected<std::string, ReadFileError> read_file_head(const std::filesystem::path& path, std::size_t limit);

// Caps for the kinds of files that have no cap of their own elsewhere: no
// real file of the kind comes near them.
inline constexpr std::size_t kManifestCap = 1u << 20;  // manifest.toml
inline constexpr std::size_t kScriptCap = 4u << 20;    // main.lua, theme.lua
inline constexpr std::size_t kConfigCap = 4u << 20;    // config.toml, keys.toml, theme.toml, window state
inline constexpr std::size_t kPlistCap = 4u << 20;     // Info.plist, desktop entries
inline constexpr std::size_t kImageCap = 16u << 20;    // images read from paths

}  // namespace tarvell
