// Dragging the launcher window: it follows the pointer, snaps to the centre of
// the screen under the pointer and to two heights, and dashed guides show
// where it snaps. The moved origin is saved at the next dismissal, not here.
#include "ui/snap_macos.h"
#include "ui/tarvell.h"
#include "ui/views/launcher.h"

#include <cmath>

namespace tarvell::ui::views {
namespace {

double unit(float v) { return std::isfinite(v) ? std::clamp(static_cast<double>(v), 0.0, 1.0) : 0.0; }

const gui::RectD* screen_under(gui::PointD p, std::span<const gui::RectD> screens) {
  for (const auto& s : screens) {
    if (s.x <= p.x && p.x < s.x + s.w && s.y <= p.y && p.y < s.y + s.h) return &s;
  }
  return nullptr;
}

// Ends a drag as a release does; the guides go in a task of their own.
void end_drag(std::optional<DragState>& drag, gui::App& app) {
  if (!drag) return;
  drag.reset();
  app.executor().post([] { snap_macos::hide_guides(); });
}

}  // namespace

std::pair<DragState, GuideUpdate> drag_step(const DragState& drag, gui::PointD pointer,
                                            std::span<const gui::RectD> screens, const HslaColor& accent) {
  DragState next = drag;
  GuideUpdate u;
  const double x = pointer.x - drag.grab_x, y = pointer.y - drag.grab_y;
  if (const gui::RectD* s = screen_under(pointer, screens)) {
    const double w = drag.window_width, h = drag.window_height;
    const double cx = s->x + (s->w - w) * 0.5;
    const bool near_centre = std::fabs(x - cx) <= kSnapDistance;
    const double top = y + h;
    const double a = s->y + s->h * 2 / 3, b = s->y + s->h * 5 / 6;
    // A tie goes to the lower (two-thirds) line.
    const std::size_t line = std::fabs(top - b) < std::fabs(top - a) ? 1 : 0;
    const double candidate = line == 1 ? b : a;
    const bool near_line = std::fabs(top - candidate) <= kSnapDistance;
    u.x = near_centre ? cx : x;
    u.y = near_line ? candidate - h : y;
    // Only a snap that engages plays the haptic; leaving one is silent.
    u.haptic = (near_centre && !drag.centred) || (near_line && drag.snapped_line != line);
    next.centred = near_centre;
    next.snapped_line = near_line ? std::optional<std::size_t>(line) : std::nullopt;
    u.show = true;
    u.screen = *s;
    u.left_x = cx;
    u.right_x = cx + w;
    u.two_thirds_y = a;
    u.five_sixths_y = b;
  } else {
    next.centred = false;
    next.snapped_line.reset();
    u.x = x;
    u.y = y;
  }
  u.centred = next.centred;
  u.snapped_line = next.snapped_line;
  const gui::Rgba c = accent.to_rgba();
  u.red = unit(c.r);
  u.green = unit(c.g);
  u.blue = unit(c.b);
  return {next, u};
}

void apply_guide_update(gui::App& app, const GuideUpdate& u) {
  set_window_origin(app, u.x, u.y);
  if (!u.show) {
    snap_macos::hide_guides();
  } else {
    snap_macos::GuideRequest r;
    r.screen = u.screen;
    r.vertical1 = u.left_x;
    r.vertical2 = u.right_x;
    r.horizontal1 = u.two_thirds_y;
    r.horizontal2 = u.five_sixths_y;
    r.red = u.red;
    r.green = u.green;
    r.blue = u.blue;
    r.vertical_active = u.centred;
    using H = snap_macos::ActiveHorizontal;
    r.horizontal_active = !u.snapped_line ? H::None : *u.snapped_line == 0 ? H::First : H::Second;
    snap_macos::show_guides(app, r);
  }
  if (u.haptic) snap_macos::alignment_haptic();
}

void LauncherView::on_sheet_mouse_down(const gui::MouseDownEvent& ev, gui::EventCx& ecx, gui::Cx<LauncherView>& cx) {
  if (ev.button != gui::MouseButton::Left) return;
  auto at = window_origin(cx.app());
  if (!at) return;
  // The pointer on screen, not the event's place in the window: the window
  // itself moves under the pointer while it is dragged.
  auto pointer = snap_macos::mouse_location();
  if (!pointer) return;
  gui::Size size = ecx.window().size();
  drag = DragState{pointer->x - at->x, pointer->y - at->y, size.w, size.h, false, std::nullopt};
}

void LauncherView::drag_moved(const gui::MouseMoveEvent& ev, gui::EventCx&, gui::Cx<LauncherView>& cx) {
  if (!drag) return;
  if (ev.pressed != gui::MouseButton::Left) {
    end_drag(drag, cx.app());
    return;
  }
  auto pointer = snap_macos::mouse_location();
  if (!pointer) return;
  auto frames = snap_macos::screen_frames();
  auto [next, update] = drag_step(*drag, *pointer, frames, theme ? theme->accent : HslaColor{});
  drag = next;
  gui::App* app = &cx.app();
  cx.app().executor().post([app, update] { apply_guide_update(*app, update); });
}

void LauncherView::drag_ended(const gui::MouseUpEvent&, gui::EventCx&, gui::Cx<LauncherView>& cx) {
  end_drag(drag, cx.app());
}

}  // namespace tarvell::ui::views
