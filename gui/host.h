#pragma once
// The Qt side: a QRasterWindow host that translates Qt's events and
// input-method queries into the layer's, the executor's Qt driver, and the
// screens and pointer location with the system's y-up coordinates.
#include "gui/window.h"
#include "gui/accessibility.h"

#include <QObject>
#include <QWindow>
#include <QTimer>
#include <QVariantAnimation>

#include <functional>

#include <memory>
#include <vector>

namespace tarvell::gui {

// Drives a UiExecutor from the Qt event loop: posted work wakes the loop, and
// one precise timer is armed for the nearest deadline.
class QtExecutorDriver : public QObject {
 public:
  explicit QtExecutorDriver(UiExecutor& ex);
  ~QtExecutorDriver() override;

 private:
  UiExecutor& ex_;
  QTimer timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class QtRasterWindow;

class QtWindowHost final : public WindowHost {
 public:
  QtWindowHost();
  ~QtWindowHost() override;

  void attach(Window* w) override;
  void request_frame() override;
  Size size() const override;
  float scale_factor() const override;
  void resize(Size s) override;
  void show() override;
  void hide() override;
  bool visible() const override;
  void activate() override;
  void set_cursor(CursorStyle c) override;
  void set_background_appearance(BackgroundAppearance a) override;
  void input_method_changed() override;
  std::optional<Point> origin() const override;
  void set_origin(Point p) override;
  void set_kind(WindowKind kind, ActivationPolicy policy) override;
  void set_fade(bool on) override;
  QWindow* native_window() override;
  void frame_drawn() override;
  // The Qt window, for event delivery in tests.
  QWindow* qwindow();

 private:
  void apply_native();
  void fade_to(double opacity, std::function<void()> finished);
  std::unique_ptr<QtRasterWindow> w_;
  std::unique_ptr<AccessibilityBridge> a11y_;  // before the Qt window goes
  std::unique_ptr<QVariantAnimation> fade_anim_;
  WindowKind kind_ = WindowKind::Normal;
  ActivationPolicy policy_ = ActivationPolicy::Regular;
  bool fade_ = false;
};

// What Qt has no flag for (on every desktop, no taskbar entry) is the
// platform layer's: it installs this hook, called with each window before it
// is shown and whenever its kind or the policy changes.
using NativeWindowHook = std::function<void(QWindow&, WindowKind, ActivationPolicy)>;
void set_native_window_hook(NativeWindowHook hook);
// Sends what Qt queued for the window system; Qt's X connection may hold a
// property change (each fade step) until it next paints.
void set_native_flush_hook(std::function<void()> hook);
// Whether a compositor runs (none installed: assume one).
void set_native_compositing_query(std::function<bool()> query);

// Screens in the system's y-up coordinates (origin at the bottom left of the
// primary screen), primary first.
struct RectD {
  double x = 0, y = 0, w = 0, h = 0;
};
struct PointD {
  double x = 0, y = 0;
};
std::vector<RectD> screen_frames();
// The primary screen's bottom edge in Qt's y-down coordinates: where y-up
// screen space has its origin.
double primary_screen_bottom();
std::optional<PointD> mouse_location();

// Opens a window with a QtWindowHost.
std::unique_ptr<Window> open_qt_window(App& app, Window::Options opts);

}  // namespace tarvell::gui
