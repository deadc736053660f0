#pragma once
// The 33 built-in glyphs as SVG assets compiled into the program, the element
// that draws one, and the program's own icon as an image.
//
// Every asset is 16 x 16 (viewBox "0 0 16 16") filled with currentColor, so
// the element's colour paints it. `Assets` has no state and may be asked from
// any thread; `glyph` is for the UI thread; `app_icon` is safe for concurrent
// first use.
#include "domain/records.h"
#include "gui/app.h"
#include "gui/element.h"
#include "gui/image.h"
#include "ui/theme.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvell::ui::icons {

// "icons/<name>.svg".
std::string asset_path(domain::Icon icon);
// The embedded SVG bytes of a glyph (borrowed from the program image).
std::span<const unsigned char> svg_bytes(domain::Icon icon);
// The embedded 128 x 128 RGBA PNG of the product mark.
std::span<const unsigned char> app_icon_png();
// The asset bytes for "icons/<name>.svg" (at least 10 bytes long); none for
// any other path.
std::optional<std::span<const unsigned char>> lookup(std::string_view path);

// The asset source the shell registers with the UI layer.
class Assets final : public gui::AssetSource {
 public:
  std::optional<std::vector<uint8_t>> load(const std::string& path) override;
  // Asset paths that start with `prefix` (byte-wise), in icon order.
  std::vector<std::string> list(const std::string& prefix) override;
};

// The glyph at exactly size x size px in `color`, neither growing nor shrinking.
gui::Element glyph(domain::Icon icon, HslaColor color, float size);

// The program's icon, one image for the whole process.
const gui::ImageSource& app_icon();

}  // namespace tarvell::ui::icons
