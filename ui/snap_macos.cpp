#include "ui/snap_macos.h"

#include "base/log.h"
#include "gui/window.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QRasterWindow>
#include <QRegion>
#include <QScreen>

#include <algorithm>
#include <cmath>
#include <memory>

namespace tarvell::ui::snap_macos {

namespace {

struct Line {
  bool vertical;
  double at;  // overlay pixels: x for a vertical line, y (down) for a horizontal one
  QColor color;
};

// The dash rectangles of one line, dashes starting at the line's origin
// (the bottom for vertical lines, the left for horizontal ones).
void dashes(const Line& l, QSize size, const std::function<void(QRect)>& out) {
  int len = l.vertical ? size.height() : size.width();
  int on = static_cast<int>(kDashOn), period = static_cast<int>(kDashOn + kDashOff);
  int w = static_cast<int>(kLineWidth);
  int c = static_cast<int>(std::lround(l.at - kLineWidth / 2));
  for (int s = 0; s < len; s += period) {
    int e = std::min(s + on, len);
    if (l.vertical)
      out(QRect(c, size.height() - e, w, e - s));
    else
      out(QRect(s, c, e - s, w));
  }
}

class GuideWindow final : public QRasterWindow {
 public:
  GuideWindow() {
    setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowTransparentForInput |
             Qt::WindowDoesNotAcceptFocus | Qt::Tool);
    QSurfaceFormat f = format();
    f.setAlphaBufferSize(8);
    setFormat(f);
  }
  std::vector<Line> lines;

  void paint_to(QPainter& p, QSize size, const QRegion& area) const {
    p.setClipRegion(area);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(area.boundingRect(), Qt::transparent);
    for (const auto& l : lines) dashes(l, size, [&](QRect r) { p.fillRect(r, l.color); });
  }
  // The full-length strip of each line: what a move repaints.
  QRegion strips(QSize size) const {
    QRegion r;
    int w = static_cast<int>(kLineWidth);
    for (const auto& l : lines) {
      int c = static_cast<int>(std::lround(l.at - kLineWidth / 2));
      r += l.vertical ? QRect(c, 0, w, size.height()) : QRect(0, c, size.width(), w);
    }
    return r;
  }
  QRegion mask_for(QSize size) const {
    // One region per line from its sorted, disjoint dashes (cheap), then
    // four unions; adding hundreds of dashes one by one costs milliseconds.
    QRegion r;
    std::vector<QRect> rects;
    for (const auto& l : lines) {
      rects.clear();
      dashes(l, size, [&](QRect d) { rects.push_back(d); });
      if (l.vertical) std::reverse(rects.begin(), rects.end());  // top to bottom
      QRegion line;
      line.setRects(rects.data(), static_cast<int>(rects.size()));
      r += line;
    }
    return r;
  }

 protected:
  void paintEvent(QPaintEvent* e) override {
    QPainter p(this);
    paint_to(p, size(), e->region());
  }
};

// The one overlay of the UI thread, kept until the thread ends.
thread_local std::unique_ptr<GuideWindow> overlay;

}  // namespace

QWindow* launcher_window(gui::App& app) {
  if (app.windows().empty()) return nullptr;
  auto* host = app.windows().front()->host();
  return host ? host->native_window() : nullptr;
}

bool make_overlay(gui::App& app) {
  if (overlay) return true;
  auto w = std::make_unique<GuideWindow>();
  if (launcher_window(app) == w.get()) {
    log::error("tarvell_ui", "the guide overlay became the first window; guide lines are off");
    return false;
  }
  overlay = std::move(w);
  // Windows go before the application does.
  qAddPostRoutine([] { overlay.reset(); });
  return true;
}

void show_guides(gui::App& app, const GuideRequest& req) {
  if (!make_overlay(app)) return;
  GuideWindow& w = *overlay;
  const gui::RectD& f = req.screen;
  QRect geo(static_cast<int>(std::lround(f.x)), static_cast<int>(std::lround(gui::primary_screen_bottom() - (f.y + f.h))),
            std::max(1, static_cast<int>(std::lround(f.w))), std::max(1, static_cast<int>(std::lround(f.h))));
  auto color = [&](bool active) {
    return QColor::fromRgbF(static_cast<float>(req.red), static_cast<float>(req.green), static_cast<float>(req.blue),
                            static_cast<float>(active ? kActiveAlpha : kInactiveAlpha));
  };
  // Only the old and the new lines are painted again.
  QRegion dirty = w.strips(w.size());
  // Overlay pixels: x from the screen's left edge, y down from its top.
  w.lines = {
      {true, req.vertical1 - f.x, color(req.vertical_active)},
      {true, req.vertical2 - f.x, color(req.vertical_active)},
      {false, f.h - (req.horizontal1 - f.y), color(req.horizontal_active == ActiveHorizontal::First)},
      {false, f.h - (req.horizontal2 - f.y), color(req.horizontal_active == ActiveHorizontal::Second)},
  };
  bool resized = w.geometry() != geo;
  if (resized) w.setGeometry(geo);
  dirty += w.strips(geo.size());
  w.setMask(w.mask_for(geo.size()));
  if (resized)
    w.update();
  else
    w.update(dirty);
  QWindow* launcher = launcher_window(app);
  if (!w.isVisible()) {
    w.show();
    // Mapping keeps a window's old place in the stack: windows opened since
    // the last drag would cover the guides.
    w.raise();
  }
  // Just below the launcher: it covers the lines where they cross it.
  if (launcher && launcher->isVisible()) launcher->raise();
}

void hide_guides() {
  if (overlay) overlay->hide();
}

std::optional<gui::PointD> mouse_location() { return gui::mouse_location(); }
std::vector<gui::RectD> screen_frames() { return gui::screen_frames(); }
void alignment_haptic() {}

QWindow* overlay_window() { return overlay.get(); }

QImage overlay_image() {
  if (!overlay) return {};
  QImage img(overlay->size(), QImage::Format_ARGB32_Premultiplied);
  QPainter p(&img);
  overlay->paint_to(p, img.size(), QRegion(img.rect()));
  return img;
}

}  // namespace tarvell::ui::snap_macos
