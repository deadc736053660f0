#pragma once
// Window traits and activation that Qt has no call for, on X11 (over Qt's
// own X connection). Nothing on another Qt platform.
#include "gui/app.h"

#include <cstdint>
#include <optional>

class QWindow;

namespace tarvell::ui::platform {

// Sets _NET_WM_STATE (above, sticky; skip taskbar and pager for an
// accessory) and _NET_WM_DESKTOP (all desktops) of a pop-up window.
void apply_window_traits(QWindow& w, gui::WindowKind kind, gui::ActivationPolicy policy);
// Activates with the given X time: _NET_ACTIVE_WINDOW (source: application)
// when the window manager supports it, else SetInputFocus.
void activate_with_time(QWindow& w, uint32_t x_time);
// Whether the server's input focus is on `w` or a window inside it; nothing
// off X11 or before the window exists there. Qt hears of the focus arriving
// only once it reads the server's event, so this can be ahead of Qt.
std::optional<bool> holds_input_focus(QWindow& w);
// True when a compositing manager owns _NET_WM_CM_S<screen>.
bool compositing();
// Flushes Qt's X connection.
void flush();
// True on Qt's xcb platform.
bool on_x11();

}  // namespace tarvell::ui::platform
