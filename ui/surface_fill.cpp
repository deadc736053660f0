/*
 * Picks either a skin layer or a solid background; an empty slot and an image that tests false
 * both fall back to the colour.
 */
#include "ui/surface_fill.h"

namespace tarvell::ui::skin {

gui::Element fill(gui::Element element, const PerSurface<std::shared_ptr<const SkinImage>>& skins, Surface surface,
                  gui::Corners<float> radii, HslaColor color) {
  const auto& slot = skins[surface];
  if (slot && *slot) return std::move(element).child(layer(*slot, radii));
  return std::move(element).bg(gui::Fill(color.to_rgba()));
}

}  // namespace tarvell::ui::skin
