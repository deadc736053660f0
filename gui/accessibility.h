#pragma once
// Qt's accessibility over the layer's tree: one interface for a window and
// one per element that carries a role, built from the window's last frame,
// so assistive technologies on the desktop (AT-SPI through Qt) read the
// query field, the rows and the selection. The window's tree is collected
// only while Qt's accessibility is active.
#include <cstddef>
#include <memory>

class QWindow;

namespace tarvell::gui {

class Window;

class AccessibilityBridge {
 public:
  // Follows QAccessible::isActive() from now on.
  AccessibilityBridge(Window& window, QWindow& qwindow);
  ~AccessibilityBridge();
  AccessibilityBridge(const AccessibilityBridge&) = delete;
  AccessibilityBridge& operator=(const AccessibilityBridge&) = delete;

  // After each frame: takes the new tree and tells Qt what changed.
  void frame_drawn();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Element interfaces built so far in this process (tests).
std::size_t accessible_elements_built();

}  // namespace tarvell::gui
