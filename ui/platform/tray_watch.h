#pragma once
// Watches for a tray to dock the menu-bar item in, because at login the
// launcher usually starts before the panel does, and panels restart.
//
// Two kinds of tray count: an XEmbed tray (the selection
// `_NET_SYSTEM_TRAY_S<screen>` has an owner; watched on an X connection of
// its own, read through a socket notifier) and a StatusNotifierItem host (the
// name "org.kde.StatusNotifierWatcher" on the session bus). A new owner of
// either, a first one or one that replaced a tray that ended, is `Appeared`;
// an owner that ends is `Gone`; the XEmbed manager changing the colours it
// offers (`_NET_SYSTEM_TRAY_COLORS`) is `Colors`.
//
// UI thread only: it is created there, and the handler runs there. It never
// touches Qt's own X connection.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvell::ui::platform {

inline constexpr const char* kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";

// What the watch last saw.
struct TrayPresence {
  bool xembed = false;
  bool status_notifier = false;
  // The XEmbed manager's _NET_SYSTEM_TRAY_COLORS as it gives them (16-bit
  // red, green, blue of the normal foreground first); empty when it offers none.
  std::vector<uint32_t> colors;
  bool any() const { return xembed || status_notifier; }
};

enum class TrayChange { Appeared, Gone, Colors };

class TrayWatch {
 public:
  struct Options {
    // None: $DISPLAY, and only on Qt's xcb platform.
    std::optional<std::string> display;
    // None: the session bus.
    std::optional<std::string> session_bus;
  };
  using Handler = std::function<void(TrayChange, const TrayPresence&)>;

  // Nothing when neither an X display nor a session bus can be watched (the
  // reasons in `error`).
  static std::unique_ptr<TrayWatch> create(Handler on_change, Options options, std::string* error = nullptr);
  static std::unique_ptr<TrayWatch> create(Handler on_change) { return create(std::move(on_change), Options{}); }
  ~TrayWatch();
  TrayWatch(const TrayWatch&) = delete;
  TrayWatch& operator=(const TrayWatch&) = delete;

  const TrayPresence& presence() const;

  struct Impl;

 private:
  explicit TrayWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvell::ui::platform
