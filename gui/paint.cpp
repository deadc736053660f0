/*
 * Draws quads, borders, shadows, images and tinted masks through a QPainter in logical
 * coordinates. Colours and fills become Qt brushes first, and rounded_rect_path gives quads,
 * borders, clips and shadow masks one shared outline. A shadow is rasterised as a white mask,
 * blurred on the CPU, kept in ShadowCache and coloured by draw_mask. Clips and opacities are
 * stacks kept beside the QPainter's own state: their scopes must nest, since pop_clip restores the
 * painter's opacity along with its clip.
 */
#include "gui/paint.h"

#include <QLinearGradient>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tarvell::gui {

namespace {

// The finite check comes before the clamp because std::clamp hands NaN straight back. Infinity
// also becomes 0 rather than 1, so a broken alpha draws nothing.
QColor qcolor(Rgba c) {
  auto f = [](float v) { return std::clamp(std::isfinite(v) ? v : 0.f, 0.f, 1.f); };
  return QColor::fromRgbF(f(c.r), f(c.g), f(c.b), f(c.a));
}

// The gradient line is fitted to `box`, so callers pass the whole shape, not its clipped part;
// otherwise the colours would shift as the shape scrolls under a clip.
QBrush brush_for(const Fill& fill, Rect box) {
  if (auto* c = std::get_if<Rgba>(&fill)) return QBrush(qcolor(*c));
  const auto& g = std::get<LinearGradient>(fill);
  auto line = gradient_line(g.angle_deg, box);
  QLinearGradient lg(QPointF(line.start.x, line.start.y), QPointF(line.end.x, line.end.y));
  lg.setColorAt(0, qcolor(g.from));
  lg.setColorAt(1, qcolor(g.to));
  return QBrush(lg);
}

bool fill_visible(const Fill& f) {
  if (auto* c = std::get_if<Rgba>(&f)) return c->a > 0;
  const auto& g = std::get<LinearGradient>(f);
  return g.from.a > 0 || g.to.a > 0;
}

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}
uint64_t fbits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Three box-blur passes of the alpha channel, horizontally then vertically.
void blur_alpha(QImage& img, int radius) {
  if (radius <= 0) return;
  int w = img.width(), h = img.height();
  std::vector<uint8_t> a(static_cast<size_t>(w) * h), tmp(a.size());
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<const uint32_t*>(img.constScanLine(y));
    for (int x = 0; x < w; ++x) a[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(row[x] >> 24);
  }
  // Each pass averages 2r+1 samples and spreads alpha by r, so three passes reach 3r. A radius of
  // 14 gives r = 7, a window of 15 and a reach of 21, which is the margin of 1.5 times the blur
  // that paint_shadow leaves around the shape.
  int r = std::max(1, radius / 2);
  auto pass = [&](bool horizontal) {
    int n = horizontal ? w : h, lines = horizontal ? h : w;
    for (int l = 0; l < lines; ++l) {
      auto at = [&](int i) -> uint8_t& {
        return horizontal ? a[static_cast<size_t>(l) * w + i] : a[static_cast<size_t>(i) * w + l];
      };
      auto out = [&](int i) -> uint8_t& {
        return horizontal ? tmp[static_cast<size_t>(l) * w + i] : tmp[static_cast<size_t>(i) * w + l];
      };
      int sum = 0;
      for (int i = -r; i <= r; ++i) sum += (i >= 0 && i < n) ? at(i) : 0;
      for (int i = 0; i < n; ++i) {
        out(i) = static_cast<uint8_t>(sum / (2 * r + 1));
        // Slides the window one step, so the cost per sample does not grow with r. With r = 1 and
        // input 0, 255, 0 the sum stays 255 and the output is 85, 85, 85.
        int add = i + r + 1, sub = i - r;
        sum += (add < n ? at(add) : 0) - (sub >= 0 ? at(sub) : 0);
      }
    }
    a.swap(tmp);
  };
  for (int k = 0; k < 3; ++k) {
    pass(true);
    pass(false);
  }
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(img.scanLine(y));
    for (int x = 0; x < w; ++x) {
      uint32_t al = a[static_cast<size_t>(y) * w + x];
      row[x] = al << 24 | al << 16 | al << 8 | al;  // white, premultiplied
    }
  }
}

}  // namespace

// Walks clockwise from the end of the top-left arc. Qt measures arc angles counter-clockwise from
// three o'clock, hence the sweeps of -90. Radii are clamped first so that neighbouring arcs can't
// overlap; a zero radius skips its arc, as the two lines already meet in the corner.
QPainterPath rounded_rect_path(Rect r, Corners<float> radii) {
  radii = clamp_radii(radii, r.size());
  QPainterPath p;
  if (radii == Corners<float>{}) {
    p.addRect(QRectF(r.x, r.y, r.w, r.h));
    return p;
  }
  float x0 = r.x, y0 = r.y, x1 = r.right(), y1 = r.bottom();
  p.moveTo(x0 + radii.top_left, y0);
  p.lineTo(x1 - radii.top_right, y0);
  if (radii.top_right > 0) p.arcTo(QRectF(x1 - 2 * radii.top_right, y0, 2 * radii.top_right, 2 * radii.top_right), 90, -90);
  p.lineTo(x1, y1 - radii.bottom_right);
  if (radii.bottom_right > 0)
    p.arcTo(QRectF(x1 - 2 * radii.bottom_right, y1 - 2 * radii.bottom_right, 2 * radii.bottom_right, 2 * radii.bottom_right), 0, -90);
  p.lineTo(x0 + radii.bottom_left, y1);
  if (radii.bottom_left > 0)
    p.arcTo(QRectF(x0, y1 - 2 * radii.bottom_left, 2 * radii.bottom_left, 2 * radii.bottom_left), 270, -90);
  p.lineTo(x0, y0 + radii.top_left);
  if (radii.top_left > 0) p.arcTo(QRectF(x0, y0, 2 * radii.top_left, 2 * radii.top_left), 180, -90);
  p.closeSubpath();
  return p;
}

PathBuilder& PathBuilder::move_to(Point p) {
  path_.moveTo(p.x, p.y);
  return *this;
}
PathBuilder& PathBuilder::line_to(Point p) {
  path_.lineTo(p.x, p.y);
  return *this;
}
PathBuilder& PathBuilder::close() {
  path_.closeSubpath();
  return *this;
}
PathBuilder& PathBuilder::add_circle(Point c, float r) {
  path_.addEllipse(QPointF(c.x, c.y), r, r);
  return *this;
}

// The pointer refers to the map's own entry. It survives later insertions but not the entry's
// eviction, so use it before the next put.
const QImage* ShadowCache::get(uint64_t key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

// Evicts in insertion order; a get does not refresh an entry. Call it only after get has missed,
// as paint_shadow does, so that a key sits in order_ once.
void ShadowCache::put(uint64_t key, QImage img) {
  if (map_.size() >= kMax && !order_.empty()) {
    map_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  map_[key] = std::move(img);
}

// Keeps a reference to the QPainter, which must outlive this object. `shadows` may be null; a
// blurred shadow's mask is then rebuilt at each call.
Painter::Painter(QPainter& p, Rect visible, float scale, ShadowCache* shadows)
    : p_(p), visible_(visible), scale_(scale), shadows_(shadows) {
  p_.setRenderHint(QPainter::Antialiasing, true);
  p_.setRenderHint(QPainter::SmoothPixmapTransform, true);
}

void Painter::fill_quad(Rect r, Corners<float> radii, const Fill& fill) {
  if (r.empty() || !fill_visible(fill)) return;
  if (r.intersect(clip_bounds()).empty()) return;
  radii = clamp_radii(radii, r.size());
  QBrush b = brush_for(fill, r);
  if (radii == Corners<float>{}) {
    p_.fillRect(QRectF(r.x, r.y, r.w, r.h), b);
  } else {
    p_.fillPath(rounded_rect_path(r, radii), b);
  }
}

void Painter::paint_border(Rect r, Corners<float> radii, Edges<float> bw, Rgba color) {
  if (color.transparent() || r.empty()) return;
  if (!(bw.top > 0 || bw.right > 0 || bw.bottom > 0 || bw.left > 0)) return;
  radii = clamp_radii(radii, r.size());
  if (radii == Corners<float>{}) {
    // Square corners: four strips, no path arithmetic.
    QColor c = qcolor(color);
    // The top strip takes its height first and the bottom gets what is left, so a translucent
    // colour isn't laid down twice. In a height of 44, top 30 and bottom 20 give b = 14 and no
    // side strips.
    float t = std::min(bw.top, r.h), b = std::min(bw.bottom, r.h - t);
    if (t > 0) p_.fillRect(QRectF(r.x, r.y, r.w, t), c);
    if (b > 0) p_.fillRect(QRectF(r.x, r.bottom() - b, r.w, b), c);
    float mid = r.h - t - b;
    if (mid > 0) {
      if (bw.left > 0) p_.fillRect(QRectF(r.x, r.y + t, std::min(bw.left, r.w), mid), c);
      if (bw.right > 0) p_.fillRect(QRectF(r.right() - std::min(bw.right, r.w), r.y + t, std::min(bw.right, r.w), mid), c);
    }
    return;
  }
  QPainterPath outer = rounded_rect_path(r, radii);
  Rect in = r.inset(bw.left, bw.top, bw.right, bw.bottom);
  // An inner corner shrinks by the wider of its two sides: radius 8 with a left border of 2 and no
  // top leaves 6. At 0 the hole's corner is square.
  Corners<float> inner_r{std::max(0.f, radii.top_left - std::max(bw.left, bw.top)),
                         std::max(0.f, radii.top_right - std::max(bw.right, bw.top)),
                         std::max(0.f, radii.bottom_right - std::max(bw.right, bw.bottom)),
                         std::max(0.f, radii.bottom_left - std::max(bw.left, bw.bottom))};
  QPainterPath ring = outer;
  if (!in.empty()) ring = outer.subtracted(rounded_rect_path(in, inner_r));
  p_.fillPath(ring, QBrush(qcolor(color)));
}

void Painter::paint_quad(Rect r, Corners<float> radii, const std::optional<Fill>& fill, Edges<float> border,
                         Rgba border_color) {
  if (fill) fill_quad(r, radii, *fill);
  paint_border(r, radii, border, border_color);
}

void Painter::paint_shadow(Rect r, Corners<float> radii, const BoxShadow& s) {
  if (s.color.transparent()) return;
  float blur = std::clamp(std::isfinite(s.blur) ? s.blur : 0.f, 0.f, 200.f);
  float spread = std::isfinite(s.spread) ? s.spread : 0;
  Rect sr{r.x + s.offset.x - spread, r.y + s.offset.y - spread, r.w + 2 * spread, r.h + 2 * spread};
  if (sr.empty()) return;
  Corners<float> sradii = clamp_radii(
      {radii.top_left + spread, radii.top_right + spread, radii.bottom_right + spread, radii.bottom_left + spread},
      sr.size());
  float margin = blur * 1.5f;
  Rect full{sr.x - margin, sr.y - margin, sr.w + 2 * margin, sr.h + 2 * margin};
  if (full.intersect(clip_bounds()).empty()) return;
  // The blurred mask may not exceed the visible area; otherwise draw it sharp.
  Rect vis = visible_;
  int dw = static_cast<int>(std::ceil(full.w * scale_)), dh = static_cast<int>(std::ceil(full.h * scale_));
  // Limits the blur to shapes near the window's size. In a window 600 wide, a blur of 14 has a
  // margin of 21, and `full` may be up to 600 + 84 + 64 = 748 wide.
  bool too_big = full.w > vis.w + 4 * margin + 64 || full.h > vis.h + 4 * margin + 64 || dw > 8192 || dh > 8192;
  if (blur <= 0 || too_big) {
    fill_quad(sr, sradii, s.color);
    return;
  }
  // Position and colour are left out, so equal shapes share one mask wherever they are; draw_mask
  // adds the colour. The scale is in because the mask is stored in device pixels.
  uint64_t key = mix(mix(mix(mix(fbits(sr.w), fbits(sr.h)), fbits(blur)), fbits(scale_)),
                     mix(mix(fbits(sradii.top_left), fbits(sradii.top_right)),
                         mix(fbits(sradii.bottom_right), fbits(sradii.bottom_left))));
  const QImage* mask = shadows_ ? shadows_->get(key) : nullptr;
  QImage local;
  if (!mask) {
    local = QImage(dw, dh, QImage::Format_ARGB32_Premultiplied);
    local.fill(Qt::transparent);
    {
      // The inner scope ends this painter before blur_alpha touches the pixels. The shape sits
      // `margin` in from the edges, leaving room for the blur.
      QPainter mp(&local);
      mp.setRenderHint(QPainter::Antialiasing);
      mp.scale(scale_, scale_);
      mp.fillPath(rounded_rect_path({margin, margin, sr.w, sr.h}, sradii), Qt::white);
    }
    blur_alpha(local, static_cast<int>(std::lround(blur * scale_)));
    if (shadows_) {
      shadows_->put(key, local);
      mask = shadows_->get(key);
    } else {
      mask = &local;
    }
  }
  draw_mask(*mask, full, s.color);
}

void Painter::fill_path(const PathBuilder& path, const Fill& fill) {
  QRectF b = path.path().boundingRect();
  p_.fillPath(path.path(), brush_for(fill, {static_cast<float>(b.x()), static_cast<float>(b.y()),
                                            static_cast<float>(b.width()), static_cast<float>(b.height())}));
}

void Painter::stroke_path(const PathBuilder& path, float width, const Fill& fill) {
  QRectF b = path.path().boundingRect();
  QPen pen(brush_for(fill, {static_cast<float>(b.x()), static_cast<float>(b.y()), static_cast<float>(b.width()),
                            static_cast<float>(b.height())}),
           std::max(0.f, width));
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p_.strokePath(path.path(), pen);
}

void Painter::draw_image(const QImage& img, Rect src, Rect dst, Corners<float> radii) {
  if (img.isNull() || dst.empty()) return;
  bool rounded = !(radii == Corners<float>{});
  if (rounded) {
    p_.save();
    p_.setClipPath(rounded_rect_path(dst, radii), Qt::IntersectClip);
  }
  p_.drawImage(QRectF(dst.x, dst.y, dst.w, dst.h), img, QRectF(src.x, src.y, src.w, src.h));
  if (rounded) p_.restore();
}

void Painter::draw_mask(const QImage& mask, Rect dst, Rgba color) {
  if (mask.isNull() || dst.empty()) return;
  QImage tinted(mask.size(), QImage::Format_ARGB32_Premultiplied);
  tinted.fill(qcolor(color.with_alpha(1)));
  {
    QPainter tp(&tinted);
    tp.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    tp.drawImage(0, 0, mask);
  }
  float old = static_cast<float>(p_.opacity());
  // The colour's alpha multiplies the current opacity: alpha 0.6 inside an opacity of 0.5 draws at
  // 0.3.
  p_.setOpacity(old * std::clamp(color.a, 0.f, 1.f));
  p_.drawImage(QRectF(dst.x, dst.y, dst.w, dst.h), tinted);
  p_.setOpacity(old);
}

// The recorded rectangle ignores the radii: it serves as a quick bound for skipping shapes, while
// QPainter does the exact clipping.
void Painter::push_clip(Rect r, Corners<float> radii) {
  p_.save();
  if (radii == Corners<float>{})
    p_.setClipRect(QRectF(r.x, r.y, r.w, r.h), Qt::IntersectClip);
  else
    p_.setClipPath(rounded_rect_path(r, radii), Qt::IntersectClip);
  clips_.push_back(clip_bounds().intersect(r));
}

void Painter::pop_clip() {
  if (clips_.empty()) return;
  clips_.pop_back();
  p_.restore();
}

// Stores the product with the enclosing opacity, so two nested levels of 0.5 give 0.25 and a pop
// needs only the value below.
void Painter::push_opacity(float o) {
  float v = opacity() * std::clamp(o, 0.f, 1.f);
  opacity_.push_back(v);
  p_.setOpacity(v);
}

void Painter::pop_opacity() {
  if (!opacity_.empty()) opacity_.pop_back();
  p_.setOpacity(opacity());
}

}  // namespace tarvell::gui
