/*
 * Turns image sources into entries that hold either premultiplied pixels or an SVG document with
 * its default size. A first request for in-memory bytes or pixels fills its entry at once, while a
 * path leaves it Loading, reads and decodes on the background executor, and posts the result back
 * through the UI executor's inbox. Background work fills a private entry, so the map itself is
 * touched only by get, end_frame and that posted step. Calling end_frame once a frame ages the
 * entries and drops the ones that went unused.
 */
#include "gui/image.h"

#include "base/read_file.h"
#include "gui/executor.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QSvgRenderer>

#include <fstream>

namespace tarvell::gui {

// Bad dimensions or too few bytes give an object with a null image, not a null pointer; the cache
// later marks such a source Failed. Surplus bytes are ignored. Rows are taken as tightly packed,
// width * 4 bytes each.
std::shared_ptr<RenderImage> RenderImage::from_bgra(int width, int height, std::span<const uint8_t> bytes) {
  auto img = std::make_shared<RenderImage>();
  if (width <= 0 || height <= 0 || bytes.size() < static_cast<size_t>(width) * height * 4) return img;
  img->image_ = QImage(width, height, QImage::Format_ARGB32);
  for (int y = 0; y < height; ++y) {
    auto* row = img->image_.scanLine(y);
    const uint8_t* src = bytes.data() + static_cast<size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      // BGRA in memory is 0xAARRGGBB as a little-endian word: ARGB32.
      uint32_t px = uint32_t(src[x * 4 + 3]) << 24 | uint32_t(src[x * 4 + 2]) << 16 |
                    uint32_t(src[x * 4 + 1]) << 8 | uint32_t(src[x * 4]);
      // Bytes 10 20 30 FF (hex) become the word 0xFF302010.
      reinterpret_cast<uint32_t*>(row)[x] = px;
    }
  }
  return img;
}

namespace {
const char* format_name(ImageFormat f) {
  switch (f) {
    case ImageFormat::Png: return "png";
    case ImageFormat::Jpeg: return "jpeg";
    case ImageFormat::Webp: return "webp";
    case ImageFormat::Gif: return "gif";
    case ImageFormat::Bmp: return "bmp";
    case ImageFormat::Svg: return "svg";
  }
  return nullptr;
}

Size svg_default_size(const QByteArray& svg) {
  QSvgRenderer r(svg);
  if (!r.isValid()) return {};
  QSize s = r.defaultSize();
  return {static_cast<float>(s.width()), static_cast<float>(s.height())};
}

// Touches nothing but its arguments, so it can run on the background thread. An SVG without a
// positive default size fails, since there would be no intrinsic size to report. For raster data
// the null format lets Qt detect the type from the content.
void fill_entry(ImageCache::Entry& e, const QByteArray& data, bool is_svg, size_t limit) {
  if (is_svg) {
    Size s = svg_default_size(data);
    if (s.w <= 0 || s.h <= 0) {
      e.state = ImageCache::State::Failed;
      return;
    }
    e.svg = data;
    e.intrinsic = s;
    e.state = ImageCache::State::Ready;
    return;
  }
  QImage img = ImageCache::decode(data, nullptr, limit);
  if (img.isNull()) {
    e.state = ImageCache::State::Failed;
    return;
  }
  e.intrinsic = {static_cast<float>(img.width()), static_cast<float>(img.height())};
  e.image = std::move(img);
  e.state = ImageCache::State::Ready;
}
}  // namespace

QImage ImageCache::decode(const QByteArray& data, const char* format, size_t max_decoded_bytes) {
  QByteArray copy = data;
  QBuffer buf(&copy);
  buf.open(QIODevice::ReadOnly);
  QImageReader reader(&buf, format);
  // Qt counts this limit in whole megabytes and takes 0 as no limit, hence the floor of 1. The
  // default of 64 << 20 bytes gives 64.
  reader.setAllocationLimit(static_cast<int>(std::max<size_t>(1, max_decoded_bytes >> 20)));
  // With the default limit, 4096 x 4096 x 4 is exactly 67108864 and passes, while 5000 x 4000 x 4
  // is 80000000 and is refused. The 64-bit product keeps large header sizes from overflowing.
  QSize s = reader.size();
  if (s.isValid() && static_cast<uint64_t>(s.width()) * static_cast<uint64_t>(s.height()) * 4 > max_decoded_bytes)
    return {};
  QImage img = reader.read();
  if (img.isNull()) return {};
  // Checked again on the real pixels, because a format may not report its size up front or may use
  // more than 4 bytes a pixel.
  if (static_cast<uint64_t>(img.sizeInBytes()) > max_decoded_bytes) return {};
  return img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QImage ImageCache::rasterize_svg(const QByteArray& svg, QSize size) {
  if (size.isEmpty()) return {};
  QSvgRenderer r(svg);
  if (!r.isValid()) return {};
  QImage img(size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised memory, so whatever the SVG leaves undrawn must be cleared
  // first.
  img.fill(Qt::transparent);
  QPainter p(&img);
  r.render(&p, QRectF(0, 0, size.width(), size.height()));
  return img;
}

ImageCache::ImageCache(UiExecutor& ui, BackgroundExecutor& bg, ImageLimits limits)
    : ui_(ui), bg_(bg), limits_(limits) {}

// The flag is shared with pending loads, which may finish after the cache is gone.
ImageCache::~ImageCache() { *alive_ = false; }

// The prefix keeps the three kinds apart. In-memory sources are keyed by address, so equal bytes
// in two buffers make two entries.
std::string ImageCache::key_of(const ImageSource& src) const {
  if (auto* p = std::get_if<ImagePath>(&src)) return "p:" + p->path.string();
  if (auto* b = std::get_if<ImageBytes>(&src))
    return "b:" + std::to_string(reinterpret_cast<uintptr_t>(b->bytes.get()));
  auto& px = std::get<ImagePixels>(src);
  return "x:" + std::to_string(reinterpret_cast<uintptr_t>(px.pixels.get()));
}

ImageCache::Entry& ImageCache::get(const ImageSource& src) {
  std::string key = key_of(src);
  auto [it, inserted] = entries_.try_emplace(key);
  Entry& e = it->second;
  // Marks the entry as used in this frame, which is what keeps end_frame from dropping it. An
  // existing entry is returned whatever its state, so a failed source is not retried while its
  // entry lives.
  e.last_used = frame_;
  if (!inserted) return e;
  if (auto* b = std::get_if<ImageBytes>(&src)) {
    e.owner = b->bytes;
    if (!b->bytes) {
      e.state = State::Failed;
      return e;
    }
    // Wraps the source's bytes without copying; the owner set above keeps them alive during the
    // decode.
    QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(b->bytes->data()),
                                              static_cast<qsizetype>(b->bytes->size()));
    fill_entry(e, data, b->format == ImageFormat::Svg, limits_.max_decoded_bytes);
    // The stored document still points into the source's buffer, so detaching gives it a copy of
    // its own.
    if (e.state == State::Ready && !e.svg.isEmpty()) e.svg.detach();
    (void)format_name;
  } else if (auto* px = std::get_if<ImagePixels>(&src)) {
    e.owner = px->pixels;
    if (!px->pixels || px->pixels->image().isNull()) {
      e.state = State::Failed;
    } else {
      e.image = px->pixels->image().convertToFormat(QImage::Format_ARGB32_Premultiplied);
      e.intrinsic = {static_cast<float>(e.image.width()), static_cast<float>(e.image.height())};
      e.state = State::Ready;
    }
  } else {
    // A path: only a regular file, read with a cap, decoded off the UI thread
    // (a FIFO named "x.png" must not block the UI).
    auto path = std::get<ImagePath>(src).path;
    // Everything the task needs is captured by value, so the worker never reads the cache's
    // members.
    auto inbox = ui_.inbox();
    auto alive = alive_;
    size_t max_file = limits_.max_file_bytes, max_dec = limits_.max_decoded_bytes;
    bg_.post([this, path, key, inbox, alive, max_file, max_dec] {
      auto result = std::make_shared<Entry>();
      // The open never blocks and only a regular file is read, so a FIFO
      // swapped in at any moment cannot hold this thread.
      auto data = read_file(path, max_file);
      if (data) {
        auto ext = path.extension().string();
        // Lowercased so that "A.SVG" is also treated as an SVG.
        for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        fill_entry(*result, QByteArray(data->data(), static_cast<qsizetype>(data->size())), ext == ".svg", max_dec);
      } else {
        result->state = State::Failed;
      }
      inbox->post([this, key, result, alive] {
        // Must come before any member is used, as `this` may be dangling by now.
        if (!*alive) return;
        auto it = entries_.find(key);
        if (it == entries_.end()) return;
        // The loaded entry carries last_used 0, which would make it look long unused and let the
        // next end_frame drop it.
        uint64_t used = it->second.last_used;
        it->second = std::move(*result);
        it->second.last_used = used;
        if (on_loaded_) on_loaded_();
      });
    }, "image load");
  }
  return e;
}

void ImageCache::end_frame() {
  ++frame_;
  std::erase_if(entries_, [&](const auto& kv) {
    // An entry last used in frame 5 stays while frame_ is at most 7 and goes when it reaches 8.
    // Loading entries are kept, so the posted result still finds its place. Dropping an entry ends
    // the life of references that get returned for it.
    return kv.second.state != State::Loading && kv.second.last_used + 2 < frame_;
  });
}

}  // namespace tarvell::gui
