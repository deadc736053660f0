/*
 * Turns a theme's JSON image entries into decoded pictures and works out which part of a picture
 * goes where when it is painted. read_image_entry parses an entry into an ImageSpec, keeping a
 * malformed value as a problem to report later. anchor then resolves the file inside the theme's
 * folder, and load_within decodes it under a byte budget into a shared SkinImage. layer paints
 * that image, through nine_slice when it has a slice and fit_pieces otherwise. load_within opens
 * spec.file as it stands, so a path relative to the theme must be anchored first.
 */
#include "ui/skin.h"

#include "base/log.h"
#include "base/read_file.h"
#include "base/text.h"
#include "gui/paint.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <system_error>

namespace tarvell::ui {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "tarvell_ui::skin";
// Indexed by the Surface value and in step with kSurfaces: a new surface needs its key at the same
// position, or the two lookups below disagree.
constexpr std::array<std::string_view, kSurfaceCount> kKeys = {
    "window", "input", "row", "selection", "menu", "menu_selection", "button", "badge", "toast"};

std::string stays_inside(const fs::path& file) {
  return fmt::format("{}: an image path stays inside its theme's folder", text::from_utf8_lossy(file.string()));
}

// Compares whole path components, so /t/ab does not count as inside /t/a, as a plain string prefix
// would. A path is within itself.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::optional<double> number(const JsonValue& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

// NaN is tested first because std::max(x, 0.0) would return it; negative insets become 0.
float side(double x) { return std::isnan(x) ? 0.0f : static_cast<float>(std::max(x, 0.0)); }

}  // namespace

namespace skin {

std::optional<Surface> surface_from_key(std::string_view key) {
  for (std::size_t i = 0; i < kSurfaceCount; ++i)
    if (kKeys[i] == key) return kSurfaces[i];
  return std::nullopt;
}

std::string_view surface_key(Surface s) { return kKeys[static_cast<std::size_t>(s)]; }

// An unknown key is logged and leaves the images untouched. A malformed value for a known key
// still replaces that surface's entry, with a problem that anchor returns as its error.
void read_image_entry(PerSurface<ImageSpec>& images, std::string_view key, const JsonValue& value) {
  auto surface = surface_from_key(key);
  if (!surface) {
    log::warn(kTarget, "unknown theme image, ignored", {{"key", key}});
    return;
  }
  auto file = ImageFile::from_value(value);
  if (!file) {
    ImageSpec bad;
    bad.problem = std::string(kImageValueProblem);
    images[*surface] = std::move(bad);
    return;
  }
  images[*surface] = ImageFile::into_spec(key, *file);
}

}  // namespace skin

// Accepts a plain string as the file, or an object that must have a string "file". In the object a
// null option counts as absent, while one of the wrong type rejects the whole value.
std::optional<ImageFile> ImageFile::from_value(const JsonValue& value) {
  if (value.is_string()) return ImageFile{File{value.get<std::string>()}};
  if (!value.is_object()) return std::nullopt;
  Table t;
  auto file = value.find("file");
  if (file == value.end() || !file->is_string()) return std::nullopt;
  t.file = file->get<std::string>();
  if (auto s = value.find("slice"); s != value.end() && !s->is_null()) {
    if (auto n = number(*s)) {
      t.slice = SliceFile{SliceFile::All{*n}};
    } else if (s->is_array() && s->size() == 4) {
      SliceFile::Sides sides;
      for (std::size_t i = 0; i < 4; ++i) {
        auto x = number((*s)[i]);
        if (!x) return std::nullopt;
        sides.values[i] = *x;
      }
      t.slice = SliceFile{sides};
    } else {
      return std::nullopt;
    }
  }
  if (auto f = value.find("fit"); f != value.end() && !f->is_null()) {
    if (!f->is_string()) return std::nullopt;
    t.fit = f->get<std::string>();
  }
  // The slots point into t, so t may be moved only after this loop.
  for (auto [name, slot] : {std::pair{"opacity", &t.opacity}, std::pair{"scale", &t.scale}}) {
    auto it = value.find(name);
    if (it == value.end() || it->is_null()) continue;
    auto n = number(*it);
    if (!n) return std::nullopt;
    *slot = *n;
  }
  return ImageFile{std::move(t)};
}

// Out-of-range values are corrected here rather than refused: an unknown fit or an unusable scale
// leaves the ImageSpec's default.
ImageSpec ImageFile::into_spec(std::string_view key, const ImageFile& file) {
  ImageSpec spec;
  if (auto f = std::get_if<File>(&file.v)) {
    spec.file = f->file;
    return spec;
  }
  const Table& t = std::get<Table>(file.v);
  spec.file = t.file;
  if (t.slice) {
    if (auto all = std::get_if<SliceFile::All>(&t.slice->v)) {
      float s = side(all->value);
      spec.slice = Insets{s, s, s, s};
    } else {
      const auto& v = std::get<SliceFile::Sides>(t.slice->v).values;
      spec.slice = Insets{side(v[0]), side(v[1]), side(v[2]), side(v[3])};
    }
  }
  if (t.fit) {
    if (*t.fit == "stretch") spec.fit = Fit::Stretch;
    else if (*t.fit == "cover") spec.fit = Fit::Cover;
    else if (*t.fit == "tile") spec.fit = Fit::Tile;
    else log::warn(kTarget, "unknown image fit, stretching", {{"key", key}, {"value", *t.fit}});
  }
  if (t.opacity) {
    double o = *t.opacity;
    // The negated test sends NaN to 1 along with values above 1: 1.7 gives 1, -0.2 gives 0.
    spec.opacity = o < 0 ? 0.0f : (!(o <= 1) ? 1.0f : static_cast<float>(o));
  }
  if (t.scale && *t.scale > 0) spec.scale = static_cast<float>(*t.scale);
  return spec;
}

// On failure the file stays as written. On success it becomes the resolved absolute path, so a
// second call would be refused by the root check.
std::expected<void, std::string> ImageSpec::anchor(const fs::path& folder) {
  if (problem) return std::unexpected(*problem);
  if (file.empty()) return std::unexpected(std::string("an image has no file"));
  if (file.has_root_name() || file.has_root_directory()) return std::unexpected(stays_inside(file));
  for (const auto& part : file)
    if (part == "..") return std::unexpected(stays_inside(file));
  std::error_code ec;
  // Resolving follows symbolic links, so a link in the folder that leads out of it is caught by
  // the comparison below, which the check for ".." cannot do. A missing file fails here.
  fs::path resolved = fs::canonical(folder / file, ec);
  std::string written = text::from_utf8_lossy(file.string());
  if (ec) return std::unexpected(fmt::format("{}: {}", written, ec.message()));
  // The folder is resolved too; otherwise a theme reached through a link would not match its own
  // files.
  fs::path root = fs::canonical(folder, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", written, ec.message()));
  if (!within(resolved, root)) return std::unexpected(stays_inside(file));
  file = std::move(resolved);
  anchored = true;
  return {};
}

namespace skin {

// budget_left counts decoded bytes at 4 a pixel. Going over it by the declared size is reported
// with its own flag and the byte count; other failures carry just a message.
std::expected<std::shared_ptr<const SkinImage>, LoadError> load_within(const ImageSpec& spec,
                                                                        std::uint64_t budget_left) {
  std::string name = spec.file.has_filename() ? text::from_utf8_lossy(spec.file.filename().string())
                                              : text::from_utf8_lossy(spec.file.string());
  auto fail = [&](std::string why) {
    return std::unexpected(LoadError{fmt::format("{}: {}", name, why)});
  };
  auto read = read_file(spec.file, kMaxFileBytes);
  if (!read) {
    const ReadFileError& e = read.error();
    if (e.kind == ReadFileError::Kind::TooLarge) return fail("larger than 16 MiB");
    if (e.kind == ReadFileError::Kind::Os) return fail(std::error_code(e.os_error, std::generic_category()).message());
    return fail(e.reason);
  }
  QByteArray data(read->data(), static_cast<qsizetype>(read->size()));

  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setDecideFormatFromContent(true);
  // Asks for the size before decoding, so an oversized picture is turned away before its pixels
  // are allocated. A 4096 by 4096 image counts as 67,108,864 bytes. Without a declared size, the
  // allocation limit below still applies.
  QSize declared = reader.size();
  if (declared.isValid()) {
    std::uint64_t bytes = static_cast<std::uint64_t>(std::max(0, declared.width())) *
                          static_cast<std::uint64_t>(std::max(0, declared.height())) * 4;
    if (bytes > budget_left)
      return std::unexpected(LoadError{
          fmt::format("{}: this theme's images pass 64 MiB decoded", text::from_utf8_lossy(spec.file.string())),
          true, bytes});
  }
  // The decoder itself is held to what the budget has left (in MiB, at least 1).
  std::uint64_t limit_mib = std::clamp<std::uint64_t>((budget_left + (1u << 20) - 1) >> 20, 1, kDecodedBudget >> 20);
  reader.setAllocationLimit(static_cast<int>(limit_mib));
  QImage decoded = reader.read();
  if (decoded.isNull()) return fail(reader.errorString().toStdString());
  if (decoded.width() == 0 || decoded.height() == 0) return fail("empty image");
  QImage rgba = decoded.convertToFormat(QImage::Format_RGBA8888);
  // Drops the decoder's copy before the output buffer is allocated, to keep peak memory down.
  decoded = QImage();
  const int w = rgba.width(), h = rgba.height();

  float opacity = std::clamp(spec.opacity, 0.0f, 1.0f);
  // std::clamp passes NaN through, and converting that to an integer below would be undefined.
  if (std::isnan(spec.opacity)) opacity = 1;
  // Nearest k in 0..256, ties to the smaller one.
  auto k = static_cast<std::uint32_t>(std::ceil(256.0 * opacity - 0.5));
  k = std::min<std::uint32_t>(k, 256);

  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    // Goes through constScanLine because QImage may pad its rows, while the output is packed.
    const std::uint8_t* src = rgba.constScanLine(y);
    std::uint8_t* dst = bgra.data() + static_cast<std::size_t>(y) * w * 4;
    for (int x = 0; x < w; ++x) {
      dst[x * 4 + 0] = src[x * 4 + 2];
      dst[x * 4 + 1] = src[x * 4 + 1];
      dst[x * 4 + 2] = src[x * 4 + 0];
      // Only alpha is scaled, since the colours are not premultiplied. With k 128, alpha 255
      // becomes (32640 + 128) / 256 = 128.
      dst[x * 4 + 3] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (k * src[x * 4 + 3] + 128) / 256));
    }
  }
  auto skin = std::make_shared<SkinImage>();
  skin->image = gui::RenderImage::from_bgra(w, h, bgra);
  skin->slice = spec.slice;
  skin->width = static_cast<std::uint32_t>(w);
  skin->height = static_cast<std::uint32_t>(h);
  skin->scale = spec.scale;
  skin->fit = spec.fit;
  return std::shared_ptr<const SkinImage>(std::move(skin));
}

// Gives a single image the whole budget and keeps only the error's message.
std::expected<std::shared_ptr<const SkinImage>, std::string> load(const ImageSpec& spec) {
  auto r = load_within(spec, kDecodedBudget);
  if (!r) return std::unexpected(std::move(r.error().message));
  return *r;
}

// Lower-case sizes are source pixels, capitals the destination. Insets are in source pixels, and
// scale is source pixels per destination unit. A 30 by 30 image with insets of 10 and scale 2,
// drawn at 100 by 50, gets 5 by 5 corners and its 10 by 10 centre stretched to 90 by 40.
std::vector<Piece> nine_slice(const std::optional<Insets>& insets, float w, float h, float scale, float W,
                              float H) {
  // Written as negated comparisons so that NaN sizes also give no pieces.
  if (!(w > 0) || !(h > 0) || !(W > 0) || !(H > 0)) return {};
  if (!insets) return {Piece{{0, 0, w, h}, {0, 0, W, H}}};
  float t = insets->top, r = insets->right, b = insets->bottom, l = insets->left;
  // Shrinks two opposite insets in proportion when they do not fit: 30 and 10 in a room of 20
  // become 15 and 5.
  auto fit_pair = [](float& a, float& c, float room) {
    float sum = a + c;
    if (sum > room && sum > 0) {
      a = room * a / sum;
      c = room * c / sum;
    }
  };
  fit_pair(l, r, w);
  fit_pair(t, b, h);
  float s = scale > 0 ? scale : 1;
  float L = l / s, R = r / s, T = t / s, B = b / s;
  // Fitted again because the destination may be smaller than the scaled corners: 10 and 10 in a
  // width of 12 become 6 and 6, with no middle.
  fit_pair(L, R, W);
  fit_pair(T, B, H);
  float cw = w - l - r, CW = W - L - R, ch = h - t - b, CH = H - T - B;

  std::vector<Piece> out;
  auto emit = [&](float sy, float shh, float dy, float dhh, float sx, float sww, float dx, float dww) {
    // Bands without area on either side are dropped, so insets of 0 leave just the centre piece.
    if (shh > 0 && dhh > 0 && sww > 0 && dww > 0) out.push_back(Piece{{sx, sy, sww, shh}, {dx, dy, dww, dhh}});
  };
  // Rows: top, middle, bottom; within each: left, centre, right.
  struct Band {
    float sy, sh, dy, dh;
  };
  const Band rows[3] = {{0, t, 0, T}, {t, ch, T, CH}, {h - b, b, H - B, B}};
  for (const Band& row : rows) {
    emit(row.sy, row.sh, row.dy, row.dh, 0, l, 0, L);
    emit(row.sy, row.sh, row.dy, row.dh, l, cw, L, CW);
    emit(row.sy, row.sh, row.dy, row.dh, w - r, r, W - R, R);
  }
  return out;
}

std::vector<Piece> fit_pieces(Fit fit, float w, float h, float scale, float W, float H) {
  if (!(w > 0) || !(h > 0) || !(W > 0) || !(H > 0)) return {};
  float s = scale > 0 ? scale : 1;
  switch (fit) {
    case Fit::Stretch:
      return nine_slice(std::nullopt, w, h, s, W, H);
    case Fit::Cover: {
      // k is source pixels per destination unit, and the smaller ratio keeps the crop inside the
      // picture. A 200 by 100 image on a 50 by 50 box has k 2 and shows the middle 100 by 100,
      // from x 50. The scale plays no part.
      float k = std::min(w / W, h / H);
      return {Piece{{(w - W * k) / 2, (h - H * k) / 2, W * k, H * k}, {0, 0, W, H}}};
    }
    case Fit::Tile: {
      float tw = w / s, th = h / s;
      double cols = std::ceil(static_cast<double>(W) / tw), rows = std::ceil(static_cast<double>(H) / th);
      // Counted in doubles, so a huge count cannot overflow. Past the limit the image is stretched
      // as one piece.
      if (!(cols * rows <= static_cast<double>(kMaxTiles))) return nine_slice(std::nullopt, w, h, s, W, H);
      std::vector<Piece> out;
      for (int row = 0;; ++row) {
        // Multiplied from the index rather than summed, so rounding errors do not build up across
        // tiles.
        float y = static_cast<float>(row) * th;
        if (!(y < H)) break;
        float rh = std::min(th, H - y);
        for (int col = 0;; ++col) {
          float x = static_cast<float>(col) * tw;
          if (!(x < W)) break;
          // The last tile is cropped, not squeezed: with tiles 10 wide on a width of 25, the third
          // is 5 wide and takes 5 times the scale in source pixels.
          float cw = std::min(tw, W - x);
          out.push_back(Piece{{0, 0, s * cw, s * rh}, {x, y, cw, rh}});
        }
      }
      return out;
    }
  }
  return {};
}

// The paint closure shares ownership of the image, and the pieces are worked out at each paint
// because the bounds are known only then. A slice takes precedence over the fit.
gui::Element layer(std::shared_ptr<const SkinImage> skin, gui::Corners<float> radii) {
  auto paint = [skin = std::move(skin), radii](gui::Rect bounds, gui::Painter& painter, gui::Window&) {
    if (!skin || !skin->image) return;
    auto w = static_cast<float>(skin->width), h = static_cast<float>(skin->height);
    std::vector<Piece> pieces = skin->slice ? nine_slice(skin->slice, w, h, skin->scale, bounds.w, bounds.h)
                                            : fit_pieces(skin->fit, w, h, skin->scale, bounds.w, bounds.h);
    // Corners are rounded only when one piece fills the box; with several, the radii would round
    // the pieces' inner edges as well.
    gui::Corners<float> corners = pieces.size() == 1 ? gui::clamp_radii(radii, bounds.size()) : gui::Corners<float>{};
    for (const Piece& p : pieces)
      painter.draw_image(skin->image->image(), p.src, p.dst.translated(bounds.origin()), corners);
  };
  // Absolute and full size, so the layer fills its parent without moving the other children.
  return gui::div().absolute().top(0).left(0).w(gui::pct(100)).h(gui::pct(100)).child(
      gui::canvas(std::move(paint)).w(gui::pct(100)).h(gui::pct(100)));
}

}  // namespace skin
}  // namespace tarvell::ui
