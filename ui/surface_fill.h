#pragma once
// The one way a renderer gives a box its theme surface: the skin image when
// the theme has one for that surface, else the colour as a solid background.
#include "gui/element.h"
#include "ui/skin.h"
#include "ui/theme.h"

#include <memory>

namespace tarvell::ui::skin {

// With a skin: the image layer becomes the element's next child (callers add
// their content afterwards, so it draws over the skin) and no background is
// set. Without: the colour as the background; the radii are left to the
// caller's own corner radius.
gui::Element fill(gui::Element element, const PerSurface<std::shared_ptr<const SkinImage>>& skins, Surface surface,
                  gui::Corners<float> radii, HslaColor color);

}  // namespace tarvell::ui::skin
