#pragma once
// Geometry and colour values of the element layer. Lengths are logical pixels.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <variant>

namespace tarvell::gui {

struct Point {
  float x = 0, y = 0;
  friend Point operator+(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
  friend Point operator-(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
  friend bool operator==(Point, Point) = default;
};

struct Size {
  float w = 0, h = 0;
  friend bool operator==(Size, Size) = default;
};

struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
  float left() const { return x; }
  float top() const { return y; }
  float right() const { return x + w; }
  float bottom() const { return y + h; }
  Point origin() const { return {x, y}; }
  Size size() const { return {w, h}; }
  bool contains(Point p) const { return p.x >= x && p.x < x + w && p.y >= y && p.y < y + h; }
  bool empty() const { return !(w > 0) || !(h > 0); }
  Rect intersect(const Rect& o) const {
    float l = std::max(x, o.x), t = std::max(y, o.y);
    float r = std::min(right(), o.right()), b = std::min(bottom(), o.bottom());
    return {l, t, std::max(0.f, r - l), std::max(0.f, b - t)};
  }
  Rect translated(Point d) const { return {x + d.x, y + d.y, w, h}; }
  Rect inset(float l, float t, float r, float b) const {
    return {x + l, y + t, std::max(0.f, w - l - r), std::max(0.f, h - t - b)};
  }
  friend bool operator==(const Rect&, const Rect&) = default;
};

template <class T>
struct Edges {
  T top{}, right{}, bottom{}, left{};
  static Edges all(T v) { return {v, v, v, v}; }
  friend bool operator==(const Edges&, const Edges&) = default;
};

template <class T>
struct Corners {
  T top_left{}, top_right{}, bottom_right{}, bottom_left{};
  static Corners all(T v) { return {v, v, v, v}; }
  friend bool operator==(const Corners&, const Corners&) = default;
};

// Radii are clamped to half the shorter side, so 9999 means fully round.
inline Corners<float> clamp_radii(Corners<float> c, Size s) {
  float lim = std::max(0.f, std::min(s.w, s.h) / 2);
  auto f = [lim](float r) { return std::clamp(std::isfinite(r) ? r : 0.f, 0.f, lim); };
  return {f(c.top_left), f(c.top_right), f(c.bottom_right), f(c.bottom_left)};
}

// A straight-alpha colour with components in 0..1.
struct Rgba {
  float r = 0, g = 0, b = 0, a = 1;
  static Rgba from_u32(uint32_t rgba) {
    return {((rgba >> 24) & 255) / 255.f, ((rgba >> 16) & 255) / 255.f,
            ((rgba >> 8) & 255) / 255.f, (rgba & 255) / 255.f};
  }
  Rgba with_alpha(float na) const { return {r, g, b, na}; }
  bool transparent() const { return !(a > 0); }
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// Hue as a fraction of a full turn, saturation, lightness and alpha in 0..1.
struct Hsla {
  float h = 0, s = 0, l = 0, a = 1;
  friend bool operator==(const Hsla&, const Hsla&) = default;
};

Rgba hsla_to_rgba(Hsla c);
Hsla rgba_to_hsla(Rgba c);

// CSS linear gradient: angle in degrees, 0 points up, clockwise; `from` at 0 %.
struct LinearGradient {
  float angle_deg = 180;
  Rgba from, to;
  friend bool operator==(const LinearGradient&, const LinearGradient&) = default;
};

using Fill = std::variant<Rgba, LinearGradient>;

// End points of a CSS gradient line across a box.
struct GradientLine {
  Point start, end;
};
GradientLine gradient_line(float angle_deg, const Rect& box);

struct BoxShadow {
  Rgba color;
  Point offset;
  float blur = 0;
  float spread = 0;
  friend bool operator==(const BoxShadow&, const BoxShadow&) = default;
};

}  // namespace tarvell::gui
