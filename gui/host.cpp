/*
 * Connects the element layer to Qt: a driver runs the executor from Qt's event loop, and a raster
 * window turns Qt's events into calls on the layer and asks it to draw. The host owns that window
 * and handles its flags, size, fades and transparency; attach() has to link the layer before input
 * or painting has any effect. Platform code can install process-wide hooks, which are looked up at
 * the time of use. The free functions at the end report screens and the pointer with y growing
 * upwards, and open a window on such a host.
 */
#include "gui/host.h"

#include <QCursor>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRasterWindow>
#include <QScreen>
#include <QWheelEvent>

#include <cmath>

namespace tarvell::gui {

// Gives the executor two callbacks: one wakes it from any thread, the other sets the single timer
// to the nearest deadline. Both lead to run_ready() on the thread of the event loop.
QtExecutorDriver::QtExecutorDriver(UiExecutor& ex) : ex_(ex) {
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer_, &QTimer::timeout, [this] { ex_.run_ready(); });
  // A queued wake may run late, so it carries its own copy of the flag pointer and tests the flag
  // before touching ex_.
  auto alive = alive_;
  ex_.set_drivers(
      [this, alive] {
        // Any thread: hop onto the UI thread's event loop.
        QMetaObject::invokeMethod(
            this, [this, alive] {
              if (*alive) ex_.run_ready();
            },
            Qt::QueuedConnection);
      },
      [this](std::optional<Instant> at) {
        if (!at) {
          timer_.stop();
          return;
        }
        auto left = *at - ex_.now();
        // Rounded up so that the timer does not fire before the deadline: 1.2 ms left becomes 2
        // ms. An overdue deadline gives 0, and the upper bound, about 12 days, keeps the value
        // within an int.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timer_.start(static_cast<int>(std::clamp<long long>(ms, 0, 1 << 30)));
      });
}

QtExecutorDriver::~QtExecutorDriver() {
  *alive_ = false;
  // The callbacks capture this, so the executor must not keep them any longer.
  ex_.set_drivers(nullptr, nullptr);
}

// The layer pointer is null until attach(), so the handlers test it first.
class QtRasterWindow final : public QRasterWindow {
 public:
  tarvell::gui::Window* layer = nullptr;
  BackgroundAppearance appearance = BackgroundAppearance::Opaque;

 protected:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::InputMethodQuery && layer) {
      auto* q = static_cast<QInputMethodQueryEvent*>(e);
      InputHandler* h = layer->input_handler();
      // One event can ask several questions, one per bit of the mask, and each is answered
      // separately. Without an input handler only ImEnabled gets an answer, false, which tells the
      // platform that no text is being edited here.
      for (int bit = 0; bit < 32; ++bit) {
        auto query = static_cast<Qt::InputMethodQuery>(1u << bit);
        if (!(q->queries() & query)) continue;
        if (h)
          q->setValue(query, input_method_query(*h, query, layer->input_bounds()));
        else if (query == Qt::ImEnabled)
          q->setValue(query, false);
      }
      q->accept();
      return true;
    }
    if (e->type() == QEvent::InputMethod) {
      auto* im = static_cast<QInputMethodEvent*>(e);
      if (layer) layer->dispatch_input_method(*im);
      im->accept();
      return true;
    }
    // Hiding counts as leaving, so that no hover stays behind on a window that is gone. The event
    // still goes on to the base class.
    if ((e->type() == QEvent::Leave || e->type() == QEvent::Hide) && layer) layer->dispatch_mouse_leave();
    // The focus handlers below report the same change, so the layer can be told the same state
    // twice.
    if (e->type() == QEvent::WindowActivate && layer) layer->set_active(true);
    if (e->type() == QEvent::WindowDeactivate && layer) layer->set_active(false);
    return QRasterWindow::event(e);
  }
  void paintEvent(QPaintEvent*) override {
    if (!layer) return;
    QPainter p(this);
    // Source mode overwrites the pixels. Blending a transparent colour over them would change
    // nothing and leave the previous frame visible under the new one.
    if (appearance != BackgroundAppearance::Opaque) {
      p.setCompositionMode(QPainter::CompositionMode_Source);
      p.fillRect(QRect(QPoint(0, 0), QWindow::size()), Qt::transparent);
      p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    layer->draw(p);
  }
  // Other buttons, such as back and forward, give nullopt, and their presses and releases are
  // dropped.
  static std::optional<MouseButton> button_of(Qt::MouseButton b) {
    switch (b) {
      case Qt::LeftButton: return MouseButton::Left;
      case Qt::RightButton: return MouseButton::Right;
      case Qt::MiddleButton: return MouseButton::Middle;
      default: return std::nullopt;
    }
  }
  static Point pos_of(const QSinglePointEvent* e) {
    QPointF p = e->position();
    return {static_cast<float>(p.x()), static_cast<float>(p.y())};
  }
  void mousePressEvent(QMouseEvent* e) override {
    auto b = button_of(e->button());
    if (!layer || !b) return;
    layer->dispatch_mouse_down({*b, pos_of(e), modifiers_from_qt(e->modifiers())});
  }
  // Qt's double-click event is a second press; the layer counts clicks itself.
  void mouseDoubleClickEvent(QMouseEvent* e) override { mousePressEvent(e); }
  void mouseReleaseEvent(QMouseEvent* e) override {
    auto b = button_of(e->button());
    if (!layer || !b) return;
    layer->dispatch_mouse_up({*b, pos_of(e), modifiers_from_qt(e->modifiers())});
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    if (!layer) return;
    // The layer takes one held button, so with several down the left wins over the right and the
    // right over the middle.
    std::optional<MouseButton> held;
    if (e->buttons() & Qt::LeftButton)
      held = MouseButton::Left;
    else if (e->buttons() & Qt::RightButton)
      held = MouseButton::Right;
    else if (e->buttons() & Qt::MiddleButton)
      held = MouseButton::Middle;
    layer->dispatch_mouse_move({pos_of(e), held, modifiers_from_qt(e->modifiers())});
  }
  void wheelEvent(QWheelEvent* e) override {
    if (!layer) return;
    ScrollWheelEvent ev;
    ev.pos = pos_of(e);
    ev.mods = modifiers_from_qt(e->modifiers());
    // Devices that report exact pixels, such as touchpads, are used as they are; the notch angle
    // is only the fallback. A fine wheel that sends 30 units gives 0.75 lines.
    if (!e->pixelDelta().isNull()) {
      ev.delta = ScrollPixels{static_cast<float>(e->pixelDelta().x()), static_cast<float>(e->pixelDelta().y())};
    } else {
      // 120 units per notch; three lines a notch, as desktops scroll.
      ev.delta = ScrollLines{e->angleDelta().x() / 40.f, e->angleDelta().y() / 40.f};
    }
    layer->dispatch_scroll_wheel(ev);
  }
  void keyPressEvent(QKeyEvent* e) override {
    if (!layer) return;
    // The modifiers go first, so they are up to date when the key's listeners run.
    layer->dispatch_modifiers_changed(modifiers_from_qt(e->modifiers()));
    auto ks = keystroke_from_qt(*e);
    if (!ks) return;  // a modifier alone: only the modifiers change
    layer->dispatch_key_down({*ks, e->isAutoRepeat()});
  }
  // Key releases reach the layer only as a change of modifiers.
  void keyReleaseEvent(QKeyEvent* e) override {
    if (!layer) return;
    layer->dispatch_modifiers_changed(modifiers_from_qt(e->modifiers()));
  }
  void focusInEvent(QFocusEvent*) override {
    if (layer) layer->set_active(true);
  }
  void focusOutEvent(QFocusEvent*) override {
    if (layer) layer->set_active(false);
  }
};

namespace {
// A function-local static is built on first use, so the hook can be set during static
// initialisation too.
NativeWindowHook& native_hook() {
  static NativeWindowHook hook;
  return hook;
}
constexpr int kFadeMs = 150;
}  // namespace

std::function<void()>& flush_hook() {
  static std::function<void()> hook;
  return hook;
}

std::function<bool()>& compositing_query() {
  static std::function<bool()> query;
  return query;
}

// Windows that already exist get a new hook only at their next set_kind() or show().
void set_native_window_hook(NativeWindowHook hook) { native_hook() = std::move(hook); }
void set_native_flush_hook(std::function<void()> hook) { flush_hook() = std::move(hook); }
void set_native_compositing_query(std::function<bool()> query) { compositing_query() = std::move(query); }

QtWindowHost::QtWindowHost() : w_(std::make_unique<QtRasterWindow>()) {
  w_->setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::Tool);
}
QtWindowHost::~QtWindowHost() {
  // The animation's callbacks hold a bare pointer to the window, so it must not run on while the
  // members are destroyed.
  if (fade_anim_) fade_anim_->stop();
}

// Documents are decorated, pop-ups stay on top, and the remaining kinds are tool windows whatever
// the policy.
void QtWindowHost::set_kind(WindowKind kind, ActivationPolicy policy) {
  kind_ = kind;
  policy_ = policy;
  Qt::WindowFlags f = Qt::Window | Qt::FramelessWindowHint;
  if (kind == WindowKind::Document) {
    f = Qt::Window;
  } else if (kind == WindowKind::PopUp) {
    f |= Qt::WindowStaysOnTopHint;
    // A utility window stays out of the taskbar; an ordinary one is listed.
    if (policy == ActivationPolicy::Accessory) f |= Qt::Tool;
  } else {
    f |= Qt::Tool;
  }
  if (w_->flags() != f) w_->setFlags(f);
  // Runs even when the flags are unchanged, since the kind or the policy may differ all the same.
  apply_native();
}

void QtWindowHost::apply_native() {
  // Before the native window exists there is nothing to set; show() comes back.
  if (auto& hook = native_hook(); hook && w_->handle()) hook(*w_, kind_, policy_);
}

void QtWindowHost::set_fade(bool on) { fade_ = on; }
QWindow* QtWindowHost::native_window() { return w_.get(); }

// The window must not be null; the accessibility bridge takes references to it and to the native
// window.
void QtWindowHost::attach(Window* w) {
  w_->layer = w;
  a11y_ = std::make_unique<AccessibilityBridge>(*w, *w_);
}
void QtWindowHost::frame_drawn() {
  if (a11y_) a11y_->frame_drawn();
}
// update(), not requestUpdate(): a paint-device window paints on an update
// request only what was marked dirty, and requestUpdate() marks nothing.
void QtWindowHost::request_frame() { w_->update(); }
Size QtWindowHost::size() const {
  return {static_cast<float>(w_->width()), static_cast<float>(w_->height())};
}
float QtWindowHost::scale_factor() const { return static_cast<float>(w_->devicePixelRatio()); }
void QtWindowHost::resize(Size s) {
  // Never beyond what the screen can hold (a theme may ask for 1e9).
  QSize cap(16384, 16384);
  // The cap is at least 1 x 1, because clamp needs its lower bound not to exceed the upper. With
  // 1920 x 1040 available, a request for 1e9 x 0 becomes 1920 x 1.
  if (auto* sc = w_->screen()) cap = cap.boundedTo(sc->availableSize().expandedTo(QSize(1, 1)));
  int wi = std::clamp(static_cast<int>(std::lround(s.w)), 1, cap.width());
  int hi = std::clamp(static_cast<int>(std::lround(s.h)), 1, cap.height());
  w_->resize(wi, hi);
}
void QtWindowHost::show() {
  // Stopping a fade-out midway does not emit finished, so its pending hide never runs against this
  // show.
  if (fade_anim_) fade_anim_->stop();
  // Created here, not at construction, so the background can still choose
  // the visual; the traits are set before the window is mapped.
  if (!w_->handle()) w_->create();
  apply_native();
  if (!fade_) {
    // An interrupted fade may have left the window partly transparent.
    w_->setOpacity(1.0);
    w_->show();
    apply_native();
    return;
  }
  // Only a hidden window starts from 0. One caught fading out at 0.4 goes back up from 0.4 without
  // a flash.
  if (!w_->isVisible()) w_->setOpacity(0.0);
  w_->show();
  apply_native();
  fade_to(1.0, nullptr);
}
// Starts from the present opacity and takes the same time however far it has to go. The previous
// animation is destroyed here, so callers stop it first.
void QtWindowHost::fade_to(double opacity, std::function<void()> finished) {
  fade_anim_ = std::make_unique<QVariantAnimation>();
  fade_anim_->setDuration(kFadeMs);
  fade_anim_->setStartValue(w_->opacity());
  fade_anim_->setEndValue(opacity);
  QWindow* w = w_.get();
  QObject::connect(fade_anim_.get(), &QVariantAnimation::valueChanged,
                   [w](const QVariant& v) {
                     w->setOpacity(v.toDouble());
                     // Looked up at every step, so a hook set during the fade is used too.
                     if (auto& flush = flush_hook()) flush();
                   });
  if (finished) QObject::connect(fade_anim_.get(), &QVariantAnimation::finished, std::move(finished));
  fade_anim_->start();
}
void QtWindowHost::hide() {
  if (fade_anim_) fade_anim_->stop();
  if (!fade_ || !w_->isVisible()) {
    w_->hide();
    return;
  }
  // The window stays visible, and visible() stays true, until the fade has ended. The opacity then
  // returns to 1 for a later show.
  QWindow* w = w_.get();
  fade_to(0.0, [w] {
    w->hide();
    w->setOpacity(1.0);
  });
}
bool QtWindowHost::visible() const { return w_->isVisible(); }
void QtWindowHost::activate() { w_->requestActivate(); }
void QtWindowHost::set_cursor(CursorStyle c) {
  w_->setCursor(c == CursorStyle::IBeam ? Qt::IBeamCursor : c == CursorStyle::Pointer ? Qt::PointingHandCursor
                                                                                      : Qt::ArrowCursor);
}
void QtWindowHost::set_background_appearance(BackgroundAppearance a) {
  w_->appearance = a;
  // Blur-behind is the compositor's; here it is plain transparency.
  QSurfaceFormat f = w_->format();
  // An alpha visual only helps where a compositor blends it; without one
  // the transparent parts would show black.
  bool alpha = a != BackgroundAppearance::Opaque && (!compositing_query() || compositing_query()());
  f.setAlphaBufferSize(alpha ? 8 : 0);
  // The format is fixed when the native window is created, so a change after the first show()
  // affects only how the background is cleared.
  if (!w_->handle()) w_->setFormat(f);
  w_->update();
}
void QtWindowHost::input_method_changed() {
  // The input method serves the focused window, so other windows stay silent.
  if (QGuiApplication::focusWindow() == static_cast<QWindow*>(w_.get()))
    if (auto* im = QGuiApplication::inputMethod()) im->update(Qt::ImQueryInput);
}
std::optional<Point> QtWindowHost::origin() const {
  return Point{static_cast<float>(w_->x()), static_cast<float>(w_->y())};
}
void QtWindowHost::set_origin(Point p) {
  w_->setPosition(static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
}
QWindow* QtWindowHost::qwindow() { return w_.get(); }

// The bottom edge of the primary screen is the zero line for the upward coordinates below.
double primary_screen_bottom() {
  auto* primary = QGuiApplication::primaryScreen();
  if (!primary) return 0;
  return primary->geometry().height() + primary->geometry().y();
}

// Lists the primary screen first, or nothing if there is none. With a primary of 1920 x 1080 at
// the origin, a 1280 x 1024 screen at (1920, 0) gets y = 1080 - 1024 = 56.
std::vector<RectD> screen_frames() {
  std::vector<RectD> out;
  auto* primary = QGuiApplication::primaryScreen();
  if (!primary) return out;
  double ph = primary_screen_bottom();
  auto add = [&](QScreen* s) {
    QRect g = s->geometry();
    out.push_back({static_cast<double>(g.x()), ph - (g.y() + g.height()), static_cast<double>(g.width()),
                   static_cast<double>(g.height())});
  };
  add(primary);
  for (auto* s : QGuiApplication::screens())
    if (s != primary) add(s);
  return out;
}

std::optional<PointD> mouse_location() {
  auto* primary = QGuiApplication::primaryScreen();
  if (!primary) return std::nullopt;
  QPoint p = QCursor::pos();
  // The same flip as for the screens: on a 1080 high primary, a pointer at y 100 is reported at
  // 980.
  double ph = primary->geometry().height() + primary->geometry().y();
  return PointD{static_cast<double>(p.x()), ph - p.y()};
}

std::unique_ptr<Window> open_qt_window(App& app, Window::Options opts) {
  auto host = std::make_unique<QtWindowHost>();
  // Read before opts is moved into the window. The window comes back without having been shown
  // here.
  host->resize(opts.size);
  return std::make_unique<Window>(app, std::move(host), std::move(opts));
}

}  // namespace tarvell::gui
