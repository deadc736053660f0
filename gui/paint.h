#pragma once
// Painting over QPainter in logical pixels: rounded quads with per-side
// borders, solid and CSS-gradient fills, cached blurred box shadows, rounded
// clips, images, tinted SVG masks, paths and text lines.
//
// Rule: no raster is ever allocated from an element's size alone. Rasters
// (shadows, SVG masks) are bounded by the visible clip, and a shadow too
// large to blur is drawn unblurred.
#include "gui/geometry.h"
#include "gui/text.h"

#include <QImage>
#include <QPainterPath>

#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

class QPainter;

namespace tarvell::gui {

class PathBuilder {
 public:
  PathBuilder& move_to(Point p);
  PathBuilder& line_to(Point p);
  PathBuilder& close();
  PathBuilder& add_circle(Point c, float r);
  const QPainterPath& path() const { return path_; }

 private:
  QPainterPath path_;
};

// Blurred shadow masks, keyed by their geometry and colour.
class ShadowCache {
 public:
  const QImage* get(uint64_t key) const;
  void put(uint64_t key, QImage img);
  size_t size() const { return map_.size(); }

 private:
  static constexpr size_t kMax = 64;
  std::list<uint64_t> order_;
  std::unordered_map<uint64_t, QImage> map_;
};

class Painter {
 public:
  // `visible` is the window's logical rectangle; `scale` the device pixel ratio.
  Painter(QPainter& p, Rect visible, float scale, ShadowCache* shadows);
  QPainter& qt() { return p_; }
  float scale() const { return scale_; }

  void fill_quad(Rect r, Corners<float> radii, const Fill& fill);
  // Borders are the outer rounded shape minus the inner one, so a single side
  // on a rounded box works.
  void paint_border(Rect r, Corners<float> radii, Edges<float> widths, Rgba color);
  void paint_quad(Rect r, Corners<float> radii, const std::optional<Fill>& fill, Edges<float> border, Rgba border_color);
  void paint_shadow(Rect r, Corners<float> radii, const BoxShadow& s);
  void fill_path(const PathBuilder& path, const Fill& fill);
  void stroke_path(const PathBuilder& path, float width, const Fill& fill);
  void draw_line(const ShapedLine& line, Point origin, float line_height) { line.paint(p_, origin, line_height); }
  void draw_text(const WrappedText& text, Point origin) { text.paint(p_, origin); }
  // Draws `src` (in image pixels) of the image onto `dst`, clipped to `radii`.
  void draw_image(const QImage& img, Rect src, Rect dst, Corners<float> radii = {});
  // A mask's alpha painted in `color`.
  void draw_mask(const QImage& mask, Rect dst, Rgba color);

  void push_clip(Rect r, Corners<float> radii = {});
  void pop_clip();
  Rect clip_bounds() const { return clips_.empty() ? visible_ : clips_.back(); }
  void push_opacity(float o);
  void pop_opacity();
  float opacity() const { return opacity_.empty() ? 1.f : opacity_.back(); }

 private:
  QPainter& p_;
  Rect visible_;
  float scale_;
  ShadowCache* shadows_;
  std::vector<Rect> clips_;
  std::vector<float> opacity_;
};

QPainterPath rounded_rect_path(Rect r, Corners<float> radii);

}  // namespace tarvell::gui
