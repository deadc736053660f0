#pragma once
// The global-hotkey registrar on X11: an X connection of its own, key grabs
// on the root window, and a thread that reads the connection's events.
//
// A grab is made with the hotkey's modifiers and again with CapsLock and
// NumLock added, so the hotkey works with either lock on. Auto-repeat is
// asked to be detectable and a press while the key is already down is
// dropped, so holding the combination gives one press. When the keyboard
// mapping changes the same hotkey is grabbed again under its new keycodes.
//
// create() refuses under Wayland (XWayland delivers a grabbed key only while
// one of its own windows has focus) and without a display. The handler runs
// on the registrar's thread.
#include "ui/hotkey.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace tarvell::ui::platform {

struct HotkeyEvent {
  bool pressed = false;
  uint32_t time = 0;  // the X server's timestamp of the event
};

class X11HotkeyRegistrar {
 public:
  // `display` null: $DISPLAY.
  static std::expected<std::unique_ptr<X11HotkeyRegistrar>, std::string> create(const char* display = nullptr);
  ~X11HotkeyRegistrar();
  X11HotkeyRegistrar(const X11HotkeyRegistrar&) = delete;
  X11HotkeyRegistrar& operator=(const X11HotkeyRegistrar&) = delete;

  // One hotkey; an X error on the grab (BadAccess: another client holds the
  // combination) refuses it and leaves nothing grabbed.
  std::expected<void, std::string> register_hotkey(const Hotkey& hk);
  // Installed once: a later handler is discarded (false).
  bool set_handler(std::function<void(HotkeyEvent)> fn);
  // Key presses that reached the registrar, auto-repeats included (tests).
  uint64_t presses_seen() const;

  struct State;

 private:
  explicit X11HotkeyRegistrar(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace tarvell::ui::platform
