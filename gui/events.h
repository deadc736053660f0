/*
 * Carries pointer input to handlers as plain values, together with a context that refers to the
 * app and window without owning them. One EventCx can serve both phases of a dispatch: set_phase
 * moves it on, and a handler ends the walk by clearing a flag that the dispatching code reads
 * through propagating().
 */
#pragma once
// Pointer events and the context every event handler receives.
#include "gui/geometry.h"
#include "gui/keys.h"

#include <optional>
#include <variant>

namespace tarvell::gui {

class App;
class Window;

enum class MouseButton { Left, Right, Middle };

struct MouseDownEvent {
  MouseButton button = MouseButton::Left;
  Point pos;
  Modifiers mods{};
  int click_count = 1;  // 1, 2, 3...: counted by the layer
};

struct MouseUpEvent {
  MouseButton button = MouseButton::Left;
  Point pos;
  Modifiers mods{};
  int click_count = 1;
};

struct MouseMoveEvent {
  Point pos;
  std::optional<MouseButton> pressed{};  // the button held while moving
  Modifiers mods{};
};

struct ScrollLines {
  float x = 0, y = 0;
};
struct ScrollPixels {
  float x = 0, y = 0;
};

struct ScrollWheelEvent {
  Point pos;
  std::variant<ScrollLines, ScrollPixels> delta;
  Modifiers mods{};
  // The delta in pixels, lines counted at `line_height`.
  Point pixels(float line_height) const {
    // Line deltas are scaled, pixel deltas pass through: {0, -3} lines at a line height of 20
    // gives {0, -60}.
    if (auto* l = std::get_if<ScrollLines>(&delta)) return {l->x * line_height, l->y * line_height};
    auto& p = std::get<ScrollPixels>(delta);
    return {p.x, p.y};
  }
};

struct ClickEvent {
  MouseDownEvent down;
  MouseUpEvent up;
};

enum class DispatchPhase { Capture, Bubble };

class EventCx {
 public:
  EventCx(App& app, Window& window, DispatchPhase phase) : app_(app), window_(window), phase_(phase) {}
  App& app() { return app_; }
  Window& window() { return window_; }
  DispatchPhase phase() const { return phase_; }
  void stop_propagation() { propagate_ = false; }
  bool propagating() const { return propagate_; }
  void set_phase(DispatchPhase p) { phase_ = p; }

 private:
  App& app_;
  Window& window_;
  DispatchPhase phase_;
  // One-way: nothing here sets it back to true, and set_phase leaves it alone.
  bool propagate_ = true;
};

}  // namespace tarvell::gui
