#pragma once
// Skins: pictures a theme paints on its surfaces instead of their colours.
// A declaration (`ImageSpec`) comes from a theme layer's [images] table; it is
// anchored inside the folder of the file that declared it, decoded once into a
// `SkinImage` on the theme worker, and cut into pieces (nine-slice, stretch,
// cover, tile) at every paint on the UI thread.
#include "gui/element.h"
#include "gui/geometry.h"
#include "gui/image.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvell::ui {

using JsonValue = nlohmann::ordered_json;

// The nine skinnable surfaces, in their fixed order.
enum class Surface : std::uint8_t { Window, Input, Row, Selection, Menu, MenuSelection, Button, Badge, Toast };
inline constexpr std::size_t kSurfaceCount = 9;
inline constexpr std::array<Surface, kSurfaceCount> kSurfaces = {
    Surface::Window, Surface::Input,  Surface::Row,   Surface::Selection, Surface::Menu,
    Surface::MenuSelection, Surface::Button, Surface::Badge, Surface::Toast};

// One optional value per surface.
template <class T>
struct PerSurface {
  std::array<std::optional<T>, kSurfaceCount> slots{};
  std::optional<T>& operator[](Surface s) { return slots[static_cast<std::size_t>(s)]; }
  const std::optional<T>& operator[](Surface s) const { return slots[static_cast<std::size_t>(s)]; }
  bool empty() const {
    for (const auto& s : slots)
      if (s) return false;
    return true;
  }
  bool operator==(const PerSurface&) const = default;
};

struct Insets {
  float top = 0, right = 0, bottom = 0, left = 0;
  bool operator==(const Insets&) const = default;
};

enum class Fit : std::uint8_t { Stretch = 0, Cover = 1, Tile = 2 };

inline constexpr std::string_view kImageValueProblem =
    "not a file name or a table { file, slice, fit, opacity, scale }";

struct ImageSpec {
  std::filesystem::path file{};
  std::optional<Insets> slice{};
  Fit fit = Fit::Stretch;
  float opacity = 1;
  float scale = 1;
  bool anchored = false;
  std::optional<std::string> problem{};

  // Resolves `file` against the folder of the layer that declared it and keeps
  // it inside that folder (symbolic links followed). Changes the declaration
  // only on success.
  std::expected<void, std::string> anchor(const std::filesystem::path& folder);

  bool operator==(const ImageSpec&) const = default;
};

// The `slice` value as written: one number for all sides, or four.
struct SliceFile {
  struct All {
    double value = 0;
  };
  struct Sides {
    std::array<double, 4> values{};  // top, right, bottom, left
  };
  std::variant<All, Sides> v;
};

// An [images] value as written.
struct ImageFile {
  struct File {
    std::string file;
  };
  struct Table {
    std::string file;
    std::optional<SliceFile> slice;
    std::optional<std::string> fit;
    std::optional<double> opacity;
    std::optional<double> scale;
  };
  std::variant<File, Table> v;

  // Reads one raw [images] value; none when it fits neither form.
  static std::optional<ImageFile> from_value(const JsonValue& value);
  // The declaration it gives; `key` names the surface in warnings.
  static ImageSpec into_spec(std::string_view key, const ImageFile& file);
};

// A decoded skin: BGRA pixels with straight alpha and the opacity applied.
struct SkinImage {
  std::shared_ptr<const gui::RenderImage> image;
  std::optional<Insets> slice;
  std::uint32_t width = 0, height = 0;
  float scale = 1;
  Fit fit = Fit::Stretch;
};

// One copy from the image (src, image pixels) to the painted area (dst, px
// relative to the area's top-left corner).
struct Piece {
  gui::Rect src, dst;
  bool operator==(const Piece&) const = default;
};

namespace skin {

inline constexpr std::uint64_t kMaxFileBytes = 16ull << 20;      // 16 MiB
inline constexpr std::uint64_t kDecodedBudget = 64ull << 20;     // 64 MiB per theme
inline constexpr std::size_t kMaxTiles = 1024;

std::optional<Surface> surface_from_key(std::string_view key);
std::string_view surface_key(Surface s);

// Reads the [images] entry `key` = `value` into `images`: unknown keys warn
// and are skipped; a value of the wrong form gives a declaration whose
// problem says so.
void read_image_entry(PerSurface<ImageSpec>& images, std::string_view key, const JsonValue& value);

struct LoadError {
  std::string message;
  // The image's header declared more pixels than the budget had left; the
  // engine counts `declared_bytes` against the budget as if decoded.
  bool over_budget = false;
  std::uint64_t declared_bytes = 0;
};

// Reads and decodes an anchored declaration. The declared size is read from
// the image's header first and refused when width x height x 4 passes
// `budget_left`, so a small file that declares a huge picture never
// allocates it.
std::expected<std::shared_ptr<const SkinImage>, LoadError> load_within(const ImageSpec& spec,
                                                                        std::uint64_t budget_left);
// load_within with the whole budget, the error as its text.
std::expected<std::shared_ptr<const SkinImage>, std::string> load(const ImageSpec& spec);

std::vector<Piece> nine_slice(const std::optional<Insets>& insets, float w, float h, float scale, float W,
                              float H);
std::vector<Piece> fit_pieces(Fit fit, float w, float h, float scale, float W, float H);

// An element over the whole of its parent that paints the skin; the radii
// apply only when the skin is drawn as one piece.
gui::Element layer(std::shared_ptr<const SkinImage> skin, gui::Corners<float> radii);

}  // namespace skin
}  // namespace tarvell::ui
