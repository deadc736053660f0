/*
 * Maps an icon to its asset path and embedded bytes, and a path back to those bytes. asset_path
 * and lookup use the same folder and extension, so the path that glyph puts in an svg element is
 * one that Assets::load can resolve. The bytes stay borrowed spans until load or app_icon copies
 * them into owned storage.
 */
#include "ui/icons.h"

namespace tarvell::ui::icons {
namespace data {
// ui/icons/embed.cmake generates these.
extern const std::array<std::span<const unsigned char>, 33> kGlyphs;
extern const std::span<const unsigned char> kAppIconPng;
}  // namespace data

namespace {
constexpr std::string_view kFolder = "icons/";
constexpr std::string_view kExt = ".svg";
}  // namespace

std::string asset_path(domain::Icon icon) {
  std::string p(kFolder);
  p += icon.name();
  p += kExt;
  return p;
}

// operator[] does not check its index, so the generated table must follow the order of Icon's
// indexes and cover all of them.
std::span<const unsigned char> svg_bytes(domain::Icon icon) { return data::kGlyphs[icon.index()]; }

std::span<const unsigned char> app_icon_png() { return data::kAppIconPng; }

std::optional<std::span<const unsigned char>> lookup(std::string_view path) {
  // 10 is the 6 bytes of "icons/" plus the 4 of ".svg", so the length below cannot wrap:
  // "icons/clock.svg" gives 15 - 6 - 4 = 5, "clock".
  if (path.size() < 10 || !path.starts_with(kFolder) || !path.ends_with(kExt)) return std::nullopt;
  auto name = path.substr(kFolder.size(), path.size() - kFolder.size() - kExt.size());
  auto icon = domain::Icon::from_name(name);
  if (!icon) return std::nullopt;
  return svg_bytes(*icon);
}

std::optional<std::vector<uint8_t>> Assets::load(const std::string& path) {
  // The layer's interface hands out owned bytes; it keeps one parsed document
  // per asset, so this copy happens once per glyph.
  auto bytes = lookup(path);
  if (!bytes) return std::nullopt;
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

std::vector<std::string> Assets::list(const std::string& prefix) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < domain::Icon::kCount; ++i) {
    auto p = asset_path(*domain::Icon::from_index(i));
    if (p.starts_with(prefix)) out.push_back(std::move(p));
  }
  return out;
}

gui::Element glyph(domain::Icon icon, HslaColor color, float size) {
  return gui::svg(asset_path(icon)).size(size).flex_none().text_color(color.to_rgba());
}

const gui::ImageSource& app_icon() {
  // The static is initialised once, and callers that arrive meanwhile wait for it.
  static const gui::ImageSource source = [] {
    auto png = app_icon_png();
    auto bytes = std::make_shared<const std::vector<uint8_t>>(png.begin(), png.end());
    return gui::ImageSource(gui::ImageBytes{std::move(bytes), gui::ImageFormat::Png});
  }();
  return source;
}

}  // namespace tarvell::ui::icons
