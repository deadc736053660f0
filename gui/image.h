#pragma once
// Image sources and their decoded surfaces. Decoding is lazy, bounded by an
// allocation limit, and never blocks the UI thread on a file: path images load
// on the background executor and draw nothing until they are ready.
#include "gui/geometry.h"

#include <QByteArray>
#include <QImage>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tarvell::gui {

class UiExecutor;
class BackgroundExecutor;

enum class ImageFormat { Png, Jpeg, Webp, Gif, Bmp, Svg };

// Pixels in memory: BGRA bytes with straight alpha.
class RenderImage {
 public:
  static std::shared_ptr<RenderImage> from_bgra(int width, int height, std::span<const uint8_t> bytes);
  int width() const { return image_.width(); }
  int height() const { return image_.height(); }
  const QImage& image() const { return image_; }  // Format_ARGB32

 private:
  QImage image_;
};

struct ImagePath {
  std::filesystem::path path;
};
struct ImageBytes {
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  ImageFormat format = ImageFormat::Png;
};
struct ImagePixels {
  std::shared_ptr<const RenderImage> pixels;
};
using ImageSource = std::variant<ImagePath, ImageBytes, ImagePixels>;

struct ImageLimits {
  size_t max_decoded_bytes = 64u << 20;  // per image
  size_t max_file_bytes = 16u << 20;
};

class ImageCache {
 public:
  enum class State { Loading, Ready, Failed };
  struct Entry {
    State state = State::Loading;
    Size intrinsic;           // logical size; SVG: its default size
    QImage image;             // premultiplied; empty for SVG
    QByteArray svg;           // SVG documents are kept and rasterised at the drawn size
    std::shared_ptr<const void> owner;  // keeps the source's bytes alive, so its address stays unique
    uint64_t last_used = 0;
    // Rasters of an SVG at drawn sizes.
    std::unordered_map<uint64_t, QImage> svg_rasters;
  };

  ImageCache(UiExecutor& ui, BackgroundExecutor& bg, ImageLimits limits = {});
  ~ImageCache();

  // The entry for a source, starting its load when it is new.
  Entry& get(const ImageSource& src);
  // Called on the UI thread when a path image finished loading.
  void set_on_loaded(std::function<void()> fn) { on_loaded_ = std::move(fn); }
  // Drops surfaces that no frame used for a while.
  void end_frame();
  const ImageLimits& limits() const { return limits_; }

  // Decodes image bytes under the allocation limit (the header's size is
  // checked before any pixel is allocated). Null on failure.
  static QImage decode(const QByteArray& data, const char* format, size_t max_decoded_bytes);
  // An SVG rendered at `size` device pixels (empty when it does not parse).
  static QImage rasterize_svg(const QByteArray& svg, QSize size);

 private:
  std::string key_of(const ImageSource& src) const;
  UiExecutor& ui_;
  BackgroundExecutor& bg_;
  ImageLimits limits_;
  std::unordered_map<std::string, Entry> entries_;
  std::function<void()> on_loaded_;
  uint64_t frame_ = 1;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvell::gui
