#pragma once
// Snap guides while the launcher window is dragged: one overlay window,
// built on the first guide request and reused, covering the screen it is
// given, transparent to input, shown just below the launcher window.
//
// The overlay is shaped to its four dashed lines, so without a compositor
// (where a transparent window shows black) only the lines appear. Main
// thread only.
#include "gui/app.h"
#include "gui/host.h"

#include <QImage>

#include <optional>
#include <vector>

class QWindow;

namespace tarvell::ui::snap_macos {

enum class ActiveHorizontal { None, First, Second };

// Screen-space positions (y up, see ui/tarvell.h).
struct GuideRequest {
  gui::RectD screen;
  double vertical1 = 0, vertical2 = 0;      // x
  double horizontal1 = 0, horizontal2 = 0;  // y
  double red = 0, green = 0, blue = 0;      // sRGB, 0 to 1
  bool vertical_active = false;
  ActiveHorizontal horizontal_active = ActiveHorizontal::None;
};

inline constexpr double kLineWidth = 2, kDashOn = 7, kDashOff = 5;
inline constexpr double kActiveAlpha = 0.9, kInactiveAlpha = 0.45;

// The first window of the App (the launcher), or none.
QWindow* launcher_window(gui::App& app);
// Builds the overlay once per thread; false when it cannot be (nothing drawn).
bool make_overlay(gui::App& app);
// Builds the overlay if needed, lays it over the request's screen, draws the
// four guides and shows it just below the launcher window.
void show_guides(gui::App& app, const GuideRequest& req);
// Hides the overlay when it exists; never creates it.
void hide_guides();

std::optional<gui::PointD> mouse_location();
std::vector<gui::RectD> screen_frames();
// No haptic performer on Linux: nothing.
void alignment_haptic();

// For tests and the benchmark: the overlay's window (null before the first
// request) and the picture it paints now, in its own pixels.
QWindow* overlay_window();
QImage overlay_image();

}  // namespace tarvell::ui::snap_macos
