#pragma once
// The operating system's icon of a path, as a 128 x 128 PNG in a cache folder:
// one file for all folders, one per file extension, one per path for the
// kinds whose icon is their own.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/ports.h"

namespace tarvell::indexing::platform {

// Draws the desktop's icon of a path as PNG bytes of `size` x `size`.
class FileIconRenderer {
 public:
  virtual ~FileIconRenderer() = default;
  virtual std::optional<std::vector<std::uint8_t>> render_png(const std::filesystem::path& path, int size) = 0;

  // The image file of a desktop entry's Icon value: an absolute path that is
  // a regular file, or a name looked up in the icon theme ("/" or ".." in a
  // name finds nothing).
  virtual std::optional<std::filesystem::path> locate_icon(std::string_view, int) { return std::nullopt; }
  // An image file (SVG, PNG, any format Qt reads) drawn into a `size` square.
  virtual std::optional<std::vector<std::uint8_t>> render_file_png(const std::filesystem::path&, int) {
    return std::nullopt;
  }
};

// The freedesktop icon theme's icon for the file's MIME type (file_icons_linux.cpp).
// `data_dirs`: the folders that hold "icons/" (XDG data dirs); empty: from
// the environment. `theme`: the theme searched first (its parents and
// "hicolor" follow).
std::shared_ptr<FileIconRenderer> make_desktop_icon_renderer(std::vector<std::filesystem::path> data_dirs = {},
                                                             std::string theme = "Adwaita");

// Writes a cache file so that a reader never sees it half-written: a
// temporary beside it, flushed, then renamed into place.
bool write_icon_file(const std::filesystem::path& target, const std::vector<std::uint8_t>& bytes);

// The cache key of a path: "app-<hash>", "folder", "ext-<ext>" or "file".
std::string icon_cache_key(const std::filesystem::path& path);

class SystemIconProvider : public domain::IconProvider {
 public:
  SystemIconProvider(std::filesystem::path dir, std::shared_ptr<FileIconRenderer> renderer);

  std::optional<std::filesystem::path> icon_for_path(const std::filesystem::path& path) override;

 private:
  std::filesystem::path dir_;
  std::shared_ptr<FileIconRenderer> renderer_;
  std::mutex memo_mu_;
  std::unordered_map<std::string, std::optional<std::filesystem::path>> memo_;
};

}  // namespace tarvell::indexing::platform
