/*
 * Converts colours between RGB and HSL and finds the end points of a CSS gradient line, all as
 * pure functions without shared state.
 */
#include "gui/geometry.h"

#include <numbers>

namespace tarvell::gui {

namespace {
// Callers pass a hue in 0..1 shifted by at most a third, so one wrap either way is enough.
float hue_to_channel(float p, float q, float t) {
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (t < 1.f / 6) return p + (q - p) * 6 * t;
  if (t < 1.f / 2) return q;
  if (t < 2.f / 3) return p + (q - p) * (2.f / 3 - t) * 6;
  return p;
}
}  // namespace

// The hue wraps, so -0.25 becomes 0.75, while saturation and lightness are clamped.
Rgba hsla_to_rgba(Hsla c) {
  float h = c.h - std::floor(c.h);
  float s = std::clamp(c.s, 0.f, 1.f), l = std::clamp(c.l, 0.f, 1.f);
  if (s == 0) return {l, l, l, c.a};
  float q = l < 0.5f ? l * (1 + s) : l + s - l * s;
  float p = 2 * l - q;
  return {hue_to_channel(p, q, h + 1.f / 3), hue_to_channel(p, q, h), hue_to_channel(p, q, h - 1.f / 3),
          c.a};
}

Hsla rgba_to_hsla(Rgba c) {
  float mx = std::max({c.r, c.g, c.b}), mn = std::min({c.r, c.g, c.b});
  float l = (mx + mn) / 2;
  // Greys leave here, before d could be a zero divisor.
  if (mx == mn) return {0, 0, l, c.a};
  float d = mx - mn;
  float s = l > 0.5f ? d / (2 - mx - mn) : d / (mx + mn);
  float h;
  if (mx == c.r)
    h = (c.g - c.b) / d + (c.g < c.b ? 6 : 0);
  else if (mx == c.g)
    h = (c.b - c.r) / d + 2;
  else
    h = (c.r - c.g) / d + 4;
  return {h / 6, s, l, c.a};
}

// For 90 degrees and a 100 x 50 box, the length is 100 and the line runs from the middle of the
// left edge to the middle of the right.
GradientLine gradient_line(float angle_deg, const Rect& box) {
  float t = angle_deg * std::numbers::pi_v<float> / 180;
  float dx = std::sin(t), dy = -std::cos(t);
  float len = std::abs(box.w * dx) + std::abs(box.h * dy);
  Point c{box.x + box.w / 2, box.y + box.h / 2};
  return {{c.x - dx * len / 2, c.y - dy * len / 2}, {c.x + dx * len / 2, c.y + dy * len / 2}};
}

}  // namespace tarvell::gui
